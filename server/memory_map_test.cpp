/*
 * Checks PrintMemoryMap through the log it writes, first over a fixed maps text whose lines and
 * totals are known, then over the test process itself. The fixture installs a server log at state
 * level, and Texts reads that log back and keeps the report lines alone for comparison.
 */
#include "server/memory_map.h"

#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class MemoryMap : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        InstallLog(LOGKIND_SERVER, "../logs/map.log", LOG_STATE);
    }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> out;
        for (const std::string& line : Lines(ReadAll("../logs/map.log"))) {
            // The message text starts after the first "] ", so the head of the log line is cut off
            // by skipping those two characters.
            const size_t bracket = line.find("] ");
            if (bracket == std::string::npos || line.find("[ ::PrintMemoryMap ]") == std::string::npos)
                continue;
            const std::string text = line.substr(bracket + 2);
            if (text != "Entering" && text != "Exiting")
                out.push_back(text);
        }
        return out;
    }
};

TEST_F(MemoryMap, RunsOfEqualMappingsWithKindAndTotals)
{
    // The first two mappings touch and share protection and file, so one run is expected: 0x53000
    // bytes, 332K. The last line is no mapping; it must add nothing and must not fail the call.
    std::istringstream maps(
        "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/kvserver\n"
        "00452000-00453000 r-xp 00052000 08:02 173521      /usr/bin/kvserver\n"
        "00653000-00655000 rw-p 00053000 08:02 173521      /usr/bin/kvserver\n"
        "00655000-00656000 rw-p 00000000 00:00 0           [heap]\n"
        "00700000-00701000 rw-p 00000000 00:00 0\n"
        "7f0000000000-7f0000004000 rw-s 00000000 00:05 1234 /dev/shm/kvn\n"
        "7f0000004000-7f0000005000 ---p 00000000 00:00 0\n"
        "not a mapping line\n");
    ASSERT_TRUE(PrintMemoryMap(maps, 12));
    const std::vector<std::string> expected = {
        "Address = 00400000   332K  P RO E  /usr/bin/kvserver",
        "Address = 00653000     8K  P CW    /usr/bin/kvserver",
        "Address = 00655000     4K  P RW    [heap]",
        "Address = 00700000     4K  P RW    ",
        "Address = 7F0000000000    16K  S RW    /dev/shm/kvn",
        "Address = 7F0000004000     4K  P ??    ",
        "Total: 368K",
        "Private: 352K",
        "Shared: 16K",
        "Page Tables: 12K",
    };
    EXPECT_EQ(Texts(), expected);
}

TEST_F(MemoryMap, OwnProcessMapIsReported)
{
    EXPECT_TRUE(PrintMemoryMap());
    const auto texts = Texts();
    // At least one mapping line and the four totals, of which "Total" comes first, fourth from the
    // end.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[texts.size() - 4].rfind("Total: ", 0), 0u);
}

} // namespace
