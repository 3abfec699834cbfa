#include "notf/voice.h"

#include "log/trace.h"

#include <cerrno>

CVoice& CVoice::Instance()
{
    static CVoice voice;
    return voice;
}

bool CVoice::LoadVoice()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::LoadVoice");
    if (m_bLoaded) {
        KVN_LOG(LOG_STATE, "KvVoice.dll already loaded");
        return true;
    }
    // No voice library is installed with this server.
    KVN_LOG(LOG_ERROR, "KvVoice.dll load failed. LastError: %d", ENOENT);
    return false;
}
