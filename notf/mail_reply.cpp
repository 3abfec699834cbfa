/*
 * Cuts the bytes of a line-based service into lines and gathers the lines of one reply at a time.
 * Feed builds a line and hands it to TakeLine, which keeps what fits and decides whether the reply
 * ends there. Bytes beyond that end wait in m_strPending until Next replays them, so Next or Reset
 * has to run before another reply can be read.
 */
#include "notf/mail_reply.h"

#include <cctype>

namespace {

bool IsContinuation(const std::string& line)
{
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-';
}

} // namespace

bool CMailReplyReader::TakeLine(const std::string& line)
{
    if (m_strReply.size() < kMaxReply)
        m_strReply.append(line, 0, kMaxReply - m_strReply.size());
    if (!IsContinuation(line))
        m_bComplete = true;
    return m_bComplete;
}

bool CMailReplyReader::Feed(std::span<const uint8_t> bytes)
{
    if (m_bComplete) {
        m_strPending.append(bytes.begin(), bytes.end());
        return true;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char ch = static_cast<char>(bytes[i]);
        m_strLine.push_back(ch);
        if (ch == '\n' || m_strLine.size() >= kMaxLine) {
            const std::string line = std::move(m_strLine);
            m_strLine.clear();
            if (TakeLine(line)) {
                m_strPending.append(bytes.begin() + static_cast<std::ptrdiff_t>(i) + 1, bytes.end());
                return true;
            }
        }
    }
    return false;
}

bool CMailReplyReader::FeedEnd()
{
    if (m_bComplete)
        return true;
    if (!m_strLine.empty()) {
        const std::string line = std::move(m_strLine);
        m_strLine.clear();
        TakeLine(line);
    }
    // TakeLine leaves the reply open after a line such as "250-a", but with the connection gone
    // nothing can follow, so any kept byte makes it complete.
    m_bComplete = !m_strReply.empty();
    return m_bComplete;
}

int CMailReplyReader::Code() const
{
    int code = 0;
    for (char ch : m_strReply) {
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            break;
        // At most nine digits count: 99999999 may still grow to 999999999, which fits an int;
        // later digits are passed over.
        if (code < 100000000)
            code = code * 10 + (ch - '0');
    }
    return code;
}

void CMailReplyReader::Next()
{
    m_strReply.clear();
    m_bComplete = false;
    const std::string pending = std::move(m_strPending);
    m_strPending.clear();
    // The pending bytes may hold a whole reply, so Complete can be true right after Next.
    Feed(std::span(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
}

void CMailReplyReader::Reset()
{
    m_strReply.clear();
    m_strLine.clear();
    m_strPending.clear();
    m_bComplete = false;
}
