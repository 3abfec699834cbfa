// The simulated voice boards behind libkvvoicebrd.so (see voice_board.h):
// the definition file, each line's script and state, and the record file.
// Operations take no real time: a play, record or collection ends at once
// with the reason its line's script gives, unless a test holds the channel.
#include "sim/voice/voice_board.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Answers the board calls from a text definition, with one process-wide state behind one mutex. An
// operation finds its channel by handle through Find, which first rereads the definition; plays,
// analysed dials and recordings then take the next queued outcome from the line's script, append
// to the record file and leave the result on the channel for a later query. Queued outcomes are
// consumed, so results depend on call order. Waits, plays, recordings and collections can block in
// WaitHold, which releases the mutex meanwhile, so channel pointers and script references must be
// fetched again afterwards.
#define VB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// In tenths of a second: 36000 / 10 = 3600 s. It bounds the length taken from a max-time entry,
// and so the size of the file written.
constexpr long kRecordTenthsMax = 36000;

// With neither flag set the recording runs to its maximum time; tenths counts only together with
// key or hangup.
struct RecordEnd {
    bool key = false;    // the caller pressed a key
    bool hangup = false; // the caller hung up
    int tenths = 0;
};

// The queues are emptied from the front as operations use them, while rings and ringError stay and
// apply to every wait. A changed definition replaces the whole object, progress included.
struct LineScript {
    std::deque<std::pair<int32_t, int32_t>> dials; // result, connection type
    std::vector<int32_t> status;
    int32_t rings = 0;
    int32_t ringError = 0;
    std::string digits;
    std::deque<std::string> plays;
    std::deque<RecordEnd> records;
    // Operation words as the code passes them to Fails, plus "open", which vb_open checks itself.
    std::set<std::string> failing;
    // Counts readings made and runs on past the end of status; vb_linest clamps it to the last
    // entry.
    size_t statusNext = 0;
};

struct Definition {
    std::map<int, int32_t> boards; // board -> product code
    int32_t tsf = 0;
    std::map<std::string, LineScript> lines; // channel name -> script
    std::set<std::string> ttsRefused;
};

// One per open handle, and kept when the definition is reloaded. The script is found by name, so
// two handles opened on the same name draw from the same queues.
struct Channel {
    std::string name;
    int32_t hook = VB_ONHOOK;
    // Set on failure and not cleared by a later success, so it means something only right after a
    // call returned -1.
    int32_t lastError = 0;
    std::string errorText = "no error";
    // Kept until the next play, recording or collection ends; a failed one leaves the old reason
    // in place.
    int32_t termination = 0;
    int32_t connType = 0;
    // True only while an operation is inside WaitHold: the hold starts as a name in Sim::holds and
    // is moved here when an operation meets it.
    bool held = false;    // a test holds the next media operation
    bool waiting = false; // an operation waits on the hold
    // Tells a wait ended by vb_stop from one that was released or timed out; WaitHold resets it at
    // the start of each wait.
    bool stopped = false;
};

struct Sim {
    std::mutex lock;
    // Shared by operations waiting on a hold and tests waiting for one to begin, hence notify_all
    // everywhere and a predicate on each wait.
    std::condition_variable changed;
    std::string loadedText;
    bool loaded = false;
    // Whether the definition file could be opened; an empty file counts as present, so it is kept
    // apart from the text.
    bool present = false;
    Definition def;
    std::map<int32_t, Channel> channels;
    std::set<std::string> holds; // channels held before they are open
    // Only ever counts up, so a closed handle is not given to a later channel.
    int32_t nextHandle = 1;
};

Sim& S()
{
    static Sim* sim = new Sim; // used until the process ends
    return *sim;
}

std::string DefinitionPath()
{
    const char* path = std::getenv("KVN_VOICESIM_FILE");
    return path ? path : "";
}

int32_t ProductCode(const std::string& type)
{
    if (type == "D/20")
        return 1052948;
    if (type == "D/21")
        return 1052949;
    if (type == "D/40")
        return 1052968;
    if (type == "D/41")
        return 1052969;
    // Base 0 lets the code be written in decimal or as 0x hex. A word with no leading number gives
    // 0.
    return static_cast<int32_t>(std::strtol(type.c_str(), nullptr, 0));
}

// "dxxxB<b>C<c>" of a line number, or the name as given.
std::string ChannelName(const std::string& line)
{
    char* end = nullptr;
    const long n = std::strtol(line.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 32)
        return "dxxxB" + std::to_string((n - 1) / 4 + 1) + "C" + std::to_string((n - 1) % 4 + 1);
    return line;
}

// Turns one outcome word into the dial result and connection type: "connect:4" gives
// VB_CR_CONNECTED with 4, plain "connect" gives type 3. Other outcomes have type 0, and a word not
// in the table is read as a numeric result.
std::pair<int32_t, int32_t> DialOutcome(const std::string& word)
{
    static const std::map<std::string, int32_t> kResults = {
        {"busy", VB_CR_BUSY},           {"noanswer", VB_CR_NOANSWER},     {"noringback", VB_CR_NORINGBACK},
        {"intercept", VB_CR_INTERCEPT}, {"interrupted", VB_CR_INTERRUPTED}, {"nodialtone", VB_CR_NODIALTONE},
        {"fax", VB_CR_FAX},             {"caerror", VB_CR_ERROR},         {"error", -1},
    };
    if (word.rfind("connect", 0) == 0) {
        const size_t colon = word.find(':');
        return {VB_CR_CONNECTED, colon == std::string::npos ? 3 : std::atoi(word.c_str() + colon + 1)};
    }
    const auto it = kResults.find(word);
    return {it == kResults.end() ? std::atoi(word.c_str()) : it->second, 0};
}

// Reads one statement a line and skips blank lines and unknown keywords without an error. Repeated
// dial, status, digits, play, record and fail statements add to the line's script, while a
// repeated board, tsf, rings or ringerror replaces the earlier value.
Definition Parse(const std::string& text)
{
    Definition def;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#')
            continue;
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        if (keyword == "board" && args.size() >= 2) {
            def.boards[std::atoi(args[0].c_str())] = ProductCode(args[1]);
        } else if (keyword == "tsf" && !args.empty()) {
            def.tsf = static_cast<int32_t>(std::strtol(args[0].c_str(), nullptr, 0));
        } else if (keyword == "ttsrefuse") {
            // Must come before the general branch, which would take the first function name for a
            // line.
            def.ttsRefused.insert(args.begin(), args.end());
        } else if (!args.empty()) {
            LineScript& s = def.lines[ChannelName(args[0])];
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            if (keyword == "dial") {
                for (const std::string& w : rest)
                    s.dials.push_back(DialOutcome(w));
            } else if (keyword == "status") {
                for (const std::string& w : rest)
                    s.status.push_back(static_cast<int32_t>(std::strtol(w.c_str(), nullptr, 0)));
            } else if (keyword == "rings" && !rest.empty()) {
                s.rings = std::atoi(rest[0].c_str());
            } else if (keyword == "ringerror" && !rest.empty()) {
                s.ringError = std::atoi(rest[0].c_str());
            } else if (keyword == "digits" && !rest.empty()) {
                s.digits += rest[0];
            } else if (keyword == "play") {
                s.plays.insert(s.plays.end(), rest.begin(), rest.end());
            } else if (keyword == "record") {
                for (size_t i = 0; i < rest.size(); ++i) {
                    RecordEnd end;
                    end.key = rest[i] == "key";
                    end.hangup = rest[i] == "hangup";
                    // key and hangup take the next word as their time, and ++i steps over it so it
                    // is not read as another end. "key 25 maxtime" gives two entries: a key at 25
                    // tenths, then a run to maximum time.
                    if ((end.key || end.hangup) && i + 1 < rest.size())
                        end.tenths = std::atoi(rest[++i].c_str());
                    s.records.push_back(end);
                }
            } else if (keyword == "fail") {
                s.failing.insert(rest.begin(), rest.end());
            }
        }
    }
    return def;
}

// Under the lock: the definition as the file now holds it.
void Sync(Sim& s)
{
    const std::string path = DefinitionPath();
    std::string text;
    bool present = false;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            present = true;
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
        }
    }
    // The same text keeps the current definition, so queues already partly used are not refilled
    // by the reread that comes with nearly every call. Comparing presence as well tells a missing
    // file from an empty one.
    if (s.loaded && present == s.present && text == s.loadedText)
        return;
    s.loaded = true;
    s.present = present;
    s.loadedText = text;
    // Replaces every script at once, so a LineScript reference taken before a Sync must not be
    // used after it. Open channels stay, even if their board is no longer defined.
    s.def = Parse(text);
}

// Opens, appends and closes for each line, so a reader sees an entry once the call returns.
// Callers hold the lock, which keeps lines whole and in order. If the file cannot be opened the
// line is dropped and the operation goes on.
void RecordLine(const std::string& text)
{
    const std::string path = DefinitionPath();
    if (path.empty())
        return;
    if (FILE* f = std::fopen((path + ".record").c_str(), "a")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

LineScript& Script(Sim& s, const Channel& c)
{
    // Creates an empty script for a line the definition does not mention; such a line gets the
    // default outcomes.
    return s.def.lines[c.name];
}

// Call with the lock held. The pointer is good until the channel is erased, which can happen
// whenever the lock is released.
Channel* Find(Sim& s, int32_t ch)
{
    Sync(s);
    const auto it = s.channels.find(ch);
    return it == s.channels.end() ? nullptr : &it->second;
}

// True when the script refuses op, and then the channel already carries the error, so callers only
// return -1. The entry is not consumed: the operation fails each time until the definition
// changes.
bool Fails(Sim& s, Channel& c, const char* op)
{
    if (!Script(s, c).failing.count(op))
        return false;
    c.lastError = VB_ERR_FAILED;
    c.errorText = std::string("simulated failure of ") + op;
    return true;
}

const VbTermination* Condition(const VbTermination* list, uint32_t condition)
{
    // Reads at most 16 entries. The condition is tested before the end mark, so the last entry
    // counts too. A list shorter than 16 must carry VB_TPT_END, or the scan runs past it; a
    // cleared entry has type 0 and does not end the list.
    for (int i = 0; list && i < 16; ++i) {
        if (list[i].condition == condition)
            return &list[i];
        if (list[i].type == VB_TPT_END)
            break;
    }
    return nullptr;
}

// Waits while a test holds the channel (bounded); false when a stop ended it.
bool WaitHold(Sim& s, std::unique_lock<std::mutex>& lock, int32_t ch)
{
    Channel* c = Find(s, ch);
    if (!c || (!c->held && !s.holds.count(c->name)))
        return true;
    // Takes the name out, which makes a hold good for one operation; the next one on this channel
    // runs freely.
    s.holds.erase(c->name);
    c->held = true;
    c->waiting = true;
    c->stopped = false;
    // Wakes vbsim_wait_held, which looks for the waiting flag just set.
    s.changed.notify_all();
    // Gives up the lock while waiting, so stop, close and release can get in. The predicate looks
    // the channel up afresh each time, since vb_close may have erased it. After 30 seconds without
    // a release the operation carries on as if released.
    s.changed.wait_for(lock, std::chrono::seconds(30), [&] {
        Channel* now = Find(s, ch);
        return !now || !now->held;
    });
    // The earlier pointer may dangle after the wait. A closed channel yields false just like a
    // stop, so callers look the handle up again to tell the two apart.
    c = Find(s, ch);
    if (!c)
        return false;
    c->waiting = false;
    c->held = false;
    return !c->stopped;
}

// How a play ends by the line's script and the termination list.
int32_t PlayEnd(Sim& s, Channel& c, const VbTermination* list)
{
    LineScript& script = Script(s, c);
    std::string end = "end";
    if (!script.plays.empty()) {
        end = script.plays.front();
        script.plays.pop_front();
    }
    if (end == "digit" && Condition(list, VB_TC_MAXDIGITS))
        return VB_TM_MAXDIGITS;
    if (end == "hangup" && Condition(list, VB_TC_LOOPDROP))
        return VB_TM_LOOPDROP;
    if (end == "nonsilence" && Condition(list, VB_TC_NONSILENCE))
        return VB_TM_NONSILENCE;
    return VB_TM_ENDOFDATA;
}

long BytesPerSecond(const VbFormat& f)
{
    const long rate = f.sampling == 48 ? 6000 : f.sampling == 64 ? 8000 : 0;
    // Samples a second times bits, over 8: 6000 * 4 / 8 = 3000 bytes for 48 with 4 bits, 8000 for
    // 64 with 8 bits. Any other sampling gives 0, and so an empty recording.
    return rate * f.bitsPerSample / 8;
}

std::string FormatText(const VbFormat* f)
{
    char text[96];
    std::snprintf(text, sizeof text, "mode=0x%x format=%d sampling=%d bits=%d", f->mode, f->dataFormat, f->sampling,
                  f->bitsPerSample);
    return text;
}

// Stores the error for vb_lasterr and vb_errmsg and returns -1, so a caller can fail in one
// statement.
int32_t Refuse(Channel& c, int32_t error, const std::string& text)
{
    c.lastError = error;
    c.errorText = text;
    return -1;
}

// The bit to test against a digit-mask entry's length: '1' gives 0x2, '9' gives 0x200. Characters
// other than digits, star and pound share the bit 0x2000.
uint32_t KeyMask(char key)
{
    if (key >= '1' && key <= '9')
        return 1u << (key - '0');
    if (key == '0')
        return 0x400;
    if (key == '*')
        return VB_KEY_STAR;
    if (key == '#')
        return VB_KEY_POUND;
    return 0x2000;
}

} // namespace

VB_EXPORT int32_t vb_driver_check(void)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Sync(s);
    return s.present ? 0 : -1;
}

VB_EXPORT int32_t vb_tsf_status(void)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Sync(s);
    return s.def.tsf;
}

VB_EXPORT int32_t vb_open(const char* name)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Sync(s);
    const std::string n = name ? name : "";
    int board = 0;
    int channel = 0;
    char tail = 0;
    // Exactly two conversions must succeed: %c catches anything after the channel number, so
    // "dxxxB1C2x" gives 3 and is refused. The board must be in the definition and the channel from
    // 1 to 4.
    if (!s.present || std::sscanf(n.c_str(), "dxxxB%dC%d%c", &board, &channel, &tail) != 2 || channel < 1 ||
        channel > 4 || !s.def.boards.count(board))
        return -1;
    // The count test comes first so that the lookup does not add an empty script. No channel
    // exists yet, so a refusal leaves no last error to query.
    if (s.def.lines.count(n) && s.def.lines[n].failing.count("open"))
        return -1;
    const int32_t handle = s.nextHandle++;
    s.channels[handle].name = n;
    RecordLine(n + " open");
    return handle;
}

VB_EXPORT int32_t vb_close(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    RecordLine(c->name + " close");
    s.channels.erase(ch);
    // Wakes an operation held on this channel, which then finds the handle gone and returns.
    s.changed.notify_all();
    return 0;
}

VB_EXPORT int32_t vb_stop(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    // Acts only on an operation waiting on a hold. Otherwise nothing is running, and the stop
    // succeeds without affecting later operations.
    if (c->waiting) {
        c->held = false;
        c->stopped = true;
        s.changed.notify_all();
    }
    return 0;
}

VB_EXPORT int32_t vb_sethook(int32_t ch, int32_t state)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    if (Fails(s, *c, "hook"))
        return -1;
    c->hook = state;
    RecordLine(c->name + (state == VB_OFFHOOK ? " offhook" : " onhook"));
    return 0;
}

VB_EXPORT int32_t vb_clrdigbuf(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    // Only the scripted failure is looked at; the script's digits stay queued for later
    // collections.
    return Fails(s, *c, "clrdig") ? -1 : 0;
}

VB_EXPORT void vb_clrtpt(VbTermination* list, int32_t count)
{
    for (int32_t i = 0; list && i < count; ++i)
        list[i] = VbTermination{};
}

VB_EXPORT void vb_clrcap(VbCallAnalysis* cap)
{
    if (cap)
        *cap = VbCallAnalysis{};
}

VB_EXPORT int32_t vb_initcallp(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    return !c || Fails(s, *c, "initcallp") ? -1 : 0;
}

VB_EXPORT int32_t vb_deltones(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    return !c || Fails(s, *c, "deltones") ? -1 : 0;
}

VB_EXPORT int32_t vb_dial(int32_t ch, const char* digits, const VbCallAnalysis* cap, int32_t mode)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    const std::string number = digits ? digits : "";
    // A plain dial takes nothing from the scripted outcomes, which belong to analysed dials only.
    if (mode != VB_DIAL_ANALYSIS) {
        RecordLine(c->name + " dial " + number + " plain");
        return Fails(s, *c, "dial") ? -1 : 0;
    }
    char fields[128] = "";
    if (cap)
        std::snprintf(fields, sizeof fields, " rings=%d intflg=%d pamdspeed=%d pamdqtemp=%d", cap->field[1],
                      cap->field[22], cap->field[50], cap->field[51]);
    // Written before the failure check, so a dial that is scripted to fail still shows in the
    // record file.
    RecordLine(c->name + " dial " + number + " analysis" + fields);
    if (Fails(s, *c, "dial"))
        return -1;
    LineScript& script = Script(s, *c);
    std::pair<int32_t, int32_t> outcome{VB_CR_CONNECTED, 3};
    if (!script.dials.empty()) {
        outcome = script.dials.front();
        script.dials.pop_front();
    }
    // Only the word "error" or a negative number comes here. "caerror" is returned as VB_CR_ERROR,
    // an ordinary analysis result.
    if (outcome.first < 0)
        return Refuse(*c, VB_ERR_FAILED, "simulated dial error");
    c->connType = outcome.second;
    return outcome.first;
}

VB_EXPORT int32_t vb_conntype(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    return c ? c->connType : -1;
}

VB_EXPORT int32_t vb_linest(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    LineScript& script = Script(s, *c);
    if (script.status.empty())
        return 0;
    // With two scripted readings the calls use index 0, 1, 1 and so on, so the last one repeats.
    const size_t i = std::min(script.statusNext, script.status.size() - 1);
    ++script.statusNext;
    return script.status[i];
}

// Compares the script's ring count with the one asked for and takes no time over it: with "rings"
// at 2, a wait for 2 sets the hook state and returns 0, a wait for 3 fails at once with
// VB_ERR_TIMEOUT. A scripted ringError wins over both.
VB_EXPORT int32_t vb_wtring(int32_t ch, int32_t rings, int32_t hookState, int32_t timeout)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    if (rings <= 0 || timeout < -1)
        return Refuse(*c, VB_ERR_BADPARM, "bad parameter");
    if (!WaitHold(s, lock, ch))
        return Refuse(*Find(s, ch), VB_ERR_SYSTEM, "stopped");
    c = Find(s, ch);
    if (!c)
        return -1;
    const LineScript& script = Script(s, *c);
    RecordLine(c->name + " wait rings=" + std::to_string(rings) + " timeout=" + std::to_string(timeout));
    if (script.ringError)
        return Refuse(*c, script.ringError, "simulated wait error");
    if (script.rings < rings)
        return Refuse(*c, VB_ERR_TIMEOUT, "time-out");
    c->hook = hookState;
    return 0;
}

VB_EXPORT void vb_bldtone(VbTone* tone, int32_t freq1, int32_t freq2, int32_t amp1, int32_t amp2, int32_t duration)
{
    if (tone)
        *tone = VbTone{freq1, freq2, amp1, amp2, duration};
}

VB_EXPORT int32_t vb_playtone(int32_t ch, const VbTone* tone, const VbTermination* list)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c || !tone)
        return -1;
    if (Fails(s, *c, "play"))
        return -1;
    if (!WaitHold(s, lock, ch))
        return Find(s, ch) ? (Find(s, ch)->termination = VB_TM_USERSTOP, 0) : -1;
    c = Find(s, ch);
    if (!c)
        return -1;
    char text[128];
    std::snprintf(text, sizeof text, " tone %d %d %d %d %d", tone->freq1, tone->freq2, tone->amp1, tone->amp2,
                  tone->duration);
    RecordLine(c->name + text);
    c->termination = PlayEnd(s, *c, list);
    return 0;
}

VB_EXPORT int32_t vb_playfile(int32_t ch, const char* path, const VbFormat* format, const VbTermination* list)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c || !format)
        return -1;
    if (Fails(s, *c, "play"))
        return -1;
    // Opened at the end so that tellg gives the size. This comes before the hold, so a missing
    // file fails at once and leaves the hold for the next operation; a null path fails here too.
    std::ifstream in(path ? path : "", std::ios::binary | std::ios::ate);
    if (!in)
        return Refuse(*c, VB_ERR_FILE, "cannot open the file");
    const long long bytes = static_cast<long long>(in.tellg());
    if (!WaitHold(s, lock, ch))
        return Find(s, ch) ? (Find(s, ch)->termination = VB_TM_USERSTOP, 0) : -1;
    c = Find(s, ch);
    if (!c)
        return -1;
    RecordLine(c->name + " play " + path + " " + FormatText(format) + " bytes=" + std::to_string(bytes));
    c->termination = PlayEnd(s, *c, list);
    return 0;
}

VB_EXPORT int32_t vb_recordfile(int32_t ch, const char* path, const VbFormat* format, const VbTermination* list)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c || !format)
        return -1;
    if (Fails(s, *c, "record"))
        return -1;
    if (!WaitHold(s, lock, ch))
        return Find(s, ch) ? (Find(s, ch)->termination = VB_TM_USERSTOP, 0) : -1;
    c = Find(s, ch);
    if (!c)
        return -1;
    // Fetched only after the hold, since a definition reloaded during the wait would have replaced
    // the script.
    LineScript& script = Script(s, *c);
    RecordEnd end;
    if (!script.records.empty()) {
        end = script.records.front();
        script.records.pop_front();
    }
    const VbTermination* maxTime = Condition(list, VB_TC_MAXTIME);
    // A simulated recording lasts at most an hour.
    long tenths = maxTime ? std::min<long>(static_cast<long>(maxTime->length), kRecordTenthsMax) : 0;
    int32_t reason = VB_TM_MAXTIME;
    // A key or hangup counts only if the list asks for it and it comes strictly before the maximum
    // time. With a maximum of 50 and a key at 23, the recording lasts 23 tenths and ends with
    // VB_TM_DIGIT; at 50 the maximum time wins. Without a max-time entry the scripted time is used
    // as it is.
    if (end.key && Condition(list, VB_TC_DIGITMASK) && (!maxTime || end.tenths < tenths)) {
        tenths = end.tenths;
        reason = VB_TM_DIGIT;
    } else if (end.hangup && Condition(list, VB_TC_LOOPDROP) && (!maxTime || end.tenths < tenths)) {
        tenths = end.tenths;
        reason = VB_TM_LOOPDROP;
    }
    // Multiplied before dividing to keep the tenths: 3000 bytes a second for 23 tenths is 69000 /
    // 10 = 6900 bytes.
    const long long bytes = static_cast<long long>(BytesPerSecond(*format)) * tenths / 10;
    FILE* f = std::fopen(path ? path : "", "wb");
    if (!f)
        return Refuse(*c, VB_ERR_FILE, "cannot create the file");
    const char fill = format->bitsPerSample == 8 ? static_cast<char>(0xFF) : 0;
    const std::string block(4096, fill);
    bool ok = true;
    // Writes whole blocks and then the rest: 6900 bytes go out as 4096 and 2804. A length of 0
    // leaves an empty file.
    for (long long left = bytes; ok && left > 0; left -= static_cast<long long>(block.size()))
        ok = std::fwrite(block.data(), 1, static_cast<size_t>(std::min<long long>(left, 4096)), f) > 0;
    // fclose stands first so the file is closed even after a failed write, and its own result
    // counts because buffered data may only be written then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        return Refuse(*c, VB_ERR_FILE, "cannot write the file");
    RecordLine(c->name + " record " + path + " " + FormatText(format) + " bytes=" + std::to_string(bytes));
    c->termination = reason;
    return 0;
}

VB_EXPORT int32_t vb_getdig(int32_t ch, const VbTermination* list, char* out, int32_t size)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c || !out || size < 1)
        return -1;
    if (Fails(s, *c, "getdig"))
        return -1;
    if (!WaitHold(s, lock, ch)) {
        out[0] = '\0';
        return Find(s, ch) ? (Find(s, ch)->termination = VB_TM_USERSTOP, 0) : -1;
    }
    c = Find(s, ch);
    if (!c)
        return -1;
    const VbTermination* maxDigits = Condition(list, VB_TC_MAXDIGITS);
    const VbTermination* endKeys = Condition(list, VB_TC_DIGITMASK);
    // One place in out is kept for the closing zero, so size 5 allows 4 digits even if the list
    // asks for 10. Without a digit-count entry the buffer alone sets the limit.
    const long limit = std::min<long>(maxDigits ? static_cast<long>(maxDigits->length) : size - 1, size - 1);
    std::string& pending = Script(s, *c).digits;
    int32_t count = 0;
    int32_t reason = VB_TM_MAXTIME;
    // Takes keys until the limit, an end key or an empty queue, which ends as a time-out. With
    // "12#4" queued, a limit of 4 and pound in the mask, out gets "12#", the reason is VB_TM_DIGIT
    // and "4" waits for the next collection. The end key is stored and counted.
    while (true) {
        if (count >= limit) {
            reason = VB_TM_MAXDIGITS;
            break;
        }
        if (pending.empty())
            break;
        const char key = pending.front();
        pending.erase(0, 1);
        out[count++] = key;
        if (endKeys && (KeyMask(key) & endKeys->length)) {
            reason = VB_TM_DIGIT;
            break;
        }
    }
    out[count] = '\0';
    RecordLine(c->name + " digits " + std::string(out, static_cast<size_t>(count)));
    c->termination = reason;
    return count;
}

VB_EXPORT int32_t vb_termmsk(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    return c ? c->termination : -1;
}

VB_EXPORT const char* vb_boardname(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return "";
    // Board names are kept for the process: callers hold the pointer.
    static std::set<std::string>* names = new std::set<std::string>;
    // "dxxxB1C2" is cut at the C to "dxxxB1". Set elements do not move when others are added, so
    // pointers given out earlier stay good.
    return names->insert(c->name.substr(0, c->name.find('C'))).first->c_str();
}

VB_EXPORT int32_t vb_product(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    int board = 0;
    std::sscanf(c->name.c_str(), "dxxxB%d", &board);
    const auto it = s.def.boards.find(board);
    // 0 when the definition was changed after the open and no longer has this board.
    return it == s.def.boards.end() ? 0 : it->second;
}

VB_EXPORT int32_t vb_lasterr(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    return c ? c->lastError : VB_ERR_NOCHANNEL;
}

VB_EXPORT const char* vb_errmsg(int32_t ch)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Channel* c = Find(s, ch);
    static std::set<std::string>* texts = new std::set<std::string>;
    // Each distinct text is kept once and not removed, so the pointer outlives later errors and
    // even the channel.
    return texts->insert(c ? c->errorText : std::string("no such channel")).first->c_str();
}

VB_EXPORT int32_t vbsim_tts_refuses(const char* function)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    Sync(s);
    return function && s.def.ttsRefused.count(function) ? 1 : 0;
}

// Draws on the same queue of play ends as files and tones, so speech and plays on a line must be
// scripted in the order they run. The "play" failure is not checked here.
VB_EXPORT int32_t vbsim_speak(int32_t ch, const char* what, const VbTermination* list)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    Channel* c = Find(s, ch);
    if (!c)
        return -1;
    if (!WaitHold(s, lock, ch))
        return Find(s, ch) ? (Find(s, ch)->termination = VB_TM_USERSTOP, 0) : -1;
    c = Find(s, ch);
    if (!c)
        return -1;
    RecordLine(c->name + " speak " + (what ? what : ""));
    c->termination = PlayEnd(s, *c, list);
    return 0;
}

VB_EXPORT void vbsim_record(const char* text)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    RecordLine(text ? text : "");
}

// Works by name, so it can be set before the channel is opened. Holding twice before an operation
// meets it still holds only one.
VB_EXPORT void vbsim_hold(const char* name)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    s.holds.insert(name ? name : "");
}

VB_EXPORT int32_t vbsim_wait_held(const char* name, int32_t ms)
{
    Sim& s = S();
    std::unique_lock lock(s.lock);
    const std::string n = name ? name : "";
    // Waiting gives up the lock, which the operation needs to reach its hold. Returns 1 once it is
    // there and 0 after ms.
    return s.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& [handle, c] : s.channels) {
            if (c.name == n && c.waiting)
                return true;
        }
        return false;
    }) ? 1 : 0;
}

VB_EXPORT void vbsim_release(const char* name)
{
    Sim& s = S();
    std::lock_guard guard(s.lock);
    const std::string n = name ? name : "";
    // Also cancels a hold that no operation has met yet.
    s.holds.erase(n);
    for (auto& [handle, c] : s.channels) {
        if (c.name == n)
            c.held = false;
    }
    s.changed.notify_all();
}
