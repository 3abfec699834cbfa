#pragma once
// What typists have waiting for a session's host, and whose turn is next.
//
// CInputBound: the keys one client connection has waiting for hosts (all
// its sessions together), held against its bound
// (MAX_QUEUED_KEYS_PER_CONNECTION). The connection's reader asks for room
// before it queues a message and waits while the message would take the
// count over the bound; a connection that has nothing queued always has
// room for one message. The wait ends when the sessions have taken enough,
// when the connection stops (Stop), or when the caller's time limit or its
// own stop test says so.
//
// CInputScheduler: one per session. Each taker (a client connection or a
// script) has its own line of messages, kept in arrival order; the session's
// to-host thread takes turns, one message (at most one key string) from each
// taker that has any, round and round, so one taker's flood never makes
// another wait more than one turn per taker. Keys and telnet operations of
// one taker travel in the same line and keep their order.
//
// A message queued here is the scheduler's until its turn (TakeTurn hands it
// to the to-host thread) or until it is dropped (Drop, Stop): dropping frees
// what the message carries. Every member may be called from any thread; the
// lock is never held while calling out (the turn poster, the bound's
// wake-ups).
#include "server/acp_contracts.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class CInputBound {
public:
    enum class Room {
        Free,     // room now (or after waiting): queue the message
        Stopped,  // the connection stops, or the caller's stop test said so
        TimedOut, // the time limit passed while over the bound
    };

    void SetBound(size_t keys);
    size_t GetBound() const;
    size_t Queued() const;

    // Room for a message of that many keys; waits while the count is above
    // zero and the message would take it over the bound, at most the limit.
    // stopped is asked under the bound's lock at every wake-up (Wake wakes
    // the waiter to ask it again).
    Room WaitForRoom(size_t keys, std::chrono::milliseconds limit, const std::function<bool()>& stopped);
    void Add(size_t keys);
    void Remove(size_t keys);
    // Ends every wait, now and later (the connection stops).
    void Stop();
    bool IsStopped() const;
    // Wakes a waiter to ask its stop test again.
    void Wake();

    // Test seam: called (outside the lock) each time a reader begins to wait.
    void SetWaitHook(std::function<void()> hook);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nBound = 16384;
    size_t m_nQueued = 0;
    bool m_bStopped = false;
    std::function<void()> m_waitHook;
};

class CInputScheduler {
public:
    using Taker = const void*;
    using Message = AcpTypedMessage<CToHostThread>;

    CInputScheduler() = default;
    CInputScheduler(const CInputScheduler&) = delete;
    CInputScheduler& operator=(const CInputScheduler&) = delete;
    ~CInputScheduler();

    // How a turn is asked of the to-host thread (the session sets it when it
    // has the thread; tests set their own). Called outside the lock, at most
    // once per turn waiting; false when the thread takes no more messages.
    void SetTurnPoster(std::function<bool()> poster);

    // Queues one message of the taker carrying that many keys, counted
    // against bound when there is one. False when the session takes no more
    // input (stopped): the message stays the caller's and nothing is counted.
    bool Queue(Taker taker, const Message& message, size_t keys, std::shared_ptr<CInputBound> bound = {});
    // The next turn's message, now the to-host thread's; none when nothing
    // waits. Asks for the following turn when more waits.
    std::optional<Message> TakeTurn();
    // Drops what the taker has queued; the keys dropped.
    size_t Drop(Taker taker);
    // Drops everything and takes no more (the session stops). The keys
    // dropped. Wakes the readers waiting for room to queue here.
    size_t Stop();
    // A reader about to wait for room to queue here: its bound is woken when
    // the session stops (at once when it has stopped already).
    void WakeOnStop(const std::shared_ptr<CInputBound>& bound);
    bool IsStopped() const;

    size_t QueuedKeys() const;
    size_t QueuedKeys(Taker taker) const;

    // Frees what a message for the to-host thread carries (a key array, a
    // telnet operation's copy).
    static void Release(const Message& message);

private:
    struct Item {
        Message message;
        size_t keys;
        std::shared_ptr<CInputBound> bound;
    };
    struct Line {
        Taker taker;
        std::deque<Item> items;
    };
    // The line of the taker, or end.
    std::vector<Line>::iterator Find(Taker taker);
    std::vector<Line>::const_iterator Find(Taker taker) const;
    // Releases the items and gives their keys back to their bounds.
    static size_t Discard(std::deque<Item>& items);
    void AskTurn();

    mutable std::mutex m_mutex;
    // Takers with something queued, in turn order: the front is next.
    std::vector<Line> m_lines;
    size_t m_nKeys = 0;
    bool m_bTurnAsked = false;
    bool m_bStopped = false;
    std::function<bool()> m_turnPoster;
    std::vector<std::weak_ptr<CInputBound>> m_waiters;
};
