// Key coding tables: virtual keys with their modifiers, layouts and keypads
// to ACP key codes and flags; the 3270 character map; menu keys; the key
// counter and the input side of a console (refusals, paste, clicks).
#include "acp/acp_ids.h"
#include "consol/console_input.h"
#include "consol/key_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvn::consol;

// One row of the table test. An expected code of 0 goes with flags of 0, since VkToAcp reports no
// flags without a code.
struct KeyCase {
    const char* name;
    KeyStroke key;
    KeyContext context;
    uint16_t code;
    uint16_t flags;
};

// The five bools are positional, in the order Shift, Ctrl, Alt, extended, pad. A swapped pair
// still compiles, so count them when adding a row; the scan code comes last and matters to few
// keys.
KeyStroke Key(uint32_t vk, bool shift = false, bool ctrl = false, bool alt = false, bool ext = false,
              bool pad = false, uint32_t scan = 0)
{
    KeyStroke k;
    k.vk = vk;
    k.shift = shift;
    k.ctrl = ctrl;
    k.alt = alt;
    k.extended = ext;
    k.keypad = pad;
    k.scanCode = scan;
    return k;
}

// Keypad type 1 is neither 15 nor 16, the two types the tables test for, so a bare Ctx() reaches
// the general rows in layout 1. The remaps keep their defaults.
KeyContext Ctx(uint32_t layout = 1, uint32_t keypad = 1)
{
    KeyContext c;
    c.layout = layout;
    c.keypadType = keypad;
    return c;
}

TEST(KeyCoding, Table)
{
    // Right Ctrl set to 0xE100 is the one remap that also clears the Ctrl flag, so its row expects
    // flags 0 although Ctrl is down.
    KeyContext bothEnter = Ctx();
    bothEnter.remaps.rightControl = 0xE100;
    // Values that differ from the defaults 0xE086 and 0xE0C4, so the rows fail if the remaps are
    // not read.
    KeyContext remapped = Ctx();
    remapped.remaps.newLine = 0xE100;
    remapped.remaps.pageUp = 0xE221;
    // Expected codes follow from the block bases. Shift+Ctrl+F24 is 135 - 111 = 24, giving 0xE048
    // + 0x18 = 0xE060 with flags 4 + 2 = 6. Virtual key 143 is 143 - 138 + 19 = 24, giving 0xE018
    // + 0x18 = 0xE030 with Shift. Alt+Z is 0xE294 + 25 = 0xE2AD.
    const std::vector<KeyCase> cases = {
        {"Shift+F1", Key(112, true), Ctx(), 0xE019, 4},
        {"Shift+Ctrl+F24", Key(135, true, true), Ctx(), 0xE060, 6},
        {"Alt+F9", Key(120, false, false, true), Ctx(), 0xE009, 1},
        {"Alt+F8", Key(119, false, false, true), Ctx(), 0xE09E, 1},
        {"Alt+F10", Key(121, false, false, true), Ctx(), 0xE0A0, 1},
        {"Ctrl+F2", Key(113, false, true), Ctx(), 0xE032, 2},
        {"F1", Key(112), Ctx(), 0xE001, 0},
        {"vk 224 as F17", Key(224), Ctx(), 0xE011, 0},
        {"vk 143 as F24 with Shift", Key(143, true), Ctx(), 0xE030, 4},
        {"main Enter", Key(13), Ctx(), 0xE086, 0},
        {"keypad Enter", Key(13, false, false, false, true), Ctx(), 0xE100, 0},
        {"Shift+main Enter", Key(13, true), Ctx(), 0xE2D0, 4},
        {"Shift+keypad Enter", Key(13, true, false, false, true), Ctx(), 0xE2D0, 4},
        {"main Enter remapped", Key(13), remapped, 0xE100, 0},
        {"right Ctrl remapped to Enter", Key(17, false, true, false, true), bothEnter, 0xE100, 0},
        {"right Ctrl default", Key(17, false, true, false, true), Ctx(), 0xE084, 2},
        {"left Ctrl", Key(17, false, true), Ctx(), 0xE083, 2},
        {"left Ctrl 3270 layout 3 is Reset", Key(17, false, true), Ctx(3, 15), 0xE1F0, 2},
        {"right Ctrl 3270 layout 3 is Enter", Key(17, false, true, false, true), Ctx(3, 15), 0xE100, 2},
        {"AltGr gives nothing", Key(81, false, true, true), Ctx(), 0, 0},
        {"Ctrl+Alt+F1 gives nothing", Key(112, false, true, true), Ctx(), 0, 0},
        {"Tab", Key(9), Ctx(), 0xE085, 0},
        {"Shift+Tab", Key(9, true), Ctx(), 0xE091, 4},
        {"Backspace", Key(8), Ctx(), 0x0008, 0},
        {"Escape", Key(27), Ctx(), 0xE080, 0},
        {"Ctrl+Escape", Key(27, false, true), Ctx(), 0, 0},
        {"Page Up remapped", Key(33, false, false, false, true), remapped, 0xE221, 0},
        {"keypad Page Up with Shift", Key(33, true, false, false, false, true), Ctx(), 0xE2C5, 4},
        {"Page Up 3270 layout 1 with Shift is Field Mark", Key(33, true, false, false, true), Ctx(1, 15), 0xE224, 4},
        {"Page Down 3270 layout 3", Key(34, false, false, false, true), Ctx(3, 15), 0xE208, 0},
        {"Home 3270 layout 3 is Rule", Key(36, false, false, false, true), Ctx(3, 15), 0xE229, 0},
        {"Alt+Left", Key(37, false, false, true, true), Ctx(), 0xE0CA, 1},
        {"Shift+Up", Key(38, true, false, false, true), Ctx(), 0xE0D6, 4},
        {"keypad Down", Key(40, false, false, false, false, true), Ctx(), 0xE0C7, 0},
        {"Alt+Delete TN3270 layout 1", Key(46, false, false, true, true), Ctx(1, 16), 0xE0F1, 1},
        {"Alt+Delete otherwise", Key(46, false, false, true, true), Ctx(), 0xE232, 1},
        {"Print Screen layout 6 Alt", Key(44, false, false, true, false, false, 0x37), Ctx(6), 0xE20D, 1},
        {"Print Screen layout 2 Alt off 3270", Key(44, false, false, true), Ctx(2), 0, 0},
        {"Pause layout 3 Shift", Key(19, true), Ctx(3), 0, 0},
        {"Scroll Lock 3270 layout 2", Key(145), Ctx(2, 15), 0x002C, 0},
        {"Scroll Lock layout 1 Shift", Key(145, true), Ctx(1), 0xE0DC, 4},
        {"Ctrl+A", Key(65, false, true), Ctx(), 0xE262, 2},
        {"Ctrl+Z", Key(90, false, true), Ctx(), 0xE27B, 2},
        {"Alt+0", Key(48, false, false, true), Ctx(), 0xE28A, 1},
        {"Alt+Z", Key(90, false, false, true), Ctx(), 0xE2AD, 1},
        {"Shift+Ctrl+A is the key itself", Key(65, true, true), Ctx(), 65, 6},
        {"plain letter waits for its character", Key(65), Ctx(), 0, 0},
        {"Shift+0 on the Japanese layout", Key(48, true), Ctx(51), 0x007E, 4},
        {"3270 PA1 key", Key(235), Ctx(2, 15), 0xE220, 0},
        {"3270 Alt+PA1 key", Key(235, false, false, true), Ctx(2, 15), 0xE225, 1},
        {"layout 6 key 252 scan 0x7B", Key(252, false, false, false, false, false, 0x7B), Ctx(6), 0xE1F0, 0},
        {"layout 6 key 252 scan 0x78 as F13", Key(252, false, false, false, false, false, 0x78), Ctx(6), 0xE00D, 0},
        {"keypad + on a 3270 layout 3", Key(107), Ctx(3, 15), 0xE085, 0},
        {"Alt+keypad / layout 4 off 3270", Key(111, false, false, true), Ctx(4, 1), 0xE101, 1},
        {"vk 255 scan 15 layout 2 is Tab", Key(255, false, false, false, false, false, 15), Ctx(2), 0xE085, 0},
        {"vk 255 other scan gives nothing", Key(255, false, false, false, false, false, 16), Ctx(2), 0, 0},
    };
    for (const KeyCase& c : cases) {
        // Adds the row's name to a failure message, as the line number is the same for all rows.
        // The EXPECT checks let the remaining rows run.
        SCOPED_TRACE(c.name);
        const KeyCode r = VkToAcp(c.key, c.context);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.flags, c.flags);
    }
}

// VkToAcp keeps no state, so the test plays the caller and copies lastShiftScan back into the
// context after a call.
TEST(KeyCoding, LeftAndRightShiftCodesOnlyOnChange)
{
    KeyContext c = Ctx();
    c.shiftCodes = true;
    // Shift is set in both strokes because the key being pressed is Shift itself; this is what
    // makes the expected flags of 0 meaningful.
    KeyStroke left = Key(16, true, false, false, false, false, 0x2A);
    KeyStroke right = Key(16, true, false, false, false, false, 0x36);

    // The context starts with 0 as its last Shift, which differs from both scan codes, so the
    // first press is coded.
    KeyCode r = VkToAcp(left, c);
    EXPECT_EQ(r.code, 0xE244);
    EXPECT_EQ(r.flags, 0) << "the Shift flag is cleared";
    c.lastShiftScan = r.lastShiftScan;
    r = VkToAcp(left, c);
    EXPECT_EQ(r.code, 0) << "left Shift again sends nothing";
    // The suppressed repeat must hand back 0x2A, not 0; otherwise the next left Shift would be
    // sent again.
    c.lastShiftScan = r.lastShiftScan;
    r = VkToAcp(right, c);
    EXPECT_EQ(r.code, 0xE245);
    EXPECT_EQ(r.lastShiftScan, 0x36u);

    // The last Shift is reset as well, so only the missing option can explain the 0 and not the
    // repeat check.
    c.shiftCodes = false;
    c.lastShiftScan = 0;
    EXPECT_EQ(VkToAcp(left, c).code, 0) << "without the options bit Shift sends nothing";
}

// The second check shows that only Ctrl and Alt cancel each other, while Shift stays.
TEST(KeyCoding, CharacterFlagsDropCtrlAndAltTogether)
{
    EXPECT_EQ(CharacterFlags(false, true, true), 0) << "AltGr";
    EXPECT_EQ(CharacterFlags(true, true, true), KEY_FLAG_SHIFT);
    EXPECT_EQ(CharacterFlags(false, true, false), KEY_FLAG_CTRL);
    EXPECT_EQ(CharacterFlags(false, false, true), KEY_FLAG_ALT);
}

TEST(KeyCoding, Map3270Char)
{
    struct Case {
        const char* name;
        // The virtual key picks the mapping; the character matters only where it is passed through
        // unchanged.
        uint32_t ch, vk, layout;
        bool shift;
        uint32_t expected;
    };
    // Key 107 appears in layouts 3, 2 and 6 to cover its three outcomes: nothing, a key code and
    // the unchanged character. Key 49 appears with Shift in layouts 2 and 6, on either side of the
    // limit at layout 5.
    const Case cases[] = {
        {"keypad + layout 3 sends nothing", '+', 107, 3, false, 0},
        {"keypad / layout 3 is a blank", '/', 111, 3, false, 32},
        {"keypad + layout 2 is Enter", '+', 107, 2, false, 0xE100},
        {"keypad + layout 6 unchanged", '+', 107, 6, false, '+'},
        {"Shift+1 layout 2 is a bar", '!', 49, 2, true, 124},
        {"Shift+1 layout 6 unchanged", '!', 49, 6, true, '!'},
        {"219 layout 6 is the cent sign", '[', 219, 6, false, 155},
        {"221 layout 3 with Shift", '}', 221, 3, true, 124},
        {"226 layout 2 unchanged", '<', 226, 2, false, '<'},
        {"keypad * layout 4 without Shift unchanged", '*', 106, 4, false, '*'},
        {"other keys unchanged", 'a', 65, 3, false, 'a'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Map3270Char(c.ch, c.vk, c.layout, c.shift), c.expected);
    }
    EXPECT_TRUE(Uses3270CharMap(15, 3));
    // This check and the next each break one of the two conditions, first the keypad type and then
    // the layout.
    EXPECT_FALSE(Uses3270CharMap(16, 3));
    EXPECT_FALSE(Uses3270CharMap(15, 1));
}

TEST(KeyCoding, MenuKeysAndAltKeys)
{
    EXPECT_EQ(MenuKeyCode(42804), 0xE220);
    EXPECT_EQ(MenuKeyCode(42778), 0xE23B);
    EXPECT_EQ(MenuKeyCode(42818), 0xE1F0);
    // 42777 and 42819 lie just outside the lowest and highest ids in the table.
    EXPECT_FALSE(MenuKeyCode(42777));
    EXPECT_FALSE(MenuKeyCode(42819));
    EXPECT_TRUE(IsCodedAltKey(68));
    EXPECT_TRUE(IsCodedAltKey(121));
    EXPECT_FALSE(IsCodedAltKey(115)) << "Alt+F4 goes to the window";
    // Key 0 would match the zero padding of the list if it were not ruled out first.
    EXPECT_FALSE(IsCodedAltKey(0));
}

// One call of the send callback. In a keystroke the low half of hAcp is the session handle and the
// high half the key counter; lParam holds the code below and the modifier flags above.
struct Sent {
    uint32_t id, hAcp, lParam;
};

// Records what the input object sends and refuses. The callbacks capture this, so a rig must stay
// where it was built: a copy would still write into the first one's vectors. Both vectors are
// declared before input, so they exist before it and outlive it.
struct InputRig {
    std::vector<Sent> sent;
    std::vector<std::string> refusals;
    CConsoleInput input{[this](uint32_t id, uint32_t hAcp, uint32_t lParam) {
                            sent.push_back({id, hAcp, lParam});
                            // Reports success to the input object, so the tests see the path where
                            // sending works.
                            return true;
                        },
                        [this](const std::string& text) { refusals.push_back(text); }};
    // The handle 7 is what the tests expect in the low half of hAcp.
    InputRig() { input.SetSessionHandle(7); }
};

// The first key takes counter value 1, so hAcp is 7 + 65536. Shift+F1 gives lParam 0x4E019: code
// 0xE019 with flag 4 in the high half.
TEST(ConsoleInput, KeystrokeCarriesCounterAndFlags)
{
    InputRig rig;
    ASSERT_TRUE(rig.input.SendKey(KeyPath::KeyDown, 0xE019, KEY_FLAG_SHIFT));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].id, ACP_INPUT_KEYSTROKE);
    EXPECT_EQ(rig.sent[0].hAcp, 7u | 1u << 16);
    EXPECT_EQ(rig.sent[0].lParam, 0xE019u | 4u << 16);
    EXPECT_NE(rig.input.GetLastKeyTime(), 0);
}

TEST(ConsoleInput, CounterWrapsAfter32767)
{
    uint16_t c = 0;
    // Stepping 32767 times from 0 reaches the highest value; one more step goes back to 0, not to
    // 1.
    for (int i = 0; i < 32767; ++i)
        c = NextKeyCounter(c);
    EXPECT_EQ(c, 32767);
    EXPECT_EQ(NextKeyCounter(c), 0) << "the 32768th message";

    // The same wrap seen through real messages. The first message carries 1, so index 32766
    // carries 32767 and index 32767 carries 0.
    InputRig rig;
    for (int i = 0; i < 32768; ++i)
        rig.input.SendKey(KeyPath::KeyDown, 'a', 0);
    EXPECT_EQ(rig.sent[32766].hAcp >> 16, 32767u);
    EXPECT_EQ(rig.sent[32767].hAcp >> 16, 0u);
}

// Key down, character and menu key each have their own refusal text, so the order of the three
// calls fixes which text stands at which index.
TEST(ConsoleInput, ReadOnlyRefusesKeysButNotPasteOrClicks)
{
    InputRig rig;
    rig.input.SetReadOnly(true);
    EXPECT_FALSE(rig.input.SendKey(KeyPath::KeyDown, 0xE001, 0));
    EXPECT_FALSE(rig.input.SendKey(KeyPath::Character, 'x', 0));
    EXPECT_FALSE(rig.input.SendMenuKey(42804));
    // An ASSERT, because the lines below index the vector and would read past its end if a refusal
    // were absent.
    ASSERT_EQ(rig.refusals.size(), 3u);
    EXPECT_EQ(rig.refusals[0], "Read-Only session. Keyboard input not allowed");
    EXPECT_EQ(rig.refusals[1], "Read Only session, Keyboard input not allowed");
    EXPECT_EQ(rig.refusals[2], "This is a Read Only Session, no keyboard input allowed");
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.input.GetKeyCounter(), 0) << "a refused key takes no counter value";

    // These three go through while the session is still read-only, and each adds one message,
    // which makes the total of 3.
    EXPECT_TRUE(rig.input.SendKeyUnchecked(0xE081, 0));
    EXPECT_EQ(rig.input.Paste("A"), 1u);
    EXPECT_TRUE(rig.input.MouseClick(1, 1));
    EXPECT_EQ(rig.sent.size(), 3u);
}

TEST(ConsoleInput, MenuKeyUnknownIdSendsNothing)
{
    InputRig rig;
    EXPECT_FALSE(rig.input.SendMenuKey(1));
    EXPECT_TRUE(rig.sent.empty());
    // A known id on the same rig shows that the failed call left it usable. Menu keys carry no
    // flags, so lParam equals the code, 0xE201.
    EXPECT_TRUE(rig.input.SendMenuKey(42793));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].lParam, 0xE201u);
}

TEST(ConsoleInput, PasteSendsOneKeystrokePerCharacterUnderOneHandle)
{
    InputRig rig;
    // Uses up counter value 1, so the paste has to show 2. Clearing the record afterwards makes
    // index 0 the first pasted character; the counter is not reset by it.
    rig.input.SendKey(KeyPath::KeyDown, 0xE001, 0);
    rig.sent.clear();
    // "AB", CR LF, e acute, the euro sign, a character code page 1252 lacks.
    EXPECT_EQ(rig.input.Paste("AB\r\n\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80"), 7u);
    // The input is UTF-8 and the output code page 1252: e acute becomes 0xE9, the euro sign 0x80,
    // and the character without an equivalent a question mark. CR and LF are sent separately, so
    // 12 input bytes give 7 messages.
    const std::vector<uint32_t> bytes = {0x41, 0x42, 0x0D, 0x0A, 0xE9, 0x80, '?'};
    ASSERT_EQ(rig.sent.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.sent[i].id, ACP_INPUT_KEYSTROKE);
        EXPECT_EQ(rig.sent[i].hAcp, 7u | 2u << 16) << "one new counter value for the paste";
        EXPECT_EQ(rig.sent[i].lParam, bytes[i]) << "no modifier flags";
    }
    EXPECT_EQ(rig.input.Paste(""), 0u);
    EXPECT_EQ(rig.input.GetKeyCounter(), 2) << "an empty paste takes no counter value";
}

// The expected value is 0x0100024F: 79 in the low byte, 2 in the next one and 1 in the top byte,
// or 16777216 + 512 + 79.
TEST(ConsoleInput, DoubleClickParameter)
{
    EXPECT_EQ(MouseClickParam(79, 2), 16777807u);
    InputRig rig;
    // Moves the counter to 1 first, so the last check can tell a reused value from an increased
    // one.
    rig.input.SendKey(KeyPath::KeyDown, 0xE001, 0);
    ASSERT_TRUE(rig.input.MouseClick(79, 2));
    EXPECT_EQ(rig.sent.back().id, ACP_INPUT_MOUSECLICK);
    EXPECT_EQ(rig.sent.back().lParam, 16777807u);
    EXPECT_EQ(rig.sent.back().hAcp, 7u | 1u << 16) << "the current hAcp; the counter does not move";
}

} // namespace
