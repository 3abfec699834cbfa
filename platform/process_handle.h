#pragma once
// A handle on a running process that need not be this process's child: its
// end can be waited for and signals sent to it without the risk of meeting
// another process that got the same id later. The system's works on a pidfd;
// tests hand in the fake (platform/fake/process_handle.h).
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace kvn {

class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;

    virtual pid_t Pid() const = 0;
    // Waits up to timeoutMs (kWaitForever: no limit) for the process to end;
    // true once it has. A cancel ends the wait at once with false.
    virtual bool WaitForEnd(uint32_t timeoutMs) = 0;
    // Ends every wait under way and every later one (false); the process is
    // left alone.
    virtual void Cancel() = 0;
    // Sends sig to the process; false when it has ended or may not be
    // signalled.
    virtual bool Signal(int sig) = 0;
};

// A handle on the process pid (pidfd_open). Open it while the process
// cannot have been reaped (its parent has not waited for it), else the id
// may name another process already. None, with errno in error, when the
// system gives none.
std::unique_ptr<ProcessHandle> OpenProcessHandle(pid_t pid, int& error);

} // namespace kvn
