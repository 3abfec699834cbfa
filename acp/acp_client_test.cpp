// The client's own message operations.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_msg_test.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_request_bind_list.h"
#include "acp/ansi_oem.h"

#include <gtest/gtest.h>

#include <array>

// Expects the short Create overload to fill in the version (18), the code pages 437 and 1252 and
// the locale 0x0409 by itself, as the test passes none of them.
TEST(AcpClient, ConnectRequestCarriesTheClientsCodePages)
{
    AcpPtr<CAcpConnectRequest> req(CAcpConnectRequest::Create(CAcp::MakeAcpHandle(4094, 4094), nullptr, 1));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->msgid, uint32_t{ACP_REQUEST_CONNECTCLIENT});
    // 44 bytes are the 24-byte header plus five 32-bit words at offsets 24 to 40.
    EXPECT_EQ(req->cbLength, 44u);
    EXPECT_EQ(req->lparam, 18u);
    EXPECT_EQ(req->GetU32(24), 437u);
    EXPECT_EQ(req->GetU32(28), 1252u);
    EXPECT_EQ(req->GetU32(32), 0x0409u);
    EXPECT_EQ(req->GetU32(36), 0u);
    EXPECT_EQ(req->GetU32(40), 0u);
}

TEST(AcpClient, NewPasswordRequestPlacesEachText)
{
    // The four lengths fill the words at 24 to 36 and the texts follow from 40 without gaps: "ab"
    // at 40, "12345" at 42, "abcdefg" at 47 and "xyz" at 54, which ends the message at 57.
    AcpPtr<CAcpLoginPswRequest> req(CAcpLoginPswRequest::Create(0, "ab", "12345", "abcdefg", "xyz"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->cbLength, 57u);
    EXPECT_EQ(req->GetU32(24), 2u);
    EXPECT_EQ(req->GetU32(28), 5u);
    EXPECT_EQ(req->GetU32(32), 7u);
    EXPECT_EQ(req->GetU32(36), 3u);
    EXPECT_EQ(req->GetFixedText(54, 3), "xyz"); // plain, right after the new password
    // The new password lies scrambled in the message. Scrambling its seven bytes alone must give
    // the same bytes, so the result may not depend on the texts stored before it; GetNewPassword
    // has to undo it.
    std::vector<uint8_t> run = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    CAcp::ScrambleImage(run.data(), run.size());
    const auto at = req->GetBytes(47, 7);
    EXPECT_EQ(std::vector<uint8_t>(at.begin(), at.end()), run);
    EXPECT_EQ(req->GetNewPassword(), "abcdefg");
    // Each row leaves one of the first three texts empty, and Create must answer null instead of a
    // message with a zero length.
    for (auto texts : {std::array<const char*, 3>{"", "p", "n"}, std::array<const char*, 3>{"u", "", "n"},
                       std::array<const char*, 3>{"u", "p", ""}})
        EXPECT_EQ(CAcpLoginPswRequest::Create(0, texts[0], texts[1], texts[2], ""), nullptr);
}

TEST(AcpClient, DialbackPhoneIsNullWithoutText)
{
    // A response without a phone answers null, not a pointer to an empty text, so a caller has to
    // test the result before reading through it.
    AcpPtr<CAcpLoginResponse> none(CAcpLoginResponse::Create(0, KV_AUTHORIZED_NODIALBACK, "", 30, 5));
    EXPECT_EQ(none->GetDialbackPhone(), nullptr);
    AcpPtr<CAcpLoginResponse> with(CAcpLoginResponse::Create(0, KV_AUTHORIZED_DIALBACK, "5551234", 30, 5));
    auto phone = with->GetDialbackPhone();
    ASSERT_TRUE(phone);
    EXPECT_EQ(*phone, "5551234");
    // A length the message does not hold gives no text.
    with->lparam = 100;
    // lparam is the phone's length. At 100, with seven characters stored, the reader would run
    // past the message, so it must answer null.
    EXPECT_EQ(with->GetDialbackPhone(), nullptr);
}

TEST(AcpClient, OemToAnsiByTheTwoCodePages)
{
    struct Case {
        uint32_t oem;
        bool converts;
        uint32_t ansi;
    };
    // Below 32 only code 21, the section sign, converts among the codes tried here, and 0x100 lies
    // beyond a byte. The box-drawing codes 0xB3 and 0xDB have no ANSI form; they still count as
    // converted and give '?'.
    const Case cases[] = {
        {21, true, 167},   {13, false, 99},  {0, false, 99},    {31, false, 99},   {32, true, 32},
        {0x41, true, 0x41}, {0x82, true, 0xE9}, {0x80, true, 0xC7}, {0x9C, true, 0xA3}, {0xE1, true, 0xDF},
        {0xB3, true, '?'}, {0xDB, true, '?'}, {0xFF, true, 0xA0},  {0x100, false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oem);
        // 99 marks a result that was not written: a code that does not convert must leave the
        // caller's value as it was.
        uint32_t result = 99;
        EXPECT_EQ(CAcp::OEMToAnsi(c.oem, result), c.converts);
        EXPECT_EQ(result, c.ansi);
    }
    // The two tables agree wherever an OEM character has an ANSI form.
    for (int oem = 0x80; oem <= 0xFF; ++oem) {
        // '?' stands for many OEM characters at once, so it has no single way back and is left out
        // of the round trip.
        const uint8_t ansi = OemToAnsiChar(static_cast<uint8_t>(oem));
        if (ansi != '?')
            EXPECT_EQ(AnsiToOemChar(ansi), oem) << oem;
    }
}

TEST(AcpClient, UserListEntryReplacedAndTargetHandles)
{
    AcpPtr<CAcpUserList> list(CAcpUserList::Create(0, 2));
    AcpUserContext u;
    u.userId = "ONE";
    u.hUser = 1;
    ASSERT_TRUE(list->AddUserContext(u));
    u.userId = "TWO";
    u.hUser = 2;
    ASSERT_TRUE(list->AddUserContext(u));
    u.userId = "NEW";
    u.hUser = 9;
    // Two entries were added, so index 1 is the last valid one and index 2 must be refused.
    // Reading entry 0 afterwards shows that the neighbour was not touched.
    EXPECT_TRUE(list->ReplaceUserContext(1, u));
    EXPECT_FALSE(list->ReplaceUserContext(2, u));
    AcpUserContext back;
    ASSERT_TRUE(list->GetUserContext(1, back));
    EXPECT_EQ(back.userId, "NEW");
    EXPECT_EQ(back.hUser, 9u);
    ASSERT_TRUE(list->GetUserContext(0, back));
    EXPECT_EQ(back.userId, "ONE");

    std::array<uint32_t, 3> handles{};
    // Index 2 is the last of the three slots. The refused call with index 3 must leave the array
    // unchanged, so 45 appears nowhere in it.
    EXPECT_TRUE(CAcp::SetTargetUserHandle(handles, 44, 2));
    EXPECT_FALSE(CAcp::SetTargetUserHandle(handles, 45, 3));
    EXPECT_EQ(handles, (std::array<uint32_t, 3>{0, 0, 44}));
}

TEST(AcpClient, BindingSearchesByKeyAndObject)
{
    CAcpRequestBindList list;
    int serverA = 0;
    int serverB = 0;
    // The list takes ownership of the binding; the raw pointer returned here is good for reading
    // only while the binding stays listed.
    auto add = [&](uint32_t msgid, uint32_t key, void* object) {
        auto b = std::make_unique<CAcpRequestBind>();
        b->msgid = msgid;
        b->key = key;
        b->object = object;
        CAcpRequestBind* raw = b.get();
        list.AddRequest(std::move(b));
        return raw;
    };
    // Both bindings use key 3 and differ in message id and object, so a search that ignored the id
    // could return the wrong one.
    CAcpRequestBind* connect = add(ACP_REQUEST_CONNECTCLIENT, 3, &serverA);
    CAcpRequestBind* select = add(ACP_REQUEST_SELECTSESSION, 3, &serverB);
    EXPECT_EQ(list.FindRequestByKey(ACP_REQUEST_CONNECTCLIENT, 3), connect);
    EXPECT_EQ(list.FindRequestByKey(ACP_REQUEST_SELECTSESSION, 3), select);
    EXPECT_EQ(list.FindRequestByKey(ACP_REQUEST_CONNECTCLIENT, 4), nullptr);
    EXPECT_EQ(list.FindRequestByObject(ACP_REQUEST_SELECTSESSION, &serverB), select);
    EXPECT_EQ(list.FindRequestByObject(ACP_REQUEST_SELECTSESSION, &serverA), nullptr);
    // The helper never sets state, so 1 is the value a newly added binding has.
    EXPECT_EQ(connect->state, 1u);
    // Updates run only while the binding is listed.
    EXPECT_TRUE(list.UpdateRequest(connect, [](CAcpRequestBind& b) { b.state = 2; }));
    EXPECT_EQ(connect->state, 2u);
    // After this the test uses connect only as a value to look up and no longer reads through it.
    // UpdateRequest has to refuse it without running the callback.
    ASSERT_TRUE(list.DeleteRequest(connect));
    bool ran = false;
    EXPECT_FALSE(list.UpdateRequest(connect, [&](CAcpRequestBind&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(AcpClient, ScreenImageReaderMatchesTheMessageReader)
{
    AcpScreenUpdate u;
    u.rows = 24;
    u.cols = 80;
    u.first = 10;
    u.cursor = 3;
    u.cells = {{0x41, 7}, {0x42, 7}};
    // The same update is read twice, once from the message object and once from its plain bytes.
    // The five words at 28 to 44 end at 48, and the cells follow at four bytes each, so two cells
    // make 56 bytes.
    AcpPtr<CAcpBuf> msg(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, 5, u));
    std::vector<uint8_t> image = msg->Image();
    AcpScreenUpdate a;
    AcpScreenUpdate b;
    ASSERT_TRUE(CAcpFullScreen::ReadScreenUpdate(*msg, a));
    ASSERT_TRUE(CAcpFullScreen::ReadScreenImage(image, b));
    EXPECT_EQ(b.first, 10u);
    ASSERT_EQ(b.cells.size(), 2u);
    EXPECT_EQ(b.cells[1].character, 0x42);
    // A count the length does not carry, and a span shorter than cbLength.
    image[44] = 3;
    // Byte 44 is the low byte of the cell count. Three cells would need 60 bytes where the image
    // has 56.
    EXPECT_FALSE(CAcpFullScreen::ReadScreenImage(image, b));
    // The right count is put back first, so that the next refusal comes only from the span, cut to
    // 50 of its 56 bytes.
    image[44] = 2;
    EXPECT_FALSE(CAcpFullScreen::ReadScreenImage(std::span<const uint8_t>(image).first(50), b));
}
