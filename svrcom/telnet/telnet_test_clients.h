#pragma once
// Telnet terminals for tests: a plain socket client that reads with bounded
// waits, and Debian's telnet client in a detached tmux pane of 80 x 25 whose
// screen is read with capture-pane; a directory of fake host sessions.
#include "svrcom/svrcom_test_support.h"
#include "platform/testing/command_output.h"
#include "svrcom/telnet/telnet_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace svrcomtest {

// A plain socket client that reads with bounded waits.
class RawClient {
public:
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::string& bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // Ends the connection both ways; a Send blocked on another thread
    // returns false.
    void Shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

    // Reads until done(received) or the peer closes or the limit passes;
    // the bytes read so far are in Received().
    bool ReadUntil(const std::function<bool(const std::string&)>& done)
    {
        const auto limit = std::chrono::steady_clock::now() + svrcomtest::kWaitLimit;
        while (!done(m_received)) {
            if (!ReadSome(limit))
                return done(m_received);
        }
        return true;
    }
    bool ReadUntilEndsWith(const std::string& tail)
    {
        return ReadUntil([&](const std::string& s) { return s.size() >= tail.size() && s.ends_with(tail); });
    }
    bool ReadUntilHolds(const std::string& text)
    {
        return ReadUntil([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    // True when the peer closed (after the bytes it still sent).
    bool ReadUntilClosed()
    {
        const auto limit = std::chrono::steady_clock::now() + svrcomtest::kWaitLimit;
        while (!m_closed)
            if (!ReadSome(limit))
                break;
        return m_closed;
    }
    // Whatever arrives within a short while (for "nothing more came").
    std::string Drain(std::chrono::milliseconds wait)
    {
        const auto limit = std::chrono::steady_clock::now() + wait;
        while (ReadSome(limit)) {
        }
        return Take();
    }
    std::string Take()
    {
        std::string out;
        out.swap(m_received);
        return out;
    }
    const std::string& Received() const { return m_received; }

private:
    bool ReadSome(std::chrono::steady_clock::time_point limit)
    {
        if (m_closed)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_received.append(buffer, static_cast<size_t>(n));
        return true;
    }
    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
};

// Runs a shell command and gives its output.
inline std::string Shell(const std::string& command)
{
    return kvntest::CommandOutput(command);
}

// Debian's telnet client in a detached tmux pane of 80 x 25, its screen read
// with capture-pane.
class TmuxTelnet {
public:
    explicit TmuxTelnet(int port) : m_socket("kvn-telnet-" + std::to_string(::getpid()) + "-" + std::to_string(Next()))
    {
        Shell("tmux -L " + m_socket + " -f /dev/null new-session -d -x 80 -y 25 'telnet 127.0.0.1 " +
            std::to_string(port) + "' 2>&1");
    }
    ~TmuxTelnet() { Shell("tmux -L " + m_socket + " kill-server 2>/dev/null"); }
    std::string Screen() { return Shell("tmux -L " + m_socket + " capture-pane -p -S - 2>/dev/null"); }
    void Type(const std::string& text) { Shell("tmux -L " + m_socket + " send-keys -l '" + text + "'"); }
    void Enter() { Shell("tmux -L " + m_socket + " send-keys Enter"); }
    // Keys by tmux's names ("C-a", "Escape", "Down").
    void Keys(const std::string& names) { Shell("tmux -L " + m_socket + " send-keys " + names); }
    // The visible screen only (no history).
    std::string Visible() { return Shell("tmux -L " + m_socket + " capture-pane -p 2>/dev/null"); }
    // Ends the client (the terminal goes away).
    void Kill() { Shell("tmux -L " + m_socket + " kill-server 2>/dev/null"); }
    // Polls the screen (and its history) until it holds the text (a line's
    // trailing blanks are not shown).
    bool WaitFor(const std::string& text)
    {
        const auto limit = std::chrono::steady_clock::now() + svrcomtest::kWaitLimit;
        while (std::chrono::steady_clock::now() < limit) {
            if (Screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Polls the visible screen until it holds the text.
    bool WaitVisible(const std::string& text)
    {
        const auto limit = std::chrono::steady_clock::now() + svrcomtest::kWaitLimit;
        while (std::chrono::steady_clock::now() < limit) {
            if (Visible().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static int Next()
    {
        static std::atomic<int> n{0};
        return ++n;
    }
    std::string m_socket;
};

inline bool HaveProgram(const char* name)
{
    return !Shell(std::string("command -v ") + name).empty();
}


// Host sessions by name and handle, as the telnet front end looks them up.
class FakeSessions : public ITelnetSessionDirectory {
public:
    void Add(int handle, const std::string& name, int kind = 3)
    {
        std::lock_guard guard(m_mutex);
        m_sessions.push_back({handle, name, kind, false, 0});
    }
    void SetCursor(int handle, int cursor)
    {
        std::lock_guard guard(m_mutex);
        for (auto& s : m_sessions)
            if (s.handle == handle)
                s.cursor = cursor;
    }
    bool FindByName(const std::string& name, TelnetSessionInfo& info) const override
    {
        std::lock_guard guard(m_mutex);
        for (const auto& s : m_sessions)
            if (s.name == name) {
                info = s;
                return true;
            }
        return false;
    }
    bool FindByHandle(int handle, TelnetSessionInfo& info) const override
    {
        std::lock_guard guard(m_mutex);
        for (const auto& s : m_sessions)
            if (s.handle == handle) {
                info = s;
                return true;
            }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<TelnetSessionInfo> m_sessions;
};

} // namespace svrcomtest
