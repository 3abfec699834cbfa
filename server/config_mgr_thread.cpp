/*
 * Turns the messages posted to the configuration manager's destination into calls on the one
 * CConfigMgr. The handlers that need the manager look it up for each message, so a message handled
 * when none exists does nothing. A stop takes two messages: OnShutSystem leads to
 * CConfigMgr::Disable, which posts the destroy message, and OnDestroy then ends the loop.
 */
#include "server/config_mgr_thread.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/config_mgr.h"

KVN_IMPLEMENT_THREAD_CLASS(CConfigMgrThread)

namespace {
const AcpMessageEntry s_configMgrMap[] = {
    KVN_ON_MESSAGE(ACP_CFGMGR_INITSYSTEM, CConfigMgrThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_CFGMGR_SHUTSYSTEM, CConfigMgrThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_CFGMGR_DESTROY, CConfigMgrThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_CFGMGR_INITNOTIFY, CConfigMgrThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_CFGMGR_SHUTNOTIFY, CConfigMgrThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_CFGMGR_FILELOCKNOTIFY, CConfigMgrThread, OnFileLockNotify),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CConfigMgrThread, CBaseMgrThread, s_configMgrMap)

void CConfigMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CConfigMgr* mgr = CConfigMgr::GetConfigMgr())
        mgr->InitSystem();
}

void CConfigMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CConfigMgr* mgr = CConfigMgr::GetConfigMgr())
        mgr->ShutSystem();
}

void CConfigMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgrThread::OnDestroy");
    // Needs no manager, so the loop ends even if the lookup would give null.
    kvn::PostQuitMessage(0);
}

void CConfigMgrThread::OnInitNotify(uintptr_t id, intptr_t result)
{
    // Any non-zero result counts as success.
    if (CConfigMgr* mgr = CConfigMgr::GetConfigMgr())
        mgr->InitNotify(static_cast<uint32_t>(id), result != 0);
}

void CConfigMgrThread::OnShutNotify(uintptr_t id, intptr_t result)
{
    if (CConfigMgr* mgr = CConfigMgr::GetConfigMgr())
        mgr->ShutNotify(static_cast<uint32_t>(id), result != 0);
}

void CConfigMgrThread::OnFileLockNotify(uintptr_t user, intptr_t locked)
{
    // The notice is only logged; no state of the manager changes.
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgrThread::OnFileLockNotify");
    KVN_LOG(LOG_STATE, "Configuration file lock of user handle %u %s.", static_cast<unsigned>(user),
            locked ? "taken" : "released");
}

bool CConfigMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgrThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CConfigMgrThread.", GetThreadId());
    return true;
}

int CConfigMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgrThread::ExitInstance");
    // The base class finishes first, and its code is kept so that the ending line can be logged
    // before it is returned.
    const int code = CBaseMgrThread::ExitInstance();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CConfigMgrThread.", GetThreadId());
    return code;
}
