/*
 * Checks key remapping and log masking with tables of codes, mostly at the edges of the ranges,
 * where an off-by-one error would show. A failure prints its key in hex.
 */
#include "emul2/emul_keys.h"

#include <gtest/gtest.h>

namespace {

using kvn::emul::KeyForLog;
using kvn::emul::RemapCombinedKey;

TEST(EmulKeys, RemapCombinedKeyTurnsCombinedCodesIntoTheirCharacter)
{
    struct Case {
        int key;
        int expected;
    };
    // The last Ctrl code gives 0x64 because 0xE285 - 0xE262 is 0x23, added to 0x41. Codes just
    // outside the ranges must come back unchanged.
    const Case cases[] = {
        {0xE262, 0x41},                   // first Ctrl+letter code
        {0xE285, 0x64},                   // last Ctrl+letter code
        {0x20000 | 0xE263, 0x20000 | 0x42}, // the Ctrl flag is kept
        {0xE294, 'A'},  {0xE2AD, 'Z'},    // Alt+letter
        {0xE28A, '0'},  {0xE293, '9'},    // Alt+digit
        {0xE261, 0xE261}, {0xE286, 0xE286}, {0xE2AE, 0xE2AE}, // just outside
        {'a', 'a'},     {0xE001, 0xE001}, {0xE100, 0xE100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemapCombinedKey(c.key), c.expected) << std::hex << c.key;
}

TEST(EmulKeys, KeyForLogHidesCharactersAndKeepsNamedAndControlKeys)
{
    struct Case {
        uint32_t key;
        const char* text;
    };
    // 'c' is hidden alone but shown with the Ctrl flag, while the 0x10000 flag does not expose
    // 'a'. Among the control bytes, 0x7F checks the one exception above 0x20.
    const Case cases[] = {
        {'a', "char"},       {'Z', "char"},   {'7', "char"},    {' ', "char"},
        {'~', "char"},       {0xE9, "char"},  {0x10000 | 'a', "char"},
        {0xE294, "char"},    {0xE28A, "char"}, // Alt+letter and Alt+digit carry a character
        {0x0D, "0xd"},       {0x08, "0x8"},   {0x1B, "0x1b"},   {0x7F, "0x7f"},
        {0x20000 | 'c', "0x20063"},            // Ctrl+C is a control key
        {0xE262, "0xe262"},                    // Ctrl+letter code
        {0xE100, "0xe100"},  {0xE001, "0xe001"}, {0xE0C6, "0xe0c6"}, {0xE1F0, "0xe1f0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyForLog(c.key), c.text) << std::hex << c.key;
}

} // namespace
