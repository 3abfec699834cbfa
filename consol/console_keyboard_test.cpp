// The order of a view's key handling: at most one keystroke per key press,
// AltGr characters without Ctrl and Alt, the 3270 character map on the
// character path, the selection's part, Ctrl+C and Ctrl+V, Alt keys and
// the Print Screen key-up.
#include "acp/acp_ids.h"
#include "consol/consol_test_support.h"
#include "consol/console_keyboard.h"
#include "consol/console_selection.h"
#include "consol/host_session_doc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kvn::consol;
using consoltest::Cell;

// Joins a document, selection, input and keyboard as a view would. The member order matters:
// selection is built on doc, and keyboard on input and selection, so each must be declared after
// what it refers to. The callbacks capture this, so a rig has to stay where it was constructed.
struct KeyboardRig {
    explicit KeyboardRig(uint32_t layout = 1, uint32_t keypad = 1)
    {
        EXPECT_TRUE(doc.OnNewDocument(25, 80, keypad, 0));
        input.SetSessionHandle(5);
        KeyContext c;
        c.layout = layout;
        c.keypadType = keypad;
        keyboard.SetContext(c);
    }
    // The scan code is not a parameter; a test that needs one sets it on the returned stroke.
    KeyStroke Key(uint32_t vk, bool shift = false, bool ctrl = false, bool alt = false, bool ext = false)
    {
        KeyStroke k;
        k.vk = vk;
        k.shift = shift;
        k.ctrl = ctrl;
        k.alt = alt;
        k.extended = ext;
        return k;
    }
    std::vector<uint32_t> lParams;
    std::vector<std::string> refusals;
    int copies = 0;
    int pastes = 0;
    CHostSessionDoc doc{nullptr, {}};
    CConsoleSelection selection{doc};
    // Reports success and keeps the lParam; hAcp is ignored, so these tests do not check the
    // session handle or key counter. A message with another id fails the test at once.
    CConsoleInput input{[this](uint32_t id, uint32_t, uint32_t lParam) {
                            EXPECT_EQ(id, ACP_INPUT_KEYSTROKE);
                            lParams.push_back(lParam);
                            return true;
                        },
                        [this](const std::string& t) { refusals.push_back(t); }};
    CConsoleKeyboard keyboard{input, &selection, {[this] { ++copies; }, [this] { ++pastes; }}};
};

TEST(ConsoleKeyboard, OneKeystrokePerKeyPress)
{
    KeyboardRig rig;
    EXPECT_TRUE(rig.keyboard.KeyDown(rig.Key(112)));            // F1
    EXPECT_FALSE(rig.keyboard.Character(U'x', false, false, false)) << "the character after a sent key is ignored";
    // This key-down also clears the pending flag that F1 left set; without it the 'a' below would
    // be dropped like the 'x'.
    EXPECT_FALSE(rig.keyboard.KeyDown(rig.Key(65)));            // A: no code, the character follows
    EXPECT_TRUE(rig.keyboard.Character(U'a', false, false, false));
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{0xE001, 'a'}));
}

TEST(ConsoleKeyboard, AltGrCharacterGoesWithoutCtrlAndAlt)
{
    KeyboardRig rig;
    // AltGr arrives as Ctrl and Alt together. The key has no code, so its character is let
    // through.
    EXPECT_FALSE(rig.keyboard.KeyDown(rig.Key(81, false, true, true)));
    EXPECT_TRUE(rig.keyboard.Character(U'@', false, true, true));
    // The upper word is zero: neither modifier is passed on as a flag.
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{'@'}));
    rig.lParams.clear();
    EXPECT_TRUE(rig.keyboard.Character(U'\u00E9', true, false, false));
    // U+00E9 is 0xE9 in code page 1252 and 0x82 in the OEM page; with Shift as 4 in the upper word
    // the lParam is 0x00040082.
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{0x82 | 4u << 16})) << "e acute in the OEM code page, Shift flag";
    EXPECT_FALSE(rig.keyboard.Character(U'\x07', false, false, false)) << "control characters are not sent";
}

TEST(ConsoleKeyboard, ThreeTwoSeventyCharacterMap)
{
    // Layout 3 with keypad type 15 turns on the 3270 character map, which the default rig does not
    // exercise.
    KeyboardRig rig(3, 15);
    // Needed before the character: it records virtual key 111, which the map is given along with
    // the '/'.
    EXPECT_FALSE(rig.keyboard.KeyDown(rig.Key(111)));
    EXPECT_TRUE(rig.keyboard.Character(U'/', false, false, false));
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{32})) << "keypad / sends a blank";
    rig.lParams.clear();
    // Keypad + is coded at key-down on this layout (tab field): its
    // character never goes; on a plain character path the map sends nothing.
    EXPECT_TRUE(rig.keyboard.KeyDown(rig.Key(107)));
    // Dropped by the pending flag before the map is reached, so the list below holds the
    // key-down's code alone.
    EXPECT_FALSE(rig.keyboard.Character(U'+', false, false, false));
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{0xE085}));
}

TEST(ConsoleKeyboard, SelectionAndClipboardKeys)
{
    KeyboardRig rig;
    for (uint32_t& c : rig.doc.Cells())
        c = Cell('a');
    rig.selection.DragTo(3);
    rig.selection.DragTo(6);
    EXPECT_TRUE(rig.keyboard.KeyDown(rig.Key(67, false, true)));
    EXPECT_EQ(rig.copies, 1);
    EXPECT_TRUE(rig.keyboard.KeyDown(rig.Key(86, false, true)));
    EXPECT_EQ(rig.pastes, 1);
    EXPECT_TRUE(rig.lParams.empty()) << "Ctrl+C and Ctrl+V send nothing";
    // The clipboard branch returns without touching the selection, so a copy can be repeated.
    EXPECT_TRUE(rig.selection.IsSelected());

    // Shift with a cursor key takes the branch that lets the selection choose the code, so 0xE0C9
    // goes out with an upper word of zero.
    EXPECT_TRUE(rig.keyboard.KeyDown(rig.Key(39, true, false, false, true))); // Shift+Right
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{0xE0C9})) << "the plain cursor code without flags";
    EXPECT_TRUE(rig.selection.IsSelected());

    // Key 16 has no code, but its Shift state fails the no-modifier condition that guards the
    // reset.
    EXPECT_FALSE(rig.keyboard.KeyDown(rig.Key(16, true))) << "Shift alone keeps the selection";
    EXPECT_TRUE(rig.selection.IsSelected());
    // No code and no modifier: the one combination in this test that resets the selection. Nothing
    // is sent until a character follows.
    EXPECT_FALSE(rig.keyboard.KeyDown(rig.Key(65)));
    EXPECT_FALSE(rig.selection.IsSelected()) << "a plain key without a code forgets it";
}

TEST(ConsoleKeyboard, AltKeysAndPrintScreen)
{
    KeyboardRig rig;
    // Records nothing, so the list checked after the next key has a single entry.
    EXPECT_FALSE(rig.keyboard.SysKeyDown(rig.Key(115, false, false, true))) << "Alt+F4 goes to the window";
    EXPECT_TRUE(rig.keyboard.SysKeyDown(rig.Key(119, false, false, true)));
    // Key 119 with Alt gives code 0xE09E and flag 1, packed as 0x0001E09E.
    EXPECT_EQ(rig.lParams, (std::vector<uint32_t>{0xE09E | 1u << 16}));
    rig.input.SetReadOnly(true);
    // Still true: a refused key counts as handled and is not passed on to the window.
    EXPECT_TRUE(rig.keyboard.SysKeyDown(rig.Key(119, false, false, true)));
    EXPECT_EQ(rig.refusals, (std::vector<std::string>{"This is a Read Only Session, no keyboard input allowed"}));
    // A second rig with layout 6 starts with empty lists, so the check below sees the key-up
    // alone.
    KeyboardRig six(6);
    six.input.SetReadOnly(true);
    KeyStroke prt = six.Key(44);
    prt.scanCode = 0x54;
    EXPECT_TRUE(six.keyboard.KeyUp(prt)) << "Print Screen key-up goes without the read-only check";
    EXPECT_EQ(six.lParams, (std::vector<uint32_t>{0xE081}));
    // Releases other than key 44 return before they are coded.
    EXPECT_FALSE(six.keyboard.KeyUp(six.Key(65)));
}

} // namespace
