#include "platform/process_handle.h"

#include "platform/message_queue.h"
#include "platform/wakeup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvn {
namespace {

class PidFdHandle final : public ProcessHandle {
public:
    PidFdHandle(pid_t pid, int fd)
        : m_pid(pid)
        , m_fd(fd)
    {
    }
    ~PidFdHandle() override { ::close(m_fd); }

    pid_t Pid() const override { return m_pid; }

    bool WaitForEnd(uint32_t timeoutMs) override
    {
        const int timeout = timeoutMs == kWaitForever ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
        // A pidfd reads as readable once the process has ended.
        return m_cancel.waitReadable(m_fd, timeout) == Wakeup::WaitResult::Readable;
    }

    void Cancel() override { m_cancel.signal(); }

    bool Signal(int sig) override
    {
        // An ended process not yet reaped would still take it.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1)
            return false;
        return ::syscall(SYS_pidfd_send_signal, m_fd, sig, nullptr, 0) == 0;
    }

private:
    const pid_t m_pid;
    const int m_fd;
    Wakeup m_cancel;
};

} // namespace

std::unique_ptr<ProcessHandle> OpenProcessHandle(pid_t pid, int& error)
{
    error = 0;
    // Through syscall(): the C library's declaration lacks C linkage here.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    return std::make_unique<PidFdHandle>(pid, fd);
}

} // namespace kvn
