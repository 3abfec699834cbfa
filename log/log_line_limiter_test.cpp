/*
 * Checks the limiter's counting on a clock that moves only when a test advances it, so each
 * minute's end is exact and no test waits. Most tests go through Rig, which collects the summary
 * texts instead of logging them, and compare them with texts built here by hand, so a change of
 * wording in the limiter fails them. The last two tests swap the process-wide limiter and must put
 * it back, or later tests would log through a destroyed one.
 */
#include "log/log_line_limiter.h"

#include "log/log_test_dir.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A limiter on a manual clock whose summary lines are kept.
struct Rig {
    explicit Rig(CLogLineLimiter::Budget budget)
        : limiter(budget, &clock, [this](const std::string& text) {
              std::lock_guard lock(m);
              summaries.push_back(text);
          })
    {
    }
    int Passed(std::string_view source, int tries, bool firstAlways = false)
    {
        int passed = 0;
        for (int i = 0; i < tries; ++i)
            passed += limiter.Allow(source, firstAlways) ? 1 : 0;
        return passed;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock(m);
        return std::exchange(summaries, {});
    }

    kvn::ManualClock clock;
    std::mutex m;
    std::vector<std::string> summaries;
    // Declared last so that it is built after, and destroyed before, the clock it refers to and
    // the members its writer uses.
    CLogLineLimiter limiter;
};

const std::string kA = "127.0.0.1";
const std::string kB = "127.0.0.2";
const std::string kC = "uid 1000";

std::string SourceLine(int count, const std::string& source)
{
    return std::to_string(count) + " lines caused by connections from " + source +
           " without a logon were left out of the log in the last minute";
}

std::string AllLine(int count)
{
    return std::to_string(count) +
           " lines caused by connections without a logon were left out of the log in the last minute, in all";
}

TEST(LogLineLimiter, BeyondTheBudgetsLinesAreCountedAndSummarisedOnceTheMinuteIsOver)
{
    Rig rig({3, 5});
    EXPECT_EQ(rig.Passed(kA, 10), 3); // its own budget
    EXPECT_EQ(rig.Passed(kB, 1), 1);
    // Four lines are written by now, so one more reaches the total of 5 and the other three are
    // held back by it.
    EXPECT_EQ(rig.Passed(kC, 4), 1); // the budget in all is used up
    EXPECT_EQ(rig.limiter.LeftOut(kA), 7u);
    EXPECT_EQ(rig.limiter.LeftOut(kC), 3u);
    EXPECT_EQ(rig.limiter.LeftOutInAll(), 10u);

    rig.clock.advance(59s);
    rig.limiter.Flush();
    EXPECT_TRUE(rig.Take().empty());
    // Still within the minute at 59 s, so this refusal is added: kA goes from 7 to 8 and the count
    // in all from 10 to 11.
    EXPECT_FALSE(rig.limiter.Allow(kA));

    rig.clock.advance(1s);
    rig.limiter.Flush();
    // One line for the source beyond its own budget, one for all; the
    // source held back only by the budget in all is told in all.
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{SourceLine(8, kA), AllLine(11)}));
    rig.limiter.Flush();
    EXPECT_TRUE(rig.Take().empty());

    // A new minute: each source has its budget again.
    EXPECT_EQ(rig.Passed(kA, 3), 3);
    // 3 + 2 lines fill the total of 5 exactly, so this minute leaves nothing out.
    EXPECT_EQ(rig.Passed(kC, 2), 2);
    rig.clock.advance(60s);
    rig.limiter.Flush();
    EXPECT_TRUE(rig.Take().empty()); // nothing left out, nothing to tell
}

TEST(LogLineLimiter, TheNextLineAfterTheMinuteWritesItsSummaryFirst)
{
    Rig rig({1, 100});
    EXPECT_EQ(rig.Passed(kA, 4), 1);
    rig.clock.advance(61s);
    // The minutes end before this line is counted, so the summaries hold only kA's 3 refused
    // lines, and kB starts a new minute.
    EXPECT_TRUE(rig.limiter.Allow(kB));
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{SourceLine(3, kA), AllLine(3)}));
}

TEST(LogLineLimiter, EachSourceCountsItsOwnMinute)
{
    Rig rig({2, 100});
    EXPECT_EQ(rig.Passed(kA, 3), 2);
    rig.clock.advance(30s);
    EXPECT_EQ(rig.Passed(kB, 3), 2);
    rig.clock.advance(30s);
    // kA's minute is over, kB's is not.
    EXPECT_EQ(rig.Passed(kA, 1), 1);
    // kB's minute runs from 30 s to 90 s, so its budget of 2 is still spent; this refusal makes 2
    // left out for kB.
    EXPECT_EQ(rig.Passed(kB, 1), 0);
    EXPECT_EQ(rig.Take(), (std::vector<std::string>{SourceLine(1, kA), AllLine(2)}));
    rig.clock.advance(30s);
    rig.limiter.Flush();
    // At 90 s only kB's minute is over. The one for all sources began again at 60 s, so its count
    // of 1 is not told yet.
    EXPECT_EQ(rig.Take(), std::vector<std::string>{SourceLine(2, kB)});
}

TEST(LogLineLimiter, FailedLogonsOfASourceAreWrittenWhateverOthersWrote)
{
    Rig rig({2, 3});
    EXPECT_EQ(rig.Passed(kA, 5), 2);
    EXPECT_EQ(rig.Passed(kB, 5), 1);
    // The budget in all is spent; a fresh source's first failed logons
    // still pass, up to its own budget.
    EXPECT_EQ(rig.Passed(kC, 5, true), 2);
    EXPECT_FALSE(rig.limiter.Allow("127.0.0.9"));
}

TEST(LogLineLimiter, SourcesBeyondThoseRememberedShareTheBudgetInAll)
{
    // The total leaves 10 lines once each remembered source has written its one, so the 20 tries
    // below split into 10 written and 10 left out.
    Rig rig({1, static_cast<int>(CLogLineLimiter::kMaxSources) + 10});
    for (size_t i = 0; i < CLogLineLimiter::kMaxSources; ++i)
        ASSERT_TRUE(rig.limiter.Allow("s" + std::to_string(i)));
    // Not remembered: only the budget in all counts for them.
    EXPECT_EQ(rig.Passed("another", 20), 10);
    EXPECT_EQ(rig.limiter.LeftOut("another"), 0u);
    EXPECT_EQ(rig.limiter.LeftOutInAll(), 10u);
    rig.clock.advance(60s);
    // The first try ends all the old minutes and frees their places. The source is now remembered,
    // and its own budget of 1 stops the second try.
    EXPECT_EQ(rig.Passed("another", 2), 1);
    EXPECT_EQ(rig.Take(), std::vector<std::string>{AllLine(10)});
}

TEST(LogLineLimiter, ThreadsTogetherGetTheBudgetExactly)
{
    // The budget per source is out of reach, so the total alone decides: 4 threads make 1600
    // tries, of which 500 pass and 1100 are left out. The clock stands still, so no minute can end
    // in between.
    Rig rig({1000000, 500});
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i)
                passed += rig.limiter.Allow("127.0.0." + std::to_string(t % 2)) ? 1 : 0;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), 500);
    EXPECT_EQ(rig.limiter.LeftOutInAll(), 1100u);
}

TEST(LogLineLimiter, TheProcessLimiterCanBeReplacedAndRestored)
{
    Rig rig({1, 1});
    CLogLineLimiter* own = &StrangerLineLimiter();
    EXPECT_EQ(ReplaceStrangerLineLimiter(&rig.limiter), nullptr);
    EXPECT_EQ(&StrangerLineLimiter(), &rig.limiter);
    EXPECT_EQ(ReplaceStrangerLineLimiter(nullptr), &rig.limiter);
    EXPECT_EQ(&StrangerLineLimiter(), own);
}

class LogLineLimiterInLog : public LogDirTest {};

TEST_F(LogLineLimiterInLog, StrangersLinesPassTheProcessLimiterAndItsSummaryIsAWarning)
{
    InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", 1020);
    kvn::ManualClock clock;
    // No writer is given, so the summaries take the default way into the program's log, which this
    // test reads back.
    CLogLineLimiter limiter({2, 100}, &clock);
    CLogLineLimiter* previous = ReplaceStrangerLineLimiter(&limiter);
    {
        KVN_TRACE(TRACE_MASK_SVRCOMM, "Test::Refuse");
        for (int i = 0; i < 5; ++i)
            KVN_LOG_STRANGER(kA, LOG_WARNING, "Connection %d from %s refused", i, kA.c_str());
        // A line the level leaves out costs no budget.
        KVN_LOG_STRANGER(kB, LOG_TRACE, "Traced only");
        KVN_LOG_STRANGER(kB, LOG_ERROR, "Refused %s", kB.c_str());
    }
    clock.advance(60s);
    limiter.Flush();
    // Put back before the first ASSERT, which would leave the function on failure with the process
    // still pointing at this local limiter.
    ReplaceStrangerLineLimiter(previous);
    std::vector<std::string> lines;
    for (const std::string& line : Lines(ReadAll("../logs/kvserver.log")))
        lines.push_back(AfterStamp(line));
    // Two of kA's five lines, one of kB's and two summaries.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("Connection 0 from 127.0.0.1 refused"), std::string::npos);
    EXPECT_NE(lines[1].find("Connection 1 from 127.0.0.1 refused"), std::string::npos);
    EXPECT_NE(lines[2].find("Refused 127.0.0.2"), std::string::npos);
    EXPECT_EQ(lines[3], "W " + SourceLine(3, kA));
    EXPECT_EQ(lines[4], "W " + AllLine(3));
}

} // namespace
