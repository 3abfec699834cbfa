#include "log/log_recycle.h"
#include "log/log_test_dir.h"
#include "platform/server_zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class LogRecycle : public LogDirTest {};

bool Server(CLogFile* log, const std::string& ext)
{
    return RecycleServerLog(log, ext);
}

TEST_F(LogRecycle, ServerAndClientRecycleWithExtension)
{
    const struct {
        bool (*recycle)(CLogFile*, const std::string&);
        int32_t kind;
        const char* path;
        const char* ext;
        const char* kept;
    } cases[] = {
        {Server, LOGKIND_SERVER, "../logs/kvserver.log", "", "../logs/kvserver.bak"},
        {Server, LOGKIND_SERVER, "../logs/kvserver.log", "001", "../logs/kvserver.001"},
        // The daily recycle's extension: its dot is the separator's own.
        {Server, LOGKIND_SERVER, "../logs/kvserver.log", ".bak", "../logs/kvserver.bak"},
        {RecycleClientLog, LOGKIND_CLIENT, "../logs/kvclient.log", "bak", "../logs/kvclient.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        CLogFile& log = InstallLog(c.kind, c.path, LOG_INITIAL_THRESHOLD);
        log.Write("day one\r\n", 9);
        log.SetEnabled(false); // a failed write, say; the recycle enables again
        EXPECT_TRUE(c.recycle(&log, c.ext));
        EXPECT_TRUE(log.m_bEnabled);
        EXPECT_TRUE(log.m_bTrace);
        EXPECT_EQ(log.m_nBytesWritten, 0);
        log.Write("day two\r\n", 9);
        EXPECT_EQ(ReadAll(c.kept), "day one\r\n");
        EXPECT_EQ(ReadAll(c.path), "day two\r\n");
    }
    EXPECT_FALSE(RecycleServerLog(nullptr));
}

TEST_F(LogRecycle, ExtensionThatLeadsElsewhereIsRefused)
{
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", LOG_INITIAL_THRESHOLD);
    log.Write("kept\r\n", 6);
    // "log" would copy the log over itself and empty it.
    for (const char* ext : {"/../../bin/x", "..", "a\\b", "x/y", "log", ".log"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(RecycleServerLog(&log, ext));
        EXPECT_FALSE(RecycleClientLog(&log, ext));
        EXPECT_FALSE(RecycleMcLog(nullptr, ext));
    }
    EXPECT_TRUE(log.m_bEnabled);
    log.Write("more\r\n", 6);
    EXPECT_EQ(ReadAll("../logs/kvserver.log"), "kept\r\nmore\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(".."), fs::directory_iterator()), 2); // bin, logs
    EXPECT_EQ(std::distance(fs::directory_iterator("../logs"), fs::directory_iterator()), 1);
}

TEST_F(LogRecycle, FailedDailyCopyKeepsTheLog)
{
    fs::create_directory("../logs/kvserver.bak");
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", LOG_INITIAL_THRESHOLD);
    log.Write("kept\r\n", 6);
    EXPECT_FALSE(RecycleServerLog(&log));
    log.Write("after\r\n", 7);
    const auto lines = Lines(ReadAll("../logs/kvserver.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_NE(lines[1].find(" W Copy of ../logs/kvserver.log"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "after");
}

TEST_F(LogRecycle, McLogWithAndWithoutSession)
{
    // With the session's log object.
    s_pMcLogFile = new CLogFile(LOGKIND_NONE);
    ASSERT_TRUE(s_pMcLogFile->Open(LOG_PATH_MC, false));
    s_pMcLogFile->SetEnabled(true);
    s_pMcLogFile->Write("msg 1\r\n", 7);
    EXPECT_TRUE(RecycleMcLog(s_pMcLogFile, ""));
    EXPECT_TRUE(s_pMcLogFile->m_bEnabled);
    EXPECT_EQ(ReadAll("../logs/msgclect.bak"), "msg 1\r\n");
    EXPECT_EQ(ReadAll(LOG_PATH_MC), "");

    // A failed copy reports false and leaves the log disabled.
    s_pMcLogFile->Write("msg 2\r\n", 7);
    fs::create_directory("../logs/msgclect.err");
    EXPECT_FALSE(RecycleMcLog(s_pMcLogFile, "err"));
    EXPECT_FALSE(s_pMcLogFile->m_bEnabled);
    EXPECT_EQ(ReadAll(LOG_PATH_MC), "msg 2\r\n");
    delete s_pMcLogFile;
    s_pMcLogFile = nullptr;

    // Without a session: copied, then emptied.
    EXPECT_TRUE(RecycleMcLog(nullptr, "old"));
    EXPECT_EQ(ReadAll("../logs/msgclect.old"), "msg 2\r\n");
    EXPECT_EQ(ReadAll(LOG_PATH_MC), "");
    fs::remove(LOG_PATH_MC);
    EXPECT_FALSE(RecycleMcLog(nullptr, ""));
    EXPECT_FALSE(fs::exists(LOG_PATH_MC));
}

// A script's recycle: each copy takes a name no file has yet, the local
// time stamped after the extension and "-1", "-2", ... while the name is
// taken, so no recycle overwrites an earlier copy; the ".bak" copy of the
// size roll and the daily recycle is left alone.
TEST_F(LogRecycle, StampedCopiesNeverReplaceAnEarlierOne)
{
    std::tm local{};
    local.tm_year = 126, local.tm_mon = 11, local.tm_mday = 17, local.tm_hour = 18, local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    WriteFile("../logs/kvserver.bak", "the daily copy\r\n");
    CLogFile& log = InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", LOG_INITIAL_THRESHOLD);
    const char* const names[] = {"../logs/kvserver.bak.20261217-180000", "../logs/kvserver.bak.20261217-180000-1",
                                 "../logs/kvserver.bak.20261217-180000-2"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string line = "part " + std::to_string(i) + "\r\n";
        log.Write(line.c_str(), line.size());
        std::string made;
        EXPECT_TRUE(RecycleServerLog(&log, "bak", {true, when, &made}));
        EXPECT_EQ(made, names[i]);
        EXPECT_EQ(ReadAll(names[i]), line);
    }
    EXPECT_EQ(ReadAll("../logs/kvserver.bak"), "the daily copy\r\n");
    EXPECT_EQ(ReadAll("../logs/kvserver.log"), "");

    // The collector's log the same way, with and without its session.
    WriteFile(LOG_PATH_MC, "collected\r\n");
    std::string made;
    EXPECT_TRUE(RecycleMcLog(nullptr, "bak", {true, when, &made}));
    EXPECT_EQ(made, "../logs/msgclect.bak.20261217-180000");
    EXPECT_EQ(ReadAll(made), "collected\r\n");
    EXPECT_EQ(ReadAll(LOG_PATH_MC), "");

    // A zone the server was given names the copy as it stamps its lines.
    std::tm utc{};
    utc.tm_year = 126, utc.tm_mon = 11, utc.tm_mday = 17, utc.tm_hour = 18;
    kvn::SetServerZoneMinutesWest(-600);
    const bool zoned = RecycleMcLog(nullptr, "bak", {true, ::timegm(&utc), &made});
    kvn::ResetServerZone();
    EXPECT_TRUE(zoned);
    EXPECT_EQ(made, "../logs/msgclect.bak.20261218-040000");
}

TEST_F(LogRecycle, FileSizeAndBackupName)
{
    EXPECT_EQ(GetLogFileSize("../logs/none.log"), -1);
    WriteFile("../logs/five.log", "12345");
    EXPECT_EQ(GetLogFileSize("../logs/five.log"), 5);
    EXPECT_EQ(LogBackupName("../logs/kvserver.log"), "../logs/kvserver.bak");
    EXPECT_EQ(LogBackupName("../logs/kvserver.log", "001"), "../logs/kvserver.001");
    EXPECT_EQ(LogBackupName("trace.txt"), "trace.txt.bak");
}

} // namespace
