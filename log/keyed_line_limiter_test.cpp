/*
 * Checks the limiter's budgets, kinds, bounds and summary texts without waiting for real time.
 * Each test builds a Rig, whose limiter reads a manual clock and hands its summaries to a vector.
 * Passed sends a run of lines and returns how many were let through; EndMinute moves the clock,
 * flushes and takes the summaries out. The budgets are written as perKey, then total.
 */
#include "log/keyed_line_limiter.h"

#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Rig {
    Rig(CKeyedLineLimiter::Budget budget, CKeyedLineLimiter::Formatter format)
        : limiter(budget, std::move(format), &clock, [this](const std::string& text) {
              std::lock_guard lock(m);
              summaries.push_back(text);
          })
    {
    }
    int Passed(std::string_view key, std::string_view source, int tries, std::string_view kind = {})
    {
        int passed = 0;
        for (int i = 0; i < tries; ++i)
            passed += limiter.Allow(key, source, kind) ? 1 : 0;
        return passed;
    }
    std::vector<std::string> EndMinute()
    {
        // A whole minute is added whatever has passed already, so a minute that was started is
        // over at the Flush.
        clock.advance(CKeyedLineLimiter::kMinute);
        limiter.Flush();
        std::lock_guard lock(m);
        return std::exchange(summaries, {});
    }

    // The limiter stands last: it refers to the clock, and its writer uses the mutex and the
    // vector, so they must be built before it and destroyed after it.
    kvn::ManualClock clock;
    std::mutex m;
    std::vector<std::string> summaries;
    CKeyedLineLimiter limiter;
};

TEST(KeyedLineLimiter, FailedLogonsBeyondTheirBudgetsAreToldByIdWithTheirSources)
{
    // Three lines for ADMINISTRATOR, one for the empty key and one for OPER1 make the five in all,
    // so OPER1 is stopped with its own budget of three unspent.
    Rig rig({3, 5}, FailedLogonSummary);
    EXPECT_EQ(rig.Passed("ADMINISTRATOR", "10.0.0.1", 4), 3);
    EXPECT_EQ(rig.Passed("ADMINISTRATOR", "10.0.0.2", 2), 0);
    EXPECT_EQ(rig.Passed("", "10.0.0.3", 1), 1);
    EXPECT_EQ(rig.Passed("OPER1", "uid 1000", 3), 1); // the budget in all is spent
    EXPECT_EQ(rig.limiter.LeftOut("ADMINISTRATOR"), 3u);

    // One second short of the minute nothing may be told yet.
    rig.clock.advance(59s);
    rig.limiter.Flush();
    EXPECT_TRUE(rig.summaries.empty());
    const std::vector<std::string> lines = rig.EndMinute();
    const std::vector<std::string> expected = {
        "Failed logons left out of the log in the last minute for user id OPER1: 2 from 1 source(s): uid 1000 2",
        "Failed logons left out of the log in the last minute for user id ADMINISTRATOR: 3 from 2 source(s): "
        "10.0.0.2 2, 10.0.0.1 1",
    };
    // Each line is looked up by its text, so the order of the keys is not checked.
    EXPECT_EQ(lines.size(), 2u);
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    // A new minute: every budget is whole again, and a quiet minute says nothing.
    EXPECT_EQ(rig.Passed("ADMINISTRATOR", "10.0.0.1", 3), 3);
    EXPECT_TRUE(rig.EndMinute().empty());
}

TEST(KeyedLineLimiter, TheFirstOfEachKindIsWrittenBeyondTheUsersBudget)
{
    Rig rig({2, 0}, UserRefusalSummary);
    // The first line passes as a new kind, the second within the budget, and 8 are left out.
    EXPECT_EQ(rig.Passed("OPER1", {}, 10, "unknown target"), 2);
    // The new kind gets a third line past the budget of two; the other 4 make the 12 told below.
    // OPER2 loses nothing and gets no summary.
    EXPECT_EQ(rig.Passed("OPER1", {}, 5, "log level"), 1);
    EXPECT_EQ(rig.Passed("OPER2", {}, 2, "unknown target"), 2); // no budget in all
    EXPECT_EQ(rig.EndMinute(),
              std::vector<std::string>{
                  "Lines of refused requests left out of the log in the last minute for user OPER1: 12"});
}

TEST(KeyedLineLimiter, MemoryStaysBoundedAndKeysBeyondItAreStillTold)
{
    // One line a key, so ID0 has spent its budget once the loop has filled the key table.
    Rig rig({1, 0}, FailedLogonSummary);
    for (size_t i = 0; i < CKeyedLineLimiter::kMaxKeys; ++i)
        ASSERT_TRUE(rig.limiter.Allow("ID" + std::to_string(i), "10.0.0.1"));
    // Keys beyond the bound share one budget; their lines are not lost
    // silently.
    EXPECT_EQ(rig.Passed("LATE1", "10.0.0.9", 2) + rig.Passed("LATE2", "10.0.0.9", 1), 1);
    // Sources beyond the table in all are counted, not kept.
    for (size_t i = 0; i < CKeyedLineLimiter::kMaxSources + 5; ++i)
        rig.limiter.Allow("ID0", "s" + std::to_string(i));
    const std::vector<std::string> lines = rig.EndMinute();
    // ID0's summary: its head with 32 sources, 7 continuation lines, and the
    // overflow keys' line.
    ASSERT_EQ(lines.size(), CKeyedLineLimiter::kListedSources / CKeyedLineLimiter::kSourcesPerLine + 1);
    // ID0 keeps s0 to s19998; the last 6 of its 20005 sources find the table full, which gives the
    // "at least".
    const size_t kept = CKeyedLineLimiter::kMaxSources - 1; // 10.0.0.9 holds one place
    EXPECT_NE(lines[0].find("for user id ID0: " + std::to_string(CKeyedLineLimiter::kMaxSources + 5) +
                            " from at least " + std::to_string(kept) + " source(s): s0 1, s1 1"),
              std::string::npos)
        << lines[0];
    // 19999 - 256 + 1 = 19744, the 1 standing for the sources that were not kept.
    EXPECT_NE(lines[7].find("; and at least " + std::to_string(kept - CKeyedLineLimiter::kListedSources + 1) +
                            " further source(s)"),
              std::string::npos)
        << lines[7];
    EXPECT_EQ(lines.back(), "Failed logons left out of the log in the last minute for further user ids: 2 from 1 "
                            "source(s): 10.0.0.9 2");
}

// A guess hidden among decoys: the summary of the id names every source it
// left out, up to 256 (most lines first, 32 to a line, the continuation
// lines marked so), and counts the rest.
TEST(KeyedLineLimiter, AFailedLogonsSummaryNamesEachSourceItLeftOut)
{
    struct Case {
        const char* name;
        int sources;
        size_t lines;
        const char* tail;
    };
    const Case cases[] = {
        {"one line", 20, 1, nullptr},
        {"two lines", 33, 2, nullptr},
        {"300 sources", 300, 8, "; and 44 further source(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({1, 0}, FailedLogonSummary);
        ASSERT_TRUE(rig.limiter.Allow("ADMINISTRATOR", "10.9.9.9")); // the budget's one line
        // The guess tries twice, every decoy once.
        for (int i = 0; i < c.sources - 1; ++i)
            rig.limiter.Allow("ADMINISTRATOR", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        rig.limiter.Allow("ADMINISTRATOR", "10.9.9.9");
        rig.limiter.Allow("ADMINISTRATOR", "10.9.9.9");
        const std::vector<std::string> lines = rig.EndMinute();
        ASSERT_EQ(lines.size(), c.lines);
        const std::string head = "Failed logons left out of the log in the last minute for user id ADMINISTRATOR";
        EXPECT_EQ(lines[0].rfind(head + ": " + std::to_string(c.sources + 1) + " from " + std::to_string(c.sources) +
                                     " source(s): 10.9.9.9 2, 10.1.0.0 1,",
                                 0),
                  0u)
            << lines[0];
        std::string all;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                EXPECT_EQ(lines[i].rfind(head + " (continued): ", 0), 0u) << lines[i];
            all += lines[i] + "\n";
        }
        // The leading space keeps an entry from matching inside a longer address, and the digit
        // check keeps a count of 1 from matching 12. The newline after each line means there is a
        // character to look at.
        const auto named = [&all](const std::string& entry) {
            const size_t at = all.find(" " + entry);
            return at != std::string::npos && !std::isdigit(static_cast<unsigned char>(all[at + entry.size() + 1]));
        };
        // The guess takes one of the 256 places, leaving 255; of 299 decoys 44 are then unnamed,
        // as the tail says.
        const int decoysNamed = std::min(c.sources - 1, 255);
        for (int i = 0; i < c.sources - 1; ++i) {
            const std::string entry = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " 1";
            EXPECT_EQ(named(entry), i < decoysNamed) << entry;
        }
        if (c.tail)
            EXPECT_TRUE(lines.back().ends_with(c.tail)) << lines.back();
        else
            EXPECT_EQ(lines.back().find("further"), std::string::npos) << lines.back();
    }
}

} // namespace
