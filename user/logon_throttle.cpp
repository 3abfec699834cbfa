#include "user/logon_throttle.h"

#include <algorithm>

CLogonThrottle::CLogonThrottle(std::chrono::seconds firstDelay)
    : m_firstDelay(std::chrono::duration_cast<std::chrono::milliseconds>(firstDelay))
{
}

void CLogonThrottle::SetFirstDelay(std::chrono::seconds firstDelay)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_firstDelay = std::chrono::duration_cast<std::chrono::milliseconds>(firstDelay);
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

CLogonThrottle::Entry& CLogonThrottle::EntryFor(const std::string& key)
{
    auto it = m_entries.find(key);
    if (it != m_entries.end())
        return it->second;
    if (m_entries.size() >= kMaxKeys) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        m_entries.erase(oldest);
    }
    return m_entries[key];
}

kvn::TimePoint CLogonThrottle::AnswerTime(const Keys& keys, kvn::TimePoint now)
{
    std::lock_guard<std::mutex> lock(m_lock);
    kvn::TimePoint at = now;
    for (const std::string* key : {&keys.userId, &keys.origin}) {
        auto it = key->empty() ? m_entries.end() : m_entries.find(*key);
        if (it != m_entries.end())
            at = std::max(at, it->second.notBefore);
    }
    // The next attempt with a key that has failed waits behind this one.
    for (const std::string* key : {&keys.userId, &keys.origin}) {
        auto it = key->empty() ? m_entries.end() : m_entries.find(*key);
        if (it != m_entries.end() && it->second.failures > 0)
            it->second.notBefore = std::max(it->second.notBefore, at + Delay(it->second.failures));
    }
    return at;
}

void CLogonThrottle::Answered(const Keys& keys, bool success, kvn::TimePoint at)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const std::string* key : {&keys.userId, &keys.origin}) {
        if (key->empty())
            continue;
        if (success) {
            m_entries.erase(*key);
            continue;
        }
        Entry& entry = EntryFor(*key);
        entry.failures = std::min(entry.failures + 1, 64);
        entry.notBefore = std::max(entry.notBefore, at + Delay(entry.failures));
        entry.lastFailure = at;
    }
}

size_t CLogonThrottle::KeyCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}
