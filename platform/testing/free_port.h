#pragma once
// A TCP port for a test's server, chosen below the system's ephemeral range:
// a port the system hands out to outgoing connections can be taken by any
// other test's client between the choice and the server's bind (a test
// that opens thousands of connections takes thousands of them), while
// ports below that range are only ever taken by a bind. It is also below
// 32768, so a script's KVN_PEER_OPEN can reach it. The port is probed on
// every address, as the servers bind it; `taken` are ports the caller holds
// already. 0 when none was found.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvntest {

inline bool PortBindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

inline int FreePort(const std::vector<int>& taken = {})
{
    constexpr int kLowest = 10000;
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int highest = std::min(ephemeralLow, 32768) - 1;
    if (highest - kLowest < 1000)
        return 0;
    static thread_local std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u ^
                                            static_cast<unsigned>(
                                                std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(kLowest, highest);
    for (int tries = 0; tries < 500; ++tries) {
        const int port = pick(random);
        if (std::find(taken.begin(), taken.end(), port) == taken.end() && PortBindable(port))
            return port;
    }
    return 0;
}

} // namespace kvntest
