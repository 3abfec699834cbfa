// The log, Message Collector, environment, shared-memory and user password
// functions in a running kvserver: the server, in a base tree of its own
// with one Message Collector session, runs autoexec.rex on Regina; every
// result is written into a file the test reads. Prompts and broadcasts
// reach clients logged on over TCP/IP, which answer, stay silent or leave.
#include "acceptance/kvserver_rig.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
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

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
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

// Each step waits for the test's go-ahead file, so the clients it needs are
// logged on (or gone) before the script asks. A prompt without "Operator"
// asks the script's owner, OPERATOR; with it, every logged-on user who
// answers script messages.
constexpr char kPrompter[] = R"(
call put 'up', 'x'
call await 'go.one'
call put 'p.one', KVN_PROMPT('Continue?', 30)
call await 'go.two'
call put 'bc', KVN_BROADCAST('hello all', 1)
call put 'p.two', KVN_PROMPT('Both?', 0, 'operator')
call time 'R'
call KVN_SUSPEND 2000
call put 'p.two.wait', format(time('E'), , 2)
call put 'p.three', KVN_PROMPT('Who is left?', 0, 'OPERATOR')
call put 'p.four', '['KVN_PROMPT_USER('Last?', 0, 'op2')']'
call put 'zone', KVN_SETENV('SYS_TIMEZONE', -570) KVN_GETENV('SYS_TIMEZONE') KVN_LOG('zone marker')
call KVN_BROADCAST 'bye', 0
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
        m_clientPort = clientPort;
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
        // Administrators and operators answer prompts; viewers only read
        // what scripts tell.
        for (const char* name : {"ADMINISTRATORS", "OPERATORS", "VIEWERS"}) {
            CGroupInfo group;
            group.m_strName = name;
            group.m_bManageScripts = true;
            group.m_bUseScripts = true;
            group.m_bRespondToMessages = std::string(name) != "VIEWERS";
            users.AddGroup(group);
        }
        // autoexec runs for "Operator", here an administrator.
        const std::pair<const char*, const char*> members[] = {{"ADMINISTRATOR", "ADMINISTRATORS"},
                                                               {"OPERATOR", "ADMINISTRATORS"},
                                                               {"OP1", "OPERATORS"},
                                                               {"OP2", "OPERATORS"},
                                                               {"VW1", "VIEWERS"}};
        for (const auto& [id, group] : members) {
            CUserInfo user;
            user.m_strUserId = id;
            user.m_strPassword = "abcdef";
            user.m_strGroup = group;
            users.AddUser(user);
            users.m_arrGroups[static_cast<size_t>(users.FindGroupByName(group))].m_lstMembers.push_back(id);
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
    int m_clientPort = 0;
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
    // KVN_REOPEN_LOG() kept the first part as kvserver.bak.<yyyymmdd-hhmmss>,
    // a copy of its own.
    std::string log;
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(m_base / "logs"))
        if (entry.path().filename().string().rfind("kvserver.bak.", 0) == 0) {
            log += kvntest::ReadWholeFile(entry.path());
            ++copies;
        }
    EXPECT_EQ(copies, 1);
    log += Log();
    EXPECT_NE(log.find(std::string(240, 'a')), std::string::npos);
    EXPECT_EQ(log.find(std::string(241, 'b')), std::string::npos);
    EXPECT_FALSE(fs::exists(m_base / "x"));
    for (const char* secret : {"pw-one-23", "pw-two-45", "pw-x-67"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << log;
    // The server's end removed its block.
    EXPECT_FALSE(fs::exists("/dev/shm/kvn." + m_block));
}

// The text of a prompt or script message a client received.
std::string ReceivedText(const svrcomtest::AcpReceived& message)
{
    CAcpBuf* buf = CAcpBuf::CreateFromImage(nullptr, message.image, 1, 18);
    if (!buf)
        return "<unreadable>";
    std::string text = message.msgid == ACP_REQUEST_KVNPROMPT ? static_cast<CAcpPromptRequest*>(buf)->GetQuestion()
                                                               : static_cast<CAcpKvnMessage*>(buf)->GetMessageText();
    buf->Release();
    return text;
}

bool AnswerPrompt(acceptance::AcpOperator& op, uint32_t hAcp, const std::string& answer)
{
    CAcpPromptResponse* response = CAcpPromptResponse::CreateAcpPromptRequest(hAcp, answer, ACP_PROMPT_ANSWERED);
    if (!response)
        return false;
    const bool sent = op.Client().SendRaw(response->Image());
    response->Release();
    return sent;
}

// The time a server log line's stamp ("mm/dd/yy hh:mm:ss") shows, read as UTC.
std::time_t StampAsUtc(const std::string& line)
{
    std::tm tm{};
    int year = 0;
    if (std::sscanf(line.c_str(), "%2d/%2d/%2d %2d:%2d:%2d", &tm.tm_mon, &tm.tm_mday, &year, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_mon -= 1;
    tm.tm_year = 100 + year;
    return timegm(&tm);
}

TEST_F(RexxAdminServerTest, PromptsAndBroadcastsReachLoggedOnClientsThatAnswerOrLeave)
{
    WriteConfiguration();
    WriteScript("autoexec.rex", kPrompter);
    m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                  m_base / "stdout");
    constexpr auto kLimit = std::chrono::seconds(60);
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "up.ok", "x", std::chrono::seconds(120))) << Log();
    const auto go = [&](const std::string& name) { std::ofstream(m_results / (name + ".ok")) << "x"; };
    const auto logOn = [&](const std::string& id) {
        auto op = acceptance::AcpOperator::Connect(m_clientPort);
        return op && op->LogOn(id, "abcdef") == 1 ? std::move(op) : nullptr;
    };
    svrcomtest::AcpReceived prompt;

    // The script's owner: the prompt reaches it and its answer is the result.
    auto one = logOn("OPERATOR");
    ASSERT_TRUE(one) << Log();
    go("go.one");
    ASSERT_TRUE(one->WaitFor(ACP_REQUEST_KVNPROMPT, &prompt)) << Log();
    EXPECT_EQ(ReceivedText(prompt), "Continue?");
    ASSERT_TRUE(AnswerPrompt(*one, prompt.hAcp, "yes"));
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "p.one.ok", "x", kLimit)) << Log();
    EXPECT_EQ(Value("p.one"), "yes");

    // The owner, an operator and a viewer: the broadcast reaches all three,
    // the operators' prompt the two who answer; the first answer is the
    // result and the second
    // one, sent while the script suspends, neither ends the suspend early
    // nor reaches the script.
    auto two = logOn("OP2");
    auto viewer = logOn("VW1");
    ASSERT_TRUE(two && viewer) << Log();
    go("go.two");
    for (acceptance::AcpOperator* op : {one.get(), two.get(), viewer.get()}) {
        svrcomtest::AcpReceived message;
        ASSERT_TRUE(op->WaitFor(ACP_MESSAGE_KVNMSG, &message)) << Log();
        EXPECT_EQ(ReceivedText(message), "hello all");
    }
    svrcomtest::AcpReceived asked1;
    svrcomtest::AcpReceived asked2;
    ASSERT_TRUE(one->WaitFor(ACP_REQUEST_KVNPROMPT, &asked1)) << Log();
    ASSERT_TRUE(two->WaitFor(ACP_REQUEST_KVNPROMPT, &asked2)) << Log();
    EXPECT_EQ(ReceivedText(asked2), "Both?");
    EXPECT_EQ(asked1.hAcp, asked2.hAcp);
    ASSERT_TRUE(AnswerPrompt(*two, asked2.hAcp, "first"));
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "p.two.ok", "x", kLimit)) << Log();
    EXPECT_EQ(Value("p.two"), "first");
    ASSERT_TRUE(AnswerPrompt(*one, asked1.hAcp, "second"));
    EXPECT_TRUE(kvntest::WaitForFileText(m_base / "logs" / "kvserver.log",
                                         "Unable to locate KVN_PROMPT request object", kLimit));
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "p.two.wait.ok", "x", kLimit)) << Log();
    EXPECT_GE(std::stod(Value("p.two.wait")), 1.99) << Value("p.two.wait");

    // The operator the prompt is bound to leaves: the other one's answer
    // still ends it.
    ASSERT_TRUE(one->WaitFor(ACP_REQUEST_KVNPROMPT, &asked1)) << Log();
    ASSERT_TRUE(two->WaitFor(ACP_REQUEST_KVNPROMPT, &asked2)) << Log();
    EXPECT_EQ(ReceivedText(asked1), "Who is left?");
    one.reset();
    ASSERT_TRUE(AnswerPrompt(*two, asked2.hAcp, "two is"));
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "p.three.ok", "x", kLimit)) << Log();
    EXPECT_EQ(Value("p.three"), "two is");

    // The one user a prompt without time-out asks leaves: the prompt ends
    // at once, empty.
    ASSERT_TRUE(two->WaitFor(ACP_REQUEST_KVNPROMPT, &asked2)) << Log();
    EXPECT_EQ(ReceivedText(asked2), "Last?");
    const std::time_t before = std::time(nullptr);
    two.reset();
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "done.ok", "x", kLimit)) << Log();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(Value("p.four"), "[]");

    // The viewer was told, never asked.
    svrcomtest::AcpReceived bye;
    ASSERT_TRUE(viewer->WaitFor(ACP_MESSAGE_KVNMSG, &bye)) << Log();
    EXPECT_EQ(ReceivedText(bye), "bye");
    EXPECT_FALSE(viewer->Client().HasReceived(ACP_REQUEST_KVNPROMPT));
    viewer.reset();

    // The zone the script set moves the server's own log stamps: 9:30 east
    // of UTC, whatever the machine's zone.
    EXPECT_EQ(Value("zone"), "0 -570 0");
    const std::string log = Log();
    const size_t marker = log.find("zone marker");
    ASSERT_NE(marker, std::string::npos) << log;
    const size_t lineStart = log.rfind('\n', marker) + 1;
    const std::time_t shown = StampAsUtc(log.substr(lineStart, marker - lineStart));
    EXPECT_GE(shown, before + 570 * 60) << log.substr(lineStart, marker - lineStart);
    EXPECT_LE(shown, after + 570 * 60) << log.substr(lineStart, marker - lineStart);
    EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << Log();
}

} // namespace
