#pragma once
// Loopback helpers of the Message Collector tests: a free port, a sender and
// the shape of a "msgclect.log" line.
#include "platform/tcp_socket.h"
#include "platform/testing/free_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace mctest {

inline constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
inline constexpr uint32_t kWaitMs = 10000;

using kvntest::FreePort;

inline std::unique_ptr<kvn::TcpSocket> Connect(int port)
{
    auto s = std::make_unique<kvn::TcpSocket>();
    EXPECT_EQ(s->Create(), 0);
    EXPECT_EQ(s->Connect(kLoopback, port, 5000), 0);
    return s;
}

inline void SendAll(kvn::TcpSocket& s, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        kvn::IoResult r = s.Send(data.data() + sent, data.size() - sent);
        ASSERT_EQ(r.error, 0);
        sent += r.bytes;
    }
}

// "MM/DD/YY HH:MM:SS " followed by text.
inline bool IsStampedLine(const std::string& line, const std::string& text)
{
    const std::string shape = "99/99/99 99:99:99 ";
    if (line.size() != shape.size() + text.size() || line.compare(shape.size(), text.size(), text) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '9' ? !digit : line[i] != shape[i])
            return false;
    }
    return true;
}

} // namespace mctest
