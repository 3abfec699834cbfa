/*
 * These tests write through CTrace scopes into real files under ../logs and check the text read
 * back. InstallLog gives each test the log that scopes find through s_pLogFile, at a chosen
 * threshold. Scopes stand in inner blocks, so that they have ended, with any Exiting line written,
 * before the file is read. The cases go from the gates that drop a line, through its layout,
 * escaping and time stamp, to plain, notify and resource lines, and end with several threads
 * writing while the log is recycled.
 */
#include "log/log_recycle.h"
#include "log/log_test_dir.h"
#include "log/trace.h"
#include "platform/server_zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

class Trace : public LogDirTest {};

constexpr uint32_t kInitial = LOG_INITIAL_THRESHOLD;
// Passes levels up to 1100 (LOG_VERBOSE) and stops 1101, as the table below shows.
const uint32_t kState = LogThresholdOfIndex(LOG_LEVEL_STATE);

// A line needs an active scope, which takes a shared bit in the two masks, and a level not above
// the threshold. The rows probe both sides of each limit: index 1 passes 50 and stops 1020, index
// 2 passes 1020.
TEST_F(Trace, LineWrittenByLevelThresholdAndMask)
{
    struct Case {
        uint32_t threshold;
        uint32_t logMask;
        uint32_t scopeMask;
        uint32_t level;
        bool written;
    };
    const Case cases[] = {
        // A newly opened program log: levels 10 to 40 only.
        {kInitial, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_PRIORITY, true},
        {kInitial, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_WARNING, true},
        {kInitial, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_INFO, true},
        {kInitial, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_NOTICE, false},
        {kInitial, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_TRACE_PLAIN, false},
        // CONFIG writes nothing; PRIORITY, ERROR and WARNING all messages.
        {LogThresholdOfIndex(0), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_PRIORITY, false},
        {LogThresholdOfIndex(1), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_NOTICE, true},
        {LogThresholdOfIndex(1), TRACE_MASK_ALL, TRACE_MASK_HOST, 1020, false},
        {LogThresholdOfIndex(2), TRACE_MASK_ALL, TRACE_MASK_HOST, 1020, true},
        {LogThresholdOfIndex(3), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_TRACE_PLAIN, false},
        {LogThresholdOfIndex(4), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_TRACE_PLAIN, true},
        {LogThresholdOfIndex(4), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_TRACE, false},
        {LogThresholdOfIndex(5), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_TRACE, true},
        {LogThresholdOfIndex(5), TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_STATE, false},
        {kState, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_STATE, true},
        {kState, TRACE_MASK_ALL, TRACE_MASK_HOST, LOG_VERBOSE, true},
        {kState, TRACE_MASK_ALL, TRACE_MASK_HOST, 1101, false},
        // The scope's component must be in the log's mask.
        {kState, TRACE_MASK_ACP | TRACE_MASK_USER, TRACE_MASK_HOST, LOG_PRIORITY, false},
        {kState, TRACE_MASK_ACP | TRACE_MASK_USER, TRACE_MASK_USER, LOG_PRIORITY, true},
        {kState, 0, TRACE_MASK_ALL, LOG_PRIORITY, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // The rows share one path, so each needs an emptied file; a marker left by an earlier row
        // would fail the rows that expect none.
        CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/gate.log", c.threshold);
        // The mask is set before the scope is made, because the constructor reads it just once.
        log.SetMask(c.logMask);
        {
            CTrace trace(__FILE__, __LINE__, __DATE__, __TIME__, c.scopeMask, "CGate::Run");
            trace.Log(__LINE__, c.level, "marker");
        }
        const std::string text = ReadAll("../logs/gate.log");
        EXPECT_EQ(text.find("marker") != std::string::npos, c.written) << text;
        // Entering and Exiting are written by an active scope at STATE only.
        const bool scopeLines = (c.logMask & c.scopeMask) != 0 && c.threshold == kState;
        EXPECT_EQ(text.find("] Entering\r\n") != std::string::npos, scopeLines);
        EXPECT_EQ(text.find("] Exiting\r\n") != std::string::npos, scopeLines);
    }
}

TEST_F(Trace, ActiveIsDecidedWhenTheScopeIsMade)
{
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/scope.log", kInitial);
    log.SetTrace(false);
    {
        // Made while tracing is off, this scope stays inactive for its whole life, and switching
        // tracing on afterwards does not wake it.
        KVN_TRACE(TRACE_MASK_HOST, "CScope::Late");
        log.SetTrace(true);
        KVN_LOG(LOG_ERROR, "late");
    }
    {
        KVN_TRACE(TRACE_MASK_HOST, "CScope::Early");
        // Enabled looks at the scope's own flag and the level, not at the log's trace switch, so
        // this scope goes on writing.
        log.SetTrace(false);
        KVN_LOG(LOG_ERROR, "early");
    }
    const std::string text = ReadAll("../logs/scope.log");
    EXPECT_EQ(text.find("late"), std::string::npos);
    EXPECT_NE(text.find("[ CScope::Early ] early\r\n"), std::string::npos);
}

TEST_F(Trace, ArgumentsAreNotEvaluatedAboveTheThreshold)
{
    InstallLog(LOGKIND_SERVER, "../logs/args.log", kInitial);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    KVN_TRACE(TRACE_MASK_HOST, "CArgs::Run");
    // KVN_LOG tests the level before it calls Log, so count() never runs here. A direct trace.Log
    // call would evaluate it even for a dropped line.
    KVN_LOG(LOG_TRACE, "%d", count());
    EXPECT_EQ(evaluated, 0);
    KVN_LOG(LOG_INFO, "%d", count());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(Trace, LineLayoutAndThreadIdPadding)
{
    // The padding puts ids of one to three digits in four columns; 4567 still gets one blank and
    // so takes five.
    const struct {
        uint32_t tid;
        const char* shown;
    } cases[] = {{7, "   7"}, {42, "  42"}, {123, " 123"}, {4567, " 4567"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tid);
        InstallLog(LOGKIND_SERVER, "../logs/layout.log", kInitial);
        {
            KVN_TRACE(TRACE_MASK_HOST, "CTest::Run");
            // Replaces the id the constructor took from the running thread. At this threshold no
            // Entering line has been written, so no line carries the real id.
            trace.m_nThreadId = c.tid;
            KVN_LOG(LOG_ERROR, "value %d", 7);
        }
        const std::string text = ReadAll("../logs/layout.log");
        EXPECT_EQ(AfterStamp(text), std::string("E") + c.shown + " [ CTest::Run ] value 7\r\n");
        // The stamp takes 22 characters, which puts the level letter at index 22 and needs at
        // least 23 characters.
        ASSERT_GE(text.size(), 23u);
        EXPECT_EQ(text[22], 'E');
    }
}

TEST_F(Trace, LongTextIsCutAndControlBytesEscaped)
{
    InstallLog(LOGKIND_SERVER, "../logs/cut.log", kInitial);
    {
        KVN_TRACE(TRACE_MASK_HOST, "CTest::Cut");
        // The text is cut at 1023 characters. With the room reserved for head and source line it
        // exceeds the 1536-byte stack buffer, so this line is built on the heap, while the short
        // one after it stays on the stack.
        KVN_LOG(LOG_INFO, "%s", std::string(2000, 'x').c_str());
        // Escape, CR, LF and 0x85 each become \xNN. With the line break escaped the message stays
        // on one line, which the count of three below relies on.
        KVN_LOG(LOG_INFO, "host said %s", "a\x1b[2Jb\r\nc\x85");
        KVN_LOG(LOG_INFO, "%s", std::string(1100, '\x01').c_str()); // the longest line there is
    }
    const auto lines = Lines(ReadAll("../logs/cut.log"));
    ASSERT_EQ(lines.size(), 3u);
    const std::string head = "[ CTest::Cut ] ";
    const size_t text = lines[0].find(head) + head.size();
    EXPECT_EQ(lines[0].substr(text), std::string(1023, 'x'));
    EXPECT_EQ(lines[1].substr(lines[1].find(head) + head.size()),
              "host said a\\x1B[2Jb\\x0D\\x0Ac\\x85");
    std::string escaped;
    for (int i = 0; i < 1023; ++i)
        escaped += "\\x01";
    // The cut comes before the escaping: 1100 control bytes are reduced to 1023, and each then
    // takes four characters, 4092 in all. No escape is split.
    EXPECT_EQ(lines[2].substr(lines[2].find(head) + head.size()), escaped);
}

TEST_F(Trace, VerboseLineIsFollowedBySourceLine)
{
    InstallLog(LOGKIND_SERVER, "../logs/verbose.log", kState);
    {
        // The constructor is called directly because KVN_TRACE would insert this file's own name
        // and build time, and the source line could not be compared with a fixed text.
        CTrace trace("host/session.cpp", 10, "May 16 2007", "08:47:58", TRACE_MASK_HOST,
                     "CSession::Run");
        // Entering was already written with the real thread id, so the check of the first line
        // leaves the id out and the later ones expect 12.
        trace.m_nThreadId = 12;
        trace.Log(321, LOG_VERBOSE, "detail");
    }
    const auto lines = Lines(ReadAll("../logs/verbose.log"));
    ASSERT_EQ(lines.size(), 4u); // Entering, the line, its source line, Exiting
    EXPECT_EQ(AfterStamp(lines[0]).substr(0, 1), "N");
    EXPECT_NE(lines[0].find(" [ CSession::Run ] Entering"), std::string::npos);
    EXPECT_EQ(AfterStamp(lines[1]), "V  12 [ CSession::Run ] detail");
    // The source line starts with a tab and has no stamp. It shows 321 from the Log call, not the
    // 10 given to the constructor.
    EXPECT_EQ(lines[2], "\thost/session.cpp (321) May 16 2007 08:47:58");
    EXPECT_EQ(AfterStamp(lines[3]), "X  12 [ CSession::Run ] Exiting");
}

// The time of a line's stamp ("mm/dd/yy hh:mm:ss"), read as UTC.
std::time_t StampAsUtc(const std::string& line)
{
    std::tm tm{};
    int year = 0;
    if (std::sscanf(line.c_str(), "%2d/%2d/%2d %2d:%2d:%2d", &tm.tm_mon, &tm.tm_mday, &year, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    // tm counts months from 0 and years from 1900, so "03" becomes 2 and a year shown as "24"
    // becomes 124.
    tm.tm_mon -= 1;
    tm.tm_year = 100 + year;
    // timegm ignores the process zone, so the result is the true time shifted by just the offset
    // the stamp was written with.
    return timegm(&tm);
}

TEST_F(Trace, StampsFollowTheZoneAScriptSets)
{
    // Resets the zone even when a failed ASSERT leaves the test early, so that later tests do not
    // inherit it.
    struct ZoneReset {
        ~ZoneReset() { kvn::ResetServerZone(); }
    } reset;
    InstallLog(LOGKIND_SERVER, "../logs/zone.log", kInitial);
    // East of UTC by 9:30, west by 5 hours, UTC: whatever the process zone,
    // the stamps show the offset set, minute for minute.
    const int32_t offsets[] = {-570, 300, 0};
    std::vector<std::pair<std::time_t, std::time_t>> spans;
    for (int32_t west : offsets) {
        kvn::SetServerZoneMinutesWest(west);
        EXPECT_EQ(kvn::ServerZoneMinutesWest(), west);
        // The system clock the stamps read, not time(), whose coarse clock
        // can still show the previous second.
        const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        {
            KVN_TRACE(TRACE_MASK_HOST, "CTest::Zone");
            KVN_LOG(LOG_ERROR, "zone %d", west);
        }
        const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // Local time is UTC less the minutes west: -570 moves the span 34200 seconds forward, 300
        // moves it 18000 back. The stamp must fall between the two clock readings, both ends
        // included.
        spans.emplace_back(before - west * 60, after - west * 60);
    }
    kvn::ResetServerZone();
    EXPECT_FALSE(kvn::ServerZoneIsSet());
    const auto lines = Lines(ReadAll("../logs/zone.log"));
    // An ASSERT, because the loop below uses the line's index for offsets and spans as well.
    ASSERT_EQ(lines.size(), std::size(offsets));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find("zone " + std::to_string(offsets[i])), std::string::npos);
        const std::time_t shown = StampAsUtc(lines[i]);
        EXPECT_GE(shown, spans[i].first);
        EXPECT_LE(shown, spans[i].second);
    }
}

// FormatNotifyLine takes a va_list, so a variadic function has to stand in between. The scope is
// inactive, which does not matter: that method asks only whether a notify log is set.
void WriteNotify(uint32_t level, const char* format, ...)
{
    CTrace trace;
    va_list args;
    va_start(args, format);
    trace.FormatNotifyLine(level, format, args);
    va_end(args);
}

TEST_F(Trace, PlainNotifyAndMessageLines)
{
    InstallLog(LOGKIND_SERVER, "../logs/plain.log", kInitial);
    s_pNotifyLogFile = new CLogFile(LOGKIND_NOTIFY);
    s_pNotifyLogFile->Open("../logs/notify.log", false);
    s_pNotifyLogFile->SetEnabled(true);
    {
        KVN_TRACE(TRACE_MASK_HOST, "CTest::Plain");
        trace.LogPlain(LOG_WARNING, "plain %d", 5);
        // LogPlain leaves out the id and name but still obeys the threshold, so this line is
        // dropped and the file ends up with two.
        trace.LogPlain(LOG_NOTICE, "above the threshold");
    }
    // The text goes in as the argument of "%s". Used as a format, its %s and %n would read
    // arguments that were never passed.
    KvnLogMessage("100% done %s %n");
    // The notify log takes every line, whatever the threshold (0 here).
    WriteNotify(LOG_NOTICE, "alarm %s", "ALRM1");

    const auto lines = Lines(ReadAll("../logs/plain.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterStamp(lines[0]), "W plain 5");
    EXPECT_EQ(AfterStamp(lines[1]), "P 100% done %s %n");
    const auto notify = Lines(ReadAll("../logs/notify.log"));
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(AfterStamp(notify[0]), "A alarm ALRM1");
}

TEST_F(Trace, ResourceLinesTakeTheirArgumentsInOrderAndNameAMissingEntry)
{
    InstallLog(LOGKIND_CLIENT, "../logs/resource.log", kState);
    // The lambda captures nothing, so it converts to the plain function pointer that
    // ResourceLookup is.
    CTrace::SetResourceLookup([](uint32_t id, std::string& text) {
        if (id != 6217)
            return false;
        text = "Read %2 then %1 (%3)";
        return true;
    });
    {
        KVN_TRACE(TRACE_MASK_CLIENT, "CRes::Run");
        // Two arguments meet three markers: %2 gives "second", %1 gives "first", and %3 has no
        // argument and leaves "()".
        trace.FormatResource(__LINE__, LOG_ERROR, 6217, {"first", "second"});
        trace.FormatResource(__LINE__, LOG_ERROR, 6218, {"x"});
        // Level 1101 is above the threshold, so FormatResource returns before it looks up the
        // entry.
        trace.FormatResource(__LINE__, 1101, 6217, {"above", "threshold"});
    }
    // The lookup is static and shared by all scopes, so it would otherwise stay set for later
    // tests.
    CTrace::SetResourceLookup(nullptr);
    const std::string text = ReadAll("../logs/resource.log");
    EXPECT_NE(text.find("[ CRes::Run ] Read second then first ()\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ CRes::Run ] Failed to load resource string.\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("above"), std::string::npos);
}

// The letter depends on the level alone, so no log is installed. 50 and 1050 share 'A', and a
// level without a case of its own gives 'U'.
TEST(TraceLetters, LetterOfEachLevel)
{
    const struct {
        uint32_t level;
        char letter;
    } cases[] = {
        {10, 'P'},   {20, 'E'},   {30, 'W'},   {40, 'I'},   {50, 'A'},   {1040, 'T'},
        {1050, 'A'}, {1060, 'N'}, {1070, 'X'}, {1080, 'S'}, {1100, 'V'}, {1010, 'U'},
        {1020, 'U'}, {1030, 'U'}, {0, 'U'},    {60, 'U'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogLevelLetter(c.level), c.letter) << c.level;
}

TEST_F(Trace, EightThreadsWriteWholeLinesAndARecycleLosesNone)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", kInitial);
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens its own scope, so its lines carry its own id. t is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([t, &written] {
            KVN_TRACE(TRACE_MASK_HOST, "CWriter::Run");
            for (int i = 0; i < kLines; ++i) {
                KVN_LOG(LOG_INFO, "writer %d line %d %s", t, i, std::string(40 + (i % 50), '0' + t).c_str());
                written.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Recycle once while the writers are busy.
    while (written.load() < kThreads * kLines / 3)
        std::this_thread::yield();
    // Runs once 4000 of the 12000 lines are out, so that both files get a share. EXPECT and not
    // ASSERT: leaving here would destroy threads not yet joined, which ends the process.
    EXPECT_TRUE(RecycleServerLog(s_pLogFile, ""));
    for (auto& th : threads)
        th.join();

    const auto before = Lines(ReadAll("../logs/kvserver.bak"));
    const auto after = Lines(ReadAll("../logs/kvserver.log"));
    EXPECT_FALSE(before.empty());
    EXPECT_FALSE(after.empty());
    // next[t] is the line number expected next from thread t. It carries over from the .bak file
    // to the new log, so the two must be read in that order.
    std::vector<int> next(kThreads, 0);
    for (const auto* part : {&before, &after}) {
        for (const std::string& l : *part) {
            // Rebuild the line from the numbers it shows; it must match whole.
            const std::string rest = AfterStamp(l);
            unsigned tid = 0;
            int t = -1;
            int i = -1;
            // A blank in a sscanf format matches any run of blanks, so the padding is not checked
            // here but by the rebuilt line below.
            ASSERT_EQ(std::sscanf(rest.c_str(), "I %u [ CWriter::Run ] writer %d line %d", &tid, &t, &i), 3) << l;
            // t is about to index next, so a number out of range has to stop the test.
            ASSERT_TRUE(t >= 0 && t < kThreads) << l;
            const char* pad = tid < 10 ? "   " : tid < 100 ? "  " : " ";
            EXPECT_EQ(rest, "I" + std::string(pad) + std::to_string(tid) + " [ CWriter::Run ] writer " +
                                std::to_string(t) + " line " + std::to_string(i) + " " +
                                std::string(40 + (i % 50), '0' + t));
            // A lost, repeated or swapped line shows as a jump in the numbers. Counting resumes
            // from the number seen, so one gap is not reported again for every later line.
            EXPECT_EQ(i, next[t]) << "thread " << t;
            next[t] = i + 1;
        }
    }
    // Lines missing at a thread's end leave no jump behind them; only this final count finds them.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t;
}

} // namespace
