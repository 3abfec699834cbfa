/*
 * Starts programs with fork and exec and tells the caller whether the exec itself worked. The
 * parent prepares the arguments and a pipe, the child applies the setup and execs, and the parent
 * blocks reading the pipe until the exec succeeds or an errno arrives. A caller of SpawnProcess
 * has to reap the returned pid, while the detached form does so on a thread of its own.
 */
#include "platform/process_spawn.h"

#include "platform/descriptor_limit.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kvn {

namespace {

// In the child, after fork: only async-signal-safe calls. Tells the parent
// errno through report when the program does not start.
[[noreturn]] void RunChild(const char* program, char* const* argv, const SpawnSetup& setup, int report)
{
    RestoreChildDescriptorLimit();
    if (report < 3) // kept clear of the three standard descriptors
        report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    const int std[3] = {setup.stdIn, setup.stdOut, setup.stdErr};
    for (int target = 0; target < 3; ++target)
        if (std[target] >= 0 && std[target] != target)
            ::dup2(std[target], target);
    // With report at 5 this closes 3 to 4 and 6 upwards. With report at 3 the lower range would be
    // empty, hence the test.
    if (setup.closeOthers) {
        // The report pipe closes itself at exec.
        if (report > 3)
            ::close_range(3, static_cast<unsigned>(report) - 1, 0);
        ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    }
    if (setup.newProcessGroup)
        ::setpgid(0, 0);
    // Exec resets caught signals by itself, but ignored signals and the blocked mask would pass on
    // to the new program.
    if (setup.defaultSignals) {
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (setup.searchPath)
        ::execvp(program, argv);
    else
        ::execv(program, argv);
    const int err = errno;
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

} // namespace

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv, const SpawnSetup& setup,
                   int& error)
{
    error = 0;
    if (program.empty() || argv.empty()) {
        error = EINVAL;
        return -1;
    }
    // Built before the fork, because the child may not allocate. The pointers refer to the strings
    // in argv, which are not copied.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    // Close-on-exec makes a successful exec close the child's write end. The parent closes its own
    // copy too, or its read would never see the end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(program.c_str(), args.data(), setup, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        error = errno;
        ::close(report[0]);
        return -1;
    }
    // End of file: the program runs. A number: the child's errno from exec.
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // The child is about to exit with 127, so it is reaped here and the caller gets no pid to wait
    // for.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = childErr;
        return -1;
    }
    return pid;
}

bool SpawnDetached(const std::vector<std::string>& argv, int& error)
{
    SpawnSetup setup;
    setup.searchPath = true;
    const pid_t pid = SpawnProcess(argv.empty() ? std::string() : argv[0], argv, setup, error);
    if (pid < 0)
        return false;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::vector<std::string> SplitCommandWords(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            // Runs of blanks thus add no empty words.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

} // namespace kvn
