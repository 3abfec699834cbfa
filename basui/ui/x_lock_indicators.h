#pragma once
// The X server's Caps Lock, Num Lock and Scroll Lock indicators through the
// display Qt's X platform opened (XKB). Kept apart so the X headers' macros
// reach no other file.

// False when the program does not run on an X display or XKB does not
// answer; the three states otherwise.
bool ReadXLockIndicators(bool& caps, bool& num, bool& scroll);
