#include "glass/glass.h"

#include <gtest/gtest.h>

namespace {

TEST(GlassKeys, Translation)
{
    struct Case { int key; int byte; bool fkey; } cases[] = {
        {0x41, 0x41, false},
        {0x20063, 0x03, false},   // Ctrl c
        {0x20043, 0x03, false},   // Ctrl C
        {0x2005B, 0x1B, false},   // Ctrl [
        {0x20031, 0, false},      // Ctrl 1: dropped
        {0xE001, 0, true},        // PF1
        {0xE018, 0, true},        // PF24
        {0xE019, 0x19, false},    // past PF24: its low byte
        {0x2E003, 0, false},      // PF3 with Ctrl: not a function key, its low byte dropped
        {0xE086, 13, false},
        {0xE100, 13, false},
        {0xE262, 0x41, false},
        {0xE285, 0x64, false},
        {0xE2AD, 'Z', false},     // Alt-Z
        {0xE293, '9', false},     // Alt-9
        {0x2E294, 0x01, false},   // Ctrl Alt-A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        bool fkey = false;
        EXPECT_EQ(CGlass::TranslateKey(c.key, &fkey), c.byte);
        EXPECT_EQ(fkey, c.fkey);
    }
}

TEST(GlassProcess, NegativeByteIsAnError)
{
    CEmulBase session;
    CGlass glass;
    glass.m_pEmul = &session;
    session.m_nProcessChar = -3;
    EXPECT_EQ(glass.Process(), 4);
    EXPECT_EQ(session.m_strErrorText, "Glass Invalid Data: -3");
}

TEST(GlassProcess, BackspaceAtCellZero)
{
    CEmulBase session;
    CGlass glass;
    glass.m_pEmul = &session;
    session.m_nProcessChar = 8;
    EXPECT_EQ(glass.Process(), 0x20);
    EXPECT_EQ(session.m_iCursor, 0);
}

} // namespace
