#pragma once
// CLogonCheckPlaces: at most kPlaces logons of one source (a client address,
// a pipe account, a line) are checked at once. A try takes a place when its
// check begins and gives it back when its answer goes: a success's at once,
// a failure's once the failure's delay has run, whether or not its
// connection is still there. So however many connections one source opens,
// its guesses are bounded by the failures' delays, while a right password
// never waits behind other tries' delays unless all the source's places are
// taken. Tries waiting for a place take them in the order they came.
//
// A waiting try learns when its turn comes through its wake function
// (called outside the lock, with the time its place frees: now, or when a
// held place's delay runs out); it then asks again (Take). A wake that
// returns false drops its try (it can no longer be told).
//
// No thread is assumed: any thread (a user's thread, a poller) joins, takes,
// releases and leaves. The clock is injected (a manual one in tests).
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
#include <vector>

class CLogonCheckPlaces {
public:
    static constexpr int kPlaces = 4;
    using Ticket = kvn::LogonTicket;
    using Wake = kvn::LogonWake;

    // Whether the try holds its place now, or when one frees (none: when a
    // check under way ends).
    struct Turn {
        bool now = false;
        std::optional<kvn::TimePoint> due;
    };

    // clock: the steady clock when null.
    explicit CLogonCheckPlaces(const kvn::Clock* clock = nullptr, int places = kPlaces);
    CLogonCheckPlaces(const CLogonCheckPlaces&) = delete;
    CLogonCheckPlaces& operator=(const CLogonCheckPlaces&) = delete;

    // The try (a ticket of the caller's, unique) of source asks for a place.
    Turn Join(Ticket ticket, const std::string& source, Wake wake);
    // A waiting try asks again: it holds its place now when one is free and
    // no try that came before it waits still.
    Turn Take(Ticket ticket);
    // The try's check has ended: its place is held for `hold` more (a
    // failure's delay; 0: given back now).
    void Release(Ticket ticket, std::chrono::milliseconds hold);
    // The try left: out of the line, or its place given back while its
    // check was under way. A place held for a failure's delay stays held.
    void Leave(Ticket ticket);

    // Places taken (checks under way and failures' delays) and tries
    // waiting, for a source.
    size_t Taken(const std::string& source);
    size_t Waiting(const std::string& source) const;

private:
    struct Place {
        Ticket ticket;
        std::optional<kvn::TimePoint> until; // none: its check is under way
    };
    struct Waiter {
        Ticket ticket;
        Wake wake;
    };
    struct Source {
        std::vector<Place> places;
        std::deque<Waiter> waiting;
    };

    // Under m_lock: gives back the places whose hold ran out.
    static void Prune(Source& source, kvn::TimePoint now);
    // Under m_lock: when the waiter at index i may take a place.
    std::optional<kvn::TimePoint> DueAt(const Source& source, size_t i, kvn::TimePoint now) const;
    // Tells the waiters of source their turns (without the lock).
    void WakeWaiters(const std::string& source);
    // Under m_lock: forgets a source with nothing left.
    void Tidy(const std::string& source);
    // Under m_lock: the source of the try, which is no longer here; none
    // when it was not.
    std::optional<std::string> Forget(Ticket ticket);

    const kvn::Clock& m_clock;
    const int m_nPlaces;
    mutable std::mutex m_lock;                   // everything below
    std::map<std::string, Source> m_sources;     // no empty source
    std::map<Ticket, std::string> m_ticketSource; // the source of each try here
    size_t m_nSweepAt = 1024;                     // sources kept before the next sweep
};
