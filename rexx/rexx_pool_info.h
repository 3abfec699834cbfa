#pragma once
// CRexxPoolInfo: the in-use flags of the scripts' COM-port pool, ports 1 to
// 32 (index 0 unused); the pool's ports are those of the scripts
// configuration. GetNextAvailablePort finds and marks a free port under the
// pool's lock, so two scripts never get the same one.
//
// Threads: any (the scripts' worker threads).
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

class CRexxPoolInfo {
public:
    static constexpr uint32_t kMaxPort = 32;

    explicit CRexxPoolInfo(std::vector<uint32_t> poolPorts);
    CRexxPoolInfo(const CRexxPoolInfo&) = delete;
    CRexxPoolInfo& operator=(const CRexxPoolInfo&) = delete;

    // The lowest configured pool port not in use, now marked in use; 0
    // when none is free.
    uint32_t GetNextAvailablePort();
    // Clears or sets a port's flag; a port outside 1 to 32 is logged and
    // changes nothing.
    void ReleasePort(uint32_t port);
    void AllocatePort(uint32_t port);
    bool IsInUse(uint32_t port) const;

private:
    mutable std::mutex m_lock;
    std::array<uint8_t, kMaxPort + 1> m_inUse{};
    std::array<bool, kMaxPort + 1> m_pooled{};
};
