// Bindings of a host session: client connections select, bind, deselect and
// detach; the trap handler binds and detaches; scripts bind to read the
// screen and lines. These run on the host manager's thread, except the end
// of a deselection (the to-host thread, through QueuePurgeNotify). The bound
// and purge lists, the client records and the trap-handler pointer change
// under the screen lock, because the reader delivers updates to them.
#include "host/emul.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "log/log_line_limiter.h"
#include "log/log_quiet.h"
#include "log/trace.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr uint32_t kMsgExclusiveInUse = 3700;
constexpr int kEmulTypeAdapter3270 = 1;
// First value of the detach notice a script gets for its script session.
constexpr uintptr_t kRexxSessionDetached = 8192;

// Matches by pointer and erases the first entry found. The result tells the caller whether the
// handler was in that list: DeselectSession starts a cleanup only on true, and DetachEmulClient
// goes on to the purge list on false. It takes no lock itself, so the caller must hold the screen
// lock.
bool Remove(std::vector<IEmulClient*>& list, IEmulClient* handler)
{
    auto it = std::find(list.begin(), list.end(), handler);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

} // namespace

// Takes no lock, so callers hold m_screenLock for the search and for as long as they use the
// record. The list owns each record through a unique_ptr, so adding other clients does not move a
// record, but deleting it ends the pointer's life.
CEmulClientInfo* CEmul::FindRecord(IEmulClient* handler) const
{
    for (const auto& info : m_listClientInfo)
        if (info->pHandler == handler)
            return info.get();
    return nullptr;
}

// The lock covers the search only. The pointer returned is good just as long as the record stays
// in m_listClientInfo.
const CEmulClientInfo* CEmul::FindEmulClientInfo(IEmulClient* handler) const
{
    std::lock_guard screen(m_screenLock);
    return FindRecord(handler);
}

// Returns 0 for a handler without a record. The handle is copied out under the lock, so the caller
// does not depend on the record afterwards.
uint32_t CEmul::FindEmulClientInfoHandle(IEmulClient* handler) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::FindEmulClientInfoHandle");
    std::lock_guard screen(m_screenLock);
    const CEmulClientInfo* info = FindRecord(handler);
    const uint32_t hAcp = info ? info->hAcp : 0;
    KVN_LOG(LOG_STATE, "pHandler: %p hAcp: %d", static_cast<void*>(handler), static_cast<int>(hAcp));
    return hAcp;
}

// A null handler deletes the records of all clients; otherwise the one matching record goes. False
// means that nothing was deleted. DetachEmulClient calls this with m_screenLock already held, so
// that lock has to allow the same thread to take it again.
bool CEmul::DeleteEmulClientInfo(IEmulClient* handler)
{
    std::lock_guard screen(m_screenLock);
    if (m_listClientInfo.empty())
        return false;
    if (!handler) {
        m_listClientInfo.clear();
        return true;
    }
    auto it = std::find_if(m_listClientInfo.begin(), m_listClientInfo.end(),
                           [handler](const auto& info) { return info->pHandler == handler; });
    if (it == m_listClientInfo.end())
        return false;
    m_listClientInfo.erase(it);
    return true;
}

// ---------------------------------------------------------------------------
// Clients

bool CEmul::SelectSession(std::unique_ptr<CEmulSelectRequest> request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::SelectSession");
    if (!request || !request->pHandler)
        return false;
    IEmulClient* handler = request->pHandler;
    std::lock_guard screen(m_screenLock);
    // A client on the purge list still counts as a holder: its deselection has begun but not
    // ended, so an exclusive session is not given to the next user yet.
    if (m_config.m_eUserAccess == HOST_USER_ACCESS_EXCLUSIVE && (!m_listBound.empty() || !m_listPurge.empty())) {
        handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONLOCKED, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0),
                                               static_cast<uintptr_t>(m_nSessionHandle));
        // The test above ensures that one of the two lists has an entry, so front() is valid on
        // whichever is picked. A bound client is named before one that is leaving.
        IEmulClient* holder = !m_listBound.empty() ? m_listBound.front() : m_listPurge.front();
        const std::string user = holder->GetUserId();
        // The asking user's refusal: its lines (this one and the message's)
        // within that user's budget.
        const std::string asking = handler->GetUserId();
        const bool logged = AllowUserRefusalLine(asking, "exclusive session");
        const kvn::LogQuietScope quiet(!logged);
        if (m_context.pRouter)
            m_context.pRouter->LogClientMessage(handler, kMsgExclusiveInUse, user);
        KVN_LOG(LOG_ERROR, "Exclusive access session in use by %s. Asked by user ID: %s", user.c_str(),
                asking.c_str());
        return false;
    }
    // DeselectSession leaves the record in place, so a client whose deselection is under way is
    // refused here too. It can select again once its record has been deleted, as DetachEmulClient
    // does.
    if (FindRecord(handler)) {
        const std::string asking = handler->GetUserId();
        KVN_LOG_USER_REFUSAL(asking, "select again", LOG_ERROR, "Session: %s is already selected. User ID: %s",
                             m_strSessionName.c_str(), asking.c_str());
        return false;
    }
    // Counts selects that have not reached their bind yet; BindEmulNotify takes one off. Two
    // selects followed by one bind notice leave 1.
    ++m_nSelectSessions;
    KVN_LOG(LOG_STATE, "%d SelectSessions in progress for session: %s", m_nSelectSessions, m_strSessionName.c_str());
    auto info = std::make_unique<CEmulClientInfo>();
    info->pHandler = handler;
    info->hAcp = request->hAcp;
    info->nOemCP = request->nOemCP;
    info->nAnsiCP = request->nAnsiCP;
    info->nLCID = request->nLCID;
    info->nState = EMUL_CLIENT_SELECTING;
    // The record has to be in the list before the bind message is posted, because the bind steps
    // look up the handle and code pages there, and BindEmulClient refuses a handler without a
    // record.
    m_listClientInfo.push_back(std::move(info));
    Post(ACP_DEST_COMMMGR, ACP_CLIHNDLR_BINDEMUL, reinterpret_cast<uintptr_t>(handler),
         reinterpret_cast<intptr_t>(this));
    return true;
}

// Completes what SelectSession began. For a client the order matters: pools first, then the
// session context, then entry into the bound list, then connect status and screen, which go to
// bound clients. A trap handler needs none of this and is only logged, since BindTrapHandler has
// stored it already.
bool CEmul::BindEmulNotify(uint32_t, CEmulBinder* binder)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::BindEmulNotify");
    if (!binder)
        return false;
    if (binder->BinderPart() == EMUL_PART_TRAPHANDLER) {
        KVN_LOG(LOG_TRACE, "BindEmul notification received from CTrapHandler at %p", static_cast<void*>(binder));
        return true;
    }
    // The cast is not checked at run time: a binder whose part is not the trap handler is taken to
    // be a client, so no other kind may be passed in.
    auto* handler = static_cast<IEmulClient*>(binder);
    KVN_LOG(LOG_TRACE, "BindEmul notification received from CClientCommHandler at %p", static_cast<void*>(binder));
    // The first client brings the update pools; they stay until the session
    // ends.
    {
        std::lock_guard screen(m_screenLock);
        // Later clients find the set already there and share it. A failed creation is logged and
        // the bind goes on; the next client's bind tries again.
        if (!m_pOutQueueSet && !CreateOutQueueSet())
            KVN_LOG(LOG_ERROR, "EmulOutQueueSet creation failed.");
    }
    const uint32_t hAcp = FindEmulClientInfoHandle(handler);
    // Posted while the client is still outside m_listBound, so the answer to its select is posted
    // ahead of the updates that go to bound clients.
    SendSessionContext(hAcp, handler);
    BindEmulClient(hAcp, handler);
    SendConnectStatus();
    // The new client has no earlier image to apply changes to, so it needs every cell and not just
    // the next difference.
    NewScreen(EMUL_NEWSCREEN_WHOLE);
    // The test keeps the count from falling below zero when a notice arrives with no select
    // outstanding.
    if (m_nSelectSessions > 0)
        --m_nSelectSessions;
    KVN_LOG(LOG_STATE, "%d SelectSessions remain in progress for session: %s", m_nSelectSessions,
            m_strSessionName.c_str());
    // Comes after the count has dropped, so that the check sees the number without this select.
    CheckPendingShutSystem();
    return true;
}

// Turns a selecting client into a bound one and returns false if it has no record. State, current
// code pages and list entry change under one hold of the screen lock, so the reader does not see a
// half-bound client. The first parameter is not used.
bool CEmul::BindEmulClient(uint32_t, IEmulClient* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::BindEmulClient");
    int bound;
    {
        std::lock_guard screen(m_screenLock);
        CEmulClientInfo* info = FindRecord(handler);
        if (!info)
            return false;
        info->nState = EMUL_CLIENT_BOUND;
        // The session keeps one current set of code pages, and the last client to bind decides it:
        // if one client binds with OEM page 437 and another then binds with 850, 850 is current
        // for the session.
        m_nCurrentOemCP = info->nOemCP;
        m_nCurrentAnsiCP = info->nAnsiCP;
        m_nCurrentLCID = info->nLCID;
        KVN_LOG(LOG_STATE, "Set Current OemCP: %d Current ACP: %d Current LCID: %d", static_cast<int>(m_nCurrentOemCP),
                static_cast<int>(m_nCurrentAnsiCP), static_cast<int>(m_nCurrentLCID));
        m_listBound.push_back(handler);
        // The size is read under the lock, because the log line that prints it runs after the lock
        // is released.
        bound = static_cast<int>(m_listBound.size());
    }
    InitNotify(EMUL_PART_CLIENT, 1);
    KVN_LOG(LOG_TRACE, "Bind succeeded. Total number clients bound: %d.", bound);
    return true;
}

// Tells the client the screen size in cells and the keypad to show. The return value is true on
// every path, so it does not report whether the message was delivered.
bool CEmul::SendSessionContext(uint32_t hAcp, IEmulClient* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::SendSessionContext");
    int rows = 0;
    int cols = 0;
    int keypad = 0;
    int reserved = 0;
    GetSessionParms(rows, cols, keypad, reserved);
    CAcpSessionContext* context =
        CAcpSessionContext::Create(hAcp, true, static_cast<uint32_t>(rows * cols), static_cast<uint32_t>(keypad));
    if (!context || !handler)
        return true;
    // A successful post hands the context over to the handler. When the post fails it is still
    // ours and has to be released here.
    if (!handler->PostExtendedMessageToHandler(ACP_RESPONSE_SELECTSESSION, context))
        context->Release();
    return true;
}

// Derives the screen shape from the cell count and the keypad from the emulation type. Only
// kMaxCells means 132 columns; any other count is taken as 80 wide, so 2000 cells give 25 rows.
// SendSessionContext multiplies the two again to get the cell count.
void CEmul::GetSessionParms(int& rows, int& cols, int& keypad, int& reserved)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::GetSessionParms");
    cols = m_nCells == kMaxCells ? 132 : 80;
    rows = m_nCells / cols;
    reserved = 0;
    // Has no initial value, so every case, the default included, must set it before the log line
    // at the end reads it.
    const char* name;
    switch (m_nEmulType) {
    case kEmulTypeAdapter3270:
        keypad = ACP3270_KEYPAD;
        name = "ACP3270_KEYPAD";
        break;
    case EMUL_TYPE_HP:
        keypad = HP2392_SERIAL_KEYPAD;
        name = "HP2392_SERIAL_KEYPAD";
        break;
    case EMUL_TYPE_VT:
        // VT is the one type here whose keypad also depends on how the session is connected.
        if (m_nSessionKind == EMUL_KIND_TELNET) {
            keypad = GLASS_TELNET_KEYPAD;
            name = "GLASS_TELNET_KEYPAD";
        } else {
            keypad = GLASS_SERIAL_KEYPAD;
            name = "GLASS_SERIAL_KEYPAD";
        }
        break;
    case EMUL_TYPE_TANDEM:
        keypad = TANDEM_SERIAL_KEYPAD;
        name = "TANDEM_SERIAL_KEYPAD";
        break;
    case EMUL_TYPE_REXX:
        keypad = VT100_REXX_KEYPAD;
        name = "VT100_REXX_KEYPAD";
        break;
    case EMUL_TYPE_3151:
        keypad = ACP3151_SERIAL_KEYPAD;
        name = "ACP3151_SERIAL_KEYPAD";
        break;
    case EMUL_TYPE_TN3270E:
        keypad = ACPTN3270_KEYPAD;
        name = "ACPTN3270_KEYPAD";
        break;
    // An unlisted type gets the same keypad as a VT session that is not Telnet, so the client
    // receives a defined value.
    default:
        keypad = GLASS_SERIAL_KEYPAD;
        name = "GLASS_SERIAL_KEYPAD";
        break;
    }
    KVN_LOG(LOG_STATE, "Setting keypad to %s for session: %s", name, m_strSessionName.c_str());
}

// Reports the flag that SendConnectStatus sets to 1 when it finds the host connected and to 0 when
// it does not.
bool CEmul::CursorEnabled()
{
    return m_bCursorEnabled != 0;
}

// Sends the host's current state to all bound clients, not just the newest. Sessions that are
// neither Telnet nor TN3270 have no such state, and with no clients bound there is nobody to tell;
// both count as success. False means that the message could not be created.
bool CEmul::SendConnectStatus()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::SendConnectStatus");
    if (m_nSessionKind != EMUL_KIND_TELNET && m_nSessionKind != EMUL_KIND_TN3270)
        return true;
    // Held until NotifyClients returns, so the client count given to the message still matches the
    // bound list when it is sent.
    std::lock_guard screen(m_screenLock);
    if (m_listBound.empty())
        return true;
    KVN_LOG(LOG_STATE, "Sending current connect status on Telnet hostname: %s", m_chHostName);
    uint32_t operation;
    if (IsHostConnected()) {
        operation = KV_TELNET_CONNECT;
        m_bCursorEnabled = 1;
        KVN_LOG(LOG_TRACE, "Telnet host %s is currently connected", m_chHostName);
    } else {
        m_bCursorEnabled = 0;
        // A failed connect is reported only when a host name is set and no disconnect was
        // recorded. With an empty host name nothing was there to connect to, so the state is a
        // plain disconnect.
        operation = (WasDisconnected() || m_chHostName[0] == '\0') ? KV_TELNET_DISCONNECT : KV_TELNET_CONNECTFAILED;
        KVN_LOG(LOG_TRACE, "Telnet host is currently disconnected");
    }
    // Read once into a local, so the test and the conversion use the same value. Zero or a
    // negative port selects the default, which also keeps a negative number from turning into a
    // huge unsigned one.
    const int devicePort = m_nDevicePort;
    const uint32_t port = devicePort > 0 ? static_cast<uint32_t>(devicePort) : CAcpTelnetOperation::kDefaultPort;
    CAcpTelnetOperation* message =
        CAcpTelnetOperation::Create(static_cast<uint32_t>(m_nSessionHandle), operation, m_chHostName, GetLUName(),
                                    port, 0, 0, static_cast<uint32_t>(m_nEmulType), GetEchoSetting(),
                                    m_pOutQueueSet.get(), static_cast<int32_t>(m_listBound.size()));
    if (!message) {
        KVN_LOG(LOG_ERROR, "Unable to create a Telnet operation object. Connect status not sent.");
        return false;
    }
    NotifyClients(ACP_MESSAGE_TELNETOPERATION, message, 0);
    return true;
}

// Starts a deselection but does not finish it: the client moves from the bound to the purge list
// and its queue cleanup is switched on, while its record stays. False means an unknown handler or
// a session busy with another deselection.
bool CEmul::DeselectSession(uint32_t hAcp, IEmulClient* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DeselectSession");
    std::lock_guard screen(m_screenLock);
    CEmulClientInfo* info = FindRecord(handler);
    if (!info)
        return false;
    // Tested before m_bBusy, because this client's own deselection set that flag. In the other
    // order a repeated request would be answered with a busy message.
    if (info->nState == EMUL_CLIENT_DESELECTING)
        return true;
    // One deselection runs at a time. A second client that asks meanwhile gets the busy message
    // and stays bound, so it has to ask again.
    if (m_bBusy) {
        // The shift takes the upper 16 bits of the client's handle for the reply: 0x00050001 gives
        // 5.
        handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONBUSY,
                                               CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, hAcp >> 16),
                                               static_cast<uintptr_t>(m_nSessionHandle));
        return false;
    }
    // A client that is still selecting is not in the bound list, so nothing changes for it and the
    // call still returns true.
    if (Remove(m_listBound, handler)) {
        m_bBusy = 1;
        info->nState = EMUL_CLIENT_DESELECTING;
        m_listPurge.push_back(handler);
        // Switched on last, when the purge list and the state already show the client as leaving.
        handler->EnableToClientQueueCleanup(this);
    }
    return true;
}

// Removes one client at once, or all of them when the handler is null. Unlike DeselectSession it
// waits for no cleanup and deletes the record as well.
bool CEmul::DetachEmulClient(IEmulClient* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachEmulClient");
    std::lock_guard screen(m_screenLock);
    if (handler) {
        DeleteEmulClientInfo(handler);
        // DeselectSession moves a client from one list to the other, so the purge list needs a
        // look only when the bound list did not have it.
        if (!Remove(m_listBound, handler))
            Remove(m_listPurge, handler);
        // Posted even if the handler was in neither list, as with a client that has selected but
        // is not bound yet.
        Post(ACP_DEST_COMMMGR, ACP_CLIHNDLR_DETACHEMUL, reinterpret_cast<uintptr_t>(handler),
             reinterpret_cast<intptr_t>(this));
        KVN_LOG(LOG_TRACE, "Detach succeeded. Total number clients bound: %d.",
                static_cast<int>(m_listBound.size() + m_listPurge.size()));
        return true;
    }
    // Each client is told before its list is emptied, since the lists are where the handlers are
    // found.
    for (auto* list : {&m_listBound, &m_listPurge}) {
        for (IEmulClient* client : *list)
            Post(ACP_DEST_COMMMGR, ACP_CLIHNDLR_DETACHEMUL, reinterpret_cast<uintptr_t>(client),
                 reinterpret_cast<intptr_t>(this));
        list->clear();
    }
    m_listClientInfo.clear();
    return true;
}

// The switch only picks a log line. Whatever the part, an unknown one too, the host manager is
// told that it has gone.
bool CEmul::DetachEmulNotify(uint32_t partId)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachEmulNotify");
    switch (partId) {
    case EMUL_PART_TRAPHANDLER:
        KVN_LOG(LOG_TRACE, "DetachEmul notification received from CTrapHandler.");
        break;
    case EMUL_PART_REXX:
        KVN_LOG(LOG_TRACE, "DetachEmul notification received from CRexx.");
        break;
    case EMUL_PART_CLIENT:
        KVN_LOG(LOG_TRACE, "DetachEmul notification received from CClientCommHandler.");
        break;
    case EMUL_PART_REXXSESSION:
        KVN_LOG(LOG_TRACE, "DetachEmul notification received from CRexxSession.");
        break;
    default:
        break;
    }
    return PostToHostMgr(ACP_EMUL_SHUTNOTIFYOTHER, static_cast<intptr_t>(partId));
}

// ---------------------------------------------------------------------------
// Trap handler

IEmulTrapHandler* CEmul::GetTrapHandler() const
{
    std::lock_guard screen(m_screenLock);
    return m_pTrapHandler;
}

// The pointer is stored before the handler is told, so a handler that reacts at once is already
// the one GetTrapHandler returns. The post is made with the lock released. A null handler leaves
// the stored one alone, but the part is still reported through InitNotify.
bool CEmul::BindTrapHandler(IEmulTrapHandler* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::BindTrapHandler");
    if (handler) {
        {
            std::lock_guard screen(m_screenLock);
            m_pTrapHandler = handler;
        }
        handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_BINDTRAPHANDLERNOTIFY, reinterpret_cast<uintptr_t>(this),
                                             1);
    }
    InitNotify(EMUL_PART_TRAPHANDLER, 1);
    return true;
}

// Detaches the trap handler and reports the part to the host manager, even when none was bound.
// DetachEmulTrapHandler sends the handler a different message and makes no such report.
bool CEmul::DetachTrapHandler()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachTrapHandler");
    KVN_LOG(LOG_STATE, "Session: %s m_pTrapHandler: %p", m_strSessionName.c_str(), static_cast<void*>(GetTrapHandler()));
    {
        std::lock_guard screen(m_screenLock);
        if (IEmulTrapHandler* handler = m_pTrapHandler) {
            // Cleared before the event is set, so a thread that wakes and asks for the trap
            // handler gets null and not the one that is leaving.
            m_pTrapHandler = nullptr;
            // No scanner will answer for this handler any more.
            m_evWaitForTrap.set();
            handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHTRAPHANDLERNOTIFY,
                                                 reinterpret_cast<uintptr_t>(this), 1);
        }
    }
    PostToHostMgr(ACP_EMUL_SHUTNOTIFYOTHER, EMUL_PART_TRAPHANDLER);
    return true;
}

// Lets go of the trap handler from the session's side. A second call finds a null pointer and does
// nothing, so the handler gets one message per binding.
bool CEmul::DetachEmulTrapHandler()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachEmulTrapHandler");
    std::lock_guard screen(m_screenLock);
    if (IEmulTrapHandler* handler = m_pTrapHandler) {
        m_pTrapHandler = nullptr;
        // Frees a thread that waits for a trap answer, which would otherwise wait on a handler the
        // session no longer has.
        m_evWaitForTrap.set();
        handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHEMUL, reinterpret_cast<uintptr_t>(this), 0);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scripts

bool CEmul::BindRexxSession(IEmulRexxSession* rexxSession)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::BindRexxSession");
    if (!rexxSession)
        return false;
    if (m_bShutSystem) {
        // A session on its way out has let its scripts go already: the bind
        // is refused, or the script would wait on a session that is gone.
        KVN_LOG(LOG_TRACE, "Session %s shutting down. Script session not bound.", m_strSessionName.c_str());
        // The same message reports both outcomes: 0 here for a refusal, 1 further down for a
        // completed bind.
        rexxSession->PostAcpMessageToRexx(ACP_REXX_SELECTSESSIONNOTIFY, reinterpret_cast<uintptr_t>(this), 0);
        return false;
    }
    bool known = false;
    {
        // NewScreen walks the list under the screen lock, scripts read it
        // under the line lock: a change holds both.
        std::lock_guard screen(m_screenLock);
        // Taken after the screen lock, as in both detach methods below. Keeping one order prevents
        // two threads from each holding one lock and waiting for the other.
        std::lock_guard line(m_lineLock);
        known = std::any_of(m_listRexxSessionInfo.begin(), m_listRexxSessionInfo.end(),
                            [rexxSession](const auto& info) { return info->pRexxSession == rexxSession; });
        if (!known) {
            auto info = std::make_unique<CRexxSessionInfo>();
            info->pRexxSession = rexxSession;
            info->tBound = static_cast<int64_t>(std::time(nullptr));
            KVN_LOG(LOG_STATE, "Added pRexxSessionInfo: 0x%p  pRexxSession: 0x%p m_listRexxSessionInfo count: %d",
                    static_cast<void*>(info.get()), static_cast<void*>(rexxSession),
                    static_cast<int>(m_listRexxSessionInfo.size() + 1));
            // The history reader is added under the same locks as the record and with the same
            // bind time, so the list and the line history name the same scripts.
            m_lineHistory.AddReader(rexxSession, info->tBound);
            m_listRexxSessionInfo.push_back(std::move(info));
        }
    }
    // Sent for a repeated bind as well, so a script that asks twice gets its answer twice; only
    // the count below is skipped. Both posts are made with the locks released.
    if (rexxSession->HasScript()) {
        rexxSession->PostAcpMessageToRexx(ACP_REXX_BINDREXXSESSIONNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
        rexxSession->PostAcpMessageToRexx(ACP_REXX_SELECTSESSIONNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    }
    // A script bound already is counted once: its one release brings the
    // count back, so a session's stop does not wait for a release that
    // never comes.
    if (!known)
        InitNotify(EMUL_PART_REXXSESSION, 1);
    return true;
}

// Removes one script's record together with its history reader, then notifies the script after the
// locks are released.
bool CEmul::DetachRexxSession(IEmulRexxSession* rexxSession)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachRexxSession");
    bool found = false;
    {
        std::lock_guard screen(m_screenLock);
        std::lock_guard line(m_lineLock);
        auto it = std::find_if(m_listRexxSessionInfo.begin(), m_listRexxSessionInfo.end(),
                               [rexxSession](const auto& info) { return info->pRexxSession == rexxSession; });
        if (it != m_listRexxSessionInfo.end()) {
            // Logged before the erase, which destroys the record that the iterator points to. The
            // size less one is the count after it.
            KVN_LOG(LOG_STATE, "Deleting pRexxSessionInfo: 0x%p  pRexxSession: 0x%p  m_listRexxSessionInfo count: %d",
                    static_cast<void*>(it->get()), static_cast<void*>(rexxSession),
                    static_cast<int>(m_listRexxSessionInfo.size() - 1));
            m_listRexxSessionInfo.erase(it);
            m_lineHistory.RemoveReader(rexxSession);
            found = true;
        }
    }
    if (found && rexxSession) {
        KVN_LOG(LOG_TRACE, "Session %s sending DetachRexxSessionNotify to Rexx script %s", m_strSessionName.c_str(),
                rexxSession->ScriptName().c_str());
        rexxSession->PostAcpMessageToRexx(ACP_REXX_DETACHREXXSESSIONNOTIFY, kRexxSessionDetached,
                                          reinterpret_cast<intptr_t>(rexxSession));
    } else {
        KVN_LOG(LOG_TRACE, "CRexxSessionInfo not found for session: %s", m_strSessionName.c_str());
    }
    // Runs even when no record was found. DetachEmulRexxSession empties the list without giving
    // back the counts taken in BindRexxSession, so a script that detaches after that still has its
    // count to return here.
    ShutNotify(EMUL_PART_REXXSESSION, 1);
    return true;
}

// Lets go of all scripts at once. The count each bind took is not returned here; DetachRexxSession
// does that.
bool CEmul::DetachEmulRexxSession()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachEmulRexxSession");
    KVN_LOG(LOG_TRACE, "Host session name: %s", m_strSessionName.c_str());
    std::vector<std::unique_ptr<CRexxSessionInfo>> records;
    IEmulTrapHandler* trapHandler = nullptr;
    {
        std::lock_guard screen(m_screenLock);
        std::lock_guard line(m_lineLock);
        trapHandler = m_pTrapHandler;
        // The swap empties the shared list in one step and leaves the records owned by this
        // function. The posts below can then run without the locks while the records stay alive,
        // and a second call finds nothing to send.
        records.swap(m_listRexxSessionInfo);
        for (const auto& info : records)
            m_lineHistory.RemoveReader(info->pRexxSession);
    }
    for (const auto& info : records) {
        KVN_LOG(LOG_TRACE, "RexxSession to be detached for script %s", info->pRexxSession->ScriptName().c_str());
        // The second value is the trap handler as it was when the list was emptied, or null if
        // none was bound.
        info->pRexxSession->PostAcpMessageToRexx(ACP_REXX_DETACHEMUL, reinterpret_cast<uintptr_t>(this),
                                                 reinterpret_cast<intptr_t>(trapHandler));
    }
    KVN_LOG(LOG_TRACE, "Removed all pRexxSessionInfo objects - m_listRexxSessionInfo count: %d", 0);
    return true;
}

// A session that runs no script has nothing to detach, so the request counts as done.
bool CEmul::DetachRexx()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DetachRexx");
    KVN_LOG(LOG_STATE, "Not REXX session. Skipping.");
    return true;
}

// Returns false, unlike DetachRexx: a stop notice has no meaning for a session without a script of
// its own.
bool CEmul::StopScriptNotify()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::StopScriptNotify");
    KVN_LOG(LOG_ERROR, "Invalid STOPSCRIPTNOTIFY message to non-REXX Emul. Skipping.");
    return false;
}

// Refuses the request without touching the screen; the bind path calls NewScreen directly instead.
bool CEmul::NewScreenRequest()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::NewScreenRequest");
    KVN_LOG(LOG_TRACE, "NewScreenRequest is not supported by this session.");
    return false;
}
