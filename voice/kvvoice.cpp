// The voice library: its process-wide set-up, the line table and the line
// operations but speaking (kvvoice_speak.cpp).
#include "voice/kvvoice_internal.h"

#include "platform/shared_library.h"

#include <array>
#include <climits>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kvn::voice {

namespace detail {
// Runs telephone line operations (open, dial, answer, beep, record, collect digits, hang up) on
// numbered lines whose channels open on first use and stay open until hang-up. Except for
// VoiceHangup, an operation claims its line through LineUse::Acquire, which first runs the
// one-time Setup; the claim ends when the LineUse goes out of scope, and a second caller on a
// claimed line gets a busy error instead of waiting. Set-up data and the line table each have
// their own mutex, and the code here does not take one while holding the other. Folder and engine
// path must therefore be set before the first operation.
bool LoadEngine(CTrace& trace, const std::string& path);
void UnloadEngine();
} // namespace detail

namespace {

using namespace detail;

constexpr int kLines = 32;
// Only the first 10000 bytes of the parameter file are read; anything beyond them is ignored.
constexpr size_t kParameterFileMax = 10000;
// Together with the pause below this bounds the greeting flush: 90 rounds of 333 ms are just under
// 30 seconds.
constexpr int kFlushRounds = 90;
constexpr int kFlushPauseMs = 333;

// Everything here is guarded by lock. The mutex is not recursive, so code that runs inside Setup
// must not call CallAnalysis or VoicePath, which take it again.
struct SetupState {
    std::mutex lock;
    bool done = false; // driver found, parameters read, engine tried
    VbCallAnalysis cap{};
    // True only when the parameter file gave field 50 an accepted value; VoiceDial then leaves
    // that field alone.
    bool pamdSet = false;
    std::string configFolder = "../config";
    std::string enginePath; // empty: beside this library
};

SetupState& Set()
{
    static auto* state = new SetupState; // used until the process ends
    return *state;
}

// A record exists from the moment a line is being opened until it is hung up. While busy is true
// and ch is still -1, the opening is under way; the thread that set busy is the one that may use
// the channel.
struct LineRecord {
    int32_t line = 0;
    int32_t ch = -1;
    std::string name;
    bool busy = false;
};

// Indexed directly by line number, 1 to 32, hence the extra element; slot 0 stays empty. A null
// entry means the line is not open.
struct LineTable {
    std::mutex lock;
    std::array<std::unique_ptr<LineRecord>, kLines + 1> lines;
};

LineTable& Lines()
{
    // Allocated and not freed, so no destructor runs at process exit while another thread may
    // still be releasing a line.
    static auto* table = new LineTable;
    return *table;
}

// A borrowed pointer: RexxVoiceVersion calls through it at any later time, so the profile must
// outlive its use here or be replaced first.
std::atomic<IVoiceProfile*> s_profile{nullptr};
std::atomic<void (*)(int)> s_sleep{nullptr};

void Pause(int ms)
{
    if (auto* sleep = s_sleep.load())
        sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ChannelName(int32_t line)
{
    return "dxxxB" + std::to_string((line - 1) / 4 + 1) + "C" + std::to_string((line - 1) % 4 + 1);
}

const char* ChannelType(int32_t product)
{
    // The text serves only the log line written after a channel opens; an unlisted product does
    // not stop the line from working.
    switch (product) {
    case 1052948: return "D/20";
    case 1052949: return "D/21";
    case 1052968: return "D/40";
    case 1052969: return "D/41";
    default: return "D/XX";
    }
}

void StoreField(VbCallAnalysis& cap, int number, int32_t value)
{
    // Keeps a number taken from the parameter table or a caller inside the array; index 0 is
    // refused as well.
    if (number <= 0 || number >= VB_CA_FIELDS)
        return;
    // Larger values are cut, not clamped: fields 50 and 51 keep the low 8 bits, so 300 becomes 44,
    // and the others keep 16, so 70000 becomes 4464.
    cap.field[number] = number == 50 || number == 51 ? static_cast<uint8_t>(value) : static_cast<uint16_t>(value);
}

// Under the set-up lock.
void AssignParameter(CTrace& trace, SetupState& s, const std::string& name, const std::string& value)
{
    const Parameter* parameter = FindParameter(name.c_str());
    if (!parameter) {
        KVN_LOG(LOG_TRACE, "%s : Not a valid parameter name", name.c_str());
        return;
    }
    // One table holds both parameter names and symbolic values. An entry with an alias is a
    // parameter and may stand on the left; one without is a value and may stand only on the right.
    if (parameter->alias == nullptr) {
        KVN_LOG(LOG_TRACE, "%s : Not a parameter name", name.c_str());
        return;
    }
    int32_t number = 0;
    // Kind 4 marks a plain number, which each of the checked fields below accepts; a symbol
    // replaces it with its own kind.
    int32_t kind = 4;
    const unsigned char first = static_cast<unsigned char>(value[0]);
    if (std::isdigit(first) || first == '+' || first == '-') {
        // Conversion stops at the first character that is not a digit, so "150ms" gives 150.
        number = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    } else {
        const Parameter* symbol = FindParameter(value.c_str());
        if (!symbol || symbol->alias != nullptr) {
            KVN_LOG(LOG_TRACE, "%s : Not a valid parameter value name", value.c_str());
            return;
        }
        number = symbol->value;
        kind = symbol->kind;
    }
    KVN_LOG(LOG_TRACE, "%-30s %2d %-30s %2d %5d", name.c_str(), parameter->value, value.c_str(), kind, number);
    // Fields 22, 50 and 51 take a symbol only of their own kind (3, 1 and 2 in that order), so a
    // name meant for one cannot land in another. A mismatch leaves the earlier value in place, and
    // the trace line above is still written. Other fields take any symbol.
    switch (parameter->value) {
    case 22:
        if (kind == 4 || kind == 3)
            StoreField(s.cap, 22, number);
        break;
    case 50:
        if (kind == 4 || kind == 1) {
            StoreField(s.cap, 50, number);
            s.pamdSet = true;
        }
        break;
    case 51:
        if (kind == 4 || kind == 2)
            StoreField(s.cap, 51, number);
        break;
    default:
        StoreField(s.cap, parameter->value, number);
        break;
    }
}

// Under the set-up lock: the block's defaults, then the parameter file.
void InitCallAnalysis(CTrace& trace, SetupState& s)
{
    // Clearing has to come first, then the defaults, then the file, since each step overwrites the
    // one before.
    vb_clrcap(&s.cap);
    StoreField(s.cap, 22, 7);
    StoreField(s.cap, 51, 11);
    // Stored without setting pamdSet, so this default does not keep VoiceDial from choosing field
    // 50 for each call.
    StoreField(s.cap, 50, 1);
    StoreField(s.cap, 35, 150);
    StoreField(s.cap, 34, 3000);
    StoreField(s.cap, 3, 1000);
    s.pamdSet = false;
    std::ifstream in(s.configFolder + "/KvVoice.ini", std::ios::binary);
    // A missing file is no failure of the set-up: the defaults stand, and Setup still marks itself
    // done, so the file is not looked for again.
    if (!in) {
        KVN_LOG(LOG_ERROR, "Unable to open KvVoice.ini");
        return;
    }
    std::string text(kParameterFileMax, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early; gcount gives the bytes really read, and
    // the zero padding is cut off before parsing.
    text.resize(static_cast<size_t>(in.gcount()));
    ReadParameterText(trace, text);
}

} // namespace

namespace detail {

// Changes the set-up state without locking, because Setup already holds the lock when it comes
// here; a caller from elsewhere needs to hold it too. An assignment is carried out when its
// newline is reached. A single slash starts a comment that runs to the end of the line, and text
// before it still counts: "NAME = 150 / note" assigns 150 to NAME.
void ReadParameterText(CTrace& trace, const std::string& text)
{
    SetupState& s = Set();
    std::string line;
    bool comment = false;
    for (const char ch : text) {
        if (ch == '\n') {
            std::vector<std::string> words;
            std::string word;
            // The added blank ends the last word, which would otherwise stay in word and be lost.
            for (const char c : line + ' ') {
                if (c == ' ' || c == '=') {
                    // Runs of separators, as in " = ", produce no empty words, so AssignParameter
                    // can rely on a first character in the value.
                    if (!word.empty())
                        words.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            // A line with fewer than two words, such as a blank one, is skipped silently; words
            // after the second are ignored.
            if (words.size() >= 2)
                AssignParameter(trace, s, words[0], words[1]);
            line.clear();
            comment = false;
        } else if (ch == '/') {
            comment = true;
        } else if (!comment && ch != '\r') {
            line += ch == '\t' ? ' ' : ch;
        }
    }
}

// Holding the lock throughout makes threads that arrive during the first set-up wait for its end,
// so none sees half-read parameters.
int32_t Setup(CTrace& trace)
{
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    if (s.done)
        return 0;
    // Returns with done still false, so the next operation checks for the driver again.
    if (vb_driver_check() != 0)
        return KVVOICE_ERR_NODRIVER;
    InitCallAnalysis(trace, s);
    // The address of this function tells ModuleFolder which module to locate, so the default path
    // follows the library and not the working directory.
    const std::string engine =
        s.enginePath.empty() ? ModuleFolder(reinterpret_cast<const void*>(&Setup)) + "/" + LibraryFileName("TextTalk.dll")
                             : s.enginePath;
    // The result is not looked at: without the engine the set-up still succeeds and the line
    // operations in general stay usable.
    LoadEngine(trace, engine);
    s.done = true;
    return 0;
}

// Hands out a copy made under the lock, so VoiceDial can alter fields for one call without
// touching the shared block. It does not run Setup; before that the block holds zeros.
VbCallAnalysis CallAnalysis(bool* pamdSet)
{
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    if (pamdSet)
        *pamdSet = s.pamdSet;
    return s.cap;
}

// Without a profile the version is 1, which switches off the greeting flush in dialling and the
// check of why a recording ended.
int RexxVoiceVersion()
{
    IVoiceProfile* profile = s_profile.load();
    return profile ? profile->RexxVoiceVersion() : 1;
}

// A relative name is placed under the configuration folder: "a.vox" becomes "../config/a.vox" by
// default. An absolute path passes unchanged, and a null or empty name gives an empty path.
std::string VoicePath(const char* name)
{
    if (!name || !*name)
        return {};
    if (name[0] == '/')
        return name;
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    return s.configFolder + "/" + name;
}

// Returns 0 with the line claimed, or an error with nothing held. The line number is kept first so
// that Exit can log it after a failure too. Setup runs before the range check, so a missing driver
// is reported even for a bad line number.
int32_t LineUse::Acquire(CTrace& trace, int32_t line)
{
    m_line = line;
    if (const int32_t rc = Setup(trace); rc != 0)
        return rc;
    if (line < 1 || line > kLines)
        return KVVOICE_ERR_LINE;
    LineTable& table = Lines();
    {
        std::lock_guard guard(table.lock);
        if (LineRecord* record = table.lines[line].get()) {
            // Refuses at once instead of waiting, since the running operation may hold the line
            // for the length of a call or recording.
            if (record->busy)
                return KVVOICE_ERR_BUSY;
            record->busy = true;
            m_held = true;
            // Channel and name are copied, so the operation can go on using them without the table
            // lock.
            m_ch = record->ch;
            m_name = record->name;
            return 0;
        }
        auto record = std::unique_ptr<LineRecord>(new (std::nothrow) LineRecord);
        if (!record)
            return KVVOICE_ERR_MEMORY;
        record->line = line;
        record->name = ChannelName(line);
        // The record enters the table already busy, before the lock is dropped. The open below can
        // then take its time without blocking other lines, while a second caller for this line
        // finds the record and gets the busy error.
        record->busy = true;
        m_name = record->name;
        table.lines[line] = std::move(record);
    }
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Open", line, m_name.c_str());
    const int32_t ch = vb_open(m_name.c_str());
    std::lock_guard guard(table.lock);
    if (ch < 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error opening", line, m_name.c_str());
        // Removing the placeholder lets the next call try the open again. m_held is still false
        // here, so the destructor leaves the table alone.
        table.lines[line].reset();
        return KVVOICE_ERR_OPEN;
    }
    // The entry made above is still there: VoiceHangup does not remove a busy record.
    table.lines[line]->ch = ch;
    m_ch = ch;
    m_held = true;
    KVN_LOG(LOG_PRIORITY, "Ln[%d] Ch[%s] - Board Name %s Channel type %s", line, m_name.c_str(), vb_boardname(ch),
            ChannelType(vb_product(ch)));
    return 0;
}

// Gives up the claim but leaves the channel open, so the next operation on the line skips vb_open.
// After a failed Acquire it does nothing, which keeps a refused caller from clearing the busy mark
// of the operation that owns the line.
LineUse::~LineUse()
{
    if (!m_held)
        return;
    LineTable& table = Lines();
    std::lock_guard guard(table.lock);
    if (LineRecord* record = table.lines[m_line].get())
        record->busy = false;
}

// Passes result through unchanged, so that an operation can log and return in one statement. The
// line is still claimed while this runs; it is freed when the caller's LineUse is destroyed.
int32_t Exit(CTrace& trace, const LineUse& use, int32_t result)
{
    if (use.Channel() >= 0)
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Exit Returned %d", use.Line(), use.Name(), result);
    else
        KVN_LOG(LOG_TRACE, "Ln[%d] - Exit Returned %d", use.Line(), result);
    return result;
}

} // namespace detail

int32_t VoiceVersion()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceVersion");
    KVN_LOG(LOG_PRIORITY, "KvVoice.Dll loaded. Version: %d, compiled: %s", KVVOICE_VERSION, __DATE__);
    // The status affects only the log. The version is returned whatever it says, and neither Setup
    // nor a line is involved.
    const int32_t tsf = vb_tsf_status();
    switch (tsf) {
    case 0: KVN_LOG(LOG_PRIORITY, "TSF Loaded correctly"); break;
    case 1: KVN_LOG(LOG_ERROR, "ERROR - General system error loading PBXpert.DLL, cannot check TSF status"); break;
    case 144: KVN_LOG(LOG_ERROR, "WARNING - Cannot find PBXpert registry entry, cannot check TSF status"); break;
    case 145: KVN_LOG(LOG_ERROR, "WARNING - Downloadable TSF filename in registry invalid or does not exist"); break;
    case 146: KVN_LOG(LOG_ERROR, "ERROR - Downloadable TSF file does not contain valid consolidated data"); break;
    case 147: KVN_LOG(LOG_ERROR, "TSF feature is disabled in Configuration Manager Advanced Options"); break;
    default: KVN_LOG(LOG_ERROR, "ERROR - TSF undefined return code %d %x", tsf, static_cast<unsigned>(tsf)); break;
    }
    return KVVOICE_VERSION;
}

void VoiceSetLog(CLogFile* log)
{
    s_pLogFile = log;
}

void VoiceSetProfile(IVoiceProfile* profile)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceSetProfile");
    // Stored before the log line so that the version shown comes from the new profile. Null takes
    // the version back to 1.
    s_profile = profile;
    KVN_LOG(LOG_PRIORITY, "REXX Voice version in use: %d", RexxVoiceVersion());
}

// Acquires the line and releases it again, which leaves its channel open; later operations then
// need not open it. Calling it is optional, as they acquire the line themselves.
int32_t VoiceInit(int32_t line)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceInit");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered", line);
    LineUse use;
    const int32_t rc = use.Acquire(trace, line);
    if (rc != 0)
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
    return Exit(trace, use, rc);
}

namespace {

// The greeting flush after an answering machine: -24 once the line stayed
// silent for six readings in a row, else -25.
int32_t FlushGreeting(CTrace& trace, const LineUse& use)
{
    // Counts silent readings in a row up to 5; the sixth ends the loop. A line silent from the
    // start thus gives -24 after five pauses, about 1.7 seconds.
    int hit = 0;
    int loop = 0;
    int32_t result = 0;
    for (; loop < kFlushRounds && result == 0; ++loop) {
        if (vb_linest(use.Channel()) & VB_LS_SILENCE) {
            if (hit == 5)
                result = -24;
            else
                ++hit;
        } else {
            // Any sound starts the count again, so short gaps between words do not pass for the
            // end of the greeting.
            hit = 0;
        }
        if (result == 0)
            Pause(kFlushPauseMs);
    }
    // The rounds can run out with five silent readings in hand; that is accepted as silence as
    // well.
    if (result == 0)
        result = hit == 5 ? -24 : -25;
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Greeting flushed (loop=%d hit=%d)", use.Line(), use.Name(), loop, hit);
    return result;
}

const char* ConnectionText(int32_t type)
{
    switch (type) {
    case 1: return "-Cadence break detected";
    case 2: return "-Loop current detected";
    case 3: return "-Positive voice detected.";
    case 4: return "-Positive Answering Machine detected.";
    default: return nullptr;
    }
}

// Dials with call analysis and turns the outcome into the library's negative codes, 0 meaning
// connected. The ring limit already sits in cap; rings is here for the log only.
int32_t AnalysedDial(CTrace& trace, const LineUse& use, const std::string& number, int32_t rings,
                     const VbCallAnalysis& cap, bool hadV)
{
    const int32_t ch = use.Channel();
    const int line = use.Line();
    const char* name = use.Name();
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Dialing %s Rings %d", line, name, number.c_str(), rings);
    // Failures of these two preparations are only logged, whereas a line that cannot go off-hook
    // ends the call attempt.
    if (vb_deltones(ch) != 0)
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Error deltones %s, dial continues", line, name, vb_errmsg(ch));
    if (vb_initcallp(ch) != 0)
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Error initcallp %s, dial continues", line, name, vb_errmsg(ch));
    if (vb_sethook(ch, VB_OFFHOOK) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error %d setting off-hook", line, name, vb_lasterr(ch));
        return KVVOICE_ERR_HOOK;
    }
    const int32_t result = vb_dial(ch, number.c_str(), &cap, VB_DIAL_ANALYSIS);
    switch (result) {
    case VB_CR_BUSY: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Busy signal", line, name); return -2;
    case VB_CR_NOANSWER: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - No answer", line, name); return -5;
    case VB_CR_NORINGBACK: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - No ring back", line, name); return -7;
    case VB_CR_INTERCEPT: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Operator intercept", line, name); return -4;
    case VB_CR_INTERRUPTED: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Call interrupted", line, name); return -10;
    case VB_CR_NODIALTONE: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - No dial tone", line, name); return -12;
    case VB_CR_FAX: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Fax tone detected", line, name); return -11;
    case VB_CR_ERROR: KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Call Analysis error", line, name); return -9;
    case VB_CR_CONNECTED: break;
    default:
        // A negative result is a failure of the dial itself and gives -6; an outcome code not
        // listed above gives -1.
        if (result < 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error %d - %s dialing", line, name, vb_lasterr(ch), vb_errmsg(ch));
            return -6;
        }
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Unspecified error", line, name);
        return -1;
    }
    const int32_t type = vb_conntype(ch);
    if (const char* text = ConnectionText(type))
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Call connected%s", line, name, text);
    else
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Call connected-Unknown reason RC=%8.8x", line, name,
                static_cast<unsigned>(type));
    // Only a detected answering machine is waited out, and only for versions other than 1. A "v"
    // in the dialled number turns the wait off, and the call then returns 0 at once.
    if (type == 4 && RexxVoiceVersion() != 1 && !hadV)
        return FlushGreeting(trace, use);
    return 0;
}

} // namespace

int32_t VoiceDial(int32_t line, const char* number, int32_t rings)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceDial");
    // A null number is treated as an empty one.
    std::string digits = number ? number : "";
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered Dial=%s Rings=%d", line, digits.c_str(), rings);
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    const int32_t ch = use.Channel();
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Clearing state for Dial", line, use.Name());
    // Whatever still runs on the channel is stopped and old digits are dropped before the line is
    // put on-hook, so that the call starts from a known state.
    vb_stop(ch);
    vb_clrdigbuf(ch);
    if (vb_sethook(ch, VB_ONHOOK) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s]- Error %d setting on-hook", line, use.Name(), vb_lasterr(ch));
        return Exit(trace, use, KVVOICE_ERR_HOOK);
    }
    bool pamdSet = false;
    VbCallAnalysis cap = CallAnalysis(&pamdSet);
    // Unless the parameter file fixed field 50, it is chosen per call: version 2 with 4 rings
    // gives 1, version 1 with 4 rings gives 2.
    if (!pamdSet)
        cap.field[50] = RexxVoiceVersion() >= 2 && rings > 0 ? 1 : 2;
    cap.field[1] = static_cast<uint16_t>(rings);
    // Only one letter is replaced, and a lower-case one is preferred: "555v12" is dialled as
    // "555-12", and "1V2v3" as "1V2-3". hadV remembers it for the greeting flush.
    size_t v = digits.find('v');
    if (v == std::string::npos)
        v = digits.find('V');
    const bool hadV = v != std::string::npos;
    if (hadV)
        digits[v] = '-';
    // With no rings to wait for, the digits are sent without call analysis, so 0 means only that
    // they were dialled, not that anyone answered.
    if (rings <= 0) {
        if (vb_sethook(ch, VB_OFFHOOK) != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error %d setting off-hook", line, use.Name(), vb_lasterr(ch));
            return Exit(trace, use, KVVOICE_ERR_HOOK);
        }
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Generating touch tones", line, use.Name());
        if (vb_dial(ch, digits.c_str(), nullptr, VB_DIAL_PLAIN) != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error %d dialing %s", line, use.Name(), vb_lasterr(ch),
                    digits.c_str());
            return Exit(trace, use, -6);
        }
        return Exit(trace, use, 0);
    }
    return Exit(trace, use, AnalysedDial(trace, use, digits, rings, cap, hadV));
}

int32_t VoiceAnswer(int32_t line, int32_t timeout, int32_t rings)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceAnswer");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered Timeout=%d Rings=%d", line, timeout, rings);
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    const int32_t ch = use.Channel();
    const char* name = use.Name();
    vb_stop(ch);
    vb_sethook(ch, VB_ONHOOK);
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Waiting for a call", line, name);
    // Waits for the given rings and takes the line off-hook in the same call. Of the failures only
    // a timeout has its own code, -4; the others return -1 and differ just in the log.
    if (vb_wtring(ch, rings, VB_OFFHOOK, timeout) == 0) {
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Call connected", line, name);
        return Exit(trace, use, 0);
    }
    const int32_t error = vb_lasterr(ch);
    switch (error) {
    case VB_ERR_SYSTEM:
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - NT system error %d waiting for rings", line, name, error);
        return Exit(trace, use, -1);
    case VB_ERR_TIMEOUT:
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Time out waiting for rings", line, name);
        return Exit(trace, use, -4);
    case VB_ERR_BADPARM:
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error waiting for rings (bad parameter)", line, name);
        return Exit(trace, use, -1);
    default:
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Invalid rc from dx_wtring %d %x Msg[%s]", line, name, error,
                static_cast<unsigned>(error), vb_errmsg(ch));
        return Exit(trace, use, -1);
    }
}

int32_t VoiceBeep(int32_t line, int32_t beeps, int32_t tone)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceBeep");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered Beeps=%d Tone=%d", line, beeps, tone);
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    // Out-of-range tones are clamped, not refused. The value built from them below is 250 for tone
    // 0, 1000 for tone 3 and 2250 for tone 8.
    tone = tone < 0 ? 0 : tone > 8 ? 8 : tone;
    VbTone generated{};
    vb_bldtone(&generated, 250 * (tone + 1), 0, -10, -10, 50);
    VbTermination list[2];
    vb_clrtpt(list, 2);
    // The termination entries form a chain: each but the last is marked CONT and the last END, so
    // an entry added behind it needs the marks moved.
    list[0] = {VB_TPT_CONT, VB_TC_MAXDIGITS, 1, 9};
    list[1] = {VB_TPT_END, VB_TC_LOOPDROP, 1, 11};
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Playing generated tones", line, use.Name());
    // Zero or negative beeps play nothing and return 0; the first failing tone ends the series.
    for (int32_t i = 0; i < beeps; ++i) {
        if (vb_playtone(use.Channel(), &generated, list) != 0) {
            KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error generating tones", line, use.Name());
            return Exit(trace, use, -2);
        }
    }
    return Exit(trace, use, 0);
}

int32_t VoiceRecord(int32_t line, const char* file, int32_t length, int32_t, const char* speed)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceRecord");
    const std::string path = VoicePath(file);
    const char* speedText = speed ? speed : "";
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered File=%s Length=%d Speed=%s", line, path.c_str(), length, speedText);
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    const int32_t ch = use.Channel();
    const char* name = use.Name();
    // Keys pressed before the recording must not count towards its digit condition, so a buffer
    // that cannot be cleared ends the operation.
    if (vb_clrdigbuf(ch) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error clearing digit buffer", line, name);
        return Exit(trace, use, -19);
    }
    // Recording stops at the time limit, on a key from the mask or when the loop drops. The length
    // is multiplied by ten for its entry: 30 gives 300.
    VbTermination list[3];
    vb_clrtpt(list, 3);
    // A negative length sets no time limit rather than a wrapped one.
    list[0] = {VB_TPT_CONT, VB_TC_MAXTIME, static_cast<uint32_t>(length < 0 ? 0 : length) * 10u, 0};
    list[1] = {VB_TPT_CONT, VB_TC_DIGITMASK, 8190, 1};
    list[2] = {VB_TPT_END, VB_TC_LOOPDROP, 10, 11};
    // An unknown speed is refused before anything is recorded, with the same -3 as a failed
    // recording; only the log tells them apart.
    const Speed* format = FindSpeed(speed);
    if (!format) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Speed select error, found %s", line, speedText);
        return Exit(trace, use, -3);
    }
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Recording voice file '%s' at speed %s", line, name, path.c_str(), speedText);
    const VbFormat block{format->mode, format->dataFormat, format->sampling, format->bitsPerSample};
    if (vb_recordfile(ch, path.c_str(), &block, list) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error recording voice file '%s' at speed: %s", line, name, path.c_str(),
                speedText);
        return Exit(trace, use, -3);
    }
    // Version 1 reports success however the recording ended; the codes below are for other
    // versions.
    if (RexxVoiceVersion() == 1)
        return Exit(trace, use, 0);
    const int32_t reason = vb_termmsk(ch);
    if (reason == 0)
        return Exit(trace, use, 0);
    // Tested before the time limit, so a recording that shows both reasons counts as ended by the
    // caller and returns 0 instead of -18.
    if (reason & VB_TM_DIGIT) {
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Record terminated with key push", line, name);
        return Exit(trace, use, 0);
    }
    if (reason & VB_TM_MAXTIME) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error record timeout, maxtime exceeded", line, name);
        return Exit(trace, use, -18);
    }
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Return code from record %8.8x", line, name, static_cast<unsigned>(reason));
    return Exit(trace, use, 0);
}

// The caller's buffer must hold maximum + 1 characters. Running out of time without a digit is a
// success with an empty string; only a failing vb_getdig gives -5.
int32_t VoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceGetTones");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered Max=%d Wait=%d", line, maximum, wait);
    if (maximum < 0)
        maximum = 0;
    // Cleared before the line is acquired, so a caller that ignores the error code still finds an
    // empty string when the line is refused.
    if (out)
        out[0] = '\0';
    LineUse use;
    if (const int32_t rc = use.Acquire(trace, line); rc != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] - Error %d initializing", line, rc);
        return Exit(trace, use, rc);
    }
    const char* name = use.Name();
    VbTermination list[3];
    vb_clrtpt(list, 3);
    list[0] = {VB_TPT_CONT, VB_TC_MAXDIGITS, static_cast<uint32_t>(maximum), 9};
    list[1] = {VB_TPT_CONT, VB_TC_MAXTIME, static_cast<uint32_t>(wait < 0 ? 0 : wait) * 10u, 0};
    // Only a leading '#' selects the pound key; null, an empty string or any other character falls
    // back to the star key.
    list[2] = {VB_TPT_END, VB_TC_DIGITMASK, endTones && endTones[0] == '#' ? VB_KEY_POUND : VB_KEY_STAR, 9};
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Collecting digits", line, name);
    char none[1];
    // The size is one more than the digits wanted, so 4 digits need 5. The largest maximum is
    // passed as it is, since adding 1 would overflow. Without a caller's buffer the one-byte local
    // stands in.
    const int32_t size = !out ? 1 : maximum == INT32_MAX ? INT32_MAX : maximum + 1;
    const int32_t count = vb_getdig(use.Channel(), list, out ? out : none, size);
    if (count < 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error collecting digits", line, name);
        return Exit(trace, use, -5);
    }
    if (count == 0) {
        if (out)
            out[0] = '\0';
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Collecting digits, %d digits received", line, name, count);
    } else {
        KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Collected %d digits, [%s] received", line, name, count, out ? out : "");
    }
    return Exit(trace, use, 0);
}

// Does not use LineUse, because Acquire would run the set-up and open a closed line just to close
// it again. A line without a record is already hung up and returns 0.
int32_t VoiceHangup(int32_t line)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "VoiceHangup");
    KVN_LOG(LOG_TRACE, "Ln[%d] - Entered", line);
    if (line < 1 || line > kLines) {
        KVN_LOG(LOG_TRACE, "Ln[%d] - Exit Returned %d", line, KVVOICE_ERR_LINE);
        return KVVOICE_ERR_LINE;
    }
    LineTable& table = Lines();
    int32_t ch = -1;
    std::string name;
    {
        std::lock_guard guard(table.lock);
        LineRecord* record = table.lines[line].get();
        if (!record) {
            KVN_LOG(LOG_TRACE, "Ln[%d] - Exit Returned %d", line, 0);
            return 0;
        }
        if (record->busy) {
            // An operation runs on the line: it keeps its record.
            KVN_LOG(LOG_TRACE, "Ln[%d] - Exit Returned %d", line, KVVOICE_ERR_BUSY);
            return KVVOICE_ERR_BUSY;
        }
        // Claims the line before the lock is dropped, so other operations get the busy error while
        // the channel is stopped and closed outside the lock.
        record->busy = true;
        ch = record->ch;
        name = record->name;
    }
    vb_stop(ch);
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Hanging up", line, name.c_str());
    int32_t result = 0;
    if (vb_sethook(ch, VB_ONHOOK) != 0) {
        KVN_LOG(LOG_ERROR, "Ln[%d] Ch[%s] - Error %d setting off-hook", line, name.c_str(), vb_lasterr(ch));
        // The error is kept for the caller, but closing goes on, so the line is released even when
        // it could not be put on-hook.
        result = KVVOICE_ERR_HOOK;
    }
    vb_close(ch);
    {
        std::lock_guard guard(table.lock);
        // Removed only after the close, so no other thread can open the same channel while it is
        // still closing. The next operation makes a new record.
        table.lines[line].reset();
    }
    KVN_LOG(LOG_TRACE, "Ln[%d] Ch[%s] - Exit Returned %d", line, name.c_str(), result);
    return result;
}

// Shows the shared block, not the values VoiceDial adjusts in its copy for one call. A number out
// of range gives 0, which a valid field may hold too.
int32_t CallAnalysisField(int number)
{
    if (number <= 0 || number >= VB_CA_FIELDS)
        return 0;
    return CallAnalysis(nullptr).field[number];
}

bool ParameterFileSetPamdSpeed()
{
    bool set = false;
    CallAnalysis(&set);
    return set;
}

// VoicePath follows a new folder at once, but the parameter file is read just once, so this must
// precede the first operation to affect it. An empty folder restores the default.
void SetConfigFolder(const std::string& folder)
{
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    s.configFolder = folder.empty() ? "../config" : folder;
}

// Takes effect only if called before Setup completes; an empty path goes back to the engine beside
// the library.
void SetEngineLibraryPath(const std::string& path)
{
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    s.enginePath = path;
}

// Replaces the wait between greeting readings, so a test need not spend the real time; null
// restores the normal sleep.
void SetSleep(void (*sleep)(int))
{
    s_sleep = sleep;
}

// Closes open channels and drops their records without regard to busy, so no operation may be
// running. The next one sets up afresh; folder, engine path, profile and sleep function keep their
// values.
void ResetForTest()
{
    {
        LineTable& table = Lines();
        std::lock_guard guard(table.lock);
        for (auto& record : table.lines) {
            if (record && record->ch >= 0)
                vb_close(record->ch);
            record.reset();
        }
    }
    SetupState& s = Set();
    std::lock_guard guard(s.lock);
    s.done = false;
    s.cap = VbCallAnalysis{};
    s.pamdSet = false;
    UnloadEngine();
}

} // namespace kvn::voice
