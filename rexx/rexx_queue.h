#pragma once
// CRexxQueue: one REXX data queue, lines first at the head. A script's
// default queue "SESSION" belongs to the script; named queues are shared by
// every script through the manager's list (CRexxQueueList). A pull may wait
// for the next push, each waiter on an event of its own, first come first
// served.
//
// Threads: any; the queue's own lock guards its lines and waiters.
#include "platform/event.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class CRexxQueue {
public:
    explicit CRexxQueue(std::string name);
    ~CRexxQueue();
    CRexxQueue(const CRexxQueue&) = delete;
    CRexxQueue& operator=(const CRexxQueue&) = delete;

    const std::string& GetName() const { return m_strName; }

    // The first line, removed. Without wait an empty queue gives false and
    // an empty line; with wait the caller waits behind earlier waiters for
    // a push (false when woken with no line: CancelWaiters).
    bool PullLineRexxQueue(std::string& line, bool wait);
    // At the head with lifo, else at the tail; wakes the first waiter.
    bool PushLineRexxQueue(const std::string& line, bool lifo);
    // Only 0 (every line) is supported; any other count is refused.
    bool PurgeRexxQueue(int32_t lines, bool lifo);
    int32_t GetLineCount() const;
    int32_t GetWaitingCount() const;
    // Wakes every waiting pull without a line.
    void CancelWaiters();

private:
    const std::string m_strName;
    mutable std::mutex m_lock;
    int32_t m_nLines = 0;
    std::deque<std::string> m_lines;
    int32_t m_nWaiting = 0;
    struct Waiter {
        kvn::Event woken{false};
        bool cancelled = false; // under m_lock
    };
    std::list<std::shared_ptr<Waiter>> m_waiters; // first waiter at the head
    void WakeFirstWaiter();                       // under m_lock
};
