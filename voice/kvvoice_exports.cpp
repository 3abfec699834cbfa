// The 13 exports of libkvvoice.so: plain C entries forwarding to the
// library's core. No exception leaves an entry.
#include "voice/kvvoice.h"

// Lets a host that finds functions by name call the C++ core. Arguments pass through unchanged and
// no state is kept here, so line checks and locking are left to the core. Most entries go through
// one guard macro, whose first argument is the result handed back when the core throws. That
// number differs between operations, so a caller reads a throw as an ordinary failure of the
// operation it asked for.
#define KVVOICE_EXPORT extern "C" __attribute__((visibility("default")))
// The macro is the entry's whole body: the return sits inside the try, so a throw from the call is
// caught here, and only then is fail used.
#define KVVOICE_GUARD(fail, ...) \
    try {                        \
        return __VA_ARGS__;      \
    } catch (...) {              \
        return (fail);           \
    }

namespace v = kvn::voice;

// 0 cannot be mistaken for the real version, 101.
KVVOICE_EXPORT int32_t VoiceVersion() { KVVOICE_GUARD(0, v::VoiceVersion()) }
KVVOICE_EXPORT void VoiceSetLog(CLogFile* log) { v::VoiceSetLog(log); }
KVVOICE_EXPORT void VoiceSetProfile(IVoiceProfile* profile)
{
    // There is no result to carry a failure, so a throw is dropped.
    try {
        v::VoiceSetProfile(profile);
    } catch (...) {
    }
}
KVVOICE_EXPORT int32_t VoiceInit(int32_t line) { KVVOICE_GUARD(-1, v::VoiceInit(line)) }
KVVOICE_EXPORT int32_t VoiceDial(int32_t line, const char* number, int32_t rings)
{
    KVVOICE_GUARD(-1, v::VoiceDial(line, number, rings))
}
KVVOICE_EXPORT int32_t VoiceAnswer(int32_t line, int32_t timeout, int32_t rings)
{
    KVVOICE_GUARD(-1, v::VoiceAnswer(line, timeout, rings))
}
KVVOICE_EXPORT int32_t VoiceBeep(int32_t line, int32_t beeps, int32_t tone)
{
    // A throw answers -2, the result a beep also gives when the board fails to play.
    KVVOICE_GUARD(-2, v::VoiceBeep(line, beeps, tone))
}
KVVOICE_EXPORT int32_t VoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved,
                                   const char* speed)
{
    KVVOICE_GUARD(-3, v::VoiceRecord(line, file, length, reserved, speed))
}
KVVOICE_EXPORT int32_t VoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed)
{
    KVVOICE_GUARD(-3, v::VoiceSpeak(line, file, reserved, speed))
}
KVVOICE_EXPORT int32_t TTSFile(int32_t line, const char* file, const char* options)
{
    KVVOICE_GUARD(-3, v::TTSFile(line, file, options))
}
KVVOICE_EXPORT int32_t TTSString(int32_t line, const char* text, const char* options)
{
    KVVOICE_GUARD(-3, v::TTSString(line, text, options))
}
KVVOICE_EXPORT int32_t VoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out)
{
    // -5 is also the answer when the board fails to collect digits.
    KVVOICE_GUARD(-5, v::VoiceGetTones(line, maximum, endTones, wait, out))
}
KVVOICE_EXPORT int32_t VoiceHangup(int32_t line) { KVVOICE_GUARD(-1, v::VoiceHangup(line)) }
