/*
 * Runs the emulator as a child process in a temporary folder. The constructor writes the
 * configuration, then forks with a pipe as the child's input; WaitListening polls the port, and
 * the destructor ends the process before it deletes the folder. A failed mkdtemp or pipe leaves
 * the later members at their defaults, which the destructor checks for.
 */
#include "platform/testing/hercules_peer.h"

#include "platform/testing/server_process.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest {

bool Listening(int port)
{
    char hex[8];
    // The kernel's table prints the port as four upper-case hex digits after the address, so 3270
    // becomes ":0CC6"; state 0A is a listening socket.
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.substr(local.size() - 5) == hex && state == "0A")
            return true;
    }
    return false;
}

bool Hercules::Installed()
{
    return ::access(kProgram, X_OK) == 0;
}

Hercules::Hercules()
{
    char folder[] = "/tmp/kvn_hercules_XXXXXX";
    if (!::mkdtemp(folder))
        return;
    m_folder = folder;
    m_port = FreePort();
    {
        // The inner block closes the stream, so the settings are written out before the child
        // starts.
        std::ofstream out(m_folder + "/kvn.cnf");
        out << "CPUSERIAL 000611\nCPUMODEL 3090\nMAINSIZE 2\nNUMCPU 1\nARCHMODE S/370\n"
            << "CNSLPORT 127.0.0.1:" << m_port << "\n0010 3270\n";
    }
    // The child closes its own copy of the write end, which lets the destructor's close end its
    // input.
    int input[2];
    if (::pipe(input) != 0)
        return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(input[0], 0);
        ::close(input[0]);
        ::close(input[1]);
        const int log = ::open((m_folder + "/hercules.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (::chdir(m_folder.c_str()) != 0)
            ::_exit(126);
        ::execl(kProgram, "hercules", "-d", "-f", "kvn.cnf", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    m_input = input[1];
}

Hercules::~Hercules()
{
    if (m_input >= 0)
        ::close(m_input);
    // With m_pid at -1, the negated id would address process 1 and the plain one every process the
    // user may signal. The child is signalled besides its group because it makes that group only
    // after the fork.
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        // Hercules can miss a SIGTERM while it is still starting: give it a
        // few seconds, then kill the whole group.
        int status = 0;
        pid_t ended = 0;
        // 100 rounds of 50 ms allow about five seconds; waitpid gives 0 while the child still
        // runs.
        for (int i = 0; i < 100 && ended == 0; ++i) {
            ended = ::waitpid(m_pid, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ended == 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder);
}

bool Hercules::WaitListening(std::chrono::milliseconds limit) const
{
    if (m_port <= 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Listening(m_port)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string Hercules::Log() const
{
    return m_folder.empty() ? std::string() : ReadWholeFile(m_folder + "/hercules.log");
}

} // namespace kvntest
