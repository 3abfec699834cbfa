#include "log/log_file.h"
#include "log/log_recycle.h"
#include "log/log_test_dir.h"
#include "platform/fake/manual_clock.h"
#include "platform/testing/file_size_limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class LogFile : public LogDirTest {};

TEST(LogFileSettings, SizeAndIntervalRanges)
{
    const struct {
        int32_t value;
        bool sizeOk;
        bool intervalOk;
    } cases[] = {{-1, false, false}, {0, false, false}, {1, true, true},   {365, true, true},
                 {366, true, false}, {500, true, false}, {501, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CLogFile log;
        EXPECT_EQ(log.SetMaxSize(c.value), c.sizeOk);
        EXPECT_EQ(log.m_nMaxSizeMb, c.sizeOk ? c.value : 50);
        EXPECT_EQ(log.m_nMaxSizeBytes, c.sizeOk ? c.value << 20 : 52428800);
        EXPECT_EQ(log.SetRecycleInterval(c.value), c.intervalOk);
        EXPECT_EQ(log.m_nRecycleDays, c.intervalOk ? c.value : 7);
    }
    CLogFile log;
    log.SetMaxSize(500);
    EXPECT_EQ(log.m_nMaxSizeBytes, 524288000);
}

TEST(LogFileSettings, RecycleCountdown)
{
    CLogFile log;
    for (int expected : {6, 5, 4, 3, 2, 1, 0, 6, 5})
        EXPECT_EQ(log.CountDownRecycleDays(), expected);
    log.SetRecycleInterval(1);
    log.ResetRecycleCountdown();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(log.CountDownRecycleDays(), 0);
}

TEST(LogFileSettings, LevelIndexAndMapping)
{
    CLogFile log;
    const uint32_t thresholds[] = {0, 1010, 1020, 1030, 1040, 1050, 1100};
    for (int i = 0; i <= 6; ++i) {
        log.SetLevel(i);
        EXPECT_EQ(log.GetLevel(), thresholds[i]);
    }
    // An index outside the table keeps the level.
    for (int bad : {-1, 7, 9, 1 << 30}) {
        log.SetLevel(bad);
        EXPECT_EQ(log.GetLevel(), 1100u) << bad;
    }
    const struct {
        uint32_t threshold;
        int index;
    } map[] = {{1010, 1}, {1020, 2}, {1030, 3}, {1040, 4}, {1050, 5}, {1100, 6}, {0, 2}, {40, 2}, {1101, 2}};
    for (const auto& m : map)
        EXPECT_EQ(MapLogLevel(m.threshold), m.index) << m.threshold;
}

TEST(LogFileSettings, EnabledAndTraceSwitches)
{
    CLogFile log;
    EXPECT_FALSE(log.SetTrace(true)); // disabled
    EXPECT_FALSE(log.m_bTrace);
    log.SetEnabled(true);
    EXPECT_FALSE(log.m_bTrace);
    EXPECT_TRUE(log.SetTrace(true));
    log.SetEnabled(false);
    EXPECT_FALSE(log.m_bTrace);
}

TEST_F(LogFile, OpenCloseAndAppend)
{
    CLogFile log(LOGKIND_PDI);
    EXPECT_THROW(log.Open("../nofolder/a.log", true), std::system_error);
    EXPECT_FALSE(log.Close());
    // Keeping the contents of a missing file makes it.
    ASSERT_TRUE(log.Open("../logs/missing.log", true));
    EXPECT_EQ(log.m_nBytesWritten, 0);
    EXPECT_TRUE(log.Close());
    EXPECT_TRUE(std::filesystem::exists("../logs/missing.log"));
    ASSERT_TRUE(log.Open("../logs/a.log", false));
    log.SetEnabled(true);
    log.Write("first\r\n", 7);
    EXPECT_FALSE(log.Open("../logs/b.log", false)); // already open
    EXPECT_FALSE(std::filesystem::exists("../logs/b.log"));
    log.Write("second\r\n", 8);
    EXPECT_EQ(log.m_nBytesWritten, 15);
    EXPECT_TRUE(log.Close());
    EXPECT_FALSE(log.m_bEnabled);
    EXPECT_FALSE(log.Close());

    ASSERT_TRUE(log.Open("../logs/a.log", true));
    EXPECT_EQ(log.m_nBytesWritten, 15);
    log.SetEnabled(true);
    log.Write("third\r\n", 7);
    log.Close();
    EXPECT_EQ(ReadAll("../logs/a.log"), "first\r\nsecond\r\nthird\r\n");

    ASSERT_TRUE(log.Open("../logs/a.log", false));
    EXPECT_EQ(log.m_nBytesWritten, 0);
    log.Close();
    EXPECT_EQ(ReadAll("../logs/a.log"), "");
}

// Two writers of one file, the second emptying it as it opens (two programs
// on one log): every line goes to the file's end, so the first writer's
// later lines leave no hole of NUL bytes where its old end was.
TEST_F(LogFile, AWriterWhoseFileWasEmptiedBesideItLeavesNoHole)
{
    CLogFile first(LOGKIND_CLIENT);
    ASSERT_TRUE(first.Open("../logs/shared.log", false));
    first.SetEnabled(true);
    for (int i = 0; i < 20; ++i)
        first.Write("first writer's early line\r\n", 27);
    CLogFile second(LOGKIND_CLIENT);
    ASSERT_TRUE(second.Open("../logs/shared.log", false));
    second.SetEnabled(true);
    second.Write("second writer's line\r\n", 22);
    first.Write("first writer's late line\r\n", 26);
    EXPECT_EQ(ReadAll("../logs/shared.log"), "second writer's line\r\nfirst writer's late line\r\n");
}

// A file whose last line has no end (its writer could not finish it) gets
// one before the next line, whether it is appended to at open or after a
// failed write.
TEST_F(LogFile, AnAppendedFileWithACutLastLineGetsItsEndFirst)
{
    WriteFile("../logs/cut.log", "whole\r\ncut sh");
    CLogFile log(LOGKIND_NOTIFY);
    ASSERT_TRUE(log.Open("../logs/cut.log", true));
    log.SetEnabled(true);
    log.Write("next\r\n", 6);
    log.Write("after\r\n", 7);
    EXPECT_EQ(ReadAll("../logs/cut.log"), "whole\r\ncut sh\r\nnext\r\nafter\r\n");
}

// The file's lock: a second open of a locked log is refused and changes
// nothing; a roll-over of the locked log empties the file in place and keeps
// the lock; the lock goes with the closed file.
TEST_F(LogFile, ALockedLogKeepsItsFileToItselfUntilItCloses)
{
    const std::string path = "../logs/locked.log";
    WriteFile(path, "earlier\r\n");
    CLogFile holder(LOGKIND_CLIENT);
    ASSERT_TRUE(holder.OpenLocked(path));
    EXPECT_EQ(holder.m_nBytesWritten, 9);
    holder.SetEnabled(true);
    holder.Write("held\r\n", 6);

    CLogFile other(LOGKIND_CLIENT);
    EXPECT_FALSE(other.OpenLocked(path));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(ReadAll(path), "earlier\r\nheld\r\n");

    ASSERT_TRUE(RecycleClientLog(&holder));
    EXPECT_EQ(ReadAll("../logs/locked.bak"), "earlier\r\nheld\r\n");
    holder.Write("after the recycle\r\n", 19);
    EXPECT_EQ(ReadAll(path), "after the recycle\r\n");
    EXPECT_FALSE(other.OpenLocked(path));

    holder.Close();
    ASSERT_TRUE(other.OpenLocked(path));
    EXPECT_EQ(other.m_nBytesWritten, 19);
}

// A device that never takes a byte: the log stays enabled and tracing, and
// counts what it could not write.
TEST_F(LogFile, AFailedWriteKeepsTheLogEnabledAndCountsTheLine)
{
    CLogFile log(LOGKIND_PDI);
    ASSERT_TRUE(log.Open("/dev/full", false));
    log.SetEnabled(true);
    log.SetTrace(true);
    log.Write("line\r\n", 6);
    log.Write("line\r\n", 6);
    EXPECT_TRUE(log.m_bEnabled);
    EXPECT_TRUE(log.m_bTrace);
    EXPECT_EQ(log.m_nBytesWritten, 0);
    EXPECT_EQ(log.GetLinesLost(), 2u);
}

// Writes that fail (the file may not grow, as on a full disk) are counted;
// for ten seconds after a failure the lines are only counted, then the next
// line tries the file again and, once it takes lines, the log says how many
// were lost before that line. A line the failure cut is ended first.
TEST_F(LogFile, LinesLostToFailedWritesAreToldOnceTheFileTakesLinesAgain)
{
    const struct {
        const char* name;
        long long room; // bytes the file may still grow by
        const char* cut; // what reached the file of the failing line
    } cases[] = {{"no room at all", 0, ""}, {"room for part of a line", 4, "fail"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvn::ManualClock clock;
        CLogFile log(LOGKIND_SERVER);
        log.SetClock(clock);
        ASSERT_TRUE(log.Open("../logs/kvserver.log", false));
        log.SetEnabled(true);
        log.SetTrace(true);
        log.Write("before\r\n", 8);
        {
            kvn_test::FileSizeLimit limit;
            ASSERT_TRUE(limit.Limit(8 + c.room));
            log.Write("failing line\r\n", 14);
            log.Write("counted\r\n", 9);
            limit.Lift();
            // Room again, but the pause is not over: counted, not tried.
            clock.advance(std::chrono::milliseconds(9999));
            log.Write("counted\r\n", 9);
            EXPECT_EQ(log.GetLinesLost(), 3u);
            EXPECT_TRUE(log.m_bEnabled);
            EXPECT_TRUE(log.m_bTrace);
        }
        clock.advance(std::chrono::milliseconds(1));
        log.Write("after\r\n", 7);
        log.Write("more\r\n", 6);
        EXPECT_EQ(log.GetLinesLost(), 0u);
        const std::string text = ReadAll("../logs/kvserver.log");
        EXPECT_EQ(log.m_nBytesWritten, static_cast<int32_t>(text.size()));
        const std::string head = std::string("before\r\n") + c.cut + (*c.cut ? "\r\n" : "");
        ASSERT_EQ(text.substr(0, head.size()), head) << text;
        const auto lines = Lines(text.substr(head.size()));
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_EQ(AfterStamp(lines[0]), "W Writing to this log failed (File too large): 3 lines were lost.");
        EXPECT_EQ(lines[1], "after");
        EXPECT_EQ(lines[2], "more");
        log.Close();
    }
}

// A log whose new file cannot be made after a recycle counts its lines and
// makes the file with a later write.
TEST_F(LogFile, ANewFileThatCannotBeMadeIsMadeByALaterWrite)
{
    kvn::ManualClock clock;
    std::filesystem::create_directory("../logs/sub");
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/sub/kvserver.log", LOG_INITIAL_THRESHOLD);
    log.SetClock(clock);
    log.Write("first\r\n", 7);
    std::filesystem::remove_all("../logs/sub");
    EXPECT_FALSE(log.Restart("../logs/sub/kvserver.log"));
    log.Write("lost\r\n", 6);
    std::filesystem::create_directory("../logs/sub");
    log.Write("lost\r\n", 6); // within the pause
    clock.advance(CLogFile::kRetryPause);
    log.Write("found\r\n", 7);
    const auto lines = Lines(ReadAll("../logs/sub/kvserver.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterStamp(lines[0]), "W Writing to this log failed (No such file or directory): 2 lines were lost.");
    EXPECT_EQ(lines[1], "found");
    EXPECT_TRUE(log.m_bEnabled);
}

// A log that every line must reach counts the lines that find it disabled
// and tells them once it writes again; a plain Write does not count them.
TEST_F(LogFile, LinesThatFindTheLogDisabledAreCountedWhereEveryLineMatters)
{
    CLogFile log(LOGKIND_NONE);
    log.SetNoteLineMaker([](const char* text) { return std::string("note: ") + text + "\r\n"; });
    ASSERT_TRUE(log.Open("../logs/msgclect.log", false));
    log.SetEnabled(true);
    EXPECT_TRUE(log.WriteOrCountLost("one\r\n", 5));
    log.SetEnabled(false);
    log.Write("not counted\r\n", 13);
    EXPECT_FALSE(log.WriteOrCountLost("two\r\n", 5));
    EXPECT_FALSE(log.WriteOrCountLost("three\r\n", 7));
    log.SetEnabled(true);
    EXPECT_TRUE(log.WriteOrCountLost("four\r\n", 6));
    EXPECT_EQ(ReadAll("../logs/msgclect.log"), "one\r\nnote: This log was not available: 2 lines were lost.\r\nfour\r\n");
}

// Writes 1,048,576 bytes exactly (no roll-over yet), then one more line.
void FillPastOneMegabyte(CLogFile& log)
{
    const std::string line = std::string(1022, 'a') + "\r\n";
    for (int i = 0; i < 1024; ++i)
        log.Write(line.data(), line.size());
    ASSERT_EQ(log.m_nBytesWritten, 1048576);
    log.Write("last line\r\n", 11);
}

const char kNotice[] = "KV00101  Server log recycle size exceeded. Recycling log.";

TEST_F(LogFile, ServerAndClientLogsRollOverAtTheirMaximum)
{
    const struct {
        int32_t kind;
        const char* path;
        const char* bak;
        const char* who;
    } cases[] = {
        {LOGKIND_SERVER, "../logs/kvserver.log", "../logs/kvserver.bak", "Server"},
        {LOGKIND_CLIENT, "../logs/kvclient.log", "../logs/kvclient.bak", "Client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        CLogFile& log = InstallLog(c.kind, c.path, LOG_INITIAL_THRESHOLD);
        ASSERT_TRUE(log.SetMaxSize(1));
        FillPastOneMegabyte(log);

        const std::string old = ReadAll(c.bak);
        EXPECT_EQ(old.size(), 1048576u + 11 + sizeof kNotice - 1);
        EXPECT_EQ(old.substr(1048576), std::string("last line\r\n") + kNotice);

        const auto banner = Lines(ReadAll(c.path));
        ASSERT_EQ(banner.size(), 5u);
        const std::string who = c.who;
        EXPECT_EQ(banner[0], std::string(80, '*'));
        EXPECT_EQ(banner[1], "KORVANE " + who + " ProductVersion: 1, 0, 0, 121");
        EXPECT_EQ(banner[2], "KORVANE " + who + " FileVersion:    10121");
        EXPECT_EQ(banner[3].rfind("KORVANE " + who + " Compile Date:   ", 0), 0u) << banner[3];
        EXPECT_EQ(banner[4], std::string(80, '*'));
        EXPECT_EQ(log.m_nBytesWritten, 0);
        EXPECT_TRUE(log.m_bEnabled);
        EXPECT_TRUE(log.m_bTrace);
    }
}

TEST_F(LogFile, OtherKindsGrowPastTheirMaximum)
{
    for (int32_t kind : {LOGKIND_PDI, LOGKIND_SERVICE, LOGKIND_SVCMGR, LOGKIND_NOTIFY}) {
        SCOPED_TRACE(kind);
        CLogFile& log = InstallLog(kind, "../logs/other.log", LOG_INITIAL_THRESHOLD);
        log.SetMaxSize(1);
        FillPastOneMegabyte(log);
        EXPECT_EQ(GetLogFileSize("../logs/other.log"), 1048576 + 11);
        EXPECT_FALSE(std::filesystem::exists("../logs/other.bak"));
    }
}

// The Message Collector log moves to msgclect.bak (the one older file) and
// starts again empty, without notice or banner; a second roll replaces the
// older file. Without roll settings no stamped copy is made or removed.
TEST_F(LogFile, McLogRollsIntoItsBakAtItsMaximum)
{
    const std::string stamped = "../logs/msgclect.20200101-000000.bak";
    WriteFile(stamped, "kept\r\n");
    CLogFile& log = InstallLog(LOGKIND_NONE, "../logs/msgclect.log", LOG_INITIAL_THRESHOLD);
    ASSERT_TRUE(log.SetMaxSize(1));
    FillPastOneMegabyte(log);
    EXPECT_EQ(GetLogFileSize("../logs/msgclect.bak"), 1048576 + 11);
    EXPECT_EQ(ReadAll("../logs/msgclect.bak").substr(1048576), "last line\r\n");
    EXPECT_EQ(ReadAll("../logs/msgclect.log"), "");
    EXPECT_EQ(log.m_nBytesWritten, 0);
    log.Write("next\r\n", 6);
    EXPECT_EQ(ReadAll("../logs/msgclect.log"), "next\r\n");

    const std::string line = std::string(1022, 'b') + "\r\n";
    for (int i = 0; i < 1024; ++i)
        log.Write(line.data(), line.size());
    EXPECT_EQ(ReadAll("../logs/msgclect.bak").substr(0, 6), "next\r\n");
    EXPECT_EQ(GetLogFileSize("../logs/msgclect.bak"), 6 + 1048576);
    EXPECT_EQ(ReadAll("../logs/msgclect.log"), "");
    EXPECT_TRUE(log.m_bEnabled);
    EXPECT_EQ(ReadAll(stamped), "kept\r\n");
}

TEST_F(LogFile, McLogThatCannotMoveGoesOnInItsFileAndSaysSo)
{
    std::filesystem::create_directory("../logs/msgclect.bak"); // a file cannot replace it
    CLogFile& log = InstallLog(LOGKIND_NONE, "../logs/msgclect.log", LOG_INITIAL_THRESHOLD);
    log.SetMaxSize(1);
    FillPastOneMegabyte(log);
    log.Write("more\r\n", 6);
    const auto lines = Lines(ReadAll("../logs/msgclect.log").substr(1048576));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "last line");
    EXPECT_NE(lines[1].find(" W Moving ../logs/msgclect.log to ../logs/msgclect.bak failed ("), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "more");
    EXPECT_LT(log.m_nBytesWritten, 300);
}

TEST_F(LogFile, FailedCopyKeepsTheOldLogAndSaysSoOnce)
{
    std::filesystem::create_directory("../logs/kvserver.bak"); // cannot be written as a file
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", LOG_INITIAL_THRESHOLD);
    log.SetMaxSize(1);
    FillPastOneMegabyte(log);
    EXPECT_TRUE(log.m_bEnabled);
    EXPECT_LT(log.m_nBytesWritten, 300);
    for (int i = 0; i < 100; ++i)
        log.Write("more\r\n", 6);

    const std::string text = ReadAll("../logs/kvserver.log");
    std::string fill;
    for (int i = 0; i < 1024; ++i)
        fill += std::string(1022, 'a') + "\r\n";
    EXPECT_EQ(text.substr(0, 1048576), fill);
    const auto lines = Lines(text.substr(1048576));
    ASSERT_EQ(lines.size(), 103u);
    EXPECT_EQ(lines[0], std::string("last line"));
    EXPECT_EQ(lines[1], kNotice);
    EXPECT_NE(lines[2].find(" W Copy of ../logs/kvserver.log to ../logs/kvserver.bak failed ("), std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[3], "more");
    EXPECT_EQ(lines[102], "more");
}

} // namespace
