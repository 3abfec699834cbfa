#pragma once
// CStrangerPenalties: sources that churn are closed at accept for a while.
//
// A stranger's connection (its source not known, svrcom/known_sources.h)
// that ends before its logon is answered, however it ends, is one end of
// its source. After `ends` of them within a minute (the minute from the
// first of them) the source is penalised: its connections are closed at
// accept for the first penalty, doubling at each repeat up to
// kLongestPenalty; a source whose last penalty ended kForgetAfter ago
// starts again from the first. When kPrefixAddresses addresses of one prefix
// (IPv4 /24, IPv6 /64) are under penalty at once, the prefix is penalised
// the same way, so every stranger of it is closed at accept.
//
// At most kMaxSources sources are remembered, the one touched longest ago
// dropped first; prefixes are kept while their addresses are.
//
// Thread-safe (the listeners ask at accept, the handlers' ends note); the
// clock is injected (a manual one in tests).
#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CStrangerPenalties {
public:
    static constexpr std::chrono::seconds kMinute{60};
    static constexpr std::chrono::seconds kLongestPenalty{600};
    static constexpr std::chrono::seconds kForgetAfter{600};
    static constexpr size_t kPrefixAddresses = 16;
    static constexpr size_t kMaxSources = 65536;

    struct Limits {
        int ends = 20;                          // ends a minute before a penalty; 0: never
        std::chrono::seconds first{10};         // the first penalty
    };
    // A penalty just given.
    struct Given {
        std::string who;                // the source, or the prefix ("ip 10.1.2.0/24")
        std::chrono::seconds length{0};
        bool prefix = false;
    };

    // clock: the steady clock when null.
    explicit CStrangerPenalties(Limits limits, const kvn::Clock* clock = nullptr);
    CStrangerPenalties(const CStrangerPenalties&) = delete;
    CStrangerPenalties& operator=(const CStrangerPenalties&) = delete;

    void SetLimits(Limits limits);
    Limits GetLimits() const;

    // A stranger's connection from source ended before its logon was
    // answered. The penalties it gave (its source's and perhaps its
    // prefix's), for the caller's lines.
    std::vector<Given> NoteEnd(const std::string& source);
    // How long connections from source are still closed at accept (its own
    // penalty or its prefix's), or none.
    std::optional<std::chrono::seconds> PenaltyOf(const std::string& source);

    // The prefix a source's address belongs to ("ip 10.1.2.0/24",
    // "ip 2001:db8:0:1::/64"); empty for a source without one (a pipe
    // account, an address that cannot be read).
    static std::string PrefixOf(const std::string& source);

    size_t SourceCount() const;

private:
    struct Record {
        kvn::TimePoint windowStart{};
        int ends = 0;
        int repeats = 0; // penalties in a row, forgotten after kForgetAfter without one
        kvn::TimePoint lastPenalty{};
        kvn::TimePoint until{};
    };
    struct Source {
        Record record;
        std::list<std::string>::iterator use; // in m_recency
    };

    // Under m_lock: gives rec its next penalty from now; its length.
    std::chrono::seconds Penalise(Record& rec, kvn::TimePoint now) const;
    // Under m_lock: the prefix's addresses under penalty now, counting
    // source's from now until `until`.
    size_t CountPenalised(const std::string& prefix, const std::string& source, kvn::TimePoint until,
                          kvn::TimePoint now);
    Source& SourceFor(const std::string& source);

    const kvn::Clock& m_clock;
    mutable std::mutex m_lock; // everything below
    Limits m_limits;
    std::unordered_map<std::string, Source> m_sources;
    std::list<std::string> m_recency; // most recently touched first
    std::unordered_map<std::string, Record> m_prefixes;
    // Per prefix: its addresses under penalty and until when.
    std::unordered_map<std::string, std::map<std::string, kvn::TimePoint>> m_penalisedByPrefix;
};
