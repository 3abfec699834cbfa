/*
 * Loads the voice library on demand, resolves its entries by name and forwards voice calls to
 * them. LoadVoice collects the addresses in a local table and copies it to the process-wide
 * Binding only when it is complete. The forwarding members call through that table without a null
 * check, so a caller must have had true from LoadVoice first. The loaded flag belongs to each
 * CVoice object, while the library, entries and folder are shared by them.
 */
#include "notf/voice.h"

#include "basui/kvn_server_profile.h"
#include "log/trace.h"
#include "platform/shared_library.h"
#include "voice/kvvoice.h"

#include <mutex>

namespace {

// The library's entries, filled once by a successful LoadVoice and shared
// by every caller.
struct VoiceEntries {
    PfnVoiceVersion version = nullptr;
    PfnVoiceSetLog setLog = nullptr;
    PfnVoiceSetProfile setProfile = nullptr;
    PfnVoiceAnswer answer = nullptr;
    PfnVoiceBeep beep = nullptr;
    PfnVoiceDial dial = nullptr;
    PfnVoiceGetTones getTones = nullptr;
    PfnVoiceHangup hangup = nullptr;
    PfnVoiceInit init = nullptr;
    PfnVoiceRecord record = nullptr;
    PfnVoiceSpeak speak = nullptr;
    PfnTTSFile ttsFile = nullptr;
    PfnTTSString ttsString = nullptr;
};

// What the library reads of the server profile, read at each call.
class CServerVoiceProfile final : public IVoiceProfile {
public:
    int RexxVoiceVersion() override
    {
        // The cast gives null both for a null s_pProfile and for a profile of another type; either
        // case yields 1.
        const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
        return profile ? profile->m_nRexxVoiceVersion : 1;
    }
};

struct Binding {
    std::mutex lock; // LoadVoice
    kvn::SharedLibrary library;
    VoiceEntries entries;
    std::string folder;
    CServerVoiceProfile profile;
};

// The first call creates the binding, and C++ runs that once even if threads race here. As it is
// not destroyed, the profile address given to the library stays valid during process exit too.
Binding& B()
{
    static auto* binding = new Binding; // used until the process ends
    return *binding;
}

// T is deduced from the field, so the compiler cannot check that name and field belong together. A
// missing symbol leaves out null and gives false.
template <typename T>
bool Look(kvn::SharedLibrary& library, const char* name, T& out)
{
    out = reinterpret_cast<T>(library.Symbol(name));
    return out != nullptr;
}

} // namespace

CVoice& CVoice::Instance()
{
    static CVoice voice;
    return voice;
}

// Takes effect at the next open: while the library is open, LoadVoice does not read the folder.
void CVoice::SetLibraryFolder(const std::string& folder)
{
    Binding& b = B();
    std::lock_guard guard(b.lock);
    b.folder = folder;
}

bool CVoice::LoadVoice()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::LoadVoice");
    Binding& b = B();
    std::lock_guard guard(b.lock);
    if (m_bLoaded) {
        KVN_LOG(LOG_STATE, "KvVoice.dll already loaded");
        return true;
    }
    // The library can be open although this object is not loaded, when another CVoice object has
    // bound it; the entries are then looked up again in the open library.
    if (!b.library.IsOpen()) {
        const std::string folder = b.folder.empty() ? kvn::ProgramFolder() : b.folder;
        if (!b.library.Open(folder + "/" + kvn::LibraryFileName("KvVoice.dll"))) {
            KVN_LOG(LOG_ERROR, "KvVoice.dll load failed. LastError: %d", b.library.ErrorCode());
            return false;
        }
    }
    VoiceEntries e;
    if (!Look(b.library, "VoiceVersion", e.version)) {
        KVN_LOG(LOG_TRACE, "Cannot get address for KvVoice DLL function VoiceVersion() rc=%d", -1);
        b.library.Close();
        return false;
    }
    // The chain stops at the first missing entry. A library lacking only TTSString passes the
    // eleven lookups before it and still ends with false; closing it below makes the next call
    // open the file afresh.
    const bool all = Look(b.library, "VoiceSetLog", e.setLog) && Look(b.library, "VoiceSetProfile", e.setProfile) &&
                     Look(b.library, "VoiceAnswer", e.answer) && Look(b.library, "VoiceBeep", e.beep) &&
                     Look(b.library, "VoiceDial", e.dial) && Look(b.library, "VoiceGetTones", e.getTones) &&
                     Look(b.library, "VoiceHangup", e.hangup) && Look(b.library, "VoiceInit", e.init) &&
                     Look(b.library, "VoiceRecord", e.record) && Look(b.library, "VoiceSpeak", e.speak) &&
                     Look(b.library, "TTSFile", e.ttsFile) && Look(b.library, "TTSString", e.ttsString);
    if (!all) {
        KVN_LOG(LOG_ERROR, "KvVoice.dll lacks an entry: %s", b.library.Error().c_str());
        b.library.Close();
        return false;
    }
    // No entry has been called up to here, so a rejected library has run none. Log and profile are
    // handed over before version() is called.
    b.entries = e;
    e.setLog(s_pLogFile);
    e.setProfile(&b.profile);
    KVN_LOG(LOG_TRACE, "KvVoice.dll version %d", e.version());
    // Set last, since IsLoaded reads it without the lock: whoever sees true finds the table
    // filled.
    m_bLoaded = true;
    return true;
}

int32_t CVoice::KvnVoiceInit(int32_t line)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceInit");
    return B().entries.init(line);
}

int32_t CVoice::KvnVoiceDial(int32_t line, const char* number, int32_t rings)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceDial");
    return B().entries.dial(line, number, rings);
}

int32_t CVoice::KvnVoiceAnswer(int32_t line, int32_t timeout, int32_t rings)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceAnswer");
    return B().entries.answer(line, timeout, rings);
}

int32_t CVoice::KvnVoiceHangup(int32_t line)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceHangup");
    return B().entries.hangup(line);
}

int32_t CVoice::KvnVoiceBeep(int32_t line, int32_t beeps, int32_t tone)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceBeep");
    return B().entries.beep(line, beeps, tone);
}

int32_t CVoice::KvnVoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved, const char* speed)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceRecord");
    return B().entries.record(line, file, length, reserved, speed);
}

int32_t CVoice::KvnVoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceSpeak");
    return B().entries.speak(line, file, reserved, speed);
}

// out goes to the library without its capacity, so the caller must size it for what the library
// may write.
int32_t CVoice::KvnVoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnVoiceGetTones");
    return B().entries.getTones(line, maximum, endTones, wait, out);
}

int32_t CVoice::KvnTTSFile(int32_t line, const char* file, const char* options)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnTTSFile");
    return B().entries.ttsFile(line, file, options);
}

int32_t CVoice::KvnTTSString(int32_t line, const char* text, const char* options)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CVoice::KvnTTSString");
    return B().entries.ttsString(line, text, options);
}
