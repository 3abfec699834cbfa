/*
 * Checks the script and status messages byte by byte and through their getters. Messages made by
 * Create are compared with literal images, which pins the layout on the wire, and some are turned
 * into the form for an older client with BuildWireImage. Images with wrong lengths are written by
 * hand and loaded through Rebuild, to show that the getters then return empty texts or false.
 */
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_status.h"

#include "acp/acp_messages.h"
#include "acp/acp_msg_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Loads hand-written bytes as a message of the current version, which lets a test use lengths that
// the Create methods would not produce. The caller owns the result and holds it in an AcpPtr.
CAcpBuf* Rebuild(const kvn::ByteWriter& out)
{
    return CAcpBuf::CreateFromImage(nullptr, out.data(), 1, CAcp::kAcpVersion);
}

} // namespace

// The two texts take 11 bytes and get one zero, so the length byte is 72 while lparam stays 6, the
// length of the name alone.
TEST(AcpScriptMessages, KvnMessageWithSixByteNameAndFiveByteText)
{
    AcpPtr<CAcpBuf> m{CAcpKvnMessage::Create(CAcpKvnMessage::TO_USER, "Hello", 1, "MYSCRP", "OPER1",
                                         ACP_HSESSION_MAIN, 0x1234)};
    auto* msg = static_cast<CAcpKvnMessage*>(m.get());
    ASSERT_NE(msg, nullptr);
    const std::vector<uint8_t> expected = Bytes({
        0, 0, 0, 0,  0xC0, 0x29, 0, 0,  72, 0, 0, 0,  0xFE, 0x0F, 0, 0,  6, 0, 0, 0,  0, 0, 0, 0,
        1, 0, 0, 0,  1, 0, 0, 0,  0x34, 0x12, 0, 0,
        'O', 'P', 'E', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        'M', 'Y', 'S', 'C', 'R', 'P', 'H', 'e', 'l', 'l', 'o', 0});
    EXPECT_EQ(msg->Image(), expected);
    EXPECT_EQ(msg->GetScriptName(), "MYSCRP");
    // The log text keeps the padding zero, so the expected string needs an explicit length; a
    // plain literal would end after the o.
    EXPECT_EQ(msg->GetLogText(), std::string("Hello\0", 6));
    EXPECT_EQ(msg->GetMessageText(), "Hello");
    EXPECT_EQ(msg->GetTargetUserID(), "OPER1");
    EXPECT_EQ(msg->GetThreadId(), 0x1234u);
}

TEST(AcpScriptMessages, KvnMessageFullWidthTargetAndBadNameLength)
{
    // Thirty characters go into a field of 24, so the last six must be cut and the script name
    // must still start at 60.
    AcpPtr<CAcpBuf> m{CAcpKvnMessage::Create(CAcpKvnMessage::TO_USER, "x", 1, "S", std::string(30, 'T'))};
    auto* msg = static_cast<CAcpKvnMessage*>(m.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetTargetUserID(), std::string(24, 'T'));
    EXPECT_EQ(msg->GetU8(60), 'S');  // the id did not spill into the texts

    // Only 4 bytes follow the fixed part, but lparam claims 0xFFFFFFF0. In 32 bits 60 + 0xFFFFFFF0
    // wraps to 44, which would look as if it fitted into 64, so this catches a length check that
    // overflows.
    kvn::ByteWriter out;
    AcpHeader{ACP_MESSAGE_KVNMSG, 64, ACP_HSESSION_MAIN, 0xFFFFFFF0}.Write(out);
    out.zeros(40);
    AcpPtr<CAcpBuf> bad{Rebuild(out)};
    ASSERT_NE(bad.get(), nullptr);
    EXPECT_EQ(static_cast<CAcpKvnMessage*>(bad.get())->GetScriptName(), "");
    EXPECT_EQ(static_cast<CAcpKvnMessage*>(bad.get())->GetLogText(), "");
}

TEST(AcpScriptMessages, ScriptRequestText)
{
    AcpPtr<CAcpBuf> m{CAcpScriptRequest::Create(0x00C90001, "\"my script\" a b")};
    auto* msg = static_cast<CAcpScriptRequest*>(m.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->cbLength, 24u + 15);
    EXPECT_EQ(msg->lparam, 15u);
    // The getter returns the whole request text, with the quotes and the parameters, not just the
    // name.
    EXPECT_EQ(msg->GetScriptName(), "\"my script\" a b");

    kvn::ByteWriter out;
    // The length of 28 leaves 4 bytes of text, one less than the 5 that lparam claims.
    AcpHeader{ACP_REQUEST_STARTSCRIPT, 28, 0, 5}.Write(out);
    out.bytes(std::string_view("abcd"));
    AcpPtr<CAcpBuf> bad{Rebuild(out)};
    ASSERT_NE(bad.get(), nullptr);
    EXPECT_EQ(static_cast<CAcpScriptRequest*>(bad.get())->GetScriptName(), "");
}

TEST(AcpScriptMessages, ScriptStatusAndItsVersion9Form)
{
    // The time getters give local time, so the zone is fixed first. The test does not set it back,
    // so it stays in force for later tests in the same process.
    setenv("TZ", "UTC", 1);
    tzset();
    AcpPtr<CAcpBuf> m{CAcpScriptStatus::Create(ACP_HSESSION_MAIN, 12, "LOGON", "OPER1", "A B",
                                           CAcpScriptStatus::kFullList, CAcpScriptStatus::RUNNING, 46370.5, 0)};
    auto* msg = static_cast<CAcpScriptStatus*>(m.get());
    ASSERT_NE(msg, nullptr);
    const std::vector<uint8_t> image = msg->Image();
    ASSERT_EQ(image.size(), 77u);
    // From 16 on: name length 5, the last header word, session 12, state 2, update code 1, owner
    // length 5, parameter length 3 and the reserved word.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 48),
              Bytes({5, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(image.begin() + 64, image.end()), "LOGONOPER1A B");
    EXPECT_EQ(msg->GetScriptName(), "LOGON");
    EXPECT_EQ(msg->GetScriptOwner(), "OPER1");
    EXPECT_EQ(msg->GetScriptParms(), "A B");
    EXPECT_FALSE(msg->GetScriptStartTime().empty());
    EXPECT_EQ(msg->GetScriptStopTime(), "");

    std::vector<uint8_t> wire;
    // Version 10 is the lowest that gets the full form; version 9 loses 20 bytes, 77 - 20 = 57.
    ASSERT_TRUE(msg->BuildWireImage(wire, 10, false));
    EXPECT_EQ(wire, image);
    ASSERT_TRUE(msg->BuildWireImage(wire, 9, false));
    ASSERT_EQ(wire.size(), 57u);
    // Byte 8 is the low byte of cbLength, so this shows that the length was patched after the cut.
    EXPECT_EQ(wire[8], 57);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 24, wire.begin() + 44),
              std::vector<uint8_t>(image.begin() + 24, image.begin() + 44));
    // The texts now follow directly behind the parameter length, at 44 instead of 64.
    EXPECT_EQ(std::string(wire.begin() + 44, wire.end()), "LOGONOPER1A B");
}

TEST(AcpScriptMessages, ScriptStatusLengthsBeyondTheMessage)
{
    kvn::ByteWriter out;
    AcpHeader{ACP_MESSAGE_SCRSTATUSUPDATE, 68, ACP_HSESSION_MAIN, 2}.Write(out);
    out.zeros(12);
    // Added up in 32 bits, 2 + 0xFFFFFFFF + 1 wraps to 2, which would seem to fit the 4 text
    // bytes. The check has to add in a wider type or test each length.
    out.u32le(0xFFFFFFFF);  // owner length
    out.u32le(1);
    out.zeros(20);
    out.bytes(std::string_view("abcd"));
    AcpPtr<CAcpBuf> m{Rebuild(out)};
    ASSERT_NE(m.get(), nullptr);
    auto* msg = static_cast<CAcpScriptStatus*>(m.get());
    // The name's 2 bytes would fit alone, but a bad owner length withholds all three texts.
    EXPECT_EQ(msg->GetScriptName(), "");
    EXPECT_EQ(msg->GetScriptOwner(), "");
    EXPECT_EQ(msg->GetScriptParms(), "");
}

// The parameter text is stored with its closing zero, so lparam is 4 for abc and the length is 28
// + 4 = 32. The number 3700 appears as 0x0E74, low byte first.
TEST(AcpStatusMessages, LogMessageExBytes)
{
    AcpPtr<CAcpBuf> m{CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, ACP_HSESSION_NONE, 3700, "abc")};
    auto* msg = static_cast<CAcpLogMessageEx*>(m.get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->Image(), Bytes({0, 0, 0, 0, 0x01, 0x28, 0, 0, 32, 0, 0, 0, 0xFF, 0x0F, 0, 0, 4, 0, 0, 0,
                                   0, 0, 0, 0, 0x74, 0x0E, 0, 0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(msg->GetMessageNumber(), 3700u);
    EXPECT_EQ(msg->GetParameterText(), "abc");
}

// The cases sit on both sides of each limit: 3700 and 32701 are sent from version 12 on, 8701 from
// 13 on. The limit depends on the message id too, as 3700 under ACP_MESSAGE_LOGNOTIFYEX reaches
// version 7.
TEST(AcpStatusMessages, CatalogueMessagesOldClientsDoNotGet)
{
    struct Case {
        uint32_t msgid;
        uint32_t number;
        uint32_t version;
        bool sent;
    } cases[] = {
        {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 3700, 11, false}, {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 3700, 12, true},
        {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 8701, 12, false}, {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 8701, 13, true},
        {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 3701, 7, true},   {ACP_MESSAGE_LOGNOTIFYEX, 3700, 7, true},
        {ACP_MESSAGE_LOGNOTIFYCLIENT, 32701, 11, false},  {ACP_MESSAGE_LOGNOTIFYCLIENT, 32701, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.msgid << std::dec << " " << c.number << " v" << c.version);
        EXPECT_EQ(CAcpLogMessageEx::IsSentToClient(c.msgid, c.number, c.version), c.sent);
        // This id is checked through IsSentToClient only; the message built below is for the two
        // Ex ids.
        if (c.msgid == ACP_MESSAGE_LOGNOTIFYCLIENT)
            continue;
        AcpPtr<CAcpBuf> m{CAcpLogMessageEx::Create(c.msgid, ACP_HSESSION_NONE, c.number, "p")};
        ASSERT_NE(m.get(), nullptr);
        std::vector<uint8_t> wire;
        // BuildWireImage has to agree with IsSentToClient: it returns false when a client of that
        // version does not get the message.
        EXPECT_EQ(m.get()->BuildWireImage(wire, c.version, false), c.sent);
    }
}

TEST(AcpStatusMessages, ServerStatusValues)
{
    // Eight different values show a swapped or skipped word, and 0xFFFFFFFF shows one that loses
    // its upper bits. The length is 24 + 8 * 4 = 56.
    const std::array<uint32_t, 8> values = {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF};
    AcpPtr<CAcpBuf> m{CAcpSvrStatus::Create(ACP_HSESSION_MAIN, values)};
    ASSERT_NE(m.get(), nullptr);
    const std::vector<uint8_t> image = m.get()->Image();
    ASSERT_EQ(image.size(), 56u);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 24, image.begin() + 32), Bytes({1, 0, 0, 0, 2, 0, 0, 0}));

    AcpPtr<CAcpBuf> back{CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion)};
    ASSERT_NE(back.get(), nullptr);
    std::array<uint32_t, 8> read{};
    ASSERT_TRUE(CAcpSvrStatus::GetValues(*back.get(), read));
    EXPECT_EQ(read, values);

    // A length of 40 leaves room for only four of the eight values, and GetValues must then return
    // false.
    kvn::ByteWriter shortOne;
    AcpHeader{ACP_MESSAGE_SVRSTATUSUPDATE, 40, 0, 0}.Write(shortOne);
    shortOne.zeros(16);
    AcpPtr<CAcpBuf> cut{Rebuild(shortOne)};
    ASSERT_NE(cut.get(), nullptr);
    EXPECT_FALSE(CAcpSvrStatus::GetValues(*cut.get(), read));
}
