/*
 * Tests the buffer address codes and CTn3270Space on its own, without a session. Addresses and
 * screen sizes are checked from case tables. The FieldLookup tests plant attributes straight into
 * the buffers through Field and then check who governs a position, how a field's extended
 * attributes spread and how they merge with those of a character. Each of them gets a fresh 24 x
 * 80 space, so planted fields do not carry over.
 */
#include "3270df/tn3270_space.h"

#include "emul2/buffer_address.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvn::tn3270;

namespace {

TEST(BufferAddress, DecodesBothForms)
{
    struct Case {
        const char* name;
        uint8_t b0, b1;
        int expected;
    };
    // With a high bit set in the first byte, six bits count from each: 0xC1 0xD1 is 1 * 64 + 17 =
    // 81. With both clear, 14 bits count: 0x07 0x80 is 7 * 256 + 128 = 1920.
    const Case cases[] = {
        {"12-bit zero", 0x40, 0x40, 0},
        {"12-bit 81", 0xC1, 0xD1, 81},
        {"12-bit 1919", 0x5D, 0x7F, 1919},
        {"12-bit 4095", 0x7F, 0x7F, 4095},
        {"12-bit by bit 0x80 alone", 0x80, 0x01, 1},
        {"14-bit zero", 0x00, 0x00, 0},
        {"14-bit 1920", 0x07, 0x80, 1920},
        {"14-bit 16383", 0x3F, 0xFF, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t bytes[2] = {c.b0, c.b1};
        EXPECT_EQ(DecodeBufferAddress(bytes), c.expected);
    }
}

TEST(BufferAddress, I2BARefusesTheLimitAndBeyond4095)
{
    CTn3270Space space;
    struct Case {
        int address, limit, result;
        uint8_t b0, b1;
    };
    // The limit itself is refused, as 1920 of 1920 shows. 4096 under limit 16384 passes the limit
    // test and fails in the encoding, because 12 bits end at 4095.
    const Case cases[] = {
        {0, 1920, 0, 0x40, 0x40},      {81, 1920, 0, 0xC1, 0xD1},      {1919, 1920, 0, 0x5D, 0x7F},
        {1920, 1920, -1, 0xAA, 0xAA},  {4095, 4096, 0, 0x7F, 0x7F},    {4096, 4096, -1, 0xAA, 0xAA},
        {4096, 16384, -1, 0xAA, 0xAA}, {-1, 1920, -1, 0xAA, 0xAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + " limit " + std::to_string(c.limit));
        // The filler shows that a refused address leaves both bytes as they were.
        uint8_t out[2] = {0xAA, 0xAA};
        EXPECT_EQ(space.I2BA(c.address, out, c.limit), c.result);
        EXPECT_EQ(out[0], c.b0);
        EXPECT_EQ(out[1], c.b1);
    }
    // Every address comes back from its code.
    for (int address = 0; address < kMaxPositions; ++address) {
        uint8_t out[2];
        ASSERT_EQ(space.I2BA(address, out, kMaxPositions), 0);
        // A high bit in the first byte is what makes the decoder read the 12-bit form.
        ASSERT_TRUE(out[0] & 0x40);
        ASSERT_EQ(DecodeBufferAddress(out), address);
    }
}

TEST(ScreenSize, ByTerminalType)
{
    struct Case {
        const char* type;
        bool useDefault;
        int rows, cols, size;
    };
    // Each case starts from 32 x 80 with 2560 positions.
    const Case cases[] = {
        {"IBM-3278-2", false, 24, 80, 1920},   {"IBM-3279-2-E", false, 24, 80, 1920},
        {"IBM-3278-3", false, 32, 80, 2560},   {"IBM-3278-4", false, 43, 80, 3440},
        {"IBM-3279-4-E", false, 43, 80, 3440}, {"IBM-3278-5", false, 27, 132, 3564},
        {"IBM-3278-5-E", false, 27, 132, 3564}, {"IBM-3279-5", false, 27, 132, 3564},
        {"IBM-DYNAMIC", false, 32, 80, 4096},  {"IBM-3151", false, 32, 80, 2560},
        {"", false, 32, 80, 2560},             {"IBM-3278-5-E", true, 24, 80, 1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.useDefault ? " default" : ""));
        CTn3270Space space;
        // A start that differs from the constructor's 24 x 80 tells a size left alone from one
        // reset to the default.
        space.SetScreenSize("IBM-3278-3", false);
        space.SetScreenSize(c.type, c.useDefault);
        EXPECT_EQ(space.m_nSysRows, c.rows);
        EXPECT_EQ(space.m_nSysCols, c.cols);
        EXPECT_EQ(space.m_buffsize, c.size);
    }
}

class FieldLookup : public ::testing::Test {
protected:
    void Field(int position, uint8_t attribute, uint32_t ext = 0)
    {
        // Stored as for a host order, so that attribute 0x00 still marks a field. kFlagWritten
        // stays clear; a test that needs it sets it.
        space.m_attrbuff[position] = CTn3270Space::StoredFieldAttribute(attribute);
        space.m_eab[position] = ext;
        space.m_dwFlags |= kFlagFormatted;
    }
    CTn3270Space space; // 24 x 80
};

TEST_F(FieldLookup, NoFieldMeansUnprotectedAndDisplayed)
{
    for (int p : {0, 1, 960, 1919}) {
        EXPECT_EQ(space.FieldAttrPosition(p), -1);
        EXPECT_EQ(space.FieldAttributeAt(p), 0);
        EXPECT_FALSE(space.IsProtected(p));
        EXPECT_FALSE(space.IsNonDisplay(p));
    }
    space.setModified(5);
    // Runs over all 4096 entries, beyond the 1920 in use, to show that setModified wrote nowhere.
    for (int p = 0; p < kMaxPositions; ++p)
        ASSERT_EQ(space.m_attrbuff[p], 0);
}

TEST_F(FieldLookup, GoverningFieldWrapsAround)
{
    Field(10, 0x60, 0x0000F2F1);  // protected, blue on red
    Field(100, 0x4C, 0x000000F4); // unprotected non-display
    struct Case {
        int position, field;
    };
    // Positions 0 and 9 lie before the first field and so belong to the last one, at 100.
    const Case cases[] = {{0, 100}, {9, 100}, {10, 10}, {11, 10}, {99, 10}, {100, 100}, {1919, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(space.FieldAttrPosition(c.position), c.field);
        EXPECT_EQ(space.FieldAttributeAt(c.position), space.m_attrbuff[c.field]);
        EXPECT_EQ(space.FieldExtAttrAt(c.position), space.m_eab[c.field]);
        EXPECT_EQ(space.IsProtected(c.position), c.field == 10);
        EXPECT_EQ(space.IsNonDisplay(c.position), c.field == 100);
    }
    // Outside the buffer in use nothing governs.
    EXPECT_EQ(space.FieldAttrPosition(1920), -1);
    EXPECT_EQ(space.FieldAttrPosition(-1), -1);

    space.setModified(5); // wraps to the field at 100
    // 0x4C with the MDT bit 0x01 added.
    EXPECT_EQ(space.m_attrbuff[100], 0x4D);
    EXPECT_EQ(space.m_attrbuff[10], 0x60);
}

TEST_F(FieldLookup, ZeroAttributeByteStillMakesAField)
{
    struct Case {
        uint8_t host, stored;
    };
    // The first five have no high bit and gain one or two from the table; the others come back
    // unchanged, even 0x80 with its attribute bits all 0.
    const Case cases[] = {{0x00, 0x40}, {0x01, 0xC1}, {0x20, 0x60}, {0x0C, 0x4C}, {0x3D, 0x7D},
                          {0x40, 0x40}, {0x60, 0x60}, {0xC1, 0xC1}, {0xF0, 0xF0}, {0x80, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        uint8_t stored = CTn3270Space::StoredFieldAttribute(c.host);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(stored & 0x3F, c.host & 0x3F); // the same attribute bits
    }
    Field(200, 0x00);
    EXPECT_TRUE(space.IsFieldAttr(200));
    EXPECT_EQ(space.FieldAttrPosition(201), 200);
    // The session's reset of the MDTs clears bit 0x01: an attribute 0x01 stays a field.
    Field(300, 0x01);
    // 0x01 was stored as 0xC1, so clearing the bit leaves 0xC0. Stored as it came, it would drop
    // to 0 and the field would vanish.
    space.m_attrbuff[300] &= static_cast<uint8_t>(~kFaModified);
    EXPECT_TRUE(space.IsFieldAttr(300));
}

TEST_F(FieldLookup, PropagateSpreadsUpToTheNextFieldWhereNoSaByteIsSet)
{
    Field(10, 0x40);
    Field(20, 0x40);
    space.m_sab[12] = ExtSet(0, kExtForeground, 0xF6); // an SA colour of its own
    // m_sab only marks the byte as the character's own; the value that survives is the one already
    // in m_eab, so both are set.
    space.m_eab[12] = ExtSet(0, kExtForeground, 0xF6);
    space.m_eab[15] = 0xFFFFFFFF; // stale values are replaced
    // The word is 0x00F100F2. Its background byte is 0, and that 0 must also replace the stale
    // 0xFF at position 15.
    uint32_t ext = ExtSet(ExtSet(0, kExtForeground, 0xF2), kExtHighlight, 0xF1);
    EXPECT_EQ(space.PropagateFieldAttr(10, ext), 20);
    for (int p = 11; p < 20; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(ExtGet(space.m_eab[p], kExtForeground), p == 12 ? 0xF6 : 0xF2);
        EXPECT_EQ(ExtGet(space.m_eab[p], kExtHighlight), 0xF1);
        EXPECT_EQ(ExtGet(space.m_eab[p], kExtBackground), 0);
    }
    // The stopping attribute keeps its own extended attributes, and nothing after it is touched.
    EXPECT_EQ(space.m_eab[20], 0u);
    EXPECT_EQ(space.m_eab[21], 0u);

    // The last field wraps to position 0 and stops at the first field.
    Field(1915, 0x40);
    // Covers 1916 to 1919, then 0 to 9, and returns the attribute position that stopped it.
    EXPECT_EQ(space.PropagateFieldAttr(1915, ext), 10);
    EXPECT_EQ(space.m_eab[1919], ext);
    EXPECT_EQ(space.m_eab[0], ext);
    EXPECT_EQ(space.m_eab[9], ext);
}

TEST_F(FieldLookup, PropagateOfTheOnlyFieldStopsAtItself)
{
    Field(1919, 0x40);
    // The walk starts at 0, because the attribute sits on the last position, and comes back to
    // 1919 after 1919 characters.
    EXPECT_EQ(space.PropagateFieldAttr(1919, 0xF4), 1919);
    EXPECT_EQ(space.m_eab[0], 0xF4u);
    EXPECT_EQ(space.m_eab[1918], 0xF4u);
    EXPECT_EQ(space.m_eab[1920], 0u); // beyond the buffer in use
}

TEST_F(FieldLookup, CharExtAttrTakesTheFieldAfterTheFirstWrite)
{
    Field(0, 0x40, ExtSet(ExtSet(0, kExtForeground, 0xF2), kExtBackground, 0xF1));
    space.m_dwCharAttr = ExtSet(ExtSet(0, kExtHighlight, 0xF4), kExtCharSet, 0xF1);

    space.SetCharExtAttr(5); // no write processed yet: the field does not count
    // The character set byte 0xF1 is masked out of m_eab, which leaves the highlighting alone.
    EXPECT_EQ(space.m_eab[5], ExtSet(0, kExtHighlight, 0xF4));
    EXPECT_EQ(space.m_sab[5], space.m_dwCharAttr);

    space.m_dwFlags |= kFlagWritten;
    space.m_dwCharAttr = ExtSet(space.m_dwCharAttr, kExtForeground, 0xF6);
    space.SetCharExtAttr(6);
    EXPECT_EQ(ExtGet(space.m_eab[6], kExtForeground), 0xF6); // SA wins
    EXPECT_EQ(ExtGet(space.m_eab[6], kExtBackground), 0xF1); // from the field
    EXPECT_EQ(ExtGet(space.m_eab[6], kExtHighlight), 0xF4);
    EXPECT_EQ(ExtGet(space.m_eab[6], kExtCharSet), 0);        // never copied
    // m_sab keeps the whole word, including the character set byte that m_eab drops.
    EXPECT_EQ(space.m_sab[6], space.m_dwCharAttr);
}

} // namespace
