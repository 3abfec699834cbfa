#pragma once
// CSessionDescriptor: one host session that a connected server offers, with
// the state of its console window. Never stored in a file; created, changed
// and deleted on the main thread.
#include "config/archive.h"

#include <cstdint>
#include <memory>
#include <string>

class CAcpRequestBind;
class CServerDescriptor;

class CSessionDescriptor : public CObject {
    KVN_DECLARE_DYNCREATE(CSessionDescriptor)
public:
    static constexpr uint32_t kVersion = 1;

    CSessionDescriptor() = default;
    CSessionDescriptor(CServerDescriptor* server, std::string name, uint32_t hSession)
        : m_pServer(server), m_strName(std::move(name)), m_hSession(hSession)
    {
    }
    ~CSessionDescriptor() override;

    uint32_t m_nVersion = kVersion;
    CServerDescriptor* m_pServer = nullptr; // the owner (borrowed)
    std::string m_strName;                  // compared exactly
    uint32_t m_hSession = 0;
    bool m_bShutdown = false;      // shut down on the server
    bool m_bConsoleOpen = false;
    bool m_bSelectPending = false;
    bool m_bRemovePending = false;
    bool m_bRegComplete = false;   // the registry holds a complete entry
    void* m_hTreeItem = nullptr;   // the Servers and Sessions bar's item
    std::shared_ptr<CAcpRequestBind> m_pSelectBind; // a pending select
    uint32_t m_nRegAutoSelect = 0;
    int32_t m_nTop = 0;
    int32_t m_nBottom = 0;
    int32_t m_nLeft = 0;
    int32_t m_nRight = 0;
    std::string m_strFont;
    std::string m_strWindowSize;   // "Min", "Max" or "Win"
    uint32_t m_nStatusBar = 1;
    uint32_t m_nToolBar = 1;
};
