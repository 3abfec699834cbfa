#include "svrsvc/server_launch.h"

#include "log/log_levels.h"
#include "log/trace.h"

#include <cerrno>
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

pid_t LaunchProgram(const std::string& program, const std::vector<std::string>& environment, int& error)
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

    // The middle process ends at once, so the server is reparented and
    // reaped by the system; its pid and any exec failure come back here.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (middle == 0) {
        const pid_t server = ::fork();
        if (server != 0) {
            const int32_t words[2] = {static_cast<int32_t>(server), server < 0 ? errno : 0};
            (void)!::write(report[1], words, sizeof words);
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
    int32_t started[2] = {-1, EIO};
    const bool told = ::read(report[0], started, sizeof started) == sizeof started;
    int32_t failed[2] = {0, 0};
    // A second report only comes when the exec failed; a successful exec
    // closes the pipe.
    const bool execFailed = told && started[0] > 0 && ::read(report[0], failed, sizeof failed) == sizeof failed;
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    if (!told || started[0] <= 0) {
        error = told ? started[1] : EIO;
        return -1;
    }
    if (execFailed) {
        error = failed[1];
        return -1;
    }
    return started[0];
}

} // namespace kvn::svc
