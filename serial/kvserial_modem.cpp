// The serial line library's second half: Hayes-command dialling, answering
// and hanging up of a modem on an open port, and the port journals (a hex
// dump or tagged raw bytes of every block read or written).
#include "basui/kvn_profile.h"
#include "log/trace.h"
#include "platform/key_store.h"
#include "serial/kvserial.h"
#include "serial/kvserial_port.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn::serial {

namespace {

// Modem states and results.
constexpr int kModemTimeout = 1;
constexpr int kModemConnected = 6;
constexpr int kModemNotResponding = 7;
constexpr int kModemDisconnected = 8;
// Stored as the state while ModemCall or ModemAnswer runs; both replace it with their result on
// every return after that point.
constexpr int kModemBusyDialling = 9;
constexpr int kModemNotOpen = 10;
constexpr int kModemNoCarrier = 13;
constexpr int kModemNoDialTone = 14;
constexpr int kModemBusy = 15;
constexpr int kModemNoAnswer = 16;

// Size of one read only; Drain repeats until the input is empty, so this does not limit how much
// is discarded.
constexpr int kDrainChunk = 900;
constexpr int kCommandPauseMs = 1000;
constexpr int kAnswerPauseMs = 5000;
constexpr int kHangupPauseMs = 2000;
// Pause between two looks at an idle line. Arriving data does not shorten it, so an answer may be
// noticed up to a second late; a cancel does end it early.
constexpr int kReadRoundMs = 1000;
// The modem's answer keeps its most recent characters: a CONNECT after a
// long echo or noise is still seen.
constexpr size_t kAnswerWindow = 256;

// Keeps the replaceable clock and sleep functions next to the lock that guards them.
struct TimingHolder {
    std::mutex lock;
    ModemTiming timing;
};

// A function-local static is built on first use and its initialisation is thread-safe, so it does
// not depend on the start-up order of other globals.
TimingHolder& Timing()
{
    static TimingHolder holder;
    return holder;
}

// Milliseconds from the replacement clock if one is set, else from the steady clock. Only
// differences between two calls mean anything.
int64_t NowMs()
{
    std::function<int64_t()> now;
    {
        std::lock_guard lock(Timing().lock);
        // Copied under the lock and called after it is released, so the function may itself call
        // SetModemTiming without blocking on this lock.
        now = Timing().timing.now;
    }
    if (now)
        return now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps ms unless the port is cancelled or closed first; false then.
bool SleepOnPort(PortRecord& record, uint64_t generation, int ms)
{
    std::function<void(int)> sleep;
    {
        std::lock_guard lock(Timing().lock);
        sleep = Timing().timing.sleep;
    }
    // A replacement sleep is not interrupted: the port is checked only before and after it.
    if (sleep) {
        if (!Cancelled(record, generation))
            sleep(ms);
        return !Cancelled(record, generation);
    }
    // The end time is fixed once, so a wake-up that turns out not to be a cancel does not lengthen
    // the pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Cancelled(record, generation)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        // The wake-up only ends the wait; the loop condition decides whether it was a cancel. It
        // is cleared so that the next round can wait again.
        if (record.wake.waitReadable(-1, static_cast<int>(left)) == Wakeup::WaitResult::Woken)
            record.wake.clear();
    }
    return false;
}

// The result of a wait that a cancel or a close ended.
int CancelledResult(PortRecord& record)
{
    // A cancel on a port that stays open gives the same 1 as a real time-out, so only the log
    // tells the two apart.
    return record.closed.load() ? kModemNotOpen : kModemTimeout;
}

// Discards old input before a command is sent. ModemCall and ModemAnswer take any input present
// after their pause as a sign of life, so leftovers would hide a silent modem.
void Drain(PortRecord& record)
{
    char buffer[kDrainChunk];
    while (record.line.InputBytes() > 0) {
        const ssize_t got = record.line.ReadSome(buffer, sizeof buffer);
        // Leaves on an error or an empty read, or the loop could spin while InputBytes still
        // reports data.
        if (got <= 0)
            break;
    }
}

// True only when every byte was accepted. The callers here ignore it: a first command that did not
// get out shows up as a modem that does not respond.
bool SendText(int port, const std::string& text)
{
    return CommPutStr(port, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// The result the answer text holds, 0 when none yet (searched in this order,
// so an answer holding both NO CARRIER and CONNECT is a connection).
int JudgeAnswer(const std::string& text)
{
    struct Word {
        const char* text;
        int result;
    };
    // The words are matched anywhere in the text, so "CONNECT 9600" gives 6. Text such as "OK" or
    // an echoed command matches nothing and the wait goes on.
    static constexpr Word kWords[] = {
        {"CONNECT", kModemConnected},       {"NO CARRIER", kModemNoCarrier}, {"BUSY", kModemBusy},
        {"NO DIAL TONE", kModemNoDialTone}, {"NO DIALTONE", kModemNoDialTone}, {"NO ANSWER", kModemNoAnswer},
        {"VOICE", kModemNoAnswer},
    };
    for (const Word& w : kWords)
        if (text.find(w.text) != std::string::npos)
            return w.result;
    return 0;
}

// Reads and judges the modem's answer; the result (also the state).
int ReadAnswer(CTrace& trace, PortRecord& record, uint64_t generation, int timeoutMs, const char* timeoutText)
{
    const int port = record.port;
    const int64_t start = NowMs();
    // Rounds to whole seconds: 1499 becomes 1, 1500 becomes 2. The test below needs the elapsed
    // seconds to exceed this, so 30000 ends the wait once 31 seconds have passed. The 64-bit cast
    // keeps the addition from overflowing near INT_MAX.
    const int64_t limitSeconds = (static_cast<int64_t>(timeoutMs) + 500) / 1000;
    // Lives across rounds, so a word that arrives in two pieces, "CONN" and then "ECT", is still
    // found.
    std::string text;
    for (;;) {
        if (Cancelled(record, generation)) {
            KVN_LOG(LOG_ERROR, "port: %d modem %s", port, "wait cancelled");
            return CancelledResult(record);
        }
        // With a timeoutMs of 0 or less there is no limit, and only an answer or a cancel ends the
        // wait.
        if (timeoutMs > 0 && (NowMs() - start) / 1000 > limitSeconds) {
            // timeoutText is used as the format itself, so it must take a %d and then a %s.
            KVN_LOG(LOG_ERROR, timeoutText, port, "timeout");
            return kModemTimeout;
        }
        if (record.line.InputBytes() <= 0) {
            SleepOnPort(record, generation, kReadRoundMs); // a cancel is seen at the top
            continue;
        }
        while (record.line.InputBytes() > 0) {
            unsigned char byte = 0;
            if (record.line.ReadSome(&byte, 1) != 1)
                break;
            // Control characters are dropped, line ends included, so "\r\nBUSY\r\n" is collected
            // as "BUSY".
            if (byte >= 0x20) {
                text.push_back(static_cast<char>(byte));
                if (text.size() > kAnswerWindow)
                    text.erase(0, text.size() - kAnswerWindow);
            }
        }
        KVN_LOG(LOG_STATE, "port: %d modem %s", port, text.c_str());
        if (const int result = JudgeAnswer(text); result != 0)
            return result;
    }
}

// ---- Journals ----

std::string Stamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char text[64];
    // The precision pads with zeros and the year is printed in full, as in "03/07/2025
    // 09:05:02:045 ". The trailing space belongs to the stamp, as callers append their text
    // directly.
    std::snprintf(text, sizeof text, "%2.2d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d:%3.3d ", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

// Writes as a text-mode stream does: every line end 0x0A becomes 0x0D 0x0A.
void WriteText(std::FILE* file, std::string_view bytes)
{
    size_t from = 0;
    while (from < bytes.size()) {
        const size_t lf = bytes.find('\n', from);
        const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        // Writes the run before a line feed in one piece: "a\nb" goes out as "a", 0x0D 0x0A, "b".
        // A 0x0D already present is kept, and zero bytes pass because lengths are used throughout.
        if (end > from)
            std::fwrite(bytes.data() + from, 1, end - from, file);
        if (lf == std::string_view::npos)
            break;
        std::fwrite("\r\n", 1, 2, file);
        from = lf + 1;
    }
}

const char* DirectionName(JournalDirection direction)
{
    switch (direction) {
    case JournalDirection::Input:
        return "INPUT";
    case JournalDirection::Output:
        return "OUTPUT";
    default:
        return "?????";
    }
}

char DirectionTag(JournalDirection direction)
{
    switch (direction) {
    case JournalDirection::Input:
        return 'I';
    case JournalDirection::Output:
        return 'O';
    default:
        return 'N';
    }
}

// Builds the dump of one block as a single text, each line opening with the same time stamp, and
// writes it through WriteText at the end. The caller holds the journal's lock.
void WriteHexBlock(std::FILE* file, int port, const char* block, int bytes, JournalDirection direction,
                   int64_t offset)
{
    const std::string stamp = Stamp();
    char line[160];
    std::snprintf(line, sizeof line, "%s %s:%s @ 0x%6x for %d bytes\n", "CommJournal",
                  ("COM" + std::to_string(port)).c_str(), DirectionName(direction), static_cast<unsigned>(offset),
                  bytes);
    std::string out = stamp + line;
    out += stamp + "        0 1 2 3 4 5 6 7 8 9 A B C D E F   0123456789ABCDEF\n";
    // Sixteen bytes per row: a block of 20 gives row 0x0000 with 16 bytes and row 0x0010 with the
    // remaining 4.
    for (int row = 0; row < bytes; row += 16) {
        const int count = std::min(16, bytes - row);
        std::string hex;
        std::string chars;
        for (int i = 0; i < count; ++i) {
            // Without the cast a byte above 0x7F could be negative, and would then print as
            // ffffff.. cut down to "ff".
            const auto byte = static_cast<unsigned char>(block[row + i]);
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
            chars.push_back(byte < 0x20 || byte > 0x7F ? '.' : static_cast<char>(byte));
        }
        // The hex column is padded to 32 characters, so the text column of a short last row still
        // lines up.
        std::snprintf(line, sizeof line, "0x%04x %-32s - %s\n", row, hex.c_str(), chars.c_str());
        out += stamp + line;
    }
    WriteText(file, out);
}

// Closes the journal; the caller holds its lock.
void StopLocked(PortJournal& journal)
{
    if (journal.file)
        std::fclose(journal.file);
    // Cleared so that a later stop or start does not close the same stream twice.
    journal.file = nullptr;
    journal.active = false;
    journal.kind = kJournalIo;
    journal.byteLimit = 0;
    journal.recordLimit = 0;
    journal.stopTime = 0;
}

// One auto-stop text into the journal's limits; anything unknown is ignored.
void ParseJournalAutoStop(PortJournal& journal, const char* text)
{
    if (!text)
        return;
    const std::string_view stop(text);
    // Reads a number with an optional capital K or M, both decimal: "64K" gives 64000 and "2M"
    // gives 2000000. Results beyond 32 bits are clamped, so "3000M" becomes 2147483647. Text
    // without a number gives 0, which means no limit.
    auto value = [](std::string_view v) {
        long long n = std::atoll(std::string(v).c_str());
        if (!v.empty() && v.back() == 'K')
            n *= 1000;
        else if (!v.empty() && v.back() == 'M')
            n *= 1000000;
        return static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
    };
    if (stop == "NONE")
        return;
    // The two MAX prefixes must be in capitals, while TIME= is accepted in any case. TIME counts
    // minutes from now: "TIME=30" sets a stop time 1800 seconds ahead.
    if (stop.starts_with("MAXRECS="))
        journal.recordLimit = value(stop.substr(8));
    else if (stop.starts_with("MAXBYTES="))
        journal.byteLimit = value(stop.substr(9));
    else if (stop.size() >= 5 && ::strncasecmp(text, "TIME=", 5) == 0)
        journal.stopTime = static_cast<int64_t>(std::time(nullptr)) + 60LL * std::atoll(text + 5);
}

// Lists only the limits that are set. MaxFileSize shows byteLimit, which CommJournal reduces by
// the data bytes of each block and not by what the dump or the tags add to the file.
std::string FirstLine(const PortJournal& journal, bool append)
{
    std::string line = Stamp() + "Journal Started:";
    line += std::string(" Record type: ") + (journal.kind == kJournalHex ? "HEX" : "IO");
    line += std::string(" File: ") + (append ? "Append" : "New");
    if (journal.byteLimit != 0)
        line += " MaxFileSize: " + std::to_string(journal.byteLimit) + " bytes";
    if (journal.recordLimit != 0)
        line += " MaxRecords: " + std::to_string(journal.recordLimit);
    if (journal.stopTime != 0) {
        const std::time_t when = static_cast<std::time_t>(journal.stopTime);
        std::tm tm{};
        ::localtime_r(&when, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
        line += std::string(" StopTime: ") + text;
    }
    return line + "\n";
}

// Returns a copy, so the settings lock is already free when callers go on to work with files.
std::string BaseDirectory()
{
    Library& lib = Lib();
    std::lock_guard lock(lib.settingsLock);
    return lib.baseDirectory;
}

// Creates <base>/JOURNALS (mode 0700) when it is missing.
void EnsureJournalFolder()
{
    // Without a base directory there is nothing to create. The result of mkdir is not looked at:
    // an existing folder is the normal case, and any other failure shows when the journal file is
    // opened.
    const std::string base = BaseDirectory();
    if (base.empty())
        return;
    ::mkdir((base + "/JOURNALS").c_str(), 0700);
}

std::string AutomaticJournalPath(int port)
{
    return BaseDirectory() + "/JOURNALS/COMPORT" + std::to_string(port) + ".JRN";
}

} // namespace

// Replaces both functions at once; an empty one brings back the real clock or the real sleep. A
// call already in progress finishes with the copy it took.
void SetModemTiming(ModemTiming timing)
{
    std::lock_guard lock(Timing().lock);
    Timing().timing = std::move(timing);
}

// Resets the modem, checks that it reacts, dials and waits for the outcome, which is both returned
// and stored for ModemStatus. It blocks the calling thread throughout.
int ModemCall(int port, const char* number, int timeoutMs)
{
    // Also declares the local trace object that is handed to ReadAnswer further down.
    KVN_TRACE(TRACE_MASK_SERIAL, "ModemCall");
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d not open", port);
        return kModemNotOpen;
    }
    // Taken before anything is sent, so a cancel at any later step is recognised by the pauses and
    // by ReadAnswer.
    const uint64_t generation = record->cancelGeneration.load();
    record->modemState = kModemBusyDialling;
    Drain(*record);
    // AT&F restores the modem's factory settings. Its reply also serves as the test that a modem
    // is there.
    SendText(port, "AT&F\r");
    if (!SleepOnPort(*record, generation, kCommandPauseMs))
        return record->modemState = CancelledResult(*record);
    if (record->line.InputBytes() <= 0) {
        KVN_LOG(LOG_ERROR, "port: %d modem %s", port, "not responding");
        return record->modemState = kModemNotResponding;
    }
    const std::string dial = number ? number : "";
    // A text that already begins with "at", in any case, is sent as a complete command. Otherwise
    // it is tone-dialled: "5551234" becomes "ATDT5551234". A null number sends a bare "ATDT".
    if (dial.size() >= 2 && ::strncasecmp(dial.c_str(), "at", 2) == 0)
        SendText(port, dial + "\r");
    else
        SendText(port, "ATDT" + dial + "\r");
    // The reply to AT&F has not been read yet and lands in the same answer text, where it matches
    // no result word.
    const int result = ReadAnswer(trace, *record, generation, timeoutMs, "port: %d %s!");
    record->modemState = result;
    return result;
}

// Follows the steps of ModemCall, but arms the modem and waits for a caller in place of dialling.
int ModemAnswer(int port, int timeoutMs)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "ModemAnswer");
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d not open", port);
        return kModemNotOpen;
    }
    const uint64_t generation = record->cancelGeneration.load();
    record->modemState = kModemBusyDialling;
    Drain(*record);
    // S0=2 makes the modem pick up by itself on the second ring. ModemDisconnect turns this off
    // again.
    SendText(port, "ATS0=2\r");
    if (!SleepOnPort(*record, generation, kAnswerPauseMs))
        return record->modemState = CancelledResult(*record);
    if (record->line.InputBytes() <= 0) {
        KVN_LOG(LOG_ERROR, "port: %d modem %s", port, "not responding");
        return record->modemState = kModemNotResponding;
    }
    const int result = ReadAnswer(trace, *record, generation, timeoutMs, "port: %d modem %s");
    record->modemState = result;
    return result;
}

// Not a plain query: when the carrier bit is missing and the port is not yet marked disconnected,
// it hangs up first, which takes about two seconds. Later calls then find state 8 and return at
// once.
int ModemStatus(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "ModemStatus");
    const PortPtr record = Find(port);
    if (!record)
        return kModemNotOpen;
    if (!(ReadLines(*record) & kSerialLineRlsd) && record->modemState.load() != kModemDisconnected)
        ModemDisconnect(port);
    // Read again here because ModemDisconnect may just have changed it.
    const int state = record->modemState.load();
    KVN_LOG(LOG_STATE, "port: %d ModemStatus returned %d", port, state);
    return state;
}

int ModemDisconnect(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "ModemDisconnect");
    // Only a number above the range gives -1; any other port without a record gives 10.
    if (port > KVSERIAL_MAXPORTS)
        return -1;
    const PortPtr record = Find(port);
    if (!record)
        return kModemNotOpen;
    const uint64_t generation = record->cancelGeneration.load();
    record->line.SetDtr(false);
    record->line.SetRts(false);
    // The result is ignored on purpose of order: a cancel only shortens the time the lines are
    // down, and they must be raised again and the command sent in either case.
    SleepOnPort(*record, generation, kHangupPauseMs);
    record->line.SetDtr(true);
    record->line.SetRts(true);
    // S0=0 switches automatic answering off and H0 puts the line on hook.
    SendText(port, "ATS0=0H0\r");
    record->modemState = kModemDisconnected;
    return kModemDisconnected;
}

int CommJournalStart(int port, const char* kind, char mode, const char* file, const char* stop1, const char* stop2)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommJournalStart");
    KVN_LOG(LOG_STATE, "Port: %d Type: %s FileInfo: %c FileName: %s AutoStop1: %s autoStop2: %s", port,
            kind ? kind : "", mode ? mode : ' ', file ? file : "", stop1 ? stop1 : "", stop2 ? stop2 : "");
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d Error: %s", port, "Port not open");
        return 1;
    }
    PortJournal& journal = record->journal;
    // Held to the end, so CommJournal cannot write a block before the heading or see half-set
    // limits.
    std::lock_guard lock(journal.lock);
    if (journal.active) {
        KVN_LOG(LOG_ERROR, "port: %d Error: %s", port, "Journal already active");
        return 8;
    }
    if (journal.file) { // left open by the old interface's stop
        std::fclose(journal.file);
        journal.file = nullptr;
    }
    EnsureJournalFolder();
    // Only a capital A appends; every other mode character empties an existing file.
    const bool append = mode == 'A';
    std::FILE* stream = nullptr;
    if (file && *file) {
        // What was typed on the line lands here, passwords included: the
        // file is the owner's alone.
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
        // Once fdopen succeeds the stream owns the descriptor and fclose releases it; only when it
        // fails must the descriptor be closed here.
        if (fd >= 0) {
            stream = ::fdopen(fd, append ? "a" : "w");
            if (!stream)
                ::close(fd);
        }
    }
    if (!stream) {
        KVN_LOG(LOG_ERROR, "port: %d Filename %s Error: %s", port, file ? file : "", "File did not open");
        return 7;
    }
    journal.file = stream;
    // Only the exact text "HEX" selects the dump; null or anything else gives tagged bytes.
    journal.kind = kind && std::strcmp(kind, "HEX") == 0 ? kJournalHex : kJournalIo;
    // Limits can survive from a journal that StopJournal merely paused, so they are cleared before
    // the new texts are read. Both texts may set different limits; for the same kind, the second
    // wins.
    journal.byteLimit = 0;
    journal.recordLimit = 0;
    journal.stopTime = 0;
    ParseJournalAutoStop(journal, stop1);
    ParseJournalAutoStop(journal, stop2);
    WriteText(stream, FirstLine(journal, append));
    std::fflush(stream);
    journal.active = true;
    return 0;
}

// Result 1 covers both a port that is not open and a journal that is not active. A journal paused
// by StopJournal counts as not active, so its file stays open.
int CommJournalStop(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommJournalStop");
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d Error: %s", port, "Port not open");
        return 1;
    }
    std::lock_guard lock(record->journal.lock);
    if (!record->journal.active) {
        KVN_LOG(LOG_ERROR, "port: %d Error: %s", port, "Journal not active");
        return 1;
    }
    StopLocked(record->journal);
    KVN_LOG(LOG_STATE, "port: %d Journal closed", port);
    return 0;
}

void CloseJournal(PortRecord& record)
{
    std::lock_guard lock(record.journal.lock);
    // Tests the file as well as the flag, which also closes a stream that StopJournal left open.
    if (record.journal.active || record.journal.file)
        StopLocked(record.journal);
}

// Writes one block to the active journal and then charges it against the limits, so the block that
// reaches a limit is still written whole.
void CommJournal(PortRecord& record, const char* block, int bytes, JournalDirection direction)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommJournal");
    // The block itself never reaches the log: it may hold a password.
    KVN_LOG(LOG_STATE, "port: %d bytes: %d Flag:%d", record.port, bytes, static_cast<int>(direction));
    if (bytes <= 0 || !block)
        return;
    PortJournal& journal = record.journal;
    std::lock_guard lock(journal.lock);
    if (!journal.active)
        return;
    // StartJournal can set the flag without any file having been opened.
    if (!journal.file) {
        KVN_LOG(LOG_ERROR, "Journal set, but no journal file open??");
        return;
    }
    if (journal.kind == kJournalHex) {
        // This is the position in the journal file where the dump begins, not a count of line
        // data. A failed ftell is shown as 0.
        const long offset = std::ftell(journal.file);
        WriteHexBlock(journal.file, record.port, block, bytes, direction, offset < 0 ? 0 : offset);
    } else {
        // Puts the direction before every byte: writing "AT" to the line is journalled as "OAOT",
        // reading "OK" as "IOIK".
        std::string pairs;
        pairs.reserve(static_cast<size_t>(bytes) * 2);
        for (int i = 0; i < bytes; ++i) {
            pairs.push_back(DirectionTag(direction));
            pairs.push_back(block[i]);
        }
        WriteText(journal.file, pairs);
    }
    // Hands each block to the system at once, so it is not lost in the stream's buffer if the
    // process ends abruptly.
    std::fflush(journal.file);

    bool stop = false;
    bool recordsLeft = false;
    // One call counts as one record, whatever its size.
    if (journal.recordLimit != 0) {
        if (--journal.recordLimit <= 0)
            stop = true;
        else
            recordsLeft = true;
    }
    // With a limit of 1000, two blocks of 600 leave 400 and then -200, and the journal stops after
    // the second. The stop time is consulted only when neither other limit is set, and only when a
    // block arrives, so an idle line keeps its journal open past that time.
    if (!stop && journal.byteLimit != 0) {
        journal.byteLimit -= bytes;
        if (journal.byteLimit <= 0)
            stop = true;
    } else if (!stop && !recordsLeft && journal.stopTime != 0 &&
               static_cast<int64_t>(std::time(nullptr)) >= journal.stopTime) {
        stop = true;
    }
    if (stop) {
        // The lock is already held here; CommJournalStop would try to take it a second time.
        StopLocked(journal);
        KVN_LOG(LOG_STATE, "port: %d Journal closed", record.port);
    }
}

// Starts a tagged journal in a fresh file if the key store names this port, else if the profile
// does. The key store is asked first and a match there ends the search.
void StartAutomaticJournal(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "StartAutomaticJournal");
    const std::string path = AutomaticJournalPath(port);
    std::string value;
    if (KeyStore::Instance().GetString(KeyRoot::Machine, KVN_PRODUCT_KEY, "ComJournal", value) &&
        std::atoi(value.c_str()) == port) {
        KVN_LOG(LOG_PRIORITY, "Start ComJournal (via registry) port %i file=%s", port, path.c_str());
        CommJournalStart(port, "IO", 'N', path.c_str(), "NONE", "NONE");
        return;
    }
    // Copied out so that the settings lock is released before CommJournalStart, which takes the
    // same lock through BaseDirectory.
    int profilePort = 0;
    {
        Library& lib = Lib();
        std::lock_guard lock(lib.settingsLock);
        if (lib.profile)
            profilePort = lib.profile->m_nJournalPort;
    }
    if (profilePort != 0 && profilePort == port) {
        KVN_LOG(LOG_PRIORITY, "Start ComJournal (via profile) port %i file=%s", port, path.c_str());
        CommJournalStart(port, "IO", 'N', path.c_str(), "NONE", "NONE");
    }
}

// Only sets the flag and opens nothing. After StopJournal it resumes the journal that
// CommJournalStart opened, with its kind and remaining limits.
int StartJournal(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "StartJournal");
    const PortPtr record = Find(port);
    if (!record)
        return -1;
    ::unlink(("COMPORT" + std::to_string(port) + ".JRN").c_str());
    std::lock_guard lock(record->journal.lock);
    record->journal.active = true;
    KVN_LOG(LOG_STATE, "port: %d returned", port);
    return 0;
}

// Pauses without closing: the stream, kind and limits stay until the journal is resumed, started
// anew or closed with CloseJournal.
int StopJournal(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "StopJournal");
    const PortPtr record = Find(port);
    if (!record)
        return -1;
    std::lock_guard lock(record->journal.lock);
    record->journal.active = false;
    KVN_LOG(LOG_STATE, "port: %d returned", port);
    return 0;
}

} // namespace kvn::serial
