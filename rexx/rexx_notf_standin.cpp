/*
 * Answers the notification component's messages from a small thread of its own, replying with
 * success to start, stop, bind and detach. A bind reply carries the address of one of two static
 * binders that the scripts share, while a detach reply carries only the kind number. The owner
 * object starts the thread at most once and ends it in its destructor.
 */
#include "rexx/rexx_notf_standin.h"

#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "host/rexx_console_script.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "server/acp_routing.h"
#include "server/fake_component_mgr.h"
#include "server/kvcid.h"

namespace {

class CStandInBinder final : public IRexxBinder {
public:
    explicit CStandInBinder(uint32_t kind) : m_kind(kind) {}
    uint32_t BinderKind() const override { return m_kind; }

private:
    const uint32_t m_kind;
};

// Static because their addresses are handed to scripts and must outlive the message. The only
// state is a constant kind, so sharing them needs no lock.
CStandInBinder s_mailHandler(KV_MAIL_HANDLER);
CStandInBinder s_voiceAsst(KV_VOICE_ASST);

void Answer(uintptr_t script, uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    // Script 0 gets no answer. Any other value must be the address of a live CRexx, as it is used
    // at once.
    if (auto* rexx = reinterpret_cast<CRexx*>(script))
        rexx->PostAcpMessageToRexx(id, wParam, lParam);
}

} // namespace

class CRexxNotfStandInThread final : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The owner's unique_ptr deletes the thread object, so it must not also delete itself when it
    // ends.
    CRexxNotfStandInThread() { setAutoDelete(false); }

    void OnStart(uintptr_t, intptr_t) { ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_NOTF, 1); }
    void OnStop(uintptr_t, intptr_t) { ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF, 1); }
    // (script, 1)
    void OnMailBind(uintptr_t script, intptr_t)
    {
        // The cast to IRexxBinder comes before the conversion to a number, so the receiver can
        // turn the word straight back into that interface pointer.
        Answer(script, ACP_REXX_BINDREXXNOTIFY, reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(&s_mailHandler)),
               1);
    }
    void OnVoiceBind(uintptr_t script, intptr_t)
    {
        Answer(script, ACP_REXX_BINDREXXNOTIFY, reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(&s_voiceAsst)),
               1);
    }
    // (handler, script)
    void OnMailDetach(uintptr_t, intptr_t script)
    {
        Answer(static_cast<uintptr_t>(script), ACP_REXX_DETACHREXXNOTIFY, KV_MAIL_HANDLER, 1);
    }
    // (script, 1)
    void OnVoiceDetach(uintptr_t script, intptr_t) { Answer(script, ACP_REXX_DETACHREXXNOTIFY, KV_VOICE_ASST, 1); }

protected:
    bool InitInstance() override { return true; }
};

namespace {
using T = CRexxNotfStandInThread;
const AcpMessageEntry s_standInMap[] = {
    KVN_ON_MESSAGE(ACP_NOTFMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_NOTFMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_MAILASST_BINDREXX, T, OnMailBind),
    KVN_ON_MESSAGE(ACP_VOICEASST_BINDREXX, T, OnVoiceBind),
    KVN_ON_MESSAGE(ACP_MAILHNDLR_DETACHREXX, T, OnMailDetach),
    KVN_ON_MESSAGE(ACP_VOICEASST_DETACHREXX, T, OnVoiceDetach),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CRexxNotfStandInThread, CKvnThread, s_standInMap)

CRexxNotfStandIn::CRexxNotfStandIn() = default;

CRexxNotfStandIn::~CRexxNotfStandIn()
{
    // m_thread is set only after a successful start, so there is a running thread to end here.
    if (m_thread)
        EndStandInThread(*m_thread, KVDEST_NOTFMGR);
}

bool CRexxNotfStandIn::Init()
{
    if (m_thread)
        return true;
    auto thread = std::make_unique<CRexxNotfStandInThread>();
    if (!StartStandInThread(*thread, KVDEST_NOTFMGR))
        return false;
    // Kept only now: a failed start destroys the local object and leaves m_thread null, so a later
    // Init can try again.
    m_thread = std::move(thread);
    m_nState = MGR_STATE_RUNNING;
    return true;
}
