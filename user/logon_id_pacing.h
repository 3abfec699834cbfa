#pragma once
// CLogonIdPacing: guessing one id from many sources is slowed for the id.
// Once `failures` logons of one user id have failed within a minute, the
// id is paced: its tries (those the caller paces: from sources not known
// for the id) are let through one at a time, one every `interval` (the
// first an interval after the failure that began it), in the order they
// came; at most kMaxWaiting wait, a further try is turned away
// at once (the caller answers it without checking its password). The id
// stays paced while `failures` of its logons failed within the last minute.
//
// A waiting try learns when its turn comes through its wake function
// (called outside the lock); it then asks again (Take). A wake that returns
// false drops its try.
//
// At most kMaxIds ids are remembered, the one whose last failure is oldest
// dropped first. No thread is assumed; the clock is injected.
#include "platform/clock.h"
#include "user/logon_wake.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class CLogonIdPacing {
public:
    static constexpr size_t kMaxWaiting = 16;
    static constexpr size_t kMaxIds = 4096;
    static constexpr std::chrono::seconds kMinute{60};
    using Ticket = kvn::LogonTicket;
    using Wake = kvn::LogonWake;

    struct Limits {
        int failures = 20;                          // a minute before pacing; 0: never
        std::chrono::milliseconds interval{1000};   // between turns; 0: never paced
    };
    enum class Result {
        Now,  // its turn is now (or the id is not paced)
        Wait, // its turn comes at due
        Full, // kMaxWaiting wait already: turned away
    };
    struct Turn {
        Result result = Result::Now;
        std::optional<kvn::TimePoint> due;
    };

    // clock: the steady clock when null.
    explicit CLogonIdPacing(Limits limits, const kvn::Clock* clock = nullptr);
    CLogonIdPacing(const CLogonIdPacing&) = delete;
    CLogonIdPacing& operator=(const CLogonIdPacing&) = delete;

    void SetLimits(Limits limits);

    // A logon of id failed; true when this failure made the id paced.
    bool NoteFailure(const std::string& id);
    bool Paced(const std::string& id);

    // A try (a ticket of the caller's) of a paced id asks for its turn; an
    // id not paced lets it through at once.
    Turn Join(Ticket ticket, const std::string& id, Wake wake);
    // A waiting try asks again: its turn is now when it is first and the
    // interval since the last turn has run.
    Turn Take(Ticket ticket);
    // The try left the line.
    void Leave(Ticket ticket);

    size_t Waiting(const std::string& id) const;

private:
    struct Waiter {
        Ticket ticket;
        Wake wake;
    };
    struct Id {
        std::deque<kvn::TimePoint> failures; // the last `failures` ones, oldest first
        std::optional<kvn::TimePoint> lastTurn;
        std::deque<Waiter> waiting;
    };

    // Under m_lock.
    bool PacedLocked(const Id& id, kvn::TimePoint now) const;
    kvn::TimePoint DueAt(const Id& id, size_t i, kvn::TimePoint now) const;
    Id& IdFor(const std::string& id);
    void WakeWaiters(const std::string& id);

    const kvn::Clock& m_clock;
    mutable std::mutex m_lock; // everything below
    Limits m_limits;
    std::map<std::string, Id> m_ids;
    std::map<Ticket, std::string> m_ticketId; // the id of each waiting try
};
