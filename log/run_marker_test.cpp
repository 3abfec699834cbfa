/*
 * These tests run CRunMarker against real files in ../logs. A run is played by a marker that calls
 * Begin and then End, or skips End, which leaves the mark for the next Begin to find. The logs'
 * write times are set by hand, so the stamped names can be worked out beforehand and compared with
 * the notes, the file contents and the directory listing.
 */
#include "log/run_marker.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class RunMarker : public LogDirTest {
protected:
    const std::string m_mark = "../logs/kvserver.run";
    const std::vector<std::string> m_logs = {"../logs/kvserver.log", "../logs/msgclect.log"};

    // Writes a log last written at when.
    static void WriteLog(const std::string& path, const std::string& text, std::time_t when)
    {
        WriteFile(path, text);
        // Access and modification time are both set, and only after the text is written, since
        // writing would move the modification time to now.
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The expected stamp is in the process's local zone, so no test relies on a fixed zone.
    static std::string Stamp(std::time_t when)
    {
        std::tm local{};
        ::localtime_r(&when, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
        return text;
    }

    static std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("../logs"))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RunMarker, AnOrderlyRunLeavesNothingBehind)
{
    WriteLog(m_logs[0], "server\r\n", 1700000000);
    CRunMarker marker(m_mark);
    // The second log does not exist here; that alone must not produce a note.
    EXPECT_TRUE(marker.Begin(m_logs).empty());
    EXPECT_TRUE(fs::exists(m_mark));
    marker.End();
    CRunMarker next(m_mark);
    EXPECT_TRUE(next.Begin(m_logs).empty());
    next.End();
    EXPECT_EQ(Names(), std::vector<std::string>{"kvserver.log"});
}

// A start after a run that left its mark keeps that run's logs under one
// stamp, the time it last wrote them.
TEST_F(RunMarker, AStartAfterAnUnendedRunKeepsItsLogsStamped)
{
    const std::time_t crash = 1700000000;
    WriteLog(m_logs[0], "server lines\r\n", crash - 60);
    WriteLog(m_logs[1], "collector lines\r\n", crash);
    // The temporary is gone at the end of this statement without End, and its mark stays on disk
    // as after a crash.
    CRunMarker(m_mark).Begin(m_logs); // never ended

    CRunMarker marker(m_mark);
    const std::vector<std::string> notes = marker.Begin(m_logs);
    // Both names carry the later of the two write times, though the server log was last written 60
    // seconds earlier.
    const std::string server = "../logs/kvserver." + Stamp(crash) + ".log";
    const std::string collector = "../logs/msgclect." + Stamp(crash) + ".log";
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "The previous run did not end in order; its logs were kept as " + server + ", " + collector +
                            ".");
    EXPECT_EQ(ReadAll(server), "server lines\r\n");
    EXPECT_EQ(ReadAll(collector), "collector lines\r\n");
    EXPECT_EQ(ReadAll(m_logs[0]), "server lines\r\n"); // the rotation's to do
    EXPECT_TRUE(fs::exists(m_mark));

    // A second unended run in the same second keeps apart from the first.
    const std::vector<std::string> again = CRunMarker(m_mark).Begin(m_logs);
    // marker has not called End and the logs still have the same times, so the stamp repeats and
    // the new copy takes the suffix _2.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("kvserver." + Stamp(crash) + "_2.log"), std::string::npos) << again[0];
}

// Of each log the newest five kept runs stay; other files are left alone.
TEST_F(RunMarker, OnlyTheNewestFiveRunsAreKept)
{
    const std::time_t first = 1700000000;
    for (int i = 0; i < 5; ++i)
        WriteFile("../logs/kvserver." + Stamp(first + i * 3600) + ".log", "old");
    // These names resemble kept copies but carry no exact stamp; the last has one character too
    // many.
    for (const char* other : {"kvserver.bak", "kvserver.notes.log", "kvserver.20231114-221320x.log"})
        WriteFile(std::string("../logs/") + other, "other");
    // This log yields a sixth stamped copy, ten hours after the first, which pushes out the copy
    // with i = 0.
    WriteLog(m_logs[0], "latest", first + 10 * 3600);
    CRunMarker(m_mark).Begin(m_logs);
    const std::vector<std::string> notes = CRunMarker(m_mark).Begin(m_logs);
    ASSERT_EQ(notes.size(), 1u) << notes.back();

    std::vector<std::string> expected = {"kvserver.20231114-221320x.log", "kvserver.bak", "kvserver.log",
                                         "kvserver.notes.log", "kvserver.run"};
    for (int i = 1; i < 5; ++i)
        expected.push_back("kvserver." + Stamp(first + i * 3600) + ".log");
    expected.push_back("kvserver." + Stamp(first + 10 * 3600) + ".log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
}

} // namespace
