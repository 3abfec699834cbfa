#pragma once
// The console's code pages: screen cells hold OEM (code page 437) bytes. The
// view draws each byte as its Unicode glyph from Cp437ToUnicode (the control
// range 1-31 and 127 as the PC's graphic glyphs, 0 as a blank), copy puts the
// same characters on the clipboard, and paste turns clipboard characters
// into ANSI (code page 1252) bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::consol {

// The Unicode character of an OEM byte as the console shows it.
char32_t Cp437ToUnicode(uint8_t oem);

// Appends the UTF-8 form of a character.
void AppendUtf8(std::string& out, char32_t c);

// The code page 1252 byte of a character; '?' for one the code page lacks.
uint8_t UnicodeToCp1252(char32_t c);

// The characters of a UTF-8 text; a malformed sequence gives one U+FFFD.
std::u32string DecodeUtf8(std::string_view text);

} // namespace kvn::consol
