/*
 * Keeps an entry on the CAcp user-handle list for as long as a descriptor lives: the constructor
 * copies the context and adds the entry from those copies, and the destructor removes it by its
 * two handles.
 */
#include "client/user_descriptor.h"

#include "acp/acp.h"
#include "basui/comm_handler.h"
#include "client/server_descriptor.h"
#include "log/trace.h"

KVN_IMPLEMENT_DYNAMIC(CUserDescriptor, CObject)

CUserDescriptor::CUserDescriptor(CServerDescriptor* server, const AcpUserContext& context) : m_pServer(server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserDescriptor::CUserDescriptor");
    // Must come before the list entry is added, which reads the members filled here.
    AssignUserContext(context);
    // The destructor removes the entry by this copy, so it does not need m_pServer.
    m_hServer = server ? server->m_hServer : 0;
    std::string type;
    ConvertClientType(static_cast<int32_t>(m_nConnectKind), type);
    m_bListed = CAcp::AddUserHandleListEntry(m_strUserId, m_hUser, m_hServer, m_strLocation, type);
}

CUserDescriptor::~CUserDescriptor()
{
    if (m_bListed)
        CAcp::RemoveUserHandleListEntry(m_hUser, m_hServer);
}

bool CUserDescriptor::AssignUserContext(const AcpUserContext& context)
{
    m_strUserId = context.userId;
    m_hUser = context.hUser;
    m_nConnectKind = context.connectKind;
    m_nState = context.clientState;
    m_dLogonTime = context.logonTime;
    m_strLocation = context.location;
    m_strFirstName = context.firstName;
    m_strLastName = context.lastName;
    m_strGroup = context.group;
    return true;
}

// Changes only these two members; the list entry is not touched here.
bool CUserDescriptor::UpdateUser(const CAcpUserStatus& status)
{
    m_nState = status.GetClientState();
    m_strLocation = status.GetLocation();
    return true;
}
