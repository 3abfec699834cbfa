/*
 * Drives CLineHistory on a single thread through a fake session and a clock that moves only when a
 * test changes it. Rig::Write sets the current line and reports it as completed, while Read and
 * ReadAll fetch lines back as strings. As nothing is stored before a first read, most tests make
 * one early read just to create the ring.
 */
#include "host/line_history.h"

#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace {

class FakeLineSource : public ILineSource {
public:
    int GetLineColumns() const override { return m_nCols; }
    std::string GetCurrentLine() const override { return m_line; }
    std::string GetSessionName() const override { return "HOST1"; }
    int m_nCols = 80;
    std::string m_line;
};

// A session's history with a clock the test moves.
struct Rig {
    // The clock reads now at each call, so a test can change the time between two writes.
    Rig() : history(source, [this] { return now; }) {}
    void Write(const std::string& line)
    {
        source.m_line = line;
        history.NewLine();
    }
    void WriteMany(const std::string& prefix, int count)
    {
        for (int i = 1; i <= count; ++i)
            Write(prefix + std::to_string(i));
    }
    std::optional<std::string> Read(const void* reader)
    {
        // Room for the 80 characters a read returns at most, and the zero unit. It starts zeroed,
        // so the check below also holds when GetLine fails without writing to it.
        std::array<uint16_t, 81> dest{};
        if (!history.GetLine(reader, dest)) {
            EXPECT_EQ(dest[0], 0);
            return std::nullopt;
        }
        std::string text;
        for (size_t i = 0; i < dest.size() && dest[i] != 0; ++i)
            text += static_cast<char>(dest[i]);
        return text;
    }
    std::vector<std::string> ReadAll(const void* reader)
    {
        std::vector<std::string> lines;
        // An empty stored line would come back as an empty string, not nullopt, so it would not
        // end the loop.
        while (auto line = Read(reader))
            lines.push_back(*line);
        return lines;
    }
    FakeLineSource source;
    int64_t now = 1000;
    CLineHistory history;
};

// The addresses serve as keys, not the values, so each reader needs an object of its own.
const int kScript = 1; // reader keys
const int kOther = 2;

TEST(LineHistoryTest, NothingIsKeptBeforeTheFirstRead)
{
    kvn_test::LogCapture log;
    Rig rig;
    rig.history.AddReader(&kScript, rig.now);
    rig.Write("early");
    rig.source.m_line.clear(); // a completed line clears the current line
    EXPECT_FALSE(rig.history.IsEnabled());
    EXPECT_TRUE(log.Has("GetLine not enabled. Skipping"));
    // This read creates the ring, but "early" is gone, and the cleared current line gives it
    // nothing to store.
    EXPECT_EQ(rig.Read(&kScript), std::nullopt);
    EXPECT_TRUE(rig.history.IsEnabled());
    EXPECT_TRUE(log.Has("Created GetLine buffer for session: HOST1"));
    EXPECT_EQ(rig.history.GetLinesHeld(), 0);
}

TEST(LineHistoryTest, FirstReadStoresTheCurrentLine)
{
    Rig rig;
    rig.history.AddReader(&kScript, rig.now);
    rig.source.m_line = "READY";
    // The line is stamped 1000, the same second as the bind, and so counts as written since then.
    EXPECT_EQ(rig.Read(&kScript), "READY");
    EXPECT_EQ(rig.Read(&kScript), std::nullopt);
}

// Scripts that bind with lines already stored and read after new ones.
TEST(LineHistoryTest, ScriptReadsTheLinesWrittenSinceItBound)
{
    struct Case {
        const char* name;
        int before;     // lines stored before the script binds
        bool readFirst; // the script reads once before the new lines
        int after;      // lines stored after it bound
        size_t count;   // lines it then reads
        const char* first;
        const char* last;
    };
    // In the fourth case 1030 - 1024 = 6 new lines are overwritten, so reading starts at new7. In
    // the last, the ring ends up with 424 old and 600 new lines, and the walk back by time stamp
    // stops at the newest old one.
    const Case cases[] = {
        {"reads before any line", 0, true, 3, 3, "new1", "new3"},
        {"binds after 5 older lines", 5, false, 3, 3, "new1", "new3"},
        {"old lines only, then new ones", 5, true, 2, 2, "new1", "new2"},
        {"more new lines than the ring holds", 0, false, 1030, 1024, "new7", "new1030"},
        {"old lines pushed out of the ring", 600, false, 600, 600, "new1", "new600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.history.AddReader(&kOther, 0);
        rig.Read(&kOther); // makes the ring
        rig.WriteMany("old", c.before);
        // Old lines are stamped 1000 and the bind is at 1010. Without this step the stamps would
        // be equal and the old lines would be returned too.
        rig.now += 10;
        rig.history.AddReader(&kScript, rig.now);
        // With older lines held, this read places the script on the newest of them; with an empty
        // ring it leaves the script without a position. Both must lead to new1 next.
        if (c.readFirst) {
            EXPECT_EQ(rig.Read(&kScript), std::nullopt);
        }
        rig.WriteMany("new", c.after);
        const std::vector<std::string> lines = rig.ReadAll(&kScript);
        ASSERT_EQ(lines.size(), c.count);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(rig.history.GetLinesBehind(&kScript), 0);
        // Reading again after one more line gives exactly that line.
        rig.Write("one more");
        EXPECT_EQ(rig.ReadAll(&kScript), std::vector<std::string>{"one more"});
    }
}

TEST(LineHistoryTest, ScriptAWholeRingBehindLosesTheOverwrittenLine)
{
    kvn_test::LogCapture log;
    Rig rig;
    rig.history.AddReader(&kScript, rig.now);
    rig.source.m_line = "line0";
    EXPECT_EQ(rig.Read(&kScript), "line0"); // position at slot 0
    // These lines fill slots 1 to 1023 and then slot 0, whose line0 was already read, so the
    // script is exactly 1024 behind and has lost nothing.
    for (int i = 1; i <= 1024; ++i)
        rig.Write("line" + std::to_string(i));
    EXPECT_EQ(rig.history.GetLinesBehind(&kScript), 1024);
    EXPECT_FALSE(log.Has("lapped"));
    rig.Write("line1025"); // overwrites line1, the oldest unread
    EXPECT_TRUE(log.Has("GetLine queue full."));
    EXPECT_TRUE(log.Has("Rexx session lapped. Skipping line: line1"));
    EXPECT_EQ(rig.history.GetLinesBehind(&kScript), 1024);
    EXPECT_EQ(rig.history.GetLinesHeld(), 1024);
    const std::vector<std::string> lines = rig.ReadAll(&kScript);
    ASSERT_EQ(lines.size(), 1024u);
    // Line n lies in slot n % 1024, so reading runs from slot 2 up to 1023, then through slots 0
    // and 1.
    EXPECT_EQ(lines.front(), "line2");
    EXPECT_EQ(lines[1022], "line1024"); // the ring's last slot, then its first
    EXPECT_EQ(lines.back(), "line1025");
}

TEST(LineHistoryTest, ReadersKeepTheirOwnPositions)
{
    Rig rig;
    rig.history.AddReader(&kScript, rig.now);
    rig.history.AddReader(&kOther, rig.now);
    rig.Read(&kScript);
    rig.WriteMany("a", 3);
    EXPECT_EQ(rig.Read(&kScript), "a1");
    EXPECT_EQ(rig.ReadAll(&kOther), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(rig.ReadAll(&kScript), (std::vector<std::string>{"a2", "a3"}));
    const int unknown = 3;
    rig.Write("b");
    EXPECT_EQ(rig.Read(&unknown), std::nullopt);
    rig.history.RemoveReader(&kOther);
    // "b" is still held, but without a record there is no position to read from.
    EXPECT_EQ(rig.Read(&kOther), std::nullopt);
    EXPECT_EQ(rig.history.GetLinesBehind(&kOther), -1);
    EXPECT_EQ(rig.Read(&kScript), "b");
}

TEST(LineHistoryTest, LinesAreCutToTheRowAndTheReturnedWidth)
{
    struct Case {
        int cols;
        size_t lineLength;
        size_t returned;
    };
    // The row width cuts on storing, the limit of 80 on reading: 200 characters are stored as 132
    // and returned as 80.
    for (const Case& c : {Case{10, 25, 10}, Case{80, 80, 80}, Case{132, 132, 80}, Case{132, 200, 80}}) {
        SCOPED_TRACE(c.cols);
        Rig rig;
        // Must be set before the first read, which fixes the slot width.
        rig.source.m_nCols = c.cols;
        rig.history.AddReader(&kScript, rig.now);
        rig.Read(&kScript);
        rig.Write(std::string(c.lineLength, 'x'));
        const auto line = rig.Read(&kScript);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->size(), c.returned);
    }
}

} // namespace
