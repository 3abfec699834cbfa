/*
 * Pins the byte layout ByteWriter produces, then reads it back with ByteReader, including a read
 * past the end.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(Bytes, WritesLittleEndianAndReadsBack)
{
    ByteWriter w;
    w.u8(0x01);
    w.u16le(0x0302);
    w.u32le(0x07060504);
    w.fixedText("ABCDEFG", 4);
    w.fixedText("Z", 3);
    // "ABCDEFG" is cut to four bytes and "Z" gets two zeros to fill three.
    const std::vector<uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 'A', 'B', 'C', 'D', 'Z', 0, 0};
    EXPECT_EQ(w.data(), expected);

    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16le(), 0x0302);
    EXPECT_EQ(r.u32le(), 0x07060504u);
    EXPECT_EQ(r.fixedText(4), "ABCD");
    EXPECT_EQ(r.fixedText(3), "Z");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, ReadPastEndSticksAndYieldsZero)
{
    const uint8_t raw[] = {0xAA, 0xBB, 0xCC};
    ByteReader r(raw);
    // Four bytes are wanted and three are there, so none is consumed.
    EXPECT_EQ(r.u32le(), 0u);
    EXPECT_FALSE(r.ok());
    // The error sticks even for reads that would fit.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.bytes(1).empty());
}

TEST(Bytes, DoubleRoundTrip)
{
    ByteWriter w;
    w.f64le(39448.5);
    ByteReader r(w.data());
    EXPECT_EQ(r.f64le(), 39448.5);
}

} // namespace
} // namespace kvn
