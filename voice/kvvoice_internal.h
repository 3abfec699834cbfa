#pragma once
// What the voice library's files share: the process-wide set-up, the hold an
// operation has on its line, file names and the profile's version.
#include "log/trace.h"
#include "sim/voice/voice_board.h"
#include "sim/voice/tts_engine.h"
#include "voice/kvvoice.h"

#include <cstdint>
#include <string>

namespace kvn::voice::detail {

// The engine's nine functions; all set when speech is enabled.
struct Engine {
    PfnTtsSetting voice = nullptr;
    PfnTtsOpen open = nullptr;
    PfnTtsSetting pitch = nullptr;
    PfnTtsSetting volume = nullptr;
    PfnTtsSetting rate = nullptr;
    PfnTtsSpeakBuffer speakBuffer = nullptr;
    PfnTtsSpeakFile speakFile = nullptr;
    PfnTtsClose close = nullptr;
    PfnTtsSetting context = nullptr;
};

// The once-per-process set-up: 0, or -13 while the board driver is missing.
int32_t Setup(CTrace& trace);
// The engine when speech is enabled, else null.
const Engine* SpeechEngine();
// The call-analysis block (a copy) and whether the parameter file set the
// PAMD speed.
VbCallAnalysis CallAnalysis(bool* pamdSet);
int RexxVoiceVersion();
// A voice file's path: relative names resolve against the configuration
// folder. An absent name is empty.
std::string VoicePath(const char* name);
// The parameter file's lines, each name and value handed on (the file's
// syntax); used by the set-up.
void ReadParameterText(CTrace& trace, const std::string& text);

// An operation's hold on its line: VoiceInit, and the line busy until the
// hold ends.
class LineUse {
public:
    LineUse() = default;
    ~LineUse();
    LineUse(const LineUse&) = delete;
    LineUse& operator=(const LineUse&) = delete;

    // 0 with the line held, or VoiceInit's error.
    int32_t Acquire(CTrace& trace, int32_t line);
    int32_t Channel() const { return m_ch; }
    const char* Name() const { return m_name.c_str(); }
    int32_t Line() const { return m_line; }

private:
    int32_t m_line = 0;
    int32_t m_ch = -1;
    std::string m_name;
    bool m_held = false;
};

// The exit line of an operation, and its result.
int32_t Exit(CTrace& trace, const LineUse& use, int32_t result);

} // namespace kvn::voice::detail
