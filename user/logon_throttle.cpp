#include "user/logon_throttle.h"

#include <algorithm>
#include <utility>

CLogonThrottle::CLogonThrottle(std::chrono::seconds firstDelay)
    : m_firstDelay(std::chrono::duration_cast<std::chrono::milliseconds>(firstDelay))
{
}

void CLogonThrottle::SetFirstDelay(std::chrono::seconds firstDelay)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_firstDelay = std::chrono::duration_cast<std::chrono::milliseconds>(firstDelay);
}

bool CLogonThrottle::Enabled() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_firstDelay.count() > 0;
}

std::chrono::milliseconds CLogonThrottle::DelayAfter(int failures) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Delay(failures);
}

std::chrono::milliseconds CLogonThrottle::Delay(int failures) const
{
    if (failures <= 0 || m_firstDelay.count() <= 0)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = m_firstDelay;
    for (int n = 1; n < failures && delay < kLongestDelay; ++n)
        delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, kLongestDelay);
}

std::string CLogonThrottle::PairKey(const Keys& keys)
{
    return keys.userId + "\n" + keys.source;
}

CLogonThrottle::Record& CLogonThrottle::RecordFor(const std::string& key)
{
    auto it = m_records.find(key);
    if (it != m_records.end())
        return it->second;
    if (m_records.size() >= kMaxKeys) {
        auto oldest = std::min_element(m_records.begin(), m_records.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        m_records.erase(oldest);
    }
    return m_records[key];
}

kvn::TimePoint CLogonThrottle::DueLocked(const Keys& keys, kvn::TimePoint now) const
{
    kvn::TimePoint due = now;
    for (const std::string& key : {keys.source, PairKey(keys)}) {
        const auto it = m_records.find(key);
        if (it != m_records.end() && it->second.failures > 0)
            due = std::max(due, it->second.lastFailure + Delay(it->second.failures));
    }
    return due;
}

CLogonThrottle::Turn CLogonThrottle::Join(const Keys& keys, kvn::TimePoint now, Wake wake)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Turn turn;
    turn.ticket = m_nextTicket++;
    Line& line = m_lines[keys.source];
    line.push_back(Try{turn.ticket, keys, std::move(wake)});
    m_sources[turn.ticket] = keys.source;
    if (line.size() == 1)
        turn.due = DueLocked(keys, now);
    return turn;
}

std::optional<kvn::TimePoint> CLogonThrottle::Due(Ticket ticket, kvn::TimePoint now)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto source = m_sources.find(ticket);
    if (source == m_sources.end())
        return std::nullopt;
    const auto line = m_lines.find(source->second);
    if (line == m_lines.end() || line->second.front().ticket != ticket)
        return std::nullopt;
    return DueLocked(line->second.front().keys, now);
}

std::optional<std::string> CLogonThrottle::RemoveLocked(Ticket ticket)
{
    const auto source = m_sources.find(ticket);
    if (source == m_sources.end())
        return std::nullopt;
    const std::string key = source->second;
    m_sources.erase(source);
    const auto lineIt = m_lines.find(key);
    if (lineIt == m_lines.end())
        return std::nullopt;
    Line& line = lineIt->second;
    const bool wasFirst = line.front().ticket == ticket;
    std::erase_if(line, [ticket](const Try& t) { return t.ticket == ticket; });
    if (line.empty()) {
        m_lines.erase(lineIt);
        return std::nullopt;
    }
    if (!wasFirst)
        return std::nullopt;
    return key;
}

void CLogonThrottle::WakeFirst(const std::string& source, kvn::TimePoint now)
{
    for (;;) {
        Wake wake;
        Ticket ticket = 0;
        kvn::TimePoint due{};
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto line = m_lines.find(source);
            if (line == m_lines.end())
                return;
            // The next try's delay counts from the failures on record now.
            ticket = line->second.front().ticket;
            wake = line->second.front().wake;
            due = DueLocked(line->second.front().keys, now);
        }
        if (!wake || wake(due))
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!RemoveLocked(ticket))
            return;
    }
}

void CLogonThrottle::Answered(Ticket ticket, bool success, kvn::TimePoint at)
{
    std::optional<std::string> next;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto source = m_sources.find(ticket);
        const auto line = source == m_sources.end() ? m_lines.end() : m_lines.find(source->second);
        if (line != m_lines.end()) {
            const auto it = std::find_if(line->second.begin(), line->second.end(),
                                         [ticket](const Try& t) { return t.ticket == ticket; });
            if (it != line->second.end()) {
                const Keys keys = it->keys;
                for (const std::string& key : {keys.source, PairKey(keys)}) {
                    if (success) {
                        m_records.erase(key);
                        continue;
                    }
                    Record& record = RecordFor(key);
                    record.failures = std::min(record.failures + 1, 64);
                    record.lastFailure = at;
                }
            }
        }
        next = RemoveLocked(ticket);
    }
    if (next)
        WakeFirst(*next, at);
}

void CLogonThrottle::Leave(Ticket ticket, kvn::TimePoint now)
{
    std::optional<std::string> next;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        next = RemoveLocked(ticket);
    }
    if (next)
        WakeFirst(*next, now);
}

size_t CLogonThrottle::KeyCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.size();
}

size_t CLogonThrottle::InLine(const std::string& source) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_lines.find(source);
    return it == m_lines.end() ? 0 : it->second.size();
}
