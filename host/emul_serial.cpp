/*
 * Opens a serial line from a host's configuration and runs a terminal session on it. The starter
 * creates the device, hands it to the session and adds the session to the manager only after Init
 * has succeeded. The session's reader thread fills the process buffer, sets its length and calls
 * ProcessHostData, while keys come in through Keyput. For the 3151 both run the plug-in's entries
 * under m_emulLock and send the screen or cursor after letting it go; other emulation types are
 * left to the CEmul core.
 */
#include "host/emul_serial.h"

#include "basui/kvn_os.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "device/device_serial.h"
#include "emul2/emul_keys.h"
#include "host/emul_host_session.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>

KVN_IMPLEMENT_THREAD_CLASS(CSerialFromHostThread)

bool CSerialFromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CSerialFromHostThread::DoWork");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CSerialFromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), kvn::EscapeForLog(m_strSessionName).c_str());
    while (m_bKeepWorking && m_pEmul) {
        auto* device = dynamic_cast<CDeviceSerial*>(m_pEmul->GetDevice());
        // Device and emulation type are looked up afresh on each pass, so a line or emulator bound
        // later is picked up without restarting the thread.
        if (m_pEmul->m_nEmulType == EMUL_TYPE_NONE || !device || device->GetHandle() <= 0) {
            // No emulator bound yet (or no line): look again later.
            WaitReadable(-1, static_cast<int>(m_nUnboundWaitMs));
            continue;
        }
        const size_t got = device->Read(m_pEmul->m_chProcess_data, kMaxRead);
        // A stop may be requested while Read is waiting; bytes that arrive with it are dropped
        // instead of being processed.
        if (!m_bKeepWorking)
            break;
        // This test must stay ahead of the general empty-read branch, whose continue would send
        // the reader back to a line that is gone.
        if (got == 0 && device->WasClosedUnder()) {
            KVN_LOG(LOG_ERROR, "Serial port %d of session %s was closed under it: the session's reader ends",
                    device->GetPort(), kvn::EscapeForLog(m_strSessionName).c_str());
            break;
        }
        if (got == 0) {
            if (device->m_nLastError == KV_DEVICE_NO_DATA)
                KVN_LOG(LOG_TRACE, "Received zero bytes on serial port, rc: 0x%x", device->m_nLastError.load());
            else
                KVN_LOG(LOG_ERROR, "Device read error on serial port, rc: 0x%x", device->m_nLastError.load());
            continue;
        }
        // The count only: what a terminal line carries may be typed secrets.
        KVN_LOG(LOG_STATE, "Received %d byte(s)", static_cast<int>(got));
        // ProcessHostData takes its length from this field. It runs on this same thread, so the
        // next Read cannot overwrite the buffer before the block is processed.
        m_pEmul->m_cbProcess_len = static_cast<int>(got);
        m_pEmul->ProcessHostData();
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CSerialFromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), kvn::EscapeForLog(m_strSessionName).c_str());
    return true;
}

CEmulSerial::CEmulSerial(const CEmulContext& context) : CEmul(context)
{
    std::strcpy(m_chEyeCatcher, "CEmulSerial");
    m_nSessionKind = EMUL_KIND_SERIAL;
}

bool CEmulSerial::Init(const CEmulSessionConfig& config)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulSerial::Init");
    m_nProtocolSessionType = config.m_nSessionType;
    // Without a configured row count the protocol gets one row less than the core's m_nRowCount:
    // 25 would give 24.
    m_nProtocolRows = config.m_nRows > 0 ? config.m_nRows : m_nRowCount - 1;
    return CEmul::Init(config);
}

const CKvnThreadClass& CEmulSerial::GetFromHostThreadClass()
{
    return CSerialFromHostThread::ThreadClass();
}

void CEmulSerial::CallCursorHook()
{
    // The lock covers both the test and the call. Callers in this class release m_emulLock before
    // coming here.
    std::lock_guard emul(m_emulLock);
    if (m_pfnSetBufferCur && m_pEmul2)
        m_pfnSetBufferCur(this);
}

int CEmulSerial::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulSerial::ProcessHostData");
    if (m_nEmulType != EMUL_TYPE_3151)
        return CEmul::ProcessHostData();
    if (!m_pEmul2 || !m_pfnProcess) {
        KVN_LOG(LOG_ERROR, "Unable to access 3151 emulation functions.");
        return CEmul::ProcessHostData();
    }
    // A negative length becomes 0, which skips the loop, and a larger one is cut to
    // MAX_PROCESS_DATA.
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    bool redraw = false;
    bool cursor = false;
    {
        std::unique_lock emul(m_emulLock);
        for (int i = 0; i < length; ++i) {
            m_nProcessChar = m_chProcess_data[i];
            const int flags = m_pfnProcess(this);
            if (flags & EMUL_PROCESS_ERROR)
                KVN_LOG(LOG_TRACE, "%s", kvn::EscapeForLog(m_strErrorText).c_str());
            // A finished line goes out at once, in mid-block, with the lock released because
            // CallCursorHook takes it itself. NewScreen has then covered the earlier characters,
            // so their marks are cleared: in "Z\n" the redraw noted for Z is not repeated at the
            // end of the block.
            if (flags & EMUL_PROCESS_LINE) {
                emul.unlock();
                NewScreen(EMUL_NEWSCREEN_LINE);
                CallCursorHook();
                emul.lock();
                redraw = cursor = false;
            }
            // The error bit is masked out because it was dealt with above; the other flags add to
            // the marks for the block.
            NoteProcessResult(flags & ~EMUL_PROCESS_ERROR, redraw, cursor);
        }
    }
    // Marks left over are sent once per block, after the lock's scope has closed, so a run of
    // plain characters shares one redraw.
    PublishProcessed(redraw, cursor);
    if (redraw || cursor)
        CallCursorHook();
    return 0;
}

int CEmulSerial::Keyput(uint32_t hAcp, int keyCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulSerial::Keyput");
    if (m_nEmulType != EMUL_TYPE_3151)
        return CEmul::Keyput(hAcp, keyCode);
    if (!m_pEmul2 || !m_pfnKeyput) {
        KVN_LOG(LOG_ERROR, "Unable to access 3151 emulation functions.");
        return CEmul::Keyput(hAcp, keyCode);
    }
    KVN_LOG(LOG_STATE, "wparam: 0x%x lparam: %s", hAcp, kvn::emul::KeyForLog(static_cast<uint32_t>(keyCode)).c_str());
    // Lock order is m_inputLock, then m_emulLock. The input lock is held until the result has been
    // acted on, so a second key cannot get between this one and its screen update.
    std::lock_guard input(m_inputLock);
    int result = 0;
    {
        std::lock_guard emul(m_emulLock);
        AppendKeyEcho(keyCode);
        m_tKeyTime = static_cast<int64_t>(std::time(nullptr));
        result = m_pfnKeyput(this, keyCode);
    }
    // Handled outside the m_emulLock scope, since CallCursorHook locks it again.
    switch (result) {
    case EMUL_KEY_SCREEN:
        NewScreen(EMUL_NEWSCREEN_SPAN);
        CallCursorHook();
        break;
    case EMUL_KEY_CURSOR:
    case EMUL_KEY_CURSOR2:
        NewCsr();
        CallCursorHook();
        break;
    case EMUL_KEY_FKEY:
        ActOnKeyResult(result); // "Fkey pressed" and its NUL to the line
        break;
    default:
        break;
    }
    return 0;
}

int CEmulSerial::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulSerial::ReportMemory");
    // The size reported fits this exact class, so an object whose eye catcher holds another name
    // skips this entry and goes straight to the core's report.
    if (std::strcmp(m_chEyeCatcher, "CEmulSerial") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmulSerial));
    return CEmul::ReportMemory(argument);
}

CHostMgr::SessionStarter MakeSerialSessionStarter(const CEmulContext& context)
{
    // The context is captured by copy because the starter runs after this function has returned;
    // what its pointers refer to must outlive the sessions.
    return [context](CHostMgr& mgr, const CHostCfg& host) {
        KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
        const auto* comm = dynamic_cast<const CHostCommSerialDirectCfg*>(host.GetCommCfg());
        // Without a serial configuration the port is 0 and the SetConfig step below is skipped.
        const int port = comm ? static_cast<int>(comm->m_nComPort) : 0;
        // Until SetDevice the device belongs to this function, so both early failures must call
        // Release; after it, the Init failure path must not.
        auto* device = new CDeviceSerial;
        if (!device->Init()) {
            mgr.LogServerMessage(HOSTMGR_MSG_SERIAL_FAILED);
            KVN_LOG(LOG_ERROR, "Failed to initialize serial device on port %i", port);
            device->Release();
            return false;
        }
        if (!device->Open(port)) {
            mgr.LogServerMessage(HOSTMGR_MSG_SERIAL_FAILED);
            KVN_LOG(LOG_ERROR, "Failed to open serial device on port %i", port);
            device->Release();
            return false;
        }
        if (comm)
            device->SetConfig(static_cast<int>(comm->m_nBaudRate), static_cast<char>('0' + comm->m_nDataBits % 10),
                              static_cast<char>('0' + comm->m_nStopBits % 10),
                              CDeviceSerial::ParityLetter(static_cast<int>(comm->m_nParity)));
        auto emul = std::make_unique<CEmulSerial>(context);
        emul->SetDevice(device); // the session owns the line from here
        const std::string name = kvn::EscapeForLog(host.m_strName);
        if (!emul->Init(MakeEmulSessionConfig(host))) {
            // A session that cannot run is not kept: its start would never
            // be reported and the component's start never answered.
            mgr.LogServerMessage(HOSTMGR_MSG_SERIAL_FAILED);
            KVN_LOG(LOG_TRACE, "Serial emulation session %s started unsuccessfully. Total emulators: %d.",
                    name.c_str(), mgr.GetSessionCount());
            return false;
        }
        // Must come before the move in the next statement, which leaves emul empty.
        emul->InitSystem();
        mgr.AddSession(std::make_shared<CEmulHostSession>(std::move(emul)));
        mgr.LogServerMessage(HOSTMGR_MSG_SERIAL_OK);
        KVN_LOG(LOG_TRACE, "Serial emulation session %s started successfully. Total emulators: %d.", name.c_str(),
                mgr.GetSessionCount());
        return true;
    };
}
