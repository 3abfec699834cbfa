#pragma once
// CLogonThrottle: what a failed logon costs the next one. After a failed
// logon the next answer to a logon for the same user id, or from the same
// client address (a pipe client: the same user id of the machine), waits:
// the first delay after one failure, doubled with every further failure up
// to 30 s; a successful logon forgets both. Attempts made at the same time
// are answered one after another, each a delay apart, so opening many
// connections at once does not pay either.
//
// Thread-safe: every user thread asks and reports; the users manager owns
// the one throttle of the server.
#include "platform/clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class CLogonThrottle {
public:
    static constexpr std::chrono::seconds kLongestDelay{30};
    // Keys remembered at most; beyond it the one failed longest ago goes.
    static constexpr size_t kMaxKeys = 10000;

    // One logon attempt: the user id and where it came from ("ip 10.1.2.3",
    // "uid 1000"); an empty key is left out.
    struct Keys {
        std::string userId;
        std::string origin;
    };

    explicit CLogonThrottle(std::chrono::seconds firstDelay = std::chrono::seconds(1));
    // The delay after one failure (0: none); the users manager sets it from
    // the profile at its start.
    void SetFirstDelay(std::chrono::seconds firstDelay);

    // When the answer to an attempt with these keys may go: now, or later
    // after failed logons. The time is reserved, so that the next attempt
    // with either key waits behind it.
    kvn::TimePoint AnswerTime(const Keys& keys, kvn::TimePoint now);
    // The attempt was answered at `at`.
    void Answered(const Keys& keys, bool success, kvn::TimePoint at);

    // The delay after the given number of failed logons in a row.
    std::chrono::milliseconds DelayAfter(int failures) const;
    size_t KeyCount() const;

private:
    struct Entry {
        int failures = 0;
        kvn::TimePoint notBefore{};
        kvn::TimePoint lastFailure{};
    };
    Entry& EntryFor(const std::string& key);
    std::chrono::milliseconds Delay(int failures) const;

    mutable std::mutex m_lock;
    std::chrono::milliseconds m_firstDelay;  // under m_lock
    std::map<std::string, Entry> m_entries; // under m_lock
};
