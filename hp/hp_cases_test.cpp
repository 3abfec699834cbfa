// Runs the HP cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same cells,
// cursor, device bytes and lines.
#include "tools/emulharness/emul_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

const char* const kCases[] = {"hp_sequences.txt", "hp_keys.txt", "hp_memory.txt"};

std::string CasePath(const char* name)
{
    return std::string(KVN_HP_TESTDATA) + "/" + name;
}

std::string HostBytes(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::string all;
    while (std::getline(in, line)) {
        if (line.rfind("host \"", 0) != 0)
            continue;
        const size_t first = line.find('"');
        const size_t last = line.rfind('"');
        std::string bytes;
        EXPECT_TRUE(CEmulHarness::Unescape(line.substr(first + 1, last - first - 1), &bytes)) << line;
        all += bytes;
    }
    return all;
}

struct Fed {
    std::vector<uint32_t> cells;
    int cursor = 0;
    std::string device;
    std::vector<std::string> lines;
};

Fed FeedInBlocks(const std::string& bytes, size_t block)
{
    CEmulHarness harness(KVN_PLUGIN_DIR);
    std::ostringstream out;
    std::vector<std::string> failures;
    EXPECT_TRUE(harness.RunCase("plugin KvHp.dll\nsession kind=1 type=3\n", out, &failures));
    CHarnessSession* s = harness.Session();
    auto data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += block)
        s->Feed(std::span(data + at, std::min(block, bytes.size() - at)));
    return {s->m_arrCells, s->m_iCursor, s->m_device, s->m_lines};
}

TEST(HpCases, RunThroughTheHarness)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        CEmulHarness harness(KVN_PLUGIN_DIR);
        std::ostringstream out;
        std::vector<std::string> failures;
        EXPECT_TRUE(harness.RunCaseFile(CasePath(name), out, &failures));
        for (const auto& f : failures)
            ADD_FAILURE() << f;
    }
}

TEST(HpCases, SameScreenWhateverTheBlockSize)
{
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const std::string bytes = HostBytes(CasePath(name));
        ASSERT_FALSE(bytes.empty());
        const Fed whole = FeedInBlocks(bytes, 4096);
        for (size_t block : {size_t{1}, size_t{7}}) {
            SCOPED_TRACE(block);
            const Fed split = FeedInBlocks(bytes, block);
            EXPECT_EQ(split.cells, whole.cells);
            EXPECT_EQ(split.cursor, whole.cursor);
            EXPECT_EQ(split.device, whole.device);
            EXPECT_EQ(split.lines, whole.lines);
        }
    }
}

} // namespace
