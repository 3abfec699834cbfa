/*
 * Turns combined key codes into plain characters and decides which keys a log may show by value.
 */
#include "emul2/emul_keys.h"

#include <cstdio>

namespace kvn::emul {

namespace {

constexpr uint32_t kCtrlLetterFirst = 0xE262;
constexpr uint32_t kCtrlLetterLast = 0xE285;
constexpr uint32_t kAltDigitFirst = 0xE28A;
constexpr uint32_t kAltDigitLast = 0xE293;
constexpr uint32_t kAltLetterFirst = 0xE294;
constexpr uint32_t kAltLetterLast = 0xE2AD;
constexpr uint32_t kNamedKeyFirst = 0xE000;

} // namespace

// The result affects logging: 0xE262 is logged as a code, but once remapped to 0x41 without the
// Ctrl flag it is logged as "char".
int RemapCombinedKey(int key)
{
    const uint32_t value = static_cast<uint32_t>(key);
    const uint32_t high = value & 0xFFFF0000u;
    uint32_t low = value & 0xFFFF;
    if (low >= kCtrlLetterFirst && low <= kCtrlLetterLast)
        low = low - kCtrlLetterFirst + 0x41;
    else if (low >= kAltLetterFirst && low <= kAltLetterLast)
        low = low - kAltLetterFirst + 'A';
    else if (low >= kAltDigitFirst && low <= kAltDigitLast)
        low = low - kAltDigitFirst + '0';
    return static_cast<int>(high | low);
}

bool KeyCarriesCharacter(uint32_t key)
{
    const uint32_t low = key & 0xFFFF;
    // The Alt digit and letter ranges adjoin, so one test covers both. It must come before the
    // named-key test, which would otherwise expose these codes.
    if (low >= kAltDigitFirst && low <= kAltLetterLast)
        return true;
    if (low >= kNamedKeyFirst)
        return false;
    if (key & kKeyCtrlFlag)
        return false;
    const uint32_t ch = low & 0xFF;
    if (low > 0xFF)
        return true;
    return ch >= 0x20 && ch != 0x7F;
}

std::string KeyForLog(uint32_t key)
{
    if (KeyCarriesCharacter(key))
        return "char";
    // The longest text is "0x", eight digits and the terminator, 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", key);
    return text;
}

} // namespace kvn::emul
