#pragma once
// Helpers of the notification tests: a scripted SMTP server on loopback
// that records every byte it receives and answers each command from a
// table, and bounded waits.
#include "platform/tcp_socket.h"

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
