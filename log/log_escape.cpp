/*
 * Turns raw bytes into printable text for the log, either escaped in place or as a hex dump with
 * offsets.
 */
#include "log/log_escape.h"

#include <cstdio>

namespace kvn {

// maxBytes limits the input, not the text, which can grow to four characters a byte: 41 0A becomes
// A\x0A.
std::string EscapeForLog(std::span<const uint8_t> bytes, size_t maxBytes)
{
    std::string out;
    const size_t n = bytes.size() < maxBytes ? bytes.size() : maxBytes;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (n < bytes.size())
        out += "...";
    return out;
}

std::string HexDump(std::span<const uint8_t> bytes, size_t maxBytes)
{
    std::string out;
    const size_t n = bytes.size() < maxBytes ? bytes.size() : maxBytes;
    for (size_t row = 0; row < n; row += 16) {
        // A row needs 5 + 48 + 2 + 16 characters and the final zero, 72 in all; even a 16-digit
        // offset makes only 84.
        char line[96];
        int o = std::snprintf(line, sizeof line, "%04zX ", row);
        // Missing bytes are padded with blanks so that the text column stays aligned in a short
        // last row.
        for (size_t i = row; i < row + 16; ++i)
            o += i < n ? std::snprintf(line + o, sizeof line - o, " %02X", bytes[i])
                       : std::snprintf(line + o, sizeof line - o, "   ");
        o += std::snprintf(line + o, sizeof line - o, "  ");
        for (size_t i = row; i < row + 16 && i < n; ++i)
            line[o++] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
        line[o] = 0;
        if (!out.empty())
            out += ' ';
        out += line;
    }
    return out;
}

} // namespace kvn
