// The log, Message Collector, environment, shared-memory and user password
// functions in a running kvserver: the server, in a base tree of its own
// with one Message Collector session, runs autoexec.rex on Regina; every
// result is written into a file the test reads.
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "host/mc_test_support.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kHelpers[] = R"(
put: procedure expose dir
  parse arg name, value
  call charout dir'/'name, value
  call stream dir'/'name, 'c', 'close'
  call charout dir'/'name'.ok', 'x'
  call stream dir'/'name'.ok', 'c', 'close'
  return
await: procedure expose dir
  parse arg name
  do 6000 while stream(dir'/'name'.ok', 'c', 'query exists') = ''
    call KVN_SUSPEND 20
  end
  return
)";

// The second script reads what autoexec wrote into the shared block.
constexpr char kReader[] = R"(parse arg blk
call put 'shr.read', KVN_SHRREAD(blk, 0, 3)
exit 0
)";

// blk is set by the test before this text.
constexpr char kDirector[] = R"(
call put 'log', KVN_LOG(copies('a', 240)) KVN_LOG(copies('b', 241))
call put 'mc.before', KVN_MC_LASTMSGTIME() KVN_MC_LASTMSGNUM()
call put 'shr.alloc', KVN_SHRALLOC(blk, 16) KVN_SHRWRITE(blk, 0, 'abc')
call KVN_START_PROGRAM 'reader.rex' blk
call await 'shr.read'
call put 'shr.misc', KVN_SHRACCESS(blk'_none') KVN_SHRACCESS('a/b') '['KVN_SHRREAD(blk, 15, 5)']',
  KVN_SHRWRITE(blk'_tmp', 0, 'x') c2x(KVN_SHRREAD(blk'_tmp', 0, 2))
call put 'env', KVN_GETENV('e1_title') '|' KVN_GETENV('E1_USE') '|' KVN_GETENV('E2_TITLE') '|',
  KVN_GETENV('SYS_VERSION')
call put 'reopen', KVN_REOPEN_LOG('../x') KVN_REOPEN_LOG()
call put 'users', KVN_USER_SETPSW('OP1', 'pw-one-23', 'KVN') KVN_USER_CHANGEPSW('OP1', 'wrong', 'pw-two-45', 'KVN'),
  KVN_USER_CHANGEPSW('OP1', 'pw-one-23', 'pw-two-45', 'KVN') KVN_USER_SETPSW('ADMINISTRATOR', 'pw-x-67', 'KVN'),
  KVN_USER_LOGONTYPE('win') KVN_USER_LOGONTYPE('DEFAULT') KVN_USER_LOGONTYPE('KVN') KVN_CNTL_TAPI_STOP()
/* Nobody is logged on: prompts end at once, empty. */
call put 'prompt', '['KVN_PROMPT('Continue?', 30)']' '['KVN_PROMPT_USER('Ready?', 0, 'OP1')']',
  KVN_BROADCAST('hello', 1) KVN_ERROR('x', 0) KVN_OP_ERROR('y', 2)
signal on syntax name badprompt
x = KVN_PROMPT('x', 0, 'Operators')
call put 'prompt.bad', 'returned'
signal afterprompt
badprompt:
call put 'prompt.bad', 'error' rc
afterprompt:
call put 'ready', 'x'
do 1000 while KVN_MC_LASTMSGNUM() = 0
  call KVN_SUSPEND 20
end
call put 'mc.after', KVN_MC_LASTMSGNUM() '|' KVN_MC_LASTMSGTEXT() '|' length(KVN_MC_LASTMSGTIME())
call put 'mc.send', KVN_MC_SEND('', 'sent by a script')
do 1000 while KVN_MC_LASTMSGNUM() < 2
  call KVN_SUSPEND 20
end
call put 'mc.sent', KVN_MC_LASTMSGNUM() '|' KVN_MC_LASTMSGTEXT()
call put 'done', 'x'
exit 0
)";

class RexxAdminServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = fs::temp_directory_path() / ("kvserver-admin-" + std::to_string(::getpid()));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
        m_results = m_base / "results";
        fs::create_directories(m_results);
        m_block = "adm" + std::to_string(::getpid());
    }
    void TearDown() override
    {
        kvntest::KillProgram(m_pid);
        for (const std::string& name : {m_block, m_block + "_tmp", m_block + "_none"})
            ::unlink(("/dev/shm/kvn." + name).c_str());
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    void WriteConfiguration()
    {
        m_mcPort = mctest::FreePort();
        int clientPort = mctest::FreePort();
        while (clientPort == m_mcPort)
            clientPort = mctest::FreePort();
        CSysCfg system;
        CHostCfg collector;
        collector.m_strName = "MC1";
        auto protocol = std::make_unique<CProtocolMsgColCfg>();
        protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
        protocol->SetConnectionKind(HOST_COMM_TCP_SERVER);
        auto* tcp = dynamic_cast<CHostCommTcpServerCfg*>(protocol->GetCommCfg());
        ASSERT_TRUE(tcp);
        tcp->m_nPort = m_mcPort;
        collector.m_pProtocolCfg = std::move(protocol);
        system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));
        CClientTcpipCfg clients;
        clients.m_nPort = clientPort;
        clients.m_bEnabled = true;
        system.m_pConfiguredClients->SetTcpipCfg(clients);

        CUserCfg users;
        for (const char* name : {"ADMINISTRATORS", "OPERATORS"}) {
            CGroupInfo group;
            group.m_strName = name;
            group.m_bManageScripts = true;
            group.m_bUseScripts = true;
            users.AddGroup(group);
        }
        // autoexec runs for "Operator", here an administrator.
        const std::pair<const char*, const char*> members[] = {
            {"ADMINISTRATOR", "ADMINISTRATORS"}, {"OPERATOR", "ADMINISTRATORS"}, {"OP1", "OPERATORS"}};
        for (const auto& [id, group] : members) {
            CUserInfo user;
            user.m_strUserId = id;
            user.m_strPassword = "abcdef";
            user.m_strGroup = group;
            users.AddUser(user);
        }
        const std::string config = (m_base / "config").string();
        ASSERT_TRUE(kvn::SaveUserConfigFile(config + "/" + kvn::kUserConfigFileName, users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(config + "/" + kvn::kServerConfigFileName, system).ok());
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\nALLOW_KVN_USER_REXX YES\n";
    }

    void WriteScript(const std::string& name, const std::string& body)
    {
        std::ofstream out(m_base / "scripts" / name);
        out << "/* " << name << " */\n";
        out << "dir = '" << m_results.string() << "'\n";
        out << "blk = '" << m_block << "'\n";
        out << body << kHelpers;
    }

    std::string Value(const std::string& name) const
    {
        if (!fs::exists(m_results / (name + ".ok")))
            return "<none>";
        return kvntest::ReadWholeFile(m_results / name);
    }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    fs::path m_base;
    fs::path m_program;
    fs::path m_results;
    std::string m_block;
    int m_mcPort = 0;
    pid_t m_pid = -1;
};

TEST_F(RexxAdminServerTest, ScriptsUseTheLogCollectorSettingsBlocksAndPasswords)
{
    WriteConfiguration();
    WriteScript("reader.rex", kReader);
    WriteScript("autoexec.rex", kDirector);
    m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                  m_base / "stdout");
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "ready.ok", "x", std::chrono::seconds(120))) << Log();
    // While the script runs, its block is the server's, owner-only.
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/kvn." + m_block).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists("/dev/shm/kvn." + m_block + "_tmp"));
    // A line for the server's Message Collector session.
    auto line = mctest::Connect(m_mcPort);
    ASSERT_TRUE(line);
    mctest::SendAll(*line, "IEF404I JOB ENDED\r\n");
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "done.ok", "x", std::chrono::seconds(60))) << Log();
    line.reset();

    const std::pair<const char*, const char*> expected[] = {
        {"log", "0 1"},
        {"mc.before", "0000 0"},
        {"shr.alloc", "0 0"},
        {"shr.read", "abc"},
        {"shr.misc", "-1 -1 [] 0 0000"},
        {"env", "MC1 | Message Collector |  | 100"},
        {"reopen", "1 0"},
        {"users", "0 2 0 6 0 WINDOWS 0 0"},
        {"prompt", "[] [] 0 0 0"},
        {"prompt.bad", "error 40"},
        // The collector keeps a line with the line end it received and its own.
        {"mc.after", "1 | IEF404I JOB ENDED\r\n\r\n | 16"},
        {"mc.send", "0"},
        {"mc.sent", "2 | sent by a script\r\n"},
    };
    for (const auto& [name, want] : expected)
        EXPECT_EQ(Value(name), want) << name;
    // KVN_REOPEN_LOG() kept the first part as kvserver.bak.
    const std::string log = kvntest::ReadWholeFile(m_base / "logs" / "kvserver.bak") + Log();
    EXPECT_NE(log.find(std::string(240, 'a')), std::string::npos);
    EXPECT_EQ(log.find(std::string(241, 'b')), std::string::npos);
    EXPECT_FALSE(fs::exists(m_base / "x"));
    for (const char* secret : {"pw-one-23", "pw-two-45", "pw-x-67"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << log;
    // The server's end removed its block.
    EXPECT_FALSE(fs::exists("/dev/shm/kvn." + m_block));
}

} // namespace
