/*
 * Keeps the list of accepted peers with its port and flags, stores and loads it, and finds a peer
 * by host name or address. AddPeer and GetPeer both copy, so a caller's CPeerCfg is never tied to
 * the list. The first list constructed also becomes the process-wide one that GetRegistered
 * returns, until it is destroyed.
 */
#include "config/peer_cfg.h"

#include "config/config_util.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "basui/comm_handler.h"


KVN_IMPLEMENT_SERIAL(CPeerCfg, CObject, VERSIONABLE_SCHEMA | CPeerCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredPeers, CObject, VERSIONABLE_SCHEMA | CConfiguredPeers::kVersion)

using kvn::UpperCase;
using kvn::ValidIndex;
using PeersRegistration = kvn::ProcessWide<CConfiguredPeers>;

namespace {

} // namespace

void CPeerCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strHost << m_strDescription;
    } else {
        ar >> m_nVersion >> m_strHost >> m_strDescription;
        m_nVersion = kVersion;
    }
}

CPeerCfg& CPeerCfg::Copy(const CPeerCfg& other)
{
    m_strHost = other.m_strHost;
    m_strDescription = other.m_strDescription;
    return *this;
}

// ---------------------------------------------------------------------------

CConfiguredPeers::CConfiguredPeers()
{
    PeersRegistration::Register(this);
}

CConfiguredPeers::~CConfiguredPeers()
{
    PeersRegistration::Unregister(this);
    RemoveAllPeers();
}

CConfiguredPeers* CConfiguredPeers::GetRegistered()
{
    return PeersRegistration::Get();
}

void CConfiguredPeers::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_nPort;
        ar.WriteFlag(m_bEnabled);
        ar.WriteFlag(m_bCompression);
        ar.WriteObjectArray(m_arrPeers);
        return;
    }
    ar >> m_nVersion >> m_nPort;
    m_bEnabled = ar.ReadFlag();
    m_bCompression = ar.ReadFlag();
    // A load replaces the list rather than adding to it, and if reading the peers throws, the list
    // stays empty.
    RemoveAllPeers();
    m_arrPeers = ar.ReadObjectArray<CPeerCfg>();
    m_nVersion = kVersion;
}

bool CConfiguredPeers::RemoveAllPeers()
{
    m_arrPeers.clear();
    return true;
}

bool CConfiguredPeers::AddPeer(const CPeerCfg& peer)
{
    // CPeerCfg's copy constructor takes only the two texts, so the stored peer has the current
    // version, not the source's.
    m_arrPeers.push_back(std::make_unique<CPeerCfg>(peer));
    return true;
}

bool CConfiguredPeers::RemovePeer(int index)
{
    if (!ValidIndex(index, m_arrPeers))
        return false;
    // Later peers move down by one: after removing index 1 of three, the peer at 2 is found at 1.
    // Indexes obtained earlier must be looked up again.
    m_arrPeers.erase(m_arrPeers.begin() + index);
    return true;
}

bool CConfiguredPeers::GetPeer(int index, CPeerCfg& peer) const
{
    if (!ValidIndex(index, m_arrPeers))
        return false;
    // A refused index returns before this line and leaves the caller's peer unchanged.
    peer.Assign(*m_arrPeers[index]);
    return true;
}

int CConfiguredPeers::FindPeerByName(const std::string& name) const
{
    return FindPeerByName(name, &::MakeDottedDecimal);
}

int CConfiguredPeers::FindPeerByName(const std::string& name, const Resolver& resolve) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredPeers::FindPeerByName");
    const std::string wanted = UpperCase(name);
    for (size_t i = 0; i < m_arrPeers.size(); ++i) {
        const std::string host = UpperCase(m_arrPeers[i]->m_strHost);
        if (host == wanted)
            return static_cast<int>(i);
        // A stored address was already compared as text above, and an empty host has nothing to
        // resolve.
        if (host.empty() || ::IsDottedDecimal(host))
            continue;
        std::string address;
        // This finds a peer stored by host name when the caller passes its address. Hosts are
        // tried in list order, so a search may resolve several names before it matches or fails.
        // An empty Resolver is allowed and limits the search to the text comparison.
        if (resolve && resolve(host, address) && address == wanted)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Peer %s not found in Peer list.", kvn::EscapeForLog(name).c_str());
    return -1;
}
