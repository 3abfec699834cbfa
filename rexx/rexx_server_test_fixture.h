#pragma once
// What the tests of scripts in a running kvserver share: the server
// installed in a base tree of its own with the plug-ins it needs beside it,
// the starter configuration with the host session a test adds, autoexec.rex
// (which writes its results, "name=value" lines, to a file the test reads),
// and the bounded wait for the script's "done".
// The test program defines KVSERVER_PATH and KVN_PLUGIN_DIR.
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

namespace rexxtest {

namespace fs = std::filesystem;

class KvserverScriptTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kvntest::KillProgram(m_pid);
        if (!::getenv("KVN_KEEP_TEST_TREE") && !m_base.empty())
            fs::remove_all(m_base);
    }

    // The base tree <temp>/kvserver-<name>-<pid> with the libraries (file
    // names in the plug-in folder) beside the server.
    void MakeTree(const std::string& name, std::initializer_list<const char*> libraries)
    {
        m_base = fs::temp_directory_path() / ("kvserver-" + name + "-" + std::to_string(::getpid()));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        for (const char* library : libraries)
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
    }

    // The file the script writes its results to.
    fs::path ResultsFile() const { return m_base / "results.txt"; }
    // The results the script has written so far.
    std::map<std::string, std::string> Results() const { return kvntest::ReadResults(ResultsFile()); }
    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    // Writes the starter configuration, the profile (with the lines of
    // profile added) and autoexec.rex, adds the host session and starts the
    // server.
    void Start(const std::function<bool(const fs::path&)>& addHost, const std::string& script,
               const std::string& profile = "")
    {
        const int collector = mctest::FreePort();
        int client = mctest::FreePort();
        while (client == collector)
            client = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(
            kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", collector, error, client))
            << error;
        ASSERT_TRUE(addHost(m_base / "config"));
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\n" << profile;
        std::ofstream(m_base / "scripts" / "autoexec.rex") << script;
        m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                      m_base / "stdout");
    }

    // Waits (bounded) until the script reported its end; the results.
    std::map<std::string, std::string> WaitDone(std::chrono::seconds limit = std::chrono::seconds(120)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!Results().count("done") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Results();
    }

    // The telnet VT session UNIX1 to the loopback port, added to the
    // configuration in the folder.
    static bool AddVtSession(const fs::path& config, int port)
    {
        std::string error;
        const bool added =
            kvn::AddTelnetSession(config.string(), "UNIX1", "127.0.0.1", static_cast<uint32_t>(port), error);
        EXPECT_TRUE(added) << error;
        return added;
    }

    fs::path m_base;
    fs::path m_program;
    pid_t m_pid = -1;
};

} // namespace rexxtest
