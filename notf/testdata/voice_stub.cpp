// A voice library lacking TTSString: every entry it has appends its name to
// the file $KVN_VOICE_STUB_CALLS, so a test sees that none was called.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// C linkage keeps each exported name unmangled, so a lookup by a plain name such as VoiceInit
// finds it; default visibility exports it even when the build hides symbols.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Opens, appends and closes on each call, so the line is in the file when the entry returns and
// earlier lines stay. Without the variable, or if the file cannot be opened, nothing is recorded;
// the result is 0 either way.
int32_t Called(const char* name)
{
    if (const char* path = std::getenv("KVN_VOICE_STUB_CALLS")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", name);
            std::fclose(f);
        }
    }
    return 0;
}

} // namespace

// Called gives 0, so the version is 101, while the other entries with a result give 0.
STUB_EXPORT int32_t VoiceVersion() { return Called("VoiceVersion") + 101; }
STUB_EXPORT void VoiceSetLog(void*) { Called("VoiceSetLog"); }
STUB_EXPORT void VoiceSetProfile(void*) { Called("VoiceSetProfile"); }
STUB_EXPORT int32_t VoiceInit(int32_t) { return Called("VoiceInit"); }
STUB_EXPORT int32_t VoiceDial(int32_t, const char*, int32_t) { return Called("VoiceDial"); }
STUB_EXPORT int32_t VoiceAnswer(int32_t, int32_t, int32_t) { return Called("VoiceAnswer"); }
STUB_EXPORT int32_t VoiceBeep(int32_t, int32_t, int32_t) { return Called("VoiceBeep"); }
STUB_EXPORT int32_t VoiceRecord(int32_t, const char*, int32_t, int32_t, const char*) { return Called("VoiceRecord"); }
STUB_EXPORT int32_t VoiceSpeak(int32_t, const char*, int32_t, const char*) { return Called("VoiceSpeak"); }
STUB_EXPORT int32_t TTSFile(int32_t, const char*, const char*) { return Called("TTSFile"); }
STUB_EXPORT int32_t VoiceGetTones(int32_t, int32_t, const char*, int32_t, char*) { return Called("VoiceGetTones"); }
STUB_EXPORT int32_t VoiceHangup(int32_t) { return Called("VoiceHangup"); }
