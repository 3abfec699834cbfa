/*
 * Counts early ends per source and turns them into penalties stored as end times, which are
 * compared with the clock, so no timer has to lift them. NoteEnd does the writing: it finds or
 * makes the source's record, may penalise it, then counts the penalised addresses of the same
 * prefix and may penalise that too. PenaltyOf only looks up and does not refresh a source's place
 * in the recency order. A source can stand in three tables at once (records, recency list,
 * penalised by prefix), which SourceFor keeps in step when it evicts. The private helpers that
 * touch this state expect m_lock to be held.
 */
#include "svrcom/stranger_penalties.h"

#include "platform/tcp_socket.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

CStrangerPenalties::CStrangerPenalties(Limits limits, const kvn::Clock* clock)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_limits(limits)
{
}

void CStrangerPenalties::SetLimits(Limits limits)
{
    std::lock_guard lock(m_lock);
    m_limits = limits;
}

CStrangerPenalties::Limits CStrangerPenalties::GetLimits() const
{
    std::lock_guard lock(m_lock);
    return m_limits;
}

std::string CStrangerPenalties::PrefixOf(const std::string& source)
{
    if (!source.starts_with("ip "))
        return {};
    const std::string address = source.substr(3);
    kvn::AddressPrefix parsed;
    if (address.find('/') != std::string::npos || !kvn::ParseAddressPrefix(address, &parsed))
        return {};
    const std::array<uint8_t, 16>& b = parsed.bytes;
    char text[64];
    // Ten zero bytes and then FF FF mark an IPv4 address carried in IPv6 form, whose four bytes
    // are b[12] to b[15]. Without this case such addresses would all fall into the one prefix
    // 0:0:0:0::/64.
    if (std::all_of(b.begin(), b.begin() + 10, [](uint8_t byte) { return byte == 0; }) && b[10] == 0xFF &&
        b[11] == 0xFF)
        std::snprintf(text, sizeof text, "ip %u.%u.%u.0/24", b[12], b[13], b[14]);
    else
        std::snprintf(text, sizeof text, "ip %x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3],
                      b[4] << 8 | b[5], b[6] << 8 | b[7]);
    return text;
}

CStrangerPenalties::Source& CStrangerPenalties::SourceFor(const std::string& source)
{
    if (auto it = m_sources.find(source); it != m_sources.end()) {
        // splice moves the list node without copying it, so the stored iterator stays valid.
        m_recency.splice(m_recency.begin(), m_recency, it->second.use);
        return it->second;
    }
    if (m_sources.size() >= kMaxSources) {
        // This refers to the string inside the list node, so the node is popped last, after both
        // maps have been searched with it.
        const std::string& oldest = m_recency.back();
        if (auto byPrefix = m_penalisedByPrefix.find(PrefixOf(oldest)); byPrefix != m_penalisedByPrefix.end()) {
            byPrefix->second.erase(oldest);
            if (byPrefix->second.empty())
                m_penalisedByPrefix.erase(byPrefix);
        }
        m_sources.erase(oldest);
        m_recency.pop_back();
    }
    m_recency.push_front(source);
    Source& made = m_sources[source];
    made.use = m_recency.begin();
    return made;
}

std::chrono::seconds CStrangerPenalties::Penalise(Record& rec, kvn::TimePoint now) const
{
    // Ten minutes without being penalised: it starts from the first again.
    if (rec.repeats > 0 && now - rec.until >= kForgetAfter)
        rec.repeats = 0;
    // Doubling starts from the current first penalty each time: with 10 s and 3 repeats it goes
    // 20, 40, 80. At 6 repeats 640 is cut to 600, and the loop stops at the cap, so the length
    // cannot overflow.
    std::chrono::seconds length = std::min<std::chrono::seconds>(m_limits.first, kLongestPenalty);
    for (int n = 0; n < rec.repeats && length < kLongestPenalty; ++n)
        length = std::min<std::chrono::seconds>(length * 2, kLongestPenalty);
    ++rec.repeats;
    rec.lastPenalty = now;
    rec.until = now + length;
    return length;
}

size_t CStrangerPenalties::CountPenalised(const std::string& prefix, const std::string& source,
                                          kvn::TimePoint until, kvn::TimePoint now)
{
    std::map<std::string, kvn::TimePoint>& penalised = m_penalisedByPrefix[prefix];
    penalised[source] = until;
    // An entry ending exactly now is dropped, in line with PenaltyOf, which treats until <= now as
    // over.
    std::erase_if(penalised, [now](const auto& entry) { return entry.second <= now; });
    return penalised.size();
}

std::vector<CStrangerPenalties::Given> CStrangerPenalties::NoteEnd(const std::string& source)
{
    std::vector<Given> given;
    if (source.empty())
        return given;
    std::lock_guard lock(m_lock);
    if (m_limits.ends <= 0)
        return given;
    const kvn::TimePoint now = m_clock.now();
    Record& rec = SourceFor(source).record;
    // The window is fixed, not sliding: ends at 0 s and 59 s count together, one at 60 s opens a
    // new window.
    if (rec.ends == 0 || now - rec.windowStart >= kMinute) {
        rec.windowStart = now;
        rec.ends = 0;
    }
    if (++rec.ends < m_limits.ends)
        return given;
    // The next penalty needs a full set of ends again, in a window opened by the next end.
    rec.ends = 0;
    given.push_back({source, Penalise(rec, now), false});
    const std::string prefix = PrefixOf(source);
    if (prefix.empty() || CountPenalised(prefix, source, rec.until, now) < kPrefixAddresses)
        return given;
    Record& whole = m_prefixes[prefix];
    if (whole.until > now)
        return given; // the prefix is penalised already
    given.push_back({prefix, Penalise(whole, now), true});
    // The limit is 65536 / 16 = 4096 prefixes.
    if (m_prefixes.size() > kMaxSources / kPrefixAddresses) {
        // The prefixes whose penalties are over and forgotten go first, then
        // the one penalised longest ago.
        std::erase_if(m_prefixes, [now](const auto& entry) {
            return now - entry.second.until >= kForgetAfter;
        });
        while (m_prefixes.size() > kMaxSources / kPrefixAddresses) {
            const auto oldest = std::min_element(m_prefixes.begin(), m_prefixes.end(), [](const auto& a, const auto& b) {
                return a.second.lastPenalty < b.second.lastPenalty;
            });
            m_prefixes.erase(oldest);
        }
    }
    return given;
}

std::optional<std::chrono::seconds> CStrangerPenalties::PenaltyOf(const std::string& source)
{
    if (source.empty())
        return std::nullopt;
    std::lock_guard lock(m_lock);
    const kvn::TimePoint now = m_clock.now();
    kvn::TimePoint until = now;
    if (const auto it = m_sources.find(source); it != m_sources.end())
        until = std::max(until, it->second.record.until);
    // While no prefix has a record, the address need not be parsed at each accept.
    if (!m_prefixes.empty())
        if (const auto it = m_prefixes.find(PrefixOf(source)); it != m_prefixes.end())
            until = std::max(until, it->second.until);
    if (until <= now)
        return std::nullopt;
    // Rounded up, so a penalty with 200 ms left reads as 1 s and not as 0.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

size_t CStrangerPenalties::SourceCount() const
{
    std::lock_guard lock(m_lock);
    return m_sources.size();
}
