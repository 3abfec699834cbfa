// The display tables A to G, the graphic character set and the 13 key tables.
// Every display table is table A with its own differences applied.
#include "3270/kv3270.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace kvn::kv3270 {
namespace {

using Table = std::array<uint8_t, 256>;
using Diff = std::initializer_list<std::pair<uint8_t, uint8_t>>;

// Fills the table with blanks first, then lays runs of characters over it, so a code that no run
// covers shows as a space. Each loop bound must equal the length of its array.
Table MakeA()
{
    Table t;
    t.fill(0x20);
    const char* c08 = "><[])(}{";
    for (int i = 0; i < 8; ++i)
        t[0x08 + i] = static_cast<uint8_t>(c08[i]);
    const uint8_t c11[] = {'=', '\'', '"', '/', '\\', 0xB3, 0xDD, '?', '!', '$', 0x9B, 0x9C, 0x9D, 0x9E, 0x0F};
    // Covers 0x11 to 0x1F; code 0x15 is index 4, the backslash.
    for (int i = 0; i < 15; ++i)
        t[0x11 + i] = c11[i];
    for (int i = 0; i < 10; ++i)
        t[0x20 + i] = static_cast<uint8_t>('0' + i);
    const uint8_t c2a[] = {0xE1, 0x15, '#', '@', '%', '_', '&', '-', '.', ',', ':', '+', 0xAA, 0x20, 0xF8, 0x20,
                           '^', '~', 0x20, '`', 0x20, 0x20};
    for (int i = 0; i < 22; ++i)
        t[0x2A + i] = c2a[i];
    const uint8_t c40[64] = {
        0x85, 0x8A, 0x8D, 0x95, 0x97, 0x20, 0x20, 0x98, 0x85, 0x8A, 0x82, 0x8D, 0x95, 0x97, 0x81, 0x87,
        0x84, 0x89, 0x8B, 0x94, 0x81, 0x83, 0x88, 0x8C, 0x93, 0x96, 0xA0, 0x82, 0xA1, 0xA2, 0xA3, 0xA4,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x59, 0x41, 0x45, 0x45, 0x49, 0x4F, 0x55, 0x59, 0x20,
        0x8E, 0x20, 0x20, 0x99, 0x9A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x90, 0x20, 0x20, 0x20, 0xA5};
    for (int i = 0; i < 64; ++i)
        t[0x40 + i] = c40[i];
    // Small letters fill 0x80 to 0x99 and capitals 0xA0 to 0xB9. The six-entry runs below complete
    // both blocks up to 0x9F and 0xBF.
    for (int i = 0; i < 26; ++i) {
        t[0x80 + i] = static_cast<uint8_t>('a' + i);
        t[0xA0 + i] = static_cast<uint8_t>('A' + i);
    }
    const uint8_t c9a[] = {0x91, 0x9B, 0x86, 0x87, ';', '*'};
    const uint8_t cba[] = {0x92, 0x9B, 0x8F, 0x80, ';', '*'};
    for (int i = 0; i < 6; ++i) {
        t[0x9A + i] = c9a[i];
        t[0xBA + i] = cba[i];
    }
    const uint8_t cd2[] = {'A', '^', 'B', '6', 0x10, 0x09, 0x1A, 0xED, 0x18, 0x0C, 'B', 0x19, '?', 0xFE};
    // Covers 0xD2 to 0xDF. The codes 0xC0 to 0xD1 and 0xE0 to 0xFF keep the blank fill.
    for (int i = 0; i < 14; ++i)
        t[0xD2 + i] = cd2[i];
    return t;
}

// Works on its own copy of the table, so the shared base stays unchanged and one base can serve
// several variants.
Table Apply(Table t, Diff diff)
{
    for (auto [code, value] : diff)
        t[code] = value;
    return t;
}

Table MakeB()
{
    Table t = Apply(MakeA(), {{0x17, 0x7C}, {0x1B, 0x24}, {0x3A, 0x20}, {0x4A, 0x20}, {0x4F, 0x20},
                              {0x9A, 0x20}, {0x9B, 0x20}, {0x9D, 0x20}, {0xBA, 0x91}, {0xBB, 0x20},
                              {0xBD, 0x20}, {0xD8, 0x3F}, {0xDA, 0x20}});
    // This last row holds symbols for the operator information area; 0xF6, for example, becomes
    // 0x58, an 'X'. In table A the whole row is blank.
    const uint8_t f0[16] = {0x78, 0xC4, 0xAA, 0xC4, 0x5B, 0x5D, 0x58, 0x02,
                            0x20, 0xED, 0x4F, 0xB7, 0x34, 0x41, 0xFE, 0x0C};
    for (int i = 0; i < 16; ++i)
        t[0xF0 + i] = f0[i];
    return t;
}

// Tables F and G: code page 932, half-width katakana in place of the
// accented letters.
Table MakeKatakana(const Table& base)
{
    Table t = Apply(base, {{0x16, 0x7C}, {0x17, 0x7C}, {0x1D, 0x5C}, {0x36, 0x5E}});
    for (uint8_t code : {0x0A, 0x0B, 0x15, 0x1B, 0x1C, 0x1E, 0x1F, 0x2A, 0x2B, 0x38, 0x3A, 0x3B})
        t[code] = 0x20;
    for (int code = 0x9A; code <= 0x9F; ++code)
        t[code] = 0x20;
    // Blanks the row that MakeB adds at 0xF0 too, so table G shows nothing for 0xF6 although it is
    // built from B.
    for (int code = 0xBA; code <= 0xFF; ++code)
        t[code] = 0x20;
    // Maps 0x40 to 0x6D onto 0xB1 to 0xDE. With the assignments below, 0x40 to 0x7D holds every
    // half-width katakana code from 0xA1 to 0xDF except 0xB0.
    for (int i = 0; i <= 0x2D; ++i)
        t[0x40 + i] = static_cast<uint8_t>(0xB1 + i);
    t[0x6E] = 0xA1;
    t[0x6F] = 0xDF;
    for (int i = 0; i <= 0x0D; ++i)
        t[0x70 + i] = static_cast<uint8_t>(0xA2 + i);
    t[0x7E] = '_';
    t[0x7F] = '"';
    return t;
}

// The order matters: objects in one source file are initialised from top to bottom, and the later
// tables are built from kA and kB. Static initialisers in other source files must not rely on any
// of them being ready.
const Table kA = MakeA();
const Table kB = MakeB();
const Table kC = Apply(kA, {{0x16, 0x7C}, {0x17, 0x5D}, {0x1B, 0x7C}, {0x36, 0x5E}, {0xBB, 0x90}});
const Table kD = Apply(kA, {{0x2B, 0xF5}, {0xCF, 0xAF}});
const Table kE = Apply(kA, {{0x16, 0x7C}, {0x17, 0x7C}, {0x1D, 0x5C}, {0x36, 0x5E}, {0xBB, 0x90}});
const Table kF = MakeKatakana(kA);
const Table kG = MakeKatakana(kB);

// Key tables. Entries: the adapter key code in the low byte, 0x100 or 0x200
// for the forms sent with a modifier; 0 for a character the layout has no
// entry for.
using KeyTableT = std::array<uint16_t, 256>;

// Character sends an entry with this bit as a three-byte sequence around the key code.
constexpr uint16_t kShift = 0x200;
constexpr uint8_t kScriptEnter = 0x1E;

// The US layout (type 2).
KeyTableT MakeUs()
{
    // Zero-initialised, and zero is the value by which Character recognises a character to refuse.
    KeyTableT t{};
    for (int i = 0; i < 26; ++i) {
        t['a' + i] = static_cast<uint16_t>(0x60 + i);
        // A capital uses the key of its small letter: 'a' is 0x60 and 'A' is 0x260.
        t['A' + i] = static_cast<uint16_t>(kShift | (0x60 + i));
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<uint16_t>(0x20 + i);
    t[' '] = 0x10;
    t['.'] = 0x32;
    t[','] = 0x33;
    t['>'] = kShift | 0x32;
    t['<'] = kShift | 0x33;
    // This is kShift with key 0x1B. The sign doesn't sit on the key of digit 1, 0x21, which is why
    // the loop below starts at 2.
    t['!'] = 0x21B;
    // The shifted digits of the US keyboard.
    const char shifted[] = ")!@#$%^&*(";
    // The position in the string is the digit that shares the key: '@' is at 2 and gets 0x222.
    for (int i = 2; i < 10; ++i)
        t[static_cast<uint8_t>(shifted[i])] = static_cast<uint16_t>(kShift | (0x20 + i));
    t[')'] = kShift | 0x20;
    // The scripts' Enter ("@E" of a keystroke string) is the Enter key.
    t[kScriptEnter] = 0x18;
    return t;
}

// Has to be defined before the layouts below, since Shared copies its entries from here.
const KeyTableT kUs = MakeUs();

// A layout that shares with the US layout only the characters listed.
KeyTableT Shared(const char* characters, bool letters, bool capitals)
{
    // Starts from zero, so a character that isn't copied over is refused for this layout. The
    // scripts' Enter is copied regardless of the arguments.
    KeyTableT t{};
    t[kScriptEnter] = kUs[kScriptEnter];
    if (letters) {
        for (int c = 'a'; c <= 'z'; ++c) {
            t[c] = kUs[c];
            if (capitals)
                t[c - 'a' + 'A'] = kUs[c - 'a' + 'A'];
        }
    }
    for (const char* p = characters; *p; ++p) {
        auto c = static_cast<uint8_t>(*p);
        t[c] = kUs[c];
    }
    return t;
}

// Clears characters that sit on other keys in the layout. Typing one is then refused instead of
// sending the US position, which would produce a different letter.
KeyTableT Without(KeyTableT t, const char* characters)
{
    for (const char* p = characters; *p; ++p)
        t[static_cast<uint8_t>(*p)] = 0;
    return t;
}

constexpr const char* kDigits = "0123456789 ";

const KeyTableT kUk = Shared("0123456789 .,<>!$%^&*()", true, true);            // types 3, 4
const KeyTableT kFrench = Without(Shared(" ", true, true), "aqzwmAQZWM");        // types 5, 6, 7, 10
const KeyTableT kNordicSouth = Shared("0123456789 .,!%&", true, true);           // types 8, 11, 12
const KeyTableT kQwertz = Without(Shared("0123456789 .,", true, true), "yzYZ");  // types 9, 13
const KeyTableT kJapaneseEnglish = Shared("0123456789 .,!#$%", true, true);      // type 14
const KeyTableT kLatinOnly = Shared(kDigits, true, true);                        // types 15, 16
const KeyTableT kKatakana = Shared(kDigits, true, true);                         // type 17

} // namespace

// The code page matters for type 2 alone: 437 selects table A and any other value table C. Type 17
// gets the katakana table even with 437. Types without a rule of their own, unknown ones included,
// fall back to table A, so the result is never null.
const uint8_t* ScreenTable(int adapterType, int codePage)
{
    if (adapterType == 2)
        return codePage == 437 ? kA.data() : kC.data();
    if (adapterType >= 3 && adapterType <= 13)
        return kD.data();
    if (adapterType == 14)
        return kE.data();
    if (adapterType == 17)
        return kF.data();
    return kA.data();
}

const uint8_t* OiaTable(int adapterType)
{
    return adapterType == 14 || adapterType == 17 ? kG.data() : kB.data();
}

// Translates the codes of the graphic set. Most results are line-drawing characters of code page
// 437, such as 0x8C to 0xDA, the upper left corner. A code without a case is returned unchanged,
// so 0x55 stays 0x55.
uint8_t GraphicChar(uint8_t code)
{
    switch (code) {
    case 0x00: return 0x20;
    case 0x10: return 0xD9;
    case 0x34: return 0xB3;
    case 0x6F: return 0xC5;
    case 0x8B: return 0xC0;
    case 0x8C: return 0xDA;
    case 0x8D: return 0xC3;
    case 0x8E: return 0xB4;
    case 0x92: return 0x91;
    case 0x9B: return 0xD9;
    case 0x9C: return 0xBF;
    case 0x9D: return 0xC2;
    case 0x9E: return ';';
    case 0xB8: return 0xC1;
    case 0xB9: return 0xC4;
    case 0xC1: return 'a';
    default: return code;
    }
}

// Returns a pointer into a static table that the caller must not free. Types outside 2 to 17 get
// null, which Character takes as a refusal.
const uint16_t* KeyTable(int adapterType)
{
    switch (adapterType) {
    case 2: return kUs.data();
    case 3: case 4: return kUk.data();
    case 5: case 6: case 7: case 10: return kFrench.data();
    case 8: case 11: case 12: return kNordicSouth.data();
    case 9: case 13: return kQwertz.data();
    case 14: return kJapaneseEnglish.data();
    case 15: case 16: return kLatinOnly.data();
    case 17: return kKatakana.data();
    default: return nullptr;
    }
}

} // namespace kvn::kv3270
