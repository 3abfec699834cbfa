#include "rexx/rexx_host_command.h"

#include "log/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

constexpr int kPollMs = 50;
constexpr int kCommandNotStarted = 127;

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

int StatusToRc(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kCommandNotStarted;
}

// Spawns "/bin/sh -c command" in a group of its own; the pid or -1.
pid_t Spawn(const std::string& command, int inRead, int outWrite)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, inRead, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite, 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dashC, text.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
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
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD))
                exited = true;
        }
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
    if (termSent && !killSent)
        ::kill(-pid, SIGKILL); // what the group left behind
    return StatusToRc(status);
}
