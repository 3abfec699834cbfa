#pragma once
// The Message Collector's rules for one received block (one receive of at
// most 1997 bytes is one message), its log line and its status text. Pure:
// no socket, thread or clock inside.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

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

// "MM/DD/YY HH:MM:SS " then text and CR LF, or, with an empty text, the
// received message as it stands (it brings its own line end).
std::string FormatMcLogLine(const std::tm& when, std::string_view text,
                            std::string_view received);

// "%i current connection%s.  (Since startup: %i)".
std::string McStatusText(int current, int sinceStartup);

} // namespace kvn
