// KvSend and KvRunRex against a running kvserver: the server, in a base tree
// of its own with one Message Collector session and its peer port on, gets
// a line from KvSend; KvRunRex then starts hello.rex on Regina, which writes
// its parameter and the collector's last line into a file, and reports the
// script's end. A script that is missing, and a server whose peer list
// lacks this host, make KvRunRex fail.
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/peer_cfg.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// SetUp puts a line that sets dir in front of this text. The loop gives the collector time to
// store the line KvSend sent, and the file is closed before the exit so that its text is complete
// when the test reads it.
constexpr char kHello[] = R"(/* hello.rex */
parse arg word
do 1500 while KVN_MC_LASTMSGNUM() = 0
  call KVN_SUSPEND 20
end
call charout dir'/hello.out', word'|'KVN_MC_LASTMSGTEXT()
call stream dir'/hello.out', 'c', 'close'
exit 0
)";

// Runs until the file "go" is there (at most about 30 s), after writing
// "<word>.started".
constexpr char kHold[] = R"(/* hold.rex */
parse arg word
call charout dir'/'word'.started', word
call stream dir'/'word'.started', 'c', 'close'
do 1500 while stream(dir'/go', 'c', 'query exists') = ''
  call KVN_SUSPEND 20
end
exit 0
)";

// Runs a real server from a temporary base tree. A test calls WriteConfiguration and then
// StartServer, in that order, because the first chooses the ports and writes the files that the
// second depends on.
class RunRexServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart; remove_all clears
        // what an earlier run with the same id may have left.
        m_base = fs::temp_directory_path() / ("kvserver-runrex-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        // The two "leak:" lines are in the form of LeakSanitizer suppressions.
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
        m_work = m_base / "work";
        fs::create_directories(m_work);
        // The scripts are constants and can't know the temporary directory, so it is written in
        // front as a REXX assignment. The path goes between single quotes unescaped and must not
        // contain one.
        std::ofstream(m_base / "scripts" / "hello.rex") << "dir = '" << m_work.string() << "'\n" << kHello;
        std::ofstream(m_base / "scripts" / "hold.rex") << "dir = '" << m_work.string() << "'\n" << kHold;
    }
    void TearDown() override
    {
        // Only a started server is stopped. Its result is checked too, so a bad shutdown fails a
        // test whose body passed.
        if (m_pid > 0)
            EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << Log();
        kvntest::KillProgram(m_pid);
        // Setting KVN_KEEP_TEST_TREE, to whatever value, keeps the tree and its server log for
        // inspection.
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // peerHost becomes the single entry of the peer list and so decides whether the tools, which
    // connect over loopback, are let in. An ASSERT needs a void function and leaves only this
    // helper.
    void WriteConfiguration(const std::string& peerHost)
    {
        m_mcPort = kvntest::FreePort();
        // No port is in use until the server starts, so each later call is given the ports already
        // chosen, to keep the three listeners apart.
        m_peerPort = kvntest::FreePort({m_mcPort});
        const int clientPort = kvntest::FreePort({m_mcPort, m_peerPort});
        CSysCfg system;
        CHostCfg collector;
        collector.m_strName = "MC1";
        auto protocol = std::make_unique<CProtocolMsgColCfg>();
        protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
        protocol->SetConnectionKind(HOST_COMM_TCP_SERVER);
        // The cast relies on the connection kind set just before. tcp points into the protocol
        // object, so the port is set before that object is moved into the collector.
        auto* tcp = dynamic_cast<CHostCommTcpServerCfg*>(protocol->GetCommCfg());
        ASSERT_TRUE(tcp);
        tcp->m_nPort = m_mcPort;
        collector.m_pProtocolCfg = std::move(protocol);
        system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));
        CClientTcpipCfg clients;
        clients.m_nPort = clientPort;
        clients.m_bEnabled = true;
        system.m_pConfiguredClients->SetTcpipCfg(clients);
        system.m_pConfiguredPeers->m_bEnabled = true;
        system.m_pConfiguredPeers->m_nPort = static_cast<uint32_t>(m_peerPort);
        CPeerCfg peer;
        peer.m_strHost = peerHost;
        system.m_pConfiguredPeers->AddPeer(peer);

        CUserCfg users;
        CGroupInfo group;
        group.m_strName = "ADMINISTRATORS";
        group.m_bManageScripts = true;
        group.m_bUseScripts = true;
        users.AddGroup(group);
        CUserInfo admin;
        admin.m_strUserId = "ADMINISTRATOR";
        admin.m_strPassword = "abcdef";
        admin.m_strGroup = "ADMINISTRATORS";
        users.AddUser(admin);
        const std::string config = (m_base / "config").string();
        ASSERT_TRUE(kvn::SaveUserConfigFile(config + "/" + kvn::kUserConfigFileName, users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(config + "/" + kvn::kServerConfigFileName, system).ok());
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\n";
    }

    void StartServer()
    {
        m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                      m_base / "stdout");
        ASSERT_GT(m_pid, 0);
        bool up = false;
        // Polls for at least 120 seconds (12000 times 10 ms). Both ports must listen, as KvSend
        // uses one and KvRunRex the other; the client port is not waited for because no test
        // connects to it.
        for (int i = 0; i < 12000 && !up; ++i) {
            up = kvntest::Listening(m_peerPort) && kvntest::Listening(m_mcPort);
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << Log();
    }

    // Puts the host first, so args holds the script, its parameters and options in any order. The
    // limit of 120 seconds is well above the 34 that KvRunRex itself waits with -wait=30.
    tooltest::ToolRun RunRex(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"127.0.0.1:" + std::to_string(m_peerPort)};
        all.insert(all.end(), args.begin(), args.end());
        return tooltest::RunTool(KVRUNREX_PATH, all, m_work, std::chrono::seconds(120));
    }

    // Reads the file anew on each call. As a streamed message it is evaluated only when the check
    // fails.
    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    fs::path m_base;
    fs::path m_program;
    fs::path m_work;
    int m_mcPort = 0;
    int m_peerPort = 0;
    // Stays -1 until StartServer sets it, which tells TearDown that there is nothing to stop.
    pid_t m_pid = -1;
};

TEST_F(RunRexServerTest, CollectorLineThenScriptStartedAndCompleted)
{
    WriteConfiguration("127.0.0.1");
    StartServer();
    // Sent before the script starts, so that hello.rex has a last line to report.
    const auto sent = tooltest::RunTool(KVSEND_PATH, {"127.0.0.1:" + std::to_string(m_mcPort), "IEF404I", "JOB",
                                                      "ENDED"},
                                        m_work);
    EXPECT_EQ(sent.exitCode, 0);
    // The words are joined with blanks: 7 + 1 + 3 + 1 + 5 = 17 bytes.
    EXPECT_EQ(sent.output, "Message sent, 17 bytes\n");

    const auto run = RunRex({"hello.rex", "a", "-wait=30"});
    EXPECT_EQ(run.exitCode, 0) << run.output << Log();
    // rfind from position 0 tests for a prefix; what follows the text is left open.
    EXPECT_EQ(run.output.rfind("Message sent\nReceived: DATARPLY OK - Script completed", 0), 0u) << run.output;
    const std::string hello = kvntest::ReadWholeFile(m_work / "hello.out");
    EXPECT_EQ(hello.rfind("a|IEF404I JOB ENDED", 0), 0u) << hello;

    // Here the option comes before the script name, in the run above after the parameter; both
    // orders must work.
    const auto missing = RunRex({"-wait=30", "nothere.rex"});
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    // The newline shows that ERROR begins a line of its own: RunRexThread cuts off the part of the
    // reply before it.
    EXPECT_NE(missing.output.find("\nERROR"), std::string::npos) << missing.output << Log();
}

TEST_F(RunRexServerTest, HostMissingFromThePeerListIsRefused)
{
    // An address from a range reserved for documentation, so it can't be that of the connecting
    // tool.
    WriteConfiguration("192.0.2.1");
    StartServer();
    const auto run = RunRex({"hello.rex", "a", "-wait=30"});
    EXPECT_EQ(run.exitCode, 1);
    // The server closes a connection that still holds the ID record unread
    // (the end or a reset, depending on when the record arrived); the tool
    // tries once more with another link id, then names both causes.
    EXPECT_NE(run.output.find(" was closed after its ID record. Trying link id KVRR"), std::string::npos)
        << run.output << Log();
    // Ends at the fixed "KVRR", because the rest of each id varies with the time and the process
    // id.
    const std::string hint = "Ensure that the target KvServer has permitted this PC to send it Peer messages, and "
                             "that no other program uses link id KVRR";
    EXPECT_NE(run.output.find("\n" + hint), std::string::npos) << run.output;
    // The ID record was never answered, so no EXEC record went out and the script can't have run.
    EXPECT_FALSE(fs::exists(m_work / "hello.out"));
}

TEST_F(RunRexServerTest, TwoStartersInOneSecondAreBothAnswered)
{
    WriteConfiguration("127.0.0.1");
    StartServer();
    // Two timed jobs at the same second: the first one's link is open (its
    // script runs) when the second introduces itself.
    const std::string server = "127.0.0.1:" + std::to_string(m_peerPort);
    // Both tools run at once, so each gets an output file of its own.
    const fs::path firstOut = m_work / "first.out";
    const fs::path secondOut = m_work / "second.out";
    // With equal hour and minute, the ids differ only in the process id's character. Process ids
    // 1000 and 1036 would both give 'S'; the second starter is then refused and goes on with 'L'.
    // The 90 seconds outlast the roughly 30 that hold.rex waits at most.
    pid_t first = tooltest::StartTool(KVRUNREX_FIXED_TIME_PATH, {"-wait=90", server, "hold.rex", "first"}, m_work,
                                      firstOut);
    ASSERT_TRUE(kvntest::WaitForFileText(m_work / "first.started", "first", std::chrono::seconds(60))) << Log();
    pid_t second = tooltest::StartTool(KVRUNREX_FIXED_TIME_PATH, {"-wait=90", server, "hold.rex", "second"}, m_work,
                                       secondOut);
    // Kept for later instead of asserted here, so that "go" is still written and both tools are
    // collected when the second script did not start.
    const bool started = kvntest::WaitForFileText(m_work / "second.started", "second", std::chrono::seconds(60));
    std::ofstream(m_work / "go") << "go\n";
    const tooltest::ToolRun one = tooltest::FinishTool(first, firstOut);
    const tooltest::ToolRun two = tooltest::FinishTool(second, secondOut);
    EXPECT_TRUE(started) << two.output << Log();
    for (const tooltest::ToolRun& run : {one, two}) {
        EXPECT_EQ(run.exitCode, 0) << run.output << Log();
        // Searched anywhere in the output, not as a prefix, because a starter that needed its
        // second link id prints a line about that first.
        EXPECT_NE(run.output.find("Message sent\nReceived: DATARPLY OK - Script completed"), std::string::npos)
            << run.output;
    }
}

} // namespace
