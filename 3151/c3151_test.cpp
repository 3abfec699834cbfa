// Unit tests of the 3151 object: process flags, the cursor hook, the memory
// report, the session cursor after keys, and typed characters kept out of
// the log.
#include "3151/c3151.h"

#include "basui/test_support.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_plugin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Attaches a C3151 to a serial session and captures what it writes to the device. The capture is
// static because the write hook is a plain function pointer, so fixtures alive together share one
// string and constructing another empties it.
struct Session3151 {
    explicit Session3151(int type)
    {
        session.m_nSessionKind = EMUL_KIND_SERIAL;
        session.m_nEmulType = EMUL_TYPE_3151;
        session.m_strSessionName = "S1";
        session.m_nProtocolSessionType = type;
        EXPECT_EQ(C3151::Create(&session), 0);
        // Create leaves the new object in session.m_pEmul2, so the cast has to come after it.
        emulator = static_cast<C3151*>(session.m_pEmul2);
        emulator->m_pfnDeviceWrite = &Session3151::Write;
        s_device.clear();
    }
    ~Session3151() { delete session.m_pEmul2; }
    // Passes each byte through session.m_nProcessChar, as Process takes no argument. Only the
    // flags of the last byte come back, and an empty string gives 0. The unsigned loop variable
    // keeps bytes from 0x80 up positive.
    int Feed(const std::string& bytes)
    {
        int flags = 0;
        for (unsigned char b : bytes) {
            session.m_nProcessChar = b;
            flags = emulator->Process();
        }
        return flags;
    }
    static void Write(CEmulBase*, const uint8_t* bytes, int length)
    {
        s_device.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    static inline std::string s_device;
    CEmulBase session;
    C3151* emulator = nullptr;
};

TEST(C3151, ProcessFlagsOfSingleBytes)
{
    struct Case {
        int type;
        std::string before;
        int byte;
        int flags;
    };
    const Case cases[] = {
        {16, "", 0x01, 0},                     // other controls change nothing
        {16, "", 0x07, 0x10},                  // bell
        {16, "", 0x0D, 0x02},                  // CR: never a line
        {27, "", 0x0D, 0x02},
        {16, "", 'A', 0x02},
        {16, std::string(81, 'x'), 'y', 0x0A}, // the 82nd byte ends a line
        {15, "", 0x00, 0x02},                  // ES/9000 shows a zero as a blank
        {16, "", 0x00, 0},                     // the others ignore it
        {16, "", 0x08, 0x20},
        {16, "\x1b", 'H', 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " byte 0x" << std::hex << c.byte);
        Session3151 s(c.type);
        s.Feed(c.before);
        // The length-and-character constructor keeps the zero byte: a C string made from 0x00
        // would be empty, and Feed would process nothing.
        EXPECT_EQ(s.Feed(std::string(1, static_cast<char>(c.byte))), c.flags);
    }
}

TEST(C3151, CursorHookRecordsEachMoveOnceForTheAddressQuery)
{
    Session3151 s(16);
    // Both address bytes carry 0x20 plus a zero-based number: 0x25 is row 5 and 0x30 is column 16,
    // shown one-based below as (006,017).
    s.Feed("\x1bY\x25\x30");
    EXPECT_TRUE(s.emulator->UpdateCursorAddress());
    EXPECT_FALSE(s.emulator->UpdateCursorAddress());
    // The literal is split because a hex escape takes every hex digit after it, so the 5 would
    // become part of the escape.
    s.Feed("\x1b" "5");
    EXPECT_EQ(Session3151::s_device, "\x1bY\x25\x30");
    s.emulator->ShowCursorPosition();
    std::string status;
    // Cell 1920 is 24 x 80, the start of the row below a 24-row screen. The mask drops the
    // attribute bits and keeps the character.
    for (int col = 63; col < 72; ++col)
        status += static_cast<char>(s.session.m_arrCells[static_cast<size_t>(1920 + col)] & 0xFF);
    EXPECT_EQ(status, "(006,017)");

    // Block mode with buffer addressing: the move is recorded, but neither
    // the buffer nor the cursor address changes.
    Session3151 block(17);
    block.Feed("\x1bX\x22\x22");
    const int before[4] = {block.emulator->m_pAddress[0], block.emulator->m_pAddress[1],
                           block.emulator->m_pAddress[2], block.emulator->m_pAddress[3]};
    block.emulator->Keyput('A', 0);
    EXPECT_TRUE(block.emulator->UpdateCursorAddress());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(block.emulator->m_pAddress[i], before[i]) << i;
}

TEST(C3151, ReportMemoryNamesTheObjectAndItsRecords)
{
    Session3151 s(15);
    EXPECT_EQ(s.emulator->ReportMemory(7), 0); // no services object: nothing

    CFakeEmulOs os;
    kvn::emul::SetKvnOs(&os);
    EXPECT_EQ(s.emulator->ReportMemory(7), 0);
    // The services object is a local, so it is detached before the assertions: a failing ASSERT
    // leaves the test at once and would otherwise leave a dangling pointer behind.
    kvn::emul::SetKvnOs(nullptr);
    ASSERT_EQ(os.m_reports.size(), 5u);
    // A search from position 0 that must return 0 is a prefix test, which leaves the size in the
    // base record open.
    EXPECT_EQ(os.m_reports[0].rfind("S1 CEmul2 7 ", 0), 0u);
    EXPECT_EQ(os.m_reports[1], "S1 C3151 7 " + std::to_string(sizeof(C3151)));
    EXPECT_EQ(os.m_reports[2], "S1 C3151HostMessage Area 7 1280");
    EXPECT_EQ(os.m_reports[3], "S1 C3151E3151PARMS 7 113");
    EXPECT_EQ(os.m_reports[4], "S1 C3151E3151PARMS 7 16");
}

TEST(C3151, KeyEntryLeavesTheSessionCursorOnTheObjectsLocation)
{
    Session3151 s(17);
    s.Feed("\x1bY\x22\x25");
    for (int key : {0x41, 0xE0C9, 0x01, 0xE080, 0xE0C6}) {
        kvn::emul::Keyput(&s.session, key, true);
        EXPECT_EQ(s.session.m_iCursor, s.emulator->m_iLoc) << std::hex << key;
    }
    s.Feed("\x1b:"); // locked: refused keys still leave the cursor right
    EXPECT_EQ(kvn::emul::Keyput(&s.session, 0x42, true), EMUL_KEY_CURSOR2);
    EXPECT_EQ(s.session.m_iCursor, s.emulator->m_iLoc);
}

TEST(C3151, TypedCharactersNeverReachTheLog)
{
    kvn_test::LogCapture log;
    Session3151 chars(16);
    for (int key : {int('p'), int('W'), int('9'), 0xE100})
        chars.emulator->Keyput(key, 0);
    Session3151 block(17);
    block.Feed("\x1bY\x22\x25");
    for (int key : {int('p'), int('W'), int('9'), 0xE100})
        block.emulator->Keyput(key, 0);
    // Only the block session's bytes are here, since its constructor cleared those of the first.
    // They are the buffer address with the 0x22 0x25 set above, the three characters, and 0x13 for
    // key 0xE100.
    EXPECT_EQ(Session3151::s_device, "\x1bX\x22\x25pW9\x13");

    const std::string text = log.Text();
    // These positive checks show that the keys were logged at all; an empty log would pass the
    // leak check as well.
    EXPECT_NE(text.find("Received keystroke: char"), std::string::npos);
    EXPECT_NE(text.find("Added block mode keystroke: char"), std::string::npos);
    EXPECT_NE(text.find("0xe100"), std::string::npos);
    // The list covers the characters as hex codes (p is 0x70, W is 0x57, 9 is 0x39), as text after
    // a colon, and as the run that was sent.
    EXPECT_EQ(kvn_test::FindLeak(text, {"0x70", "0x57", "0x39", ": p", ": W", ": 9", "pW9"}), "");
}

} // namespace
