// An alert program for the tests: a record-mode client of the Alert Adapter
// or Alert Emitter pipe at a path, each send one record and each read one
// record, every wait bounded.
#pragma once

#include "platform/local_pipe.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace alerttest {

inline constexpr int kClientWaitMs = 30000;

// Polls the condition (bounded); true once it holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(kClientWaitMs))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class AlertClient {
public:
    // Connects to the pipe's socket file, trying again (bounded) while
    // nobody listens there yet.
    explicit AlertClient(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        m_pipe.SetRecordMode(true);
        Eventually([&] { return (m_error = m_pipe.Connect(path)) == 0; }, limit);
    }
    bool Connected() const { return m_error == 0; }
    int Error() const { return m_error; }
    bool Send(std::string_view record)
    {
        return m_pipe.SendAll(record.data(), record.size(), kClientWaitMs).bytes == record.size();
    }
    // The next record, or none when the link ended or nothing came in time.
    std::optional<std::string> Read(int limitMs = kClientWaitMs)
    {
        std::string buffer(9000, '\0');
        const kvn::IoResult r = m_pipe.Receive(buffer.data(), buffer.size(), limitMs);
        if (r.error != 0 || r.bytes == 0)
            return std::nullopt;
        buffer.resize(r.bytes);
        return buffer;
    }
    // The server closed the link (nothing more arrives).
    bool Closed()
    {
        char b;
        const kvn::IoResult r = m_pipe.Receive(&b, 1, kClientWaitMs);
        return r.bytes == 0 && r.error != ETIMEDOUT;
    }
    void Close() { m_pipe.Close(); }

private:
    kvn::LocalPipe m_pipe;
    int m_error = -1;
};

// Run as root: whether a client switched to another user id (65534) is
// kept off the pipe, refused at the connect or closed before any answer to
// a query. Credentials are per thread at the system call level: only the
// thread that tries becomes the other user.
inline bool RefusedToAnotherUser(const std::string& path)
{
    bool refused = false;
    std::thread other([&] {
        if (::syscall(SYS_setresuid, -1, 65534, -1) != 0)
            return;
        {
            kvn::LocalPipe pipe;
            pipe.SetRecordMode(true);
            if (pipe.Connect(path) != 0) {
                refused = true;
            } else {
                const std::string query = "A2REQUESTCODE:1SESSION:MC1";
                pipe.SendAll(query.data(), query.size(), kClientWaitMs);
                char b[64];
                const kvn::IoResult r = pipe.Receive(b, sizeof b, kClientWaitMs);
                refused = r.bytes == 0;
            }
        }
        ::syscall(SYS_setresuid, -1, 0, -1);
    });
    other.join();
    return refused;
}

} // namespace alerttest
