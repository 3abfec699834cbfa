/*
 * Turns a Qt key event into the keystroke a PC keyboard would report: a Windows virtual key, a
 * set-1 scan code with its extended flag, and the modifiers. The event overload unpacks the event
 * and passes its parts to the other overload, which looks up the virtual key and the scan code
 * separately and then adjusts for Print Screen with Alt and for the keypad. The functions only
 * read constant tables and keep no state, so they can be called in any order. A key with no
 * mapping gives 0 rather than an error.
 */
#include "consol/ui/key_event_adapter.h"

#include <QKeyEvent>

namespace kvn::consol {

namespace {

struct KeysymVk {
    uint32_t keysym;
    uint32_t vk;
};

// Two keysyms, 0xFD17 and 0xFD1B, share virtual key 248, so the table cannot be turned round to
// find a keysym.
constexpr KeysymVk k3270Keys[] = {
    {0xFD05, 245}, {0xFD06, 249}, {0xFD09, 233}, {0xFD0A, 235}, {0xFD0B, 236}, {0xFD0C, 237}, {0xFD0E, 246},
    {0xFD13, 238}, {0xFD15, 243}, {0xFD16, 250}, {0xFD17, 248}, {0xFD19, 244}, {0xFD1B, 248}, {0xFD1C, 234},
};

// Keys whose set-1 code comes with the extended prefix, by evdev code.
struct ExtendedKey {
    uint32_t evdev;
    // The code without its prefix byte; the prefix is carried by the extended flag instead.
    uint32_t scan;
};
// Several codes repeat those of other keys: 0x1C is also the main Enter, so only the extended flag
// tells the two apart.
constexpr ExtendedKey kExtendedKeys[] = {
    {96, 0x1C},  // keypad Enter
    {97, 0x1D},  // right Ctrl
    {98, 0x35},  // keypad slash
    {99, 0x37},  // Print Screen
    {100, 0x38}, // right Alt
    {102, 0x47}, // Home
    {103, 0x48}, // Up
    {104, 0x49}, // Page Up
    {105, 0x4B}, // Left
    {106, 0x4D}, // Right
    {107, 0x4F}, // End
    {108, 0x50}, // Down
    {109, 0x51}, // Page Down
    {110, 0x52}, // Insert
    {111, 0x53}, // Delete
    {125, 0x5B}, // left Windows
    {126, 0x5C}, // right Windows
    {127, 0x5D}, // Menu
};

// Qt names the symbol typed while a virtual key names the key, so both symbols of a key give one
// number: semicolon and colon are both 186. The pairs are those of the US layout.
uint32_t PunctuationVk(int key)
{
    switch (key) {
    case Qt::Key_Semicolon:
    case Qt::Key_Colon: return 186;
    case Qt::Key_Equal:
    case Qt::Key_Plus: return 187;
    case Qt::Key_Comma:
    case Qt::Key_Less: return 188;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: return 189;
    case Qt::Key_Period:
    case Qt::Key_Greater: return 190;
    case Qt::Key_Slash:
    case Qt::Key_Question: return 191;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde: return 192;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft: return 219;
    case Qt::Key_Backslash:
    case Qt::Key_Bar: return 220;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight: return 221;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl: return 222;
    // Shifted digits keep the digit's key.
    case Qt::Key_Exclam: return '1';
    case Qt::Key_At: return '2';
    case Qt::Key_NumberSign: return '3';
    case Qt::Key_Dollar: return '4';
    case Qt::Key_Percent: return '5';
    case Qt::Key_AsciiCircum: return '6';
    case Qt::Key_Ampersand: return '7';
    case Qt::Key_Asterisk: return '8';
    case Qt::Key_ParenLeft: return '9';
    case Qt::Key_ParenRight: return '0';
    default: return 0;
    }
}

// Returns 0 for keys that have no keypad number of their own, such as Enter or the arrows, and the
// caller then goes on to the general table. Digit 5 gives 96 + 5 = 101.
uint32_t KeypadVk(int key)
{
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return 96 + static_cast<uint32_t>(key - Qt::Key_0);
    switch (key) {
    case Qt::Key_Asterisk: return 106;
    case Qt::Key_Plus: return 107;
    case Qt::Key_Minus: return 109;
    case Qt::Key_Period:
    case Qt::Key_Comma: return 110;
    case Qt::Key_Slash: return 111;
    default: return 0;
    }
}

// 12 is Clear, 33 to 40 run from Page Up to Down, and 45 and 46 are Insert and Delete: the keys a
// keypad doubles.
bool IsCursorOrEditingVk(uint32_t vk)
{
    return vk == 12 || (vk >= 33 && vk <= 40) || vk == 45 || vk == 46;
}

} // namespace

uint32_t VirtualKeyOf3270Keysym(uint32_t keysym)
{
    for (const auto& k : k3270Keys)
        if (k.keysym == keysym)
            return k.vk;
    return 0;
}

uint32_t VirtualKeyOf(int key, uint32_t keysym, bool keypad)
{
    // Checked first and final: a keysym in this range that the table lacks gives 0 and is not
    // looked up by its Qt key.
    if (keysym >= 0xFD01 && keysym <= 0xFD1E)
        return VirtualKeyOf3270Keysym(keysym);
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return 'A' + static_cast<uint32_t>(key - Qt::Key_A);
    // Must come before the digits and the punctuation. Otherwise keypad 7 would give '7' instead
    // of 103, and the keypad asterisk would be taken for a shifted 8.
    if (keypad) {
        if (uint32_t vk = KeypadVk(key))
            return vk;
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return '0' + static_cast<uint32_t>(key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return 112 + static_cast<uint32_t>(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Clear: return 12;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return 18;
    case Qt::Key_Pause: return 19;
    case Qt::Key_CapsLock: return 20;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Print:
    case Qt::Key_SysReq: return 44;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Help: return 47;
    case Qt::Key_Meta: return 91;
    case Qt::Key_Menu: return 93;
    case Qt::Key_NumLock: return 144;
    case Qt::Key_ScrollLock: return 145;
    // Symbols come last, and this call also supplies the 0 for an unknown key.
    default: return PunctuationVk(key);
    }
}

ScanCode ScanCodeOfXKeycode(uint32_t keycode)
{
    // X keycodes are evdev codes plus 8, so a smaller value would wrap round in the unsigned
    // subtraction below.
    if (keycode < 8)
        return {};
    const uint32_t evdev = keycode - 8;
    for (const auto& k : kExtendedKeys)
        if (k.evdev == evdev)
            return {k.scan, true};
    // Below 0x59 the evdev code is taken as the set-1 code itself: keycode 38 gives 30, or 0x1E,
    // the A key.
    if (evdev < 0x59)
        return {evdev, false};
    return {};
}

KeyStroke KeyStrokeOf(int qtKey, uint32_t keysym, uint32_t keycode, Qt::KeyboardModifiers modifiers)
{
    KeyStroke k;
    const bool fromKeypad = modifiers.testFlag(Qt::KeypadModifier);
    k.vk = VirtualKeyOf(qtKey, keysym, fromKeypad);
    // The scan code comes from the keycode alone, so it names the physical key whatever symbol the
    // layout gives it.
    const ScanCode scan = ScanCodeOfXKeycode(keycode);
    k.scanCode = scan.code;
    k.extended = scan.extended;
    // Right Ctrl stays virtual key 17: its extended flag tells it from the
    // left one, as the PC keyboard reports it.
    // Alt with Print Screen is the keyboard's SysRq code (0x54, not extended).
    if (k.vk == 44 && modifiers.testFlag(Qt::AltModifier) && scan.code == 0x37) {
        // Both fields change together, since Print Screen was looked up as 0x37 with the extended
        // flag set.
        k.scanCode = 0x54;
        k.extended = false;
    }
    // A cursor or editing key of the keypad (NumLock off) is not extended.
    k.keypad = fromKeypad && !scan.extended && IsCursorOrEditingVk(k.vk);
    k.shift = modifiers.testFlag(Qt::ShiftModifier);
    k.ctrl = modifiers.testFlag(Qt::ControlModifier);
    k.alt = modifiers.testFlag(Qt::AltModifier);
    return k;
}

KeyStroke KeyStrokeOf(const QKeyEvent& event)
{
    // On X11, Qt's native virtual key is the keysym and its native scan code is the X keycode,
    // which are the values the lookups expect.
    return KeyStrokeOf(event.key(), event.nativeVirtualKey(), event.nativeScanCode(), event.modifiers());
}

} // namespace kvn::consol
