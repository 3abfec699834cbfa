#pragma once
// CAcp: protocol statics shared by server, client and service.
#include <cstddef>
#include <cstdint>
#include <string_view>

class CAcp {
public:
    // Keyless word-rotation scramble of configuration images and logon
    // texts: word i of a run (counted from the run's first byte) is rotated
    // by (i + 1) mod 32 bits; a tail of fewer than 4 bytes is left alone.
    static void ScrambleImage(uint8_t* data, size_t length);
    static void UnscrambleImage(uint8_t* data, size_t length);
    // True when name does not occur at any start position p < n - len(name)
    // of the image (callers pass n = 80 and the archive's root class name).
    static bool IsScrambledImage(const uint8_t* image, size_t imageLength,
                                 std::string_view name, size_t n);
};
