/*
 * Scrambles a message image in place by rotating each whole 32-bit word left by its position plus
 * one, modulo 32, and undoes it with the same rotations to the right.
 */
#include "acp/acp.h"

#include "log/trace.h"

#include <bit>
#include <cstring>

namespace {

// Built byte by byte, so the result depends neither on the machine's byte order nor on alignment.
uint32_t LoadWord(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreWord(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

void CAcp::ScrambleImage(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length / 4; ++i) {
        uint8_t* p = data + 4 * i;
        StoreWord(p, std::rotl(LoadWord(p), static_cast<int>((i + 1) % 32)));
    }
}

void CAcp::UnscrambleImage(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length / 4; ++i) {
        uint8_t* p = data + 4 * i;
        StoreWord(p, std::rotr(LoadWord(p), static_cast<int>((i + 1) % 32)));
    }
}

bool CAcp::IsScrambledImage(const uint8_t* image, size_t imageLength, std::string_view name, size_t n)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::IsScrambledImage");
    // Keeps the comparisons inside the image.
    if (n > imageLength)
        n = imageLength;
    const size_t m = name.size();
    // With n below m the unsigned n - m in the loop would wrap to a huge bound.
    if (m == 0 || n <= m)
        return true;
    for (size_t p = 0; p < n - m; ++p) {
        if (std::memcmp(image + p, name.data(), m) == 0)
            return false;
    }
    return true;
}
