/*
 * Checks the byte layouts, bounds and version conversions of the user list, user status and user
 * operation messages. A test builds a message with Create, or writes a raw image and passes it to
 * CreateFromImage, then reads fields back or compares the bytes BuildWireImage gives for a peer
 * version. Translation between user ids and handles goes through the user-handle list held by
 * CAcp, which is shared state: the fixture empties it around each test, and a test that needs ids
 * must add its entries before converting.
 */
#include "acp/acp_msg_user.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_messages.h"
#include "acp/acp_msg_test.h"
#include "acp/user_handle_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Every test runs with UTC local time and an empty user-handle list.
class AcpUserMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ. The expected seconds since 1970 in the
        // version-14 list hold for UTC local time.
        tzset();
        CAcp::ReplaceUserHandleList(nullptr);
    }
    void TearDown() override { CAcp::ReplaceUserHandleList(nullptr); }
};

// The texts start with different characters, so one byte at a field's offset shows which field
// landed there. The half-day logon time is exact in binary, which allows comparing doubles for
// equality.
AcpUserContext SampleUser(const char* id, uint32_t hUser)
{
    AcpUserContext user;
    user.userId = id;
    user.hUser = hUser;
    user.connectKind = 3;
    user.clientState = 4;
    user.logonTime = 46370.5;  // 2026-12-14 12:00:00
    user.location = "10.1.2.3";
    user.firstName = "Ada";
    user.lastName = "Lovelace";
    user.group = "Operators";
    return user;
}

} // namespace

TEST_F(AcpUserMessages, UserContextEntryBytes)
{
    AcpUserContext user = SampleUser("OPER1", 7);
    user.group = std::string(70, 'G');  // cut to its 64-byte field
    kvn::ByteWriter out;
    user.Write(out);
    ASSERT_EQ(out.size(), 216u);
    const auto& b = out.data();
    EXPECT_EQ(std::string(b.begin(), b.begin() + 6), std::string("OPER1\0", 6));
    // From offset 32: the handle, four zero bytes, the connection kind at 40, the client state at
    // 44 and the day count as a little-endian double at 48.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.begin() + 56),
              Bytes({7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x50, 0xa4, 0xe6, 0x40}));
    EXPECT_EQ(b[56], '1');
    EXPECT_EQ(b[88], 'A');
    EXPECT_EQ(b[120], 'L');
    // The group fills 152 to 215 completely, leaving no room for a terminator, so the reader has
    // to stop at the field width.
    EXPECT_EQ(std::string(b.begin() + 152, b.end()), std::string(64, 'G'));

    kvn::ByteReader in(b);
    const AcpUserContext back = AcpUserContext::Read(in);
    EXPECT_EQ(back.userId, "OPER1");
    EXPECT_EQ(back.lastName, "Lovelace");
    EXPECT_EQ(back.group, std::string(64, 'G'));
    EXPECT_EQ(back.logonTime, 46370.5);
}

TEST_F(AcpUserMessages, FullWidthIdIsReadWithoutTerminator)
{
    AcpPtr<CAcpBuf> list{CAcpUserList::Create(ACP_HSESSION_MAIN, 1)};
    auto* msg = static_cast<CAcpUserList*>(list.get());
    ASSERT_NE(msg, nullptr);
    // The id has 36 characters and its field 32, so "6789" is cut. Reading handle 1 back below
    // shows that the excess did not spill into the next field.
    ASSERT_TRUE(msg->AddUserContext(SampleUser("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 1)));
    AcpUserContext back;
    ASSERT_TRUE(msg->GetUserContext(0, back));
    EXPECT_EQ(back.userId, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(back.hUser, 1u);
}

TEST_F(AcpUserMessages, UserListSizesByVersion)
{
    AcpPtr<CAcpBuf> list{CAcpUserList::Create(ACP_HSESSION_MAIN, 3)};
    auto* msg = static_cast<CAcpUserList*>(list.get());
    ASSERT_NE(msg, nullptr);
    // Space for all entries is counted from the start: 28 + 3 * 216 = 676, although the count is
    // still 0.
    EXPECT_EQ(msg->cbLength, 676u);
    EXPECT_EQ(msg->GetCount(), 0u);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(msg->AddUserContext(SampleUser("U", 10 + i)));
    // The fourth entry is refused and lparam stays at 3, so a failed add does not change the
    // count.
    EXPECT_FALSE(msg->AddUserContext(SampleUser("U", 99)));
    EXPECT_EQ(msg->lparam, 3u);
    AcpUserContext user;
    ASSERT_TRUE(msg->GetUserContext(2, user));
    EXPECT_EQ(user.hUser, 12u);
    EXPECT_FALSE(msg->GetUserContext(3, user));

    std::vector<uint8_t> wire;
    ASSERT_TRUE(msg->BuildWireImage(wire, 18, false));
    EXPECT_EQ(wire.size(), 676u);

    // Version 14: 212-byte entries, the logon time as seconds since 1970.
    ASSERT_TRUE(msg->BuildWireImage(wire, 14, false));
    // 28 + 3 * 212 = 664, which is 0x298; the length field at offset 8 has to be rewritten to
    // match.
    ASSERT_EQ(wire.size(), 664u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 8, wire.begin() + 12), Bytes({0x98, 0x02, 0, 0}));
    const size_t second = 28 + 212;
    EXPECT_EQ(wire[second + 32], 11);
    // 46370.5 is 20801.5 days after 1970-01-01, whose day count is 25569. Times 86400 that is
    // 1797249600, or 0x6B1FDA40. The time now takes four bytes instead of eight, so each field
    // behind it moves up by four, such as the location from 56 to 52.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + second + 48, wire.begin() + second + 52),
              Bytes({0x40, 0xda, 0x1f, 0x6b}));
    EXPECT_EQ(wire[second + 52], '1');   // location
    EXPECT_EQ(wire[second + 84], 'A');   // first name
    EXPECT_EQ(wire[second + 148], 'O');  // group

    // Version 12: 96-byte entries, bytes 0 to 87 and 8 zero bytes.
    ASSERT_TRUE(msg->BuildWireImage(wire, 12, false));
    ASSERT_EQ(wire.size(), 316u);
    const size_t third = 28 + 2 * 96;
    EXPECT_EQ(wire[third + 32], 12);
    // Byte 55 is the top byte of the double at 48 to 55, so 0x40 there shows that the time was not
    // turned into seconds.
    EXPECT_EQ(wire[third + 55], 0x40);  // the day count stays
    EXPECT_EQ(wire[third + 56], '1');
    // In the full entry the first name starts at 88; here the names and group are gone and only
    // zero padding remains.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + third + 88, wire.begin() + third + 96), std::vector<uint8_t>(8, 0));
}

TEST_F(AcpUserMessages, UserListTooLongIsRefused)
{
    // 500 entries would need 28 + 500 * 216 = 108028 bytes, more than a message may have.
    EXPECT_EQ(CAcpUserList::Create(ACP_HSESSION_MAIN, 500), nullptr);
    // 0x40000000 * 216 is a multiple of 2^32, so a 32-bit product would wrap to 0 and the list
    // would appear to need just 28 bytes.
    EXPECT_EQ(CAcpUserList::Create(ACP_HSESSION_MAIN, 0x40000000), nullptr);
}

TEST_F(AcpUserMessages, UserListWithCountBeyondItsEntries)
{
    // A received list whose lparam claims more entries than it carries.
    kvn::ByteWriter out;
    AcpHeader{ACP_MESSAGE_USERLIST, 28 + 216, ACP_HSESSION_MAIN, 5}.Write(out);
    out.zeros(4);
    SampleUser("X", 1).Write(out);
    AcpPtr<CAcpBuf> m{CAcpBuf::CreateFromImage(nullptr, out.data(), 1, CAcp::kAcpVersion)};
    ASSERT_NE(m.get(), nullptr);
    auto* msg = static_cast<CAcpUserList*>(m.get());
    AcpUserContext user;
    EXPECT_TRUE(msg->GetUserContext(0, user));
    // Index 1 is below the claimed count of 5, but its entry would end at 28 + 2 * 216 = 460 in a
    // message of 244 bytes. The count alone therefore does not decide what can be read.
    EXPECT_FALSE(msg->GetUserContext(1, user));
    EXPECT_FALSE(msg->GetUserContext(4, user));
}

TEST_F(AcpUserMessages, UserStatusBytesAndVersion12Form)
{
    AcpPtr<CAcpBuf> m{CAcpUserStatus::Create(CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, ACP_HREQUEST_SERVER), 9,
                                         CAcpUserStatus::UPDATEUSR, 6, std::string(40, 'L'))};
    auto* msg = static_cast<CAcpUserStatus*>(m.get());
    ASSERT_NE(msg, nullptr);
    const std::vector<uint8_t> image = msg->Image();
    ASSERT_EQ(image.size(), 68u);
    // From offset 4: the message id, length 68, the handle with 4094 (0xFFE) in its low and 4095
    // (0xFFF) in its high half, two zero words, then user 9 and state 6.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 4, image.begin() + 32),
              Bytes({0x05, 0x28, 0, 0, 68, 0, 0, 0, 0xFE, 0x0F, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0,
                     9, 0, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(std::string(image.begin() + 32, image.begin() + 64), std::string(32, 'L'));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 64, image.end()), Bytes({3, 0, 0, 0}));
    EXPECT_EQ(msg->GetLocation(), std::string(32, 'L'));

    std::vector<uint8_t> wire;
    ASSERT_TRUE(msg->BuildWireImage(wire, 13, false));
    EXPECT_EQ(wire, image);
    ASSERT_TRUE(msg->BuildWireImage(wire, 12, false));
    // The old form is four bytes longer, yet carries less: the update code 3 at 64 is replaced by
    // eight zero bytes.
    ASSERT_EQ(wire.size(), 72u);
    EXPECT_EQ(wire[8], 72);
    // The comparison starts at 12 because the length field at 8 differs between the forms.
    EXPECT_TRUE(std::equal(image.begin() + 12, image.begin() + 64, wire.begin() + 12));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 64, wire.end()), std::vector<uint8_t>(8, 0));
}

TEST_F(AcpUserMessages, UserOperationWithTwoTargetsAndTenByteText)
{
    const uint32_t targets[] = {7, 9};
    AcpPtr<CAcpBuf> m{CAcpUserOperationRequest::Create(0x00C90001, KV_USER_SENDMESSAGE, 3, targets, "HelloWorld",
                                                   46000.5, 0)};
    auto* msg = static_cast<CAcpUserOperationRequest*>(m.get());
    ASSERT_NE(msg, nullptr);
    // The length is 56 + 2 * 4 + 10 = 74. The text follows the last handle directly, without a
    // terminator, so lparam 10 is what marks its extent.
    const std::vector<uint8_t> expected = Bytes({
        0, 0, 0, 0,  0x05, 0x24, 0, 0,  74, 0, 0, 0,  0x01, 0, 0xC9, 0,  10, 0, 0, 0,  0, 0, 0, 0,
        5, 0, 0, 0,  3, 0, 0, 0,  2, 0, 0, 0,  0, 0, 0, 0,
        0, 0, 0, 0, 0x10, 0x76, 0xe6, 0x40,  0, 0, 0, 0,  0, 0, 0, 0,
        7, 0, 0, 0,  9, 0, 0, 0,
        'H', 'e', 'l', 'l', 'o', 'W', 'o', 'r', 'l', 'd'});
    EXPECT_EQ(msg->Image(), expected);
    EXPECT_EQ(msg->GetSendMessageText(), "HelloWorld");
    EXPECT_EQ(msg->GetRequestingUser(), 3u);
    EXPECT_EQ(msg->GetCountTargetUsers(), 2u);

    uint32_t four[4] = {};
    EXPECT_EQ(msg->GetTargetUsers(four), 2);
    EXPECT_EQ(four[0], 7u);
    EXPECT_EQ(four[1], 9u);
    uint32_t one[1] = {};
    // Two targets do not fit one slot, and the answer is -1 rather than a partial copy.
    EXPECT_EQ(msg->GetTargetUsers(one), -1);

    // The same bytes received back.
    AcpPtr<CAcpBuf> back{CAcpBuf::CreateFromImage(nullptr, expected, 1, CAcp::kAcpVersion)};
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(static_cast<CAcpUserOperationRequest*>(back.get())->GetSendMessageText(), "HelloWorld");
}

TEST_F(AcpUserMessages, UserOperationReadersRefuseLengthsBeyondTheMessage)
{
    // Each message is 64 bytes: the fixed 56, one handle and four text bytes. A count of
    // 0x40000001 times 4 wraps to 4 in 32 bits and would pass for a single handle; a text length
    // of 0xFFFFFFFF added to offset 60 wraps to 59 and would seem to end inside the message.
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t textLength;
    } cases[] = {
        {"count beyond the message", 5, 0},
        {"count wrapping 32 bits", 0x40000001, 0},
        {"text beyond the message", 1, 20},
        {"text length wrapping", 1, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvn::ByteWriter out;
        AcpHeader{ACP_REQUEST_USEROPERATION, 64, 0, c.textLength}.Write(out);
        out.u32le(KV_USER_SENDMESSAGE);
        out.u32le(3);
        out.u32le(c.count);
        out.zeros(20);
        out.u32le(7);
        out.bytes(std::string_view("abcd"));
        AcpPtr<CAcpBuf> m{CAcpBuf::CreateFromImage(nullptr, out.data(), 1, CAcp::kAcpVersion)};
        ASSERT_NE(m.get(), nullptr);
        auto* msg = static_cast<CAcpUserOperationRequest*>(m.get());
        // With 256 slots, a count of 5 can fail only because the handles run beyond the message,
        // not for lack of room.
        std::vector<uint32_t> many(0x100);
        if (c.count > 1) {
            EXPECT_EQ(msg->GetTargetUsers(many), -1);
            EXPECT_TRUE(msg->GetTargetUserVector().empty());
        }
        // A text length of 0 gives kNoText anyway, so only the cases with a length say something
        // about the bounds check.
        if (c.textLength) {
            EXPECT_EQ(msg->GetSendMessageText(), CAcpUserOperation::kNoText);
        }
    }
}

TEST_F(AcpUserMessages, SetTargetUsersAndTextRewriteTheRequest)
{
    const uint32_t targets[] = {1, 2, 3};
    AcpPtr<CAcpBuf> m{CAcpUserOperationRequest::Create(0, KV_USER_SENDMESSAGE, 3, targets, "0123456789", 0, 0)};
    auto* msg = static_cast<CAcpUserOperationRequest*>(m.get());
    ASSERT_NE(msg, nullptr);
    const uint32_t fewer[] = {8};
    // Handles go first, because the text's position depends on their number. With one handle the
    // text belongs at 60 instead of 68, which gives the length 56 + 4 + 2 = 62.
    ASSERT_TRUE(msg->SetTargetUsers(fewer));
    ASSERT_TRUE(msg->SetSendMessageText("hi"));
    EXPECT_EQ(msg->cbLength, 62u);
    EXPECT_EQ(msg->lparam, 2u);
    EXPECT_EQ(msg->GetSendMessageText(), "hi");
    const std::vector<uint32_t> more(40, 5);
    // 40 handles would reach to offset 216. The refusal must leave the earlier count of 1 in
    // place.
    EXPECT_FALSE(msg->SetTargetUsers(more));  // beyond the message's storage
    EXPECT_EQ(msg->GetCountTargetUsers(), 1u);
}

TEST_F(AcpUserMessages, Version13RequestIsUpgradedOnReceipt)
{
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER1", 3, 0, "pipe", "Local"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER2", 7, 0, "10.0.0.2", "TCP/IP"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER3", 9, 0, "10.0.0.3", "TCP/IP"));

    // Requesting id "oper1", targets "OPER2;NOBODY;oper3", text "Hi".
    kvn::ByteWriter v13;
    AcpHeader{ACP_REQUEST_USEROPERATION, 56 + 5 + 18 + 2, 0x00C80001, 2}.Write(v13);
    v13.u32le(KV_USER_SENDMESSAGE);
    v13.u32le(5);
    v13.u32le(18);
    v13.u32le(0);
    v13.f64le(46000.5);
    v13.u32le(77);
    v13.u32le(0);
    // The three texts run together without separators; the lengths 5 and 18 written above are the
    // only marks of where the ids end and the text begins.
    v13.bytes(std::string_view("oper1OPER2;NOBODY;oper3Hi"));

    AcpPtr<CAcpBuf> m{CAcpBuf::CreateFromImage(nullptr, v13.data(), 1, 13)};
    ASSERT_NE(m.get(), nullptr);
    auto* msg = static_cast<CAcpUserOperationRequest*>(m.get());
    // Three target ids shrink to two handles: the unknown NOBODY is left out without dropping the
    // request, and "oper3" finds OPER3 despite its case.
    EXPECT_EQ(msg->cbLength, 56u + 8 + 2);
    EXPECT_EQ(msg->lparam, 2u);
    EXPECT_EQ(msg->hAcp, 0x00C80001u);
    EXPECT_EQ(msg->GetRequestingUser(), 3u);
    EXPECT_EQ(msg->GetRequestTime(), 46000.5);
    EXPECT_EQ(msg->GetMessageHandle(), 77u);
    uint32_t handles[4] = {};
    ASSERT_EQ(msg->GetTargetUsers(handles), 2);
    EXPECT_EQ(handles[0], 7u);
    EXPECT_EQ(handles[1], 9u);
    EXPECT_EQ(msg->GetSendMessageText(), "Hi");

    // The same bytes from a current client are taken as they stand.
    AcpPtr<CAcpBuf> current{CAcpBuf::CreateFromImage(nullptr, v13.data(), 1, CAcp::kAcpVersion)};
    ASSERT_NE(current.get(), nullptr);
    // Offset 28 still holds the id length 5, which a current reader takes for a user handle. The
    // peer version, not the content, decides whether the conversion runs.
    EXPECT_EQ(current.get()->GetU32(28), 5u);
}

TEST_F(AcpUserMessages, Version13RequestsThatAreDropped)
{
    // OPER1 is the only known user, so in the first case the target can be resolved and the
    // requester is the sole reason for the drop.
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER1", 3, 0, "pipe", "Local"));
    struct Case {
        const char* name;
        std::string requester;
        std::string targets;
        uint32_t idLengthDelta;
    } cases[] = {
        {"unknown requester", "GHOST", "OPER1", 0},
        {"empty target list", "OPER1", "", 0},
        {"id lengths beyond the message", "OPER1", "OPER1", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvn::ByteWriter v13;
        const uint32_t length = static_cast<uint32_t>(56 + c.requester.size() + c.targets.size());
        AcpHeader{ACP_REQUEST_USEROPERATION, length, 0, 0}.Write(v13);
        v13.u32le(KV_USER_SENDMESSAGE);
        // The delta changes the length field but not the bytes that follow: the last case claims
        // an id of 105 bytes in a message of 66.
        v13.u32le(static_cast<uint32_t>(c.requester.size()) + c.idLengthDelta);
        v13.u32le(static_cast<uint32_t>(c.targets.size()));
        v13.zeros(20);
        v13.bytes(c.requester);
        v13.bytes(c.targets);
        EXPECT_EQ(CAcpBuf::CreateFromImage(nullptr, v13.data(), 1, 13), nullptr);
    }
}

TEST_F(AcpUserMessages, ResponseConversionsByVersion)
{
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER1", 3, 0, "pipe", "Local"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OPER2", 7, 0, "10.0.0.2", "TCP/IP"));
    const uint32_t target[] = {7};
    AcpPtr<CAcpBuf> m{CAcpUserOperationResponse::Create(0x00C80002, KV_USER_SENDMESSAGE, 3, target, "Hi", 46000.5, 0)};
    auto* msg = static_cast<CAcpUserOperationResponse*>(m.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetTargetUserIDList(), "OPER2");
    EXPECT_FALSE(msg->GetTimeOfResponse().empty());

    std::vector<uint8_t> wire;
    ASSERT_TRUE(msg->BuildWireImage(wire, 14, false));
    EXPECT_EQ(wire, msg->Image());

    ASSERT_TRUE(msg->BuildWireImage(wire, 13, false));
    // The message grows from 62 to 68 bytes as two handles' worth of data become id texts. The
    // three fives from offset 24 are different things: the operation, the length of "OPER1" and
    // the length of "OPER2".
    const std::vector<uint8_t> expected = Bytes({
        0, 0, 0, 0,  0x05, 0x26, 0, 0,  68, 0, 0, 0,  0x02, 0, 0xC8, 0,  2, 0, 0, 0,  0, 0, 0, 0,
        5, 0, 0, 0,  5, 0, 0, 0,  5, 0, 0, 0,  0, 0, 0, 0,
        0, 0, 0, 0, 0x10, 0x76, 0xe6, 0x40,  0, 0, 0, 0,  0, 0, 0, 0,
        'O', 'P', 'E', 'R', '1', 'O', 'P', 'E', 'R', '2', 'H', 'i'});
    EXPECT_EQ(wire, expected);

    // False means that nothing is to be sent to this peer, not that the message is damaged.
    EXPECT_FALSE(msg->BuildWireImage(wire, 12, false));

    // A requesting user without an id: sent unchanged.
    CAcp::ReplaceUserHandleList(nullptr);
    // The list is emptied only after the other conversions, since they depend on its entries. The
    // same message and version now give the unconverted bytes.
    ASSERT_TRUE(msg->BuildWireImage(wire, 13, false));
    EXPECT_EQ(wire, msg->Image());
}

TEST_F(AcpUserMessages, ResponseWithoutTimeHasNoTimeText)
{
    // A request time of 0 counts as not set, so the time text is empty, while an empty message
    // text is read back as the kNoText placeholder.
    const uint32_t target[] = {7};
    AcpPtr<CAcpBuf> m{CAcpUserOperationResponse::Create(0, KV_USER_DISCONNECT, 3, target, "", 0, 0)};
    auto* msg = static_cast<CAcpUserOperationResponse*>(m.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetTimeOfResponse(), "");
    EXPECT_EQ(msg->GetSendMessageText(), CAcpUserOperation::kNoText);
}
