/*
 * Runs the log manager against real files under "../logs" and checks both the bytes on disk and
 * the state of the global log objects. A test seeds old logs, hands in the install path or profile
 * values as callables before Open reads them, then opens a kind and looks at s_pLogFile and
 * s_pNotifyLogFile. Those globals are shared by the manager and the trace macros, and the
 * manager's destructor clears them. That is why many managers live in a loop body or an inner
 * block: the next open, or a check of what is left on disk, has to come after that destructor.
 */
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class LogMgr : public LogDirTest {
protected:
    // The lambda holds its own copy of the values, so the source stays usable after the parameter
    // is gone and gives the same answer on each call.
    kvn::LogProfileSource ProfileOf(kvn::LogProfileValues values)
    {
        return [values] { return values; };
    }
};

TEST_F(LogMgr, ServerOpenKeepsThePreviousLogAsBak)
{
    WriteFile("../logs/kvserver.log", "old server\r\n");
    WriteFile("../logs/kvnotify.log", "old notify\r\n");
    CLogMgr mgr;
    EXPECT_EQ(s_pLogMgr, &mgr);
    // The enable and append arguments have no effect on the server kind. Appending is decided by
    // the profile's logAppend, and with no profile source set the old log is copied to .bak and
    // started anew.
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVER, true, false));
    EXPECT_EQ(mgr.GetServerLogFileName(), "../logs/kvserver.log");
    ASSERT_NE(s_pLogFile, nullptr);
    ASSERT_NE(s_pNotifyLogFile, nullptr);
    for (CLogFile* log : {s_pLogFile, s_pNotifyLogFile}) {
        EXPECT_TRUE(log->m_bEnabled);
        EXPECT_TRUE(log->m_bTrace);
        EXPECT_EQ(log->m_nMask, TRACE_MASK_ALL);
        // 40 is the threshold in force when no level is configured; it lies below the 1010 to 1100
        // that LogTypeToLevel gives.
        EXPECT_EQ(log->GetLevel(), 40u);
    }
    EXPECT_EQ(s_pLogFile->m_nKind, LOGKIND_SERVER);
    EXPECT_EQ(s_pNotifyLogFile->m_nKind, LOGKIND_NOTIFY);
    EXPECT_EQ(ReadAll("../logs/kvserver.bak"), "old server\r\n");
    // The byte count starts at the size of the existing file: ten characters plus CR and LF make
    // 12. Old content therefore counts towards the size limit.
    EXPECT_EQ(ReadAll("../logs/kvserver.log"), "");
    // The notify log appends and keeps no .bak.
    EXPECT_EQ(s_pNotifyLogFile->m_nBytesWritten, 12);
    EXPECT_FALSE(fs::exists("../logs/kvnotify.bak"));
}

TEST_F(LogMgr, ServerProfileValues)
{
    const struct {
        const char* name;
        const char* append;
        bool existing;
        const char* expected;
    } cases[] = {
        {"YES appends", "YES", true, "old\r\n"},
        {"YES starts a missing log", "YES", false, ""},
        {"yes is not YES", "yes", true, ""},
        {"NO", "NO", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, since a .bak left by an earlier case would falsify the
        // existence check below.
        fs::remove("../logs/kvserver.log");
        fs::remove("../logs/kvserver.bak");
        if (c.existing)
            WriteFile("../logs/kvserver.log", "old\r\n");
        // Declared inside the loop so that its destructor closes the log before the next case
        // removes and rewrites the file.
        CLogMgr mgr;
        // Level index 6 becomes threshold 1100, followed by 2 MB and 3 days. The profile lists
        // size before days, the reverse of LogSettingValues.
        mgr.SetProfileSource(ProfileOf({6, 2, 3, c.append}));
        ASSERT_TRUE(mgr.Open(LOGKIND_SERVER));
        EXPECT_EQ(s_pLogFile->GetLevel(), 1100u);
        EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 2);
        EXPECT_EQ(s_pLogFile->m_nRecycleDays, 3);
        EXPECT_EQ(ReadAll("../logs/kvserver.log"), c.expected);
        // A copy is made only when there was a log and it is not continued: the last two cases
        // make one, "YES appends" needs none and the missing log has nothing to copy.
        EXPECT_EQ(fs::exists("../logs/kvserver.bak"), c.existing && std::string(c.append) != "YES");
    }
    // Values out of range, or not given, keep the defaults.
    CLogMgr mgr;
    // Index 9 is no known level, 501 is one above the largest size and 0 days means not given, so
    // the defaults of 40, 50 MB and 7 days remain.
    mgr.SetProfileSource(ProfileOf({9, 501, 0, ""}));
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVER));
    EXPECT_EQ(s_pLogFile->GetLevel(), 40u);
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 50);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 7);
}

TEST_F(LogMgr, ProgramKinds)
{
    // The client and PDI rows pass enable false and append true, yet end up enabled and empty,
    // because only the service kinds heed these arguments. The two kvsvc rows differ in append
    // alone.
    const struct {
        int kind;
        bool enable;
        bool append;
        const char* path;
        bool enabled;
        const char* expected; // contents after open, the old file being "old\r\n"
    } cases[] = {
        {LOGKIND_CLIENT, false, true, "../logs/kvclient.log", true, ""},
        {LOGKIND_PDI, false, true, "../logs/kvpdi.log", true, ""},
        {LOGKIND_SERVICE, true, true, "../logs/kvsvc.log", true, "old\r\n"},
        {LOGKIND_SERVICE, true, false, "../logs/kvsvc.log", true, ""},
        {LOGKIND_SVCMGR, false, true, "../logs/kvsvcmgr.log", false, "old\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WriteFile(c.path, "old\r\n");
        CLogMgr mgr;
        ASSERT_TRUE(mgr.Open(c.kind, c.enable, c.append));
        ASSERT_NE(s_pLogFile, nullptr);
        EXPECT_EQ(s_pLogFile->m_nKind, c.kind);
        EXPECT_EQ(s_pLogFile->m_bEnabled, c.enabled);
        EXPECT_EQ(s_pLogFile->m_bTrace, c.enabled);
        EXPECT_EQ(s_pLogFile->m_nMask, TRACE_MASK_ALL);
        EXPECT_EQ(s_pLogFile->GetLevel(), 40u);
        EXPECT_EQ(s_pNotifyLogFile, nullptr);
        EXPECT_EQ(ReadAll(c.path), c.expected);
        // The copy is made for the appended service logs too, unlike a server log continued by
        // "YES", which leaves no .bak.
        EXPECT_EQ(ReadAll(LogBackupName(c.path)), "old\r\n");
    }
    CLogMgr mgr;
    EXPECT_FALSE(mgr.Open(0, true, false));
    EXPECT_FALSE(mgr.Open(6, true, false));
}

TEST_F(LogMgr, AppendingServiceLogsAreCreatedWhenMissing)
{
    for (int kind : {LOGKIND_SERVICE, LOGKIND_SVCMGR}) {
        CLogMgr mgr;
        ASSERT_TRUE(mgr.Open(kind, true, true)) << kind;
        EXPECT_TRUE(s_pLogFile->IsOpen());
    }
    EXPECT_TRUE(fs::exists("../logs/kvsvc.log"));
    EXPECT_TRUE(fs::exists("../logs/kvsvcmgr.log"));
}

TEST_F(LogMgr, ReopeningAProgramLogKeepsTheObjectOtherThreadsWriteThrough)
{
    CLogMgr mgr;
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVICE, true, false));
    // The address is kept to show that reopening the same kind reuses the object. Replacing it
    // would leave a thread in the middle of a write with a deleted log.
    CLogFile* const first = s_pLogFile;
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::thread writer([&] {
        while (!stop) {
            KVN_TRACE(TRACE_MASK_HOST, "Writer");
            KVN_LOG(LOG_ERROR, "written meanwhile");
            ++lines;
        }
    });
    // The writer raises the counter after its line is written, so reaching a count means that many
    // lines have passed through the log.
    const auto waitForLines = [&](int count) {
        while (lines < count)
            std::this_thread::yield();
    };
    // The service rereads its settings: the log is reopened, appending,
    // while the writer goes on.
    waitForLines(1);
    // The values stay in range, 10 to 29 MB and 1 to 20 days. The last pass leaves 29 and 20, both
    // different from the first settings, so the later check can tell that a reopening resets them.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(mgr.Open(LOGKIND_SERVICE, true, true));
        s_pLogFile->SetMaxSize(10 + i);
        s_pLogFile->SetRecycleInterval(1 + i);
    }
    // Two more lines are awaited because the first may have been written before the last reopening
    // and only counted after it; the second was surely begun afterwards.
    waitForLines(lines + 2);
    stop = true;
    // The writer captures stop and lines by reference, so it must be joined before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(s_pLogFile, first);
    EXPECT_TRUE(s_pLogFile->IsOpen());
    // Reopened as a new log starts: what the last settings set is not kept.
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVICE, true, true));
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, CLogFile::kFirstMaxSizeMb);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, CLogFile::kFirstRecycleDays);
    KVN_TRACE(TRACE_MASK_HOST, "Reader");
    KVN_LOG(LOG_ERROR, "after the reopening");
    const std::string text = ReadAll("../logs/kvsvc.log");
    EXPECT_NE(text.find("written meanwhile"), std::string::npos);
    EXPECT_NE(text.find("after the reopening"), std::string::npos);

    // Another kind still gets a log of its own.
    ASSERT_TRUE(mgr.Open(LOGKIND_SVCMGR, true, false));
    EXPECT_EQ(s_pLogFile->m_nKind, LOGKIND_SVCMGR);
}

TEST_F(LogMgr, OpenFailureLeavesADisabledLogInstalled)
{
    // Open does not create the folder, so removing it makes the opening fail.
    fs::remove_all("../logs");
    CLogMgr mgr;
    EXPECT_FALSE(mgr.Open(LOGKIND_SERVER, true, false));
    ASSERT_NE(s_pLogFile, nullptr);
    EXPECT_FALSE(s_pLogFile->m_bEnabled);
    KVN_TRACE(TRACE_MASK_HOST, "CTest::Run");
    KVN_LOG(LOG_ERROR, "goes nowhere");
    // KVN_TRACE declares the local object named trace, which stays inactive because the installed
    // log is disabled.
    EXPECT_FALSE(trace.m_bActive);
}

TEST_F(LogMgr, FailedBakCopyAtOpenKeepsTheOldLog)
{
    WriteFile("../logs/kvserver.log", "old line\r\n");
    // A directory in the place of the .bak file makes the copy fail, whatever the permissions of
    // the user running the test.
    fs::create_directory("../logs/kvserver.bak");
    CLogMgr mgr;
    // A failed copy is not a failed open: the log is continued instead of emptied, so the old line
    // survives and the warning follows it.
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVER, true, false));
    const auto lines = Lines(ReadAll("../logs/kvserver.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_NE(lines[1].find(" W Copy of ../logs/kvserver.log to ../logs/kvserver.bak failed"), std::string::npos)
        << lines[1];
}

TEST_F(LogMgr, InstallPathFallback)
{
    const std::string install = (m_root / "inst").string();
    // With the logs folder present there is no warning to write, which is why the client log
    // opened below is expected to be empty.
    fs::create_directories(install + "/logs");
    WriteFile("../logs/kvserver.log", "here\r\n");
    CLogMgr mgr;
    mgr.SetInstallPathSource([&] { return std::optional<std::string>(install); });
    ASSERT_TRUE(mgr.InitLogFileNames());
    // An existing log keeps its name; the notify log never moves.
    EXPECT_EQ(mgr.m_strServerLog, "../logs/kvserver.log");
    EXPECT_EQ(mgr.m_strClientLog, install + "/logs/kvclient.log");
    EXPECT_EQ(mgr.m_strPdiLog, install + "/logs/kvpdi.log");
    EXPECT_EQ(mgr.m_strServiceLog, install + "/logs/kvsvc.log");
    EXPECT_EQ(mgr.m_strSvcMgrLog, install + "/logs/kvsvcmgr.log");
    EXPECT_EQ(mgr.m_strNotifyLog, "../logs/kvnotify.log");
    EXPECT_EQ(mgr.GetMcLogFileName(), install + "/logs/msgclect.log");
    // The name is looked up on disk at each call, so the answer changes as soon as a file appears
    // beside the program.
    WriteFile("../logs/msgclect.log", "");
    EXPECT_EQ(mgr.GetMcLogFileName(), "../logs/msgclect.log");
    fs::remove("../logs/msgclect.log");

    ASSERT_TRUE(mgr.Open(LOGKIND_CLIENT));
    EXPECT_TRUE(fs::exists(install + "/logs/kvclient.log"));
    EXPECT_EQ(ReadAll(install + "/logs/kvclient.log"), "");

    // Without an install path the defaults stand.
    CLogMgr plain;
    plain.SetInstallPathSource([] { return std::optional<std::string>(); });
    plain.InitLogFileNames();
    EXPECT_EQ(plain.m_strClientLog, "../logs/kvclient.log");
    EXPECT_EQ(plain.GetMcLogFileName(), "../logs/msgclect.log");
}

TEST_F(LogMgr, MissingLogsDirectoryIsReportedInTheLog)
{
    const std::string install = (m_root / "nowhere").string();
    CLogMgr mgr;
    mgr.SetInstallPathSource([&] { return std::optional<std::string>(install); });
    // The PDI log cannot be made in the missing folder.
    EXPECT_FALSE(mgr.Open(LOGKIND_PDI));
    // With one beside the program, the warning lands there.
    WriteFile("../logs/kvpdi.log", "");
    // The second Open chooses the names again and now finds the file beside the program, so it no
    // longer uses the missing folder.
    ASSERT_TRUE(mgr.Open(LOGKIND_PDI));
    const auto lines = Lines(ReadAll("../logs/kvpdi.log"));
    // There is one line although Open ran twice: the first attempt had no file to put the warning
    // in, and it is not repeated.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" W Warning: KORVANE registry inconsistency. Logs directory " + install +
                            "/logs does not exist."),
              std::string::npos)
        << lines[0];
}

// A client started while another running client writes kvclient.log (it
// holds the file's lock) leaves that log alone and writes its own, named in
// its first line and by GetProgramLogFileName. At an orderly end an own log
// with nothing beyond the banner goes; one with more stays.
TEST_F(LogMgr, AProgramWhoseLogIsInUseWritesItsOwn)
{
    // This object plays the other running client. Its lock also conflicts with a second opening in
    // the same process, so no child process is needed.
    CLogFile first(LOGKIND_CLIENT);
    ASSERT_TRUE(first.OpenLocked("../logs/kvclient.log"));
    first.SetEnabled(true);
    const auto write = [&](const std::string& line) { first.Write(line.data(), line.size()); };
    write("first client's line\r\n");
    const std::string own = "../logs/kvclient." + std::to_string(::getpid()) + ".log";
    EXPECT_EQ(kvn::OwnLogName("../logs/kvclient.log", ::getpid()), own);

    for (const bool more : {false, true}) {
        SCOPED_TRACE(more);
        {
            // The destructor decides whether the own log is removed, so the manager sits in a
            // block of its own and the file is looked for after it.
            CLogMgr mgr;
            ASSERT_TRUE(mgr.Open(LOGKIND_CLIENT, true, false));
            EXPECT_EQ(mgr.GetProgramLogFileName(), own);
            // Only the name of the file actually written changes; the client log's name remains
            // the shared one.
            EXPECT_EQ(mgr.GetClientLogFileName(), "../logs/kvclient.log");
            KVN_TRACE(TRACE_MASK_CLIENT, "CTest::Banner");
            KVN_LOG(LOG_PRIORITY, "the banner");
            // What has been written up to here, the note about the log in use included, counts as
            // banner. In the first pass nothing follows and the file goes; in the second the error
            // line keeps it.
            mgr.MarkBannerEnd();
            if (more)
                KVN_LOG(LOG_ERROR, "a line beyond the banner");
            const std::vector<std::string> lines = Lines(ReadAll(own));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(AfterStamp(lines[0]), "W This program's log is " + own +
                                                ": the log ../logs/kvclient.log is in use by another running program.");
        }
        EXPECT_EQ(fs::exists(own), more);
    }
    // The first client's log was neither emptied nor copied, and takes its
    // lines on.
    write("first client's last line\r\n");
    EXPECT_EQ(ReadAll("../logs/kvclient.log"), "first client's line\r\nfirst client's last line\r\n");
    EXPECT_FALSE(fs::exists("../logs/kvclient.bak"));

    // Once the first client has ended (or crashed: its lock goes with it),
    // the next start takes kvclient.log again.
    first.Close();
    CLogMgr next;
    ASSERT_TRUE(next.Open(LOGKIND_CLIENT, true, false));
    EXPECT_EQ(next.GetProgramLogFileName(), "../logs/kvclient.log");
    EXPECT_EQ(ReadAll("../logs/kvclient.bak"), "first client's line\r\nfirst client's last line\r\n");
}

// Own logs of programs that have ended are kept, the newest five (with
// their .bak); one whose program still runs is never removed.
TEST_F(LogMgr, OnlyTheNewestOwnLogsOfEndedProgramsStay)
{
    // Holding the shared log forces the manager to an own log, the situation in which old own logs
    // are cleared out.
    CLogFile first(LOGKIND_CLIENT);
    ASSERT_TRUE(first.OpenLocked("../logs/kvclient.log"));
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 8; ++i) {
        const std::string name = "../logs/kvclient." + std::to_string(1000 + i) + ".log";
        WriteFile(name, "lines");
        // The ages run from 10 hours for 1000 down to 3 hours for 1007, so a higher number is a
        // newer log.
        fs::last_write_time(name, now - std::chrono::hours(10 - i));
    }
    WriteFile("../logs/kvclient.1001.bak", "older lines");
    WriteFile("../logs/kvclient.notes.log", "not an own log");
    CLogFile running(LOGKIND_CLIENT); // the oldest, still running
    ASSERT_TRUE(running.OpenLocked("../logs/kvclient.1000.log"));

    CLogMgr mgr;
    ASSERT_TRUE(mgr.Open(LOGKIND_CLIENT, true, false));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("../logs"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string mine = "kvclient." + std::to_string(::getpid()) + ".log";
    // Of the ended programs' logs 1001 to 1007 the newest five, 1003 to 1007, stay; 1002 and 1001
    // go, the latter with its .bak. The locked 1000 stays although it is the oldest and takes none
    // of the five places. "notes" is no process number, so that file is left alone.
    std::vector<std::string> expected = {"kvclient.1000.log", "kvclient.1003.log", "kvclient.1004.log",
                                         "kvclient.1005.log", "kvclient.1006.log", "kvclient.1007.log",
                                         "kvclient.log",      "kvclient.notes.log", mine};
    // The place of this process's own name depends on its number, and a directory is listed in no
    // fixed order, so both lists are sorted.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(LogMgr, ApplyLogConfig)
{
    CLogMgr mgr;
    EXPECT_FALSE(mgr.ApplyLogConfig({true, 4, 2, 10}, false)); // no log yet
    // Level 5 and 9 days are given, while size 0 is not, so an override can replace the first two
    // but not the size.
    mgr.SetProfileSource(ProfileOf({5, 0, 9, ""}));
    ASSERT_TRUE(mgr.Open(LOGKIND_SERVER));
    // Uses up part of the countdown, so that finding the full interval afterwards shows that
    // applying a setting restarts it.
    s_pLogFile->CountDownRecycleDays();

    ASSERT_TRUE(mgr.ApplyLogConfig({false, 6, 3, 2}, false));
    EXPECT_FALSE(s_pLogFile->m_bTrace); // switched off, still open and enabled
    EXPECT_TRUE(s_pLogFile->m_bEnabled);
    EXPECT_EQ(s_pLogFile->GetLevel(), 1100u);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 3);
    EXPECT_EQ(s_pLogFile->m_nRecycleDaysLeft, 3);
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 2);

    // The profile's values, where given, win over the configuration.
    ASSERT_TRUE(mgr.ApplyLogConfig({true, 2, 4, 20}, true));
    EXPECT_TRUE(s_pLogFile->m_bTrace);
    EXPECT_EQ(s_pLogFile->GetLevel(), 1050u);
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 20);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 9);
    EXPECT_EQ(s_pLogFile->m_nRecycleDaysLeft, 9);

    // Out-of-range values are ignored.
    ASSERT_TRUE(mgr.ApplyLogConfig({true, 9, 0, 501}, false));
    EXPECT_EQ(s_pLogFile->GetLevel(), 1050u);
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 20);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 9);
}

TEST_F(LogMgr, ClientLogConfigMapsEveryLevelAndSwitchesTheLogOnAndOff)
{
    const struct {
        int32_t index;
        uint32_t threshold;
    } levels[] = {{0, 1020}, {1, 1010}, {2, 1020}, {3, 1030}, {4, 1040},
                  {5, 1050}, {6, 1100}, {7, 1020}, {-1, 1020}};
    for (const auto& c : levels) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(LogTypeToLevel(c.index), c.threshold);
    }

    CLogMgr mgr;
    EXPECT_FALSE(mgr.ApplyClientLogConfig({true, 4, 2, 10})); // no log yet
    ASSERT_TRUE(mgr.Open(LOGKIND_CLIENT, true));
    EXPECT_EQ(mgr.GetClientLogFileName(), mgr.m_strClientLog);
    s_pLogFile->CountDownRecycleDays();

    // Level 0 is "take the configuration's" for the server; the client
    // reads it as ERROR.
    ASSERT_TRUE(mgr.ApplyClientLogConfig({true, 0, 30, 100}));
    EXPECT_EQ(s_pLogFile->GetLevel(), 1020u);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 30);
    EXPECT_EQ(s_pLogFile->m_nRecycleDaysLeft, 30);
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 100);
    // The limit is also held in bytes, 100 times 1048576, and must change together with the
    // megabyte value.
    EXPECT_EQ(s_pLogFile->m_nMaxSizeBytes, 100 << 20);

    // Switching off here clears m_bEnabled as well as the trace switch, whereas ApplyLogConfig
    // clears only the latter. 366 is one day too many and 0 MB is below the minimum, but the level
    // is still applied.
    ASSERT_TRUE(mgr.ApplyClientLogConfig({false, 6, 366, 0}));
    EXPECT_FALSE(s_pLogFile->m_bEnabled);
    EXPECT_FALSE(s_pLogFile->m_bTrace);
    EXPECT_EQ(s_pLogFile->GetLevel(), 1100u);
    EXPECT_EQ(s_pLogFile->m_nRecycleDays, 30); // out of range: kept
    EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, 100);

    // The log can be switched on again because disabling it left its file open.
    ASSERT_TRUE(mgr.ApplyClientLogConfig({true, 5, 7, 50}));
    EXPECT_TRUE(s_pLogFile->m_bEnabled);
    EXPECT_TRUE(s_pLogFile->m_bTrace);
}

TEST_F(LogMgr, DestructorClosesTheLogs)
{
    {
        CLogMgr mgr;
        ASSERT_TRUE(mgr.Open(LOGKIND_SERVER));
    }
    // Checked after the block, once the destructor has run: a pointer left set would have later
    // trace lines write through a deleted log.
    EXPECT_EQ(s_pLogMgr, nullptr);
    EXPECT_EQ(s_pLogFile, nullptr);
    EXPECT_EQ(s_pNotifyLogFile, nullptr);
}

} // namespace
