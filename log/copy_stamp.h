#pragma once

// The stamp in the names of the copies logs keep of earlier files:
// "yyyymmdd-hhmmss", as the server's local time gives it.

#include "platform/server_zone.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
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

// The stamp of when, in the server's local time.
inline std::string FormatCopyStamp(std::time_t when)
{
    std::tm local{};
    ServerLocalTime(when, local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

// Whether text begins with a copy's stamp.
inline bool StartsWithCopyStamp(const std::string& text)
{
    return text.size() >= kCopyStampLength && AllDigits(text, 0, 8) && text[8] == '-' && AllDigits(text, 9, 6);
}

} // namespace kvn
