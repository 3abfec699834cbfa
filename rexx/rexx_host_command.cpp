/*
 * Runs a command text in a shell and hands its output to a callback while it runs. RunHostCommand
 * makes two pipes, Spawn gives the shell its ends of them, and one loop on the calling thread then
 * reaps the shell, asks for a stop and reads output. The loop ends once the shell is reaped and
 * its output is at end of file or has nothing ready. StatusToRc then turns the wait status into
 * the return code.
 */
#include "rexx/rexx_host_command.h"

#include "log/trace.h"
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Bounds each wait of the loop, so an exit or a stop request is noticed within about 50 ms even
// when the command prints nothing.
constexpr int kPollMs = 50;
constexpr int kCommandNotStarted = 127;

// Closes on every return path. The -1 left by Close makes a second close harmless and also tells
// the loop that output has ended.
struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Exit status 3 gives 3; an end by SIGKILL (9) gives 137.
int StatusToRc(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kCommandNotStarted;
}

// Starts "/bin/sh -c command" in a group of its own; the pid or -1.
pid_t Spawn(const std::string& command, int inRead, int outWrite)
{
    kvn::SpawnSetup setup;
    setup.stdIn = inRead;
    setup.stdOut = outWrite;
    setup.stdErr = outWrite;
    setup.closeOthers = true;
    // The stop signals go to -pid, which reaches the shell's children and must not reach the
    // server's own group.
    setup.newProcessGroup = true;
    setup.defaultSignals = true;
    int error = 0;
    return kvn::SpawnProcess("/bin/sh", {"sh", "-c", command}, setup, error);
}

} // namespace

int RunHostCommand(const std::string& command, const HostCommandOptions& options)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RunHostCommand");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        KVN_LOG(LOG_ERROR, "Command pipe not created. errno: %d", errno);
        return kCommandNotStarted;
    }
    Fd inRead{in[0]};
    Fd inWrite{in[1]};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        KVN_LOG(LOG_ERROR, "Command pipe not created. errno: %d", errno);
        return kCommandNotStarted;
    }
    Fd outRead{out[0]};
    Fd outWrite{out[1]};
    // Nothing is ever written: the command reads end of file.
    inWrite.Close();
    const pid_t pid = Spawn(command, inRead.fd, outWrite.fd);
    inRead.Close();
    // While this copy of the write end stayed open, reading would never meet end of file.
    outWrite.Close();
    if (pid < 0) {
        KVN_LOG(LOG_ERROR, "Command not started: %s", command.c_str());
        return kCommandNotStarted;
    }

    using Clock = std::chrono::steady_clock;
    bool exited = false;
    int status = 0;
    bool termSent = false;
    bool killSent = false;
    Clock::time_point killAt{};
    char piece[HostCommandOptions::kPieceMax];
    for (;;) {
        if (!exited) {
            // ECHILD counts as ended too, or the loop would wait forever for a child that cannot
            // be reported.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD))
                exited = true;
        }
        // Asked only until the shell is reaped. After SIGTERM the callback is not asked again;
        // only the deadline counts.
        if (!exited && options.stopRequested && !killSent) {
            if (!termSent && options.stopRequested()) {
                KVN_LOG(LOG_TRACE, "Stopping command group %d", static_cast<int>(pid));
                ::kill(-pid, SIGTERM);
                termSent = true;
                killAt = Clock::now() + std::chrono::milliseconds(options.graceMs);
            } else if (termSent && Clock::now() >= killAt) {
                ::kill(-pid, SIGKILL);
                killSent = true;
            }
        }
        // The command may close its output and run on; poll without descriptors is then just a
        // sleep between waitpid calls.
        if (outRead.fd < 0) {
            if (exited)
                break;
            ::poll(nullptr, 0, kPollMs);
            continue;
        }
        pollfd p{outRead.fd, POLLIN, 0};
        // Once the shell has ended, only what is already written is read: a
        // process it left behind may hold the pipe open.
        const int ready = ::poll(&p, 1, exited ? 0 : kPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (exited)
                break;
            continue;
        }
        const ssize_t n = ::read(outRead.fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outRead.Close();
            continue;
        }
        if (options.output)
            options.output(std::string_view(piece, static_cast<size_t>(n)));
    }
    // The shell ended within the grace time, but group members that ignored SIGTERM may still run.
    if (termSent && !killSent)
        ::kill(-pid, SIGKILL); // what the group left behind
    return StatusToRc(status);
}
