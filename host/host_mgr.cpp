/*
 * Starts the configured host sessions, keeps them in a list while they live and takes them down
 * again, driven by reports that come back as messages. InitSystem hands each enabled host to the
 * starter for its connection kind; InitNotify then tallies the reports, and AnswerStart tells the
 * server manager the outcome. Stopping runs the other way: ShutSystem asks each session to end,
 * ShutNotify drops those that have, and the last one leads through Shutdown to Disable. Requests
 * find their session by handle or message key and are refused when it is not listed. The tallies
 * and flags have no lock; only the Message Collector statistics have one here.
 */
#include "host/host_mgr.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_os.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "host/host_mgr_thread.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/acp_contracts.h"

#include <climits>

namespace {

constexpr uint32_t kServerSessionHandle = 4094; // hAcp of notices the server builds
constexpr uint32_t kSessionKindSerial = 1;
constexpr uintptr_t kSerialStatusLine = 18;     // the status panel's serial line

} // namespace

CHostMgr* CHostMgr::s_pHostMgr = nullptr;
// The sum of the m_nPublishedSessions of the managers alive in the process; each manager changes
// it only by its own share.
std::atomic<int> CHostMgr::s_nProcessSessions{0};

CHostMgr::CHostMgr(IHostMgrLinks& links, ThreadMode mode)
    : CComponentMgr(HOSTMGR_DEST_HOST, mode)
    , m_links(links)
{
    // Until a first message arrives, the time shown is that of the manager's creation, with a
    // count of 0.
    m_mc.tLastMessage = static_cast<int64_t>(std::time(nullptr));
    s_pHostMgr = this;
}

CHostMgr::~CHostMgr()
{
    // A manager made later has taken over the pointer; the end of an older one must not clear it.
    if (s_pHostMgr == this)
        s_pHostMgr = nullptr;
    // Takes back whatever share is still published. After Destroy this is 0, so nothing is
    // subtracted twice.
    s_nProcessSessions -= m_nPublishedSessions;
}

void CHostMgr::SetSessionStarter(uint32_t connectionKind, SessionStarter starter)
{
    m_starters[connectionKind] = std::move(starter);
}

// ---- Start ----

bool CHostMgr::Init()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::Init");
    // Run is called only after a successful Enable, but the result comes from the state, so a Run
    // that did not bring the manager up gives false.
    if (Enable(CHostMgrThread::ThreadClass()))
        Run();
    return GetState() == MGR_STATE_RUNNING;
}

bool CHostMgr::InitSystem()
{
    return InitSystem(CConfiguredHosts::GetRegistered());
}

void CHostMgr::AnswerStart(bool ok, bool logMessage)
{
    m_links.PostAcpMessage(HOSTMGR_DEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, kHostMgrComponentId, ok ? 1 : 0);
    if (logMessage)
        m_links.LogServerMessage(ok ? HOSTMGR_MSG_INIT_OK : HOSTMGR_MSG_INIT_FAILED);
    // Lowered once the answer is out. InitNotify tests this flag, so reports that arrive later are
    // still tallied but do not answer the server manager a second time.
    m_bStarting = false;
}

bool CHostMgr::InitSystem(const CConfiguredHosts* hosts)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::InitSystem");
    m_bStarting = true;
    // Counts the disabled hosts too; they are made up for by the skip notices posted below.
    m_nConfigured = hosts ? hosts->TotalHosts() : 0;
    // With nothing configured no report would ever come in, so the answer has to be given here.
    if (m_nConfigured == 0) {
        AnswerStart(true, true);
        return true;
    }
    bool failure = false;
    for (int i = 0; i < m_nConfigured; ++i) {
        CHostCfg host;
        if (!hosts->GetHost(i, host))
            continue;
        if (host.m_bEnabled) {
            if (!StartEmul(host))
                failure = true;
        } else {
            // A disabled host reports as a success without a session key, which InitNotify counts
            // as skipped. With 5 hosts of which 2 are disabled, the tally can thus still reach 5.
            m_links.PostAcpMessage(HOSTMGR_DEST_HOST, ACP_HOSTMGR_INITNOTIFY, 0, 1);
        }
    }
    // One starter that fails is enough for a negative answer at once; sessions already started
    // stay listed. If none failed and the list is empty, no session is left to wait for, so the
    // answer is positive. Otherwise InitNotify answers as the reports come in.
    if (failure)
        AnswerStart(false, true);
    else if (m_sessions.IsEmpty())
        AnswerStart(true, true);
    return true;
}

bool CHostMgr::InitNotify(const void* reported, int result)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::InitNotify");
    // A session that came up after the stop began must not be marked running or told to connect.
    // Failure reports still pass and are counted.
    if (result && m_bStopping)
        return true;
    std::shared_ptr<IHostSession> session = reported ? m_sessions.Find(reported) : nullptr;
    // A key that is not listed is refused before any tally changes; a null key goes on, as it
    // stands for a skipped host.
    if (reported && !session) {
        KVN_LOG(LOG_TRACE, "InitNotify for a session that is not listed: 0x%p", reported);
        return false;
    }
    if (result) {
        if (session) {
            KVN_LOG(LOG_STATE, "InitNotify for session %s at 0x%p", session->GetSessionName().c_str(),
                    static_cast<void*>(session.get()));
            ++m_nStarted;
            // The state is set before the users are notified, and the connection is begun last,
            // when the lock and the status notice have been dealt with.
            session->SetSessionState(HOST_SESSION_RUNNING);
            KVN_LOG(LOG_TRACE, "Session Name: %s Handle: %d", session->GetSessionName().c_str(),
                    session->GetSessionHandle());
            m_links.AddSessionLock(session->GetSessionName());
            SessionStatusNotify(*session, CAcpSessionStatus::kStarted);
            session->ConnectAtStart();
        } else {
            ++m_nSkipped;
        }
        // Success needs every configured host started or skipped: of 5 hosts, 3 started and 2
        // skipped give 5. A failed one is left out of this sum, so it can never be answered as a
        // success.
        if (m_bStarting && m_nSkipped + m_nStarted == m_nConfigured)
            AnswerStart(true, true);
    } else {
        ++m_nFailed;
        if (m_bStarting && m_nConfigured == m_nSkipped + m_nStarted + m_nFailed)
            AnswerStart(false, false);
    }
    if (session && session->GetSessionKind() == kSessionKindSerial)
        KVN_LOG(LOG_STATE, "InitNotify received from CEmulSerial: %s. InitResult: %d. m_nAddedSerialEmuls: %d",
                session->GetSessionName().c_str(), result, m_nAddedSerialEmuls);
    return true;
}

bool CHostMgr::StartEmul(const CHostCfg& host)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
    const CHostCommBaseCfg* comm = host.GetCommCfg();
    const uint32_t kind = comm ? comm->m_eType : HOST_COMM_NONE;
    // Counted before the starter runs. If the start then fails, this count stays above
    // m_nAddedSerialEmuls, which is how ShutNotify knows that the serial status line needs a
    // reset.
    if (kind == HOST_COMM_SERIAL_DIRECT)
        ++m_nEnabledSerialEmuls;
    const auto it = m_starters.find(kind);
    // An empty starter is treated like an unregistered kind, since calling an empty std::function
    // throws.
    if (it == m_starters.end() || !it->second) {
        KVN_LOG(LOG_ERROR, "No session class for connection kind %u. Host session %s not started.", kind,
                kvn::EscapeForLog(host.m_strName).c_str());
        return false;
    }
    return it->second(*this, host);
}

int CHostMgr::AddSession(std::shared_ptr<IHostSession> session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::AddSession");
    // The kind must be read before the move below, which leaves this pointer null.
    if (session->GetSessionKind() == kSessionKindSerial)
        ++m_nAddedSerialEmuls;
    const int handle = m_sessions.AddSession(std::move(session));
    PublishSessionCount();
    return handle;
}

int CHostMgr::RemoveSession(const IHostSession* session)
{
    const int handle = m_sessions.RemoveSession(session);
    PublishSessionCount();
    return handle;
}

// Adds only the change since the last call, so several managers can share the process count. With
// 3 published and 5 now listed it adds 2; after a Clear it takes the whole share back. Call it
// after every change to the list.
void CHostMgr::PublishSessionCount()
{
    const int count = m_sessions.Count();
    s_nProcessSessions += count - m_nPublishedSessions;
    m_nPublishedSessions = count;
}

bool CHostMgr::SessionStatusNotify(IHostSession& session, uint32_t status)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::SessionStatusNotify");
    // Without a running user manager there is nobody to tell, which counts as success.
    if (!m_links.IsUserMgrRunning())
        return true;
    CAcpSessionStatus* msg = CAcpSessionStatus::Create(kServerSessionHandle,
                                                       static_cast<uint32_t>(session.GetSessionHandle()),
                                                       session.GetSessionName(), status);
    if (!msg)
        return false;
    // The buffer goes with the message once the post is accepted; when it is refused it is still
    // ours and has to be released. The result is true in both cases.
    if (!m_links.PostToUserMgr(AcpPack<CUserMgrThread, ACP_MESSAGE_SESSTATUSUPDATE>(
            static_cast<CAcpBuf*>(msg), static_cast<const void*>(&session))))
        msg->Release();
    return true;
}

int CHostMgr::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::ReportMemory");
    CKvnOs::ReportMemory("CHostMgr", 'H', reinterpret_cast<uintptr_t>(this), sizeof(CHostMgr));
    for (const auto& session : m_sessions.Snapshot())
        session->ReportMemory(argument);
    return 0;
}

// ---- Stop ----

bool CHostMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::ShutSystem");
    // Works on a copy of the list, whose references keep the sessions alive until all have been
    // asked to stop, even if one leaves the list meanwhile.
    const std::vector<std::shared_ptr<IHostSession>> sessions = m_sessions.Snapshot();
    KVN_LOG(LOG_TRACE, "CEmul count: %d CPtrList count: %d", static_cast<int>(sessions.size()),
            static_cast<int>(sessions.size()));
    // Raised before any session is asked to stop, because ShutNotify shuts the manager down only
    // when it finds this flag set.
    m_bStopping = true;
    if (sessions.empty()) {
        KVN_LOG(LOG_TRACE, "No emulators exist.");
        // With no session to report its end, the manager posts itself a report without a key, so
        // that ShutNotify reaches Shutdown by the usual way.
        m_links.PostAcpMessage(HOSTMGR_DEST_HOST, ACP_HOSTMGR_SHUTNOTIFY, 0, 1);
        return true;
    }
    for (const auto& session : sessions)
        session->ShutSystem();
    return true;
}

bool CHostMgr::ShutNotify(const void* reported, int result)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::ShutNotify");
    KVN_LOG(LOG_TRACE, "CEmul count at entry: %d rpcid: 0x%x", m_sessions.Count(), kHostMgrComponentId);
    KVN_LOG(LOG_STATE, "m_nEnabledSerialEmuls: %d m_nAddedSerialEmuls: %d", m_nEnabledSerialEmuls,
            m_nAddedSerialEmuls);
    std::shared_ptr<IHostSession> session = reported ? m_sessions.Find(reported) : nullptr;
    // Only a listed session with a nonzero result is removed. After a zero result it stays listed
    // and so holds back the Shutdown below.
    if (result && session) {
        KVN_LOG(LOG_STATE, "ShutNotify received from CEmul: %s", session->GetSessionName().c_str());
        // Takes the session off the list; the local shared_ptr keeps it valid for the lines that
        // follow.
        DestroyEmul(session.get());
        if (session->GetSessionKind() == kSessionKindSerial) {
            KVN_LOG(LOG_STATE, "ShutNotify received from CEmulSerial %s. ShutResult: %d. m_nAddedSerialEmuls: %d",
                    session->GetSessionName().c_str(), result, m_nAddedSerialEmuls);
            // The status line is reset when the last serial session ends: with 2 added, the first
            // end leaves 1 and the second brings 0. Clearing the enabled count as well keeps the
            // block below from posting the same reset again.
            if (--m_nAddedSerialEmuls <= 0) {
                m_nAddedSerialEmuls = 0;
                m_nEnabledSerialEmuls = 0;
                m_links.PostAcpMessage(HOSTMGR_DEST_MAIN, ACP_SVRAPP_REINITSVRSTATUS, kSerialStatusLine, 0);
            }
        }
    }
    // Covers serial hosts that were enabled but never added: with 1 enabled and 0 added, the next
    // end report of any kind resets the line.
    if (m_nEnabledSerialEmuls > 0 && m_nAddedSerialEmuls == 0) {
        KVN_LOG(LOG_TRACE, "Resetting Serial Communications status");
        m_nEnabledSerialEmuls = 0;
        m_links.PostAcpMessage(HOSTMGR_DEST_MAIN, ACP_SVRAPP_REINITSVRSTATUS, kSerialStatusLine, 0);
    }
    if (m_bStopping && m_sessions.IsEmpty())
        Shutdown();
    return true;
}

bool CHostMgr::DestroyEmul(IHostSession* session)
{
    // The list's reference goes; readers holding one keep the session until
    // they let it go.
    RemoveSession(session);
    return true;
}

bool CHostMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::Shutdown");
    return Disable();
}

bool CHostMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::Disable");
    // A repeated call ends here, so ACP_HOSTMGR_DESTROY is not posted again for a manager already
    // disabled.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    m_links.PostAcpMessage(HOSTMGR_DEST_HOST, ACP_HOSTMGR_DESTROY, 0, 0);
    return CComponentMgr::Disable();
}

void CHostMgr::NotifyThreadEnd()
{
    m_links.PostAcpMessage(HOSTMGR_DEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, kHostMgrComponentId, 1);
}

bool CHostMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::Destroy");
    m_sessions.Clear();
    // The list is empty by now, so this withdraws the manager's whole share from the process
    // count.
    PublishSessionCount();
    KVN_LOG(LOG_TRACE, "CHostMgr shutdown successful");
    return true;
}

// ---- Requests ----

bool CHostMgr::CanSelectSession(uint32_t hAcp) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::CanSelectSession");
    if (m_sessions.IsEmpty()) {
        KVN_LOG(LOG_TRACE, "There are currently no active emulation sessions.");
        return false;
    }
    // The session handle is the low 16 bits of hAcp: 0x00020005 names session 5. The upper half
    // plays no part in the lookup.
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    KVN_LOG(LOG_TRACE, "Client session selection. hSession: %d.", hSession);
    const std::shared_ptr<IHostSession> session = m_sessions.GetSession(hSession);
    if (!session) {
        KVN_LOG(LOG_TRACE, "Session not found. Selection aborted. hSession: %d.", hSession);
        return false;
    }
    if (session->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Session shutting down. Selection not allowed. hSession: %d Session Name: %s.", hSession,
                session->GetSessionName().c_str());
        return false;
    }
    return true;
}

bool CHostMgr::SelectSession(uint32_t hAcp, uintptr_t request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::SelectSession");
    if (!CanSelectSession(hAcp))
        return false;
    // Looks the session up again and uses it unchecked. This relies on removals running on this
    // same thread, so that what CanSelectSession found is still listed.
    return m_sessions.GetSession(static_cast<int>(hAcp & 0xFFFF))->SelectSession(request);
}

bool CHostMgr::DeselectSession(uint32_t hAcp, uintptr_t handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::DeselectSession");
    if (m_sessions.IsEmpty()) {
        KVN_LOG(LOG_TRACE, "There are currently no active emulation sessions.");
        return false;
    }
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    KVN_LOG(LOG_TRACE, "Client session deselection. hAcp: %x hSession: %d", hAcp, hSession);
    const std::shared_ptr<IHostSession> session = m_sessions.GetSession(hSession);
    if (!session)
        return false;
    if (session->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Session shutting down. Deselection not necessary. hSession: %d Session Name: %s.",
                hSession, session->GetSessionName().c_str());
        return false;
    }
    // Gets the whole hAcp, not just the session half used for the lookup.
    return session->DeselectSession(hAcp, handler);
}

bool CHostMgr::BindRexx(uintptr_t script)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::BindRexx");
    const std::string scriptName = m_links.GetScriptName(script);
    // Without a registered starter this gives no session, and the script is told so below in the
    // same way as after a failed start.
    const std::shared_ptr<IHostSession> session = m_rexxStarter ? m_rexxStarter(*this, script) : nullptr;
    if (session) {
        session->SetSessionName(scriptName);
        KVN_LOG(LOG_TRACE, "Rexx emulation started successfully. Total emulators: %d.", m_sessions.Count());
    } else {
        KVN_LOG(LOG_TRACE, "Unable to start a Rexx emulation session for script %s", scriptName.c_str());
        m_links.PostAcpMessageToRexx(script, ACP_REXX_BINDREXXNOTIFY, 0, 0);
    }
    // True even when no session came about: the script learns of the failure from the notice, not
    // from this result.
    return true;
}

bool CHostMgr::DetachRexx(const void* reported)
{
    // Only asks the session to stop. It stays listed until its end is reported to ShutNotify.
    if (const std::shared_ptr<IHostSession> session = m_sessions.Find(reported))
        session->ShutSystem();
    return true;
}

bool CHostMgr::TelnetOperation(const void* reported, CTelnetInfo* request)
{
    if (const std::shared_ptr<IHostSession> session = m_sessions.Find(reported))
        return session->TelnetOperation(request);
    return false;
}

bool CHostMgr::SendSessionList(uint32_t hAcp, IHostSessionUser& user)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::SendSessionList");
    const std::vector<std::shared_ptr<IHostSession>> sessions = m_sessions.Snapshot();
    // Sized for the whole snapshot; sessions that are not running or not authorized are left out
    // below, so fewer entries may be added.
    CAcpSessionList* list = CAcpSessionList::Create(hAcp, static_cast<uint32_t>(sessions.size()));
    if (!list)
        return false;
    for (const auto& session : sessions) {
        if (session->GetSessionState() != HOST_SESSION_RUNNING)
            continue;
        // Called for every running session, before and regardless of the authorization check that
        // decides what goes into the list.
        user.AddSessionInfo(*session);
        if (user.IsAuthorizedSession(*session))
            list->AddSession(static_cast<uint32_t>(session->GetSessionHandle()), session->GetSessionName(),
                             static_cast<uint32_t>(session->GetEmulType()));
    }
    // A list the user did not take is released here; the method still returns true.
    if (!user.PostSessionList(list))
        list->Release();
    return true;
}

// ---- Message Collector statistics ----

void CHostMgr::NoteMcMessage(const std::string& text, int64_t when)
{
    std::lock_guard lock(m_mcLock);
    m_mc.strLastMessage = text;
    // A time of 0, the default, stands for now.
    m_mc.tLastMessage = when ? when : static_cast<int64_t>(std::time(nullptr));
    // After overflowing the count goes on at 1.
    m_mc.nMessagesReceived = m_mc.nMessagesReceived == INT_MAX ? 1 : m_mc.nMessagesReceived + 1;
}

CMcStatistics CHostMgr::GetMcStatistics() const
{
    // Copies under the lock, so text, time and count belong to the same message.
    std::lock_guard lock(m_mcLock);
    return m_mc;
}
