// The filter over the log a running kvserver writes: the server is started
// from the build in a base tree of its own without a configuration, so its
// start stops with an error line, and told to end; its log (CR LF lines)
// is then filtered by type and by an Any key.
#include "tools/logrd/log_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn::logrd;

namespace {

class KvserverLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::temp_directory_path() / ("logrd-kvserver-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        for (const char* sub : {"bin", "config", "logs", "scripts", "temp", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        m_program = m_base / "bin" / "kvserver";
        fs::copy_file(KVSERVER_PATH, m_program);
    }
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        fs::remove_all(m_base);
    }

    void Start() {
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + m_base.string(),
            "XDG_RUNTIME_DIR=" + (m_base / "run").string(),
            "XDG_CONFIG_HOME=" + (m_base / "xdg").string(),
            "LSAN_OPTIONS=suppressions=" + (m_base / "lsan.supp").string(),
        };
        const std::string out = (m_base / "stdout").string();
        const std::string cwd = (m_base / "bin").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(m_program.c_str()), nullptr};
            ::execve(m_program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }

    std::string Log() const {
        std::ifstream in(m_base / "logs" / "kvserver.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int WaitExit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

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
    ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
    ASSERT_EQ(WaitExit(std::chrono::seconds(60)), 0);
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
