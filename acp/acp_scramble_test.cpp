/*
 * Pins down the rotation that scrambling applies to each word, checks that unscrambling restores
 * the input, and checks how a plain name in the image is told from a scrambled one. The expected
 * words are written out by hand, so a matching mistake in both directions would still show.
 */
#include "acp/acp.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// A run of zero bytes that ends with the given word, stored low byte first. Zero words stay zero
// under rotation, so only the last one changes.
std::vector<uint8_t> WordAt(size_t position, uint32_t word)
{
    std::vector<uint8_t> run(4 * (position + 1), 0);
    for (int b = 0; b < 4; ++b)
        run[4 * position + b] = static_cast<uint8_t>(word >> (8 * b));
    return run;
}

uint32_t ReadWord(const std::vector<uint8_t>& run, size_t position)
{
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b)
        v |= static_cast<uint32_t>(run[4 * position + b]) << (8 * b);
    return v;
}

TEST(AcpScramble, RotationByWordPosition)
{
    // The rotation is (position + 1) % 32: position 30 gives 31 and moves the bit to the top, 31
    // gives 0 and leaves the word as it is, and 32 starts over with 1.
    struct Case {
        size_t position;
        uint32_t expected;
    } cases[] = {{0, 0x00000002}, {30, 0x80000000}, {31, 0x00000001}, {32, 0x00000002}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        auto run = WordAt(c.position, 1);
        CAcp::ScrambleImage(run.data(), run.size());
        EXPECT_EQ(ReadWord(run, c.position), c.expected);
        CAcp::UnscrambleImage(run.data(), run.size());
        EXPECT_EQ(ReadWord(run, c.position), 1u);
    }
}

TEST(AcpScramble, ShortRunsAndTailsUntouched)
{
    // Below four bytes there is no whole word, so nothing may change; length 0 is included.
    for (size_t len = 0; len < 4; ++len) {
        std::vector<uint8_t> run(len, 0x5A);
        CAcp::ScrambleImage(run.data(), run.size());
        EXPECT_EQ(run, std::vector<uint8_t>(len, 0x5A));
    }
    // 9 bytes: two rotated words and one plain tail byte.
    std::vector<uint8_t> text{1, 0, 0, 0, 1, 0, 0, 0, 0x77};
    CAcp::ScrambleImage(text.data(), text.size());
    EXPECT_EQ(text, (std::vector<uint8_t>{2, 0, 0, 0, 4, 0, 0, 0, 0x77}));
}

TEST(AcpScramble, RandomRoundTrip)
{
    // The fixed seed repeats the same runs every time. Lengths go from 0 to 299, so many runs end
    // in a partial word.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> run(rng() % 300);
        for (auto& b : run)
            b = static_cast<uint8_t>(rng());
        const auto original = run;
        CAcp::ScrambleImage(run.data(), run.size());
        CAcp::UnscrambleImage(run.data(), run.size());
        ASSERT_EQ(run, original);
    }
}

TEST(AcpScramble, IsScrambledImage)
{
    std::vector<uint8_t> image(120, 0);
    const std::string name = "CSysCfg";
    std::copy(name.begin(), name.end(), image.begin() + 10);
    EXPECT_FALSE(CAcp::IsScrambledImage(image.data(), image.size(), name, 80));
    // The name covers bytes 10 to 16, in words 2 to 4, which rotate by 3, 4 and 5 bits; it can no
    // longer be found as plain text.
    auto scrambled = image;
    CAcp::ScrambleImage(scrambled.data(), scrambled.size());
    EXPECT_TRUE(CAcp::IsScrambledImage(scrambled.data(), scrambled.size(), name, 80));

    // A name starting exactly at n - m is not looked at.
    std::vector<uint8_t> edge(120, 0);
    std::copy(name.begin(), name.end(), edge.begin() + (80 - name.size()));
    EXPECT_TRUE(CAcp::IsScrambledImage(edge.data(), edge.size(), name, 80));
    std::vector<uint8_t> before(120, 0);
    // One byte earlier, at 72, is the last start that is compared: 80 - 7 - 1.
    std::copy(name.begin(), name.end(), before.begin() + (79 - name.size()));
    EXPECT_FALSE(CAcp::IsScrambledImage(before.data(), before.size(), name, 80));
}

} // namespace
