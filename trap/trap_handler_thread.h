#pragma once
// CTrapHandlerThread: the message thread of one session's trap handler. Its
// messages (0x1E00 to 0x1E0C) call the handler; requestors' queue handles
// travel as heap `std::shared_ptr<kvn::MessageQueue>` objects that this
// thread frees, also when they are still queued at its end. When the loop
// ends the thread tells the trap manager (ACP_TRAPMGR_SHUTNOTIFY).
//
// Message parameters:
//   ACP_TRAPHANDLER_ADDTRAP            (CTrapRequest*, session handle or 0)
//   ACP_TRAPHANDLER_DELETETRAP         (trap handle, requestor to answer or 0)
//   ACP_TRAPHANDLER_DETACHREQUESTOR    (requestor, -)
//   ACP_TRAPHANDLER_DETACHREXXSESSION  (requestor, -)
//   ACP_TRAPHANDLER_BINDREQUESTOR      (requestor, value passed back)
// where "requestor" is a heap std::shared_ptr<kvn::MessageQueue>.
#include "basui/kvn_thread.h"

#include <memory>
#include <string>

class CTrapHandler;

namespace kvn {
class MessageQueue;
}

// A requestor's queue handle as a message parameter (the receiver frees it).
using RequestorParam = std::shared_ptr<kvn::MessageQueue>;
inline intptr_t MakeRequestorParam(std::shared_ptr<kvn::MessageQueue> queue)
{
    return reinterpret_cast<intptr_t>(new RequestorParam(std::move(queue)));
}

class CTrapHandlerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CTrapHandlerThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CTrapHandlerThread() = default;

    // Set before the thread is resumed; the thread keeps its handler alive.
    std::shared_ptr<CTrapHandler> m_pTrapHandler;
    std::string m_strSessionName;

    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t part, intptr_t ok);
    void OnShutNotify(uintptr_t part, intptr_t ok);
    void OnAddTrap(uintptr_t request, intptr_t sessionHandle);
    void OnDeleteTrap(uintptr_t hTrap, intptr_t answerTo);
    void OnDetachRequestor(uintptr_t requestor, intptr_t);
    void OnDetachEmul(uintptr_t session, intptr_t);
    void OnDetachTrapHandlerNotify(uintptr_t session, intptr_t);
    void OnBindTrapHandlerNotify(uintptr_t session, intptr_t);
    void OnDetachRexxSession(uintptr_t requestor, intptr_t);
    void OnBindRequestor(uintptr_t requestor, intptr_t value);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
