// The filter over the log a running kvserver writes: the server is started
// from the build in a base tree of its own without a configuration, so its
// start stops with an error line, and told to end; its log (CR LF lines)
// is then filtered by type and by an Any key.
#include "platform/testing/server_process.h"
#include "tools/logrd/log_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn::logrd;

namespace {

class KvserverLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::temp_directory_path() / ("logrd-kvserver-" + std::to_string(::getpid()));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
    }
    void TearDown() override {
        kvntest::KillProgram(m_pid);
        fs::remove_all(m_base);
    }

    void Start() {
        m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                      m_base / "stdout");
    }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit) const {
        return kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", text, limit);
    }

    int WaitExit(std::chrono::seconds limit) { return kvntest::WaitExit(m_pid, limit); }

    std::string Filter(const FilterOptions& o, FilterCounts& counts) const {
        FILE* in = std::fopen((m_base / "logs" / "kvserver.log").c_str(), "rb");
        FILE* out = std::tmpfile();
        counts = FilterLines(in, out, o);
        std::fclose(in);
        std::rewind(out);
        std::string result;
        for (int c; (c = std::fgetc(out)) != EOF;) result.push_back(static_cast<char>(c));
        std::fclose(out);
        return result;
    }

    fs::path m_base;
    fs::path m_program;
    pid_t m_pid = -1;
};

std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    return lines;
}

TEST_F(KvserverLogTest, ServerLogFilteredByTypeAndKey) {
    Start();
    ASSERT_TRUE(WaitForLog("Configuration Manager initialization failed.", std::chrono::seconds(60))) << Log();
    ASSERT_TRUE(WaitForLog("KORVANE Server shutdown completed successfully.", std::chrono::seconds(60))) << Log();
    // A start that cannot read its configuration ends by itself, with
    // status 1; the stop may reach it first and end it in order, or reach
    // it after its shutdown completed, in its last moments (the leak check
    // of a sanitizer build), when the signal's default ends it.
    ::kill(m_pid, SIGTERM);
    const int status = WaitExit(std::chrono::seconds(60));
    ASSERT_TRUE(status == 0 || status == 1 || status == 128 + SIGTERM) << status;
    const std::vector<std::string> logLines = SplitCrLf(Log());
    ASSERT_FALSE(logLines.empty());

    // Any with one key: the line wherever it is, numbered by its place.
    FilterOptions any;
    any.any = true;
    any.k1 = "Configuration Manager initialization failed.";
    FilterCounts counts;
    std::string out = Filter(any, counts);
    EXPECT_EQ(counts.linesIn, static_cast<long>(logLines.size()));
    ASSERT_GE(counts.linesOut, 1);
    for (const std::string& line : SplitCrLf(out)) {
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos);
        const long number = std::stol(line.substr(1, colon - 1));
        ASSERT_GE(number, 1);
        ASSERT_LE(number, static_cast<long>(logLines.size()));
        EXPECT_EQ(line.substr(colon + 2), logLines[number - 1]);
        EXPECT_GE(colon, 5u); // at least four digits
    }

    // Every type box: exactly the lines whose letter is one of the eight.
    FilterOptions all;
    for (bool& t : all.types) t = true;
    out = Filter(all, counts);
    long expected = 0;
    for (const std::string& line : logLines) {
        if (line.size() > kLevelOffset && std::string("PEWINXAS").find(line[kLevelOffset]) != std::string::npos)
            ++expected;
    }
    EXPECT_GT(expected, 0);
    EXPECT_EQ(counts.linesOut, expected);
    EXPECT_EQ(out.find("\r\r"), std::string::npos);
}

} // namespace
