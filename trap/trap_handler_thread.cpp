/*
 * Turns messages queued for one session's trap handler into calls on that handler. The message map
 * picks a method, which first takes ownership of any heap parameter and then calls the handler if
 * there is one. Results are not returned to the sender: requestors hear from the handler through
 * their own queues. Parameters of messages that were never dispatched are freed by
 * ReleaseQueuedMessage, so both paths must agree on which parameter owns what.
 */
#include "trap/trap_handler_thread.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_handler.h"
#include "trap/trap_request.h"

KVN_IMPLEMENT_THREAD_CLASS(CTrapHandlerThread)

namespace {

using T = CTrapHandlerThread;
const AcpMessageEntry s_trapHandlerMap[] = {
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_ADDTRAP, T, OnAddTrap),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DELETETRAP, T, OnDeleteTrap),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DETACHREQUESTOR, T, OnDetachRequestor),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DETACHEMUL, T, OnDetachEmul),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DETACHTRAPHANDLERNOTIFY, T, OnDetachTrapHandlerNotify),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_BINDTRAPHANDLERNOTIFY, T, OnBindTrapHandlerNotify),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_DETACHREXXSESSION, T, OnDetachRexxSession),
    KVN_ON_MESSAGE(ACP_TRAPHANDLER_BINDREQUESTOR, T, OnBindRequestor),
};

// Takes a requestor parameter (null stays null).
RequestorParam TakeRequestor(intptr_t param)
{
    // The handle is moved out and the heap object that carried it is freed on return, so a
    // parameter may be taken only once.
    std::unique_ptr<RequestorParam> owned(reinterpret_cast<RequestorParam*>(param));
    return owned ? std::move(*owned) : RequestorParam();
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CTrapHandlerThread, CKvnThread, s_trapHandlerMap)

bool CTrapHandlerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandlerThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CTrapHandlerThread.", static_cast<int>(GetThreadId()));
    return true;
}

// Posts the handler's address while m_pTrapHandler still holds the object, then lets the base
// class finish.
int CTrapHandlerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandlerThread::ExitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Ending ** CTrapHandlerThread.", static_cast<int>(GetThreadId()));
    // The manager deletes its reference; this one goes with the thread.
    ::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTNOTIFY, reinterpret_cast<uintptr_t>(m_pTrapHandler.get()), 1);
    return CKvnThread::ExitInstance();
}

// Mirrors the ownership rules of the On methods for messages left in the queue. A new message with
// a heap parameter needs a case here as well as a map entry, or its parameter leaks when the
// thread ends first.
void CTrapHandlerThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_TRAPHANDLER_ADDTRAP:
        delete reinterpret_cast<CTrapRequest*>(msg.wParam);
        break;
    case ACP_TRAPHANDLER_DELETETRAP:
        // The returned handle is dropped at once, which releases it. For this message the
        // requestor travels in lParam, while wParam is a plain trap handle; the cases below carry
        // it in wParam.
        TakeRequestor(msg.lParam);
        break;
    case ACP_TRAPHANDLER_DETACHREQUESTOR:
    case ACP_TRAPHANDLER_DETACHREXXSESSION:
    case ACP_TRAPHANDLER_BINDREQUESTOR:
        TakeRequestor(static_cast<intptr_t>(msg.wParam));
        break;
    default:
        CKvnThread::ReleaseQueuedMessage(msg);
        break;
    }
}

void CTrapHandlerThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (m_pTrapHandler)
        m_pTrapHandler->InitSystem();
}

void CTrapHandlerThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (m_pTrapHandler)
        m_pTrapHandler->ShutSystem();
}

void CTrapHandlerThread::OnDestroy(uintptr_t, intptr_t)
{
    if (m_pTrapHandler)
        m_pTrapHandler->Destroy();
    // Posted even without a handler, so the message loop ends in either case.
    kvn::PostQuitMessage(0);
}

void CTrapHandlerThread::OnInitNotify(uintptr_t part, intptr_t ok)
{
    if (m_pTrapHandler)
        m_pTrapHandler->InitNotify(static_cast<uint32_t>(part), ok != 0);
}

void CTrapHandlerThread::OnShutNotify(uintptr_t part, intptr_t ok)
{
    if (m_pTrapHandler)
        m_pTrapHandler->ShutNotify(static_cast<uint32_t>(part), ok != 0);
}

void CTrapHandlerThread::OnAddTrap(uintptr_t request, intptr_t sessionHandle)
{
    // Owned before the handler is tested, so the request is freed even when there is no handler to
    // take it. The result of AddTrap can be ignored because the requestor is told by message.
    std::unique_ptr<CTrapRequest> owned(reinterpret_cast<CTrapRequest*>(request));
    if (m_pTrapHandler)
        m_pTrapHandler->AddTrap(std::move(owned), sessionHandle);
}

void CTrapHandlerThread::OnDeleteTrap(uintptr_t hTrap, intptr_t answerTo)
{
    // A parameter of 0 becomes a null handle, and DeleteTrap then sends no answer.
    RequestorParam requestor = TakeRequestor(answerTo);
    if (m_pTrapHandler)
        m_pTrapHandler->DeleteTrap(static_cast<int32_t>(hTrap), requestor);
}

void CTrapHandlerThread::OnDetachRequestor(uintptr_t requestor, intptr_t)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandlerThread::OnDetachRequestor");
    KVN_LOG(LOG_STATE, "Received ACP_TRAPHANDLER_DETACHREQUESTOR");
    // Taken outside the null test, so the heap handle is freed with or without a handler.
    RequestorParam queue = TakeRequestor(static_cast<intptr_t>(requestor));
    if (m_pTrapHandler)
        m_pTrapHandler->DetachRequestor(queue);
}

void CTrapHandlerThread::OnDetachEmul(uintptr_t session, intptr_t)
{
    // The session pointer is only passed on; unlike the requestor handles it is not owned by the
    // message.
    if (m_pTrapHandler)
        m_pTrapHandler->DetachEmul(reinterpret_cast<CEmul*>(session));
}

void CTrapHandlerThread::OnDetachTrapHandlerNotify(uintptr_t session, intptr_t)
{
    if (m_pTrapHandler)
        m_pTrapHandler->DetachTrapHandlerNotify(reinterpret_cast<CEmul*>(session));
}

void CTrapHandlerThread::OnBindTrapHandlerNotify(uintptr_t session, intptr_t)
{
    if (m_pTrapHandler)
        m_pTrapHandler->BindTrapHandlerNotify(reinterpret_cast<CEmul*>(session));
}

void CTrapHandlerThread::OnDetachRexxSession(uintptr_t requestor, intptr_t)
{
    RequestorParam queue = TakeRequestor(static_cast<intptr_t>(requestor));
    if (m_pTrapHandler)
        m_pTrapHandler->DetachRexxSession(queue);
}

void CTrapHandlerThread::OnBindRequestor(uintptr_t requestor, intptr_t value)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandlerThread::OnBindRequestor");
    KVN_LOG(LOG_STATE, "Received ACP_TRAPHANDLER_BINDREQUESTOR");
    RequestorParam queue = TakeRequestor(static_cast<intptr_t>(requestor));
    // The value is returned to the requestor in lParam of the bind answer.
    if (m_pTrapHandler)
        m_pTrapHandler->BindRequestor(queue, value);
}
