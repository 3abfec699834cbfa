#pragma once
// CLogonThrottle: what failed logons cost the next ones of the same source
// (the client address, the pipe's connecting account, a serial or modem
// line). Tries from one source are answered one after another, in the order
// they came: a try waits until the earlier tries of its source have been
// answered, then for its delay. The delay follows the failures on record for
// the source and for the pair (user id, source): the first delay after one
// failure, doubled with every further failure up to 30 s, counted from the
// last failure. A failure from one source never delays another source's
// answer, and nothing is keyed by the user id alone: nobody locks an account
// out by guessing (long passwords are what protects it). A success forgets
// its source's record and its pair's; the records of other ids from the same
// source stay.
//
// A try that leaves before its answer (its connection ended) gives its place
// in line back. The tries waiting of one source are as many as that source's
// connections waiting for logon (the pre-logon gate bounds them), each at
// most one (a second logon request while one waits is refused without a
// password test).
//
// Thread-safe: every user thread joins, asks and reports; the users manager
// owns the one throttle of the server. The wake function of a try is called
// on the thread that answered the try before it, outside the lock.
#include "platform/clock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class CLogonThrottle {
public:
    static constexpr std::chrono::seconds kLongestDelay{30};
    // Records of failures kept at most; beyond it the one failed longest ago
    // goes.
    static constexpr size_t kMaxKeys = 10000;

    // One logon try: where it came from ("ip 10.1.2.3", "uid 1000") and the
    // user id it names (upper case; may be empty).
    struct Keys {
        std::string source;
        std::string userId;
    };
    using Ticket = uint64_t;
    // Tells a waiting try that its turn comes at `due`; false when the try
    // can no longer be told (its thread has ended): it then leaves the line.
    using Wake = std::function<bool(kvn::TimePoint due)>;

    explicit CLogonThrottle(std::chrono::seconds firstDelay = std::chrono::seconds(1));
    // The delay after one failure (0: none, and no try waits for another);
    // the users manager sets it from the profile at its start.
    void SetFirstDelay(std::chrono::seconds firstDelay);
    bool Enabled() const;

    // A try joins its source's line. Its ticket, and when it may be answered:
    // now or after its delay when it is first in line, none while earlier
    // tries of its source wait (wake then tells when its turn comes).
    struct Turn {
        Ticket ticket = 0;
        std::optional<kvn::TimePoint> due;
    };
    Turn Join(const Keys& keys, kvn::TimePoint now, Wake wake);
    // When the try may be answered, seen at `now`: none while earlier tries
    // of its source wait (or the ticket is unknown).
    std::optional<kvn::TimePoint> Due(Ticket ticket, kvn::TimePoint now);
    // The try was answered at `at`: its source's next try gets its turn.
    void Answered(Ticket ticket, bool success, kvn::TimePoint at);
    // The try left without an answer: its place goes to the next try.
    void Leave(Ticket ticket, kvn::TimePoint now);

    // The delay after the given number of failed logons in a row.
    std::chrono::milliseconds DelayAfter(int failures) const;
    size_t KeyCount() const;
    // Tries waiting or being answered for a source.
    size_t InLine(const std::string& source) const;

private:
    struct Record {
        int failures = 0;
        kvn::TimePoint lastFailure{};
    };
    struct Try {
        Ticket ticket;
        Keys keys;
        Wake wake;
    };
    using Line = std::deque<Try>;

    std::chrono::milliseconds Delay(int failures) const;
    static std::string PairKey(const Keys& keys);
    kvn::TimePoint DueLocked(const Keys& keys, kvn::TimePoint now) const;
    Record& RecordFor(const std::string& key);
    // Takes the ticket out of its line; the source, when the line's head
    // changed and a next try waits.
    std::optional<std::string> RemoveLocked(Ticket ticket);
    // Tells the first try of a source its turn, and drops tries that can no
    // longer be told (called without the lock).
    void WakeFirst(const std::string& source, kvn::TimePoint now);

    mutable std::mutex m_lock;
    std::chrono::milliseconds m_firstDelay;  // under m_lock
    std::map<std::string, Record> m_records; // under m_lock
    std::map<std::string, Line> m_lines;     // under m_lock; no empty line
    std::map<Ticket, std::string> m_sources; // under m_lock: the source of each ticket
    Ticket m_nextTicket = 1;                 // under m_lock
};
