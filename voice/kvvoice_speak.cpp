// Speaking: voice files (VoiceSpeak), text and text files through the speech
// engine (TTSString, TTSFile), the engine's binding and its settings.
#include "voice/kvvoice_internal.h"

#include "platform/shared_library.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvn::voice {

namespace detail {

namespace {

// Plays recorded files through the board and speaks text through an engine whose functions are
// looked up at run time. LoadEngine publishes a table of entries once all nine are found, and a
// null table tells Speak that speech is off. The three public functions differ in the SpeakType
// they pass to Speak. Speak holds the line, drops old digits, starts the playback or speech with
// one shared list of stop conditions, and turns the reason the channel stopped into the result.
// Text calls run the set-up before they ask for the engine, since they may be the first call of
// the process.
SharedLibrary& EngineLibrary()
{
    // The object is never deleted, so no destructor unloads the engine at process exit while its
    // entries are still in the table. UnloadEngine closes it explicitly.
    static auto* library = new SharedLibrary; // stays loaded
    return *library;
}

// Readers reach this table only through s_engine, so it must be filled before that pointer is set.
Engine s_engineEntries;
// Atomic because Speak reads it without the set-up lock; null means speech is disabled.
std::atomic<const Engine*> s_engine{nullptr};

// T comes from the field passed in, so the cast follows that field's declared function type. A
// missing symbol leaves the field null and answers false.
template <typename T>
bool Look(SharedLibrary& library, const char* name, T& out)
{
    out = reinterpret_cast<T>(library.Symbol(name));
    return out != nullptr;
}

} // namespace

// Under the set-up lock.
bool LoadEngine(CTrace& trace, const std::string& path)
{
    SharedLibrary& library = EngineLibrary();
    if (!library.Open(path)) {
        KVN_LOG(LOG_ERROR, "TextTalk.dll load failed. LastError: %d", library.ErrorCode());
        // s_engine is not touched on a failure, so text calls answer -77 while voice files still
        // play.
        return false;
    }
    Engine e;
    // A single & does not short-circuit: all nine names are looked up even after one is missing.
    const bool all = Look(library, "tts_voice", e.voice) & Look(library, "tts_open", e.open) &
                     Look(library, "tts_pitch", e.pitch) & Look(library, "tts_volume", e.volume) &
                     Look(library, "tts_speechrate", e.rate) & Look(library, "tts_speakbuffer", e.speakBuffer) &
                     Look(library, "tts_speakfile", e.speakFile) & Look(library, "tts_close", e.close) &
                     Look(library, "tts_setcontext", e.context);
    if (!all) {
        KVN_LOG(LOG_ERROR, "Cannot find all functions in TextTalk.dll");
        // The entries found so far are only in the local e, so closing the library leaves no
        // published pointer into it.
        library.Close();
        return false;
    }
    // Fill first, publish second: a thread that sees the pointer also sees the complete table.
    s_engineEntries = e;
    s_engine = &s_engineEntries;
    return true;
}

void UnloadEngine()
{
    // The pointer is withdrawn before the code is unloaded. A call that has already fetched it
    // goes on using it, so speech must have ended before this runs.
    s_engine = nullptr;
    EngineLibrary().Close();
}

const Engine* SpeechEngine()
{
    return s_engine.load();
}

} // namespace detail

namespace {

using namespace detail;

// The number is written to the log as nSpeakType, so renumbering changes the log.
enum SpeakType { kVoiceFile = 0, kText = 1, kTextFile = 2 };

// A value of the options text: false for an empty item or one that starts
// with a letter (the engine's setting is kept).
bool OptionValue(const std::string& item, int32_t& value)
{
    size_t i = 0;
    while (i < item.size() && item[i] == ' ')
        ++i;
    if (i == item.size() || std::isalpha(static_cast<unsigned char>(item[i])))
        return false;
    // strtol skips leading blanks and stops at the first character that is no digit: " 200 " gives
    // 200.
    value = static_cast<int32_t>(std::strtol(item.c_str(), nullptr, 10));
    return true;
}

// Applies "volume,rate,pitch,voice,email" by position: ",,200" yields two empty items and then
// 200, so only the pitch changes. The options must not be null, and the engine must already be
// open on the channel.
void SpeakParameters(CTrace& trace, const Engine& engine, const LineUse& use, const char* options)
{
    const int line = use.Line();
    const char* name = use.Name();
    const int32_t ch = use.Channel();
    KVN_LOG(LOG_STATE, "Ln[%d] Ch[%s] - TTS Parameters: %s", line, name, options);
    std::vector<std::string> items;
    std::string item;
    // The loop also visits the terminator, so the last item is stored. It stops at five items,
    // which keeps the index within the two arrays below: "1,,,,,5,5" keeps "1" and four empty
    // items.
    for (const char* p = options;; ++p) {
        if (*p == ',' || *p == '\0') {
            items.push_back(item);
            item.clear();
            if (*p == '\0' || items.size() == 5)
                break;
        } else {
            item += *p;
        }
    }
    struct Setting {
        const char* what;
        int32_t low;
        int32_t high;
        PfnTtsSetting set;
    };
    // The row order is the item order of the options text, and both limits are allowed values.
    const Setting settings[] = {
        {"Volume", 0, 16, engine.volume},
        {"Speech rate", 50, 250, engine.rate},
        {"Pitch", 50, 400, engine.pitch},
        {"Speech Voice", 0, 9, engine.voice},
        {"EMail processing", 0, 1, engine.context},
    };
    // Must stay in step with settings; it is separate because the wording of the messages differs.
    static const char* const kOutOfRange[] = {"Volume", "Speech rate", "pitch", "Speech voice",
                                              "EMail processing flag"};
    for (size_t i = 0; i < items.size(); ++i) {
        int32_t value = 0;
        if (!OptionValue(items[i], value))
            continue;
        const Setting& s = settings[i];
        if (value < s.low || value > s.high) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - TTS %s out of range, %d", line, name, kOutOfRange[i], value);
            // A bad value is skipped on its own: the engine keeps its setting and the later items
            // still apply.
            continue;
        }
        if (i == 4) {
            const char* mode = value == 0 ? "Default" : "Intelligent";
            KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - TTS EMail processing set to %s", line, name, mode);
            if (s.set(ch, value) != 0)
                KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Failed to adjust TTS EMail processing to %s", line, name, mode);
            continue;
        }
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - TTS %s, %d", line, name, s.what, value);
        // A refused setting is only logged, and the text is spoken all the same.
        if (s.set(ch, value) != 0)
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Failed to adjust TTS %s, %d", line, name, s.what, value);
    }
}

// For a voice file, speedOrOptions names a row of the speed table; for text it is the options list
// and may be null.
int32_t Speak(CTrace& trace, int32_t line, const char* what, const char* speedOrOptions, SpeakType type)
{
    const Engine* engine = nullptr;
    if (type != kVoiceFile) {
        // The set-up loads the engine: a first call of the process that
        // speaks text finds it loaded.
        Setup(trace);
        // The result of Setup is not looked at: with the driver missing and no engine loaded, the
        // answer is -77 rather than -13.
        engine = SpeechEngine();
        if (!engine) {
            KVN_LOG(LOG_ERROR, "TTS no enabled - TextTalk.DLL not found");
            KVN_LOG(LOG_TRACE, "Ln[%d] - Exit Returned %d", line, KVVOICE_ERR_NOTTS);
            return KVVOICE_ERR_NOTTS;
        }
    }
    // The hold ends in the destructor, so each return below gives the line back.
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    const int32_t ch = use.Channel();
    const char* name = use.Name();
    // Stops what the channel is doing and drops keys pressed earlier, so that the one-digit
    // condition below concerns keys pressed from now on.
    vb_stop(ch);
    if (vb_clrdigbuf(ch) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error clearing digital buffer", line, name);
        return Exit(trace, use, -3);
    }
    // The list is passed on without a length: the entry marked VB_TPT_END closes it. A new
    // condition needs a larger array and must go before that entry.
    VbTermination list[3];
    vb_clrtpt(list, 3);
    list[0] = {VB_TPT_CONT, VB_TC_MAXDIGITS, 1, 9};
    list[1] = {VB_TPT_CONT, VB_TC_NONSILENCE, 200, 40};
    list[2] = {VB_TPT_END, VB_TC_LOOPDROP, 1, 43};
    KVN_LOG(LOG_TRACE, "nSpeakType: %d", static_cast<int>(type));
    if (type == kVoiceFile) {
        const char* speedText = speedOrOptions ? speedOrOptions : "";
        // FindSpeed accepts null and finds nothing; speedText exists because the log's %s must not
        // get a null pointer.
        const Speed* format = FindSpeed(speedOrOptions);
        if (!format) {
            KVN_LOG(LOG_ERROR, "Ln[%d] - Speed select error, found %s", line, speedText);
            return Exit(trace, use, -3);
        }
        const std::string path = VoicePath(what);
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Playing voice file '%s' at speed: %s", line, name, path.c_str(),
                speedText);
        const VbFormat block{format->mode, format->dataFormat, format->sampling, format->bitsPerSample};
        if (vb_playfile(ch, path.c_str(), &block, list) != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error playing voice file '%s' at speed: %s", line, name,
                    path.c_str(), speedText);
            return Exit(trace, use, -3);
        }
        // The first version reports 0 however the playback ended, even when a key stopped it. Text
        // has no such exception.
        if (RexxVoiceVersion() == 1)
            return Exit(trace, use, 0);
    } else {
        const bool text = type == kText;
        // Text is spoken as given, with null as an empty string; a file name is resolved like that
        // of a voice file.
        const std::string subject = text ? std::string(what ? what : "") : VoicePath(what);
        KVN_LOG(LOG_TRACE, "ln[%d] Ch[%s] - Speaking text %s:%s", line, name, text ? "string" : "file",
                subject.c_str());
        if (const int32_t rc = engine->open(ch); rc != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - TTS Open failed, Rc = %d", line, name, rc);
            return Exit(trace, use, -5);
        }
        if (speedOrOptions && *speedOrOptions)
            SpeakParameters(trace, *engine, use, speedOrOptions);
        const int32_t rc = text ? engine->speakBuffer(ch, subject.c_str(), list)
                                : engine->speakFile(ch, subject.c_str(), list);
        if (rc != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - TTS speak %s failed, Rc = %d", line, name, text ? "string" : "file",
                    rc);
            // After a successful open, both the failing and the normal path close the engine
            // before returning.
            engine->close(ch);
            return Exit(trace, use, text ? -7 : -6);
        }
        engine->close(ch);
    }
    const int32_t reason = vb_termmsk(ch);
    // The reason is a bit mask and the first match decides: end of data together with a loop drop
    // still answers 0.
    if (reason & VB_TM_ENDOFDATA)
        return Exit(trace, use, 0);
    if (reason & VB_TM_MAXDIGITS)
        return Exit(trace, use, -20);
    if (reason & VB_TM_NONSILENCE)
        return Exit(trace, use, -21);
    if (reason & VB_TM_LOOPDROP)
        return Exit(trace, use, -23);
    KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error unknown return code %8.8x from playback", line, name,
            static_cast<unsigned>(reason));
    return Exit(trace, use, -3);
}

} // namespace

// The unnamed third parameter is accepted and ignored.
int32_t VoiceSpeak(int32_t line, const char* file, int32_t, const char* speed)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceSpeak");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered File=%s Speed=%s", line, file ? file : "", speed ? speed : "");
    return Speak(trace, line, file, speed, kVoiceFile);
}

int32_t TTSFile(int32_t line, const char* file, const char* options)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "TTSFile");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered File=%s", line, file ? file : "");
    return Speak(trace, line, file, options, kTextFile);
}

int32_t TTSString(int32_t line, const char* text, const char* options)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "TTSString");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered", line);
    return Speak(trace, line, text, options, kText);
}

} // namespace kvn::voice
