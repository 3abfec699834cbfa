/*
 * Builds a throwaway server tree in the temp directory, configures it, runs the program from it as
 * a separate process and reads its log. The constructor lays out the tree, Configure picks the
 * ports and writes the configuration and profile, and WriteScript adds scripts. Start then
 * launches the program and watches the log for lines naming those ports, so Configure has to
 * succeed first. Stop ends the process with a bounded wait; the destructor kills it and removes
 * the tree.
 */
#include "app/peer_server_testsupport.h"

#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <algorithm>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace peertest {

PeerServer::PeerServer(const std::string& tag, const fs::path& program, const fs::path& pluginDir)
{
    m_base = fs::temp_directory_path() / ("kvserver-" + tag + "-" + std::to_string(::getpid()));
    m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", program);
    // A script's console session runs on the VT emulator and its screen.
    for (const char* library : {"libkvrexxzo.so", "libkvvt.so", "libkvglass.so"})
        fs::copy_file(pluginDir / library, m_base / "bin" / library);
    m_results = m_base / "results";
    fs::create_directories(m_results);
}

PeerServer::~PeerServer()
{
    // The process goes first, so that it is not using the tree while the files are removed.
    // KVN_KEEP_TEST_TREE set to any value, even an empty one, keeps the tree.
    kvntest::KillProgram(m_pid);
    if (!::getenv("KVN_KEEP_TEST_TREE"))
        fs::remove_all(m_base);
}

bool PeerServer::Configure(bool listLoopback, bool withForeignPort, const std::string& profileExtra)
{
    using namespace kvn;
    std::vector<int> taken;
    // Each pick is given the ports already chosen. Entries 0 and 1 go to the starter
    // configuration, 2 to the peer listener and 3 to the foreign one.
    for (int i = 0; i < 4; ++i)
        taken.push_back(kvntest::FreePort(taken));
    const fs::path config = m_base / "config";
    std::string error;
    if (!WriteStarterConfiguration(config.string(), "abcdef", static_cast<uint32_t>(taken[0]), error,
                                   static_cast<uint32_t>(taken[1])))
        return false;
    ConfigLoadResult loaded = LoadServerConfigFile((config / kServerConfigFileName).string());
    // The cast gives null both when no root was loaded and when the root has another type.
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system)
        return false;
    m_nPeerPort = taken[2];
    if (m_nPeerPort == 0)
        return false;
    // Zero stands for no foreign listener: the profile line is left out and Start does not wait
    // for it.
    m_nForeignPort = withForeignPort ? taken[3] : 0;
    CConfiguredPeers& peers = *system->m_pConfiguredPeers;
    peers.m_bEnabled = true;
    peers.m_nPort = static_cast<uint32_t>(m_nPeerPort);
    peers.RemoveAllPeers();
    CPeerCfg peer;
    peer.m_strHost = listLoopback ? "127.0.0.1" : "192.0.2.1";
    peers.AddPeer(peer);
    if (!SaveServerConfigFile((config / kServerConfigFileName).string(), *system).ok())
        return false;
    std::ofstream profile(config / "kvsvrprf.txt");
    profile << "FACTORY_ADMIN_PASSWORD abcdef\n";
    if (m_nForeignPort != 0)
        profile << "PEER_PORT_NON_ZOPACKET " << m_nForeignPort << "\n";
    profile << profileExtra;
    return static_cast<bool>(profile);
}

void PeerServer::WriteScript(const std::string& name, const std::string& body) const
{
    std::ofstream out(m_base / "scripts" / name);
    out << "/* " << name << " */\n"
        << "dir = '" << m_results.string() << "'\n"
        << body;
}

bool PeerServer::Start(std::chrono::seconds limit)
{
    m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base), m_base / "stdout",
                                  true);
    if (m_pid <= 0)
        return false;
    if (!WaitForLog("Listening for ZO Peers on port " + std::to_string(m_nPeerPort), limit))
        return false;
    // Each wait gets the full limit, so with a foreign port the default 90 seconds can become 180.
    return m_nForeignPort == 0 ||
           WaitForLog("Listening for non ZO Peers on port " + std::to_string(m_nForeignPort), limit);
}

int PeerServer::Stop(std::chrono::seconds limit)
{
    return kvntest::StopProgram(m_pid, limit);
}

std::string PeerServer::Log() const
{
    return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log");
}

bool PeerServer::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const
{
    return kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", text, limit);
}

} // namespace peertest
