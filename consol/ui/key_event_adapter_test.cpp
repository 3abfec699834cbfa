// Key events as the X server gives them (keysym, keycode) through the
// adapter into the key coding, and typed keys reaching the link through the
// view: layout 1 (QEL101 US) on a telnet keypad (1) and a 3270 keypad (15).
#include "consol/key_coding.h"
#include "consol/ui/gui_rig.h"
#include "consol/ui/host_session_view.h"
#include "consol/ui/key_event_adapter.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include <string>
#include <vector>

namespace {

using namespace consolgui;
using namespace kvn::consol;

// One row serves two checks: the event fields become a QKeyEvent, and the hand-written stroke is
// what KeyStrokeOf must make of it. Both strokes then go through VkToAcp, so a failure tells a
// change in the adapter from one in the key coding.
struct EventCase {
    const char* name;
    int qtKey;
    Qt::KeyboardModifiers modifiers;
    uint32_t keycode; // X keycode (evdev + 8)
    uint32_t keysym;
    KeyStroke stroke; // what the adapter must give (vk, scan, extended, keypad)
    uint16_t code;
    // Shift is 4, Ctrl 2 and Alt 1, the same bits that reach the link shifted up by 16.
    uint16_t flags;
};

// The flags are positional, in the order extended, keypad, Shift, Ctrl, Alt: Stroke(17, 0x1D,
// true, false, false, true) is an extended key off the keypad with Ctrl held, which is right Ctrl.
KeyStroke Stroke(uint32_t vk, uint32_t scan, bool ext = false, bool pad = false, bool shift = false, bool ctrl = false,
                 bool alt = false)
{
    KeyStroke k;
    k.vk = vk;
    k.scanCode = scan;
    k.extended = ext;
    k.keypad = pad;
    k.shift = shift;
    k.ctrl = ctrl;
    k.alt = alt;
    return k;
}

TEST(KeyEventAdapter, EventsGiveTheTableCodes)
{
    App(); // fonts and key events need the application
    KeyContext context;
    context.layout = KEYBOARD_QEL101_US;
    context.keypadType = 15;
    // Keycodes and scan codes differ by 8 in the plain rows: F1 is 67 - 8 = 59 = 0x3B. The cursor
    // key Up (111) needs the table of extended keys, 0x48 with the flag. Keycode 0 in the rows of
    // 3270 keysyms leaves the keysym as the sole source of the stroke.
    const EventCase cases[] = {
        {"Shift+F1", Qt::Key_F1, Qt::ShiftModifier, 67, 0xFFBE, Stroke(112, 0x3B, false, false, true), 0xE019, 4},
        {"Alt+F8", Qt::Key_F8, Qt::AltModifier, 74, 0xFFC5, Stroke(119, 0x42, false, false, false, false, true),
         0xE09E, 1},
        {"Up (cursor block)", Qt::Key_Up, Qt::NoModifier, 111, 0xFF52, Stroke(38, 0x48, true), 0xE0C6, 0},
        // X reports a modifier key's press with the state before it; Qt adds
        // the key's own modifier.
        {"Right Ctrl", Qt::Key_Control, Qt::NoModifier, 105, 0xFFE4, Stroke(17, 0x1D, true, false, false, true),
         0xE084, 2},
        {"Left Ctrl", Qt::Key_Control, Qt::NoModifier, 37, 0xFFE3, Stroke(17, 0x1D, false, false, false, true),
         0xE083, 2},
        {"PA1 keysym", Qt::Key_unknown, Qt::NoModifier, 0, 0xFD0A, Stroke(235, 0), 0xE220, 0},
        {"Shift+PA1 keysym", Qt::Key_unknown, Qt::ShiftModifier, 0, 0xFD0A, Stroke(235, 0, false, false, true),
         0xE223, 4},
        {"PA2 keysym", Qt::Key_unknown, Qt::NoModifier, 0, 0xFD0B, Stroke(236, 0), 0xE221, 0},
        {"Attn keysym", Qt::Key_unknown, Qt::NoModifier, 0, 0xFD0E, Stroke(246, 0), 0xE206, 0},
        {"BackTab keysym", Qt::Key_unknown, Qt::NoModifier, 0, 0xFD05, Stroke(245, 0), 0xE228, 0},
        {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, 38, 'a', Stroke(65, 0x1E, false, false, false, true), 0xE262, 2},
        {"Alt+5", Qt::Key_5, Qt::AltModifier, 14, '5', Stroke(53, 0x06, false, false, false, false, true), 0xE28F,
         1},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Qt takes the native scan code before the native virtual key, so the X keycode goes first
        // and the keysym second; swapping them would still compile.
        QKeyEvent event(QEvent::KeyPress, c.qtKey, c.modifiers, c.keycode, c.keysym, 0);
        const KeyStroke got = KeyStrokeOf(event);
        // Shift, Ctrl and Alt are not compared field by field; they show in the flags that VkToAcp
        // returns and that are checked at the end of the loop.
        EXPECT_EQ(got.vk, c.stroke.vk);
        EXPECT_EQ(got.scanCode, c.stroke.scanCode);
        EXPECT_EQ(got.extended, c.stroke.extended);
        EXPECT_EQ(got.keypad, c.stroke.keypad);
        const KeyCode fromEvent = VkToAcp(got, context);
        const KeyCode fromTable = VkToAcp(c.stroke, context);
        EXPECT_EQ(fromEvent.code, fromTable.code);
        EXPECT_EQ(fromEvent.code, c.code);
        EXPECT_EQ(fromEvent.flags, c.flags);
    }
}

// Uses the overload that takes bare values, with keysym 0, so that the virtual key has to come
// from the Qt key and the keypad modifier alone.
TEST(KeyEventAdapter, ScanCodesAndKeypad)
{
    App(); // fonts and key events need the application
    struct Case {
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        uint32_t keycode;
        uint32_t vk;
        uint32_t scan;
        bool extended;
        bool keypad;
    };
    // Keycode 79 appears twice on purpose: 79 - 8 = 71 = 0x47 both times, but with NumLock off it
    // is Home (36) with the keypad flag, and with NumLock on it is the digit key 103 without it.
    // Keypad Enter and slash are told by the extended flag instead. Shift+; arrives as Key_Colon
    // and must still give the key's number, 186.
    const Case cases[] = {
        {Qt::Key_Shift, Qt::ShiftModifier, 50, 16, 0x2A, false, false},                 // left Shift
        {Qt::Key_Shift, Qt::ShiftModifier, 62, 16, 0x36, false, false},                 // right Shift
        {Qt::Key_Enter, Qt::KeypadModifier, 104, 13, 0x1C, true, false},                // keypad Enter
        {Qt::Key_Return, Qt::NoModifier, 36, 13, 0x1C, false, false},                   // main Enter
        {Qt::Key_Slash, Qt::KeypadModifier, 106, 111, 0x35, true, false},               // keypad slash
        {Qt::Key_Home, Qt::KeypadModifier, 79, 36, 0x47, false, true},                  // keypad 7, NumLock off
        {Qt::Key_Home, Qt::NoModifier, 110, 36, 0x47, true, false},                     // Home of the cursor block
        {Qt::Key_7, Qt::KeypadModifier, 79, 103, 0x47, false, false},                   // keypad 7, NumLock on
        {Qt::Key_Delete, Qt::NoModifier, 119, 46, 0x53, true, false},                   // Delete
        {Qt::Key_Colon, Qt::ShiftModifier, 47, 186, 0x27, false, false},                // Shift+;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keycode);
        const KeyStroke k = KeyStrokeOf(c.qtKey, 0, c.keycode, c.modifiers);
        EXPECT_EQ(k.vk, c.vk);
        EXPECT_EQ(k.scanCode, c.scan);
        EXPECT_EQ(k.extended, c.extended);
        EXPECT_EQ(k.keypad, c.keypad);
    }
    // Every 3270 keysym of the range either has its virtual key or none.
    for (uint32_t keysym = 0xFD01; keysym <= 0xFD1E; ++keysym) {
        const uint32_t vk = VirtualKeyOf3270Keysym(keysym);
        // A failure prints the keysym in decimal, so 0xFD0A shows as 64778.
        EXPECT_TRUE(vk == 0 || (vk >= 233 && vk <= 254)) << keysym;
    }
}

TEST(KeyEventAdapter, LeftAndRightShiftCodes)
{
    App(); // fonts and key events need the application
    KeyContext context;
    context.shiftCodes = true;
    // Both keys are virtual key 16, so the scan code alone tells them apart: 50 - 8 = 0x2A for the
    // left and 62 - 8 = 0x36 for the right.
    const KeyStroke left = KeyStrokeOf(Qt::Key_Shift, 0xFFE1, 50, Qt::ShiftModifier);
    const KeyStroke right = KeyStrokeOf(Qt::Key_Shift, 0xFFE2, 62, Qt::ShiftModifier);
    KeyCode first = VkToAcp(left, context);
    EXPECT_EQ(first.code, 0xE244);
    // The coding hands its memory of the last Shift key back in the result, and the caller has to
    // put it into the context before the next stroke.
    context.lastShiftScan = first.lastShiftScan;
    EXPECT_EQ(VkToAcp(right, context).code, 0xE245);
}

// Puts a real view on top of the document and input of DocRig, whose sent and refusals lists
// record what the keys led to. The view is a member of the derived class, so it is destroyed
// before the base's objects it was built on.
struct TypingRig : DocRig {
    explicit TypingRig(uint32_t keypad, kvn::consol::ConsoleSettings settings = {})
        : DocRig(24, 80, keypad, settings)
    {
        view = std::make_unique<CHostSessionView>(*doc, input);
        view->resize(800, 480);
        view->InitialUpdate();
        Screen(Blank(), 0);
    }
    void Press(int key, Qt::KeyboardModifiers modifiers, uint32_t keycode, uint32_t keysym, const QString& text = {})
    {
        QKeyEvent down(QEvent::KeyPress, key, modifiers, keycode, keysym, 0, text);
        // sendEvent delivers before it returns, unlike postEvent, so the event may live on the
        // stack and the caller can look at sent straight away.
        QApplication::sendEvent(view.get(), &down);
    }
    void Release(int key, Qt::KeyboardModifiers modifiers, uint32_t keycode, uint32_t keysym)
    {
        QKeyEvent up(QEvent::KeyRelease, key, modifiers, keycode, keysym, 0);
        QApplication::sendEvent(view.get(), &up);
    }
    // Each value carries the key code in its low 16 bits and the modifier flags above them: a
    // Shift+A is 0x00040041.
    std::vector<uint32_t> LParams() const
    {
        std::vector<uint32_t> out;
        for (const Sent& s : sent)
            out.push_back(s.lParam);
        return out;
    }
    std::unique_ptr<CHostSessionView> view;
};

// The presses share one rig and sent is not cleared between them, so the expected sizes add up: 1,
// 2, 3, and still 3 once the session is read-only.
TEST(KeyEventAdapter, TypedKeysReachTheLink)
{
    // Layout 1 (QEL101 US), 3270 keypad (15).
    TypingRig rig(15);
    rig.Press(Qt::Key_unknown, Qt::NoModifier, 0, 0xFD0A);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].id, uint32_t{ACP_INPUT_KEYSTROKE});
    EXPECT_EQ(rig.sent[0].lParam, 0xE220u) << "the PA1 keysym reaches the server as PA1_KEY";
    EXPECT_EQ(rig.sent[0].hAcp, 9u | 1u << 16);

    // This event carries a key and a text as well, two chances for the view to send something; the
    // size of 2 shows that just one of them was taken.
    rig.Press(Qt::Key_A, Qt::ShiftModifier, 38, 'A', QStringLiteral("A"));
    ASSERT_EQ(rig.sent.size(), 2u) << "a character key sends its character once";
    EXPECT_EQ(rig.sent[1].lParam, uint32_t{'A'} | 4u << 16);

    rig.Press(Qt::Key_Return, Qt::NoModifier, 36, 0xFF0D, QStringLiteral("\r"));
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2].lParam & 0xFFFF, 0xE086u) << "the main Enter key is new line";

    // Read-only: the box, nothing sent.
    rig.input.SetReadOnly(true);
    // F3 comes without text and B with it, and each is refused in its own wording, so the checks
    // below depend on the order of these two presses.
    rig.Press(Qt::Key_F3, Qt::NoModifier, 69, 0xFFC0);
    rig.Press(Qt::Key_B, Qt::NoModifier, 56, 'b', QStringLiteral("b"));
    EXPECT_EQ(rig.sent.size(), 3u);
    ASSERT_EQ(rig.refusals.size(), 2u);
    EXPECT_EQ(rig.refusals[0], "Read-Only session. Keyboard input not allowed");
    EXPECT_EQ(rig.refusals[1], "Read Only session, Keyboard input not allowed");
}

// The keys whose codes hang on the keyboard layout, pressed and released as
// X delivers them (a modifier key's press carries the state before it),
// through the view to the link, for every layout on a 3270 console (15) and
// a telnet console (1), with RIGHT_CONTROL_KEY at its default and at ENTER.
// Expected codes follow the coding table's rows.
constexpr uint32_t kShiftFlag = 4u << 16;
constexpr uint32_t kCtrlFlag = 2u << 16;
constexpr uint32_t kAltFlag = 1u << 16;

// Layouts 3, 4 and 6 ignore the remap and go by the keypad type: layout 3 on keypad 15 gives
// 0x2E100. The others send the remapped code with the Ctrl flag, 0x2E084 by default, except that a
// remap to 0xE100 goes out without the flag.
std::vector<uint32_t> RightCtrlExpected(uint32_t layout, uint32_t keypad, uint32_t remap)
{
    if (layout == 3 || layout == 4 || layout == 6)
        return {(keypad == 15 ? 0xE100u : 0xE084u) | kCtrlFlag};
    return {remap == 0xE100 ? 0xE100u : remap | kCtrlFlag};
}

// An empty vector means that the key must send nothing. Layout 5 shows the three cases: nothing
// when plain, 0x4E20C with Shift and 0x1E081 with Alt.
std::vector<uint32_t> PrintScreenExpected(uint32_t layout, uint32_t keypad, Qt::KeyboardModifier modifier)
{
    if (modifier == Qt::NoModifier)
        return layout == 2 ? std::vector<uint32_t>{0xE081} : std::vector<uint32_t>{};
    if (modifier == Qt::ShiftModifier) {
        if (layout == 2)
            return {0xE081 | kShiftFlag};
        if (layout >= 3 && layout <= 6)
            return {0xE20C | kShiftFlag};
        return {};
    }
    // Alt: the keyboard gives the SysRq scan code.
    if (layout == 2)
        return keypad == 15 ? std::vector<uint32_t>{0xE081 | kAltFlag} : std::vector<uint32_t>{};
    if (layout >= 3 && layout <= 6)
        return {0xE081 | kAltFlag};
    return {};
}

// Runs 8 layouts by 2 keypads by 2 remaps, 32 combinations, each with a rig of its own so that no
// keyboard state carries over from one to the next.
TEST(KeyEventAdapter, LayoutKeysFromXEventsReachTheLinkOnce)
{
    App();
    for (uint32_t layout : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 51u}) {
        for (uint32_t keypad : {15u, 1u}) {
            for (uint32_t remap : {0xE084u, 0xE100u}) {
                SCOPED_TRACE("layout " + std::to_string(layout) + " keypad " + std::to_string(keypad) +
                             " RIGHT_CONTROL_KEY " + std::to_string(remap));
                kvn::consol::ConsoleSettings settings;
                settings.keyboardLayout = layout;
                settings.remaps.rightControl = remap;
                TypingRig rig(keypad, settings);
                // Clears the record, presses and releases, and returns what both events sent
                // together. Comparing the whole vector therefore also proves that the release adds
                // nothing. The two modifier sets differ for a Ctrl key: before is what held prior
                // to the press, held is what the release reports.
                auto stroke = [&rig](int key, Qt::KeyboardModifiers before, Qt::KeyboardModifiers held,
                                     uint32_t keycode, uint32_t keysym) {
                    rig.sent.clear();
                    rig.Press(key, before, keycode, keysym);
                    rig.Release(key, held, keycode, keysym);
                    return rig.LParams();
                };
                EXPECT_EQ(stroke(Qt::Key_Control, Qt::NoModifier, Qt::ControlModifier, 105, 0xFFE4),
                          RightCtrlExpected(layout, keypad, remap))
                    << "right Ctrl";
                const uint32_t leftCtrl = (layout == 3 || layout == 4) && keypad == 15 ? 0xE1F0 : 0xE083;
                EXPECT_EQ(stroke(Qt::Key_Control, Qt::NoModifier, Qt::ControlModifier, 37, 0xFFE3),
                          std::vector<uint32_t>{leftCtrl | kCtrlFlag})
                    << "left Ctrl";
                EXPECT_EQ(stroke(Qt::Key_Print, Qt::NoModifier, Qt::NoModifier, 107, 0xFF61),
                          PrintScreenExpected(layout, keypad, Qt::NoModifier))
                    << "Print Screen";
                EXPECT_EQ(stroke(Qt::Key_Print, Qt::ShiftModifier, Qt::ShiftModifier, 107, 0xFF61),
                          PrintScreenExpected(layout, keypad, Qt::ShiftModifier))
                    << "Shift+Print Screen";
                // With Alt held the key arrives under another Qt key and keysym, while its keycode
                // stays 107 as in the two cases above.
                EXPECT_EQ(stroke(Qt::Key_SysReq, Qt::AltModifier, Qt::AltModifier, 107, 0xFF15),
                          PrintScreenExpected(layout, keypad, Qt::AltModifier))
                    << "Alt+Print Screen (Sys_Req)";
                const std::vector<uint32_t> pause =
                    layout <= 4 ? std::vector<uint32_t>{0xE082} : std::vector<uint32_t>{};
                EXPECT_EQ(stroke(Qt::Key_Pause, Qt::NoModifier, Qt::NoModifier, 127, 0xFF13), pause) << "Pause";
                // Keypad Enter has one expected value throughout, with no flags, whatever the
                // layout, the keypad type or the remap of right Ctrl.
                EXPECT_EQ(stroke(Qt::Key_Enter, Qt::KeypadModifier, Qt::KeypadModifier, 104, 0xFF8D),
                          std::vector<uint32_t>{0xE100})
                    << "keypad Enter";
            }
        }
    }
}

} // namespace
