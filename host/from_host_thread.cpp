/*
 * Runs a session's device reads on their own thread and tells the host manager, through the
 * session, when that thread begins and ends. InitInstance and ExitInstance send the two notices;
 * ReadLoop fills the session's buffer from the device and calls ProcessHostData after each read
 * that brought data. StopWork and the loop share the atomic m_bKeepWorking, which is tested before
 * each pass and again after an empty read.
 */
#include "host/from_host_thread.h"

#include "acp/acp_ids.h"
#include "device/device.h"
#include "host/emul.h"
#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CFromHostThread)

bool CFromHostThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CFromHostThread::InitInstance");
    if (m_pEmul) {
        m_strSessionName = m_pEmul->GetSessionName();
        m_pEmul->PostToHostMgr(ACP_EMUL_INITNOTIFYFROMHOST, 1);
    }
    return CKvnWorkerThread::InitInstance();
}

int CFromHostThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CFromHostThread::ExitInstance");
    if (m_pEmul)
        m_pEmul->PostToHostMgr(ACP_EMUL_SHUTNOTIFYFROMHOST, 1);
    CKvnWorkerThread::ExitInstance();
    return 0;
}

bool CFromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CFromHostThread::DoWork");
    return true;
}

bool CFromHostThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CFromHostThread::StopWork");
    // Cleared before CancelBlocking, so that a read coming back empty because of the cancel finds
    // the flag down and leaves the loop without logging a device error.
    m_bKeepWorking = false;
    if (m_pEmul && m_pEmul->GetDevice())
        m_pEmul->GetDevice()->CancelBlocking();
    return CKvnWorkerThread::StopWork();
}

void CFromHostThread::ReadLoop(const char* className, size_t maxRead)
{
    KVN_TRACE(TRACE_MASK_HOST, "CFromHostThread::ReadLoop");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s. Session: %s", static_cast<int>(GetThreadId()), className,
            m_strSessionName.c_str());
    if (maxRead > MAX_PROCESS_DATA)
        maxRead = MAX_PROCESS_DATA;
    while (m_bKeepWorking && m_pEmul) {
        if (m_pEmul->m_nEmulType == EMUL_TYPE_NONE) {
            // The plug-in is not bound yet: look again later.
            WaitReadable(-1, static_cast<int>(m_nUnboundWaitMs));
            continue;
        }
        CDevice* device = m_pEmul->GetDevice();
        if (!device)
            break;
        const size_t got = device->Read(m_pEmul->m_chProcess_data, maxRead);
        if (got == 0) {
            if (!m_bKeepWorking)
                break;
            // Either code is taken as "nothing yet" and not as a failure: the loop reads again,
            // with no pause of its own.
            if (device->m_nLastError == 997 || device->m_nLastError == KV_DEVICE_NO_DATA) {
                KVN_LOG(LOG_TRACE, "Read returned 0 bytes");
                continue;
            }
            KVN_LOG(LOG_ERROR, "Device read failed. LastError: %d", device->m_nLastError.load());
            break;
        }
        // ProcessHostData takes no arguments, so the buffer and this length must both be set
        // before the call.
        m_pEmul->m_cbProcess_len = static_cast<int>(got);
        m_pEmul->ProcessHostData();
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s. Session: %s", static_cast<int>(GetThreadId()), className,
            m_strSessionName.c_str());
}
