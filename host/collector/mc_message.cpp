#include "host/collector/mc_message.h"

#include <cstdio>

namespace kvn {

McMessage ShapeMcMessage(std::string_view received)
{
    if (received.size() > kMcMaxProcessData)
        received = received.substr(0, kMcMaxProcessData);
    McMessage out;
    size_t len = received.size();
    while (out.trailingCrs < len && received[len - 1 - out.trailingCrs] == '\r')
        ++out.trailingCrs;
    if (out.trailingCrs != 0 && out.trailingCrs % 2 == 0)
        len -= out.trailingCrs;
    std::string_view kept = received.substr(0, len);
    if (!received.empty() && static_cast<unsigned char>(received[0]) == kMcContinueLine) {
        out.continued = true;
        // An all-CR tail removed above may have taken the 0x05 itself away.
        out.text.assign(kept.empty() ? kept : kept.substr(1));
        return out;
    }
    if (kept.size() > kMcMaxLineText) {
        kept = kept.substr(0, kMcMaxLineText);
        out.truncated = true;
    }
    out.text.reserve(kept.size() + 2);
    out.text.assign(kept);
    out.text += "\r\n";
    return out;
}

std::string FormatMcLogLine(const std::tm& when, std::string_view text,
                            std::string_view received)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d ", when.tm_mon + 1,
                  when.tm_mday, when.tm_year % 100, when.tm_hour, when.tm_min, when.tm_sec);
    std::string line(stamp);
    if (text.empty()) {
        line += received;
    } else {
        line += text;
        line += "\r\n";
    }
    return line;
}

std::string McStatusText(int current, int sinceStartup)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%i current connection%s.  (Since startup: %i)", current,
                  current == 1 ? "" : "s", sinceStartup);
    return buf;
}

} // namespace kvn
