/*
 * Runs a host session whose input comes from programs connecting over TCP; their text is shown on
 * a terminal screen, counted by the host manager and logged. A received block goes from the
 * connection loop through OnMcMessage into the session's process buffer, and ProcessHostData hands
 * it to the collector, which calls back for the screen, the status text and the statistics. The
 * screen and status callbacks leave marks, from which one notice to the clients is chosen at the
 * end. The session must be initialized before its listener starts; a stop ends the listener first,
 * then the reader.
 */
#include "host/collector/emul_mc.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"
#include "emul2/emul2.h"
#include "emul2/emul_keys.h"
#include "host/emul_host_session.h"
#include "log/log_escape.h"
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>

KVN_IMPLEMENT_THREAD_CLASS(CMcFromHostThread)

namespace {

constexpr uint32_t kBlankCellChar = 32;
// What the listener's start report carries as its result.
constexpr intptr_t kMcListenStarted = 0x2000;

// Gives null for a null pointer as well as for a session of another class, so callers test the
// result.
CEmulMc* AsMc(CEmul* session)
{
    return dynamic_cast<CEmulMc*>(session);
}

} // namespace

// ---------------------------------------------------------------------------
// The reader thread

bool CMcFromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::DoWork");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CMcFromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), m_strSessionName.c_str());
    // A stop that came before this point has cleared m_bKeepWorking: the loop is skipped, and with
    // it the termination line written here.
    if (CEmulMc* session = AsMc(m_pEmul); session && m_bKeepWorking) {
        session->GetConnections().RunHere();
        // The last lines read at the stop come before it.
        session->WriteTermination();
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CMcFromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), m_strSessionName.c_str());
    return true;
}

bool CMcFromHostThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::StopWork");
    // Cleared before the loop is told to stop, so a reader that reaches its check in DoWork from
    // now on does not enter the loop.
    m_bKeepWorking = false;
    // The loop closes every connection on its way out.
    if (CEmulMc* session = AsMc(m_pEmul))
        session->GetConnections().StopWork();
    return CFromHostThread::StopWork();
}

// ---------------------------------------------------------------------------
// The session

CEmulMc::CEmulMc(const CEmulContext& context)
    : CEmul(context)
    , m_collector([this](const std::string& text, bool) { ShowOnScreen(text); },
                  [this](const std::string& status, bool changed) { ShowStatus(status, changed); },
                  [this](const std::string& text) { NoteMessage(text); })
    , m_connections(this)
{
    std::strcpy(m_chEyeCatcher, "CEmulMc");
    m_nSessionKind = EMUL_KIND_MC;
    m_bAutoLineFeed = 0;   // a carriage return does not move down
    m_bCursorEnabled = 0;  // clients show no cursor
    // The listener counts as a part of its own, so the session's start waits for the report that
    // OnMcListenReport posts.
    m_dwExpectedFlags = EMUL_PART_TOHOST | EMUL_PART_FROMHOST | EMUL_PART_TRAPHANDLER | EMUL_PART_MCLISTEN;
    m_nPoolElemCount[0] = 100;
    m_nPoolElemCount[1] = 500;
    m_nPoolElemCount[2] = 10;
    m_pHostMgr = CHostMgr::s_pHostMgr;
    // Without a profile, or with one of another class, the cast gives null: keys stay off and the
    // screen size and connection limits keep their defaults.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        m_bKeysEnabled = profile->m_bMsgCollectKeys;
        m_connections.SetLimits({profile->m_nMcMaxConnections, profile->m_nMcMaxConnectionsPerAddress,
                                 profile->m_nDescriptorReserve, profile->m_bMcAllowedSendersGiven,
                                 profile->m_listMcAllowedSenders});
        if (profile->m_nMsgCollectDisplaySize == kMcDisplayMod4) {
            // Cells, columns and rows must agree: 3520 cells in lines of 80 make 44 rows, the
            // status row included.
            m_nCells = kMcCellsMod4;
            m_nColCount = LINE_LEN;
            m_nRowCount = kMcCellsMod4 / LINE_LEN;
        }
    }
}

CEmulMc::~CEmulMc()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::~CEmulMc");
    // The listener and the reader use this object: both end before it goes.
    m_pListener.reset();
    if (m_pFromHostThread)
        m_pFromHostThread->StopWork();
    // Also covers a session that has no reader thread, where the branch above did not run.
    m_connections.StopWork();
    ReleaseReader();
    m_pFromHostThread = nullptr;
}

bool CEmulMc::Init(const CEmulSessionConfig& config)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::Init");
    // What the VT emulator reads before it makes its screen.
    m_nProtocolSessionType = config.m_nSessionType;
    // The constructor may have changed the row count to 44, so the copy is taken here and must
    // come before CEmul::Init.
    m_nProtocolRows = m_nRowCount;
    return CEmul::Init(config);
}

const CKvnThreadClass& CEmulMc::GetFromHostThreadClass()
{
    return CMcFromHostThread::ThreadClass();
}

bool CEmulMc::StartListenThread(const std::string& logPath)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::StartListenThread");
    // The log is open before the first sender can be accepted.
    const std::string path = !logPath.empty() ? logPath : s_pLogMgr ? s_pLogMgr->GetMcLogFileName() : LOG_PATH_MC;
    const bool logOpen = m_collector.OpenLog(path);
    // CMcSink is a private base, so the conversion is made here, inside the class; make_unique
    // could not do it from a plain this.
    m_pListener = std::make_unique<CMcListen>(static_cast<CMcSink*>(this), &m_connections);
    KVN_LOG(LOG_STATE, "CMcListen created at %p", static_cast<void*>(m_pListener.get()));
    // A listener that cannot start still reports its part (not listening).
    m_pListener->Init(m_config.m_nPort);
    // The outcome arrives through OnMcListenReport; the value returned below speaks of the log
    // alone.
    return logOpen;
}

void CEmulMc::StopListener()
{
    // Makes a repeated stop harmless: the end notice is posted once, and not at all if no listener
    // was ever created.
    if (!m_pListener)
        return;
    m_pListener->ShutSystem();
    m_pListener.reset();
    PostToHostMgr(ACP_EMUL_SHUTNOTIFYMCLISTEN, 1);
}

bool CEmulMc::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::ShutSystem");
    // A stop deferred for selections in progress comes back here. The
    // reader writes the termination line once it has read what arrived.
    if (!m_bShutSystem && m_nSelectSessions == 0)
        StopListener();
    return CEmul::ShutSystem();
}

bool CEmulMc::WriteMcLog(std::string_view text)
{
    return m_collector.WriteMcLog(text);
}

bool CEmulMc::WriteTermination()
{
    return m_collector.WriteTermination();
}

int CEmulMc::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::ReportMemory");
    CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmulMc));
    return CEmul::ReportMemory(argument);
}

// ---------------------------------------------------------------------------
// Messages (reader thread)

void CEmulMc::OnMcMessage(const char* data, size_t length, int, int, const std::string& source)
{
    // The two counts are not used: ProcessHostData asks m_connections for them, so it also works
    // on a buffer filled without this call.
    m_strMessageSource = source;
    // Bytes beyond the buffer's size are dropped, not carried into the next message.
    length = std::min<size_t>(length, MAX_PROCESS_DATA);
    std::memcpy(m_chProcess_data, data, length);
    m_cbProcess_len = static_cast<int>(length);
    ProcessHostData();
}

int CEmulMc::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::ProcessHostData");
    // A negative length becomes 0 here; converted to size_t unclamped it would turn into a huge
    // one.
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    // The marks belong to one message; left standing, they would announce the previous one's
    // changes again.
    m_bRedraw = false;
    m_bCursor = false;
    m_bStatusChanged = false;
    // Screen, statistics, log line and status text, in that order.
    m_collector.OnMcMessage(reinterpret_cast<const char*>(m_chProcess_data), static_cast<size_t>(length),
                            m_connections.GetCurrentCount(), m_connections.GetSinceStartup(), m_strMessageSource);
    // Only the first mark that applies is announced: a message that moved the cursor and changed
    // the status gives a span notice and no NewCsr.
    if (m_bRedraw)
        NewScreen(EMUL_NEWSCREEN_LINE);
    else if (m_bStatusChanged)
        NewScreen(EMUL_NEWSCREEN_SPAN); // the new status text reaches the clients
    else if (m_bCursor)
        NewCsr();
    m_cbProcess_len = 0;
    return 0;
}

void CEmulMc::ShowOnScreen(const std::string& text)
{
    // The last two arguments are the marks that ProcessHostData reads once the collector returns.
    FeedPlugin(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), m_bRedraw, m_bCursor);
}

void CEmulMc::ShowStatus(const std::string& status, bool changed)
{
    {
        // The plug-in pointer is tested and used under the same lock; without a plug-in the text
        // is skipped, but the change is still marked.
        std::lock_guard emul(m_emulLock);
        if (m_pEmul2)
            m_pEmul2->SetStatus(status.c_str());
    }
    // A change stays marked until the next message: true followed by false remains true.
    m_bStatusChanged = m_bStatusChanged || changed;
}

void CEmulMc::NoteMessage(const std::string& text)
{
    if (m_pHostMgr)
        m_pHostMgr->NoteMcMessage(text);
}

void CEmulMc::OnMcConnectionClosed(int current, int sinceStartup)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::OnMcConnectionClosed");
    m_collector.OnMcConnectionClosed(current, sinceStartup);
    // No message is being processed here, so the marks are not consulted and the notice goes out
    // directly.
    NewScreen(EMUL_NEWSCREEN_SPAN);
}

void CEmulMc::OnMcListenReport(bool listening)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::InitNotify");
    m_collector.OnMcListenReport(listening);
    // Listening or not, the part has started: the session's start completes.
    PostToHostMgr(ACP_EMUL_INITNOTIFYMCLISTEN, kMcListenStarted);
}

// ---------------------------------------------------------------------------
// Keys (to-host thread)

int CEmulMc::Keyput(uint32_t hAcp, int keyCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulMc::Keyput");
    KVN_LOG(LOG_STATE, "wparam: 0x%x lparam: %s", hAcp,
            kvn::emul::KeyForLog(static_cast<uint32_t>(keyCode)).c_str());
    if (!m_bKeysEnabled)
        return 0;
    // m_inputLock is taken first and m_emulLock inside it; code that nests them the other way
    // round could deadlock with this. The inner lock is released before NewScreen, the outer one
    // is not.
    std::lock_guard input(m_inputLock);
    {
        std::lock_guard emul(m_emulLock);
        AppendKeyEcho(keyCode);
        m_tKeyTime = static_cast<int64_t>(std::time(nullptr));
        if (m_pfnKeyput)
            m_pfnKeyput(this, keyCode);
        // PF5 has been echoed and passed on like other keys by now; only the clearing below is its
        // own.
        if (keyCode != kMcKeyPf5)
            return 0;
        // With 2000 cells this is 1920, so rows 0 to 23 are blanked and row 24, the status row,
        // stays. The bound of 0 covers a screen smaller than one line, and the min below a cell
        // array shorter than m_nCells.
        const size_t above = static_cast<size_t>(std::max(0, m_nCells - LINE_LEN));
        // The attribute sits in a cell's upper 16 bits and the character in the lower: attribute
        // 0x0007 would give 0x00070020.
        const uint32_t blank = (static_cast<uint32_t>(m_wDefaultAttr) << 16) | kBlankCellChar;
        std::fill(m_arrCells.begin(), m_arrCells.begin() + static_cast<long>(std::min(above, m_arrCells.size())),
                  blank);
    }
    NewScreen(EMUL_NEWSCREEN_SPAN);
    return 0;
}

// ---------------------------------------------------------------------------
// The host manager's starter

CHostMgr::SessionStarter MakeMcSessionStarter(const CEmulContext& context)
{
    // The context is captured by value because the starter runs later, but whatever its pointers
    // refer to must still exist then.
    return [context](CHostMgr& mgr, const CHostCfg& host) {
        KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
        auto emul = std::make_unique<CEmulMc>(context);
        emul->SetHostMgr(&mgr);
        // On failure the unique_ptr destroys the session, which the manager has not yet been
        // given.
        if (!emul->Init(MakeEmulSessionConfig(host))) {
            KVN_LOG(LOG_TRACE, "Message Collector initialization failed.");
            return false;
        }
        emul->InitSystem();
        // Taken before the move below empties emul; from then on the manager's entry owns the
        // session and keeps this pointer valid.
        CEmulMc* session = emul.get();
        mgr.AddSession(std::make_shared<CEmulHostSession>(std::move(emul)));
        // Started only once the manager has the session, so no listener report or sender's message
        // can precede its entry. The result is not used: a log that cannot be opened does not fail
        // the start.
        session->StartListenThread();
        KVN_LOG(LOG_TRACE, "Message Collector emulation session %s started successfully. Total emulators: %d.",
                kvn::EscapeForLog(session->GetSessionName()).c_str(), mgr.GetSessionCount());
        return true;
    };
}
