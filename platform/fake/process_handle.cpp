/*
 * Stands in for a process with two flags under one lock, ended and cancelled, both of which stay
 * set once set. WaitForEnd sleeps until either is set, and End, Cancel or an ending signal wakes
 * it.
 */
#include "platform/fake/process_handle.h"

#include "platform/message_queue.h"

#include <chrono>

namespace kvn {

FakeProcessHandle::FakeProcessHandle(pid_t pid, std::set<int> endingSignals)
    : m_pid(pid)
    , m_endingSignals(std::move(endingSignals))
{
}

bool FakeProcessHandle::WaitForEnd(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> l(m_lock);
    const auto done = [this] { return m_bEnded || m_bCancelled; };
    if (timeoutMs == kWaitForever)
        m_changed.wait(l, done);
    else
        m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), done);
    // Cancelling wins: a wait gives false after Cancel() even if the process has ended, as it does
    // on time-out.
    return m_bEnded && !m_bCancelled;
}

void FakeProcessHandle::Cancel()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_bCancelled = true;
    m_changed.notify_all();
}

bool FakeProcessHandle::Signal(int sig)
{
    std::lock_guard<std::mutex> g(m_lock);
    // An ended process refuses the signal, which is then not recorded either.
    if (m_bEnded)
        return false;
    m_signals.push_back(sig);
    if (m_endingSignals.count(sig)) {
        m_bEnded = true;
        m_changed.notify_all();
    }
    return true;
}

void FakeProcessHandle::End()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_bEnded = true;
    m_changed.notify_all();
}

bool FakeProcessHandle::Ended() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_bEnded;
}

std::vector<int> FakeProcessHandle::Signals() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_signals;
}

} // namespace kvn
