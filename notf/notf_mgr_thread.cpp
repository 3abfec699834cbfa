/*
 * Runs the notification manager's message loop and turns each ACP message into a call on the
 * manager or on one of its two assistants. The table pairs a message id with a handler, which
 * unpacks the two message words into a part number, a success flag, a handler value or a script
 * pointer, and passes them on. No state is kept here: each handler looks its target up again
 * through CNotfMgr::GetNotfMgr(). Binds differ from the other messages in that a script gets a
 * refusal when nobody can take them, both in the handlers and when queued messages are released.
 */
#include "notf/notf_mgr_thread.h"

#include "acp/acp_ids.h"
#include "host/rexx_console_script.h"
#include "log/trace.h"
#include "notf/mail_asst.h"
#include "notf/notf_mgr.h"
#include "notf/voice_asst.h"
#include "platform/thread_id.h"
#include "rexx/rexx.h"

KVN_IMPLEMENT_THREAD_CLASS(CNotfMgrThread)

namespace {

using T = CNotfMgrThread;
const AcpMessageEntry s_notfMgrMap[] = {
    KVN_ON_MESSAGE(ACP_NOTFMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_NOTFMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_NOTFMGR_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_NOTFMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_NOTFMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_MAILASST_INITNOTIFY, T, OnMailAsstInitNotify),
    KVN_ON_MESSAGE(ACP_MAILASST_SHUTNOTIFY, T, OnMailAsstShutNotify),
    KVN_ON_MESSAGE(ACP_MAILASST_BINDREXX, T, OnMailAsstBindRexx),
    KVN_ON_MESSAGE(ACP_VOICEASST_BINDREXX, T, OnVoiceAsstBindRexx),
    KVN_ON_MESSAGE(ACP_VOICEASST_DETACHREXX, T, OnVoiceAsstDetachRexx),
    KVN_ON_MESSAGE(ACP_VOICEASST_DETACHVOICEASSTNOTIFY, T, OnVoiceAsstDetachNotify),
    KVN_ON_MESSAGE(ACP_MAILHNDLR_DETACHREXX, T, OnMailHndlrDetachRexx),
    KVN_ON_MESSAGE(ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY, T, OnMailHndlrDetachNotify),
};

// Null if either the manager or its mail assistant is missing, so callers need a single test.
CMailAsst* MailAsst()
{
    CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
    return mgr ? mgr->GetMailAsst() : nullptr;
}

CVoiceAsst* VoiceAsst()
{
    CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
    return mgr ? mgr->GetVoiceAsst() : nullptr;
}

// Undoes the packing of a script pointer into a message word. A word of 0 becomes a null pointer,
// so test it before dereferencing.
CRexx* Script(uintptr_t value)
{
    return reinterpret_cast<CRexx*>(value);
}

// A message for an assistant that has gone: binds are refused, the rest
// logged.
void WithoutAssistant(uint32_t id, uintptr_t wParam)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgrThread::WithoutAssistant");
    // The name is checked for null because passing a null pointer to %s is undefined.
    KVN_LOG(LOG_ERROR, "%s: no assistant. Ignored", CKvnThread::AcpMessageName(id) ? CKvnThread::AcpMessageName(id) : "");
    // The last argument, 0, is the refusal, and the one before it tells the script which part
    // refused. A zero wParam names no script, so there is nobody to answer.
    if (id == ACP_MAILASST_BINDREXX && wParam)
        Script(wParam)->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, KV_MAIL_HANDLER, 0);
    if (id == ACP_VOICEASST_BINDREXX && wParam)
        Script(wParam)->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, KV_VOICE_ASST, 0);
}

// NotfServerTest searches the log for this wording and counts the detach notifications by it, so
// change both together.
void Received(const char* name)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgrThread::Received");
    KVN_LOG(LOG_TRACE, "%s message received", name);
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CNotfMgrThread, CBaseMgrThread, s_notfMgrMap)

bool CNotfMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgrThread::InitInstance");
    // Logged before the base class runs, so the line appears even if its start then fails.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CNotfMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::InitInstance();
}

int CNotfMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgrThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CNotfMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::ExitInstance();
}

void CNotfMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Binds are refused here without looking for an assistant, even if one still exists. The
    // return keeps the base class from handling the same message again.
    if (msg.id == ACP_MAILASST_BINDREXX || msg.id == ACP_VOICEASST_BINDREXX) {
        WithoutAssistant(msg.id, msg.wParam);
        return;
    }
    CBaseMgrThread::ReleaseQueuedMessage(msg);
}

void CNotfMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CNotfMgr* mgr = CNotfMgr::GetNotfMgr())
        mgr->InitSystem();
}

void CNotfMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CNotfMgr* mgr = CNotfMgr::GetNotfMgr())
        mgr->ShutSystem();
}

void CNotfMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    kvn::PostQuitMessage(0);
}

void CNotfMgrThread::OnInitNotify(uintptr_t part, intptr_t success)
{
    // Any nonzero success word counts as true: 1 gives true, 0 gives false.
    if (CNotfMgr* mgr = CNotfMgr::GetNotfMgr())
        mgr->InitNotify(static_cast<uint32_t>(part), success != 0);
}

void CNotfMgrThread::OnShutNotify(uintptr_t part, intptr_t success)
{
    if (CNotfMgr* mgr = CNotfMgr::GetNotfMgr())
        mgr->ShutNotify(static_cast<uint32_t>(part), success != 0);
}

void CNotfMgrThread::OnMailAsstInitNotify(uintptr_t handler, intptr_t success)
{
    Received("ACP_MAILASST_INITNOTIFY");
    if (CMailAsst* asst = MailAsst())
        asst->InitNotify(handler, success != 0);
}

void CNotfMgrThread::OnMailAsstShutNotify(uintptr_t handler, intptr_t success)
{
    Received("ACP_MAILASST_SHUTNOTIFY");
    if (CMailAsst* asst = MailAsst())
        asst->ShutNotify(handler, success != 0);
}

void CNotfMgrThread::OnMailAsstBindRexx(uintptr_t rexx, intptr_t)
{
    Received("ACP_MAILASST_BINDREXX");
    // Exactly one branch runs, so a bind is either handed to the assistant or refused, never both.
    if (CMailAsst* asst = MailAsst())
        asst->BindRexx(Script(rexx));
    else
        WithoutAssistant(ACP_MAILASST_BINDREXX, rexx);
}

void CNotfMgrThread::OnVoiceAsstBindRexx(uintptr_t rexx, intptr_t)
{
    Received("ACP_VOICEASST_BINDREXX");
    if (CVoiceAsst* asst = VoiceAsst())
        asst->BindRexx(Script(rexx));
    else
        WithoutAssistant(ACP_VOICEASST_BINDREXX, rexx);
}

void CNotfMgrThread::OnVoiceAsstDetachRexx(uintptr_t rexx, intptr_t)
{
    Received("ACP_VOICEASST_DETACHREXX");
    if (CVoiceAsst* asst = VoiceAsst())
        asst->DetachRexx(Script(rexx));
}

void CNotfMgrThread::OnVoiceAsstDetachNotify(uintptr_t rexx, intptr_t)
{
    Received("ACP_VOICEASST_DETACHVOICEASSTNOTIFY");
    if (CVoiceAsst* asst = VoiceAsst())
        asst->DetachNotify(Script(rexx));
}

// Here the script travels in the second word, after the handler, whereas the voice messages carry
// it in the first. That word is signed, hence the cast before Script(), which keeps the pointer's
// bits.
void CNotfMgrThread::OnMailHndlrDetachRexx(uintptr_t handler, intptr_t rexx)
{
    Received("ACP_MAILHNDLR_DETACHREXX");
    if (CMailAsst* asst = MailAsst())
        asst->MailHndlrDetachRexx(handler, Script(static_cast<uintptr_t>(rexx)));
}

void CNotfMgrThread::OnMailHndlrDetachNotify(uintptr_t handler, intptr_t rexx)
{
    Received("ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY");
    if (CMailAsst* asst = MailAsst())
        asst->MailHndlrDetachNotify(handler, Script(static_cast<uintptr_t>(rexx)));
}
