#pragma once
// The installation the service roads walk as an operator: its programs run
// from its bin folder with its runtime and settings folders, so the key
// store is the installation's own. The service host and the server it
// launches run detached; the roads wait for them and, at worst, end them.
#include "acceptance/installed_server.h"
#include "platform/testing/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace acceptance {

namespace fs = std::filesystem;

// The processes whose executable is this file.
inline std::vector<pid_t> Running(const fs::path& program)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        if (fs::read_symlink(entry.path() / "exe", linkError) == program)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// An operator's shell on the installation: every program runs from its bin
// folder with the installation's runtime and settings folders, so the key
// store is the installation's own.
class Installation {
public:
    explicit Installation(const fs::path& base)
        : m_base(fs::canonical(base))
    {
    }

    // Ends whatever of the installation still runs (a failed road).
    ~Installation() { EndAll(); }

    fs::path Program(const std::string& name) const { return m_base / "bin" / name; }

    // Runs a program of bin with the arguments; its exit code (-1 when it
    // did not end within the limit, it is killed then), its output in out.
    int Run(const std::string& name, const std::vector<std::string>& args, std::string& out,
            std::chrono::seconds limit = std::chrono::seconds(120)) const
    {
        const std::string program = Program(name).string();
        const std::string outPath = (m_base / (name + ".out")).string();
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("KVN_EVENTLOG_SYSLOG=0");
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string bin = (m_base / "bin").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(bin.c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0)
            return -1;
        int status = 0;
        const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        out = kvntest::ReadWholeFile(outPath);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<pid_t> Servers() const { return Running(Program("kvserver")); }
    std::vector<pid_t> Hosts() const { return Running(Program("kvsvrsvc")); }

    // Waits (bounded) until neither the host nor a server runs; true when
    // none was left, else those left are killed.
    bool WaitAllEnded(std::chrono::seconds limit) const
    {
        if (Eventually([&] { return Servers().empty() && Hosts().empty(); }, limit))
            return true;
        EndAll();
        return false;
    }

    void EndAll() const
    {
        for (const pid_t pid : Hosts())
            ::kill(pid, SIGKILL);
        for (const pid_t pid : Servers())
            ::kill(pid, SIGKILL);
        Eventually([&] { return Servers().empty() && Hosts().empty(); }, std::chrono::seconds(10));
    }

    bool WaitForText(const std::string& log, const std::string& text, std::chrono::seconds limit,
                     const std::string& after = {}) const
    {
        return Eventually(
            [&] {
                const std::string s = kvntest::ReadWholeFile(m_base / "logs" / log);
                const size_t from = after.empty() ? 0 : s.find(after);
                return from != std::string::npos && s.find(text, from) != std::string::npos;
            },
            limit);
    }

    size_t Count(const std::string& log, const std::string& text) const
    {
        const std::string s = kvntest::ReadWholeFile(m_base / "logs" / log);
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
            ++n;
        return n;
    }

    // The sanitizer reports the service's processes wrote into logs. A
    // report may still be growing (its writer symbolizing the stacks):
    // it is read once its size held still for a second (bounded).
    std::vector<std::string> SanitizerReports() const
    {
        const auto read = [&] {
            std::vector<std::string> reports;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(m_base / "logs", ec)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("sanitizer."))
                    reports.push_back(name + ":\n" + kvntest::ReadWholeFile(entry.path()));
            }
            return reports;
        };
        std::vector<std::string> reports = read();
        for (int settled = 0, round = 0; !reports.empty() && settled < 5 && round < 150; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<std::string> again = read();
            settled = again == reports ? settled + 1 : 0;
            reports = std::move(again);
        }
        return reports;
    }

    const fs::path& Base() const { return m_base; }

private:
    fs::path m_base;
};

// The sanitizer options of this test run with their reports sent into the
// installation's logs folder, one file per process.
inline std::string SanitizerOption(const char* variable, const fs::path& logs)
{
    const char* given = ::getenv(variable);
    std::string value = given ? given : "";
    if (!value.empty())
        value += ":";
    return std::string(variable) + "=" + value + "log_path=" + (logs / "sanitizer").string();
}

// The service's environment: the installation's runtime and settings
// folders, the event log off the system's, sanitizer reports into logs.
inline std::string ServiceEnvironment(const fs::path& base)
{
    const fs::path logs = base / "logs";
    return "XDG_RUNTIME_DIR=" + (base / "run").string() + "\nXDG_CONFIG_HOME=" + (base / "xdg").string()
           + "\nKVN_EVENTLOG_SYSLOG=0\nLSAN_OPTIONS=suppressions=" + (base / "lsan.supp").string()
           + ":log_path=" + (logs / "sanitizer").string() + "\n" + SanitizerOption("ASAN_OPTIONS", logs) + "\n"
           + SanitizerOption("UBSAN_OPTIONS", logs) + "\n";
}

} // namespace acceptance
