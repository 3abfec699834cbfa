#pragma once
// kvvoice: the voice library. Plain exported functions (kvvoice_exports.cpp)
// drive telephone lines on voice boards (sim/voice/voice_board.h): dial with
// call analysis, answer, beep, play and record voice files, speak text
// through the speech engine ("TextTalk.dll", loaded by name from the
// library's own folder), collect touch-tone digits and hang up. Every
// operation is synchronous. The server binds the library by name
// ("KvVoice.dll") and hands it its log object and a profile object.
//
// Lines 1 to 32 use the channels "dxxxB<b>C<c>"; a line's record is made
// on its first operation and freed by VoiceHangup. The line table is one
// lock: making a record, the busy check-and-set and the hang-up's free are
// single steps, so two operations never run on one line at once (the
// second, and a hang-up during an operation, answer -22). The once-per-
// process set-up (driver check, parameter file, engine) runs under a lock
// and is tried again while the driver is missing.
#include <cstdint>
#include <string>

class CLogFile;

// What the library reads of the server's profile.
class IVoiceProfile {
public:
    virtual ~IVoiceProfile() = default;
    // 1 the first behaviour, 2 and above the current one.
    virtual int RexxVoiceVersion() = 0;
};

inline constexpr int32_t KVVOICE_VERSION = 101;

// Results.
enum : int32_t {
    KVVOICE_OK = 0,
    KVVOICE_ERR_NODRIVER = -13,
    KVVOICE_ERR_MEMORY = -14,
    KVVOICE_ERR_LINE = -15,
    KVVOICE_ERR_OPEN = -16,
    KVVOICE_ERR_HOOK = -17,
    KVVOICE_ERR_BUSY = -22,
    KVVOICE_ERR_NOTTS = -77,
};

using PfnVoiceVersion = int32_t (*)();
using PfnVoiceSetLog = void (*)(CLogFile* log);
using PfnVoiceSetProfile = void (*)(IVoiceProfile* profile);
using PfnVoiceInit = int32_t (*)(int32_t line);
using PfnVoiceDial = int32_t (*)(int32_t line, const char* number, int32_t rings);
using PfnVoiceAnswer = int32_t (*)(int32_t line, int32_t timeout, int32_t rings);
using PfnVoiceBeep = int32_t (*)(int32_t line, int32_t beeps, int32_t tone);
using PfnVoiceRecord = int32_t (*)(int32_t line, const char* file, int32_t length, int32_t reserved,
                                   const char* speed);
using PfnVoiceSpeak = int32_t (*)(int32_t line, const char* file, int32_t reserved, const char* speed);
using PfnTTSFile = int32_t (*)(int32_t line, const char* file, const char* options);
using PfnTTSString = int32_t (*)(int32_t line, const char* text, const char* options);
// out holds at least maximum + 1 bytes.
using PfnVoiceGetTones = int32_t (*)(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out);
using PfnVoiceHangup = int32_t (*)(int32_t line);

namespace kvn::voice {

int32_t VoiceVersion();
void VoiceSetLog(CLogFile* log);
void VoiceSetProfile(IVoiceProfile* profile);
int32_t VoiceInit(int32_t line);
int32_t VoiceDial(int32_t line, const char* number, int32_t rings);
int32_t VoiceAnswer(int32_t line, int32_t timeout, int32_t rings);
int32_t VoiceBeep(int32_t line, int32_t beeps, int32_t tone);
int32_t VoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved, const char* speed);
int32_t VoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed);
int32_t TTSFile(int32_t line, const char* file, const char* options);
int32_t TTSString(int32_t line, const char* text, const char* options);
int32_t VoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out);
int32_t VoiceHangup(int32_t line);

// A row of the speed table.
struct Speed {
    const char* name;
    int32_t mode;
    int32_t dataFormat;
    int32_t sampling;
    int32_t bitsPerSample;
};
// The row of a speed name (any case), or null.
const Speed* FindSpeed(const char* name);

// A row of the call-analysis parameter table.
struct Parameter {
    const char* name;
    const char* alias;  // null for value rows
    int32_t value;      // field number, or the symbolic value
    int32_t kind;       // 0 a parameter; 3 interrupt flag, 2 PAMD quality template, 1 PAMD speed
};
// The row of a name or alias (any case), or null.
const Parameter* FindParameter(const char* name);

// The call-analysis block as the set-up left it (field n), and whether the
// parameter file set the PAMD speed.
int32_t CallAnalysisField(int number);
bool ParameterFileSetPamdSpeed();

// ---- Test hooks ----
// Where the parameter file is read from and relative voice files resolve:
// "../config" from the working folder unless set.
void SetConfigFolder(const std::string& folder);
// The engine's file: "TextTalk.dll" beside this library unless set.
void SetEngineLibraryPath(const std::string& path);
// The 333 ms pause of the greeting flush (default: a real sleep).
void SetSleep(void (*sleep)(int milliseconds));
// Frees every line and forgets the once-per-process set-up.
void ResetForTest();

} // namespace kvn::voice
