// The HP emulator against the terminfo entry hp2392 (ncurses-term): what the
// entry tells programs to send must draw the expected screen. The
// differences the emulation keeps on purpose are named below.
#include "tools/emulharness/case_checks.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string Cap(const std::string& name, std::vector<int> params = {})
{
    return kvn::harness::Capability("hp2392", name, std::move(params));
}

struct HpSession : kvn::harness::CaseSession {
    HpSession() : CaseSession(KVN_PLUGIN_DIR, "plugin KvHp.dll\nsession kind=1 type=3\n") {}
};

TEST(HpTerminfo, CapabilitiesDrawTheExpectedScreen)
{
    HpSession u;
    u.Host(Cap("clear"));
    EXPECT_EQ(u.s->m_iCursor, 0);
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(u.Row(row), "") << row;
    u.Host(Cap("cup", {5, 10}) + "X");
    EXPECT_EQ(u.Row(5), "          X");
    u.Host(Cap("hpa", {3}) + "Y");
    EXPECT_EQ(u.Row(5), "   Y      X");
    u.Host(Cap("vpa", {7}) + "Z");
    EXPECT_EQ(u.s->m_iCursor, 7 * 80 + 5);
    u.Host(Cap("cup", {9, 0}) + "0123456789" + Cap("cup", {9, 4}) + Cap("el"));
    EXPECT_EQ(u.Row(9), "0123");
    u.Host(Cap("cup", {10, 10}) + Cap("cuu1") + Cap("cuf1"));
    EXPECT_EQ(u.s->m_iCursor, 9 * 80 + 11);
    u.Host(Cap("cud1") + Cap("cub1") + Cap("cub1"));
    EXPECT_EQ(u.s->m_iCursor, 10 * 80 + 9);
    u.Host(Cap("cup", {9, 2}) + Cap("ed"));
    EXPECT_EQ(u.Row(9), "01");
    EXPECT_EQ(u.Row(10), "");
    EXPECT_EQ(u.Row(5), "   Y      X");

    // Back tab with no tab stop before the cursor: the row's first column.
    u.Host(Cap("cup", {12, 30}) + Cap("cbt"));
    EXPECT_EQ(u.s->m_iCursor, 12 * 80);
}

TEST(HpTerminfo, EnhancementsGiveTheirAttributes)
{
    const struct {
        const char* cap;
        uint16_t attribute;
    } cases[] = {{"smso", 0x20}, {"smul", 0x207}, {"sgr0", 0x02}, {"rmso", 0x02}, {"rmul", 0x02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        HpSession u;
        u.Host(Cap("cup", {4, 0}) + Cap(c.cap) + "A");
        EXPECT_EQ(u.s->Attribute(4 * 80), c.attribute);
        EXPECT_EQ(u.s->Attribute(4 * 80 + 79), c.attribute); // to the end of the row
    }
}

TEST(HpTerminfo, KeptDifferencesAreNamed)
{
    HpSession u;
    // il1 (ESC L), dch1 (ESC P), smir and rmir (ESC Q, ESC R) are ignored.
    u.Host(Cap("cup", {3, 0}) + "row3" + Cap("cup", {3, 1}) + Cap("il1") + Cap("dch1") + Cap("smir") + Cap("rmir"));
    EXPECT_EQ(u.Row(3), "row3");
    EXPECT_EQ(u.Row(4), "");
    // dl1 (ESC M) clears the row instead of deleting it.
    u.Host(Cap("cup", {4, 0}) + "row4" + Cap("cup", {3, 0}) + Cap("dl1"));
    EXPECT_EQ(u.Row(3), "");
    EXPECT_EQ(u.Row(4), "row4");
    // ht is drawn as a character in the text state.
    u.Host(Cap("cup", {6, 0}) + Cap("ht"));
    EXPECT_EQ(u.s->Character(6 * 80), 0x09);
    // is2: ESC < is an unknown sequence here and ESC &k0\ has no final.
    u.Host(Cap("is2"));
    EXPECT_EQ(u.s->m_strErrorText, "Unknown HP Esc code: 60");
}

} // namespace
