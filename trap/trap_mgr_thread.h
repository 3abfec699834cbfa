#pragma once
// CTrapMgrThread: the trap manager's thread (0x1CF0 to 0x1CF7). Each message
// calls the process's trap manager.
//
// Message parameters beyond the life cycle:
//   ACP_TRAPMGR_BINDEMUL       (CEmul*, -)
//   ACP_TRAPMGR_ADDTRAP        (CTrapRequest*, session handle)
//   ACP_TRAPMGR_BINDREQUESTOR  (heap std::shared_ptr<kvn::MessageQueue>,
//                               heap std::string session name)
//   ACP_TRAPMGR_INITNOTIFY / ACP_TRAPMGR_SHUTNOTIFY (CTrapHandler* or 0, ok)
// The heap objects are this thread's, also when still queued at its end.
#include "basui/base_mgr_thread.h"

class CTrapMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CTrapMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CTrapMgrThread() = default;

    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t handler, intptr_t ok);
    void OnShutNotify(uintptr_t handler, intptr_t ok);
    void OnBindEmul(uintptr_t session, intptr_t);
    void OnAddTrap(uintptr_t request, intptr_t sessionHandle);
    void OnBindRequestor(uintptr_t requestor, intptr_t sessionName);

protected:
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
