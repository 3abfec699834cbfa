#pragma once
// Key coding of a console: a key of the operator's keyboard, given as a
// Windows virtual-key number with its PC set-1 scan code (the GUI maps its
// key events onto them), becomes a 16-bit ACP key code and modifier flags
// (4 Shift, 2 Ctrl, 1 Alt). Everything here is a pure function of its
// arguments; the console's input state (key counter, last Shift, read-only
// refusals) is CConsoleInput's.
#include <cstdint>
#include <optional>

namespace kvn::consol {

// Modifier flags of a keystroke (the high half of its lParam).
enum : uint16_t {
    KEY_FLAG_ALT = 1,
    KEY_FLAG_CTRL = 2,
    KEY_FLAG_SHIFT = 4,
};

// Keyboard layouts of the client's keyboard settings.
enum : uint32_t {
    KEYBOARD_QEL101_US = 1,
    KEYBOARD_QEL3270A_US = 2,
    KEYBOARD_QEL3270B_US = 3,
    KEYBOARD_HOBTYPE7_US = 4,
    KEYBOARD_KB3270_US = 5,
    KEYBOARD_KB3270A_US = 6,
    KEYBOARD_LAPTOP85A_US = 7,
    KEYBOARD_QEL106_JP = 51,
};

// The five keys the client profile remaps (NEW_LINE_KEY and so on).
struct KeyRemaps {
    uint32_t newLine = 0xE086;
    uint32_t enter = 0xE100;
    uint32_t rightControl = 0xE084;
    uint32_t pageUp = 0xE0C4;
    uint32_t pageDown = 0xE0C5;
};

// One key going down.
struct KeyStroke {
    uint32_t vk = 0;        // Windows virtual-key number
    uint32_t scanCode = 0;  // PC set-1 scan code (0x2A left Shift, 0x36 right)
    bool extended = false;  // cursor block, right Ctrl, keypad Enter, keypad /
    bool keypad = false;    // a cursor or editing key of the numeric keypad (NumLock off)
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// What the console's session and settings add.
struct KeyContext {
    uint32_t layout = KEYBOARD_QEL101_US;
    uint32_t hostLanguage = 2;
    uint32_t keypadType = 0;
    bool shiftCodes = false;     // options word bit 0: left and right Shift send codes
    uint32_t lastShiftScan = 0;  // scan code of the last Shift sent
    KeyRemaps remaps;
};

struct KeyCode {
    uint16_t code = 0;   // 0: no ACP translation (the character comes later)
    uint16_t flags = 0;
    uint32_t lastShiftScan = 0; // the context's value, or the Shift just coded
};

// The key's code and flags.
KeyCode VkToAcp(const KeyStroke& key, const KeyContext& context);

// Virtual key 255 (a key Windows has no number for) by its scan code: with
// host language 2 and layout 2, 15 is Tab (9) and 57 Space (32); else 0.
uint32_t ScanCodeToVk(uint32_t scanCode, uint32_t hostLanguage, uint32_t layout);

// Flags of a character message: Shift 4; Ctrl 2 unless Alt is down; Alt 1
// unless Ctrl is down (AltGr gives neither).
uint16_t CharacterFlags(bool shift, bool ctrl, bool alt);

// Whether Map3270Char applies: a 3270 console (keypad 15) with a 3270
// keyboard layout (2 to 6).
bool Uses3270CharMap(uint32_t keypadType, uint32_t layout);
// A character (OEM byte) typed on such a console, by the virtual key of the
// last key-down; 0 means nothing is sent.
uint32_t Map3270Char(uint32_t character, uint32_t lastVk, uint32_t layout, bool shift);

// The code of a keypad menu command (3270 42786-42816, HP 42778-42782,
// Tandem 42817-42818), none for another id.
std::optional<uint16_t> MenuKeyCode(uint32_t commandId);

// Virtual keys the console codes with Alt held (all others go to the
// window's default processing).
bool IsCodedAltKey(uint32_t vk);

} // namespace kvn::consol
