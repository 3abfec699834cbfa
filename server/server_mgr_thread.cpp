/*
 * Runs the server manager's work on a thread of its own: the message map turns each listed message
 * into a call on the CServerMgr that GetServerMgr returns at that moment. The handlers hold no
 * state, so start, stop and notice work is done in the order the thread takes its messages, and a
 * message that finds no manager is dropped. ExitInstance gives the end of the thread in two ways,
 * as a message to the main thread and as an event for a thread that blocks.
 */
#include "server/server_mgr_thread.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_app_state.h"
#include "server/server_mgr.h"

KVN_IMPLEMENT_THREAD_CLASS(CServerMgrThread)

namespace {
const AcpMessageEntry s_serverMgrMap[] = {
    KVN_ON_MESSAGE(ACP_SVRMGR_INITSYSTEM, CServerMgrThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_SVRMGR_SHUTSYSTEM, CServerMgrThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_SVRMGR_DESTROY, CServerMgrThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_SVRMGR_INITNOTIFY, CServerMgrThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_SVRMGR_SHUTNOTIFY, CServerMgrThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_SVRMGR_REPORT, CServerMgrThread, OnReport),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CServerMgrThread, CBaseMgrThread, s_serverMgrMap)

void CServerMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->InitSystem();
}

void CServerMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->ShutSystem();
}

void CServerMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->Destroy();
}

// The message's two words carry a component id, narrowed to 32 bits, and a result of which only
// zero or non-zero counts: a result of 1 reaches InitNotify as true, 0 as false.
void CServerMgrThread::OnInitNotify(uintptr_t kvcid, intptr_t result)
{
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->InitNotify(static_cast<uint32_t>(kvcid), result != 0);
}

void CServerMgrThread::OnShutNotify(uintptr_t kvcid, intptr_t result)
{
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->ShutNotify(static_cast<uint32_t>(kvcid), result != 0);
}

void CServerMgrThread::OnReport(uintptr_t report, intptr_t parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgrThread::OnReport");
    KVN_LOG(LOG_STATE, "Received ACP_SVRMGR_REPORT message");
    if (CServerMgr* mgr = CServerMgr::GetServerMgr())
        mgr->ReportMemory(report, parameter);
}

bool CServerMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgrThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CServerMgrThread.", GetThreadId());
    return true;
}

int CServerMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgrThread::ExitInstance");
    // The base class's return value is only the thread's exit code; the notice posted next carries
    // the fixed result 1.
    const int code = CBaseMgrThread::ExitInstance();
    ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_SHUTNOTIFY, KVCID_SVRMGR, 1);
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CServerMgrThread.", GetThreadId());
    // Set last: a waiter that wakes here may end the process, so the base class's exit work and
    // the post must lie behind it.
    s_evShutdownWait.set();
    return code;
}
