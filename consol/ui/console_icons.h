#pragma once
// The console frame's icons by keypad type: 410 for telnet and terminal
// consoles (types 1 to 6 and 16), 411 for REXX consoles (13, 14), 412 for
// 3270 consoles (15) and 400 for every other type. They are drawn here (a
// small screen in a case, each kind with its own screen colour and mark),
// so the program ships no image files.
#include <QColor>
#include <QIcon>

#include <cstdint>

namespace kvn::consol {

enum : int { IDI_CONSOLE = 400, IDI_CONSOLE_TERMINAL = 410, IDI_CONSOLE_REXX = 411, IDI_CONSOLE_3270 = 412 };

// The icon id of a keypad type.
int ConsoleIconId(uint32_t keypadType);
// The screen colour of an icon id (what a pixel of its screen shows).
QColor ConsoleIconScreenColor(int iconId);
// The icon of an id, in 16 and 32 pixels.
QIcon ConsoleIcon(int iconId);

} // namespace kvn::consol
