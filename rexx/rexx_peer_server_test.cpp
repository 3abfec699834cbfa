// Two kvserver processes working together on loopback: each has its own base
// tree, runtime folder and ports, and the other's address in its peer list.
// autoexec.rex on server A opens a link to server B's peer port, sends EXEC
// records that start answer.rex on B (or name a script B lacks) and waits
// for the replies; the peer functions' refusals run beside. Every result is
// written into a file the test reads.
#include "config/client_cfg.h"
#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The value file is written and closed before the .ok file is created, so a reader that waits for
// the marker finds the whole value. Only dir is exposed, so a script must set it before it calls
// put.
constexpr char kHelpers[] = R"(
put: procedure expose dir
  parse arg name, value
  call charout dir'/'name, value
  call stream dir'/'name, 'c', 'close'
  call charout dir'/'name'.ok', 'x'
  call stream dir'/'name'.ok', 'c', 'close'
  return
)";

// Server A: bport is set by the test before this text.
constexpr char kDirector[] = R"(
call put 'open', KVN_PEER_OPEN('b1', '127.0.0.1', bport) KVN_PEER_GETLASTERROR()
r = KVN_PEER_SENDRCV('B1', 'EXEC', 100, 'Ex answer.rex 42')
call put 'sendrcv', r '|' KVN_PEER_GETLASTERROR()
r = KVN_PEER_SENDRCV('b1', 'EXEC', 100, 'Ex missing.rex')
call put 'missing', r '|' KVN_PEER_GETLASTERROR()
t0 = time('E')
r = KVN_PEER_RCV('B1', 2)
call put 'rcv', '['r']' KVN_PEER_GETLASTERROR() (time('E') - t0 >= 2)
call put 'refusals', KVN_PEER_OPEN('X', '127.0.0.1', 1024) KVN_PEER_GETLASTERROR(),
  KVN_PEER_SEND('B1', 'datarply', 'x') KVN_PEER_SENDRCV('B1', 'EXEC', 32769, 'x'),
  KVN_PEER_QUERY('hostname') KVN_PEER_OPEN('b1', '127.0.0.1', bport)
call put 'query', KVN_PEER_QUERY('LINKID', '127.0.0.1') '|' KVN_PEER_QUERY('LINKIDEXISTS', 'b1') '|',
  KVN_PEER_QUERY('HOSTNAME', 'B1')
call put 'close', KVN_PEER_CLOSE('B1') '['KVN_PEER_QUERY('LINKIDEXISTS', 'B1')']' '|' KVN_PEER_SEND('B1', 'USRDATA', 'x')
exit 0
)";

// Server B: started by A's EXEC with the reply length 100.
constexpr char kAnswer[] = R"(
parse arg n
r1 = KVN_PEER_SEND('', 'DATARPLY', n 'OK')
r2 = KVN_PEER_SEND('', 'DATARPLY', 'again')
call put 'answer', r1 r2
exit 0
)";

// pid stays -1 until the test starts the process. Log reads the file anew at each call, so a
// failure message shows what was logged up to then.
struct Server {
    fs::path base;
    fs::path program;
    pid_t pid = -1;
    std::string Log() const { return kvntest::ReadWholeFile(base / "logs" / "kvserver.log"); }
};

class RexxPeerServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test runs that overlap on one machine out of each
        // other's tree.
        m_root = fs::temp_directory_path() / ("kvserver-peers-" + std::to_string(::getpid()));
        m_results = m_root / "results";
        fs::create_directories(m_results);
        for (Server* s : {&m_a, &m_b}) {
            s->base = m_root / (s == &m_a ? "a" : "b");
            s->program = kvntest::MakeBaseTree(s->base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
            for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
                fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, s->base / "bin" / library);
        }
    }
    // The processes are ended before the tree they write into is removed. KVN_KEEP_TEST_TREE needs
    // only to exist in the environment, whatever its value, for scripts, results and logs to stay.
    void TearDown() override
    {
        kvntest::KillProgram(m_a.pid);
        kvntest::KillProgram(m_b.pid);
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_root);
    }

    // The return type has to be void because ASSERT_TRUE leaves the function with a plain return.
    // The client port chosen here joins taken, so the call for the second server passes it to
    // FreePort as used: the list begins with the two peer ports and holds four after both calls.
    void WriteConfiguration(const Server& s, int peerPort, std::vector<int>& taken)
    {
        CSysCfg system;
        const int clientPort = kvntest::FreePort(taken);
        taken.push_back(clientPort);
        CClientTcpipCfg clients;
        clients.m_nPort = clientPort;
        clients.m_bEnabled = true;
        system.m_pConfiguredClients->SetTcpipCfg(clients);
        system.m_pConfiguredPeers->m_bEnabled = true;
        system.m_pConfiguredPeers->m_nPort = static_cast<uint32_t>(peerPort);
        CPeerCfg peer;
        peer.m_strHost = "127.0.0.1";
        system.m_pConfiguredPeers->AddPeer(peer);

        CUserCfg users;
        CGroupInfo group;
        group.m_strName = "ADMINISTRATORS";
        group.m_bManageScripts = true;
        group.m_bUseScripts = true;
        users.AddGroup(group);
        for (const char* id : {"ADMINISTRATOR", "OPERATOR"}) {
            CUserInfo user;
            user.m_strUserId = id;
            user.m_strPassword = "abcdef";
            user.m_strGroup = "ADMINISTRATORS";
            users.AddUser(user);
        }
        const std::string config = (s.base / "config").string();
        ASSERT_TRUE(kvn::SaveUserConfigFile(config + "/" + kvn::kUserConfigFileName, users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(config + "/" + kvn::kServerConfigFileName, system).ok());
        std::ofstream(s.base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\nALLOW_KVN_USER_REXX YES\n";
    }

    // dir and bport are assigned ahead of the body that uses them, and the helper comes last. The
    // body therefore has to end with exit, or control would run on into put. Scripts that open no
    // link leave bport at 0.
    void WriteScript(const Server& s, const std::string& name, const std::string& body, int bport = 0)
    {
        std::ofstream out(s.base / "scripts" / name);
        out << "/* " << name << " */\n";
        out << "dir = '" << m_results.string() << "'\n";
        out << "bport = " << bport << "\n";
        out << body << kHelpers;
    }

    // A missing marker gives a text of its own, so a step that never finished is told apart from
    // one that wrote an empty value.
    std::string Value(const std::string& name) const
    {
        if (!fs::exists(m_results / (name + ".ok")))
            return "<none>";
        return kvntest::ReadWholeFile(m_results / name);
    }

    fs::path m_root;
    fs::path m_results;
    Server m_a;
    Server m_b;
};

TEST_F(RexxPeerServerTest, AScriptOnOneServerStartsAndHearsAScriptOnTheOther)
{
    const int bPort = kvntest::FreePort();
    const int aPort = kvntest::FreePort({bPort});
    ASSERT_NE(bPort, 0);
    ASSERT_NE(aPort, 0);
    std::vector<int> taken{aPort, bPort};
    WriteConfiguration(m_a, aPort, taken);
    WriteConfiguration(m_b, bPort, taken);
    WriteScript(m_b, "autoexec.rex", "call put 'bready', 'x'\nexit 0\n");
    WriteScript(m_b, "answer.rex", kAnswer);
    WriteScript(m_a, "autoexec.rex", kDirector, bPort);
    m_b.pid = kvntest::StartProgram(m_b.program, m_b.base / "bin", kvntest::BaseTreeEnvironment(m_b.base),
                                    m_b.base / "stdout");
    // The director opens its link in its first statement, so B must have reached its own
    // autoexec.rex before A is started.
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "bready.ok", "x", std::chrono::seconds(120)))
        << m_b.Log();
    m_a.pid = kvntest::StartProgram(m_a.program, m_a.base / "bin", kvntest::BaseTreeEnvironment(m_a.base),
                                    m_a.base / "stdout");
    // The director writes close last, so this marker means that A's other values are complete.
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "close.ok", "x", std::chrono::seconds(120)))
        << m_a.Log() << "\n---- B ----\n"
        << m_b.Log();

    // In sendrcv, answer.rex got 42 as its argument and sent it back with OK; in answer, its first
    // reply gave 0 and the second 9. For rcv the brackets hold no data, 6 is the last error and
    // the final 1 says that at least two seconds went by. The six numbers of refusals follow the
    // order of the calls, the last being a second open of a link id already in use. After close
    // the id is no longer found and a send gives 4.
    const std::pair<const char*, const char*> expected[] = {
        {"open", "0 0"},
        {"sendrcv", "42 OK | 0"},
        {"answer", "0 9"},
        {"missing",
         "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex was not found. | 0"},
        {"rcv", "[] 6 1"},
        {"refusals", "1 1 1 1 1 3"},
        {"query", "B1 | B1 | 127.0.0.1"},
        {"close", "0 [] | 4"},
    };
    // EXPECT_EQ rather than an assertion lets one run report each value that differs, under its
    // file name.
    for (const auto& [name, want] : expected)
        EXPECT_EQ(Value(name), want) << name;
    EXPECT_EQ(kvntest::StopProgram(m_a.pid, std::chrono::seconds(60)), 0) << m_a.Log();
    EXPECT_EQ(kvntest::StopProgram(m_b.pid, std::chrono::seconds(60)), 0) << m_b.Log();
}

} // namespace
