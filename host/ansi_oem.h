#pragma once
// The server's ANSI character set (code page 1252) to its OEM character set
// (code page 437), one byte at a time, with the best-fit choices the host
// keyboard expects: a letter without an exact OEM form becomes its plain
// letter, anything else without one becomes "?".
#include <cstdint>

uint8_t AnsiToOemChar(uint8_t ansi);
