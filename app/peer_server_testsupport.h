// A kvserver with peers switched on, run by a test or a benchmark in a base
// tree of its own: the starter configuration, the peer list holding
// 127.0.0.1 (or only an address nobody here has), the peer port and the
// foreign-peer port on free loopback ports, scripts written into its
// scripts folder, its log read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace peertest {

class PeerServer {
public:
    // `tag` names the base tree (with the process id); `program` is the
    // kvserver to copy, `pluginDir` where the REXX and emulator plug-ins are built.
    PeerServer(const std::string& tag, const std::filesystem::path& program, const std::filesystem::path& pluginDir);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    // The configuration: peers on at a free port, 127.0.0.1 in the peer
    // list when `listLoopback` (else only 192.0.2.1), a foreign-peer port
    // when `withForeignPort`, and `profileExtra` lines in the profile.
    bool Configure(bool listLoopback, bool withForeignPort, const std::string& profileExtra = "");
    // A script in the scripts folder; "dir" in it names Results().
    void WriteScript(const std::string& name, const std::string& body) const;
    // Starts the server and waits (bounded) until the peer listeners listen.
    bool Start(std::chrono::seconds limit = std::chrono::seconds(90));
    // SIGTERM and a bounded wait: the exit status, -1 on time-out.
    int Stop(std::chrono::seconds limit = std::chrono::seconds(60));

    std::string Log() const;
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
    int PeerPort() const { return m_nPeerPort; }
    int ForeignPort() const { return m_nForeignPort; }
    const std::filesystem::path& Base() const { return m_base; }
    // A folder scripts write their results into.
    const std::filesystem::path& Results() const { return m_results; }

private:
    std::filesystem::path m_base;
    std::filesystem::path m_program;
    std::filesystem::path m_results;
    int m_nPeerPort = 0;
    int m_nForeignPort = 0;
    pid_t m_pid = -1;
};

} // namespace peertest
