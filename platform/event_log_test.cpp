// The event-log sink: records as lines of the installation's events.log
// with their strings filled in.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(EventLogTest, RecordsAreLinesWithTheirStringsFilledIn)
{
    ::setenv("KVN_EVENTLOG_SYSLOG", "0", 1);
    // The process id in the folder name keeps test processes running at the same time out of each
    // other's files.
    const auto base = std::filesystem::temp_directory_path() / ("kvn-events-" + std::to_string(::getpid()));
    // The log folder is a sibling of "keys": a store at base/keys gives base/logs/events.log,
    // which the LogPath check below confirms.
    std::filesystem::create_directories(base / "logs");
    kvn::KeyStore store((base / "keys").string(), (base / "user").string());
    // The third text ends in "\r\n" on purpose, as the expected line has neither character and no
    // blank line after it.
    kvn::scm::RegisterEventMessages("KVN_Test", {{0x40000069, "The service was started."},
                                                 {0x4000006B, "Debug: %1"},
                                                 {0x40000066, "The %1 service could not be removed.\r\n"}});
    auto source = kvn::scm::RegisterEventSource("KVN_Test", store);
    EXPECT_EQ(source->LogPath(), (base / "logs" / "events.log").string());
    using namespace kvn::scm;
    EXPECT_TRUE(ReportEvent(*source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000069, {}));
    EXPECT_TRUE(ReportEvent(*source, EVENTLOG_INFORMATION_TYPE, 0, 0x4000006B, {"SERVICE_CONTROL_INTERROGATE"}));
    EXPECT_TRUE(ReportEvent(*source, EVENTLOG_ERROR_TYPE, 0, 0x40000066, {"KVN_Primary"}));
    // This id has no registered text, so the record falls back to the id in hex followed by the
    // strings.
    EXPECT_TRUE(ReportEvent(*source, EVENTLOG_ERROR_TYPE, 0, 0x12345678, {"a", "b"}));
    DeregisterEventSource(std::move(source));

    std::ifstream in(base / "logs" / "events.log");
    std::vector<std::string> lines;
    // The time stamp varies from run to run, so it is cut off: 10 characters of date, a space, 8
    // of time and a space make 20. substr throws on a shorter line, so a stray blank line would
    // also fail the test.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(20)); // after "YYYY-MM-DD HH:MM:SS "
    const std::vector<std::string> expected = {
        "KVN_Test information 0x40000069 The service was started.",
        "KVN_Test information 0x4000006B Debug: SERVICE_CONTROL_INTERROGATE",
        "KVN_Test error 0x40000066 The KVN_Primary service could not be removed.",
        "KVN_Test error 0x12345678 Event 0x12345678 a b",
    };
    // Comparing whole vectors checks the order and the number of records as well as their text.
    EXPECT_EQ(lines, expected);
    std::filesystem::remove_all(base);
    ::unsetenv("KVN_EVENTLOG_SYSLOG");
}

// Root writing the first record for an installation owned by another
// account gives the new file to that account, which runs the services and
// appends to it after; a file that already exists keeps its owner.
TEST(EventLogTest, LogFileRootCreatesBelongsToTheStoreOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to create the file for another account";
    ::setenv("KVN_EVENTLOG_SYSLOG", "0", 1);
    const auto base = std::filesystem::temp_directory_path() / ("kvn-events-own-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "logs");
    // Unlike in the test above, the key folder must exist here, because its owner is what the log
    // file's owner is taken from.
    std::filesystem::create_directories(base / "keys");
    // The test needs an owner other than 0, so that a file left with root can be told from one
    // handed over.
    const uid_t owner = 65534;
    ASSERT_EQ(::chown((base / "keys").c_str(), owner, owner), 0);
    kvn::KeyStore store((base / "keys").string(), (base / "user").string());
    auto source = kvn::scm::RegisterEventSource("KVN_Test", store);
    // This first report creates events.log; id 1 has no text here, which does not matter as just
    // the owner and the line count are checked.
    EXPECT_TRUE(kvn::scm::ReportEvent(*source, kvn::scm::EVENTLOG_INFORMATION_TYPE, 0, 1, {}));
    struct stat st {};
    ASSERT_EQ(::stat(source->LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);

    // An existing file (root's) is appended to, not handed over.
    const auto rootsLog = base / "logs" / "events.log";
    // Giving the file back to root makes its owner differ from the store's again, so a second
    // handover would show in st_uid.
    ASSERT_EQ(::chown(rootsLog.c_str(), 0, 0), 0);
    EXPECT_TRUE(kvn::scm::ReportEvent(*source, kvn::scm::EVENTLOG_ERROR_TYPE, 0, 2, {}));
    ASSERT_EQ(::stat(rootsLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::ifstream in(rootsLog);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    // Two lines show that the second report appended to the existing file and did not replace it.
    EXPECT_EQ(lines, 2);
    std::filesystem::remove_all(base);
    ::unsetenv("KVN_EVENTLOG_SYSLOG");
}

} // namespace
