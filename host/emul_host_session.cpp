/*
 * Turns the host manager's untyped requests into calls on the CEmul behind the adapter, casting
 * integer values back to the pointers they carry. Select and deselect run at once; a telnet
 * operation only queues a message.
 */
#include "host/emul_host_session.h"

#include "acp/acp_ids.h"

CEmulHostSession::CEmulHostSession(std::unique_ptr<CEmul> emul)
    : m_pEmul(std::move(emul))
{
}

CEmulHostSession::~CEmulHostSession() = default;

bool CEmulHostSession::SelectSession(uintptr_t request)
{
    return m_pEmul->SelectSession(std::unique_ptr<CEmulSelectRequest>(reinterpret_cast<CEmulSelectRequest*>(request)));
}

bool CEmulHostSession::DeselectSession(uint32_t hAcp, uintptr_t handler)
{
    return m_pEmul->DeselectSession(hAcp, reinterpret_cast<IEmulClient*>(handler));
}

bool CEmulHostSession::TelnetOperation(CTelnetInfo* request)
{
    // Without its to-host thread nobody would answer the request.
    if (!m_pEmul->HasToHostThread())
        return false;
    // If the thread goes after the check above, the post finds no queue and returns false too.
    return m_pEmul->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_TOHOST_COMMONTELNETOPERATION>(request, 1u));
}
