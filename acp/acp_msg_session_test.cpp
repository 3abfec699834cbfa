/*
 * Checks the messages for screen updates, session contexts, session lists, session status and
 * telnet operations at byte level. A message is built through its Create call and Image() compared
 * with words written by hand, so a field that moves shows up as a differing byte. Downgrades go
 * through BuildWireImage at the versions on either side of a format change. Damaged input enters
 * through CreateFromImage, which still yields a message here, so the refusal has to come from the
 * reading methods.
 */
#include "acp/acp_messages.h"
#include "acp/acp_msg_test.h"

#include <gtest/gtest.h>

namespace {

// Cell 1919 is the last one of a 24 x 80 screen, and the update carries it alone: 48 fixed bytes +
// 4 = 52.
TEST(AcpScreen, OneCellUpdate)
{
    AcpScreenUpdate update;
    update.cursor = 1919;
    update.flags = ACP_SCREEN_BELL;
    update.rows = 24;
    update.cols = 80;
    update.first = 1919;
    update.cells = {{'X', 0x0007}};
    AcpPtr<CAcpBuf> msg(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, 0x00000005, update, nullptr, 3));
    ASSERT_TRUE(msg);
    kvn::ByteWriter want = AcpImageStart(ACP_OUTPUT_DELTA, 52, 5, 0);
    for (uint32_t w : {1919u, 1u, 24u, 80u, 1919u, 1u})
        want.u32le(w);
    // A cell takes four bytes, the 16-bit character before the 16-bit attributes.
    want.u16le('X');
    want.u16le(7);
    EXPECT_EQ(msg->Image(), want.data());

    AcpScreenUpdate back;
    ASSERT_TRUE(CAcpFullScreen::ReadScreenUpdate(*msg, back));
    EXPECT_EQ(back.first, 1919u);
    ASSERT_EQ(back.cells.size(), 1u);
    EXPECT_EQ(back.cells[0].character, 'X');
    EXPECT_EQ(back.cells[0].attributes, 7);
    // The message was created with three references. Release returns the count that is left, 2 and
    // then 1, and the last reference belongs to AcpPtr, which drops it at scope end.
    EXPECT_EQ(msg->Release(), 2);
    EXPECT_EQ(msg->Release(), 1);
}

// An update is read only when its numbers agree: first + count must stay within rows x cols, and
// the length must match the count exactly, neither short nor long. 28 x 132 = 3696 cells pass, 29
// x 132 = 3828 do not.
TEST(AcpScreen, BrokenUpdatesAreDropped)
{
    // The wrapping rows look harmless in 32 bits: 0x10000 x 0x10000 becomes 0, 0xFFFFFFFF + 1
    // becomes 0, and 0x40000001 x 4 becomes 4, just the bytes carried. They guard the width of the
    // reader's arithmetic.
    struct Case {
        const char* name;
        uint32_t rows, cols, first, count, cells;  // cells actually carried
        bool ok;
    } cases[] = {
        {"whole 28x132", 28, 132, 0, 3696, 3696, true},
        {"last cell", 24, 80, 1919, 1, 1, true},
        {"empty", 24, 80, 1920, 0, 0, true},
        {"past the screen", 24, 80, 1919, 2, 2, false},
        {"screen too big", 29, 132, 0, 1, 1, false},
        {"count beyond length", 24, 80, 0, 3, 2, false},
        {"count short of length", 24, 80, 0, 1, 2, false},
        {"rows x cols wraps", 0x10000, 0x10000, 0, 1, 1, false},
        {"first + count wraps", 24, 80, 0xFFFFFFFF, 1, 1, false},
        {"count x 4 wraps", 24, 80, 0, 0x40000001, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is true to the cells carried, so a row with a differing count breaks that one
        // rule and no other.
        const uint32_t length = 48 + 4 * c.cells;
        kvn::ByteWriter w = AcpImageStart(ACP_OUTPUT_DELTA, length, 0, 0);
        for (uint32_t v : {0u, 0u, c.rows, c.cols, c.first, c.count})
            w.u32le(v);
        w.zeros(4 * c.cells);
        for (uint32_t id : {ACP_OUTPUT_DELTA, ACP_OUTPUT_FULLSCREEN, ACP_OUTPUT_FULLSCREEN_DELTA}) {
            std::vector<uint8_t> image = w.data();
            // Patches just the low byte of the message id, which works as long as the three ids
            // differ in no other byte.
            image[4] = static_cast<uint8_t>(id);
            AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, image, 1, 18));
            ASSERT_TRUE(msg);
            AcpScreenUpdate update;
            EXPECT_EQ(CAcpFullScreen::ReadScreenUpdate(*msg, update), c.ok) << id;
        }
    }
}

// Folding lays updates over each other in order: the later cell and cursor win, while flags add
// up. A cell that no update touched keeps the ACP_CELL_UNCHANGED mark.
TEST(AcpScreen, FoldKeepsCellsNeverUpdated)
{
    CAcpScreenFold fold;
    AcpScreenUpdate a;
    a.rows = 24;
    a.cols = 80;
    a.cursor = 3;
    a.flags = ACP_SCREEN_BELL;
    a.first = 0;
    a.cells = {{'A', 1}, {'B', 2}};
    AcpScreenUpdate b = a;
    b.cursor = 10;
    b.flags = ACP_SCREEN_NOCURSOR;
    b.first = 1;
    b.cells = {{'C', 3}};
    ASSERT_TRUE(fold.Apply(a));
    ASSERT_TRUE(fold.Apply(b));
    // Two cells from 1920 lie beyond the screen. The copy also has cursor 3, so the cursor of 10
    // expected below shows that a refused update leaves the fold as it was.
    AcpScreenUpdate bad = a;
    bad.first = 1920;
    EXPECT_FALSE(fold.Apply(bad));

    const AcpScreenUpdate& image = fold.Image();
    ASSERT_EQ(image.cells.size(), 1920u);
    EXPECT_EQ(image.cells[0].character, 'A');
    EXPECT_EQ(image.cells[1].character, 'C');
    EXPECT_EQ(image.cells[1].attributes, 3);
    EXPECT_EQ(image.cells[5].attributes, ACP_CELL_UNCHANGED);
    EXPECT_EQ(image.cursor, 10u);
    EXPECT_EQ(image.flags, uint32_t{ACP_SCREEN_BELL | ACP_SCREEN_NOCURSOR});

    AcpPtr<CAcpBuf> msg(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_FULLSCREEN_DELTA, 1, image));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->cbLength, 48u + 4 * 1920);
    // Cell 5 starts at 48 + 20 = 68 and its attributes at 70: the mark has to survive into the
    // message for the receiver to keep its own cell.
    EXPECT_EQ(msg->GetU16(48 + 4 * 5 + 2), ACP_CELL_UNCHANGED);
}

TEST(AcpSession, ContextSizesAndDowngrade)
{
    // 3696 / 132 = 28 rows. Other cell counts are divided by 80, so 1760 gives 22.
    struct Case {
        uint32_t cells, rows, cols;
    } cases[] = {{3696, 28, 132}, {1920, 24, 80}, {1760, 22, 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cells);
        AcpPtr<CAcpSessionContext> ctx(CAcpSessionContext::Create(0x00CB0005, true, c.cells, ACP3270_KEYPAD));
        EXPECT_TRUE(ctx->IsAvailable());
        EXPECT_EQ(ctx->GetRows(), c.rows);
        EXPECT_EQ(ctx->GetCols(), c.cols);
    }

    AcpPtr<CAcpSessionContext> ctx(CAcpSessionContext::Create(0x00CB0005, true, 1920, ACP3270_KEYPAD));
    ctx->SetReadOnly(true);
    kvn::ByteWriter full = AcpImageStart(ACP_RESPONSE_SELECTSESSION, 52, 0x00CB0005, 0);
    for (uint32_t w : {1u, 0u, 0u, 24u, 80u, 1u, 15u})
        full.u32le(w);
    EXPECT_EQ(ctx->Image(), full.data());

    // Version 16 takes the 52 bytes unchanged. Version 15 loses the read-only word at 44 and finds
    // the keypad there instead, which leaves 48 bytes.
    std::vector<uint8_t> wire;
    ASSERT_TRUE(ctx->BuildWireImage(wire, 16, false));
    EXPECT_EQ(wire, full.data());
    ASSERT_TRUE(ctx->BuildWireImage(wire, 15, false));
    kvn::ByteWriter old = AcpImageStart(ACP_RESPONSE_SELECTSESSION, 48, 0x00CB0005, 0);
    for (uint32_t w : {1u, 0u, 0u, 24u, 80u, 15u})
        old.u32le(w);
    EXPECT_EQ(wire, old.data());

    // An unavailable session ignores the cells and keypad passed in: the size is zero and the
    // keypad the serial one.
    AcpPtr<CAcpSessionContext> none(CAcpSessionContext::Create(0x00CB0005, false, 1920, ACP3270_KEYPAD));
    EXPECT_FALSE(none->IsAvailable());
    EXPECT_EQ(none->GetRows(), 0u);
    EXPECT_EQ(none->GetKeypad(), uint32_t{GLASS_SERIAL_KEYPAD});
}

TEST(AcpSession, ListDowngradedForVersion14)
{
    AcpPtr<CAcpSessionList> list(CAcpSessionList::Create(0x00000FFE, 3));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->cbLength, 28u);
    EXPECT_EQ(list->lparam, 0u);
    ASSERT_TRUE(list->AddSession(1, "VT1", 4));
    ASSERT_TRUE(list->AddSession(2, "TN", 10));
    ASSERT_TRUE(list->AddSession(3, "AIX", 9));
    // An entry is 8 bytes, the name and its zero, so the three take 12, 11 and 12 bytes. lparam
    // counts them.
    kvn::ByteWriter full = AcpImageStart(ACP_MESSAGE_SESSIONLIST, 28 + 12 + 11 + 12, 0x00000FFE, 3);
    full.u32le(0);
    // On the wire the type stands before the name, unlike the argument order of AddSession.
    for (auto [h, t, n] : {std::tuple{1u, 4u, "VT1"}, std::tuple{2u, 10u, "TN"}, std::tuple{3u, 9u, "AIX"}}) {
        full.u32le(h);
        full.u32le(t);
        full.bytes(std::string_view(n));
        full.u8(0);
    }
    EXPECT_EQ(list->Image(), full.data());

    std::vector<uint8_t> wire;
    ASSERT_TRUE(list->BuildWireImage(wire, 15, false));
    EXPECT_EQ(wire, full.data());
    ASSERT_TRUE(list->BuildWireImage(wire, 14, false));
    // Types 10 and 9 are left out for version 14, and the entry that stays loses its type word: 28
    // + 4 + 3 + 1 = 36 bytes, with the count corrected to 1.
    kvn::ByteWriter old = AcpImageStart(ACP_MESSAGE_SESSIONLIST, 36, 0x00000FFE, 1);
    old.u32le(0);
    old.u32le(1);
    old.bytes(std::string_view("VT1"));
    old.u8(0);
    EXPECT_EQ(wire, old.data());

    uint32_t handle = 0, type = 0;
    std::string name;
    // Three entries are still there after both wire images, so a downgrade works on a copy and not
    // on the message.
    ASSERT_TRUE(list->GetSession(2, handle, name, type));
    EXPECT_EQ(handle, 3u);
    EXPECT_EQ(name, "AIX");
    EXPECT_EQ(type, 9u);
    EXPECT_FALSE(list->GetSession(3, handle, name, type));
}

TEST(AcpSession, ListRoomAndNames)
{
    AcpPtr<CAcpSessionList> list(CAcpSessionList::Create(0, 2));
    const std::string longName(100, 'N');
    ASSERT_TRUE(list->AddSession(7, longName, 2));
    ASSERT_TRUE(list->AddSession(8, longName, 2));
    // A name cut to 64 characters fills an entry's whole room, 8 + 64 + 1 = 73 bytes. Two of them
    // use up the list, and even a one-letter name is then refused with the count unchanged.
    EXPECT_EQ(list->cbLength, 28u + 2 * 73);
    EXPECT_FALSE(list->AddSession(9, "X", 2));
    EXPECT_EQ(list->lparam, 2u);
    uint32_t handle = 0, type = 0;
    std::string name;
    ASSERT_TRUE(list->GetSession(1, handle, name, type));
    EXPECT_EQ(name, std::string(64, 'N'));

    // A damaged list: the count promises more than the bytes hold, and the
    // last name has no zero byte.
    kvn::ByteWriter w = AcpImageStart(ACP_MESSAGE_SESSIONLIST, 28 + 10 + 11, 0, 5);
    w.u32le(0);
    w.u32le(1);
    w.u32le(4);
    w.bytes(std::string_view("A"));
    w.u8(0);
    w.u32le(2);
    w.u32le(4);
    w.bytes(std::string_view("BBB"));
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, w.data(), 1, 18));
    auto* damaged = dynamic_cast<CAcpSessionList*>(msg.get());
    ASSERT_NE(damaged, nullptr);
    EXPECT_TRUE(damaged->GetSession(0, handle, name, type));
    EXPECT_FALSE(damaged->GetSession(1, handle, name, type));
    EXPECT_FALSE(damaged->AddSession(3, "C", 4));
    std::vector<uint8_t> wire;
    // The downgrade keeps the one entry it can read whole, 4 + 1 + 1 = 6 bytes, and lowers the
    // claimed count from 5 to 1.
    ASSERT_TRUE(damaged->BuildWireImage(wire, 12, false));
    EXPECT_EQ(AcpImageU32(wire, 16), 1u);
    EXPECT_EQ(wire.size(), 28u + 6);
}

TEST(AcpSession, StatusAndTelnetOperation)
{
    AcpPtr<CAcpSessionStatus> status(CAcpSessionStatus::Create(0x00000FFE, 12, "MVS1", CAcpSessionStatus::kStarted));
    // The name follows the fixed 32 bytes without a zero byte, so lparam is the sole mark of its
    // end: 32 + 4 = 36.
    kvn::ByteWriter want = AcpImageStart(ACP_MESSAGE_SESSTATUSUPDATE, 36, 0x00000FFE, 4);
    want.u32le(12);
    want.u32le(1);
    want.bytes(std::string_view("MVS1"));
    EXPECT_EQ(status->Image(), want.data());
    EXPECT_EQ(status->GetName(), "MVS1");

    AcpPtr<CAcpTelnetOperation> op(
        CAcpTelnetOperation::Create(0x0000000C, KV_TELNET_CONNECT, "hosta", "", 23, 1, 0, 4, 1, nullptr, 1));
    // The name area is 5 + 0 + 2 = 7 bytes even without an LU name, hence 56 + 7 = 63. The last
    // two words are the zero at 48 and the reference count at 52.
    want = AcpImageStart(ACP_MESSAGE_TELNETOPERATION, 63, 12, 7);
    for (uint32_t w : {1u, 23u, 1u, 0u, 4u, 1u, 0u, 1u})
        want.u32le(w);
    want.bytes(std::string_view("hosta"));
    want.zeros(2);
    EXPECT_EQ(op->Image(), want.data());
    EXPECT_EQ(op->GetHostName(), "hosta");
    EXPECT_EQ(op->GetLUName(), "");

    AcpPtr<CAcpTelnetOperation> lu(
        CAcpTelnetOperation::Create(12, KV_TELNET_SCREENSIZE, "hosta", "LU01", 992, 27, 132, 0, 0, nullptr, 1));
    EXPECT_EQ(lu->lparam, 11u);
    EXPECT_EQ(lu->cbLength, 67u);
    const auto area = lu->GetBytes(56, 11);
    // The length is given explicitly because the area ends in a zero byte, at which a plain
    // literal would stop.
    EXPECT_EQ(AcpAsText(area), std::string_view("hosta,LU01\0", 11));
    EXPECT_EQ(lu->GetHostName(), "hosta");
    EXPECT_EQ(lu->GetLUName(), "LU01");
    EXPECT_EQ(lu->GetFirstValue(), 27u);
    EXPECT_EQ(lu->GetSecondValue(), 132u);

    // A name area beyond the message is not read.
    kvn::ByteWriter bad = AcpImageStart(ACP_MESSAGE_TELNETOPERATION, 60, 12, 0x7FFFFFFF);
    bad.zeros(32);
    bad.bytes(std::string_view("host"));
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, bad.data(), 1, 18));
    auto* received = dynamic_cast<CAcpTelnetOperation*>(msg.get());
    ASSERT_NE(received, nullptr);
    EXPECT_FALSE(received->IsComplete());
    EXPECT_EQ(received->GetHostName(), "");
}

} // namespace
