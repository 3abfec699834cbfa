// CRexx: the script's host session. The interpreter thread asks (select, a
// send to a named session, a 3270 send, a telnet operation) through the
// script's request; the script's thread binds and releases CRexxSessions
// with the host component and answers.
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "host/telnet/emul_telnet.h"
#include "host/host_mgr.h"
#include "host/telnet_info.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "rexx/rexx.h"
#include "rexx/rexx_session.h"
#include "rexx/rexx_threads.h"
#include "rexx/rexx_trap_status.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/configured_rights.h"
#include "server/kvcid.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <new>

namespace {

constexpr uint32_t kSend3270TickMs = 1000;
constexpr uint32_t kTrapHandlerPart = 0x200;
constexpr int kSend3270MaxTicks = 20;

std::atomic<CRexx::SessionFinder> s_sessionFinder{nullptr};
std::atomic<CRexx::SessionAuthorizer> s_sessionAuthorizer{nullptr};

std::shared_ptr<IHostSession> FindHostSession(const std::string& name)
{
    if (const CRexx::SessionFinder finder = s_sessionFinder.load())
        return finder(name);
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    return mgr ? mgr->GetEmulPointer(name) : nullptr;
}

uintptr_t KeyOf(const std::shared_ptr<IHostSession>& host)
{
    return host ? reinterpret_cast<uintptr_t>(host->MessageKey()) : 0;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool SameName(const std::string& a, const std::string& b)
{
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

const char* TelnetFunctionName(int operation)
{
    switch (operation) {
    case TELNET_OP_CONNECT:
        return "KVN_TELNET_OPEN";
    case TELNET_OP_DISCONNECT:
        return "KVN_TELNET_CLOSE";
    case TELNET_OP_STATUS:
        return "KVN_TELNET_QUERY";
    default:
        return "KVN_TELNET_SET";
    }
}

} // namespace

void CRexx::SetSessionFinder(SessionFinder finder)
{
    s_sessionFinder = finder;
}

void CRexx::SetSessionAuthorizer(SessionAuthorizer authorizer)
{
    s_sessionAuthorizer = authorizer;
}

std::shared_ptr<CRexxSession> CRexx::CurrentSession() const
{
    std::lock_guard lock(m_lockSession);
    return m_pCurrentSession;
}

bool CRexx::IsSessionSelected() const
{
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    return m_bSessionSelected && current && current->IsBound();
}

std::shared_ptr<IRexxHostSession> CRexx::GetSelectedSession()
{
    std::lock_guard lock(m_lockSession);
    if (!m_bSessionSelected || !m_pCurrentSession)
        return nullptr;
    return m_pCurrentSession;
}

// ---- The interpreter thread ----

int CRexx::KvnSelect(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSelect");
    m_bSelectInProgress = true;
    KVN_LOG(LOG_TRACE, "Requested Session Name: %s", kvn::EscapeForLog(name).c_str());
    if (const std::shared_ptr<CRexxSession> current = CurrentSession();
        current && current->IsBound() && SameName(current->GetSessionName(), name)) {
        KVN_LOG(LOG_TRACE, "Session %s already selected", kvn::EscapeForLog(name).c_str());
        m_bSelectInProgress = false;
        return 0;
    }
    {
        std::lock_guard lock(m_lockSession);
        m_strSelectName = name;
    }
    CScriptRequest& request = GetScriptRequest();
    request.BeginRequest(REQ_SELECT);
    if (!PostAcpMessageToRexx(ACP_REXX_SELECTSESSION, REQ_SELECT, 0)) {
        request.EndRequest();
        m_bSelectInProgress = false;
        return 1;
    }
    request.WaitOnRequest(CScriptRequest::kInfinite);
    if (request.GetResult() == REQ_RESULT_SUCCESS)
        return 0;
    KVN_LOG(LOG_ERROR, "KVN_SELECT failed for session: %s", kvn::EscapeForLog(name).c_str());
    return 1;
}

int CRexx::KvnSend(const std::string& sessionName, const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSend");
    std::shared_ptr<CRexxSession> current = CurrentSession();
    if (sessionName.empty()) {
        KVN_LOG(LOG_TRACE, "Session selection not required.  No session name specified.");
        if (!m_bSessionSelected || !current || !current->IsBound()) {
            KVN_LOG(LOG_ERROR, "No session name was specified and there is no currently selected session.");
            return 1;
        }
        return current->KvnSend(keys) ? 0 : 1;
    }
    if (m_bSessionSelected && current && current->IsBound() && SameName(current->GetSessionName(), sessionName)) {
        KVN_LOG(LOG_TRACE, "Session selected is same as current session.");
        return current->KvnSend(keys) ? 0 : 1;
    }
    KVN_LOG(LOG_TRACE, "Session selection required.");
    KVN_LOG(LOG_STATE, "Original Session: 0x%p", static_cast<void*>(current.get()));
    const uint32_t checks = m_nSelectionChecks.load();
    // The selection stays as it is: the send's session is selected, used and
    // released on the side.
    bool selected = false;
    {
        std::lock_guard lock(m_lockSession);
        m_pCurrentSession.reset();
        selected = m_bSessionSelected.exchange(false);
        m_strSelectName = sessionName;
    }
    m_bSelectInProgress = true;
    CScriptRequest& request = GetScriptRequest();
    request.BeginRequest(REQ_SELECT_SEND);
    bool sent = false;
    if (!PostAcpMessageToRexx(ACP_REXX_SELECTSESSION, REQ_SELECT_SEND, 0)) {
        request.EndRequest();
        m_bSelectInProgress = false;
    } else if (request.WaitOnRequest(CScriptRequest::kInfinite) && request.GetResult() == REQ_RESULT_SUCCESS) {
        KVN_LOG(LOG_TRACE, "Session selection succeeded.");
        if (const std::shared_ptr<CRexxSession> temporary = CurrentSession())
            sent = temporary->KvnSend(keys);
        request.BeginRequest(REQ_DESELECT);
        if (PostAcpMessageToRexx(ACP_REXX_SELECTSESSION, REQ_DESELECT, 0))
            request.WaitOnRequest(CScriptRequest::kInfinite);
        else
            request.EndRequest();
    } else {
        KVN_LOG(LOG_TRACE, "Session selection failed.");
    }
    {
        std::lock_guard lock(m_lockSession);
        m_pCurrentSession = current;
        m_bSessionSelected = selected;
    }
    // A recheck of the owner's rights that ran meanwhile did not see the
    // selection put back: it runs again for it.
    if (selected && m_nSelectionChecks.load() != checks)
        PostAcpMessageToRexx(ACP_REXX_RECHECKSESSION, 0, 0);
    KVN_LOG(LOG_STATE, "Restored Current Session object pointer: 0x%p", static_cast<void*>(current.get()));
    if (selected && current)
        KVN_LOG(LOG_TRACE, "Reestablished previously selected session: %s",
                kvn::EscapeForLog(current->GetSessionName()).c_str());
    else
        KVN_LOG(LOG_TRACE, "No previously selected session to restore.");
    return sent ? 0 : 1;
}

int CRexx::KvnSend3270(const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSend3270");
    {
        std::lock_guard lock(m_lockSession);
        m_strSend3270Request = keys;
    }
    CScriptRequest& request = GetScriptRequest();
    request.BeginRequest(REQ_SEND3270);
    if (!PostAcpMessageToRexx(ACP_REXX_SEND3270, keys.size(), 0)) {
        request.EndRequest();
        return 1;
    }
    request.WaitOnRequest(CScriptRequest::kInfinite);
    return request.GetResult() == REQ_RESULT_SUCCESS ? 0 : 1;
}

int CRexx::KvnTelnet(int operation, const std::string& host, int port, const std::string& keyword,
                     const std::string& value, std::string* answer)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnTelnet");
    const std::string word = Upper(keyword);
    const std::string setting = Upper(value);
    auto info = std::unique_ptr<CTelnetInfo>(new (std::nothrow) CTelnetInfo);
    const char* function = TelnetFunctionName(operation);
    if (operation == TELNET_OP_CONNECT) {
        KVN_LOG(LOG_STATE, "strHostName: %s dwPort: %d", kvn::EscapeForLog(host).c_str(), port);
    } else if (operation == TELNET_OP_STATUS) {
        KVN_LOG(LOG_STATE, "KVN_TELNET_QUERY keyword: %s", kvn::EscapeForLog(keyword).c_str());
        if (!ValidateTelnetKeyword(word.c_str()))
            return 1;
        operation = word == "STATUS"       ? TELNET_OP_STATUS
                    : word == "SCREENSIZE" ? TELNET_OP_SCREENSIZE
                    : word == "PROTOCOL"   ? TELNET_OP_PROTOCOL_QUERY
                                           : TELNET_OP_ECHO_QUERY;
    } else if (operation == TELNET_OP_PROTOCOL_SET) {
        KVN_LOG(LOG_STATE, "strKeyWord: %s, strValue: %s", kvn::EscapeForLog(keyword).c_str(),
                kvn::EscapeForLog(value).c_str());
        if (!ValidateTelnetKeyword(word.c_str()))
            return 1;
        if (!ValidateTelnetKeywordValueCombo(word.c_str(), setting.c_str()))
            return 6;
        if (word == "ECHO") {
            operation = TELNET_OP_ECHO_SET;
            if (info)
                info->m_bEcho = setting == "ON" ? 1 : 0;
            KVN_LOG(LOG_STATE, "Requesting echo setting of %d", setting == "ON" ? 1 : 0);
        } else if (info) {
            info->m_nProtocol = setting == "VT100" ? 1 : setting == "VT220" ? 2 : 3;
        }
    }
    const std::shared_ptr<IRexxHostSession> selected = GetSelectedSession();
    const auto* session = static_cast<const CRexxSession*>(selected.get());
    std::shared_ptr<IHostSession> hostSession = session ? session->Host() : nullptr;
    CEmul* emul = CRexxSession::EmulOf(hostSession);
    auto* telnet = dynamic_cast<CEmulTelnet*>(emul);
    if (!telnet || (emul->m_nEmulType != EMUL_TYPE_VT && emul->m_nEmulType != EMUL_TYPE_TN3270E)) {
        KVN_LOG(LOG_ERROR, "No currently selected Telnet session. Unable to perform %s", function);
        return 3;
    }
    KVN_LOG(LOG_STATE, "Currently selected session: %s", kvn::EscapeForLog(emul->GetSessionName()).c_str());
    // The session is shared: where it connects is the configuration's,
    // as on the clients' road. A close stays allowed.
    if (operation == TELNET_OP_CONNECT && !emul->IsConfiguredHost(host, static_cast<uint32_t>(port)) &&
        !MayConnectElsewhere(emul->GetSessionName(), host, port))
        return TELNET_RESULT_REFUSED;
    if (!info) {
        KVN_LOG(LOG_ERROR, "Error creating Telnet request object. Unable to perform %s", function);
        return 4;
    }
    info->m_nOperation = operation;
    if (operation == TELNET_OP_CONNECT) {
        info->m_strHostName = host;
        info->m_nPort = port;
    }
    info->m_pSession = emul;
    info->m_nRequester = static_cast<uint32_t>(m_hScript);
    info->m_nOrigin = TELNET_ORIGIN_REXX;
    CTelnetInfo* request = info.release();
    telnet->AddTelnetInfo(request); // the session's list owns it
    {
        std::lock_guard lock(m_lockTelnet);
        m_telnetPending[request] = TelnetPending{hostSession};
    }
    CScriptRequest& wait = GetScriptRequest();
    wait.BeginRequest(REQ_WAIT_TELNET, 0, static_cast<int64_t>(reinterpret_cast<intptr_t>(request)));
    if (!PostAcpMessageToRexx(ACP_REXX_TELNETOPERATION, reinterpret_cast<uintptr_t>(request), 0)) {
        wait.EndRequest();
        {
            std::lock_guard lock(m_lockTelnet);
            m_telnetPending.erase(request);
        }
        telnet->RemoveTelnetInfo(request);
        return 4;
    }
    wait.WaitOnRequest(CScriptRequest::kInfinite);
    int code = 0;
    {
        std::lock_guard lock(m_lockTelnet);
        auto it = m_telnetPending.find(request);
        if (it == m_telnetPending.end())
            return 4;
        if (!it->second.answered) {
            // A halt ended the wait: the answer frees the request.
            it->second.abandoned = true;
            return 1;
        }
        code = it->second.code;
        m_telnetPending.erase(it);
    }
    if (answer)
        *answer = request->m_strReply;
    telnet->RemoveTelnetInfo(request);
    if (operation == TELNET_OP_CONNECT)
        emul->SendConnectStatus();
    return code;
}

// ---- The script's thread ----

void CRexx::EndSelect(bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SelectSessionNotify");
    m_bSelectInProgress = false;
    if (ok)
        m_bSessionSelected = true;
    // The owner's rights changed while the session was bound for it.
    if (ok && m_nSelectionChecks.load() != m_nSelectionChecksAtSelect && DropHiddenSelection())
        ok = false;
    const uint32_t code = m_nSelectCode == REQ_SELECT_SEND ? REQ_SELECT_SEND : REQ_SELECT;
    m_pRequest->SignalRequestor(code, ok ? REQ_RESULT_SUCCESS : REQ_RESULT_FAILED);
}

bool CRexx::IsAuthorizedSession(IHostSession& host)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::IsAuthorizedSession");
    const std::string sessionClass = host.GetSessionClassName();
    if (sessionClass.empty() || sessionClass == "<none>")
        return true;
    const std::string owner = Upper(GetOwner());
    if (m_pInfo && m_pInfo->m_bSystemStarted) {
        KVN_LOG(LOG_TRACE, "Session selected by owner: %s for SYSTEM-started script: %s", owner.c_str(),
                m_strDisplayName.c_str());
        return true;
    }
    bool allowed = false;
    if (const SessionAuthorizer authorizer = s_sessionAuthorizer.load()) {
        allowed = authorizer(owner, host);
    } else if (CUserMgr* users = CUserMgr::GetUserMgr()) {
        CUser* user = users->FindUser(owner);
        allowed = user && user->IsAuthorizedSession(host);
    }
    if (!allowed)
        KVN_LOG(LOG_ERROR, "Script owner %s is not authorized to select session: %s", owner.c_str(),
                kvn::EscapeForLog(host.GetSessionName()).c_str());
    return allowed;
}

const char* CRexx::ConfigAuthorityRefusal() const
{
    const std::string owner = GetOwner();
    // What the system started (autoexec, a peer's EXEC, the Alert Emitter,
    // and the scripts these start) has no owner user.
    if ((m_pInfo && m_pInfo->m_bSystemStarted) || owner.empty())
        return nullptr;
    // Read now: a reload of the users counts from the next call on.
    const ConfiguredRights rights = ReadActiveConfiguredRights(owner);
    if (rights.standing == ConfiguredRights::Standing::Unknown)
        return "its owner is not in the user configuration";
    if (rights.standing == ConfiguredRights::Standing::Disabled)
        return "its owner is disabled";
    if (!rights.configAuthority)
        return "its owner has no configuration authority";
    return nullptr;
}

bool CRexx::MayConnectElsewhere(const std::string& sessionName, const std::string& host, int port)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::MayConnectElsewhere");
    const std::string owner = Upper(GetOwner());
    const char* refusal = ConfigAuthorityRefusal();
    const std::string shownHost = kvn::EscapeForLog(host);
    const std::string shownSession = kvn::EscapeForLog(sessionName);
    if (refusal) {
        KVN_LOG_USER_REFUSAL(owner, "script telnet connect elsewhere", LOG_WARNING,
                             "Telnet connect of session %s to %s port %d by script %s (owner %s) refused (result 5): "
                             "%s",
                             shownSession.c_str(), shownHost.c_str(), port, m_strDisplayName.c_str(), owner.c_str(),
                             refusal);
        return false;
    }
    KVN_LOG(LOG_WARNING, "Script %s (owner %s) connects session %s to %s port %d, not its configured host or port",
            m_strDisplayName.c_str(), owner.c_str(), shownSession.c_str(), shownHost.c_str(), port);
    return true;
}

void CRexx::SelectSession(uint32_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SelectSession");
    if (code == REQ_DESELECT) {
        // A send's own session goes: the interpreter waits for the release.
        m_nSelectCode = REQ_DESELECT;
        m_pDeselecting = CurrentSession();
        if (!m_pDeselecting || !m_pDeselecting->DetachRexxSession()) {
            KVN_LOG(LOG_TRACE, "Received REQ::DESELECT - Signalling the waiting Rexx Script Thread.");
            m_pDeselecting.reset();
            m_pRequest->SignalRequestor(REQ_DESELECT);
        }
        UpdateSessionPart();
        return;
    }
    m_nSelectCode = code;
    std::string name;
    {
        std::lock_guard lock(m_lockSession);
        name = m_strSelectName;
    }
    if (m_bShutSystem || m_bSessionsClosing) {
        KVN_LOG(LOG_TRACE, "Rexx script shutdown in progress or pending: %s", m_strDisplayName.c_str());
        EndSelect(false);
        return;
    }
    const std::shared_ptr<IHostSession> host = FindHostSession(name);
    std::shared_ptr<CRexxSession> current = CurrentSession();
    if (!host) {
        if (m_bSessionSelected && current && current->BoundKey()) {
            KVN_LOG(LOG_TRACE, "Deselecting the previously selected session: %s",
                    kvn::EscapeForLog(current->GetSessionName()).c_str());
            m_bSessionSelected = false;
            if (current->DetachRexxSession()) {
                UpdateSessionPart(); // the select ends when the release is answered
                return;
            }
        }
        EndSelect(false);
        UpdateSessionPart();
        return;
    }
    KVN_LOG(LOG_TRACE, "Session %s found.", kvn::EscapeForLog(host->GetSessionName()).c_str());
    if (host->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Session %s shutdown in progress or pending.", kvn::EscapeForLog(name).c_str());
        EndSelect(false);
        return;
    }
    m_nSelectionChecksAtSelect = m_nSelectionChecks.load();
    if (!IsAuthorizedSession(*host)) {
        EndSelect(false);
        return;
    }
    if (current) {
        if (m_bSessionSelected) {
            if (current->BoundKey() == KeyOf(host)) {
                if (!current->BindRexxSession(host))
                    EndSelect(false);
                return;
            }
            current->SetNextBind(host);
            m_bSessionSelected = false;
            if (current->DetachRexxSession())
                return; // the release's answer binds the new session
            current->TakeNextBind();
            if (!current->BindRexxSession(host))
                EndSelect(false);
            UpdateSessionPart();
            return;
        }
        KVN_LOG(LOG_STATE, "Deleting m_pCurrentSession. It points to a no-longer-bound CRexxSession object: 0x%p",
                static_cast<void*>(current.get()));
        current->DetachRexxSession();
        std::lock_guard lock(m_lockSession);
        m_pCurrentSession.reset();
    }
    auto session = std::make_shared<CRexxSession>(this, m_strDisplayName);
    {
        std::lock_guard lock(m_lockSession);
        m_pCurrentSession = session;
    }
    m_listSessions.push_back(session);
    if (!session->BindRexxSession(host))
        EndSelect(false);
    UpdateSessionPart();
}

void CRexx::SelectSessionNotify(uintptr_t key, bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SelectSessionNotify");
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    if (!ok) {
        // The host could not bind the session.
        for (const auto& session : m_listSessions)
            session->BindRefused(key);
        if (current && !current->IsInUse())
            EndSelect(false);
        UpdateSessionPart();
        return;
    }
    if (current && current->BoundKey() == key)
        EndSelect(true);
}

void CRexx::BindRexxSessionNotify(uintptr_t object, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::BindRexxSessionNotify");
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    for (const auto& session : m_listSessions) {
        if (!session->BindRexxSessionNotify(object))
            continue;
        // A binding nobody waits for any more (a halted send, the program's
        // end) is given back at once.
        if (session != current || m_bSessionsClosing)
            session->DetachRexxSession();
        UpdateSessionPart();
        return;
    }
    KVN_LOG(LOG_TRACE, "BindRexxSessionNotify for no pending script session: %p", reinterpret_cast<void*>(object));
}

void CRexx::DetachRexxSessionNotify(uint32_t component, uintptr_t rexxSession)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::DetachRexxSessionNotify");
    if (component == kTrapHandlerPart) {
        // A trap handler let the script go: the statuses its release made
        // inactive are gone with their traps.
        KVN_LOG(LOG_TRACE, "Message received from CTrapHandler");
        if (m_nTrapReleases > 0)
            --m_nTrapReleases;
        {
            std::lock_guard lock(m_lockTrapStatus);
            std::erase_if(m_listTrapStatus,
                          [](const auto& status) { return status->m_nStatus == TRAP_STATUS_INACTIVE; });
        }
        UpdateSessionPart();
        return;
    }
    if (component != KV_EMUL_REXX) {
        KVN_LOG(LOG_ERROR, "Received invalid kvcid: %u", component);
        return;
    }
    KVN_LOG(LOG_TRACE, "Message received from CEmul");
    for (const auto& session : m_listSessions) {
        if (reinterpret_cast<uintptr_t>(static_cast<IEmulRexxSession*>(session.get())) == rexxSession &&
            session->IsReleasePending()) {
            session->DetachRexxSessionNotify();
            SessionReleased(session);
            return;
        }
    }
    KVN_LOG(LOG_TRACE, "DetachRexxSessionNotify for no releasing script session");
}

void CRexx::SessionReleased(const std::shared_ptr<CRexxSession>& session)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::DetachRexxSessionNotify");
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    if (session == m_pDeselecting) {
        KVN_LOG(LOG_TRACE, "Received REQ::DESELECT - Signalling the waiting Rexx Script Thread.");
        m_pDeselecting.reset();
        m_pRequest->SignalRequestor(REQ_DESELECT);
    } else if (session == current && m_bSelectInProgress && !session->IsSelectPending()) {
        KVN_LOG(LOG_TRACE, "Signalling the waiting Rexx Script Thread.");
        EndSelect(false);
    }
    if (session->IsSelectPending()) {
        std::shared_ptr<IHostSession> next = session->TakeNextBind();
        if (!m_bShutSystem && !m_bSessionsClosing) {
            KVN_LOG(LOG_TRACE, "An KVN_SELECT is pending. Redrive BindRexxSession processing.");
            if (!session->BindRexxSession(next))
                EndSelect(false);
        } else {
            EndSelect(false);
        }
    }
    UpdateSessionPart();
}

void CRexx::DetachEmul(uintptr_t key, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::DetachEmul");
    const std::vector<std::shared_ptr<CRexxSession>> sessions = m_listSessions;
    for (const auto& session : sessions) {
        if (session->ReleasingKey() == key) {
            // The session went while its release was on the way.
            session->DetachRexxSessionNotify();
            SessionReleased(session);
        } else if (session->PendingKey() == key) {
            session->BindRefused(key);
            if (session == CurrentSession() && m_bSelectInProgress)
                EndSelect(false);
        } else if (session->DetachEmul(key)) {
            if (session == CurrentSession() && m_bSelectInProgress)
                EndSelect(false); // a rebind of the same session in flight
            SessionReleased(session);
        }
    }
    UpdateSessionPart();
}

void CRexx::RecheckSelection()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::RecheckSelection");
    ++m_nSelectionChecks;
    DropHiddenSelection();
}

bool CRexx::DropHiddenSelection()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DropHiddenSelection");
    if (m_bShutSystem || m_bSessionsClosing)
        return false;
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    const std::shared_ptr<IHostSession> host = current ? current->Host() : nullptr;
    if (!m_bSessionSelected || !host || IsAuthorizedSession(*host))
        return false;
    {
        // A send to a named session may have put its own in place meanwhile:
        // it checks again once it put the selection back.
        std::lock_guard lock(m_lockSession);
        if (m_pCurrentSession != current || !m_bSessionSelected)
            return false;
        m_bSessionSelected = false;
    }
    KVN_LOG(LOG_WARNING, "Script %s (owner %s) lets session %s go: its owner may no longer see it",
            kvn::EscapeForLog(m_strDisplayName).c_str(), kvn::EscapeForLog(Upper(GetOwner())).c_str(),
            kvn::EscapeForLog(host->GetSessionName()).c_str());
    // As a deselect: the release's answer comes back here; its traps go
    // with its trap handler.
    current->DetachRexxSession();
    // A wait on its screen or on one of its traps ends now.
    current->CancelWait();
    int32_t checking = 0;
    {
        std::lock_guard lock(m_lockTrapStatus);
        const CRexxTrapStatus* status = FindTrapStatus(m_hCheckTrap);
        if (status && status->m_nStatus == TRAP_STATUS_INACTIVE)
            checking = m_hCheckTrap;
    }
    if (checking) {
        ScriptRequestAnswer answer;
        answer.kind = REQ_CHECK_TRAP;
        answer.result = REQ_RESULT_CANCELLED;
        answer.handle = checking;
        m_pRequest->SignalRequestor(answer);
    }
    UpdateSessionPart();
    return true;
}

void CRexx::UpdateSessionPart()
{
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    // A trap's add or a trap handler's release still on its way keeps the
    // part open: its answer comes to this script.
    bool inUse = m_bTrapAddInProgress || m_nTrapReleases > 0;
    for (auto it = m_listSessions.begin(); it != m_listSessions.end();) {
        if ((*it)->IsInUse() || (*it)->IsSelectPending()) {
            inUse = true;
            ++it;
        } else if (*it != current && *it != m_pDeselecting) {
            (*it)->ForgetScript();
            it = m_listSessions.erase(it);
        } else {
            ++it;
        }
    }
    if (inUse)
        m_bRexxSessionBound = true;
    else if (m_bRexxSessionBound)
        ShutNotify(KV_REXX_SESSION, true);
}

void CRexx::ReleaseSessions()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::ReleaseSessions");
    m_bSessionsClosing = true;
    CancelSend3270();
    {
        std::lock_guard lock(m_lockSession);
        m_pCurrentSession.reset();
        m_bSessionSelected = false;
    }
    for (const auto& session : m_listSessions) {
        session->TakeNextBind();
        session->DetachRexxSession();
    }
    UpdateSessionPart();
}

// ---- The 3270 send ----

void CRexx::Send3270()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Send3270");
    std::string keys;
    {
        std::lock_guard lock(m_lockSession);
        keys = m_strSend3270Request;
        m_strSend3270Request.clear();
    }
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    std::shared_ptr<IHostSession> host = current ? current->Host() : nullptr;
    if (!CRexxSession::EmulOf(host)) {
        KVN_LOG(LOG_ERROR, "%s: Destination host session is not defined. Exiting", m_strDisplayName.c_str());
        m_pRequest->SignalRequestor(REQ_SEND3270, REQ_RESULT_NO_DESTINATION);
        return;
    }
    CancelSend3270();
    m_strSend3270 = std::move(keys);
    m_nSend3270Index = 0;
    m_nSend3270Ticks = 0;
    m_pSend3270Host = std::move(host);
    // Lengths only: key strings carry passwords.
    KVN_LOG(LOG_TRACE, "String to be sent. Length: %d", static_cast<int>(m_strSend3270.size()));
    if (Send3270Step())
        return;
    {
        std::lock_guard lock(m_lockThread);
        if (m_pRexxQueue)
            m_nSend3270Timer = m_pRexxQueue->setTimer(0, kSend3270TickMs);
    }
    if (!m_nSend3270Timer)
        EndSend3270(REQ_RESULT_FAILED);
}

bool CRexx::Send3270Tick(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Timer");
    if (timerId == 0 || timerId != m_nSend3270Timer)
        return false;
    if (++m_nSend3270Ticks > kSend3270MaxTicks) {
        KVN_LOG(LOG_ERROR, "3270 keys not all sent: the keyboard stayed locked");
        EndSend3270(REQ_RESULT_FAILED);
    } else {
        Send3270Step();
    }
    return true;
}

bool CRexx::Send3270Step()
{
    CEmul* emul = CRexxSession::EmulOf(m_pSend3270Host);
    if (!emul) {
        EndSend3270(REQ_RESULT_NO_DESTINATION);
        return true;
    }
    const std::string rest = m_strSend3270.substr(std::min(m_nSend3270Index, m_strSend3270.size()));
    const int stopped = emul->Send3270(rest);
    if (stopped < 0) {
        EndSend3270(REQ_RESULT_SUCCESS);
        return true;
    }
    m_nSend3270Index += static_cast<size_t>(stopped);
    return false;
}

void CRexx::EndSend3270(uint32_t result)
{
    CancelSend3270();
    m_pRequest->SignalRequestor(REQ_SEND3270, result);
}

void CRexx::CancelSend3270()
{
    if (m_nSend3270Timer) {
        std::lock_guard lock(m_lockThread);
        if (m_pRexxQueue)
            m_pRexxQueue->killTimer(m_nSend3270Timer);
    }
    m_nSend3270Timer = 0;
    m_pSend3270Host.reset();
    m_strSend3270.clear();
}

// ---- Telnet ----

void CRexx::TelnetOperation(uintptr_t request)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::TelnetOperation");
    auto* info = reinterpret_cast<CTelnetInfo*>(request);
    if (!info)
        return;
    if (!::PostAcpMessage(
            AcpPack<CHostMgrThread, ACP_HOSTMGR_TELNETOPERATION>(static_cast<const void*>(info->m_pSession), info))) {
        info->m_nResult = TELNET_RESULT_FAILED;
        TelnetOperationNotify(request, 0);
    }
}

void CRexx::TelnetOperationNotify(uintptr_t request, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::TelnetOperationNotify");
    auto* info = reinterpret_cast<CTelnetInfo*>(request);
    std::shared_ptr<IHostSession> abandoned;
    int code = 0;
    {
        std::lock_guard lock(m_lockTelnet);
        auto it = m_telnetPending.find(info);
        if (it == m_telnetPending.end()) {
            KVN_LOG(LOG_TRACE, "Telnet operation answer for no pending request");
            return;
        }
        code = info->m_nResult;
        if (code == TELNET_RESULT_OK)
            KVN_LOG(LOG_TRACE, "Telnet operation succeeded.");
        else
            KVN_LOG(LOG_TRACE, "Telnet operation failed. rc: %d", code);
        if (it->second.abandoned) {
            abandoned = it->second.host;
            m_telnetPending.erase(it);
        } else {
            it->second.answered = true;
            it->second.code = code;
        }
    }
    if (abandoned) {
        if (auto* telnet = dynamic_cast<CEmulTelnet*>(CRexxSession::EmulOf(abandoned)))
            telnet->RemoveTelnetInfo(info);
        return;
    }
    ScriptRequestAnswer answer;
    answer.kind = REQ_WAIT_TELNET;
    answer.value = code;
    answer.handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(info));
    m_pRequest->SignalRequestor(answer);
}
