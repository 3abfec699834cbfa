#include "log/log_file.h"
#include "log/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LogFile, TraceLineLayout)
{
    const std::string path = "log_file_test_layout.log";
    CLogFile log(LOGKIND_SERVER);
    ASSERT_TRUE(log.Open(path, false));
    log.SetEnabled(true);
    log.SetTrace(true);
    log.SetMask(TRACE_MASK_ALL);
    log.SetThreshold(LOG_INITIAL_THRESHOLD);
    s_pLogFile = &log;
    {
        KVN_TRACE(TRACE_MASK_LOG, "CTest::Run");
        KVN_LOG(LOG_ERROR, "value %d", 7);
    }
    s_pLogFile = nullptr;
    log.Close();
    const std::string text = ReadAll(path);
    ASSERT_GE(text.size(), 23u);
    EXPECT_EQ(text[22], 'E');
    EXPECT_NE(text.find("[ CTest::Run ] value 7\r\n"), std::string::npos);
    // Entering and Exiting stay below the initial threshold.
    EXPECT_EQ(text.find("Entering"), std::string::npos);
    std::remove(path.c_str());
}

} // namespace
