/*
 * Turns signals into bytes on a pipe, so that a program can handle them in its ordinary poll loop.
 * Install creates the process-wide pipe and the handlers, the handler writes the signal number,
 * and Take reads one number back once ReadFd is readable.
 */
#include "platform/signal_pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kvn {

namespace {

int s_fds[2] = {-1, -1};
std::vector<int> s_signals;

extern "C" void OnSignal(int sig)
{
    // The interrupted code may be about to read errno, so write must not alter it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe drops the byte: the signal is already waiting there.
    [[maybe_unused]] const ssize_t n = ::write(s_fds[1], &byte, 1);
    errno = saved;
}

} // namespace

bool SignalPipe::Install(std::initializer_list<int> signalNumbers)
{
    if (s_fds[0] < 0) {
        // Non-blocking at both ends: the handler cannot stall on a full pipe, and Take returns 0
        // on an empty one.
        if (::pipe2(s_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
    }
    for (int sig : signalNumbers) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0)
            return false;
        s_signals.push_back(sig);
    }
    return true;
}

int SignalPipe::ReadFd()
{
    return s_fds[0];
}

int SignalPipe::Take()
{
    unsigned char byte = 0;
    if (s_fds[0] < 0 || ::read(s_fds[0], &byte, 1) != 1)
        return 0;
    return byte;
}

void SignalPipe::Uninstall()
{
    // Handlers are removed before the pipe closes, so none writes to a closed descriptor.
    for (int sig : s_signals)
        ::signal(sig, SIG_DFL);
    s_signals.clear();
    for (int& fd : s_fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace kvn
