#pragma once

// The stamp in the names of the copies logs keep of earlier files:
// "yyyymmdd-hhmmss", as the server's local time gives it.

#include <algorithm>
#include <cstddef>
#include <string>

namespace kvn {

inline constexpr size_t kCopyStampLength = 15;

// Whether text holds count digits from from (false past its end).
inline bool AllDigits(const std::string& text, size_t from, size_t count)
{
    return from <= text.size() && count <= text.size() - from &&
           std::all_of(text.begin() + static_cast<long>(from), text.begin() + static_cast<long>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Whether text begins with a copy's stamp.
inline bool StartsWithCopyStamp(const std::string& text)
{
    return text.size() >= kCopyStampLength && AllDigits(text, 0, 8) && text[8] == '-' && AllDigits(text, 9, 6);
}

} // namespace kvn
