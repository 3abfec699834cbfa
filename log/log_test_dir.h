#pragma once
// Test fixture: a temporary tree with bin/ (the current directory during the
// test) and logs/, so the program log names "../logs/..." land in it. The
// module's logs are closed and the tree removed afterwards.
#include "log/log_file.h"
#include "log/log_mgr.h"
#include "log/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kvnlogXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root / "bin");
        std::filesystem::create_directories(m_root / "logs");
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_root / "bin");
    }

    void TearDown() override
    {
        CloseLogFiles();
        delete s_pMcLogFile;
        s_pMcLogFile = nullptr;
        std::filesystem::current_path(m_oldCwd);
        std::filesystem::remove_all(m_root);
    }

    // Installs a new s_pLogFile of the kind on path, enabled, tracing, all
    // components, at the given threshold.
    static CLogFile& InstallLog(int32_t kind, const std::string& path, uint32_t threshold)
    {
        delete s_pLogFile;
        s_pLogFile = new CLogFile(kind);
        s_pLogFile->Open(path, false);
        s_pLogFile->SetEnabled(true);
        s_pLogFile->SetTrace(true);
        s_pLogFile->SetMask(TRACE_MASK_ALL);
        s_pLogFile->SetThreshold(threshold);
        return *s_pLogFile;
    }

    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void WriteFile(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    // The lines of a log without their CR LF; a trailing piece without line
    // end is the last element.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                lines.push_back(text.substr(pos));
                break;
            }
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }

    // The line after its 22 characters of date and time ("mm/dd/yy
    // hh:mm:ss:mmm "), or a marker when those are malformed.
    static std::string AfterStamp(const std::string& line)
    {
        static const char pattern[] = "00/00/00 00:00:00:000 ";
        if (line.size() < 22)
            return "<short line>";
        for (size_t i = 0; i < 22; ++i) {
            const bool ok = pattern[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == pattern[i];
            if (!ok)
                return "<bad date or time>";
        }
        return line.substr(22);
    }

    std::filesystem::path m_root;
    std::filesystem::path m_oldCwd;
};
