#pragma once
// What the roads share: the sessions they configure, built with the
// configuration classes, and small readings of texts and of the process.
#include "acceptance/kvserver_rig.h"
#include "acp/acp_msg_user.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/peer_cfg.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"

#include <cerrno>
#include <memory>
#include <string>

#include <sys/wait.h>

namespace acceptance {

// The handle of a user in the user lists the client received, or 0.
inline uint32_t UserHandle(svrcomtest::AcpTestClient& client, const std::string& userId)
{
    for (const svrcomtest::AcpReceived& m : client.Received()) {
        if (m.msgid != ACP_MESSAGE_USERLIST)
            continue;
        CAcpBuf* copy = CAcpBuf::CreateFromImage(nullptr, m.image, 1, 18);
        if (!copy)
            continue;
        const auto* list = static_cast<const CAcpUserList*>(copy);
        AcpUserContext user;
        uint32_t found = 0;
        for (uint32_t i = 0; i < list->GetCount() && list->GetUserContext(i, user); ++i)
            if (user.userId == userId)
                found = user.hUser;
        copy->Release();
        if (found)
            return found;
    }
    return 0;
}

// Peers on at the port, 127.0.0.1 in the peer list (accepted).
inline bool EnablePeers(const KvserverRig& rig, int port)
{
    const std::string file = (rig.Base() / "config" / kvn::kServerConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(file);
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system)
        return false;
    CConfiguredPeers& peers = *system->m_pConfiguredPeers;
    peers.m_bEnabled = true;
    peers.m_nPort = static_cast<uint32_t>(port);
    peers.RemoveAllPeers();
    CPeerCfg peer;
    peer.m_strHost = "127.0.0.1";
    peers.AddPeer(peer);
    return kvn::SaveServerConfigFile(file, *system).ok();
}

// A telnet VT session to a host on the loopback port. With hostEcho the
// session asks the host to echo what is typed (the connection's echo flag,
// which the Telnet Properties dialog proposes for a new connection);
// without it the host is asked not to echo and typed keys stay unseen.
inline CHostCfg TelnetVtHost(const std::string& name, int port, bool hostEcho = false)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolVtCfg>();
    protocol->m_eSessionType = HOST_TYPE_VT220;
    auto comm = std::make_unique<CHostCommTelnetClientCfg>();
    comm->m_eType = HOST_COMM_TELNET_CLIENT;
    comm->m_strHostAddress = "127.0.0.1";
    comm->m_nPort = static_cast<uint32_t>(port);
    comm->m_bLocalEcho = hostEcho;
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// A serial session of the type on a COM port.
inline CHostCfg SerialHost(const std::string& name, uint32_t sessionType, uint32_t comPort)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolBaseCfg>();
    protocol->m_eSessionType = sessionType;
    protocol->SetConnectionKind(HOST_COMM_SERIAL_DIRECT);
    if (auto* line = dynamic_cast<CHostCommSerialDirectCfg*>(protocol->GetCommCfg()))
        line->m_nComPort = comPort;
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// A TN3270 session (an MVS console of model 2) to a host on the port.
inline CHostCfg Tn3270Host(const std::string& name, int port, bool genericLu = false)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolTN3270Cfg>();
    protocol->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    protocol->m_nModel = 2;
    auto comm = std::make_unique<CHostCommTn3270Cfg>();
    comm->m_eType = HOST_COMM_TN3270;
    comm->m_strHostName = "127.0.0.1";
    comm->m_nPort = static_cast<uint32_t>(port);
    comm->m_bGenericLu = genericLu;
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// A row of the screen (cols wide) that is exactly the text, trailing
// blanks aside, or ends with it after a prompt (a shell's answer).
inline bool HasRow(const std::string& screen, uint32_t cols, const std::string& text)
{
    if (cols == 0)
        return false;
    for (size_t at = 0; at + cols <= screen.size(); at += cols) {
        std::string row = screen.substr(at, cols);
        row.erase(row.find_last_not_of(' ') + 1);
        if (row == text || (row.ends_with(" " + text) && row.find("echo") == std::string::npos))
            return true;
    }
    return false;
}

// Every mark in the text (a script's placeholder) replaced by the value.
inline void FillMark(std::string& text, const std::string& mark, const std::string& value)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
}

// How many times what stands in the text.
inline size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Every child of this process has been waited for.
inline bool NoChildLeft()
{
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace acceptance
