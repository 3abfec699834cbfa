// Runs the 3151 cases through the harness and checks that feeding the host
// bytes of every case in blocks of 1, 7 or 4096 bytes gives the same cells,
// cursor, device bytes and lines.
#include "tools/emulharness/emul_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

const char* const kCases[] = {
    "3151_replies.txt", "3151_addressing.txt", "3151_block.txt",
    "3151_types.txt",   "3151_keys.txt",       "3151_hostmessage.txt",
};

std::string CasePath(const char* name)
{
    return std::string(KVN_3151_TESTDATA) + "/" + name;
}

// One session of a case: its session line and the bytes of its host lines.
struct Segment {
    std::string session;
    std::vector<std::string> hostLines;
};

std::vector<Segment> Segments(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::vector<Segment> segments;
    while (std::getline(in, line)) {
        if (line.rfind("session ", 0) == 0) {
            segments.push_back({line, {}});
            continue;
        }
        if (line.rfind("host \"", 0) != 0 || segments.empty())
            continue;
        const size_t first = line.find('"');
        const size_t last = line.rfind('"');
        std::string bytes;
        EXPECT_TRUE(CEmulHarness::Unescape(line.substr(first + 1, last - first - 1), &bytes)) << line;
        segments.back().hostLines.push_back(bytes);
    }
    return segments;
}

struct Fed {
    std::vector<uint32_t> cells;
    int cursor = 0;
    std::string device;
    std::vector<std::string> lines;
};

// The session hook records the cursor after each fed block, so a host line
// that asks for the cursor address (ESC 5) is fed as a block of its own.
Fed FeedInBlocks(const Segment& segment, size_t block)
{
    CEmulHarness harness(KVN_PLUGIN_DIR);
    std::ostringstream out;
    std::vector<std::string> failures;
    EXPECT_TRUE(harness.RunCase("plugin Kv3151.dll\n" + segment.session + "\n", out, &failures));
    CHarnessSession* s = harness.Session();
    std::vector<std::string> units;
    bool asksCursor = false;
    for (const std::string& bytes : segment.hostLines)
        asksCursor = asksCursor || bytes.find("\x1b" "5") != std::string::npos;
    if (asksCursor) {
        units = segment.hostLines;
    } else {
        units.emplace_back();
        for (const std::string& bytes : segment.hostLines)
            units.back() += bytes;
    }
    for (const std::string& unit : units) {
        auto data = reinterpret_cast<const uint8_t*>(unit.data());
        for (size_t at = 0; at < unit.size(); at += block)
            s->Feed(std::span(data + at, std::min(block, unit.size() - at)));
    }
    return {s->m_arrCells, s->m_iCursor, s->m_device, s->m_lines};
}

TEST(C3151Cases, RunThroughTheHarness)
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

TEST(C3151Cases, SameScreenWhateverTheBlockSize)
{
    for (const char* name : kCases) {
        for (const Segment& segment : Segments(CasePath(name))) {
            SCOPED_TRACE(std::string(name) + ": " + segment.session);
            if (segment.hostLines.empty())
                continue;
            const Fed whole = FeedInBlocks(segment, 4096);
            for (size_t block : {size_t{1}, size_t{7}}) {
                SCOPED_TRACE(block);
                const Fed split = FeedInBlocks(segment, block);
                EXPECT_EQ(split.cells, whole.cells);
                EXPECT_EQ(split.cursor, whole.cursor);
                EXPECT_EQ(split.device, whole.device);
                EXPECT_EQ(split.lines, whole.lines);
            }
        }
    }
}

} // namespace
