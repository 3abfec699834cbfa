#pragma once
// A process handle the test plays: the "process" ends when the test says so,
// or when it is sent a signal the test named as ending it; every signal
// sent is kept.
#include "platform/process_handle.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace kvn {

class FakeProcessHandle final : public ProcessHandle {
public:
    // endingSignals: the signals that end the process when sent.
    explicit FakeProcessHandle(pid_t pid, std::set<int> endingSignals = {});

    pid_t Pid() const override { return m_pid; }
    bool WaitForEnd(uint32_t timeoutMs) override;
    void Cancel() override;
    bool Signal(int sig) override;

    // The process ends now.
    void End();
    bool Ended() const;
    std::vector<int> Signals() const;

private:
    const pid_t m_pid;
    const std::set<int> m_endingSignals;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_bEnded = false;
    bool m_bCancelled = false;
    std::vector<int> m_signals;
};

} // namespace kvn
