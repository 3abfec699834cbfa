#pragma once
// CMailReplyReader: one reply of a line-based service (SMTP, SNPP) as its
// bytes arrive. A reply is one or more lines, each ended by LF (CR LF on the
// wire); a line of three digits and "-" is followed by another line, any
// other line ends the reply. What arrives after the end of a reply is kept
// for the next one. The reply's bytes are kept as they came, line ends
// included, cut at kMaxReply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class CMailReplyReader {
public:
    static constexpr size_t kMaxReply = 1024;
    // A line longer than this without its end is no reply: the reply
    // ends there (the kept bytes are what came).
    static constexpr size_t kMaxLine = 4096;

    // Feeds received bytes; true once a whole reply is there. Bytes after
    // the reply's end stay for the next reply.
    bool Feed(std::span<const uint8_t> bytes);
    // The connection ended: whatever arrived is the reply (true when there
    // is something).
    bool FeedEnd();
    bool Complete() const { return m_bComplete; }

    // The reply as it came (at most kMaxReply bytes).
    const std::string& Reply() const { return m_strReply; }
    // The decimal number at the start of the reply, 0 when it does not start
    // with a digit.
    int Code() const;

    // Starts the next reply with the bytes kept after the last one.
    void Next();
    // Forgets everything (a new connection).
    void Reset();

private:
    bool TakeLine(const std::string& line);

    std::string m_strReply;   // what the reply kept
    std::string m_strLine;    // the line being read
    std::string m_strPending; // bytes that came after the reply's end
    bool m_bComplete = false;
};
