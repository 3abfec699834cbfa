// The main window's ACP entry table: every message the application's map
// hands to the main window, by id, with the member that serves it.
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/ui/rex_dlg.h"
#include "log/trace.h"

#include <string>

namespace {

// "The following script did not successfuly start: %1", %1 being
// "<script>: <reason>".
constexpr uint32_t kScriptStartFailedNumber = 10206;

using Member = void (CKvnClientMainframe::*)(uintptr_t, intptr_t);

// One row of the dispatch table. All the serving members share one signature, so a single member
// pointer type covers every row.
struct AcpEntry {
    uint32_t id;
    Member member;
};

// DispatchAcpMessage searches the rows from the top and stops at the first match, so an id listed
// twice would reach only its first row. Two ids may share a member, as the log notifications do.
const AcpEntry kEntries[] = {
    {ACP_RESPONSE_CONNECTCLIENT, &CKvnClientMainframe::ConnectClientResponse},
    {ACP_RESPONSE_LOGINCLIENT, &CKvnClientMainframe::LoginClientResponse},
    {ACP_RESPONSE_DIALBACKCLIENT, &CKvnClientMainframe::DialBackClientResponse},
    {ACP_RESPONSE_LOGTRACELEVEL, &CKvnClientMainframe::LogTraceLevelResponse},
    {ACP_CLIAPP_SHUTSERVERNOTIFY, &CKvnClientMainframe::ShutServerNotify},
    {ACP_CLIAPP_CLOSECONNECTREQUEST, &CKvnClientMainframe::CloseConnectRequest},
    {ACP_MESSAGE_SESSIONLIST, &CKvnClientMainframe::SessionList},
    {ACP_CLIAPP_CREATESESSIONNOTIFY, &CKvnClientMainframe::CreateSessionNotify},
    {ACP_CLIAPP_CLOSESESSIONNOTIFY, &CKvnClientMainframe::CloseSessionNotify},
    {ACP_MESSAGE_SHUTSESSIONNOTIFY, &CKvnClientMainframe::ShutSessionNotify},
    {ACP_MESSAGE_SESSIONLOCKED, &CKvnClientMainframe::SessionLocked},
    {ACP_MESSAGE_SVRSTATUSUPDATE, &CKvnClientMainframe::UpdateSvrStatus},
    {ACP_MESSAGE_SESSTATUSUPDATE, &CKvnClientMainframe::UpdateSesStatus},
    {ACP_MESSAGE_SCRSTATUSUPDATE, &CKvnClientMainframe::UpdateScrStatus},
    {ACP_MESSAGE_USRSTATUSUPDATE, &CKvnClientMainframe::UpdateUsrStatus},
    {ACP_MESSAGE_USERLIST, &CKvnClientMainframe::UserList},
    {ACP_RESPONSE_USEROPERATION, &CKvnClientMainframe::UserOperationResponse},
    {ACP_REQUEST_KVNPROMPT, &CKvnClientMainframe::KvnPrompt},
    {ACP_MESSAGE_KVNMSG, &CKvnClientMainframe::KvnMsg},
    {ACP_MESSAGE_LOGNOTIFY, &CKvnClientMainframe::LogNotify},
    {ACP_MESSAGE_LOGNOTIFYCLIENT, &CKvnClientMainframe::LogNotify},
    {ACP_MESSAGE_LOGNOTIFYEX, &CKvnClientMainframe::LogNotifyEx},
    {ACP_MESSAGE_LOGNOTIFYCLIENTEX, &CKvnClientMainframe::LogNotifyEx},
    {ACP_RESPONSE_FILETRANSFER, &CKvnClientMainframe::FileTransferResponse},
};

} // namespace

// Frees a payload in the way its id calls for, since wParam may hold different types. An id that
// fits no branch leaves wParam alone, as it need not be a pointer: LogNotify reads it as a plain
// number.
void CKvnClientMainframe::ReleaseAcpPayload(uint32_t id, uintptr_t wParam)
{
    if (!wParam)
        return;
    // These two ids are tested ahead of the message class, so their payloads, which are not
    // CAcpBuf objects, cannot reach the Release branch.
    if (id == ACP_CLIAPP_REGSETSESSION) {
        delete reinterpret_cast<CRegSessionRecord*>(wParam);
    } else if (id == ACP_CLIAPP_REGDELETESERVER) {
        delete reinterpret_cast<std::string*>(wParam);
    } else if (CAcpBuf::GetMessageClass(id) >= 0x2000) {
        reinterpret_cast<CAcpBuf*>(wParam)->Release(1);
    }
}

// Returns false when no row has the id, with the payload untouched. After true the member has had
// the payload: LogNotifyEx, for one, releases it, so a caller that freed it again would free it
// twice.
bool CKvnClientMainframe::DispatchAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DispatchAcpMessage");
    for (const AcpEntry& entry : kEntries) {
        if (entry.id == id) {
            KVN_LOG(LOG_TRACE, "Received %s", ::GetAcpMessageName(id));
            (this->*entry.member)(wParam, lParam);
            return true;
        }
    }
    return false;
}

// Both parameters are numbers here, so there is nothing to free; the null pointer tells
// UpdateClientUI that no parameter text came along.
void CKvnClientMainframe::LogNotify(uintptr_t wParam, intptr_t lParam)
{
    UpdateClientUI(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam), nullptr);
}

// Owns the message in wParam and releases it itself; a null one is ignored.
void CKvnClientMainframe::LogNotifyEx(uintptr_t wParam, intptr_t lParam)
{
    auto* message = reinterpret_cast<CAcpLogMessageEx*>(wParam);
    if (!message)
        return;
    // Handle, number and text are copied out first, because the message must not be read after its
    // Release.
    const uint32_t hAcp = message->hAcp;
    const uint32_t number = message->GetMessageNumber();
    const std::string parameter = message->GetParameterText();
    // Freed before any box opens.
    message->Release(1);
    // A server's failed script start: its row in the Scripts bar keeps why.
    if (number == kScriptStartFailedNumber && lParam && m_pRexDlg) {
        // The row is noted only if the binding in lParam can still be resolved and names a server;
        // otherwise the failure is just shown below.
        CServerDescriptor* server = nullptr;
        CCommHandler* link = nullptr;
        if (ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link) && server)
            m_pRexDlg->NoteStartFailure(server, parameter);
    }
    // Reached for script failures too: the note in the Scripts bar comes on top of the usual
    // display and does not replace it.
    UpdateClientUI(hAcp, number, &parameter);
}

