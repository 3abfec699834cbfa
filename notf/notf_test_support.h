#pragma once
// Helpers of the notification tests: a scripted SMTP server on loopback
// that records every byte it receives and answers each command from a
// table, outside peers run as child processes, and bounded waits.
#include "platform/tcp_socket.h"
#include "platform/testing/free_port.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace notftest {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A loopback port nobody listens on now.
using kvntest::FreePort;

// True once a connection to the loopback port is accepted (bounded).
inline bool Accepting(int port, std::chrono::milliseconds limit = 30000ms)
{
    uint32_t loopback = 0;
    kvn::ParseIPv4("127.0.0.1", &loopback);
    return Eventually(
        [&] {
            kvn::TcpSocket probe;
            return probe.Create() == 0 && probe.Connect(loopback, port, 1000) == 0;
        },
        limit);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An outside program run by a test: its output and error go to files, it
// is stopped by its pid (SIGTERM, then SIGKILL after a bounded wait).
class ChildPeer {
public:
    ~ChildPeer() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile)
    {
        m_out = outFile;
        m_err = errFile;
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0)
                ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return true;
    }
    // Waits (bounded) until the program's output or error holds the text.
    bool WaitFor(const std::string& text, bool onError = false, std::chrono::milliseconds limit = 30000ms) const
    {
        return Eventually([&] { return ReadFile(onError ? m_err : m_out).find(text) != std::string::npos; }, limit);
    }
    // Waits (bounded) for the program's own end; its exit status.
    int WaitEnded(std::chrono::milliseconds limit = 30000ms)
    {
        int status = -1;
        Eventually(
            [&] {
                if (m_pid <= 0)
                    return true;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return true;
                }
                return false;
            },
            limit);
        return status;
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = Eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10000ms);
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    std::string Output() const { return ReadFile(m_out); }
    std::string Error() const { return ReadFile(m_err); }

private:
    pid_t m_pid = -1;
    std::string m_out;
    std::string m_err;
};

// xinetd's built-in daytime service on a free loopback port, in the
// foreground with a configuration of its own (no system service is
// touched); "" until it accepts.
class DaytimeService {
public:
    static bool Installed() { return ::access("/usr/sbin/xinetd", X_OK) == 0; }

    // folder: where its configuration, pid file and output go.
    bool Start(const std::string& folder)
    {
        m_port = FreePort();
        const std::string conf = folder + "/xinetd.conf";
        std::ofstream(conf) << "service daytime\n{\n"
                               "    type        = INTERNAL UNLISTED\n"
                               "    id          = daytime-stream\n"
                               "    socket_type = stream\n"
                               "    protocol    = tcp\n"
                               "    wait        = no\n"
                               "    bind        = 127.0.0.1\n"
                               "    port        = "
                            << m_port << "\n}\n";
        return m_port != 0 &&
               m_peer.Start({"/usr/sbin/xinetd", "-dontfork", "-f", conf, "-pidfile", folder + "/xinetd.pid"},
                            folder + "/xinetd.out", folder + "/xinetd.err") &&
               Accepting(m_port);
    }
    int Port() const { return m_port; }
    void Stop() { m_peer.Stop(); }

private:
    ChildPeer m_peer;
    int m_port = 0;
};

// One SMTP peer per test. Replies are lists of pieces, each sent by a send
// of its own a little apart, so a reply can arrive in several packets. A
// command's verb (its first word, upper case) picks its reply; the data
// between DATA's 354 and the end mark is recorded and answered with
// dataEnd. An empty greeting means a server that never greets.
class ScriptedSmtpServer {
public:
    using Reply = std::vector<std::string>;

    ScriptedSmtpServer()
    {
        replies = {{"HELO", {"250 hello\r\n"}}, {"EHLO", {"250 hello\r\n"}}, {"RSET", {"250 reset\r\n"}},
                   {"MAIL", {"250 sender ok\r\n"}}, {"RCPT", {"250 rcpt ok\r\n"}}, {"DATA", {"354 go on\r\n"}},
                   {"QUIT", {"221 bye\r\n"}}};
    }
    ~ScriptedSmtpServer() { Stop(); }

    // Listens on a free loopback port; the port.
    int Start()
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        if (m_listener.Listen(loopback, 0, 5) != 0)
            return 0;
        m_thread = std::thread([this] { Run(); });
        return m_listener.LocalPort();
    }

    void Stop()
    {
        m_stop = true;
        m_listener.Cancel(false);
        {
            std::lock_guard lock(m_lock);
            if (m_connection)
                m_connection->Cancel(true);
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    std::string Received()
    {
        std::lock_guard lock(m_lock);
        return m_received;
    }
    std::vector<std::string> Commands()
    {
        std::lock_guard lock(m_lock);
        return m_commands;
    }
    std::string Data()
    {
        std::lock_guard lock(m_lock);
        return m_data;
    }
    int Connections() const { return m_connections.load(); }

    Reply greeting{"220 scripted ESMTP\r\n"};
    std::map<std::string, Reply> replies; // set before Start
    Reply dataEnd{"250 queued\r\n"};
    // A service that says its greeting and closes (a time service).
    bool closeAfterGreeting = false;

private:
    void Send(kvn::TcpSocket& socket, const Reply& reply)
    {
        for (size_t i = 0; i < reply.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(30ms);
            socket.SendAll(reply[i].data(), reply[i].size(), 5000);
        }
    }

    void Run()
    {
        while (!m_stop) {
            std::unique_ptr<kvn::TcpSocket> accepted;
            uint32_t peer = 0;
            if (m_listener.Accept(&accepted, &peer) != 0)
                return;
            ++m_connections;
            {
                std::lock_guard lock(m_lock);
                m_connection = std::move(accepted);
            }
            Serve(*m_connection);
            std::lock_guard lock(m_lock);
            m_connection.reset();
        }
    }

    void Serve(kvn::TcpSocket& socket)
    {
        if (!greeting.empty())
            Send(socket, greeting);
        if (closeAfterGreeting)
            return;
        std::string line;
        bool inData = false;
        char buffer[512];
        for (;;) {
            const kvn::IoResult got = socket.Receive(buffer, sizeof buffer);
            if (got.error != 0 || got.bytes == 0)
                return;
            for (size_t i = 0; i < got.bytes; ++i) {
                line.push_back(buffer[i]);
                {
                    std::lock_guard lock(m_lock);
                    m_received.push_back(buffer[i]);
                }
                if (buffer[i] != '\n')
                    continue;
                const std::string taken = std::move(line);
                line.clear();
                if (inData) {
                    if (taken == ".\r\n") {
                        inData = false;
                        Send(socket, dataEnd);
                    } else {
                        std::lock_guard lock(m_lock);
                        m_data += taken;
                    }
                    continue;
                }
                std::string verb = taken.substr(0, taken.find_first_of(" :\r\n"));
                for (char& ch : verb)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                {
                    std::lock_guard lock(m_lock);
                    m_commands.push_back(taken.substr(0, taken.size() >= 2 ? taken.size() - 2 : 0));
                }
                auto it = replies.find(verb);
                const Reply reply = it != replies.end() ? it->second : Reply{"500 what\r\n"};
                Send(socket, reply);
                if (verb == "DATA" && !reply.empty() && reply[0].rfind("354", 0) == 0)
                    inData = true;
                if (verb == "QUIT")
                    return;
            }
        }
    }

    kvn::TcpSocket m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::unique_ptr<kvn::TcpSocket> m_connection; // under m_lock
    std::string m_received;                       // under m_lock
    std::vector<std::string> m_commands;          // under m_lock
    std::string m_data;                           // under m_lock
};

} // namespace notftest
