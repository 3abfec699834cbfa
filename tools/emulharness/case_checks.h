#pragma once
// Checks every emulator's case tests share: the cases pass through the
// harness, and feeding a case's host bytes in blocks of 1, 7 or 4096 bytes
// gives the same cells, cursor, device bytes and lines. For test programs
// (GoogleTest) only.
#include "tools/emulharness/emul_harness.h"
#include "tools/emulharness/terminfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvn::harness {

// One session of a case: its session line and the bytes of its host lines.
struct CaseSegment {
    std::string session;
    std::vector<std::string> hostLines;
};

inline std::vector<CaseSegment> CaseSegments(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::vector<CaseSegment> segments;
    while (std::getline(in, line)) {
        if (line.rfind("session", 0) == 0) {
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

struct FedScreen {
    std::vector<uint32_t> cells;
    int cursor = 0;
    std::string device;
    std::vector<std::string> lines;
};

// Feeds the units, each in blocks of the given size, to a fresh session made
// by the case header (plugin and session lines).
inline FedScreen FeedInBlocks(const std::string& pluginDir, const std::string& header,
                              const std::vector<std::string>& units, size_t block)
{
    CEmulHarness harness(pluginDir);
    std::ostringstream out;
    std::vector<std::string> failures;
    EXPECT_TRUE(harness.RunCase(header, out, &failures));
    CHarnessSession* s = harness.Session();
    for (const std::string& unit : units) {
        auto data = reinterpret_cast<const uint8_t*>(unit.data());
        for (size_t at = 0; at < unit.size(); at += block)
            s->Feed(std::span(data + at, std::min(block, unit.size() - at)));
    }
    return {s->m_arrCells, s->m_iCursor, s->m_device, s->m_lines};
}

inline void ExpectCasesPass(const std::string& pluginDir, const std::string& folder,
                            const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        CEmulHarness harness(pluginDir);
        std::ostringstream out;
        std::vector<std::string> failures;
        EXPECT_TRUE(harness.RunCaseFile(folder + "/" + name, out, &failures));
        for (const auto& f : failures)
            ADD_FAILURE() << f;
    }
}

// keepLines: which segments must be fed line by line (a host line is then a
// block of its own, as when the case asks for a cursor the session's hook
// records after each block).
inline void ExpectSameScreenWhateverTheBlockSize(const std::string& pluginDir, const std::string& plugin,
                                                 const std::string& folder, const std::vector<std::string>& names,
                                                 bool (*keepLines)(const CaseSegment&) = nullptr)
{
    for (const std::string& name : names) {
        for (const CaseSegment& segment : CaseSegments(folder + "/" + name)) {
            SCOPED_TRACE(name + ": " + segment.session);
            if (segment.hostLines.empty())
                continue;
            std::vector<std::string> units;
            if (keepLines && keepLines(segment)) {
                units = segment.hostLines;
            } else {
                units.emplace_back();
                for (const std::string& bytes : segment.hostLines)
                    units.back() += bytes;
            }
            const std::string header = "plugin " + plugin + "\n" + segment.session + "\n";
            const FedScreen whole = FeedInBlocks(pluginDir, header, units, 4096);
            for (size_t block : {size_t{1}, size_t{7}}) {
                SCOPED_TRACE(block);
                const FedScreen split = FeedInBlocks(pluginDir, header, units, block);
                EXPECT_EQ(split.cells, whole.cells);
                EXPECT_EQ(split.cursor, whole.cursor);
                EXPECT_EQ(split.device, whole.device);
                EXPECT_EQ(split.lines, whole.lines);
            }
        }
    }
}

// A session made by a case header, fed and keyed by the test itself.
struct CaseSession {
    CaseSession(const std::string& pluginDir, const std::string& header) : harness(pluginDir)
    {
        std::vector<std::string> failures;
        EXPECT_TRUE(harness.RunCase(header, out, &failures));
        s = harness.Session();
        s->m_device.clear();
    }
    void Host(const std::string& bytes)
    {
        s->Feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    std::string Row(int row) const { return s->RowText(row); }
    // The bytes the keys sent.
    std::string Keys(std::initializer_list<int> keys)
    {
        s->m_device.clear();
        for (int k : keys)
            s->Keyput(k);
        return s->m_device;
    }
    CEmulHarness harness;
    std::ostringstream out;
    CHarnessSession* s = nullptr;
};

// A terminfo capability's bytes; a failed look-up fails the test.
inline std::string Capability(const std::string& entry, const std::string& name, std::vector<int> params = {})
{
    std::string bytes;
    EXPECT_TRUE(TerminfoString(entry, name, params, &bytes))
        << "tput -T " << entry << " " << name << " (is ncurses-term installed?)";
    return bytes;
}

} // namespace kvn::harness
