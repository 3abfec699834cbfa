#include "host/emul_rexx.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "emul2/emul2.h"
#include "host/emul_host_session.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kBlank = 32;
constexpr size_t kMaxRead = MAX_PROCESS_DATA; // Read leaves room for its zero byte
// First value of the notice a script gets when its console lets it go.
constexpr uintptr_t kRexxDetached = 8192;
constexpr int kConsolePools = 3;
constexpr int kConsolePoolCounts[kConsolePools] = {100, 50, 20};

} // namespace

// ---------------------------------------------------------------------------
// CEmulRexx

CEmulRexx::CEmulRexx(const CEmulContext& context, IRexxConsoleScript* script)
    : CEmul(context), m_pDeviceRexx(new CDeviceRexx)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::CEmulRexx");
    std::strncpy(m_chEyeCatcher, "CEmulRexx", sizeof m_chEyeCatcher - 1);
    m_nSessionKind = EMUL_KIND_REXX;
    m_dwExpectedFlags = EMUL_PART_TOHOST | EMUL_PART_FROMHOST | EMUL_PART_TRAPHANDLER | EMUL_PART_REXX;
    m_nPools = kConsolePools;
    for (int i = 0; i < kConsolePools; ++i)
        m_nPoolElemCount[i] = kConsolePoolCounts[i];
    // The console's VT is a VT100 of 24 lines and a status row.
    m_nProtocolSessionType = 0;
    m_nProtocolRows = 25;
    SetDevice(m_pDeviceRexx);
    m_pDeviceRexx->BindEmulRexx(this);
    m_pDeviceRexx->BindRexx(script);
}

CEmulRexx::~CEmulRexx()
{
    // The reader calls into this object: it ends while the object is whole.
    if (m_pFromHostThread)
        m_pFromHostThread->StopWork();
    ReleaseReader();
}

bool CEmulRexx::BindEmulNotify(uint32_t handle, CEmulBinder* binder)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::BindEmulNotify");
    if (binder && binder->BinderPart() == EMUL_PART_TRAPHANDLER && m_pDeviceRexx) {
        if (IRexxConsoleScript* script = m_pDeviceRexx->GetRexx())
            script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                         reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(this)), 1);
        InitNotify(EMUL_PART_REXX, 1);
    }
    return CEmul::BindEmulNotify(handle, binder);
}

bool CEmulRexx::NewScreenRequest()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::NewScreenRequest");
    m_pDeviceRexx->NewScreenRequest();
    return true;
}

bool CEmulRexx::StopScriptNotify()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::StopScriptNotify");
    std::lock_guard screen(m_screenLock);
    if (m_bShutSystem) {
        KVN_LOG(LOG_STATE, "Shutsystem in progress. Queue reallocation skipped: %s", m_strSessionName.c_str());
        return false;
    }
    if (m_bCleanupInProgress) {
        KVN_LOG(LOG_STATE, "Queue cleanup in progress. Queue reallocation skipped: %s", m_strSessionName.c_str());
        return false;
    }
    KVN_LOG(LOG_STATE, "Queue reallocation initiated: %s", m_strSessionName.c_str());
    // A finished script's console is not scanned any more.
    if (m_pTrapHandler)
        m_pTrapHandler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_SHUTSYSTEM, reinterpret_cast<uintptr_t>(this), 0);
    m_nPools = 1;
    m_nPoolElemSize[0] = kUpdatePoolElemSize;
    m_nPoolElemCount[0] = 1;
    // With no client to confirm a purge the pools are replaced at once;
    // otherwise the last confirmation replaces them and resends the screen.
    EnableQueueCleanup(EMUL_CLEANUP_REASON_REALLOCATION);
    return true;
}

bool CEmulRexx::DetachRexx()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::DetachRexx");
    if (m_pDeviceRexx) {
        IRexxConsoleScript* script = m_pDeviceRexx->GetRexx();
        m_pDeviceRexx->DetachRexx();
        if (script)
            script->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, kRexxDetached, 1);
    }
    PostToHostMgr(ACP_EMUL_SHUTNOTIFYOTHER, EMUL_PART_REXX);
    return true;
}

int CEmulRexx::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::ProcessHostData");
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    bool redraw = false;
    bool cursor = false;
    std::unique_lock emul(m_emulLock);
    for (int i = 0; i < length && m_pfnProcess; ++i) {
        const uint8_t byte = m_chProcess_data[i];
        if (byte == kBackspace && m_pEmul2 && m_pEmul2->m_iLoc > 0) {
            // Erase the character before the cursor: step back, write a
            // blank and show it; the backspace then steps back again.
            --m_pEmul2->m_iLoc;
            m_nProcessChar = kBlank;
            m_pfnProcess(this);
            emul.unlock();
            NewScreen(EMUL_NEWSCREEN_SPAN);
            emul.lock();
            redraw = cursor = false;
        }
        m_nProcessChar = byte;
        const int flags = m_pfnProcess(this);
        if (flags & EMUL_PROCESS_LINE)
            KVN_LOG(LOG_STATE, "Received newline request from the host.");
        NoteProcessResult(flags, redraw, cursor);
    }
    emul.unlock();
    PublishProcessed(redraw, cursor);
    return 0;
}

int CEmulRexx::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulRexx::ReportMemory");
    if (std::strcmp(m_chEyeCatcher, "CEmulRexx") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmulRexx));
    return CEmul::ReportMemory(argument);
}

const CKvnThreadClass& CEmulRexx::GetFromHostThreadClass()
{
    return CRexxFromHostThread::ThreadClass();
}

int CEmulRexx::UpdateStatusLine(const std::string& text)
{
    std::lock_guard emul(m_emulLock);
    if (m_pEmul2)
        m_pEmul2->SetStatus(text.c_str());
    return 0;
}

int CEmulRexx::SetScriptStatus(const std::string& text)
{
    std::lock_guard emul(m_emulLock);
    if (!m_pEmul2)
        return 0;
    m_pEmul2->SetType(text.c_str());
    if (IRexxConsoleScript* script = m_pDeviceRexx->GetRexx())
        m_pEmul2->SetRexxID(script->GetScriptNumber());
    return 0;
}

void CEmulRexx::HomeCursor()
{
    std::lock_guard emul(m_emulLock);
    if (m_pEmul2)
        m_pEmul2->HomeCursorLoc();
}

const char* CEmulRexx::ScriptStateText(int state)
{
    switch (state) {
    case REXX_SCRIPT_HALTED: return "  Halted";
    case REXX_SCRIPT_DONE: return "    Done";
    case REXX_SCRIPT_FAILED: return "  Failed";
    default: return " Running";
    }
}

int CEmulRexx::GetAnsiEmulation() const
{
    std::lock_guard emul(m_emulLock);
    return m_pEmul2 ? m_pEmul2->m_bAnsiEmulation : 0;
}

void CEmulRexx::SetAnsiEmulation(int on)
{
    std::lock_guard emul(m_emulLock);
    if (m_pEmul2)
        m_pEmul2->m_bAnsiEmulation = on;
}

bool CEmulRexx::IsShuttingDown() const
{
    return m_bShutSystem != 0 || m_bShutSystemPending != 0;
}

// ---------------------------------------------------------------------------
// CRexxFromHostThread

KVN_IMPLEMENT_THREAD_CLASS(CRexxFromHostThread)

bool CRexxFromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CRexxFromHostThread::DoWork");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CRexxFromHostThread.", static_cast<int>(GetThreadId()));
    CEmulRexx* console = Console();
    CDeviceRexx* device = console ? console->GetDeviceRexx() : nullptr;
    while (device && m_bKeepWorking) {
        if (console->m_nEmulType == EMUL_TYPE_NONE) {
            // The plug-in is not bound yet: look again later.
            WaitReadable(-1, static_cast<int>(m_nUnboundWaitMs));
            continue;
        }
        const size_t got = device->Read(console->m_chProcess_data, kMaxRead);
        if (!m_bKeepWorking) {
            KVN_LOG(LOG_STATE, "Exiting read thread due to m_bKeepWorking false");
            break;
        }
        console->m_cbProcess_len = static_cast<int>(got);
        console->ProcessHostData();
        // Taken and cleared in one step: a request that comes while this one
        // is handled waits for the next turn.
        const int condition = device->TakeCondition();
        KVN_LOG(LOG_STATE, "Device Condition: %d", condition);
        if (condition & DEVRX_CLEAR_SCREEN) {
            KVN_LOG(LOG_TRACE, "DEVRX_CLEAR_SCREEN condition encountered.");
            console->Cls();
            console->HomeCursor();
            NewScreenFromCondition(condition);
            if (IRexxConsoleScript* script = device->GetRexx())
                script->SignalRequestor();
        } else if (condition & DEVRX_NEW_SCREEN_REQUEST) {
            KVN_LOG(LOG_TRACE, "DEVRX_NEW_SCREEN_REQUEST condition encountered.");
            NewScreenFromCondition(condition);
        }
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CRexxFromHostThread.", static_cast<int>(GetThreadId()));
    return true;
}

bool CRexxFromHostThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CRexxFromHostThread::StopWork");
    m_bKeepWorking = false;
    CKvnWorkerThread::StopWork(); // ends the wait for an unbound plug-in
    CEmulRexx* console = Console();
    return console && console->GetDeviceRexx() && console->GetDeviceRexx()->CancelBlockingRead();
}

bool CRexxFromHostThread::NewScreenFromCondition(int)
{
    KVN_TRACE(TRACE_MASK_HOST, "CRexxFromHostThread::NewScreenFromCondition");
    CEmulRexx* console = Console();
    IRexxConsoleScript* script = console->GetDeviceRexx()->GetRexx();
    // The status row is written before the screen goes out, so that the
    // clients see the script's state with it.
    if (script) {
        console->MakeStatusLine(CEmulRexx::kStatusRowAttr);
        console->SetScriptStatus(CEmulRexx::ScriptStateText(script->GetScriptState()));
        console->UpdateStatusLine(script->GetProgramName());
    }
    console->NewScreen(EMUL_NEWSCREEN_SPAN);
    return script != nullptr;
}

// ---------------------------------------------------------------------------
// The host manager's console starter

CHostMgr::RexxSessionStarter MakeRexxSessionStarter(const CEmulContext& context)
{
    return [context](CHostMgr& mgr, uintptr_t scriptValue) -> std::shared_ptr<IHostSession> {
        KVN_TRACE(TRACE_MASK_HOST, "StartEmulRexx");
        auto* script = reinterpret_cast<IRexxConsoleScript*>(scriptValue);
        auto emul = std::make_unique<CEmulRexx>(context, script);
        CEmulRexx* console = emul.get();
        // Named after the script from the start: its threads and plug-in
        // take the name when they start.
        if (script)
            console->m_strSessionName = script->GetScriptName();
        const bool initialized = console->Init(CEmulSessionConfig{});
        // Listed (and given its handle) before its threads run.
        auto session = std::make_shared<CEmulHostSession>(std::move(emul));
        mgr.AddSession(session);
        if (initialized && console->InitSystem())
            return session;
        // A console that cannot start would leave its script waiting for it
        // for ever: it ends now (its end report removes it) and the host
        // manager tells the script.
        KVN_LOG(LOG_ERROR, "Rexx emulation session for script %s could not be started",
                console->m_strSessionName.c_str());
        session->ShutSystem();
        return nullptr;
    };
}
