#pragma once
// For the tool tests: a tool run as its own process with its arguments in a
// folder of the test's, its output read back, and a TCP listener the test
// plays a peer or a byte sink with.
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
    int exitCode = -1; // -1: still running when the limit passed (killed)
    std::string output;
};

// Starts program with args in workdir; its standard output and error go
// to out, its input comes from input (none: /dev/null). The child's id.
inline pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& workdir, const std::filesystem::path& out,
                       const std::filesystem::path& input = {})
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(workdir.c_str()) != 0)
        ::_exit(126);
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    if (in >= 0)
        ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

inline ToolRun FinishTool(pid_t pid, const std::filesystem::path& out,
                          std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    ToolRun run;
    run.exitCode = kvntest::WaitExit(pid, limit);
    if (run.exitCode < 0)
        kvntest::KillProgram(pid);
    run.output = kvntest::ReadWholeFile(out);
    return run;
}

inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& workdir,
                       std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const std::filesystem::path out = workdir / "tool.out";
    return FinishTool(StartTool(program, args, workdir, out), out, limit);
}

// A fresh folder under the temporary folder, removed at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A loopback listener on a port the system chose.
class Listener {
public:
    Listener()
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        m_ok = m_socket.Listen(loopback, 0) == 0;
    }
    bool Ok() const { return m_ok; }
    int Port() const { return m_socket.LocalPort(); }
    // The next connection, waiting at most limitMs; null when none came.
    std::unique_ptr<kvn::TcpSocket> Accept(int limitMs)
    {
        pollfd p{m_socket.Fd(), POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0)
            return nullptr;
        std::unique_ptr<kvn::TcpSocket> accepted;
        uint32_t peer = 0;
        if (m_socket.Accept(&accepted, &peer) != 0)
            return nullptr;
        return accepted;
    }

private:
    kvn::TcpSocket m_socket;
    bool m_ok = false;
};

// Reads exactly count bytes within limitMs; what came.
inline std::string ReadExactly(kvn::TcpSocket& socket, size_t count, int limitMs = 30000)
{
    std::string data(count, '\0');
    size_t have = 0;
    while (have < count) {
        const kvn::IoResult r = socket.Receive(data.data() + have, count - have, limitMs);
        if (r.error != 0 || r.bytes == 0)
            break;
        have += r.bytes;
    }
    data.resize(have);
    return data;
}

// Everything until the peer closes, within limitMs.
inline std::string ReadToEnd(kvn::TcpSocket& socket, int limitMs = 30000)
{
    std::string data;
    char buffer[4096];
    for (;;) {
        const kvn::IoResult r = socket.Receive(buffer, sizeof buffer, limitMs);
        if (r.error != 0 || r.bytes == 0)
            break;
        data.append(buffer, r.bytes);
    }
    return data;
}

} // namespace tooltest
