/*
 * Takes the notification component through its start and stop. InitSystem creates both assistants,
 * their reports come in through InitNotify, and once both bits are set the server manager gets its
 * answer. ShutSystem and ShutNotify mirror this for the stop and lead through Shutdown to Disable,
 * which sends the last answer. A stop that comes during the start is held until the last part has
 * reported. The voice pointer is shared with scripts' threads and so is touched under s_voiceLock.
 */
#include "notf/notf_mgr.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "notf/mail_asst.h"
#include "notf/notf_mgr_thread.h"
#include "notf/voice.h"
#include "notf/voice_asst.h"
#include "rexx/functions/rexx_voice.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

std::atomic<CNotfMgr*> CNotfMgr::s_pNotfMgr{nullptr};
std::mutex CNotfMgr::s_voiceLock;
CVoice* CNotfMgr::s_pVoice = nullptr;

CNotfMgr::CNotfMgr(ThreadMode mode) : CComponentMgr(KVDEST_NOTFMGR, mode)
{
    s_pNotfMgr = this;
}

CNotfMgr::~CNotfMgr()
{
    {
        std::lock_guard lock(s_voiceLock);
        // The comparison leaves the pointer alone when another manager has put a different binding
        // there.
        if (s_pVoice == m_pVoice)
            s_pVoice = nullptr;
    }
    CNotfMgr* self = this;
    // Clears the registration only if it still names this object; a manager constructed later
    // keeps its place.
    s_pNotfMgr.compare_exchange_strong(self, nullptr);
}

CVoice* CNotfMgr::BindVoice()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::BindVoice");
    // The lock is held across LoadVoice, so a stop that wants to clear s_pVoice waits until a load
    // under way has finished.
    std::lock_guard lock(s_voiceLock);
    if (s_pVoice && s_pVoice->LoadVoice()) {
        KVN_LOG(LOG_TRACE, "Voice DLL load succeeded. Voice functions available");
        return s_pVoice;
    }
    KVN_LOG(LOG_ERROR, "Voice DLL load failed. Voice functions not available");
    return nullptr;
}

// Brings up the thread only; the assistants are made later, by InitSystem on that thread.
bool CNotfMgr::Init()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::Init");
    if (!Enable(CNotfMgrThread::ThreadClass()))
        return false;
    Run();
    return GetState() == MGR_STATE_RUNNING;
}

bool CNotfMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::InitSystem");
    // Set before the assistants start, because InitNotify takes a report for late while this is
    // false, and ShutSystem defers only while it is true.
    m_bInitSystem = true;
    if (!m_pVoice) {
        m_pVoice = &CVoice::Instance();
        std::lock_guard lock(s_voiceLock);
        s_pVoice = m_pVoice;
    }
    // The scripts' voice functions ask for the binding here.
    SetRexxVoiceBinder([]() -> IRexxVoice* { return BindVoice(); });
    if (!m_pMailAsst) {
        m_pMailAsst = std::make_unique<CMailAsst>();
        m_pMailAsst->Init();
        m_pMailAsst->InitSystem();
    }
    if (!m_pVoiceAsst) {
        m_pVoiceAsst = std::make_unique<CVoiceAsst>();
        m_pVoiceAsst->Init();
        m_pVoiceAsst->InitSystem();
    }
    return true;
}

bool CNotfMgr::InitNotify(uint32_t part, bool success)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::InitNotify");
    if (!m_bInitSystem) {
        m_nPartsInitialized |= part;
        if (part == kPartMail)
            KVN_LOG(LOG_ERROR, "Late InitNotify received from CMailAsst");
        else if (part == kPartVoice)
            KVN_LOG(LOG_ERROR, "Late InitNotify received from CVoiceAsst");
        else
            KVN_LOG(LOG_ERROR, "Late Unknown InitNotify received from %u", part);
        return true;
    }
    if (!success) {
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_NOTF, 0);
        return true;
    }
    m_nPartsInitialized |= part;
    if (part == kPartMail)
        KVN_LOG(LOG_TRACE, "InitNotify received from CMailAsst");
    else if (part == kPartVoice)
        KVN_LOG(LOG_TRACE, "InitNotify received from CVoiceAsst");
    else
        KVN_LOG(LOG_TRACE, "Unknown InitNotify received from %u", part);
    // The bits may come in either order: voice first gives 2, mail then makes it 3, which is
    // kPartsExpected. A repeated report changes nothing in the mask.
    if (m_nPartsInitialized == kPartsExpected) {
        KVN_LOG(LOG_TRACE, "All InitNotifies received");
        m_bInitialized = true;
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_NOTF, 1);
        // Cleared before the deferred stop runs; otherwise ShutSystem would see a start in
        // progress and defer itself again.
        m_bInitSystem = false;
        if (m_bShutSystemDeferred) {
            m_bShutSystemDeferred = false;
            ShutSystem();
        }
    }
    return true;
}

bool CNotfMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::ShutSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "ShutSystem commanded while InitSystem occurring. Deferring ShutSystem");
        m_bShutSystemDeferred = true;
        return true;
    }
    // A repeated stop request is accepted without asking the assistants a second time.
    if (m_bShutSystem)
        return true;
    m_bShutSystem = true;
    {
        // No script's voice function reaches the binding from now on.
        std::lock_guard lock(s_voiceLock);
        s_pVoice = nullptr;
    }
    if (m_pMailAsst)
        m_pMailAsst->ShutSystem();
    if (m_pVoiceAsst)
        m_pVoiceAsst->ShutSystem();
    // Without assistants (a start never made) there is nothing to wait for.
    if (!m_pMailAsst && !m_pVoiceAsst)
        Shutdown();
    return true;
}

bool CNotfMgr::ShutNotify(uint32_t part, bool success)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::ShutNotify");
    if (!m_bShutSystem) {
        m_nPartsShut |= part;
        if (part == kPartMail)
            KVN_LOG(LOG_ERROR, "Early ShutNotify received from CMailAsst");
        else if (part == kPartVoice)
            KVN_LOG(LOG_ERROR, "Early ShutNotify received from CVoiceAsst");
        else
            KVN_LOG(LOG_ERROR, "Early ShutNotify InitNotify received from %u", part);
        return true;
    }
    if (!success) {
        KVN_LOG(LOG_ERROR, "ShutNotify failure from %u", part);
        return true;
    }
    m_nPartsShut |= part;
    if (part == kPartMail)
        KVN_LOG(LOG_TRACE, "ShutNotify received from CMailAsst");
    else if (part == kPartVoice)
        KVN_LOG(LOG_TRACE, "ShutNotify received from CVoiceAsst");
    else
        KVN_LOG(LOG_TRACE, "Unknown ShutNotify received from %u", part);
    if (m_nPartsShut == kPartsExpected) {
        KVN_LOG(LOG_TRACE, "All ShutNotifies received");
        Shutdown();
    }
    return true;
}

bool CNotfMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::Shutdown");
    m_pMailAsst.reset();
    m_pVoiceAsst.reset();
    {
        std::lock_guard lock(s_voiceLock);
        // ShutSystem has normally cleared this already; the check covers a Shutdown called without
        // it.
        if (s_pVoice == m_pVoice)
            s_pVoice = nullptr;
    }
    m_pVoice = nullptr;
    return Disable();
}

bool CNotfMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CNotfMgr::Disable");
    // A second call succeeds without sending the server manager another answer.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (GetState() == MGR_STATE_SUSPENDED)
        return false;
    if (CKvnThread* thread = GetThread())
        thread->PostAcpMessage(ACP_NOTFMGR_DESTROY, 0, 0);
    // The result is kept in a local because the object may be gone once the answer below is
    // posted.
    const bool disabled = CComponentMgr::Disable();
    // The answer goes last: the server manager may delete this manager as
    // soon as it reads it, so nothing of this object is touched afterwards.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF, 1);
    return disabled;
}
