// Conversions for older servers, bytes in and bytes out: what the link
// delivers from a server of an older ACP version, and what it sends to one.
#include "clicom/clicom_test_support.h"

#include "acp/acp_date.h"
#include "acp/user_handle_list.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "basui/test_support.h"
#include "clicom/from_server_thread.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace clicomtest;

namespace {

// Passed as the last argument of the UpgradeMessage call that a test makes directly, without the
// link.
constexpr uint32_t kLargest = 32792;

// Delivers an image as the from-server thread would, in an area of the
// reader's size.
int Deliver(CServerCommHandler& link, const std::vector<uint8_t>& image)
{
    // The area is zero-filled and larger than the image, which leaves an upgrade room to grow the
    // message in place. Its size therefore says nothing about the message; the length word at 8
    // does. The image must not exceed kAreaSize, since the copy does not check. In these tests a
    // result of 1 means delivered and 0 dropped.
    std::vector<uint8_t> area(CFromServerThread::kAreaSize);
    std::copy(image.begin(), image.end(), area.begin());
    return link.PostMessageFromServer(area);
}

// The image the main window received last with the id; empty when none.
std::vector<uint8_t> Received(LinkRig& rig, uint32_t msgid)
{
    // The loop runs on after a match, so the last message with the id wins. Callers clear ui_seen
    // between steps, or an earlier message with the same id could satisfy the wait. When none
    // arrives the result is empty and the caller's size check fails.
    std::vector<uint8_t> got;
    rig.WaitFor([&] {
        for (const Seen& s : rig.ui_seen)
            if (s.id == msgid)
                got.assign(s.text.begin(), s.text.end());
        return !got.empty();
    });
    return got;
}

// Rising bytes that wrap at 256, so Filled(3, 254) is 254, 255, 0. Neighbouring bytes differ,
// which makes a copy shifted by even one byte fail the comparison.
std::vector<uint8_t> Filled(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

// Adds no terminating zero; where a message needs one, the caller appends {0}.
std::vector<uint8_t> Text(std::string_view s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Joins the parts without padding, so the offsets in a message are the plain sums of the part
// sizes.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Starts a link on a fake device. Most tests then set the server's version directly with
// SetServerAcpVersion instead of going through a connect message, so one test can step through
// several versions.
class OldServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The user handle list is reached through static calls and outlives a fixture. It is
        // emptied before and after a test so that users added in one cannot be found in the next.
        CAcp::ReplaceUserHandleList(nullptr);
        ASSERT_TRUE(rig.Start(nullptr, kind));
    }
    void TearDown() override { CAcp::ReplaceUserHandleList(nullptr); }
    // The id under which users of this link's server are entered in the handle list; lookups for
    // the link match on it.
    uint32_t Server() const { return static_cast<uint32_t>(rig.link->GetHandlerId()); }

    // Read by SetUp when it starts the link. A derived fixture sets another kind in its
    // constructor, which runs before SetUp.
    int32_t kind = 3;
    // Declared before the rig and so destroyed after it, which keeps the capture in place while
    // the rig shuts down.
    kvn_test::LogCapture log;
    LinkRig rig;
};

} // namespace

// ---- Upgrades -------------------------------------------------------------------

TEST_F(OldServerTest, UserListsWidenToTheCurrentEntries)
{
    // Version 12: 96-byte entries; a state of 0 becomes 3, 5 stays.
    std::vector<uint8_t> first = Filled(96, 1);
    // A different seed from the first entry's, so that swapped or doubled entries would show.
    std::vector<uint8_t> second = Filled(96, 101);
    PutWord(first, 44, 0);
    PutWord(second, 44, 5);
    rig.link->SetServerAcpVersion(12);
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 2, Cat({{0, 0, 0, 0}, first, second}))),
              1);
    std::vector<uint8_t> got = Received(rig, ACP_MESSAGE_USERLIST);
    // 24 header bytes and 4 leading bytes make 28, and two entries of 216 bytes make 432. The
    // length word has to follow to 460.
    ASSERT_EQ(got.size(), 28u + 432u);
    EXPECT_EQ(WordAt(got, 8), 460u);
    EXPECT_EQ(WordAt(got, 28 + 44), 3u);
    EXPECT_EQ(WordAt(got, 28 + 216 + 44), 5u);
    // Bytes 0 to 43 and 48 to 87 of an old entry keep their offsets, with the state between them
    // at 44. The old bytes 88 to 95 are not carried over: everything from 88 to the end of the new
    // entry has to be zero, though the input there is not.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 44, got.begin() + 28));
    EXPECT_TRUE(std::equal(second.begin() + 48, second.begin() + 88, got.begin() + 28 + 216 + 48));
    EXPECT_TRUE(std::all_of(got.begin() + 28 + 88, got.begin() + 28 + 216, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(got.begin() + 28 + 216 + 88, got.end(), [](uint8_t b) { return b == 0; }));
    rig.ui_seen.clear();

    // Version 14: the seconds become a date between the 48 and 160 bytes.
    const std::vector<uint8_t> lead = Filled(48, 7);
    // An old entry is 48 + 4 + 160 = 212 bytes. The date takes 8 bytes instead of 4, which gives
    // 216 and moves the trailing part from 52 to 56.
    const std::vector<uint8_t> trail = Filled(160, 77);
    const uint32_t seconds = 1700000000;
    std::vector<uint8_t> when(4);
    PutWord(when, 0, seconds);
    rig.link->SetServerAcpVersion(14);
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 1, Cat({{0, 0, 0, 0}, lead, when, trail}))),
              1);
    got = Received(rig, ACP_MESSAGE_USERLIST);
    ASSERT_EQ(got.size(), 28u + 216u);
    EXPECT_TRUE(std::equal(lead.begin(), lead.end(), got.begin() + 28));
    EXPECT_TRUE(std::equal(trail.begin(), trail.end(), got.begin() + 28 + 56));
    double date = 0;
    // Copied out by memcpy because the date lies at offset 76, which is not a multiple of 8.
    std::memcpy(&date, got.data() + 28 + 48, 8);
    EXPECT_DOUBLE_EQ(date, AcpDateFromTime(seconds));
    // The way back has to give the same second, so the conversion loses nothing for this value.
    EXPECT_EQ(AcpDateToTime(date), static_cast<std::time_t>(seconds));
    rig.ui_seen.clear();

    // Version 15: as received.
    const std::vector<uint8_t> current = Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 1, Cat({{0, 0, 0, 0}, Filled(216, 3)}));
    rig.link->SetServerAcpVersion(15);
    ASSERT_EQ(Deliver(*rig.link, current), 1);
    got = Received(rig, ACP_MESSAGE_USERLIST);
    // Compared from byte 4 on, so the first word of the header is allowed to differ.
    EXPECT_TRUE(std::equal(current.begin() + 4, current.end(), got.begin() + 4));
}

TEST_F(OldServerTest, CountsAndLengthsThatDoNotFitAreDropped)
{
    struct Case {
        const char* name;
        uint32_t version;
        std::vector<uint8_t> image;
    };
    // A session entry with id 7 and a name that never ends: 12 letters copied without their zero,
    // then X up to the last byte. A search for the end of the name has to stop at the end of the
    // message.
    std::vector<uint8_t> list(32, 0);
    PutWord(list, 0, 7);
    std::memcpy(list.data() + 4, "UNTERMINATED", 12);
    std::fill(list.begin() + 16, list.end(), 'X');
    // The counts or lengths here do not agree with the body. Three users of version 14 need 3 x
    // 212 = 636 bytes where 424 follow; 40 dial-back characters are claimed where 4 follow the two
    // fixed words. The 152 users arrive as 28 + 152 x 96 = 14620 bytes but would become 28 + 152 x
    // 216 = 32860.
    const Case cases[] = {
        // 1,000 claimed users in a message of two: never read or written past it.
        {"user list count", 12, Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 1000, std::vector<uint8_t>(4 + 192, 1))},
        {"user list count v14", 14, Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 3, std::vector<uint8_t>(4 + 424, 1))},
        // 152 users fit the message but not the largest pool element once widened.
        {"user list too large", 12,
         Image(ACP_MESSAGE_USERLIST, ACP_HSESSION_MAIN, 152, std::vector<uint8_t>(4 + 152 * 96, 0))},
        {"session name not ended", 14, Image(ACP_MESSAGE_SESSIONLIST, ACP_HSESSION_MAIN, 1, Cat({{0, 0, 0, 0}, list}))},
        {"session count", 14,
         Image(ACP_MESSAGE_SESSIONLIST, ACP_HSESSION_MAIN, 2, Cat({{0, 0, 0, 0}, {1, 0, 0, 0}, Text("A"), {0}}))},
        {"dial-back number", 13, Image(ACP_RESPONSE_LOGINCLIENT, ACP_HSESSION_MAIN, 40, std::vector<uint8_t>(12, 0))},
        {"user status", 12, Image(ACP_MESSAGE_USRSTATUSUPDATE, ACP_HSESSION_MAIN, 0, std::vector<uint8_t>(20, 0))},
        {"user operation texts", 13,
         Image(ACP_RESPONSE_USEROPERATION, ACP_HSESSION_MAIN, 500, std::vector<uint8_t>(32, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.link->SetServerAcpVersion(c.version);
        // The drop has to show twice: in the result and in a log line naming the message id, which
        // is the word at 4.
        EXPECT_EQ(Deliver(*rig.link, c.image), 0);
        EXPECT_TRUE(log.Has("Message " + std::to_string(WordAt(c.image, 4)) + " not upgradable"));
    }
    rig.WaitFor([] { return true; });
    EXPECT_TRUE(rig.ui_seen.empty());
    CAcpQueueSet& set = *rig.link->GetFromServerQueueSet();
    // A drop must leave nothing counted in the from-server queues, or refused messages would use
    // them up over time.
    for (int32_t i = 0; i < set.GetQueueCount(); ++i)
        EXPECT_EQ(set.GetQueue(i)->GetCurrent(), 0) << i;
}

TEST_F(OldServerTest, SessionContextsListsLogonStatusAndScriptHeads)
{
    rig.link->SetServerAcpVersion(15);
    // A 48-byte context gets its keypad at 48; a 52-byte one is untouched.
    std::vector<uint8_t> body48 = Filled(24, 1);
    // Offset 20 of the body is 44 of the message. The upgrade moves this word to 48 and leaves 0
    // at 44, so the message grows from 48 to 52 bytes.
    PutWord(body48, 20, 16);
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_RESPONSE_SELECTSESSION, ACP_HSESSION_MAIN, 0, body48)), 1);
    std::vector<uint8_t> got = Received(rig, ACP_RESPONSE_SELECTSESSION);
    ASSERT_EQ(got.size(), 52u);
    EXPECT_TRUE(std::equal(body48.begin(), body48.begin() + 20, got.begin() + 24));
    EXPECT_EQ(WordAt(got, 44), 0u);
    EXPECT_EQ(WordAt(got, 48), 16u);
    rig.ui_seen.clear();
    // 24 + 28 = 52 bytes. The version is set lower than in the step before, yet the message passes
    // unchanged: the length decides here, not the version.
    const std::vector<uint8_t> image52 = Image(ACP_RESPONSE_SELECTSESSION, ACP_HSESSION_MAIN, 0, Filled(28, 9));
    rig.link->SetServerAcpVersion(12);
    ASSERT_EQ(Deliver(*rig.link, image52), 1);
    got = Received(rig, ACP_RESPONSE_SELECTSESSION);
    EXPECT_TRUE(std::equal(image52.begin() + 4, image52.end(), got.begin() + 4));
    rig.ui_seen.clear();

    // A session list without types: each entry gets type 0.
    rig.link->SetServerAcpVersion(14);
    // After the 4 leading bytes an entry is an id, the name and its zero. Names vary in length, so
    // the place of the second entry depends on where the first name ends.
    const std::vector<uint8_t> entries = Cat({{0, 0, 0, 0}, {5, 0, 0, 0}, Text("TSO"), {0}, {6, 0, 0, 0}, Text("VT"), {0}});
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_SESSIONLIST, ACP_HSESSION_MAIN, 2, entries)), 1);
    got = Received(rig, ACP_MESSAGE_SESSIONLIST);
    // The type goes between id and name, 4 bytes per entry: the body grows from 19 to 27 bytes,
    // and the second entry is shifted by the 4 bytes inserted into the first.
    const std::vector<uint8_t> expectList = Cat({{0, 0, 0, 0}, {5, 0, 0, 0}, {0, 0, 0, 0}, Text("TSO"), {0},
                                                 {6, 0, 0, 0}, {0, 0, 0, 0}, Text("VT"), {0}});
    ASSERT_EQ(got.size(), 24 + expectList.size());
    EXPECT_TRUE(std::equal(expectList.begin(), expectList.end(), got.begin() + 24));
    rig.ui_seen.clear();

    // A logon response of version 13: the dial-back number moves to 36.
    rig.link->SetServerAcpVersion(13);
    // Two fixed words and 7 digits make a message of 39 bytes. The upgrade inserts a zero word at
    // 32, which pushes the digits from 32 to 36 and the length to 43.
    const std::vector<uint8_t> logon = Cat({{2, 0, 0, 0}, {30, 0, 0, 0}, Text("5551234")});
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_RESPONSE_LOGINCLIENT, ACP_HSESSION_MAIN, 7, logon)), 1);
    got = Received(rig, ACP_RESPONSE_LOGINCLIENT);
    ASSERT_EQ(got.size(), 43u);
    EXPECT_EQ(WordAt(got, 24), 2u);
    EXPECT_EQ(WordAt(got, 32), 0u);
    EXPECT_EQ(std::string(got.begin() + 36, got.end()), "5551234");
    rig.ui_seen.clear();

    // User status of version 12: state 9 gets update code 2.
    rig.link->SetServerAcpVersion(12);
    std::vector<uint8_t> status(48, 0);
    // Offset 4 of the body is 28 of the message; the update code derived from it is read at 64.
    PutWord(status, 4, 9);
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_USRSTATUSUPDATE, ACP_HSESSION_MAIN, 0, status)), 1);
    got = Received(rig, ACP_MESSAGE_USRSTATUSUPDATE);
    EXPECT_EQ(WordAt(got, 64), 2u);
    rig.ui_seen.clear();

    // Script status below 10: 20 zero bytes at 44, the texts behind them.
    rig.link->SetServerAcpVersion(9);
    // 24 + 20 + 4 = 48 bytes before the upgrade and 68 after it, with the name moved from 44 to
    // 64. The 4 passed to Image is the length of that name.
    const std::vector<uint8_t> script = Cat({Filled(20, 1), Text("NAME")});
    ASSERT_EQ(Deliver(*rig.link, Image(ACP_MESSAGE_SCRSTATUSUPDATE, ACP_HSESSION_MAIN, 4, script)), 1);
    got = Received(rig, ACP_MESSAGE_SCRSTATUSUPDATE);
    ASSERT_EQ(got.size(), 68u);
    EXPECT_TRUE(std::equal(script.begin(), script.begin() + 20, got.begin() + 24));
    EXPECT_TRUE(std::all_of(got.begin() + 44, got.begin() + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(got.begin() + 64, got.end()), "NAME");
    EXPECT_TRUE(log.Has("ACP_MESSAGE_SCRSTATUSUPDATE upgraded from server version 9 to client version 18"));
}

TEST_F(OldServerTest, UserOperationResponsesOfVersion13)
{
    const uint32_t server = Server();
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("ALICE", 41, server, "COM1", "Serial"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("BOB", 42, server, "10.0.0.2", "TCP/IP"));
    // Entered under another server's id, so a lookup that ignored the server would wrongly find
    // CAROL.
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("CAROL", 43, server + 1000, "Local", "Local"));
    // Builds the version 13 layout: 32 fixed bytes, then requester, targets and text with nothing
    // between them. Only the two lengths in the body and the text length in the header tell where
    // one ends and the next begins. The 77 is a marker that has to survive at 48 of the message.
    auto response = [](std::string_view requester, std::string_view targets, std::string_view text) {
        std::vector<uint8_t> body(32, 0);
        PutWord(body, 0, KV_USER_SENDMESSAGE);
        PutWord(body, 4, static_cast<uint32_t>(requester.size()));
        PutWord(body, 8, static_cast<uint32_t>(targets.size()));
        PutWord(body, 24, 77);
        return Image(ACP_RESPONSE_USEROPERATION, ACP_HSESSION_MAIN, static_cast<uint32_t>(text.size()),
                     Cat({body, Text(requester), Text(targets), Text(text)}));
    };

    // An empty target list: the requesting user's handle is stored, the
    // rest is as received, and the message is not delivered.
    std::vector<uint8_t> area(CFromServerThread::kAreaSize);
    const std::vector<uint8_t> empty = response("ALICE", "", "HELLO");
    std::copy(empty.begin(), empty.end(), area.begin());
    // Called directly because the link reports a drop only as 0, while this step looks at what the
    // upgrade left in the area. The word at 28 held the requester's length, 5 for ALICE, and now
    // holds the handle 41.
    EXPECT_EQ(CAcpUserOperationResponse::UpgradeMessage(area, 13, server, 0, kLargest), AcpUpgrade::Dropped);
    EXPECT_TRUE(log.Has("Target user list empty"));
    EXPECT_EQ(WordAt(area, 28), 41u);
    EXPECT_TRUE(std::equal(empty.begin() + 32, empty.end(), area.begin() + 32));
    rig.link->SetServerAcpVersion(13);
    // The same image through the link: the upgrade's Dropped turns into a result of 0.
    EXPECT_EQ(Deliver(*rig.link, empty), 0);
    // An unknown requesting user: dropped too.
    EXPECT_EQ(Deliver(*rig.link, response("NOBODY", "BOB", "HELLO")), 0);
    EXPECT_TRUE(log.Has("Requesting user not found"));

    // Ids all unknown (CAROL is another server's): no target handles.
    ASSERT_EQ(Deliver(*rig.link, response("ALICE", "CAROL;DAVE", "HI THERE")), 1);
    std::vector<uint8_t> got = Received(rig, ACP_RESPONSE_USEROPERATION);
    // 24 header and 32 fixed bytes, no handles, then the 8 characters of the text. The ids are
    // gone from the message, and the count of handles at 32 is 0 although two names were sent.
    ASSERT_EQ(got.size(), 56u + 8u);
    EXPECT_EQ(WordAt(got, 28), 41u);
    EXPECT_EQ(WordAt(got, 32), 0u);
    EXPECT_EQ(WordAt(got, 16), 8u);
    EXPECT_EQ(WordAt(got, 48), 77u);
    EXPECT_EQ(std::string(got.begin() + 56, got.end()), "HI THERE");
    rig.ui_seen.clear();

    // Known ids in list order, unknown ones skipped.
    ASSERT_EQ(Deliver(*rig.link, response("BOB", "ALICE;DAVE;BOB", "X")), 1);
    got = Received(rig, ACP_RESPONSE_USEROPERATION);
    // Two handles of 4 bytes now stand between the fixed part and the text, which starts at 64.
    // DAVE has no entry and leaves no gap, so the count at 32 is 2 and not 3.
    ASSERT_EQ(got.size(), 56u + 8u + 1u);
    EXPECT_EQ(WordAt(got, 28), 42u);
    EXPECT_EQ(WordAt(got, 32), 2u);
    EXPECT_EQ(WordAt(got, 56), 41u);
    EXPECT_EQ(WordAt(got, 60), 42u);
    EXPECT_EQ(got.back(), 'X');
}

TEST_F(OldServerTest, ConnectReadyBelowTwelveOnATcpipLinkProposesNothing)
{
    // Goes in through the device, so the from-server thread, the upgrade and the link's reply all
    // take part. The last argument, 11, is the server's version.
    rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, CAcp::MakeAcpHandle(ACP_HSESSION_LINK, 0), 11));
    ASSERT_TRUE(rig.device->WaitWritten(44));
    EXPECT_EQ(WordAt(rig.device->Written(), 36), 0u); // TCP/IP: nothing proposed
    EXPECT_FALSE(rig.link->GetDecompressionState());

    // A link of no known kind cannot take it.
    CServerCommHandler odd(9);
    std::vector<uint8_t> area(CFromServerThread::kAreaSize);
    const std::vector<uint8_t> ready = Image(ACP_MESSAGE_CONNECTREADY, ACP_HSESSION_LINK, 11);
    std::copy(ready.begin(), ready.end(), area.begin());
    // The handler was built with kind 9 and is not started; the upgrade is called on it directly
    // and has to refuse instead of choosing a proposal.
    EXPECT_FALSE(odd.UpgradeMessageFromServer(area));
}

// Runs the connect step on a serial link. The constructor is the place to set the kind, since
// SetUp has already started the link by the time a test body runs.
class OldSerialServerTest : public OldServerTest {
protected:
    OldSerialServerTest() { kind = KV_CLIENT_TYPE_SERIAL; }
};

TEST_F(OldSerialServerTest, ConnectReadyBelowTwelveProposesCompression)
{
    rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, CAcp::MakeAcpHandle(ACP_HSESSION_LINK, 0), 11));
    ASSERT_TRUE(rig.device->WaitWritten(44));
    // The same word of the reply that stays 0 on a TCP/IP link. The link also has to switch its
    // own decompression on, or it could not read what it has just asked for.
    EXPECT_EQ(WordAt(rig.device->Written(), 36), 3u);
    EXPECT_TRUE(rig.link->GetDecompressionState());
    EXPECT_TRUE(log.Has("Upgraded ACP_MESSAGE_CONNECTREADY to propose SVRTOCLI compression"));
}

// ---- Downgrades -------------------------------------------------------------------

TEST_F(OldServerTest, KeysForServersOfVersionEightAndBelow)
{
    struct Case {
        uint32_t version;
        uint32_t key;
        uint32_t sent;
    };
    // The samples sit at the ends of runs with a fixed distance. 0xE262 to 0xE285 give 0x41 to
    // 0x64, 0xE28A to 0xE293 give 0x30 to 0x39, and 0xE294 to 0xE2AD give 0x41 to 0x5A. The keys
    // 0xE2AE and 0xE100 lie outside and pass unchanged, as does 0xE262 for version 9.
    const Case cases[] = {
        {8, 0xE262, 0x41}, {9, 0xE262, 0xE262}, {8, 0xE276, 0x55}, {8, 0xE281, 0x60}, {8, 0xE285, 0x64},
        {8, 0xE28A, 0x30}, {8, 0xE293, 0x39}, {8, 0xE294, 0x41}, {8, 0xE2AD, 0x5A}, {8, 0xE2AE, 0xE2AE},
        {8, 0xE100, 0xE100}, {7, 0xE2AD, 0x5A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << std::hex << c.key);
        rig.link->SetServerAcpVersion(c.version);
        // Without this, the 24 bytes of the previous key would satisfy the wait below at once.
        rig.device->ClearWritten();
        const uint32_t value = 0x00030000 | c.key; // modifier bits stay
        ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_INPUT_KEYSTROKE, ACP_HSESSION_MAIN, value));
        ASSERT_TRUE(rig.device->WaitWritten(24));
        // The key travels in the word at 16. For the first case 0x0003E262 goes in and 0x00030041
        // comes out.
        EXPECT_EQ(WordAt(rig.device->Written(), 16), 0x00030000u | c.sent);
    }
}

TEST_F(OldServerTest, TraceLevelAndLogLevelRequestsBelowFifteen)
{
    // The 321 makes the handle recognisable, so the answer can be tied to this request.
    const uint32_t query = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 321);
    rig.link->SetServerAcpVersion(14);
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_REQUEST_LOGTRACELEVEL, query, 0));
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_MESSAGE_UPDATESRVRLOGLVL, query, 5));
    // Queued behind them: only this one is written.
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_MESSAGE_SVRSTATUSNOTIFY, query, 1));
    ASSERT_TRUE(rig.device->WaitWritten(24));
    // Nothing was sent, so the answer comes from the link itself: it returns the asking handle
    // with level 7, and the asker is not left waiting.
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_RESPONSE_LOGTRACELEVEL); }));
    std::vector<uint8_t> w = rig.device->Written();
    // Exactly one message of 24 bytes. As the third request was queued last, the two before it
    // have been dealt with by the time its bytes appear.
    ASSERT_EQ(w.size(), 24u);
    EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_MESSAGE_SVRSTATUSNOTIFY});
    for (const Seen& s : rig.ui_seen)
        if (s.id == ACP_RESPONSE_LOGTRACELEVEL) {
            EXPECT_EQ(s.wParam, query);
            EXPECT_EQ(s.lParam, 7);
        }
    EXPECT_TRUE(log.Has("Message not sent. Server TESTSVR does not support the ACP_REQUEST_LOGTRACELEVEL message."));
    EXPECT_TRUE(log.Has("does not support dynamic changing of server logging levels."));

    // Version 15 takes both.
    rig.device->ClearWritten();
    rig.link->SetServerAcpVersion(15);
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_REQUEST_LOGTRACELEVEL, query, 0));
    ASSERT_TRUE(rig.link->PostImmediateMessageToHandler(ACP_MESSAGE_UPDATESRVRLOGLVL, query, 5));
    // Two messages of 24 bytes, so the id of the second is at 24 + 4 = 28.
    ASSERT_TRUE(rig.device->WaitWritten(48));
    w = rig.device->Written();
    EXPECT_EQ(WordAt(w, 4), uint32_t{ACP_REQUEST_LOGTRACELEVEL});
    EXPECT_EQ(WordAt(w, 28), uint32_t{ACP_MESSAGE_UPDATESRVRLOGLVL});
}

TEST_F(OldServerTest, UserOperationRequestsForOlderServers)
{
    const uint32_t server = Server();
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("ALICE", 41, server, "COM1", "Serial"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("BOB", 42, server, "10.0.0.2", "TCP/IP"));
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 555);
    // Handle 99 has no entry and has to drop out of the names; the others keep this order, which
    // gives BOB;ALICE and not the order in which they were added.
    const uint32_t targets[] = {42, 99, 41};
    // Makes a new request for each post, so no request object is posted twice.
    auto request = [&](uint32_t op, uint32_t requester) {
        return CAcpUserOperationRequest::Create(hAcp, op, requester, targets, "LUNCH", 0, 9);
    };

    // Version 12: neither is sent; the user is told.
    rig.link->SetServerAcpVersion(12);
    ASSERT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_USEROPERATION, request(KV_USER_SENDMESSAGE, 41)));
    ASSERT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_USEROPERATION, request(KV_USER_DISCONNECT, 41)));
    // Waits for 6218 alone. The lookup of 6219 after it has no wait of its own and relies on that
    // message being there by then.
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Catalogue(rig.ui_seen, 6218) != nullptr; }));
    const Seen* notSent = LinkRig::Catalogue(rig.ui_seen, 6219);
    ASSERT_NE(notSent, nullptr);
    EXPECT_EQ(notSent->text, "TESTSVR");
    EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, 6218)->text, "BOB;ALICE");
    EXPECT_TRUE(rig.device->Written().empty());

    // Version 13: the id layout; an unknown requesting user is not sent.
    rig.link->SetServerAcpVersion(13);
    // Handle 77 belongs to nobody, so this request is logged and skipped. The bytes checked below
    // are those of the second one.
    ASSERT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_USEROPERATION, request(KV_USER_SENDMESSAGE, 77)));
    ASSERT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_USEROPERATION, request(KV_USER_SENDMESSAGE, 41)));
    // Requester, targets and text run together: 5 + 9 + 5 = 19 characters behind 56 bytes, 75 in
    // all. The words at 28, 32 and 16 hold these three lengths, and without them the receiver
    // could not split the string.
    const std::string texts = "ALICEBOB;ALICELUNCH";
    ASSERT_TRUE(rig.device->WaitWritten(56 + texts.size()));
    const std::vector<uint8_t> w = rig.device->Written();
    ASSERT_EQ(w.size(), 56 + texts.size());
    EXPECT_EQ(WordAt(w, 8), 56 + texts.size());
    EXPECT_EQ(WordAt(w, 12), hAcp);
    EXPECT_EQ(WordAt(w, 16), 5u);
    EXPECT_EQ(WordAt(w, 24), uint32_t{KV_USER_SENDMESSAGE});
    EXPECT_EQ(WordAt(w, 28), 5u);
    EXPECT_EQ(WordAt(w, 32), 9u);
    EXPECT_EQ(WordAt(w, 36), 0u);
    EXPECT_EQ(WordAt(w, 48), 9u);
    EXPECT_EQ(std::string(w.begin() + 56, w.end()), texts);
    EXPECT_TRUE(log.Has("UserID not found for user handle: 77"));

    // Version 14: as built.
    rig.device->ClearWritten();
    rig.link->SetServerAcpVersion(14);
    CAcpUserOperationRequest* current = request(KV_USER_SENDMESSAGE, 41);
    // Copied before the post, after which the request is not touched again.
    const std::vector<uint8_t> image = current->Image();
    ASSERT_TRUE(rig.link->PostExtendedMessageToHandler(ACP_REQUEST_USEROPERATION, current));
    ASSERT_TRUE(rig.device->WaitWritten(image.size()));
    EXPECT_EQ(rig.device->Written(), image);
}

TEST(OldServerVersion, SupportedServers)
{
    // The first number is accepted from 8 and refused at 7; with 12 as the first number, the
    // second passes at 1 and fails at 2. The key test above sets version 7 straight on the link
    // and does not pass through this check.
    EXPECT_TRUE(CAcp::IsSupportedServer(8, 0));
    EXPECT_TRUE(CAcp::IsSupportedServer(12, 1));
    EXPECT_FALSE(CAcp::IsSupportedServer(12, 2));
    EXPECT_FALSE(CAcp::IsSupportedServer(7, 0));
}
