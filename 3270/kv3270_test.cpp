/*
 * Checks the translation library from its tables up to the built plugin. The screen tests put
 * device codes into a simulated adapter window, translate it and compare whole cells, with the
 * attribute in the upper 16 bits and the character in the lower. The key tests compare the exact
 * bytes and whether the key is to be sent, across adapter types, keyboard variants and the Kana
 * mode. The last test goes through the loader, so it also covers the exported names and the
 * entries that must stay empty.
 */
#include "3270/kv3270.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kvn::kv3270;

namespace {

// An adapter window: OIA row, screen bytes, extended bytes 4096 further.
struct Window {
    int rows;
    int columns;
    // 8192 bytes hold 4096 display bytes followed by an extended attribute for each. The zero fill
    // means no extended attributes until a test sets one.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8192, 0);
    std::vector<uint32_t> cells;
    // The cells include one extra row for the status line. They start as 0xDEADBEEF, a value no
    // test expects, so a cell the translation skipped fails its comparison.
    Window(int r, int c) : rows(r), columns(c), cells((r + 1) * c, 0xDEADBEEF) {}
    void Oia(int column, uint8_t code) { bytes[column] = code; }
    void Screen(int position, uint8_t code, uint8_t extended = 0)
    {
        // Screen positions begin after the OIA row, hence the added columns. In a window 6 columns
        // wide, position 0 is byte 6 and its extended attribute is byte 4102.
        bytes[columns + position] = code;
        bytes[KV3270_EXTENDED_OFFSET + columns + position] = extended;
    }
    int Translate(int mode = 1, int type = 2, int codePage = 437, FILE* dump = nullptr)
    {
        return TranslateScreen(bytes.data(), rows, columns, cells.data(), mode, type, codePage, dump);
    }
    uint32_t At(int position) const { return cells[position]; }
    // The status row comes last in the cells although its source, the OIA row, comes first in the
    // window.
    uint32_t Status(int column) const { return cells[rows * columns + column]; }
};

// Builds an expected cell: C('a', 2) is 0x00020061.
constexpr uint32_t C(uint8_t ch, uint32_t attribute)
{
    return attribute << 16 | ch;
}

// Converts one key and returns just the bytes the conversion reports. Without a kana pointer each
// call starts with the mode off, so one case can't affect the next. The code page is fixed because
// ConvertKeystroke ignores it.
std::vector<uint8_t> Keys(int hostCode, int type, int key, bool* sent, int* kana = nullptr)
{
    uint8_t out[KV3270_KEYSTROKE_MAX] = {};
    int length = 0;
    int kanaHere = 0;
    *sent = ConvertKeystroke(hostCode, type, 437, kana ? kana : &kanaHere, key, out, &length);
    return {out, out + length};
}

} // namespace

TEST(Kv3270Tables, TablesDifferFromTheBaseWhereTheyShould)
{
    // Tables are picked through ScreenTable and OiaTable, so a row checks the choice as well as
    // the content: type 2 gives table A with code page 437 and table C with 850. OIA code 0xF6 is
    // 'X' in table B but blank in G, because the katakana step clears that row.
    struct Case {
        const char* name;
        const uint8_t* table;
        uint8_t code;
        uint8_t expected;
    } cases[] = {
        {"A '>'", ScreenTable(0, 437), 0x08, '>'},
        {"A backslash", ScreenTable(1, 437), 0x15, '\\'},
        {"A digit 7", ScreenTable(15, 437), 0x27, '7'},
        {"A row 0x40", ScreenTable(16, 437), 0x40, 0x85},
        {"A row 0x7F", ScreenTable(2, 437), 0x7F, 0xA5},
        {"A 'q'", ScreenTable(2, 437), 0x90, 'q'},
        {"A 'Z'", ScreenTable(2, 437), 0xB9, 'Z'},
        {"A field attribute range", ScreenTable(2, 437), 0xC5, ' '},
        {"A 0xDF", ScreenTable(2, 437), 0xDF, 0xFE},
        {"A 0xE0", ScreenTable(2, 437), 0xE0, ' '},
        {"B 0x17", OiaTable(2), 0x17, 0x7C},
        {"B OIA symbol 0xF6", OiaTable(2), 0xF6, 'X'},
        {"B unchanged", OiaTable(9), 0x85, 'f'},
        {"C 0x17", ScreenTable(2, 850), 0x17, 0x5D},
        {"D 0x2B", ScreenTable(3, 437), 0x2B, 0xF5},
        {"D 0xCF", ScreenTable(13, 437), 0xCF, 0xAF},
        {"E 0x1D", ScreenTable(14, 932), 0x1D, 0x5C},
        {"F katakana 0x40", ScreenTable(17, 932), 0x40, 0xB1},
        {"F katakana 0x6D", ScreenTable(17, 932), 0x6D, 0xDE},
        {"F 0x6F", ScreenTable(17, 932), 0x6F, 0xDF},
        {"F 0x7D", ScreenTable(17, 932), 0x7D, 0xAF},
        {"F 0x7F", ScreenTable(17, 932), 0x7F, '"'},
        {"F blank 0xD2", ScreenTable(17, 932), 0xD2, ' '},
        {"G blank OIA 0xF6", OiaTable(14), 0xF6, ' '},
        {"G 0x17", OiaTable(17), 0x17, 0x7C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.table[c.code], c.expected);
    }
    EXPECT_EQ(GraphicChar(0x10), 0xD9);
    EXPECT_EQ(GraphicChar(0xC1), 'a');
    EXPECT_EQ(GraphicChar(0x55), 0x55);
}

TEST(Kv3270Translate, FieldAttributesWithoutExtendedBytes)
{
    Window w(2, 6);
    // Row 0: normal field "ab", intensified-protected field "Z".
    const uint8_t screen[12] = {0xC0, 0x80, 0x81, 0xE8, 0xB9, 0x27,
                                // Row 1: non-display field (0x0C) hides "ab"; 0xE0 field (bit 0x20).
                                0xCC, 0x80, 0x81, 0xE0, 0x20, 0x00};
    for (int i = 0; i < 12; ++i)
        w.Screen(i, screen[i]);
    // The OIA row is all zero, so no flag is gathered.
    EXPECT_EQ(w.Translate(), 0);
    const uint32_t expected[12] = {C(' ', 2),      C('a', 2),      C('b', 2),
                                   C(' ', 0x100F), C('Z', 0x100F), C('7', 0x100F),
                                   C(' ', 4),      C(' ', 4),      C(' ', 4),
                                   C(' ', 3),      C('0', 3),      C(' ', 3)};
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.At(i), expected[i]);
    }
    // The status row is the OIA through table B, attribute 0x74.
    EXPECT_EQ(w.Status(0), C(' ', 0x74));
}

TEST(Kv3270Translate, AllZeroExtendedBytesTakeTheFieldRuleEvenInMode1)
{
    Window plain(1, 4);
    const uint8_t screen[4] = {0xCC, 0x80, 0xC0, 0x81};
    for (int i = 0; i < 4; ++i)
        plain.Screen(i, screen[i]);
    plain.Translate(1);
    EXPECT_EQ(plain.At(1), C(' ', 4)); // non-display without extended attributes: blank
    EXPECT_EQ(plain.At(3), C('b', 2));

    // The copy keeps the screen codes, so the extended byte set next is the only difference in the
    // input.
    Window extended = plain;
    extended.Screen(2, 0xC0, 0x10); // one extended byte switches the other rule on
    extended.Translate(1);
    EXPECT_EQ(extended.At(1), C('*', 2)); // non-display with extended attributes: '*'
    // The extended colour 0x10 gives attribute 4, and the character after the field takes it over.
    EXPECT_EQ(extended.At(2), C(' ', 4));
    EXPECT_EQ(extended.At(3), C('b', 4));

    // Same bytes as before, but this mode ignores the extended attributes, so the results match
    // those of the plain window again.
    Window never = extended;
    never.Translate(KV3270_MODE_NEVER);
    EXPECT_EQ(never.At(1), C(' ', 4));
    EXPECT_EQ(never.At(3), C('b', 2));
}

TEST(Kv3270Translate, ExtendedColoursHighlightsAndGraphics)
{
    // The colour bits of an extended byte are not the attribute value itself: 0x08 gives 1, but
    // 0x10 gives 4 and 0x28 gives 3. A character's own colour wins over the field's. Highlighting
    // changes the result further: with 0x80, colour 5 moves up four bits and becomes 0x50.
    struct Case {
        const char* name;
        uint8_t field, fieldExtended, code, own;
        uint32_t expected;
    } cases[] = {
        {"field colour 0x08", 0xC0, 0x08, 0x80, 0x00, C('a', 1)},
        {"field colour 0x38", 0xC0, 0x38, 0x80, 0x00, C('a', 7)},
        {"own colour overrides", 0xC0, 0x08, 0x80, 0x30, C('a', 6)},
        {"reverse (0x40) adds 0x100", 0xC0, 0x28, 0x80, 0x40, C('a', 0x103)},
        {"reverse in intensified field", 0xE8, 0x28, 0x80, 0x40, C('a', 0x1103)},
        {"intensified normal adds 0x1000", 0xE8, 0x10, 0x80, 0x00, C('a', 0x1004)},
        {"underscore (0x80) moves the colour up", 0xC0, 0x18, 0x80, 0x80, C('a', 0x50)},
        {"0xC0 adds 0x200", 0xC0, 0x10, 0x80, 0xC0, C('a', 0x204)},
        {"0xC0 blanks 0x10", 0xC0, 0x10, 0x10, 0xC0, C(' ', 0x204)},
        {"graphic set", 0xC0, 0x00, 0x8C, 0x01, C(0xDA, 2)},
        {"non-display NUL stays blank", 0xCC, 0x08, 0x00, 0x00, C(' ', 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three positions are enough: the field attribute, the character under test, and a second
        // field.
        Window w(1, 3);
        w.Screen(0, c.field, c.fieldExtended);
        w.Screen(1, c.code, c.own);
        w.Screen(2, 0xC0, 0x08); // keeps extended attributes present in every case
        w.Translate(1);
        EXPECT_EQ(w.At(1), c.expected);
    }
}

TEST(Kv3270Translate, OiaFlagsFromColumns7To17)
{
    // The flags add up: X gives 0x01, f 0x02, a question mark 0x04 and a digit 0x10, so X with f
    // and a digit is 0x13. Through table B both 0xB7 and 0xF6 read as X, 0x85 as f, 0x18 as a
    // question mark and 0x23 as the digit 3. Signs count only after an X within the columns
    // examined.
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint8_t>> oia;
        int expected;
    } cases[] = {
        {"X ?", {{7, 0xB7}, {8, 0x00}, {9, 0x18}}, 0x05},
        {"OIA symbol X then f and digit", {{10, 0xF6}, {12, 0x85}, {17, 0x23}}, 0x13},
        {"? before the X does not count", {{7, 0x18}, {9, 0xB7}}, 0x01},
        {"X in column 6 is outside", {{6, 0xB7}, {9, 0x18}}, 0},
        {"digit in column 18 is outside", {{7, 0xB7}, {18, 0x23}}, 0x01},
        {"no X", {{8, 0x85}, {9, 0x23}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 24 columns leave room for a code in column 18, just past the examined range.
        Window w(1, 24);
        for (auto [column, code] : c.oia)
            w.Oia(column, code);
        EXPECT_EQ(w.Translate(), c.expected);
    }
}

TEST(Kv3270Translate, RefusesSizesBeyondTheWindowAndKeepsTheCells)
{
    std::vector<uint8_t> window(8192, 0x80);
    // A known fill, so that any write by a refused call would show.
    std::vector<uint32_t> cells(8192, 7);
    // With the OIA row this size needs 33 x 128 = 4224 bytes, more than the 4096 that lie before
    // the extended attributes.
    EXPECT_EQ(TranslateScreen(window.data(), 32, 128, cells.data(), 1, 2, 437, nullptr), 0);
    EXPECT_EQ(TranslateScreen(window.data(), 0, 80, cells.data(), 1, 2, 437, nullptr), 0);
    EXPECT_EQ(TranslateScreen(window.data(), 24, -80, cells.data(), 1, 2, 437, nullptr), 0);
    EXPECT_EQ(cells[0], 7u);
    // Model 5 fits: 28 x 132 = 3696 cells.
    window[0] = 0;
    TranslateScreen(window.data(), 27, 132, cells.data(), 1, 2, 437, nullptr);
    // The last status cell: (27 + 1) x 132 - 1 = 3695. Code 0x80 is 'a' in table B too, and 0x74
    // is the attribute of the status row.
    EXPECT_EQ(cells[3695], C('a', 0x74));
    // One cell further still holds the fill, so exactly (rows + 1) x columns cells were written.
    EXPECT_EQ(cells[3696], 7u);
}

TEST(Kv3270Translate, DumpFormatLineByLine)
{
    Window w(1, 2);
    w.Oia(0, 0xB7);
    w.Screen(0, 0xC0);
    w.Screen(1, 0x80);
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates its own buffer. The pointer and size are reliable only after the stream
    // is flushed or closed, hence the fclose before the comparison, and the buffer must be freed
    // here.
    FILE* dump = open_memstream(&text, &size);
    ASSERT_NE(dump, nullptr);
    w.Translate(1, 2, 437, dump);
    fclose(dump);
    // Index counts the output cells while HexOff is the place in the window. The screen therefore
    // starts at offset 2, behind the two OIA bytes, and the status cells with index 2 and 3 come
    // from offsets 0 and 1.
    const std::string expected = "Rows: 1  Columns: 2\n"
                                 "Extended attributes not present\n"
                                 "\n\n"
                                 "Index  HexOff  Row  Col  DevChar  DevAttr  EmulChar  EmulAttr\n"
                                 "-----  ------  ---  ---  -------  -------  --------  --------\n\n"
                                 "   0      2     0    0      C0      00           20    0002\n"
                                 "   1      3     0    1      80      00      a    61    0002\n"
                                 "\n"
                                 "   2      0     1    0      B7      00      X    58    0074\n"
                                 "   3      1     1    1      00      00           20    0074\n"
                                 "\n"
                                 "\n\n";
    EXPECT_EQ(std::string(text, size), expected);
    free(text);
}

TEST(Kv3270Keys, CharacterKeysThroughTheTypeTables)
{
    // A refused key is expected to return a single blank with sent false, the preset that
    // ConvertKeystroke writes before its lookup. A missing entry differs from the space key, which
    // sends 0x10. Letters that sit on another key in a layout, such as 'a' on type 5, are refused
    // as well.
    struct Case {
        const char* name;
        int type;
        int key;
        bool sent;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"a", 2, 'a', true, {0x60}},
        {"z", 2, 'z', true, {0x79}},
        {"A", 2, 'A', true, {'M', 0x60, 0xCD}},
        {"Z", 2, 'Z', true, {'M', 0x79, 0xCD}},
        {"space", 2, ' ', true, {0x10}},
        {"0", 2, '0', true, {0x20}},
        {"9", 2, '9', true, {0x29}},
        {".", 2, '.', true, {0x32}},
        {",", 2, ',', true, {0x33}},
        {"!", 2, '!', true, {'M', 0x1B, 0xCD}},
        {"@", 2, '@', true, {'M', 0x22, 0xCD}},
        {"#", 2, '#', true, {'M', 0x23, 0xCD}},
        {"UK shares letters", 3, 'k', true, {0x6A}},
        {"UK has no US @", 4, '@', false, {' '}},
        {"AZERTY a is elsewhere", 5, 'a', false, {' '}},
        {"German z is elsewhere", 9, 'z', false, {' '}},
        {"type 14 @ has no entry", 14, '@', false, {' '}},
        {"type 17 shifted form outside Kana mode", 17, 'A', true, {'L', 0x60, 'M'}},
        {"type 17 sign has no entry", 17, '!', false, {' '}},
        {"type 1 sends nothing", 1, 'a', false, {' '}},
        {"unmapped character on type 2", 2, '~', false, {' '}},
        {"the scripts' Enter on type 2", 2, 0x1E, true, {0x18}},
        {"the scripts' Enter on type 9", 9, 0x1E, true, {0x18}},
        {"the scripts' Enter on type 17", 17, 0x1E, true, {0x18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        EXPECT_EQ(Keys(1, c.type, c.key, &sent), c.bytes);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(Kv3270Keys, SpecialKeysByKeyboardVariant)
{
    const std::vector<uint8_t> none{' '};
    // The host code matters only through the variant it maps to: the same key 0xE0C4 sends 'n' for
    // host code 5 and 0x0C for host code 1, both inside the 'O' sequence. 0xE018 is the twelfth
    // key of its block, so it sends 0x40 + 11 = 0x4B.
    struct Case {
        const char* name;
        int hostCode; // variants: 1 -> 1, 2 -> 5, 3 -> 4, 5 -> 2, 7 -> 3
        int key;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"PF1", 1, 0xE001, {'O', 0x21, 0xCF}},
        {"PF9", 1, 0xE009, {'O', 0x29, 0xCF}},
        {"PF10", 1, 0xE00A, {'O', ' ', 0xCF}},
        {"PF11", 1, 0xE00B, {'O', '0', 0xCF}},
        {"PF12", 1, 0xE00C, {'O', 0x11, 0xCF}},
        {"PF13", 1, 0xE00D, {0x40}},
        {"PF24", 1, 0xE018, {0x4B}},
        {"Ctrl PF1", 1, 0xE031, {0x40}},
        {"0xE054", 1, 0xE054, {0x4B}},
        {"ENTER", 1, 0xE100, {0x18}},
        {"CLEAR", 1, 0xE201, {'O', 'Q', 0xCF}},
        {"cursor left", 1, 0xE0C8, {0x16}},
        {"PAGE UP v2", 5, 0xE0C4, {'O', 'n', 0xCF}},
        {"PAGE UP v1", 1, 0xE0C4, {'O', 0x0C, 0xCF}},
        {"DUP v5", 2, 0xE223, {'O', 0x16, 0xCF}},
        {"DUP v1", 1, 0xE223, {'_'}},
        {"PA1 v4", 3, 0xE220, {'_'}},
        {"PA1 v1", 1, 0xE220, {'O', '_', 0xCF}},
        {"PA3 v3", 7, 0xE222, {'R'}},
        {"ALT CURSOR DOWN v5", 2, 0xE0F7, {'T'}},
        {"CURSOR SELECT v3", 7, 0xE209, {'S'}},
        {"0xE231 v1", 1, 0xE231, {0xD2}},
        {"0xE23A v2", 5, 0xE23A, {'O', 'l', 0xCF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        // One adapter type is enough here, because function and special keys are converted without
        // looking at it.
        EXPECT_EQ(Keys(c.hostCode, 2, c.key, &sent), c.bytes);
        EXPECT_TRUE(sent);
    }
    struct Refused {
        const char* name;
        int hostCode;
        int key;
    } refused[] = {
        {"ALT PAGE UP v1", 1, 0xE0F4},
        {"0xE225 v4", 3, 0xE225},
        {"0xE234 outside v2", 1, 0xE234},
        {"unknown special key", 1, 0xE300},
        {"host code out of range", 99, 0xE0F4},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Starts as true, so the check passes only if the conversion really reports a refusal.
        bool sent = true;
        Keys(c.hostCode, 2, c.key, &sent);
        EXPECT_FALSE(sent);
    }
}

TEST(Kv3270Keys, KanaKeysSwitchTheModeAndType17ShiftedFormsFollowIt)
{
    // One variable is handed to every call below, as the mode has to survive from one key to the
    // next.
    int kana = 0;
    bool sent = false;
    EXPECT_EQ(Keys(1, 17, 0xE245, &sent, &kana), (std::vector<uint8_t>{'N', 0xCE}));
    EXPECT_EQ(kana, 1);
    // The same 'A' ends in 'M' while the mode is off; the 'N' shows that the stored mode was read.
    EXPECT_EQ(Keys(1, 17, 'A', &sent, &kana), (std::vector<uint8_t>{'L', 0x60, 'N'}));
    EXPECT_EQ(Keys(1, 17, 0xE246, &sent, &kana), (std::vector<uint8_t>{'M', 0xCD}));
    EXPECT_EQ(kana, 0);
    EXPECT_EQ(Keys(1, 17, 0xE247, &sent, &kana), (std::vector<uint8_t>{'N', 0xCE}));
    EXPECT_EQ(kana, 1);
    EXPECT_EQ(Keys(1, 17, 0xE244, &sent, &kana), (std::vector<uint8_t>{'M', 0xCD}));
    EXPECT_EQ(kana, 0);
    // An unshifted letter is a single byte, with no mode byte around it.
    EXPECT_EQ(Keys(1, 17, 'a', &sent, &kana), (std::vector<uint8_t>{0x60}));
}

TEST(Kv3270Library, LoadsWithItsOwnFamilyThroughTheLoader)
{
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    // Declared after the two services, so it is destroyed before the objects it was given pointers
    // to.
    CEmul2Loader loader(KVN_PLUGIN_DIR, nullptr, &profile, &os);
    ASSERT_TRUE(loader.LoadEmul2(1));
    EXPECT_EQ(loader.LoadedMask() & 1u, 1u);
    const CEmulEntries* entries = loader.Entries(1);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->nVersion, KV3270_VERSION);
    // The library exports no mouse entry, and it has no object to create, so both pointers must be
    // null even though loading succeeded.
    EXPECT_EQ(entries->pfnAdapterMouseClick, nullptr);
    EXPECT_EQ(entries->pfnNew, nullptr);
    ASSERT_NE(entries->pfnTranslateScreen, nullptr);
    ASSERT_NE(entries->pfnConvertKeystroke, nullptr);
    EXPECT_EQ(entries->pfnAdapterReport(), 0);
    std::vector<uint8_t> window(8192, 0);
    // With 80 columns the OIA row takes bytes 0 to 79, so byte 80 is the first screen position.
    window[80] = 0x80;
    // 24 screen rows and the status row.
    std::vector<uint32_t> cells(25 * 80);
    EXPECT_EQ(entries->pfnTranslateScreen(1, window.data(), 24, 80, cells.data(), 1, 2, 437, nullptr), 0);
    EXPECT_EQ(cells[0], C('a', 2));
    uint8_t out[KV3270_KEYSTROKE_MAX];
    int length = 0;
    int kana = 0;
    // The entry answers an int, so a key to be sent is 1 here where the inner function returns
    // true.
    EXPECT_EQ(entries->pfnConvertKeystroke(1, 2, 437, &kana, 0xE100, out, &length), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(out[0], 0x18);
}
