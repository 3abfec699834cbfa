#pragma once
// CEmulHostSession: a CEmul as the host manager holds it. The adapter owns
// the session; the manager's list and every reader hold the adapter, so the
// session goes only when the last of them lets it go. The session names
// itself in its reports by its CEmul pointer, which is its message key.
#include "host/emul.h"
#include "host/host_session.h"

#include <memory>

class CEmulHostSession : public IHostSession {
public:
    explicit CEmulHostSession(std::unique_ptr<CEmul> emul);
    ~CEmulHostSession() override;

    CEmul& GetEmul() const { return *m_pEmul; }

    int GetSessionHandle() const override { return m_pEmul->m_nSessionHandle; }
    void SetSessionHandle(int handle) override { m_pEmul->m_nSessionHandle = handle; }
    std::string GetSessionName() const override { return m_pEmul->GetSessionName(); }
    // A session's threads read its name once they run: a name it already
    // has is not written again.
    void SetSessionName(const std::string& name) override
    {
        if (m_pEmul->m_strSessionName != name)
            m_pEmul->m_strSessionName = name;
    }
    int GetSessionKind() const override { return m_pEmul->m_nSessionKind; }
    int GetEmulType() const override { return m_pEmul->m_nEmulType; }
    int GetSessionState() const override { return m_pEmul->GetSessionState(); }
    void SetSessionState(int state) override { m_pEmul->m_nSessionState = state; }
    bool IsShuttingDown() const override { return m_pEmul->IsShuttingDown(); }
    bool ShutSystem() override { return m_pEmul->ShutSystem(); }
    const void* MessageKey() const override { return m_pEmul.get(); }
    // The request is a CEmulSelectRequest the session takes over.
    bool SelectSession(uintptr_t request) override;
    // The handler is the client connection's IEmulClient.
    bool DeselectSession(uint32_t hAcp, uintptr_t handler) override;
    // Hands the request to the session's to-host thread.
    bool TelnetOperation(CTelnetInfo* request) override;
    int ReportMemory(int argument) override { return m_pEmul->ReportMemory(argument); }
    void ConnectAtStart() override { m_pEmul->ConnectAtStart(); }
    // The class of the session's configuration (set before the session is
    // listed, never changed after).
    std::string GetSessionClassName() const override { return m_pEmul->GetConfig().m_strClass; }

private:
    std::unique_ptr<CEmul> m_pEmul;
};
