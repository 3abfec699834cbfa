#pragma once
// Escaping of bytes from outside (hosts, peers, clients) before they reach a
// log line: printable ASCII stays, every other byte becomes \xNN and a
// backslash becomes "\\". HexDump gives the classic offset/hex/ASCII layout.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvn {

std::string EscapeForLog(std::span<const uint8_t> bytes, size_t maxBytes = 256);
inline std::string EscapeForLog(std::string_view s, size_t maxBytes = 256)
{
    return EscapeForLog(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), maxBytes);
}
std::string HexDump(std::span<const uint8_t> bytes, size_t maxBytes = 512);

} // namespace kvn
