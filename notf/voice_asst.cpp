/*
 * Keeps the list of scripts bound to the voice assistant and reports its start and stop by posted
 * messages. BindRexx leads through StartVoiceHandler to AddVoiceHandler, and the script is posted
 * the outcome. ShutSystem asks the listed scripts to detach; their answers come in through
 * DetachNotify, and once the list is empty ShutNotify goes on to Destroy, which tells the
 * notification manager. Methods holding m_lock call others that take it again, so it must be a
 * lock the same thread can re-enter.
 */
#include "notf/voice_asst.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "log/trace.h"
#include "notf/mail_handler.h"
#include "rexx/rexx.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>

int CVoiceAsst::GetVoiceHandlerCount() const
{
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_handlers.size());
}

bool CVoiceAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::InitSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CVoiceAsst initialization already in progress");
        return false;
    }
    if (m_bStarted) {
        KVN_LOG(LOG_ERROR, "CVoiceAsst already initialized");
        return false;
    }
    m_bInitSystem = true;
    return InitNotify(2, true);
}

bool CVoiceAsst::InitNotify(uintptr_t, bool)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::InitNotify");
    // Raised before m_bInitSystem drops, so an InitSystem between the two still finds one flag set
    // and refuses.
    m_bStarted = true;
    m_bInitSystem = false;
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_INITNOTIFY, 2, 1);
    return true;
}

// text serves as the log format, so it must hold one %s for the script's name. The script is sent
// 0 as the last value, where a successful bind sends 1.
void CVoiceAsst::Refuse(CRexx* rexx, const char* text)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::Refuse");
    KVN_LOG(LOG_ERROR, text, rexx ? rexx->GetDisplayName().c_str() : "");
    if (rexx)
        rexx->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, KV_VOICE_ASST, 0);
}

bool CVoiceAsst::BindRexx(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::BindRexx");
    if (!rexx)
        return false;
    if (IsServerStopping() || m_bShutSystem || !m_bStarted) {
        Refuse(rexx, "KORVANE Server is shutting down. Script %s not bound");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Starting VoiceHandler for REXX Script %s", rexx->GetDisplayName().c_str());
    return StartVoiceHandler(rexx);
}

bool CVoiceAsst::StartVoiceHandler(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::StartVoiceHandler");
    if (IsServerStopping() || m_bShutSystem) {
        Refuse(rexx, "KORVANE Server is shutting down. Script %s not bound");
        return false;
    }
    // Held across the add and the post, so a detach on another thread waits until the bind answer
    // is posted.
    std::lock_guard lock(m_lock);
    if (!AddVoiceHandler(rexx)) {
        Refuse(rexx, "VoiceHandler listing error. Script %s not bound");
        return false;
    }
    // The cast to IRexxBinder* comes first because a base can lie at another address than the
    // whole object; the receiver must turn the number back into that same type.
    rexx->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(this)),
                               1);
    return true;
}

bool CVoiceAsst::AddVoiceHandler(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::AddVoiceHandler");
    std::lock_guard lock(m_lock);
    if (!rexx) {
        KVN_LOG(LOG_ERROR, "CVoiceHandler object not defined");
        return false;
    }
    // A second bind of a listed script fails here and is refused, while its first entry stays.
    if (FindVoiceHandler(rexx)) {
        KVN_LOG(LOG_ERROR, "CVoiceHandler add failed. CVoiceHandler object has already been added.");
        return false;
    }
    m_handlers.push_back({rexx, rexx->GetDisplayName()});
    KVN_LOG(LOG_TRACE, "VoiceHandler %s added ", m_handlers.back().name.c_str());
    KVN_LOG(LOG_TRACE, "Number of VoiceHandlers at exit: %d", static_cast<int>(m_handlers.size()));
    return true;
}

bool CVoiceAsst::FindVoiceHandler(CRexx* rexx, std::string* name) const
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::FindVoiceHandler");
    std::lock_guard lock(m_lock);
    // Compares addresses without dereferencing rexx, so even a pointer to a script already gone
    // can be looked up. When nothing matches, name is left as it was.
    for (const Entry& entry : m_handlers) {
        if (entry.key == rexx) {
            KVN_LOG(LOG_TRACE, "VoiceHandler %s found ", entry.name.c_str());
            if (name)
                *name = entry.name;
            return true;
        }
    }
    return false;
}

bool CVoiceAsst::RemoveVoiceHandler(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::RemoveVoiceHandler");
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_handlers.begin(), m_handlers.end(), [rexx](const Entry& e) { return e.key == rexx; });
    if (it == m_handlers.end())
        return false;
    KVN_LOG(LOG_TRACE, "VoiceHandler %s removed ", it->name.c_str());
    m_handlers.erase(it);
    KVN_LOG(LOG_TRACE, "Number of VoiceHandlers at exit: %d", static_cast<int>(m_handlers.size()));
    return true;
}

bool CVoiceAsst::DetachRexx(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::DetachRexx");
    std::lock_guard lock(m_lock);
    std::string name;
    const bool listed = FindVoiceHandler(rexx, &name);
    // A listed script waits for this answer; only then is its name read.
    KVN_LOG(LOG_TRACE, "Request to detach REXX script %s", listed ? name.c_str() : "(not listed)");
    // Both refusals return without posting to the script and log only its address, as an unlisted
    // pointer may no longer lead to an object.
    if (m_handlers.empty()) {
        KVN_LOG(LOG_TRACE, "REXX script %p not bound. Skipping DetachRexx", static_cast<void*>(rexx));
        return false;
    }
    if (!listed) {
        KVN_LOG(LOG_TRACE, "REXX script %p not listed. Skipping DetachRexx", static_cast<void*>(rexx));
        return false;
    }
    RemoveVoiceHandler(rexx);
    rexx->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_VOICE_ASST, 1);
    return true;
}

bool CVoiceAsst::DetachNotify(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::DetachNotify");
    // An unlisted script still goes on to ShutNotify, so the late answer of one that DetachRexx
    // has already taken off can complete the stop.
    if (!RemoveVoiceHandler(rexx))
        KVN_LOG(LOG_TRACE, "REXX script %p not listed. Skipping DetachRexx", static_cast<void*>(rexx));
    return ShutNotify(KV_REXX_THREAD, true);
}

bool CVoiceAsst::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::ShutSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "CVoiceAsst InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "CVoiceAsst ShutSystem already in progress");
        return true;
    }
    // Set before the handlers are asked, because ShutNotify finishes only with this flag up, and a
    // script that cannot be reached is detached within this very call.
    m_bShutSystem = true;
    m_bStarted = false;
    if (GetVoiceHandlerCount() > 0)
        return ShutSystemVoiceHandler(nullptr);
    return ShutNotify(0, true);
}

bool CVoiceAsst::ShutSystemVoiceHandler(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::ShutSystemVoiceHandler");
    std::lock_guard lock(m_lock);
    std::vector<Entry> asked;
    if (rexx) {
        std::string name;
        if (!FindVoiceHandler(rexx, &name)) {
            KVN_LOG(LOG_ERROR, "VoiceHandler %p not listed. Skipping close", static_cast<void*>(rexx));
            return false;
        }
        KVN_LOG(LOG_TRACE, "Input parameter is VoiceHandler %s", name.c_str());
        asked.push_back({rexx, name});
    } else {
        KVN_LOG(LOG_TRACE, "Input parameter is NULL. Closing all VoiceHandlers: %d", static_cast<int>(m_handlers.size()));
        asked = m_handlers;
    }
    // Walks a copy, as DetachNotify erases from m_handlers. With three listed and the second
    // unreachable, that one is removed at once, ShutNotify counts 2 and just returns, and the
    // answers of the other two bring the count to 0.
    for (const Entry& entry : asked) {
        // A listed script answers with ACP_VOICEASST_DETACHVOICEASSTNOTIFY;
        // one that can no longer be reached is taken off at once.
        if (!entry.key->PostAcpMessageToRexx(ACP_REXX_DETACHVOICEASST, KV_VOICE_ASST, 1))
            DetachNotify(entry.key);
    }
    return true;
}

// Neither argument is used. The result is true also while handlers remain, so it does not mean
// that the stop is complete.
bool CVoiceAsst::ShutNotify(uint32_t, bool)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::ShutNotify");
    const int count = GetVoiceHandlerCount();
    KVN_LOG(LOG_TRACE, "Number of VoiceHandlers at entry: %d  m_bShutSystem: %d", count, m_bShutSystem ? 1 : 0);
    if (m_bShutSystem && count == 0)
        return Shutdown();
    return true;
}

bool CVoiceAsst::Shutdown()
{
    return Destroy();
}

bool CVoiceAsst::Destroy()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CVoiceAsst::Destroy");
    // A repeated call posts nothing more, so the notification manager is told of the stop once.
    // The object itself is not freed here.
    if (m_bDestroyed)
        return true;
    m_bDestroyed = true;
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTNOTIFY, 2, 1);
    return true;
}
