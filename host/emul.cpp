/*
 * Turns host bytes into a screen image of cells and sends the changes to the bound clients.
 * FeedPlugin runs the plug-in, which changes cells and cursor; NewScreen compares the image with
 * the previous one, AddDelta packs the changed span into a pooled message and NotifyClients hands
 * it out. When the pools run full, a cleanup parks the clients in m_listPurge until they have
 * reported through QueuePurgeNotify, then resends the whole screen. m_emulLock guards cells and
 * cursor, m_screenLock the client lists, pools and cleanup state. Where both are needed
 * m_screenLock comes first, and both are taken again by a thread that already holds them.
 */
#include "host/emul.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_queue.h"
#include "basui/kvn_os.h"
#include "basui/kvn_worker_thread.h"
#include "device/device.h"
#include "emul2/emul2.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kBlankChar = 32;

// Attribute in the upper 16 bits, character in the lower: attribute 7 gives 0x00070020.
uint32_t BlankCell(int attribute)
{
    return (static_cast<uint32_t>(attribute) << 16) | kBlankChar;
}

// The cast is unchecked, so the plug-in callbacks may be given nothing but a session that really
// is a CEmul.
CEmul* Self(CEmulBase* session)
{
    return static_cast<CEmul*>(session);
}

// Stores a cell as it travels: character then attribute, each little-endian.
inline void PutCell(uint8_t* out, uint32_t cell)
{
    // Written byte by byte so the order does not depend on the processor: 0x00070041 goes out as
    // 41 00 07 00.
    out[0] = static_cast<uint8_t>(cell);
    out[1] = static_cast<uint8_t>(cell >> 8);
    out[2] = static_cast<uint8_t>(cell >> 16);
    out[3] = static_cast<uint8_t>(cell >> 24);
}

void LogProcessResult(int flags, const std::string& errorText)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ProcessHostData");
    if (flags & EMUL_PROCESS_ERROR)
        KVN_LOG(LOG_TRACE, "%s", kvn::EscapeForLog(errorText).c_str());
    if (flags & EMUL_PROCESS_SCROLL)
        KVN_LOG(LOG_STATE, "Received scroll request from the host.");
}

} // namespace

CEmul::CEmul(const CEmulContext& context) : m_context(context)
{
    m_pfnMakeStatusLine = &CEmul::MakeStatusLineFn;
}

CEmul::~CEmul()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::~CEmul");
    // A reader still holding the session's scheduler queues nothing more.
    m_pInput->Stop();
    // The reader is stopped before the session goes; one never resumed is
    // abandoned by its destructor.
    if (m_pFromHostThread)
        m_pFromHostThread->StopWork();
    ReleaseReader();
    // Deleted after the reader has been stopped, because host data processing still uses this
    // object: NewScreen reads m_iLineCol from it.
    delete m_pEmul2;
    m_pEmul2 = nullptr;
    delete m_pHostDevice;
    m_pHostDevice = nullptr;
}

// Takes ownership: the old device is deleted unless the same pointer is set again. m_pDevice is a
// second pointer to the same object and must not be deleted separately.
void CEmul::SetDevice(CDevice* device)
{
    if (device != m_pHostDevice)
        delete m_pHostDevice;
    m_pHostDevice = device;
    m_pDevice = device;
}

bool CEmul::Post(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    return m_context.pRouter && m_context.pRouter->PostAcpMessage(destination, messageId, wParam, lParam);
}

int CEmul::GetBoundClients() const
{
    std::lock_guard lock(m_screenLock);
    return static_cast<int>(m_listBound.size());
}

int CEmul::GetClientsInPurge() const
{
    std::lock_guard lock(m_screenLock);
    return static_cast<int>(m_listPurge.size());
}

// Both images keep the same length so they can be compared index by index. Cells added by growing
// are 0 in both, not blanks, and so count as unchanged until something writes them.
void CEmul::SizeScreen(int cells)
{
    cells = std::clamp(cells, LINE_LEN, kMaxCells);
    std::lock_guard emul(m_emulLock);
    m_nCells = cells;
    m_arrCells.resize(static_cast<size_t>(cells), 0);
    m_arrPrevCells.resize(static_cast<size_t>(cells), 0);
}

bool CEmul::CreateOutQueueSet()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::CreateOutQueueSet");
    // The set is built aside and put in place once its pools exist. If a pool fails, the
    // half-built set is freed here and m_pOutQueueSet stays as it was.
    auto set = std::make_unique<CAcpQueueSet>();
    for (int i = 0; i < m_nPools && i < 4; ++i) {
        if (!set->AddQueue(m_nPoolElemSize[i], m_nPoolElemCount[i])) {
            KVN_LOG(LOG_TRACE, "EmulOutQueueSet queue creation failed.");
            return false;
        }
    }
    std::lock_guard lock(m_screenLock);
    m_pOutQueueSet = std::move(set);
    return true;
}

// ---------------------------------------------------------------------------
// Host data

int CEmul::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ProcessHostData");
    // The length is a member filled before the call, so it is forced into the buffer's range; a
    // negative one processes nothing.
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    bool redraw = false;
    bool cursor = false;
    FeedPlugin(m_chProcess_data, length, redraw, cursor);
    PublishProcessed(redraw, cursor);
    return 0;
}

// Feeds the bytes to the plug-in and collects in redraw and cursor what is still to be published.
// The block entry may take several bytes at once; if it is absent, takes none or claims more than
// remain, one byte goes through m_nProcessChar instead.
void CEmul::FeedPlugin(const uint8_t* bytes, int length, bool& redraw, bool& cursor)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::FeedPlugin");
    std::unique_lock emul(m_emulLock);
    for (int i = 0; i < length; ++i) {
        int flags = 0;
        int taken = 0;
        int before = 0;
        if (m_pfnProcessBlock)
            flags = m_pfnProcessBlock(this, bytes + i, length - i, &taken, &before);
        // With i at 10 and 5 bytes taken, i becomes 14, the last byte of the block, and the loop's
        // own step moves on to 15.
        if (taken > 0 && taken <= length - i) {
            // The bytes before the last one only mark; the last one is acted
            // on below as a single byte is.
            i += taken - 1;
            NoteProcessResult(before & ~(EMUL_PROCESS_ERROR | EMUL_PROCESS_LINE), redraw, cursor);
        } else {
            m_nProcessChar = bytes[i];
            flags = m_pfnProcess ? m_pfnProcess(this) : 0;
        }
        if (flags & EMUL_PROCESS_ERROR)
            KVN_LOG(LOG_TRACE, "%s", kvn::EscapeForLog(m_strErrorText).c_str());
        if (flags & EMUL_PROCESS_LINE) {
            // NewScreen takes m_screenLock before m_emulLock and may wait for the trap handler.
            // Keeping m_emulLock here would reverse the lock order and hold up other users of the
            // cells.
            emul.unlock();
            NewScreen(EMUL_NEWSCREEN_LINE);
            emul.lock();
            // The line publish covered the changes so far. Flags that came with this same result
            // are noted below and can still ask for another publish.
            redraw = cursor = false;
        }
        // The error text was logged above; without the mask NoteProcessResult would log it a
        // second time.
        NoteProcessResult(flags & ~EMUL_PROCESS_ERROR, redraw, cursor);
    }
}

void CEmul::NoteProcessResult(int flags, bool& redraw, bool& cursor)
{
    // Called for every host byte: the trace scope only for the rare results
    // that log.
    if (flags & (EMUL_PROCESS_ERROR | EMUL_PROCESS_SCROLL))
        LogProcessResult(flags, m_strErrorText);
    if (flags & (EMUL_PROCESS_CURSOR | EMUL_PROCESS_CURSOR2))
        cursor = true;
    if (flags & EMUL_PROCESS_SCREEN)
        redraw = true;
}

void CEmul::PublishProcessed(bool redraw, bool cursor)
{
    // One publish serves the whole run of bytes. A cursor move needs no message of its own beside
    // a redraw, since NewScreen sends the cursor as well.
    if (redraw)
        NewScreen(EMUL_NEWSCREEN_SPAN);
    else if (cursor)
        NewCsr();
    m_cbProcess_len = 0;
}

// ---------------------------------------------------------------------------
// Publishing the screen

void CEmul::WakeWaiters(bool lineMode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::WakeWaiters");
    std::lock_guard screen(m_screenLock);
    if (m_pTrapHandler) {
        // The reset makes WaitForTrap hold NewScreen until the event is set again. It comes before
        // the handler is told, since a set made in answer would otherwise be wiped out.
        if (m_pTrapHandler->ScanningEnabled()) {
            KVN_LOG(LOG_STATE, "Resetting m_evWaitForTrap event");
            m_evWaitForTrap.reset();
        }
        m_pTrapHandler->ClearWaitForEmul(lineMode);
    }
    for (const auto& info : m_listRexxSessionInfo)
        info->pRexxSession->SignalWait();
}

// Returns how many cells to send, with first and last inclusive, and brings the previous image up
// to date. The caller holds m_emulLock. The span has no gaps: if cells 3 and 10 differ, the result
// is 3 to 10, 8 cells, with the unchanged ones between them.
int CEmul::DiffAndRefresh(int options, int& first, int& last)
{
    const int cells = std::min<int>(m_nCells, static_cast<int>(m_arrCells.size()));
    if (m_arrPrevCells.size() != m_arrCells.size())
        m_arrPrevCells.resize(m_arrCells.size(), 0);
    int count;
    if (options == EMUL_NEWSCREEN_WHOLE || options == EMUL_NEWSCREEN_WHOLE_ALWAYS) {
        first = 0;
        last = cells - 1;
        count = cells;
    } else {
        const uint32_t* now = m_arrCells.data();
        const uint32_t* prev = m_arrPrevCells.data();
        first = 0;
        while (first < cells && now[first] == prev[first])
            ++first;
        // The backward scan stops at first, so a single changed cell gives a count of 1. With no
        // change first has reached cells, and the count is 0.
        last = cells - 1;
        while (last > first && now[last] == prev[last])
            --last;
        count = first < cells ? last - first + 1 : 0;
        if (count == 0)
            last = first;
    }
    if (count > cells - kWholeRefreshMargin)
        std::copy(m_arrCells.begin(), m_arrCells.end(), m_arrPrevCells.begin());
    else if (count > 0)
        std::copy(m_arrCells.begin() + first, m_arrCells.begin() + last + 1, m_arrPrevCells.begin() + first);
    return count;
}

// Tells whether the cursor moved since the last check, and uses the move up: a second call returns
// false. A cursor outside the screen is put back to its previous place and so counts as not moved.
bool CEmul::CheckCursor()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::CheckCursor");
    // A cursor on the cell count itself lies past the last cell.
    if (m_iCursor < 0 || m_iCursor >= m_nCells) {
        KVN_LOG(LOG_TRACE, "Cursor out-of-bounds, Cursor: %d, Maximum: %d, Previous: %d", m_iCursor, m_nCells,
                m_iPrevCursor);
        m_iCursor = m_iPrevCursor;
    }
    if (m_iCursor != m_iPrevCursor) {
        m_iPrevCursor = m_iCursor;
        return true;
    }
    return false;
}

// Wakes the waiters, diffs the image, sends the span, then waits for the trap handler. Returns
// false when an update was due but could not be built; having no client to send to is not a
// failure.
bool CEmul::NewScreen(int options)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::NewScreen");
    const bool lineMode = options == EMUL_NEWSCREEN_LINE;
    if (trace.Enabled(LOG_STATE)) {
        std::lock_guard emul(m_emulLock);
        // The line can hold the echo of what the operator typed: its length only.
        KVN_LOG(LOG_STATE, "Options: %d cLastLine length: %d", options,
                static_cast<int>(strnlen(fe.cLastLine, sizeof fe.cLastLine)));
    }
    WakeWaiters(lineMode);

    int first = 0;
    int last = 0;
    int count;
    bool moved;
    {
        // Diff and cursor check share one lock scope so that both describe the same state of the
        // image.
        std::lock_guard emul(m_emulLock);
        count = DiffAndRefresh(options, first, last);
        moved = CheckCursor();
    }

    bool built = true;
    {
        std::lock_guard screen(m_screenLock);
        const bool targets = !m_listBound.empty() ||
                             (m_nCleanupState == EMUL_CLEANUP_MOVING_BACK && !m_listPurge.empty());
        // A busy session sends nothing although the diff has already updated the previous image.
        // After a cleanup the whole-screen resend makes up for that, and its option is the one
        // that passes here.
        const bool deliver = targets && (!m_bBusy || options == EMUL_NEWSCREEN_WHOLE_ALWAYS);
        if (deliver && count > 0) {
            CAcpBuf* update = AddDelta(ACP_OUTPUT_DELTA, first, last);
            if (update) {
                NotifyClients(ACP_OUTPUT_DELTA, update, 0);
            } else {
                // The change is in the previous image already: only a
                // whole-screen resend can bring the clients up to date.
                built = false;
                if (!m_bCleanupInProgress)
                    EnableQueueCleanup(EMUL_CLEANUP_REASON_QUEUEFULL);
            }
        } else if (deliver && count == 0 && (moved || m_bBell)) {
            // No cell changed, but a cursor move or a bell still has to reach the clients.
            // CheckCursor above has used up the move, which does no harm because NewCsr sends
            // without testing for one.
            if (!NewCsr())
                built = false;
        }
    }

    // Waits with the locks of this method released, so that other threads can use the screen
    // meanwhile.
    WaitForTrap();
    if (lineMode) {
        std::lock_guard emul(m_emulLock);
        // Wiped after the wait, so the line stays as received until the trap handler is done.
        std::memset(fe.cLastLine, 0, sizeof fe.cLastLine);
        KVN_LOG(LOG_STATE, "fe.cLastLine reinitialized. m_iLineIndex: %d", m_pEmul2 ? m_pEmul2->m_iLineCol : 0);
    }
    return built;
}

bool CEmul::WaitForTrap()
{
    return m_evWaitForTrap.wait();
}

bool CEmul::NewCsr()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::NewCsr");
    {
        std::lock_guard emul(m_emulLock);
        CheckCursor();
        m_iPrevCursor = m_iCursor;
    }
    std::lock_guard screen(m_screenLock);
    // With nobody bound there is nothing to send, which counts as success and must not start a
    // cleanup.
    if (m_listBound.empty())
        return true;
    // Cursor and bell travel in the fixed part of the message. Cells 1 and 2 go along because
    // AddDelta refuses an empty range.
    CAcpBuf* update = AddDelta(ACP_OUTPUT_DELTA, 1, 2);
    if (!update) {
        if (!m_bCleanupInProgress)
            EnableQueueCleanup(EMUL_CLEANUP_REASON_QUEUEFULL);
        return false;
    }
    NotifyClients(ACP_OUTPUT_DELTA, update, static_cast<uint32_t>(m_nSessionHandle));
    return true;
}

// Builds one message that the receiving clients share, or returns nullptr when there is no pool
// set, no receiver, no valid range or no free element. The caller keeps m_screenLock until
// NotifyClients has run, so the list cannot change after the references were counted.
CAcpBuf* CEmul::AddDelta(uint32_t messageId, int first, int last)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::AddDelta");
    std::lock_guard screen(m_screenLock);
    if (!m_pOutQueueSet)
        return nullptr;
    // Outside a cleanup, four calls pass and the fifth asks the pools whether they are full, so a
    // cleanup can start before an allocation fails.
    if (!m_bCleanupInProgress && ++m_nDeltaCounter >= 5) {
        m_nDeltaCounter = 0;
        if (m_pOutQueueSet->GetQueueFullStatus()) {
            EnableQueueCleanup(EMUL_CLEANUP_REASON_QUEUEFULL);
            return nullptr;
        }
    }
    // One reference for each receiver. NotifyClients picks its list by the same test; if the two
    // differed, the message would be freed too early or never.
    const int refs = m_nCleanupState == EMUL_CLEANUP_MOVING_BACK ? static_cast<int>(m_listPurge.size())
                                                                 : static_cast<int>(m_listBound.size());
    if (refs <= 0 || first < 0 || last < first)
        return nullptr;

    std::lock_guard emul(m_emulLock);
    // With 1920 cells, a span from 1900 to 2000 is cut to 1919 and gives 20 cells. A start past
    // the end gives a count of 0 or less and no message.
    last = std::min(last, m_nCells - 1);
    const int count = last - first + 1;
    if (count <= 0)
        return nullptr;
    const uint32_t size = CAcpFullScreen::kFixedPart + 4u * static_cast<uint32_t>(count);
    KVN_LOG(LOG_STATE, "Delta size: %d", static_cast<int>(size));
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(messageId, size, static_cast<uint32_t>(m_nSessionHandle) & 0xFFFF, 0,
                                              m_pOutQueueSet.get(), refs);
    if (!msg) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        return nullptr;
    }
    uint32_t flags = 0;
    // Cleared once the message exists, so a failed allocation leaves the bell for the next update.
    if (m_bBell) {
        m_bBell = 0;
        flags |= ACP_SCREEN_BELL;
    }
    if (!CursorEnabled())
        flags |= ACP_SCREEN_NOCURSOR;
    msg->SetU32(24, static_cast<uint32_t>(m_iCursor));
    msg->SetU32(28, flags);
    msg->SetU32(32, static_cast<uint32_t>(m_nRowCount));
    msg->SetU32(36, static_cast<uint32_t>(m_nColCount));
    msg->SetU32(40, static_cast<uint32_t>(first));
    msg->SetU32(44, static_cast<uint32_t>(count));
    std::span<uint8_t> body = msg->Body();
    // kFixedPart counts the header, but Body starts behind it, so the header size is taken off to
    // find the first cell.
    uint8_t* out = body.data() + (CAcpFullScreen::kFixedPart - CAcpBuf::kHeaderSize);
    const uint32_t* cells = m_arrCells.data() + first;
    for (int i = 0; i < count; ++i, out += 4)
        PutCell(out, cells[i]);
    return msg;
}

void CEmul::NotifyClients(uint32_t messageId, CAcpBuf* message, uint32_t handle)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::NotifyClients");
    if (!message)
        return;
    std::lock_guard screen(m_screenLock);
    std::vector<IEmulClient*>& targets =
        m_nCleanupState == EMUL_CLEANUP_MOVING_BACK ? m_listPurge : m_listBound;
    // Nobody will give the references back, so they are dropped here in one call; otherwise the
    // pool element would stay in use.
    if (targets.empty()) {
        message->Release(message->IsPooled() ? std::max(1, message->pElemHdr->GetRefCount()) : 1);
        return;
    }
    // A handle of 0 leaves the one the message was created with.
    if (handle)
        message->hAcp = handle;
    // The clients' sending threads are woken as a tree, not each from here:
    // this thread goes on with the next host bytes after a few wake-ups.
    kvn::MessageQueue::WakeBatch wakes;
    // A handler that does not take the message gives its reference back.
    for (IEmulClient* client : targets)
        if (!client->PostExtendedMessageToHandler(messageId, message))
            message->Release();
}

// ---------------------------------------------------------------------------
// Update-pool cleanup

bool CEmul::EnableQueueCleanup(int reason)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::EnableQueueCleanup");
    // The connections merge updates as they queue them and hold no pool
    // element while they wait: full pools mean a client that stopped
    // reading holds other messages of the session. Worth an error line.
    if (reason == EMUL_CLEANUP_REASON_QUEUEFULL)
        KVN_LOG(LOG_ERROR, "Queue cleanup started for QueueFull reason");
    else if (reason == EMUL_CLEANUP_REASON_REALLOCATION)
        KVN_LOG(LOG_STATE, "Queue cleanup started for QueueReallocation reason");
    else
        KVN_LOG(LOG_STATE, "Queue cleanup started for unspecified reason");
    std::vector<IEmulClient*> deselected;
    bool resend = false;
    {
        std::lock_guard screen(m_screenLock);
        // A second request must not restart the count of clients still to report.
        if (m_bCleanupInProgress)
            return true;
        m_nCleanupReason = reason;
        m_nCleanupState = EMUL_CLEANUP_STARTED;
        m_bCleanupInProgress = 1;
        m_bBusy = 1;
        // A copy, because MoveAll empties m_listBound. Clients already in m_listPurge are not told
        // again, but they are counted below, as their own reports will arrive too.
        std::vector<IEmulClient*> moved = m_listBound;
        MoveAll(m_listBound, m_listPurge);
        // List, state and count are set before a client is told, since a client may answer at once
        // through QueuePurgeNotify, which counts down from here.
        m_nClientsToPurge = static_cast<int>(m_listPurge.size());
        for (IEmulClient* client : moved)
            client->EnableToClientQueueCleanup(this);
        // Nobody to wait for: the cleanup ends now.
        if (m_nClientsToPurge == 0) {
            FinishCleanupLocked(deselected, resend);
            m_nCleanupState = EMUL_CLEANUP_DONE;
        }
    }
    return true;
}

// Ends a cleanup with m_screenLock held by the caller: empties or rebuilds the pools, then returns
// the parked clients to m_listBound. The pools are touched first, while no client is bound that
// could be sent a new message.
void CEmul::FinishCleanupLocked(std::vector<IEmulClient*>& deselected, bool& resend)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::FinishCleanupLocked");
    m_nCleanupState = EMUL_CLEANUP_PURGING;
    if (m_nCleanupReason == EMUL_CLEANUP_REASON_REALLOCATION)
        ReallocateEmulOutQueueSet();
    else if (m_pOutQueueSet)
        m_pOutQueueSet->PurgeAcpQueues();
    // From this state on, until the move is done, AddDelta and NotifyClients address m_listPurge.
    m_nCleanupState = EMUL_CLEANUP_MOVING_BACK;
    // Deselecting clients are just collected here; QueuePurgeNotify detaches them after it has
    // released the lock.
    for (IEmulClient* client : m_listPurge) {
        const CEmulClientInfo* info = FindRecord(client);
        if (info && info->nState == EMUL_CLIENT_DESELECTING)
            deselected.push_back(client);
    }
    MoveAll(m_listPurge, m_listBound);
    m_nCleanupState = EMUL_CLEANUP_RESET;
    m_nCleanupReason = EMUL_CLEANUP_REASON_NONE;
    m_bCleanupInProgress = 0;
    m_bBusy = 0;
    m_nDeltaCounter = 0;
    resend = !m_listBound.empty();
}

// Called when a client's purge has ended. During a cleanup it counts down and the last report
// finishes the work; at other times it completes the deselection of that one client.
bool CEmul::QueuePurgeNotify(IEmulClient* handler)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::QueuePurgeNotify");
    std::vector<IEmulClient*> deselected;
    bool resend = false;
    bool deselection = false;
    {
        std::lock_guard screen(m_screenLock);
        if (m_bCleanupInProgress) {
            // With three clients the count goes to 2, then 1, and those calls return here; the
            // third reaches 0 and goes on.
            if (--m_nClientsToPurge > 0)
                return true;
            FinishCleanupLocked(deselected, resend);
        } else {
            // A deselection's purge has ended.
            auto it = std::find(m_listPurge.begin(), m_listPurge.end(), handler);
            if (it != m_listPurge.end()) {
                m_listPurge.erase(it);
                m_listBound.push_back(handler);
            }
            deselection = true;
        }
    }
    if (deselection) {
        DetachEmulClient(handler);
        std::lock_guard screen(m_screenLock);
        m_bBusy = 0;
        return true;
    }
    // Connections that were deselecting when the cleanup began finish now.
    for (IEmulClient* client : deselected)
        DetachEmulClient(client);
    // Counted again because detaching may have removed the last client. A diff would not do here:
    // the previous image already holds changes the clients were never sent.
    if (resend && GetBoundClients() > 0)
        NewScreen(EMUL_NEWSCREEN_WHOLE_ALWAYS);
    std::lock_guard screen(m_screenLock);
    // The resend may have started another cleanup; its state must not be overwritten with done.
    if (m_nCleanupState == EMUL_CLEANUP_RESET)
        m_nCleanupState = EMUL_CLEANUP_DONE;
    return true;
}

bool CEmul::ReallocateEmulOutQueueSet()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ReallocateEmulOutQueueSet");
    std::lock_guard screen(m_screenLock);
    // A session no client has bound yet has no pools: the first bind makes
    // them with the new sizes.
    if (!m_pOutQueueSet)
        return true;
    // The old set goes before the new one is made. If that fails the session has no set, and
    // AddDelta returns nullptr.
    m_pOutQueueSet.reset();
    if (!CreateOutQueueSet()) {
        KVN_LOG(LOG_TRACE, "EmulOutQueueSet creation failed.");
        return false;
    }
    return true;
}

void CEmul::MoveAll(std::vector<IEmulClient*>& from, std::vector<IEmulClient*>& to)
{
    // Appends, so clients already in the target stay there, ahead of the moved ones.
    to.insert(to.end(), from.begin(), from.end());
    from.clear();
}

// ---------------------------------------------------------------------------
// Cells

bool CEmul::Cls()
{
    std::lock_guard emul(m_emulLock);
    m_iCursor = 0;
    // Changes the current image alone; the next diff finds the cells that were not blank before
    // and sends them.
    std::fill(m_arrCells.begin(), m_arrCells.end(), BlankCell(m_wDefaultAttr));
    return true;
}

void CEmul::MakeStatusLine(int attribute)
{
    std::lock_guard emul(m_emulLock);
    const size_t cells = m_arrCells.size();
    // Blanks the last LINE_LEN cells: with 1920 cells and a LINE_LEN of 80 it starts at 1840. A
    // smaller image is blanked whole.
    for (size_t i = cells >= LINE_LEN ? cells - LINE_LEN : 0; i < cells; ++i)
        m_arrCells[i] = BlankCell(attribute);
}

bool CEmul::GetDisplay(uint16_t* destination, int first, int& count)
{
    std::lock_guard emul(m_emulLock);
    std::lock_guard line(m_lineLock);
    const int cells = static_cast<int>(m_arrCells.size());
    int copied = 0;
    // count is the wish on entry and the number copied on return: of 1920 cells, 10 asked for from
    // 1915 give 5. A null destination or a negative first gives 0, and the result is still true.
    for (int i = first; destination && i >= 0 && i < cells && copied < count; ++i, ++copied)
        destination[copied] = static_cast<uint16_t>(m_arrCells[static_cast<size_t>(i)] & 0xFFFF);
    count = copied;
    return true;
}

// Same clipping as GetDisplay, but takes the upper half of the cells.
bool CEmul::GetAttributes(uint16_t* destination, int first, int& count)
{
    std::lock_guard emul(m_emulLock);
    const int cells = static_cast<int>(m_arrCells.size());
    int copied = 0;
    for (int i = first; destination && i >= 0 && i < cells && copied < count; ++i, ++copied)
        destination[copied] = static_cast<uint16_t>(m_arrCells[static_cast<size_t>(i)] >> 16);
    count = copied;
    return true;
}

int CEmul::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ReportMemory");
    if (std::strcmp(m_chEyeCatcher, "CEmul") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmul));
    // The plug-in's report runs under the lock so that it sees cells and cursor at rest.
    std::lock_guard emul(m_emulLock);
    if (m_pfnReport)
        m_pfnReport(this, argument);
    return 0;
}

// ---------------------------------------------------------------------------
// Plug-in callbacks

void CEmul::DeviceWrite(const uint8_t* bytes, int length)
{
    // Without a device the bytes are dropped silently, and the count Write returns is not passed
    // on.
    if (m_pHostDevice && bytes && length > 0)
        m_pHostDevice->Write(bytes, static_cast<size_t>(length));
}

void CEmul::DeviceWriteFn(CEmulBase* session, const uint8_t* bytes, int length)
{
    if (session)
        Self(session)->DeviceWrite(bytes, length);
}

bool CEmul::ClsFn(CEmulBase* session)
{
    return session && Self(session)->Cls();
}

// The two numbers from the plug-in are ignored.
void CEmul::NewLineFn(CEmulBase* session, int, int)
{
    if (session)
        Self(session)->NewLine();
}

void CEmul::MakeStatusLineFn(CEmulBase* session, int attribute)
{
    if (session)
        Self(session)->MakeStatusLine(attribute);
}
