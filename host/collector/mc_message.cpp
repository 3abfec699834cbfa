/*
 * Turns one received block of bytes into a message to show and log, and builds the stamped log
 * lines and the status text. Shaping comes first: it settles the trailing carriage returns, the
 * 0x05 prefix and the line end, and records in McMessage what it found. The log side then uses the
 * continued flag to tell whether a line end was added, splits the text and escapes each piece.
 */
#include "host/collector/mc_message.h"

#include <cstdio>

namespace kvn {

McMessage ShapeMcMessage(std::string_view received)
{
    if (received.size() > kMcMaxProcessData)
        received = received.substr(0, kMcMaxProcessData);
    McMessage out;
    size_t len = received.size();
    // Stopping at len keeps the index from running below zero when the whole block is CRs.
    while (out.trailingCrs < len && received[len - 1 - out.trailingCrs] == '\r')
        ++out.trailingCrs;
    // An odd run stays whole: "HI\r\r" keeps 2 of its 4 bytes, "HI\r\r\r" keeps all 5.
    if (out.trailingCrs != 0 && out.trailingCrs % 2 == 0)
        len -= out.trailingCrs;
    std::string_view kept = received.substr(0, len);
    if (!received.empty() && static_cast<unsigned char>(received[0]) == kMcContinueLine) {
        out.continued = true;
        // An all-CR tail removed above may have taken the 0x05 itself away.
        out.text.assign(kept.empty() ? kept : kept.substr(1));
        // Returning before the cut lets a continuation hold up to 1999 bytes, 2000 less the 0x05.
        return out;
    }
    // Counts what is left after the CRs went: 2000 bytes ending in exactly four CRs leave 1996 and
    // are not cut.
    if (kept.size() > kMcMaxLineText) {
        kept = kept.substr(0, kMcMaxLineText);
        out.truncated = true;
    }
    out.text.reserve(kept.size() + 2);
    out.text.assign(kept);
    out.text += "\r\n";
    return out;
}

namespace {

std::string Stamp(const std::tm& when)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d ", when.tm_mon + 1,
                  when.tm_mday, when.tm_year % 100, when.tm_hour, when.tm_min, when.tm_sec);
    return stamp;
}

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kDel = 0x7F;

// The length of a complete SGR sequence at the start of text, 0 when none.
size_t SgrLength(std::string_view text)
{
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != kEsc || text[1] != '[')
        return 0;
    size_t i = 2;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';'))
        ++i;
    // Without the closing m nothing matches: ESC [ 3 1 m yields 5, ESC [ 2 J yields 0.
    return i < text.size() && text[i] == 'm' ? i + 1 : 0;
}

// The length of the UTF-8 form of a bidirectional control at the start of
// text (3), 0 when none.
size_t BidiLength(std::string_view text)
{
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2)
        return 0;
    // 0xE2 also starts ordinary characters, so the next two bytes decide: E2 80 AE matches, E2 80
    // A2 (a bullet) does not.
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    const bool marks = b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F);      // U+200E, U+200F
    const bool embeds = b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE;       // U+202A-U+202E
    const bool isolates = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;     // U+2066-U+2069
    return marks || embeds || isolates ? 3 : 0;
}

void AppendHex(std::string& out, unsigned char c)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
}

} // namespace

// The text goes in unsplit and unescaped, so a line break inside it would start a line without a
// stamp.
std::string FormatMcLogLine(const std::tm& when, std::string_view text)
{
    std::string line = Stamp(when);
    line += text;
    line += "\r\n";
    return line;
}

std::string McLogText(std::string_view piece)
{
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        const std::string_view rest = piece.substr(i);
        // Must come before the control byte test, which would write the ESC as \x1B and leave
        // "[31m" in the log.
        if (const size_t sgr = SgrLength(rest); sgr != 0) {
            i += sgr;
            continue;
        }
        if (const size_t bidi = BidiLength(rest); bidi != 0) {
            for (size_t k = 0; k < bidi; ++k)
                AppendHex(out, static_cast<unsigned char>(rest[k]));
            i += bidi;
            continue;
        }
        // Where char is signed, a byte of 0x80 or above would otherwise compare below 0x20 and be
        // escaped.
        const auto c = static_cast<unsigned char>(piece[i++]);
        if ((c < 0x20 && c != '\t') || c == kDel)
            AppendHex(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::vector<std::string> FormatMcLogLines(const std::tm& when, const McMessage& message)
{
    std::string_view text = message.text;
    if (!message.continued && text.ends_with("\r\n"))
        text.remove_suffix(2); // the line end the rules added
    const std::string stamp = Stamp(when);
    std::vector<std::string> lines;
    const auto add = [&](std::string_view piece) { lines.push_back(stamp + McLogText(piece) + "\r\n"); };
    size_t begin = 0;
    bool endsWithLineEnd = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            endsWithLineEnd = false;
            continue;
        }
        add(text.substr(begin, i - begin));
        // Takes CR LF as one line end; its LF would otherwise add an empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        begin = i + 1;
        endsWithLineEnd = true;
    }
    // Adds the text after the last line end, and gives an empty message its one stamped line.
    if (!endsWithLineEnd || lines.empty())
        add(text.substr(begin));
    return lines;
}

std::string McStatusText(int current, int sinceStartup)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%i current connection%s.  (Since startup: %i)", current,
                  current == 1 ? "" : "s", sinceStartup);
    return buf;
}

} // namespace kvn
