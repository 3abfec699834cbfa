#pragma once
// Peer settings: whether peer servers may connect, on which port, and the
// hosts whose connections are accepted.
#include "config/archive.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One accepted peer: a host name or dotted-decimal address.
class CPeerCfg : public CObject {
    KVN_DECLARE_SERIAL(CPeerCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CPeerCfg() = default;
    virtual ~CPeerCfg() = default;
    CPeerCfg(const CPeerCfg& other) : CObject() { Copy(other); }
    CPeerCfg& operator=(const CPeerCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    // Both texts.
    virtual CPeerCfg& Copy(const CPeerCfg& other);
    CPeerCfg& Assign(const CPeerCfg& other) { return Copy(other); }

    uint32_t m_nVersion = kVersion;
    std::string m_strHost;
    std::string m_strDescription;
};

class CConfiguredPeers : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredPeers)
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kDefaultPort = 1040;

    // Resolves a host name to a dotted-decimal address; false when it cannot.
    using Resolver = std::function<bool(const std::string& host, std::string& address)>;

    CConfiguredPeers();
    virtual ~CConfiguredPeers();
    CConfiguredPeers(const CConfiguredPeers&) = delete;
    CConfiguredPeers& operator=(const CConfiguredPeers&) = delete;

    void Serialize(CArchive& ar) override;

    static CConfiguredPeers* GetRegistered();

    bool RemoveAllPeers();
    bool AddPeer(const CPeerCfg& peer);
    // Indexes outside the list are refused (false).
    bool RemovePeer(int index);
    bool GetPeer(int index, CPeerCfg& peer) const;
    int TotalPeers() const { return static_cast<int>(m_arrPeers.size()); }
    // The index of the peer whose host equals the name ignoring case, or
    // whose host name resolves to the name (by default through the system's
    // resolver); -1 when none.
    int FindPeerByName(const std::string& name) const;
    int FindPeerByName(const std::string& name, const Resolver& resolve) const;

    uint32_t m_nVersion = kVersion;
    uint32_t m_nPort = kDefaultPort;
    bool m_bEnabled = false;
    bool m_bCompression = false;
    std::vector<std::unique_ptr<CPeerCfg>> m_arrPeers;
};
