/*
 * Tests the connect, logon and prompt messages by comparing whole images byte for byte and then
 * reading the fields back. Messages come either from a Create function, which shows what is sent,
 * or from a hand-built image passed through CreateFromImage, which shows how received data with
 * empty, oversized or wrapping lengths is treated. Expected images start with AcpImageStart, which
 * takes the message id, the total length, the handle and the parameter, and the body is appended
 * in wire order. Version-dependent behaviour is run through tables of cases.
 */
#include "acp/acp_messages.h"
#include "acp/acp_msg_test.h"

#include <gtest/gtest.h>

namespace {

// Lets a braced list of bytes be compared with an image or appended to a writer. A constant above
// 255 does not compile, because it would narrow.
std::vector<uint8_t> Hex(std::initializer_list<uint8_t> bytes)
{
    return bytes;
}

// Pins the handle of the first message on a link and the choice of links that get the Windows
// logon message.
TEST(AcpConnect, ConnectReadyHandles)
{
    AcpPtr<CAcpBuf> tcp(CreateAcpConnectReady(AcpLinkKind::TcpIp, true));
    ASSERT_TRUE(tcp);
    // Words are little-endian: the length 24 is at offset 8, the handle 0x00020FFD at 12 and the
    // parameter 18 at 16.
    EXPECT_EQ(tcp->Image(), Hex({0, 0, 0, 0, 0x00, 0x1C, 0, 0, 24, 0, 0, 0, 0xFD, 0x0F, 0x02, 0x00, 18, 0, 0, 0,
                                 0, 0, 0, 0}));
    // The bit 0x00020000 needs both TcpIp and the true argument. Serial with true and TcpIp with
    // false each give the plain 0x00000FFD.
    AcpPtr<CAcpBuf> serial(CreateAcpConnectReady(AcpLinkKind::Serial, true));
    EXPECT_EQ(serial->hAcp, 0x00000FFDu);
    AcpPtr<CAcpBuf> plain(CreateAcpConnectReady(AcpLinkKind::TcpIp, false));
    EXPECT_EQ(plain->hAcp, 0x00000FFDu);

    AcpPtr<CAcpBuf> logon(CreateAcpWindowsLogon(0x00C90FFE, true));
    EXPECT_EQ(logon->msgid, ACP_OUTPUT_WINDOWSLOGON);
    EXPECT_EQ(logon->hAcp, 0x00C90FFEu);
    EXPECT_EQ(logon->lparam, 1u);
    EXPECT_FALSE(AcpLinkGetsWindowsLogon(AcpLinkKind::Telnet));
    EXPECT_TRUE(AcpLinkGetsWindowsLogon(AcpLinkKind::Modem));
}

TEST(AcpConnect, RequestAndResponseFields)
{
    AcpPtr<CAcpConnectRequest> req(CAcpConnectRequest::Create(0x00C90FFD, 18, 437, 1252, 0x409, 2));
    ASSERT_TRUE(req);
    // The length 44 is the 24-byte header plus five words; the last word is 0 although Create is
    // given no value for it.
    kvn::ByteWriter want = AcpImageStart(ACP_REQUEST_CONNECTCLIENT, 44, 0x00C90FFD, 18);
    for (uint32_t w : {437u, 1252u, 0x409u, 2u, 0u})
        want.u32le(w);
    EXPECT_EQ(req->Image(), want.data());
    EXPECT_TRUE(req->ServerCompresses());

    // The four parts are packed as decimal digits: 4 * 10000000 + 2 * 100000 + 1 * 1000 + 37 =
    // 40201037.
    const uint32_t product = CAcpConnectResponse::MakeProductVersion("4, 2, 1, 37");
    EXPECT_EQ(product, 40201037u);
    AcpPtr<CAcpConnectResponse> resp(CAcpConnectResponse::Create(
        0x00C90FFD, CAcpConnectResponse::ResultFor(18), "Hello", "KVN1", product));
    ASSERT_TRUE(resp);
    // The length 53 is 24 for the header, 20 for the fields and 9 for the two texts, which follow
    // each other without a separator.
    want = AcpImageStart(ACP_RESPONSE_CONNECTCLIENT, 53, 0x00C90FFD, 5);
    for (uint32_t w : {1u, 18u, product})
        want.u32le(w);
    want.u16le(5);
    want.u16le(2);
    want.u32le(4);
    want.bytes(std::string_view("HelloKVN1"));
    EXPECT_EQ(resp->Image(), want.data());
    EXPECT_TRUE(resp->IsComplete());
    EXPECT_EQ(resp->GetMessageOfTheDay(), "Hello");
    EXPECT_EQ(resp->GetServerName(), "KVN1");

    // Versions 6 and 7 are the two sides of the limit between refused and accepted.
    EXPECT_EQ(CAcpConnectResponse::ResultFor(6), uint32_t{ACP_CONNECT_REFUSED});
    EXPECT_EQ(CAcpConnectResponse::ResultFor(7), uint32_t{ACP_CONNECT_ACCEPTED});
    // A new response starts refused, with this server's version.
    AcpPtr<CAcpBuf> fresh(CAcpBuf::CreateByMessageId(ACP_RESPONSE_CONNECTCLIENT, 44, 0, 0, nullptr, 1));
    EXPECT_EQ(fresh->GetU32(24), uint32_t{ACP_CONNECT_REFUSED});
    EXPECT_EQ(fresh->GetU32(28), 18u);
}

// Follows an old connect without a body through the upgrade and then through the factory, as the
// two steps must fit together: the upgraded image has to be one the factory accepts as a
// CAcpConnectRequest.
TEST(AcpConnect, OldConnectUpgradedThroughTheFactory)
{
    const AcpLocale locale{850, 1252, 0x407};
    std::vector<uint8_t> image = AcpImageStart(ACP_REQUEST_CONNECTCLIENT_V1, 24, 0x00C90FFD, 0).take();
    ASSERT_TRUE(CAcpConnectRequest::UpgradeOnLink(image, AcpLinkKind::Modem, false, locale));
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, image, 1, 8));
    // The cast fails if the upgrade left the old message id in place or the factory chose another
    // class.
    auto* req = dynamic_cast<CAcpConnectRequest*>(msg.get());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->cbLength, 44u);
    EXPECT_EQ(req->hAcp, 0x00C90FFDu);
    EXPECT_EQ(req->GetClientVersion(), 8u);
    // The old image has no room for these values, so both code pages and the language id come from
    // the locale passed to the upgrade.
    EXPECT_EQ(req->GetOemCodePage(), 850u);
    EXPECT_EQ(req->GetAnsiCodePage(), 1252u);
    EXPECT_EQ(req->GetLcid(), 0x407u);
    EXPECT_EQ(req->GetConnectionFlags(), 3u);

    image = AcpImageStart(ACP_REQUEST_CONNECTCLIENT_V1, 24, 0, 0).take();
    ASSERT_TRUE(CAcpConnectRequest::UpgradeOnLink(image, AcpLinkKind::TcpIp, false, locale));
    // The word at 36 holds the connection flags: 3 for the modem link above, 0 for TcpIp.
    EXPECT_EQ(AcpImageU32(image, 36), 0u);
    // Once the client's version is known an old connect is not accepted.
    image = AcpImageStart(ACP_REQUEST_CONNECTCLIENT_V1, 24, 0, 0).take();
    EXPECT_FALSE(CAcpConnectRequest::UpgradeOnLink(image, AcpLinkKind::TcpIp, true, locale));
}

// Requests are created with flags 0, so a 3 in the image was put there by UpgradeOnLink. Version
// 11 gets it on serial and modem links, keeps 0 on TcpIp and Local, and is refused on Telnet. The
// version 12 row shows that a serial link alone is not enough.
TEST(AcpConnect, FlagsOfClientsBeforeVersion12)
{
    struct Case {
        const char* name;
        uint32_t version;
        AcpLinkKind link;
        bool ok;
        uint32_t flags;
    } cases[] = {
        {"v11 serial", 11, AcpLinkKind::Serial, true, 3},  {"v11 modem", 11, AcpLinkKind::Modem, true, 3},
        {"v11 tcp", 11, AcpLinkKind::TcpIp, true, 0},      {"v11 local", 11, AcpLinkKind::Local, true, 0},
        {"v11 telnet", 11, AcpLinkKind::Telnet, false, 0}, {"v12 serial", 12, AcpLinkKind::Serial, true, 0},
        {"v18 web", 18, AcpLinkKind::Web, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcpPtr<CAcpConnectRequest> req(CAcpConnectRequest::Create(0, c.version, 437, 1252, 0x409, 0));
        std::vector<uint8_t> image = req->Image();
        EXPECT_EQ(CAcpConnectRequest::UpgradeOnLink(image, c.link, false, {}), c.ok);
        // A refused row has no flags to compare; its 0 in the table is a filler.
        if (c.ok) {
            EXPECT_EQ(AcpImageU32(image, 36), c.flags);
        }
    }
}

// Pins the image of a three-text request, including the scrambled bytes.
TEST(AcpLogon, RequestTextsAtTheirOffsets)
{
    AcpPtr<CAcpLoginRequest> req(CAcpLoginRequest::Create(0x00C90FFE, "ABCDE", "PASSWORD", ""));
    ASSERT_TRUE(req);
    // The length 49 is 36 + 5 + 8 + 0. For the first word, "ABCD" is 0x44434241 in little-endian
    // order; rotated left by 1 it is 0x88868482, stored as 82 84 86 88.
    kvn::ByteWriter want = AcpImageStart(ACP_REQUEST_LOGINCLIENT, 49, 0x00C90FFE, 0);
    for (uint32_t w : {5u, 8u, 0u})
        want.u32le(w);
    // User id: first word rotated by 1, fifth byte plain; password: two words
    // rotated by 1 and 2, counted from its own start.
    want.bytes(Hex({0x82, 0x84, 0x86, 0x88, 0x45, 0xA0, 0x82, 0xA6, 0xA6, 0x5D, 0x3D, 0x49, 0x11}));
    EXPECT_EQ(req->Image(), want.data());
    EXPECT_TRUE(req->IsComplete());
    EXPECT_EQ(req->GetUserID(), "ABCDE");
    EXPECT_EQ(req->GetPassword(), "PASSWORD");
    EXPECT_EQ(req->GetOptionalText(), std::nullopt);
    // Reading leaves the message as it was.
    EXPECT_EQ(req->Image(), want.data());

    // The texts take 1 + 1 + 6 = 8 bytes behind the fixed part.
    AcpPtr<CAcpLoginRequest> third(CAcpLoginRequest::Create(0, "U", "P", "domain"));
    EXPECT_EQ(third->cbLength, 36u + 8u);
    EXPECT_EQ(third->GetOptionalText(), "domain");

    EXPECT_EQ(CAcpLoginRequest::Create(0, "", "secret", ""), nullptr);
    EXPECT_EQ(CAcpLoginRequest::Create(0, "user", "", ""), nullptr);
}

// Create refuses empty credentials, so a request with three zero lengths is built by hand. It
// shows the difference between the readers: the user id comes back as an empty string, the other
// two as none.
TEST(AcpLogon, EmptyTextsOfAReceivedRequest)
{
    kvn::ByteWriter w = AcpImageStart(ACP_REQUEST_LOGINCLIENT, 36, 0, 0);
    w.zeros(12);
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, w.data(), 1, 18));
    auto* req = dynamic_cast<CAcpLoginRequest*>(msg.get());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->GetUserID(), "");
    EXPECT_EQ(req->GetPassword(), std::nullopt);
    EXPECT_EQ(req->GetOptionalText(), std::nullopt);
}

// With a fixed part of 40 and two texts of 8, the new password starts at 56, and the fourth text
// follows its 9 bytes at 65.
TEST(AcpLogon, NewPasswordRequest)
{
    AcpPtr<CAcpLoginPswRequest> req(CAcpLoginPswRequest::Create(7, "operator", "old-pass", "new-pass1", "x"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->cbLength, 40u + 8 + 8 + 9 + 1);
    // Each scrambled text is a run of its own: the new password's first word
    // is rotated by 1 wherever it starts.
    std::vector<uint8_t> run = {'n', 'e', 'w', '-', 'p', 'a', 's', 's', '1'};
    // The expected bytes are scrambled alone, from their own start. If the message were scrambled
    // as one long run, the rotation at 56 would differ and the comparison would fail.
    CAcp::ScrambleImage(run.data(), run.size());
    const auto at = req->GetBytes(56, 9);
    EXPECT_EQ(std::vector<uint8_t>(at.begin(), at.end()), run);
    EXPECT_EQ(req->GetU8(65), 'x');
    EXPECT_EQ(req->GetUserID(), "operator");
    EXPECT_EQ(req->GetPassword(), "old-pass");
    EXPECT_EQ(req->GetNewPassword(), "new-pass1");
    EXPECT_EQ(req->GetOptionalText(), "x");

    // A new password must be given; the fourth text may be empty.
    EXPECT_EQ(CAcpLoginPswRequest::Create(7, "operator", "old-pass", "", ""), nullptr);
}

// Checks that lengths too large for the message give empty results, also when their 32-bit sum
// looks small enough.
TEST(AcpLogon, LengthsThatDoNotFitAreNeverRead)
{
    // Row one needs 36 + 4 + 4 + 1 = 45 bytes of a 44-byte message. In 32 bits, 0xFFFFFFFF + 2 is
    // 1, twice 0x80000000 plus 4 is 4, and 1 + 1 + 1 + 0xFFFFFFFD is 0, so a check that adds in 32
    // bits would pass the other three.
    struct Case {
        const char* name;
        uint32_t msgid;
        std::vector<uint32_t> lengths;
        size_t textBytes;
    } cases[] = {
        {"one past the end", ACP_REQUEST_LOGINCLIENT, {4, 4, 1}, 8},
        {"wraps 32 bits", ACP_REQUEST_LOGINCLIENT, {0xFFFFFFFF, 2, 0}, 8},
        {"sum wraps", ACP_REQUEST_LOGINPSWCLIENT, {0x80000000, 0x80000000, 4, 0}, 4},
        {"huge third", ACP_REQUEST_LOGINPSWCLIENT, {1, 1, 1, 0xFFFFFFFD}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header length is true to the bytes that follow, so only the text lengths are wrong.
        const uint32_t length = static_cast<uint32_t>(24 + 4 * c.lengths.size() + c.textBytes);
        kvn::ByteWriter w = AcpImageStart(c.msgid, length, 0, 0);
        for (uint32_t n : c.lengths)
            w.u32le(n);
        w.bytes(std::string(c.textBytes, 'A'));
        AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, w.data(), 1, 18));
        // The factory accepts such a message; it is IsComplete and the readers that have to turn
        // it down.
        ASSERT_TRUE(msg);
        if (auto* req = dynamic_cast<CAcpLoginRequest*>(msg.get())) {
            EXPECT_FALSE(req->IsComplete());
            EXPECT_EQ(req->GetUserID(), "");
            EXPECT_EQ(req->GetPassword(), std::nullopt);
            EXPECT_EQ(req->GetOptionalText(), std::nullopt);
        } else {
            auto* psw = dynamic_cast<CAcpLoginPswRequest*>(msg.get());
            ASSERT_NE(psw, nullptr);
            EXPECT_FALSE(psw->IsComplete());
            EXPECT_EQ(psw->GetUserID(), "");
            EXPECT_EQ(psw->GetNewPassword(), std::nullopt);
        }
    }
}

// Checks the response as created and then as sent to five peer versions.
TEST(AcpLogon, ResponseDowngradedByPeerVersion)
{
    AcpPtr<CAcpLoginResponse> resp(
        CAcpLoginResponse::Create(0x00C90FFE, KV_NOTAUTHORIZED_DUPLICATEUSERID, "5551234", 300, 0x1234));
    ASSERT_TRUE(resp);
    kvn::ByteWriter full = AcpImageStart(ACP_RESPONSE_LOGINCLIENT, 43, 0x00C90FFE, 7);
    for (uint32_t w : {6u, 300u, 0x1234u})
        full.u32le(w);
    full.bytes(std::string_view("5551234"));
    EXPECT_EQ(resp->Image(), full.data());
    EXPECT_EQ(resp->GetDialBackNumber(), "5551234");

    // Version 14 is the lowest that keeps the handle word and version 13 the lowest that keeps
    // code 6, so the rows sit on both limits.
    struct Case {
        uint32_t version;
        uint32_t code;
        bool handleWord;
    } cases[] = {{18, 6, true}, {14, 6, true}, {13, 6, false}, {12, 0, false}, {7, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<uint8_t> wire;
        ASSERT_TRUE(resp->BuildWireImage(wire, c.version, false));
        // Without the handle word the length drops from 43 to 39, while the parameter stays 7, the
        // length of the number.
        kvn::ByteWriter want = AcpImageStart(ACP_RESPONSE_LOGINCLIENT, c.handleWord ? 43 : 39, 0x00C90FFE, 7);
        want.u32le(c.code);
        want.u32le(300);
        if (c.handleWord)
            want.u32le(0x1234);
        want.bytes(std::string_view("5551234"));
        EXPECT_EQ(wire, want.data());
    }
}

// Checks the rounding of the total length, the readers and the default values of a prompt request.
TEST(AcpPrompt, RequestLengthsAndPadding)
{
    // The fixed part is 60 and the texts are rounded up to four bytes: 5 + 6 = 11 becomes 12 and
    // gives 72, 4 + 4 = 8 needs no padding and gives 68, and no text gives 60.
    struct Case {
        std::string_view first;
        std::string_view question;
        uint32_t cbLength;
    } cases[] = {{"ASKER", "Ready?", 72}, {"ASKR", "Go? ", 68}, {"", "", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        AcpPtr<CAcpPromptRequest> req(CAcpPromptRequest::CreateAcpPromptRequest(
            0x1234, c.first, c.question, 30, ACP_PROMPT_NAMED_USER, "OPERATOR"));
        ASSERT_TRUE(req);
        EXPECT_EQ(req->cbLength, c.cbLength);
        EXPECT_EQ(req->lparam, c.first.size());
        EXPECT_EQ(req->GetSessionHandle(), ACP_HSESSION_MAIN);
        EXPECT_GE(req->GetRequestHandle(), 200);
        EXPECT_EQ(req->GetScriptThreadId(), 0x1234u);
        EXPECT_EQ(req->GetTimeout(), 30u);
        EXPECT_EQ(req->GetTargetKind(), uint32_t{ACP_PROMPT_NAMED_USER});
        EXPECT_EQ(req->GetTargetUserId(), "OPERATOR");
        EXPECT_EQ(req->GetFirstText(), c.first);
        // The second row has no zero byte behind the question, so its reader must also stop at the
        // end of the message; the trailing space is kept.
        EXPECT_EQ(req->GetQuestion(), c.question);
    }
    AcpPtr<CAcpPromptRequest> req(
        CAcpPromptRequest::CreateAcpPromptRequest(1, "ASKER", "Ready?", 0, 1, "A-USER-ID-OF-MORE-THAN-24-BYTES"));
    kvn::ByteWriter want;
    want.fixedText("A-USER-ID-OF-MORE-THAN-2", 24);
    want.bytes(std::string_view("ASKERReady?"));
    want.u8(0);
    // The 36 bytes are the 24 of the cut user id, 11 of text and one zero of padding.
    const auto tail = req->GetBytes(36, 36);
    EXPECT_EQ(std::vector<uint8_t>(tail.begin(), tail.end()), want.data());

    // A new request: timeout -1, every responder.
    AcpPtr<CAcpBuf> fresh(CAcpBuf::CreateByMessageId(ACP_REQUEST_KVNPROMPT, 60, 0, 0, nullptr, 1));
    EXPECT_EQ(fresh->GetU32(28), 0xFFFFFFFFu);
    EXPECT_EQ(fresh->GetU32(32), 1u);
}

TEST(AcpPrompt, Response)
{
    AcpPtr<CAcpPromptResponse> answered(CAcpPromptResponse::CreateAcpPromptRequest(0x00CA0FFE, "yes", 0));
    kvn::ByteWriter want = AcpImageStart(ACP_RESPONSE_KVNPROMPT, 31, 0x00CA0FFE, 3);
    want.u32le(0);
    want.bytes(std::string_view("yes"));
    EXPECT_EQ(answered->Image(), want.data());
    EXPECT_EQ(answered->GetAnswer(), "yes");

    // The answer given here is dropped because the prompt was cancelled, which leaves the fixed 28
    // bytes.
    AcpPtr<CAcpPromptResponse> cancelled(
        CAcpPromptResponse::CreateAcpPromptRequest(0x00CA0FFE, "ignored", ACP_PROMPT_CANCELLED));
    EXPECT_EQ(cancelled->cbLength, 28u);
    EXPECT_EQ(cancelled->lparam, 0u);
    EXPECT_EQ(cancelled->GetReplyKind(), uint32_t{ACP_PROMPT_CANCELLED});

    // An answer length beyond the message is not read.
    kvn::ByteWriter bad = AcpImageStart(ACP_RESPONSE_KVNPROMPT, 30, 0, 0xFFFFFFFE);
    // In 32 bits 28 + 0xFFFFFFFE is 26, less than the length 30, so a wrapping check would let
    // this through.
    bad.u32le(0);
    bad.bytes(std::string_view("ok"));
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, bad.data(), 1, 18));
    auto* resp = dynamic_cast<CAcpPromptResponse*>(msg.get());
    ASSERT_NE(resp, nullptr);
    EXPECT_FALSE(resp->IsComplete());
    EXPECT_EQ(resp->GetAnswer(), "");
}

} // namespace
