// The COM-port functions in a running kvserver: the server, installed in a
// base tree of its own with the serial line library beside it, has the
// scripts' pool ports 3 (a socat pseudo-terminal) and 4 (a line that does
// not exist) and a serial host session on port 5 (a second pair).
// autoexec.rex on Regina opens, writes, journals and closes ports, then
// closes the session's port under its reader; each result goes into a file
// the test reads.
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The program text that follows the line setting dir, which WriteConfiguration puts in front of
// it. The put routine writes and closes the value file before it creates the matching .ok file, so
// a reader that sees the marker finds a complete value. The await routine works the other way
// round and polls for a marker the test creates, 3000 times 20 ms, about a minute at most. The
// loop on KVN_COMSTATUS(5) gives the session about 30 seconds to open its port.
constexpr char kScript[] = R"(
call put 'open0', KVN_COMOPEN(0)
call put 'open0b', KVN_COMOPEN(0)
call put 'open4', KVN_COMOPEN(4)
call put 'open0c', KVN_COMOPEN(0)
call put 'linec', KVN_COMSETLINEC(3, 8, 1, 'N') KVN_COMGETBITS(3) KVN_COMGETPARITY(3) KVN_COMGETSTOPBITS(3)
call put 'putstr', KVN_COMPUTSTR(3, 'abc', 1)
call await 'far'
call put 'closed', '['KVN_COMGETSTR(6, 10)']' KVN_COMPUTSTR(6, 'abc', 1)
call put 'journal', KVN_COMJOURNALSTART(3, 'IO', 'A', 'TIME=10') KVN_COMJOURNALSTOP(3),
  KVN_COMJOURNALSTART(3, 'IO', 'A', 'TIME=10', 'TIME=5')
call put 'close', KVN_COMCLOSE(4) KVN_COMCLOSE(3) KVN_COMOPEN(0)
call KVN_COMCLOSE 3
do 1500 while KVN_COMSTATUS(5) = 0
  call KVN_SUSPEND 20
end
call put 'session', KVN_COMCLOSE(5)
call put 'done', 'x'
exit 0
put: procedure expose dir
  parse arg name, value
  call charout dir'/'name, value
  call stream dir'/'name, 'c', 'close'
  call charout dir'/'name'.ok', 'x'
  call stream dir'/'name'.ok', 'c', 'close'
  return
await: procedure expose dir
  parse arg name
  do 3000 while stream(dir'/'name'.ok', 'c', 'query exists') = ''
    call KVN_SUSPEND 20
  end
  return
)";

// The fixture prepares the tree only. A test calls WriteConfiguration and then starts the server
// itself, because the pseudo-terminal paths are known only inside the test.
class RexxComportServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time in separate trees.
        m_base = fs::temp_directory_path() / ("kvserver-comport-" + std::to_string(::getpid()));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        // copy_file throws when a library is missing, so an incomplete tree ends the set-up
        // instead of giving a server without its plugins.
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so", "libkvserial.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
        m_results = m_base / "results";
        // The script creates files here but no folders, so the folder must exist before the server
        // runs.
        fs::create_directories(m_results);
    }
    void TearDown() override
    {
        // The server goes first, so that nothing writes into the tree while it is being removed.
        kvntest::KillProgram(m_pid);
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Writes the user and server configuration, the profile and autoexec.rex. It must run before
    // the server starts. A failed ASSERT only leaves this method, which is why the caller wraps it
    // in ASSERT_NO_FATAL_FAILURE.
    void WriteConfiguration(const std::string& pool, const std::string& session)
    {
        CSysCfg system;
        CHostCfg serial;
        serial.m_strName = "SERIAL1";
        auto protocol = std::make_unique<CProtocolBaseCfg>();
        protocol->m_eSessionType = HOST_TYPE_GLASS_TTY;
        protocol->SetConnectionKind(HOST_COMM_SERIAL_DIRECT);
        // The cast depends on the connection kind set just before. The pointer refers into
        // protocol, so the port is written before protocol is moved away.
        auto* line = dynamic_cast<CHostCommSerialDirectCfg*>(protocol->GetCommCfg());
        ASSERT_NE(line, nullptr);
        line->m_nComPort = 5;
        serial.m_pProtocolCfg = std::move(protocol);
        system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(serial));
        CClientTcpipCfg clients;
        clients.m_nPort = mctest::FreePort();
        clients.m_bEnabled = true;
        system.m_pConfiguredClients->SetTcpipCfg(clients);
        // Port 5 stays out of the pool, so KVN_COMOPEN(0) can hand out 3 or 4 but not the
        // session's port.
        system.m_pConfiguredScripts->m_arrComPorts = {3, 4};

        CUserCfg users;
        CGroupInfo group;
        group.m_strName = "ADMINISTRATORS";
        group.m_bManageScripts = true;
        group.m_bUseScripts = true;
        group.m_lstMembers = {"ADMINISTRATOR"};
        users.AddGroup(group);
        CUserInfo admin;
        admin.m_strUserId = "ADMINISTRATOR";
        admin.m_strPassword = "abcdef";
        admin.m_strGroup = "ADMINISTRATORS";
        users.AddUser(admin);
        const std::string config = (m_base / "config").string();
        ASSERT_TRUE(kvn::SaveUserConfigFile(config + "/" + kvn::kUserConfigFileName, users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(config + "/" + kvn::kServerConfigFileName, system).ok());
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the server can read it.
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\n"
            << "SERIAL_PORT_DEVICE \"3::" << pool << "\"\n"
            << "SERIAL_PORT_DEVICE \"4::" << (m_base / "no-such-line").string() << "\"\n"
            << "SERIAL_PORT_DEVICE \"5::" << session << "\"\n";
        std::ofstream(m_base / "scripts" / "autoexec.rex") << "/* COM ports */\ndir = '" << m_results.string()
                                                             << "'\n"
                                                             << kScript;
    }

    std::string Value(const std::string& name) const
    {
        const fs::path file = m_results / name;
        return fs::exists(file) ? kvntest::ReadWholeFile(file) : "<none>";
    }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    fs::path m_base;
    fs::path m_program;
    fs::path m_results;
    pid_t m_pid = -1;
};

TEST_F(RexxComportServerTest, ScriptsDrivePoolPortsAndCloseASessionsPort)
{
    kvn_test::SocatPtyPair pool;
    kvn_test::SocatPtyPair session;
    ASSERT_TRUE(pool.Ready() && session.Ready());
    ASSERT_NO_FATAL_FAILURE(WriteConfiguration(pool.Near(), session.Near()));
    m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                  m_base / "stdout");

    // Once this marker exists the script waits in await 'far', so port 3 is still open while its
    // far end is read.
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "putstr.ok", "x", std::chrono::seconds(120))) << Log();
    EXPECT_EQ(pool.ReadFar(4), "abc\r");
    // Lets the script go on to the closed-port, journal and close calls.
    std::ofstream(m_results / "far.ok") << "x";
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "done.ok", "x", std::chrono::seconds(120))) << Log();

    // KVN_COMOPEN(0) takes port 3 first; after that only 4 is left, which cannot be opened, so the
    // answer is 0. The putstr count of 4 is the three letters and the carriage return. In close,
    // the unopened port 4 gives 0, port 3 gives 3, and the next open gets 3 again.
    const std::pair<const char*, const char*> expected[] = {
        {"open0", "3"},   {"open0b", "0"},       {"open4", "0"},        {"open0c", "0"},
        {"linec", "0 8 N 1"}, {"putstr", "4"},   {"closed", "[] 0"},    {"journal", "0 0 4"},
        {"close", "0 3 3"},   {"session", "5"},
    };
    for (const auto& [name, want] : expected)
        EXPECT_EQ(Value(name), want) << name;
    // This copy is taken before the session's reader has necessarily ended, so the message about
    // port 5 is awaited in the file itself.
    const std::string log = Log();
    EXPECT_NE(log.find("Kvn_ComOpen(0) returned 0 for port 4"), std::string::npos);
    EXPECT_NE(log.find("GetNextAvailablePort returned 0"), std::string::npos);
    EXPECT_TRUE(fs::exists(m_base / "JOURNALS" / "COMPORT3.JRN"));
    // The session's reader, blocked on the port, ends; nothing is freed
    // under it (the sanitizer sees the whole stop).
    EXPECT_TRUE(kvntest::WaitForFileText(m_base / "logs" / "kvserver.log",
                                         "Serial port 5 of session SERIAL1 was closed under it",
                                         std::chrono::seconds(30)))
        << log;
    // Exit code 0 is part of the check: a sanitizer report would normally make the process end
    // with another code.
    EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << Log();
}

} // namespace
