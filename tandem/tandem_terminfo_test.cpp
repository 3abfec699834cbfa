// The Tandem emulator against the terminfo entry tandem653 (ncurses-term)
// in conversational mode: what the entry tells programs to send must draw
// the expected screen. The differences the emulation keeps on purpose are
// named below.
#include "tools/emulharness/case_checks.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string Cap(const std::string& name, std::vector<int> params = {})
{
    return kvn::harness::Capability("tandem653", name, std::move(params));
}

struct TandemSession : kvn::harness::CaseSession {
    TandemSession() : CaseSession(KVN_PLUGIN_DIR, "plugin KvTandem.dll\nsession kind=1 type=5\n") {}
};

TEST(TandemTerminfo, CapabilitiesDrawTheExpectedScreen)
{
    TandemSession u;
    u.Host(Cap("clear"));
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(u.Row(row), "") << row;
    u.Host(Cap("cup", {5, 10}) + "X");
    EXPECT_EQ(u.Row(5), "          X");
    u.Host(Cap("home"));
    EXPECT_EQ(u.s->m_iCursor, 0);
    u.Host(Cap("cup", {9, 0}) + "0123456789" + Cap("cup", {9, 4}) + Cap("el"));
    EXPECT_EQ(u.Row(9), "0123");
    u.Host(Cap("cup", {10, 10}) + Cap("cuu1") + Cap("cuf1"));
    EXPECT_EQ(u.s->m_iCursor, 9 * 80 + 11);
    u.Host(Cap("cud1") + Cap("cub1") + Cap("cub1"));
    EXPECT_EQ(u.s->m_iCursor, 10 * 80 + 9);
    u.Host(Cap("cup", {9, 2}) + Cap("ed"));
    EXPECT_EQ(u.Row(9), "01");
    EXPECT_EQ(u.Row(5), "          X");
}

TEST(TandemTerminfo, VideoAttributesTakeOneBlankCell)
{
    // xmc#1: each attribute leaves one blank cell and moves the cursor on.
    for (const char* cap : {"smso", "smul", "sgr0"}) {
        SCOPED_TRACE(cap);
        TandemSession u;
        u.Host(Cap("cup", {4, 0}) + "a" + Cap(cap) + "b");
        EXPECT_EQ(u.Row(4), "a b");
    }
}

TEST(TandemTerminfo, KeptDifferencesAreNamed)
{
    TandemSession u;
    // ind (ESC S) and ri (ESC T) are ignored.
    u.Host(Cap("cup", {3, 0}) + "row3" + Cap("ind") + Cap("ri"));
    EXPECT_EQ(u.Row(3), "row3");
    EXPECT_EQ(u.s->m_iCursor, 3 * 80 + 4);
    // A status-line write (tsl text fsl) changes nothing.
    u.Host(Cap("tsl") + "status text" + Cap("fsl"));
    EXPECT_EQ(u.Row(3), "row3");
    EXPECT_EQ(u.s->RowText(24).find("status text"), std::string::npos);
}

} // namespace
