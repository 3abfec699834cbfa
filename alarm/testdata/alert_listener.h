#pragma once
// A small alert listener for tests: it listens on 127.0.0.1, greets every
// connection, records each command it receives and answers it with the
// reply its handler gives (or closes without replying). Header only, so the
// library's tests and the script tests share it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvn::alarm::test {

class AlertListener {
public:
    // The reply to one command; nullopt closes the connection unanswered.
    using Handler = std::function<std::optional<std::string>(const std::string& command)>;

    // port 0: a free port from the system.
    explicit AlertListener(uint16_t port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t length = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~AlertListener()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    AlertListener(const AlertListener&) = delete;
    AlertListener& operator=(const AlertListener&) = delete;

    bool Listening() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }

    void SetGreeting(std::string greeting)
    {
        std::lock_guard lock(m_lock);
        m_greeting = std::move(greeting);
    }
    void SetHandler(Handler handler)
    {
        std::lock_guard lock(m_lock);
        m_handler = std::move(handler);
    }
    // Every command answered with the same reply.
    void SetReply(std::string reply)
    {
        SetHandler([reply](const std::string&) { return std::optional<std::string>(reply); });
    }

    // The commands received so far, in order, with the connection each came on.
    std::vector<std::string> Commands() const
    {
        std::lock_guard lock(m_lock);
        return m_commands;
    }
    std::vector<int> CommandConnections() const
    {
        std::lock_guard lock(m_lock);
        return m_connectionOf;
    }
    int Connections() const
    {
        std::lock_guard lock(m_lock);
        return m_connections;
    }
    // Waits (at most 10 s) until n connections have ended.
    bool WaitConnectionsDone(int n) const
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_done >= n; });
    }

private:
    void Run()
    {
        while (!m_stop.load()) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Serve(client);
            ::close(client);
            std::lock_guard lock(m_lock);
            ++m_done;
            m_changed.notify_all();
        }
    }

    void Serve(int client)
    {
        std::string greeting;
        int connection = 0;
        {
            std::lock_guard lock(m_lock);
            greeting = m_greeting;
            connection = ++m_connections;
        }
        if (!greeting.empty())
            ::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        while (!m_stop.load()) {
            std::string command;
            if (!ReadCommand(client, command))
                return;
            Handler handler;
            {
                std::lock_guard lock(m_lock);
                m_commands.push_back(command);
                m_connectionOf.push_back(connection);
                handler = m_handler;
            }
            const std::optional<std::string> reply = handler ? handler(command) : std::optional<std::string>("OK");
            if (!reply)
                return;
            size_t sent = 0;
            while (sent < reply->size()) {
                const ssize_t n = ::send(client, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += static_cast<size_t>(n);
            }
        }
    }

    // One command: what arrives until the sender pauses (it waits for the
    // reply); false when the peer closed first.
    bool ReadCommand(int client, std::string& command)
    {
        char buffer[4096];
        int wait = 10000;
        for (;;) {
            pollfd pfd{client, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, wait);
            if (ready <= 0 || m_stop.load())
                return !command.empty();
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return !command.empty();
            command.append(buffer, static_cast<size_t>(n));
            wait = 30;
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::string m_greeting = "ZO/VX alert listener ready\r\n";
    Handler m_handler;
    std::vector<std::string> m_commands;
    std::vector<int> m_connectionOf;
    int m_connections = 0;
    int m_done = 0;
};

} // namespace kvn::alarm::test
