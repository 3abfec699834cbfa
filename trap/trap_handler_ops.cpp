// What requestors ask of a session's trap handler, on the handler's
// thread: adding traps (with the scanner started by the first one and the
// new trap's first scan), deleting them, binding and detaching requestors.
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "log/trace.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_mgr.h"
#include "trap/trap_scanner.h"

#include <algorithm>

// False means nothing was queued, either because the requestor is null or because its queue took
// no post. Whatever wParam points to then still belongs to the caller, which is why BindRequestor
// deletes its reference on false.
bool CTrapHandler::PostToRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, uint32_t id,
                                   uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::PostToRequestor");
    if (requestor && requestor->post(id, wParam, lParam))
        return true;
    KVN_LOG(LOG_STATE, "Requestor not available for message %x", id);
    return false;
}

// A refusal uses the same message id as a success; only lParam tells them apart, 0 here and 1 at
// the end of AddTrap. The request itself stays with the caller.
void CTrapHandler::RefuseAdd(const CTrapRequest& request)
{
    PostToRequestor(request.m_pRequestor, ACP_REQUESTOR_ADDTRAPNOTIFY, static_cast<uintptr_t>(request.m_hTrap), 0);
}

// Owns the request from here on, so each return frees it. A null request is the one failure
// without an answer, as there is no requestor to tell; the other failures go through RefuseAdd.
// The checks run before the list lock is taken, and the trap is listed only once the scanner runs
// and Init has succeeded.
bool CTrapHandler::AddTrap(std::unique_ptr<CTrapRequest> request, intptr_t)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::AddTrap");
    if (!request)
        return false;
    const int requestorId = request->m_pRequestor ? static_cast<int>(request->m_pRequestor->threadId()) : 0;
    if (IsShuttingDown() || CTrapMgr::IsShuttingDown()) {
        KVN_LOG(LOG_STATE, "TrapHandler shutsystem in progress or pending. AddTrap not done.");
        RefuseAdd(*request);
        return false;
    }
    // An index of -1 binds the requestor first, so that IncrementRequestorBindInfo finds an entry
    // to count on. With another index no entry is made here. The binding stays, with its count
    // unchanged, if a later step refuses the trap.
    if (request->m_nA2TrapIndex == -1)
        BindRequestor(request->m_pRequestor, request->m_hTrap);
    if (!m_pTrapScanner && !StartTrapScanner()) {
        KVN_LOG(LOG_ERROR, "TrapScannerThread failed to start. Requestor: %d TrapHandle: %d", requestorId,
                request->m_hTrap);
        RefuseAdd(*request);
        return false;
    }
    // Until AppendTrap the trap belongs to this local pointer, so a failed Init drops it without
    // touching the list or the counts.
    auto trap = std::make_unique<CTrap>();
    if (!trap->Init(*request)) {
        KVN_LOG(LOG_ERROR, "Unable to initialize Trap. Requestor: %d TrapHandle: %d", requestorId, request->m_hTrap);
        RefuseAdd(*request);
        return false;
    }
    // Held to the end of the method. RemoveTrap below locks it again on the same thread, so this
    // mutex has to be recursive.
    std::lock_guard lock(m_trapListLock);
    // Taken before the move, since trap is null afterwards while the object keeps its address in
    // the list.
    CTrap* added = trap.get();
    AppendTrap(std::move(trap));
    IncrementRequestorBindInfo(*added);
    // The count was raised just before, so that RemoveTrap can undo it in full: with one trap
    // active, a refused second one takes the count from 1 to 2 and back to 1.
    if (added->m_fType == TRAP_MESSAGE && !BindHistory(*added)) {
        RemoveTrap(added);
        RefuseAdd(*request);
        return false;
    }
    KVN_LOG(LOG_STATE, "Added trap. Handle: %d Index: %d ", added->m_hTrap, static_cast<int>(m_listTraps.size()) - 1);
    // Posted ahead of the first scan, so the requestor reads that its trap was added before it
    // reads a firing caused by that scan.
    PostToRequestor(added->m_pRequestor, ACP_REQUESTOR_ADDTRAPNOTIFY, static_cast<uintptr_t>(added->m_hTrap), 1);
    FirstScan(*added);
    return true;
}

// Looks a history up by the pair of requestor ID and history ID. A missing one is created, one
// without a trap is taken over with its keys, and one that another live trap holds makes the add
// fail.
bool CTrapHandler::BindHistory(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::BindHistory");
    CTrapHistory* history = FindHistory(trap.m_nTrapRequestorID, trap.m_nTrapHistoryID);
    if (!history) {
        KVN_LOG(LOG_STATE, "RequestorID: %d TrapHistoryID: %d CTrapHistory: Not Found", trap.m_nTrapRequestorID,
                trap.m_nTrapHistoryID);
        // The depth is the number of positions searched, both ends included: a search from 1 to 24
        // gives 24 - 1 + 1 = 24 keys.
        history = AddHistory(std::make_unique<CTrapHistory>(trap.m_nTrapRequestorID, trap.m_nTrapHistoryID,
                                                            trap.m_fType,
                                                            trap.m_nSearchStop - trap.m_nSearchStart + 1));
    } else if (history->m_pTrap && history->m_pTrap != &trap) {
        KVN_LOG(LOG_ERROR, "Trap history usage error. TrapRequestorID: %d TrapHistoryID: %d",
                trap.m_nTrapRequestorID, trap.m_nTrapHistoryID);
        return false;
    }
    // The link runs both ways with raw pointers. Code that frees a trap must clear the history's
    // side first, as RemoveTrap and RemoveAllTrapInfo do.
    history->m_pTrap = &trap;
    trap.m_pTrapHistory = history;
    return true;
}

// Called with the trap-list lock held, after the add has been answered. An early return is
// therefore no failure: the trap stays listed, just without this immediate scan.
void CTrapHandler::FirstScan(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::FirstScan");
    // Outside the lock-step the reader may be changing the cells: they are
    // read under its emulator lock (order: trap-list lock, emulator lock).
    if (!m_pTrapScanner || !m_pEmul)
        return;
    if (trap.m_fType == TRAP_LINEMODE && !LineModeData())
        return;
    std::lock_guard emul(m_pEmul->GetEmulLock());
    m_pTrapScanner->ScanTrap(trap);
}

// The return value and the message have opposite senses: 0 is returned for a deleted trap and 1
// for an unknown handle, while lParam is 1 for deleted and 0 for unknown. A null answerTo deletes
// without an answer.
int CTrapHandler::DeleteTrap(int32_t hTrap, const std::shared_ptr<kvn::MessageQueue>& answerTo)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::DeleteTrap");
    KVN_LOG(LOG_STATE, "Beginning delete for trap %d", hTrap);
    // Covers both the lookup and the removal, so the pointer found cannot be freed in between.
    std::lock_guard lock(m_trapListLock);
    CTrap* trap = FindTrapLocked(hTrap);
    if (!trap) {
        KVN_LOG(LOG_STATE, "No Trap object is associated with trap handle %d", hTrap);
        KVN_LOG(LOG_STATE, "Number of traps remaining: %d", static_cast<int>(m_listTraps.size()));
        // The requestor waits for an answer either way.
        if (answerTo)
            PostToRequestor(answerTo, ACP_REQUESTOR_DELETETRAPNOTIFY, static_cast<uintptr_t>(hTrap), 0);
        return 1;
    }
    RemoveTrap(trap);
    if (answerTo)
        PostToRequestor(answerTo, ACP_REQUESTOR_DELETETRAPNOTIFY, static_cast<uintptr_t>(hTrap), 1);
    return 0;
}

// Finds the trap by address, so a null or unlisted pointer gives false. On true the object has
// been destroyed and the caller's pointer must not be used again.
bool CTrapHandler::RemoveTrap(CTrap* trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::RemoveTrap");
    std::lock_guard lock(m_trapListLock);
    if (m_listTraps.empty()) {
        KVN_LOG(LOG_STATE, "No traps to remove");
        return false;
    }
    auto it = std::find_if(m_listTraps.begin(), m_listTraps.end(),
                           [trap](const auto& kept) { return kept.get() == trap; });
    if (it == m_listTraps.end()) {
        KVN_LOG(LOG_STATE, "Trap not found. TrapHandle: %d", trap ? trap->m_hTrap : 0);
        return false;
    }
    // Copied because the log line below runs after erase has freed the trap.
    const int32_t hTrap = trap->m_hTrap;
    if (CTrapHistory* history = trap->m_pTrapHistory; history && history->m_pTrap == trap)
        history->m_pTrap = nullptr; // the history stays for a later trap
    // Has to come before the erase, because it reads the requestor from the trap.
    DecrementRequestorBindInfo(*trap);
    m_listTraps.erase(it);
    KVN_LOG(LOG_STATE, "Trap removed. TrapHandle: %d", hTrap);
    KVN_LOG(LOG_STATE, "Number of traps remaining: %d", static_cast<int>(m_listTraps.size()));
    return true;
}

// Matches on the identity of the queue object, so two null handles match as well. The result
// points into the list: callers hold the trap-list lock and must not keep it past a change to the
// list.
RequestorBindInfo* CTrapHandler::FindRequestorBindInfo(const std::shared_ptr<kvn::MessageQueue>& requestor)
{
    for (RequestorBindInfo& info : m_listRequestorBindInfo) {
        if (info.pRequestor == requestor)
            return &info;
    }
    return nullptr;
}

// Only counts; a requestor without an entry gets none here, and its trap stays uncounted.
void CTrapHandler::IncrementRequestorBindInfo(const CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::IncrementRequestorBindInfo");
    if (RequestorBindInfo* info = FindRequestorBindInfo(trap.m_pRequestor)) {
        ++info->nActiveTraps;
        KVN_LOG(LOG_STATE, "RequestorBindInfo found for trap %d. Number of active traps for this requestor: %d",
                trap.m_hTrap, info->nActiveTraps);
    } else {
        KVN_LOG(LOG_STATE, "RequestorBindInfo not found for trap %d. ", trap.m_hTrap);
    }
    KVN_LOG(LOG_STATE, "Number of bound trap requestors at exit: %d",
            static_cast<int>(m_listRequestorBindInfo.size()));
}

void CTrapHandler::DecrementRequestorBindInfo(const CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::DecrementRequestorBindInfo");
    RequestorBindInfo* info = FindRequestorBindInfo(trap.m_pRequestor);
    if (!info) {
        KVN_LOG(LOG_STATE, "RequestorBindInfo not found for trap %d. Exiting", trap.m_hTrap);
        return;
    }
    // Stops at zero because a trap may have been added while its requestor had no entry. If the
    // requestor is bound later with 0 and that trap is then removed, the count stays 0 instead of
    // becoming -1.
    info->nActiveTraps = std::max(0, info->nActiveTraps - 1);
    KVN_LOG(LOG_STATE, "RequestorBindInfo found for trap %d. New number of active traps for this requestor: %d",
            trap.m_hTrap, info->nActiveTraps);
    // The entry is kept at zero, so the requestor remains bound until RemoveAllTrapInfo.
    if (info->nActiveTraps == 0)
        KVN_LOG(LOG_STATE, "Requestor has no more active traps.");
    KVN_LOG(LOG_STATE, "Number of bound trap requestors: %d", static_cast<int>(m_listRequestorBindInfo.size()));
}

// Erases the binding and the traps of one requestor under a single lock and returns how many traps
// went. That number comes from the list, not from nActiveTraps, so it also includes traps that
// were never counted.
int CTrapHandler::RemoveAllTrapInfo(const std::shared_ptr<kvn::MessageQueue>& requestor)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::RemoveAllTrapInfo");
    std::lock_guard lock(m_trapListLock);
    KVN_LOG(LOG_STATE, "At entry. m_nRequestorBindInfo: %d m_nTraps: %d",
            static_cast<int>(m_listRequestorBindInfo.size()), static_cast<int>(m_listTraps.size()));
    const int requestorId = requestor ? static_cast<int>(requestor->threadId()) : 0;
    auto info = std::find_if(m_listRequestorBindInfo.begin(), m_listRequestorBindInfo.end(),
                             [&](const RequestorBindInfo& i) { return i.pRequestor == requestor; });
    int active = 0;
    if (info != m_listRequestorBindInfo.end()) {
        KVN_LOG(LOG_STATE, "RequestorBindInfo found for thread %d", requestorId);
        // Read before the erase, which invalidates info.
        active = info->nActiveTraps;
        m_listRequestorBindInfo.erase(info);
    } else {
        KVN_LOG(LOG_STATE, "RequestorBindInfo not found for thread %d", requestorId);
    }
    int deleted = 0;
    for (auto it = m_listTraps.begin(); it != m_listTraps.end();) {
        if ((*it)->m_pRequestor != requestor) {
            ++it;
            continue;
        }
        // Its history stays, unbound, as RemoveTrap leaves it.
        if (CTrapHistory* history = (*it)->m_pTrapHistory; history && history->m_pTrap == it->get())
            history->m_pTrap = nullptr;
        // Erase returns the following element, so the loop must not advance again on this path.
        it = m_listTraps.erase(it);
        ++deleted;
    }
    KVN_LOG(LOG_STATE, "nActiveTraps: %d nDelCnt: %d", active, deleted);
    KVN_LOG(LOG_STATE, "Removed %d active traps for requestor thread %d", deleted, requestorId);
    return deleted;
}

// Registers a requestor once but answers each call, so a second bind adds no entry yet still sends
// a new reference. The value goes back unchanged in lParam; AddTrap passes the trap handle there.
bool CTrapHandler::BindRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, intptr_t value)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::BindRequestor");
    const int requestorId = requestor ? static_cast<int>(requestor->threadId()) : 0;
    {
        std::lock_guard lock(m_trapListLock);
        if (FindRequestorBindInfo(requestor)) {
            KVN_LOG(LOG_STATE, "Requestor thread %d already bound to this trap handler.", requestorId);
        } else {
            m_listRequestorBindInfo.push_back({requestor, 0});
            KVN_LOG(LOG_STATE, "New requestor added: %d. Trap handle: %d m_nRequestorBindInfo: %d", requestorId,
                    static_cast<int>(value), static_cast<int>(m_listRequestorBindInfo.size()));
        }
    }
    // The list lock has been released by now, so this method does not hold both locks at once, and
    // the post below runs under neither.
    std::shared_ptr<kvn::MessageQueue> queue;
    {
        std::lock_guard lock(m_postLock);
        queue = m_threadQueue;
    }
    // Locking the weak pointer yields null, not an exception, when no shared_ptr owns the handler.
    auto* ref = new CTrapHandlerRef(weak_from_this().lock(), std::move(queue));
    if (!PostToRequestor(requestor, ACP_REQUESTOR_BINDREQUESTORNOTIFY, reinterpret_cast<uintptr_t>(ref), value)) {
        // No receiver will get the reference after a failed post, so it is freed here.
        delete ref;
        return false;
    }
    return true;
}

// The traps go first, so they are already gone when the requestor reads the answer. It is sent
// even if there was nothing to remove, and wParam holds the bare handler address without a share
// in its ownership.
bool CTrapHandler::DetachRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::DetachRequestor");
    RemoveAllTrapInfo(requestor);
    return PostToRequestor(requestor, ACP_REQUESTOR_DETACHREQUESTORNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
}

// Same removal as DetachRequestor under another answer id; the two parameters are fixed and do not
// tell how many traps were removed.
bool CTrapHandler::DetachRexxSession(const std::shared_ptr<kvn::MessageQueue>& requestor)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::DetachRexxSession");
    RemoveAllTrapInfo(requestor);
    return PostToRequestor(requestor, ACP_REXX_DETACHREXXSESSIONNOTIFY, 0x200, 1);
}

// Returns a copy of three fields, so the caller holds no pointer to a trap that may be deleted
// once the lock is released.
std::optional<CTrapInfo> CTrapHandler::FindTrap(int32_t hTrap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::FindTrap");
    std::lock_guard lock(m_trapListLock);
    if (m_listTraps.empty()) {
        KVN_LOG(LOG_STATE, "No traps defined");
        return std::nullopt;
    }
    const CTrap* trap = FindTrapLocked(hTrap);
    if (!trap) {
        KVN_LOG(LOG_STATE, "Trap not found. Handle: %d", hTrap);
        return std::nullopt;
    }
    KVN_LOG(LOG_STATE, "Trap found. Handle: %d", hTrap);
    return CTrapInfo{trap->m_hTrap, trap->m_fType, trap->m_nA2TrapIndex};
}

// Tells an unbound requestor (-1) from a bound one without traps (0).
int CTrapHandler::GetActiveTraps(const std::shared_ptr<kvn::MessageQueue>& requestor)
{
    std::lock_guard lock(m_trapListLock);
    const RequestorBindInfo* info = FindRequestorBindInfo(requestor);
    return info ? info->nActiveTraps : -1;
}

int CTrapHandler::GetRequestorBindInfoCount()
{
    std::lock_guard lock(m_trapListLock);
    return static_cast<int>(m_listRequestorBindInfo.size());
}

// Includes histories whose trap has been deleted, since those stay listed for reuse.
int CTrapHandler::GetHistoryCount()
{
    std::lock_guard lock(m_trapListLock);
    return static_cast<int>(m_listHistory.size());
}
