#pragma once
// The console's view of the operator's keyboard under Qt: a QKeyEvent (Qt
// key, native virtual key = X keysym, native scan code = X keycode,
// modifiers) becomes the KeyStroke the key coding takes: a Windows
// virtual-key number, a PC set-1 scan code with its extended flag, the
// keypad flag and the modifiers.
//
// X keysyms of the 3270 keys and the virtual keys they become:
//
//   keysym  X name            virtual key  code without modifiers
//   0xFD05  3270_BackTab      245          back tab 0xE228
//   0xFD06  3270_EraseEOF     249          erase EOF (3270 layouts)
//   0xFD09  3270_Quit         233          0xE1F0
//   0xFD0A  3270_PA1          235          PA1 0xE220 (Shift: dup, Alt: alternate PA1)
//   0xFD0B  3270_PA2          236          PA2 0xE221
//   0xFD0C  3270_PA3          237          PA3 0xE222
//   0xFD0E  3270_Attn         246          attention 0xE206
//   0xFD13  3270_Ident        238          work-station control 0xE203
//   0xFD15  3270_Copy         243          auto 0xE20F (Shift: copy)
//   0xFD16  3270_Play         250          play (layouts 3 and 4)
//   0xFD17  3270_Setup        248          ExSel 0xE204 (Alt: setup)
//   0xFD19  3270_ChangeScreen 244          zoom 0xE210
//   0xFD1B  3270_ExSelect     248          ExSel 0xE204
//   0xFD1C  3270_CursorSelect 234          0xE208 (Alt: cursor select)
//
// The other keysyms of the range (0xFD01-0xFD04, 0xFD07, 0xFD08, 0xFD0D,
// 0xFD0F-0xFD12, 0xFD14, 0xFD18, 0xFD1A, 0xFD1D, 0xFD1E) have no virtual key
// of their own and give 0 (their characters, if any, arrive as text).
//
// Scan codes: an X keycode minus 8 is the evdev code, which equals the
// set-1 scan code below 0x59; the keys of the separate cursor block, right
// Ctrl, right Alt, keypad Enter, keypad slash and Print Screen carry their
// set-1 code with the extended flag. Right Ctrl is virtual key 17 with the
// extended flag (the coding's right-Ctrl rows); Print Screen with Alt is
// the SysRq code 0x54 without it.
#include "consol/key_coding.h"

#include <Qt>
#include <cstdint>

class QKeyEvent;

namespace kvn::consol {

// The virtual key of a 3270 keysym (0xFD01-0xFD1E); 0 for any other.
uint32_t VirtualKeyOf3270Keysym(uint32_t keysym);

// The Windows virtual-key number of a Qt key (keypad: the key came from the
// numeric keypad), or of its keysym when that is a 3270 key; 0 when none.
uint32_t VirtualKeyOf(int qtKey, uint32_t keysym, bool keypad);

// The set-1 scan code of an X keycode with its extended flag; 0 when the
// keycode has none.
struct ScanCode {
    uint32_t code = 0;
    bool extended = false;
};
ScanCode ScanCodeOfXKeycode(uint32_t keycode);

// The whole stroke of a key event.
KeyStroke KeyStrokeOf(int qtKey, uint32_t keysym, uint32_t keycode, Qt::KeyboardModifiers modifiers);
KeyStroke KeyStrokeOf(const QKeyEvent& event);

} // namespace kvn::consol
