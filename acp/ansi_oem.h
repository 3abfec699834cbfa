#pragma once
// The one table between the ANSI character set (code page 1252) and the OEM
// character set (code page 437), one byte at a time; server and client both
// convert through it.
//
// ANSI to OEM keeps the best-fit choices the host keyboard expects: a letter
// without an exact OEM form becomes its plain letter, anything else without
// one becomes "?". OEM to ANSI is the exact mapping of the two code pages:
// an OEM character without an ANSI form (the line and block drawing
// characters 0xB0 to 0xDF, most Greek letters, the mathematical signs)
// becomes "?". The lower half (0x00 to 0x7F) is the same in both sets.
#include <cstdint>

uint8_t AnsiToOemChar(uint8_t ansi);
uint8_t OemToAnsiChar(uint8_t oem);
