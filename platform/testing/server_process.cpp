/*
 * Builds a folder tree for a program under test, runs the program as a child and follows it
 * through its output file and process id. BaseTreeEnvironment includes the entries of
 * CheckerEnvironment, whose suppressions path is the file MakeBaseTree writes. The id from
 * StartProgram goes by reference through WaitExit, StopProgram or KillProgram, which set it to 0
 * once the child is reaped.
 */
#include "platform/testing/server_process.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvntest {

fs::path MakeBaseTree(const fs::path& base, const std::string& suppressions, const fs::path& program)
{
    // Whatever stood at base is deleted, so it must be a folder the test owns.
    fs::remove_all(base);
    for (const char* sub : {"bin", "config", "logs", "scripts", "temp", "run", "xdg"})
        fs::create_directories(base / sub);
    fs::permissions(base / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(base / "lsan.supp") << suppressions;
    const fs::path copy = base / "bin" / program.filename();
    fs::copy_file(program, copy);
    return copy;
}

std::vector<std::string> CheckerEnvironment(const fs::path& base)
{
    std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" + (base / "lsan.supp").string()};
    if (const char* tsan = ::getenv("TSAN_OPTIONS"))
        env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    return env;
}

std::string CheckerEnvironmentLines(const fs::path& base)
{
    std::string lines;
    for (const std::string& entry : CheckerEnvironment(base))
        lines += entry + "\n";
    return lines;
}

std::vector<std::string> BaseTreeEnvironment(const fs::path& base, const fs::path& runtime)
{
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + base.string(),
        "XDG_RUNTIME_DIR=" + (runtime.empty() ? base / "run" : runtime).string(),
        "XDG_CONFIG_HOME=" + (base / "xdg").string(),
    };
    for (std::string& entry : CheckerEnvironment(base))
        env.push_back(std::move(entry));
    return env;
}

pid_t StartProgram(const fs::path& program, const fs::path& workdir, const std::vector<std::string>& env,
                   const fs::path& out, bool killWithParent, uint64_t descriptorLimit)
{
    // Everything the child needs is made before the fork.
    const std::string programText = program.string();
    const std::string workdirText = workdir.string();
    const std::string outText = out.string();
    // execve takes pointer arrays ended by a null; these point into env and the strings above,
    // which must stay unchanged until the fork.
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(programText.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (killWithParent)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (descriptorLimit != 0) {
            const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(125);
        }
        if (::chdir(workdirText.c_str()) != 0)
            ::_exit(126);
        const int fd = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(programText.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

int WaitExit(pid_t& pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The deadline is tested first, so a limit of 0 gives -1 without a look at the child.
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            // A child ended by SIGKILL (9) gives 137; a plain exit(3) gives 3.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid keeps its value here, so the caller can still pass it to KillProgram.
    return -1;
}

// pid has to be a child not yet reaped: once WaitExit has set it to 0, kill would address the
// caller's whole process group.
int StopProgram(pid_t& pid, std::chrono::milliseconds limit)
{
    ::kill(pid, SIGTERM);
    return WaitExit(pid, limit);
}

void KillProgram(pid_t& pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Zeroed after the reap, so a second call does nothing and cannot hit a reused id.
        pid = 0;
    }
}

std::string ReadWholeFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    // A missing file yields no characters, so str() stays empty without a separate check.
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> ReadResults(const fs::path& file)
{
    std::map<std::string, std::string> results;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // The first "=" splits the line, so "a=b=c" stores "b=c" under "a".
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            results[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return results;
}

bool WaitForFileText(const fs::path& file, const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The file is read anew each round, so text written in pieces is found once it is
        // complete.
        if (ReadWholeFile(file).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace kvntest
