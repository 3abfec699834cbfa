// The 3151 emulator against the terminfo entry ibm3151 (ncurses-term): what
// the entry tells programs to send must draw the expected screen, and our
// keys must send the entry's key strings. The differences the emulation
// keeps on purpose are named below.
#include "tools/emulharness/case_checks.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

constexpr const char* kEntry = "ibm3151";

std::string Cap(const std::string& name, std::vector<int> params = {})
{
    return kvn::harness::Capability(kEntry, name, std::move(params));
}

// A UNIX-type session (turnaround CR, as the entry's keys end).
struct UnixSession : kvn::harness::CaseSession {
    UnixSession() : CaseSession(KVN_PLUGIN_DIR, "plugin Kv3151.dll\nsession kind=1 type=9 proto=27\n") {}
};

std::string Row(UnixSession& u, int row)
{
    return u.s->RowText(row);
}

TEST(C3151Terminfo, CapabilitiesDrawTheExpectedScreen)
{
    UnixSession u;
    const std::string text = "0123456789";
    u.Host(Cap("clear"));
    EXPECT_EQ(u.s->m_iCursor, 0);
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(Row(u, row), "") << row;

    u.Host(Cap("cup", {5, 10}) + "X");
    EXPECT_EQ(Row(u, 5), "          X");
    u.Host(Cap("home"));
    EXPECT_EQ(u.s->m_iCursor, 0);

    u.Host(Cap("cup", {3, 0}) + text + Cap("cup", {3, 4}) + Cap("el"));
    EXPECT_EQ(Row(u, 3), "0123");
    u.Host(Cap("cup", {3, 0}) + text + Cap("cup", {3, 2}) + Cap("dch1"));
    EXPECT_EQ(Row(u, 3), "013456789");

    u.Host(Cap("cup", {7, 0}) + "row7" + Cap("cup", {8, 0}) + "row8" + Cap("cup", {7, 0}) + Cap("il1"));
    EXPECT_EQ(Row(u, 7), "");
    EXPECT_EQ(Row(u, 8), "row7");
    EXPECT_EQ(Row(u, 9), "row8");
    u.Host(Cap("cup", {7, 0}) + Cap("dl1"));
    EXPECT_EQ(Row(u, 7), "row7");
    EXPECT_EQ(Row(u, 8), "row8");

    u.Host(Cap("cup", {10, 10}) + Cap("cuu1") + Cap("cuf1"));
    EXPECT_EQ(u.s->m_iCursor, 9 * 80 + 11);
    u.Host(Cap("cud1") + Cap("cub1") + Cap("cub1"));
    EXPECT_EQ(u.s->m_iCursor, 10 * 80 + 9);
    u.Host(Cap("ind"));
    EXPECT_EQ(u.s->m_iCursor / 80, 11);

    u.Host(Cap("cup", {8, 2}) + Cap("ed"));
    EXPECT_EQ(Row(u, 8), "ro");
    EXPECT_EQ(Row(u, 7), "row7");
    u.Host(Cap("is2"));
    EXPECT_EQ(Row(u, 7), "");
    EXPECT_EQ(Row(u, 5), "");
}

TEST(C3151Terminfo, RenditionsGiveTheirAttributes)
{
    struct Case {
        const char* cap;
        uint16_t attribute;
    };
    const Case cases[] = {
        {"bold", 0x0F}, {"smul", 0x202}, {"rev", 0x20}, {"blink", 0x102}, {"invis", 0x402}, {"sgr0", 0x02},
        // Kept on purpose: the emulation ignores the mode byte that ends these
        // two (it would AND the rendition away), so they select non-display.
        {"rmso", 0x402}, {"rmul", 0x402},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        UnixSession u;
        u.Host(Cap("cup", {4, 0}) + Cap(c.cap) + "A");
        EXPECT_EQ(u.s->Attribute(4 * 80), c.attribute);
    }
}

TEST(C3151Terminfo, InsertCharacterKeepsTheCursor)
{
    // Kept on purpose: the emulation's insert does not move the cursor, so the
    // entry's BS after it lands one cell to the left.
    UnixSession u;
    u.Host(Cap("cup", {2, 0}) + "abc" + Cap("cup", {2, 1}) + Cap("ich1"));
    EXPECT_EQ(Row(u, 2), "a bc");
    EXPECT_EQ(u.s->m_iCursor, 2 * 80);
}

TEST(C3151Terminfo, KeysSendTheEntrysKeyStrings)
{
    UnixSession u;
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(u.Keys({0xE000 + n}), Cap("kf" + std::to_string(n))) << n;
    const char shifted[] = "!@#$%^&*()_+";
    for (int n = 13; n <= 24; ++n)
        EXPECT_EQ(u.Keys({0xE080, shifted[n - 13]}), Cap("kf" + std::to_string(n))) << n;
    const struct {
        const char* cap;
        std::initializer_list<int> keys;
    } named[] = {
        {"kcuu1", {0xE0C6}}, {"kcud1", {0xE0C7}}, {"kcub1", {0xE0C8}}, {"kcuf1", {0xE0C9}},
        {"khome", {0xE0C2}}, {"kdch1", {0xE0C1}}, {"kcbt", {0xE091}},  {"kel", {0xE20A}},
        {"ked", {0xE080, 'X'}}, {"kclr", {0xE201}},
    };
    for (const auto& k : named)
        EXPECT_EQ(u.Keys(k.keys), Cap(k.cap)) << k.cap;

    // Kept on purpose: insert sends ESC P alone, insert and delete line end
    // with the turnaround character.
    EXPECT_EQ(u.Keys({0xE0C0}), "\x1bP");
    EXPECT_EQ(Cap("kich1"), "\x1bP \b");
    EXPECT_EQ(u.Keys({0xE080, 'H'}), Cap("kil1") + "\r");
    EXPECT_EQ(u.Keys({0xE080, 'U'}), Cap("kdl1") + "\r");
}

} // namespace
