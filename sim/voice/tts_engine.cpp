// The simulated speech engine libkvttssim.so ("TextTalk.dll"): the nine
// functions the voice library looks up by name. Each call is appended to the
// boards' record file with the settings in force; a function the definition
// lists under "ttsrefuse" answers 1. Settings start from the defaults at
// each open. Built with ENGINE_LACKS_CONTEXT, the engine lacks
// tts_setcontext (for the voice library's tests).
#include "sim/voice/voice_board.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
    int32_t volume = 8;
    int32_t rate = 150;
    int32_t pitch = 100;
    int32_t voice = 0;
    int32_t context = 0;
    // Tells a channel that was opened from an entry that Set merely created.
    bool open = false;
};

std::mutex s_lock;
// Callers must hold s_lock, both for the lookup and for as long as they use the reference or
// iterator they got.
std::map<int32_t, Settings>& Channels()
{
    static std::map<int32_t, Settings> channels;
    return channels;
}

// Shared body of the setters; field selects the member to store into. The call is recorded first,
// so refused calls and calls on a closed channel show up too: a volume of 5 gives "tts volume 5".
// Refusal answers 1 and is tested before the open check, which answers 2. Values are stored
// without a range check.
int32_t Set(const char* function, int32_t ch, int32_t value, int32_t Settings::*field)
{
    std::lock_guard guard(s_lock);
    vbsim_record(("tts " + std::string(function) + " " + std::to_string(value)).c_str());
    if (vbsim_tts_refuses(function))
        return 1;
    // An unknown channel gets a default entry here whose open is false, so it is answered like a
    // closed one.
    Settings& s = Channels()[ch];
    if (!s.open)
        return 2;
    s.*field = value;
    return 0;
}

std::string Describe(const Settings& s)
{
    char text[128];
    std::snprintf(text, sizeof text, "volume=%d rate=%d pitch=%d voice=%d context=%d", s.volume, s.rate, s.pitch,
                  s.voice, s.context);
    return text;
}

// Answers 3 when refused, 2 when the channel is not open and 4 when vbsim_speak returns anything
// but 0.
int32_t Speak(int32_t ch, const std::string& kind, const std::string& text, const VbTermination* list)
{
    // Copied under the lock so that the text describes one consistent set of settings and
    // vbsim_speak runs without the lock, leaving other calls free to proceed.
    Settings settings;
    {
        std::lock_guard guard(s_lock);
        if (vbsim_tts_refuses("speak"))
            return 3;
        const auto it = Channels().find(ch);
        if (it == Channels().end() || !it->second.open)
            return 2;
        settings = it->second;
    }
    return vbsim_speak(ch, (kind + " [" + text + "] " + Describe(settings)).c_str(), list) == 0 ? 0 : 4;
}

} // namespace

TTS_EXPORT int32_t tts_open(int32_t ch)
{
    std::lock_guard guard(s_lock);
    vbsim_record("tts open");
    if (vbsim_tts_refuses("open"))
        return 1;
    Settings& s = Channels()[ch];
    // Opening a channel that is already open also puts its settings back to the defaults.
    s = Settings{};
    s.open = true;
    return 0;
}

TTS_EXPORT int32_t tts_close(int32_t ch)
{
    std::lock_guard guard(s_lock);
    vbsim_record("tts close");
    // Succeeds for a channel that was not open as well. Later setters and speak calls on it answer
    // 2 until the next open.
    Channels().erase(ch);
    return 0;
}

TTS_EXPORT int32_t tts_volume(int32_t ch, int32_t value)
{
    return Set("volume", ch, value, &Settings::volume);
}

TTS_EXPORT int32_t tts_speechrate(int32_t ch, int32_t value)
{
    return Set("rate", ch, value, &Settings::rate);
}

TTS_EXPORT int32_t tts_pitch(int32_t ch, int32_t value)
{
    return Set("pitch", ch, value, &Settings::pitch);
}

TTS_EXPORT int32_t tts_voice(int32_t ch, int32_t value)
{
    return Set("voice", ch, value, &Settings::voice);
}

#ifndef ENGINE_LACKS_CONTEXT
TTS_EXPORT int32_t tts_setcontext(int32_t ch, int32_t value)
{
    return Set("context", ch, value, &Settings::context);
}
#endif

TTS_EXPORT int32_t tts_speakbuffer(int32_t ch, const char* text, const VbTermination* list)
{
    return Speak(ch, "string", text ? text : "", list);
}

TTS_EXPORT int32_t tts_speakfile(int32_t ch, const char* path, const VbTermination* list)
{
    // A null path becomes an empty one, which cannot be opened. The file is tried before Speak
    // looks at anything else, so a missing file answers 5 even on a closed channel.
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in)
        return 5;
    std::ostringstream all;
    // An empty file sets the failure flag on the string stream, but its text is simply empty and
    // is spoken as such.
    all << in.rdbuf();
    return Speak(ch, "file", all.str(), list);
}
