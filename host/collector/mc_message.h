#pragma once
// The Message Collector's rules for one received block (one receive of at
// most 1997 bytes is one message), its log line and its status text. Pure:
// no socket, thread or clock inside.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

inline constexpr size_t kMcMaxProcessData = 2000;
// A message longer than this is cut before the line end is added.
inline constexpr size_t kMcMaxLineText = 1997;
// The most one receive takes from a connection: the line end always fits
// behind it, so nothing is cut; the rest of a longer send stays in the
// socket and becomes the next message, on a line of its own.
inline constexpr size_t kMcMaxReceive = kMcMaxLineText;
inline constexpr unsigned char kMcContinueLine = 0x05;
inline constexpr int kMcDefaultPort = 1090;

struct McMessage {
    std::string text;        // the bytes to show and log, with any line end
    size_t trailingCrs = 0;  // the run of carriage returns found at the end
    bool continued = false;  // began with 0x05: continues the screen line
    bool truncated = false;  // cut to 1997 bytes before CR LF
};

// Shapes one received block: a trailing run of an even number of CRs is
// dropped; a leading 0x05 is dropped and nothing added; otherwise the text
// is cut to 1997 bytes when longer (the reader never hands on more) and CR LF
// is added. Blocks longer than 2000 bytes are taken as their first 2000.
McMessage ShapeMcMessage(std::string_view received);

// "MM/DD/YY HH:MM:SS " then text and CR LF: the collector's own lines.
std::string FormatMcLogLine(const std::tm& when, std::string_view text);

// The log lines of one shaped message, each with its stamp and CR LF: the
// text (without the line end the rules added) is split at CR LF, bare LF and
// bare CR, a line end at its end adding no empty line, so no sender can start
// a line of its own that looks stamped; a continued message is a line of its
// own too. Each piece goes through McLogText.
std::vector<std::string> FormatMcLogLines(const std::tm& when, const McMessage& message);

// One piece of a message as msgclect.log shows it: complete SGR sequences
// (ESC [ digits and semicolons m, the colours KVN_MC_SEND writes) dropped;
// DEL, every byte below 0x20 but TAB and the UTF-8 forms of the
// bidirectional controls U+200E, U+200F, U+202A-U+202E and U+2066-U+2069
// written as \xNN, so nothing runs in a terminal that shows the file; every
// other byte (a backslash, bytes of 0x80 and above) as received.
std::string McLogText(std::string_view piece);

// "%i current connection%s.  (Since startup: %i)".
std::string McStatusText(int current, int sinceStartup);

} // namespace kvn
