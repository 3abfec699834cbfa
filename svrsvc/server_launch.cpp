#include "svrsvc/server_launch.h"

#include "log/log_levels.h"
#include "log/trace.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvn::svc {

std::vector<std::string> ConstructEnvironment(char** environment)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ConstructEnvironment");
    std::vector<std::string> block;
    for (char** e = environment; e && *e && **e; ++e) {
        block.emplace_back(*e);
        const std::string name = block.back().substr(0, block.back().find('='));
        KVN_LOG(LOG_STATE, "Environment variable defined: %s", name.c_str());
    }
    return block;
}

std::string LaunchRefusal(const std::string& program, uid_t account)
{
    const std::string folder = std::filesystem::path(program).parent_path().string();
    for (const std::string& path : {program, folder}) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return path + ": " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != account)
            return path + " is owned by another account";
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return path + " may be written by group or others";
    }
    return "";
}

std::unique_ptr<ProcessHandle> LaunchProgram(const std::string& program, const std::vector<std::string>& environment,
                                             int& error)
{
    error = 0;
    const std::string folder = std::filesystem::path(program).parent_path().string();
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    // The middle process reports the server's pid, then waits until the
    // host has its handle: till then the server, even one that ended at
    // once, is the middle's child and its pid nobody else's. Once the
    // middle ends the server is reparented and reaped by the system; an
    // exec failure comes back here too.
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return nullptr;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return nullptr;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = errno;
        for (const int fd : {report[0], report[1], release[0], release[1]})
            ::close(fd);
        return nullptr;
    }
    if (middle == 0) {
        ::close(release[1]);
        const pid_t server = ::fork();
        if (server != 0) {
            const int32_t words[2] = {static_cast<int32_t>(server), server < 0 ? errno : 0};
            (void)!::write(report[1], words, sizeof words);
            char go;
            (void)!::read(release[0], &go, 1); // the host's end closing
            ::_exit(0);
        }
        // Nothing of the host's stays open in the server.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        if (::chdir(folder.c_str()) == 0)
            ::execve(argv[0], argv, envp.data());
        const int32_t words[2] = {-1, errno};
        (void)!::write(report[1], words, sizeof words);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(release[0]);
    int32_t started[2] = {-1, EIO};
    const bool told = ::read(report[0], started, sizeof started) == sizeof started;
    std::unique_ptr<ProcessHandle> handle;
    int openError = 0;
    if (told && started[0] > 0) {
        handle = OpenProcessHandle(started[0], openError);
        // Not watched, not kept: still the middle's child, so this pid is
        // the server's.
        if (!handle)
            ::kill(started[0], SIGKILL);
    }
    ::close(release[1]);
    int32_t failed[2] = {0, 0};
    // A second report only comes when the exec failed; a successful exec
    // closes the pipe.
    const bool execFailed = told && started[0] > 0 && ::read(report[0], failed, sizeof failed) == sizeof failed;
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    if (!told || started[0] <= 0) {
        error = told ? started[1] : EIO;
        return nullptr;
    }
    if (!handle) {
        error = openError;
        return nullptr;
    }
    if (execFailed) {
        error = failed[1];
        return nullptr;
    }
    return handle;
}

} // namespace kvn::svc
