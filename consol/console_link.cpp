/*
 * Forwards each call unchanged to the CServerCommHandler held by reference, adding no state,
 * locking or checks of its own, so that handler has to outlive this object.
 */
#include "consol/console_link.h"

#include "clicom/server_comm_handler.h"

namespace kvn::consol {

bool CServerConsoleLink::PostImmediateMessageToHandler(uint32_t id, uint32_t hAcp, uint32_t lParam)
{
    return m_link.PostImmediateMessageToHandler(id, hAcp, lParam);
}

uint32_t CServerConsoleLink::GetServerAcpVersion() const
{
    return m_link.GetServerAcpVersion();
}

bool CServerConsoleLink::IsClosing() const
{
    return m_link.IsClosing();
}

std::string CServerConsoleLink::GetServerName() const
{
    return m_link.GetServerName();
}

} // namespace kvn::consol
