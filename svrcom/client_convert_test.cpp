// Which message is converted or refused for which client version, over the
// versions 8 to 16 and 18, so every version boundary is seen from both sides.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace svrcomtest;

namespace {

const int kVersions[] = {8, 9, 10, 11, 12, 13, 14, 15, 16, 18};

// A handler of a given connection type whose client has a given version.
class VersionedHandler : public CClientCommHandler {
public:
    VersionedHandler(int connectionType, int version)
    {
        m_nConnectionType = connectionType;
        SetClientAcpVersion(version);
        SetClientLocation("127.0.0.1");
    }
};

struct Versions {
    int lo;
    int hi; // inclusive; lo > hi: none
    bool Has(int v) const { return v >= lo && v <= hi; }
};
// With lo 1 and hi 0 no version can satisfy both comparisons, so Has is false for each.
constexpr Versions kNone{1, 0};

// Two users the user-operation messages name.
struct KnownUsers {
    // The list of handles is shared by the whole process, so the names count for any handler while
    // this object lives. The user operations need them to turn handles 1 and 2 into ids and back.
    KnownUsers()
    {
        CAcp::AddUserHandleListEntry("ALICE", 1, 0, "127.0.0.1", "TCP/IP");
        CAcp::AddUserHandleListEntry("BOB", 2, 0, "127.0.0.1", "TCP/IP");
    }
    // Takes both names out again, as a later test relies on nobody being known.
    ~KnownUsers()
    {
        CAcp::RemoveUserHandleListEntry(1, 0);
        CAcp::RemoveUserHandleListEntry(2, 0);
    }
};

using MessagePtr = std::unique_ptr<CAcpBuf, void (*)(CAcpBuf*)>;
// Messages go back through Release and not through delete. Null is allowed, so a failed Create
// reaches the test's own check.
MessagePtr Own(CAcpBuf* m)
{
    return MessagePtr(m, [](CAcpBuf* p) {
        if (p)
            p->Release();
    });
}

// A user-operation request as a version-13 client sends it: user id texts
// where handles travel now.
std::vector<uint8_t> Version13UserOperation()
{
    kvn::ByteWriter w;
    // The length is 24 header bytes and eight 32-bit words, 56 together, then 5 for ALICE, 3 for
    // BOB and 2 for the text: 66 bytes.
    AcpHeader{ACP_REQUEST_USEROPERATION, 56 + 5 + 3 + 2, 1, 2}.Write(w);
    w.u32le(1); // send message
    // This word and the next are the lengths of the two names. The texts at the end run together
    // without separators, so the lengths alone tell where one stops.
    w.u32le(5);
    w.u32le(3);
    for (int i = 0; i < 5; ++i)
        w.u32le(0);
    w.bytes(std::string_view("ALICEBOBhi"));
    return w.take();
}

} // namespace

// Runs each message against each version and compares three things with the table: whether it is
// sent, whether its bytes changed, and its new length. A range that ends at 12 is thus checked at
// 12 and at 13.
TEST(Conversions, ToClientsOfEveryVersion)
{
    struct Case {
        const char* name;
        std::function<CAcpBuf*()> make;
        Versions refused;
        Versions converted;
        uint32_t convertedLength; // 0: not checked
    };
    const uint32_t hAcp = CAcp::MakeAcpHandle(5, 0);
    const uint32_t target = 2;
    // The user operation response shows all three outcomes: refused up to version 12, converted
    // for 13 and unchanged from 14. Its 66 bytes for version 13 are the 56 fixed ones, ALICE, BOB
    // and the two letters of the text.
    const std::vector<Case> cases = {
        {"logon response with a duplicate user id", [&] { return CAcpLoginResponse::Create(hAcp, 6, "", 30, 1); },
         kNone, {8, 13}, 32},
        {"session context", [&] { return CAcpSessionContext::Create(hAcp, true, 1920, 1); }, kNone, {8, 15}, 48},
        {"user operation response",
         [&] { return CAcpUserOperationResponse::Create(hAcp, 1, 1, {&target, 1}, "hi", 0.0, 3); }, {8, 12},
         {13, 13}, 66},
        {"catalogue message 3700", [&] { return CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, hAcp, 3700, "X"); },
         {8, 11}, kNone, 0},
        {"catalogue message 8701", [&] { return CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, hAcp, 8701, "X"); },
         {8, 12}, kNone, 0},
        {"catalogue message 1234", [&] { return CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, hAcp, 1234, "X"); },
         kNone, kNone, 0},
        {"script status",
         [&] { return CAcpScriptStatus::Create(hAcp, 5, "a.rex", "ALICE", "", 1, 2, 45000.0, 0.0); }, kNone, {8, 9},
         0},
        {"user status", [&] { return CAcpUserStatus::Create(hAcp, 1, CAcpUserStatus::ADDUSR, 5, "127.0.0.1"); },
         kNone, {8, 12}, 72},
        {"session list with a 3151 session",
         [&] {
             CAcpSessionList* list = CAcpSessionList::Create(hAcp, 2);
             list->AddSession(1, "VT1", 3);
             list->AddSession(2, "S3151", 9);
             return list;
         },
         kNone, {8, 14}, 0},
    };
    // One capture for the whole test, in place before the users' thread
    // starts and until it has ended: that thread logs as it releases.
    LogCapture log;
    // Must be in place before the first case, since a refused response looks up the requester by
    // handle 1 and would send no notice without a name.
    KnownUsers users;
    UsersStub usersComponent;
    for (const Case& c : cases) {
        for (int version : kVersions) {
            SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
            VersionedHandler handler(KV_CLIENT_TYPE_TCPIP, version);
            MessagePtr message = Own(c.make());
            ASSERT_NE(message, nullptr);
            // The image in its current form is the yardstick: a version that needs no conversion
            // must get exactly these bytes.
            const std::vector<uint8_t> image = message->Image();
            std::vector<uint8_t> area;
            const bool sent = handler.DowngradeExtendedMessageToClient(*message, area);
            EXPECT_EQ(sent, !c.refused.Has(version));
            // After a refusal the area has no defined content, so there is nothing to compare.
            if (!sent)
                continue;
            EXPECT_EQ(area != image, c.converted.Has(version));
            // Holds for copies and conversions alike. A length word that disagreed with the real
            // size would put the client's reader out of step for the messages that follow.
            EXPECT_EQ(WireU32(area, 8), area.size());
            if (c.converted.Has(version) && c.convertedLength) {
                EXPECT_EQ(area.size(), c.convertedLength);
            }
        }
    }
    // A refused user operation tells the requesting user.
    usersComponent.Settle();
    const auto relayed = usersComponent.Log().All();
    int notices = 0;
    for (const Posted& p : relayed)
        if (p.id == ACP_MESSAGE_LOGNOTIFYEX) {
            ++notices;
            // Offset 24 is the first word after the header and holds the number of the notice.
            EXPECT_EQ(WireU32(p.image, 24), 32606u);
            EXPECT_EQ(p.text, "ALICE");
        }
    EXPECT_EQ(notices, 5); // versions 8 to 12
}

// Offset 24 holds the result of the logon. Clients below 13 get 0 in place of 6, while 13 keeps
// the 6 although the table above has its message converted too, so the two changes have separate
// version limits.
TEST(Conversions, DuplicateUserIdBecomesNotAuthorizedBelowThirteen)
{
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        VersionedHandler handler(KV_CLIENT_TYPE_TCPIP, version);
        MessagePtr message = Own(CAcpLoginResponse::Create(1, 6, "", 30, 1));
        std::vector<uint8_t> area;
        ASSERT_TRUE(handler.DowngradeExtendedMessageToClient(*message, area));
        EXPECT_EQ(WireU32(area, 24), version < 13 ? 0u : 6u);
    }
}

// Refusal depends on the id and the number together. 32701 is held back from versions 8 to 11 as a
// log notice but goes out with a session-busy message, where lparam is no notice number.
TEST(Conversions, ImmediateMessagesToClientsOfEveryVersion)
{
    struct Case {
        uint32_t msgid;
        uint32_t lparam;
        Versions refused;
    };
    for (const Case& c : {Case{ACP_MESSAGE_LOGNOTIFYCLIENT, 32701, {8, 11}}, Case{ACP_MESSAGE_LOGNOTIFYCLIENT, 3700, kNone},
                          Case{ACP_MESSAGE_SESSIONBUSY, 32701, kNone}}) {
        for (int version : kVersions) {
            SCOPED_TRACE(std::to_string(c.msgid) + "/" + std::to_string(c.lparam) + " version " +
                         std::to_string(version));
            VersionedHandler handler(KV_CLIENT_TYPE_TCPIP, version);
            uint32_t id = c.msgid;
            uintptr_t wParam = 7;
            uintptr_t lParam = c.lparam;
            EXPECT_EQ(handler.DowngradeImmediateMessageToClient(id, wParam, lParam), !c.refused.Has(version));
            // Checked after refusals as well: the parameter must come back as it went in.
            EXPECT_EQ(lParam, c.lparam);
        }
    }
}

// The opposite direction, where the image is changed in place. No message is refused here, so a
// version outside the range must leave the image as it was, byte for byte.
TEST(Conversions, FromClientsOfEveryVersion)
{
    struct Case {
        const char* name;
        int connectionType;
        std::function<std::vector<uint8_t>(int version)> make;
        Versions converted;
        std::function<void(const std::vector<uint8_t>&)> check; // on a converted image
    };
    // The modifier is in the upper half and the letter in the lower. For version 8 the lower half
    // becomes 0x43 + 0xE221 = 0xE264 and the upper half stays.
    const uint32_t ctrlC = (ACP_KEYMOD_CTRL << 16) | 'C';
    auto connect = [](uint32_t flags) {
        // A connect request states its version in lparam, so this message has to be built anew for
        // each version.
        return [flags](int version) {
            std::vector<uint8_t> body(20, 0);
            body[12] = static_cast<uint8_t>(flags);
            return WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, static_cast<uint32_t>(version), body);
        };
    };
    const std::vector<Case> cases = {
        {"ctrl letter of old clients", KV_CLIENT_TYPE_TCPIP,
         [&](int) { return WireMessage(ACP_INPUT_KEYSTROKE, 1, ctrlC); }, {8, 8},
         [&](const std::vector<uint8_t>& image) { EXPECT_EQ(WireU32(image, 16), (ctrlC & 0xFFFF0000u) | ('C' + 0xE221)); }},
        {"connect on a serial line", KV_CLIENT_TYPE_SERIAL, connect(0), {8, 11},
         [](const std::vector<uint8_t>& image) { EXPECT_EQ(WireU32(image, 36), 3u); }},
        {"connect over TCP/IP", KV_CLIENT_TYPE_TCPIP, connect(0), kNone, nullptr},
        {"user operation of a version-13 client", KV_CLIENT_TYPE_TCPIP,
         [](int) { return Version13UserOperation(); }, {13, 13},
         [](const std::vector<uint8_t>& image) {
             // From 66 to 62 bytes: the 56 fixed ones and the text of 2 stay, while the two names
             // of 8 bytes give way to one 4-byte handle for the target. The requester's handle
             // goes into a fixed field.
             EXPECT_EQ(image.size(), 62u);
             EXPECT_EQ(WireU32(image, 28), 1u); // the requesting user's handle
             EXPECT_EQ(WireU32(image, 56), 2u); // the target's handle
         }},
    };
    KnownUsers users;
    for (const Case& c : cases) {
        for (int version : kVersions) {
            SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
            LogCapture log;
            // A new handler for each round is essential for the connect cases: a handler accepts
            // one connect request and would refuse the next.
            VersionedHandler handler(c.connectionType, version);
            const std::vector<uint8_t> original = c.make(version);
            std::vector<uint8_t> image = original;
            ASSERT_TRUE(handler.UpgradeMessageFromClient(image));
            // The user operation also shows that other versions are not looked into: the same
            // version 13 bytes pass unchanged through a handler of version 12 or 14.
            EXPECT_EQ(image != original, c.converted.Has(version));
            if (image != original && c.check)
                c.check(image);
        }
    }
}

TEST(Conversions, TypedCharactersNeverReachTheLog)
{
    // Version 8 goes through the key mapping and 18 does not, so both paths to the log are
    // covered.
    for (int version : {8, 18}) {
        SCOPED_TRACE(version);
        LogCapture log;
        VersionedHandler handler(KV_CLIENT_TYPE_TCPIP, version);
        std::vector<uint8_t> image = WireMessage(ACP_INPUT_KEYSTROKE, 1, 'z');
        ASSERT_TRUE(handler.UpgradeMessageFromClient(image));
        EXPECT_TRUE(log.Has("lparam: char"));
        // The letter z is 0x7A, or 122 in decimal; neither form may appear.
        EXPECT_FALSE(log.Has("0x7a"));
        EXPECT_FALSE(log.Has("lparam: 122")); // not a time stamp's digits
    }
}

// Two messages that cannot be converted give false, which tells the caller to drop them.
TEST(Conversions, RefusedUpgradesAreDropped)
{
    LogCapture log;
    // A version-13 user operation naming nobody known.
    VersionedHandler handler(KV_CLIENT_TYPE_TCPIP, 13);
    std::vector<uint8_t> image = Version13UserOperation();
    // No known users are set up in this test, so ALICE and BOB lead to no handles and the
    // conversion has nothing to put in their place.
    EXPECT_FALSE(handler.UpgradeMessageFromClient(image));
    // An old connect request on a telnet connection.
    VersionedHandler telnet(KV_CLIENT_TYPE_TELNET, 0);
    std::vector<uint8_t> request = WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 11, std::vector<uint8_t>(20, 0));
    // The same kind of request, with a 20-byte body of zeros, passes on TCP/IP and serial links in
    // the test above; here the telnet link decides.
    EXPECT_FALSE(telnet.UpgradeMessageFromClient(request));
}
