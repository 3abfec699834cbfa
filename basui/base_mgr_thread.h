#pragma once
// CBaseMgrThread: the thread of a component manager. It runs its message
// loop and deletes itself when it ends. Each component derives its own
// manager thread and maps its life-cycle ids (_INITSYSTEM, _SHUTSYSTEM,
// _DESTROY, _INITNOTIFY, _SHUTNOTIFY) to the component's one manager:
// INITSYSTEM calls InitSystem, SHUTSYSTEM ShutSystem, DESTROY ends the loop
// (PostQuitMessage(0)), the notifications the manager's InitNotify and
// ShutNotify with the two parameters.
#include "basui/kvn_thread.h"

class CBaseMgrThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CBaseMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CBaseMgrThread();
    explicit CBaseMgrThread(kvn::Clock* clock);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
