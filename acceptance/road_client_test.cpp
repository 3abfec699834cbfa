// The operator's client as a black box: the real kvclient program, started
// with a user, the server's address and port and a session on its command
// line and the password in KVCLIENT_PASSWORD, logs on to the installed
// kvserver and opens the session; an ACP test client sees the user in the
// user list. SIGTERM ends kvclient through its end-of-session road, and
// KvSesClr then lists the session window entries the client wrote and, run
// again without switches, clears them.
#include "acceptance/kvserver_rig.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "client/client_config.h"
#include "config/log_cfg.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace acceptance {
namespace {

constexpr const char* kClientUser = "OPER1";
constexpr const char* kClientPassword = "Oper1Pw";

// Starts program with its arguments in workdir with exactly env, its output
// in out; the child dies with the test. The child's id, < 0 on failure.
pid_t StartWithArgs(const fs::path& program, const std::vector<std::string>& args, const fs::path& workdir,
                    const std::vector<std::string>& env, const fs::path& out)
{
    std::vector<std::string> argvText = {program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = workdir.string();
    const std::string outText = out.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const int fd = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whether a user list the test client received names the user (user ids
// match without regard to case).
bool UserListed(svrcomtest::AcpTestClient& client, const std::string& userId)
{
    for (const svrcomtest::AcpReceived& m : client.Received()) {
        if (m.msgid != ACP_MESSAGE_USERLIST)
            continue;
        CAcpBuf* copy = CAcpBuf::CreateFromImage(nullptr, m.image, 1, 18);
        if (!copy)
            continue;
        const auto* list = static_cast<const CAcpUserList*>(copy);
        AcpUserContext user;
        bool found = false;
        for (uint32_t i = 0; i < list->GetCount() && list->GetUserContext(i, user); ++i)
            found = found || Upper(user.userId) == Upper(userId);
        copy->Release();
        if (found)
            return true;
    }
    return false;
}

// The operator's machine beside the server: kvclient in a folder of its own
// with its own key store, runtime folder and logs.
struct ClientTree {
    explicit ClientTree(const fs::path& root) : base(root)
    {
        for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
            fs::create_directories(base / sub);
        fs::permissions(base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(base / "lsan.supp") << "leak:libfontconfig\nleak:_dlerror_run\n";
        fs::copy_file(KVCLIENT_PATH, base / "bin" / "kvclient");
        // The client logs at trace level, so the road sees its console open.
        CKvnClientConfig config;
        CLogCfg log;
        config.GetClientLog(log);
        log.m_nLevel = LOG_LEVEL_TRACE;
        config.SetClientLog(log);
        written = kvn::SaveClientConfigFile((base / "config" / "kvclient.dat").string(), config).ok();
    }
    std::vector<std::string> Environment(const std::string& extra = {}) const
    {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + base.string(),
            "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (base / "run").string(),
            "XDG_CONFIG_HOME=" + (base / "xdg").string(),
            "LSAN_OPTIONS=suppressions=" + (base / "lsan.supp").string(),
        };
        if (!extra.empty())
            env.push_back(extra);
        return env;
    }
    std::string Log() const { return kvntest::ReadWholeFile(base / "logs" / "kvclient.log"); }
    fs::path base;
    bool written = false;
};

// KvSesClr of the installation on the client's key store; its output.
std::string RunSesClr(const KvserverRig& rig, const ClientTree& client, const std::vector<std::string>& args,
                      int& code)
{
    const fs::path out = client.base / "sesclr.out";
    pid_t pid = StartWithArgs(rig.Base() / "bin" / "KvSesClr", args, client.base, client.Environment(), out);
    code = kvntest::WaitExit(pid, std::chrono::seconds(60));
    kvntest::KillProgram(pid);
    return kvntest::ReadWholeFile(out);
}

TEST(ClientRoad, KvclientLogsOnOpensTheSessionEndsOnSigtermAndKvSesClrClearsItsEntries)
{
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddUser(kClientUser, kClientPassword)) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();

    auto watcher = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(watcher);
    ASSERT_EQ(watcher->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    ASSERT_TRUE(watcher->WaitFor(ACP_MESSAGE_USERLIST)) << rig.Tail();

    ClientTree client(rig.Base() / "client");
    ASSERT_TRUE(client.written);
    const std::vector<std::string> args = {"-Coper1", "-H127.0.0.1", "-O" + std::to_string(rig.ClientPort()),
                                           std::string("-S") + kvn::kStarterCollectorSession};
    pid_t pid = StartWithArgs(client.base / "bin" / "kvclient", args, client.base / "bin",
                              client.Environment(std::string("KVCLIENT_PASSWORD=") + kClientPassword),
                              client.base / "stdout");
    ASSERT_GT(pid, 0);
    const bool loggedOn = kvntest::WaitForFileText(client.base / "logs" / "kvclient.log",
                                                   "Logon successful to Server 127.0.0.1", std::chrono::seconds(90));
    if (!loggedOn)
        kvntest::KillProgram(pid);
    ASSERT_TRUE(loggedOn) << client.Log() << rig.Tail();

    // The watcher's user lists come to name the new user; the server bound
    // the client to the session it asked for.
    bool listed = false;
    while (!(listed = UserListed(watcher->Client(), kClientUser)) && watcher->WaitFor(ACP_MESSAGE_USERLIST)) {
    }
    EXPECT_TRUE(listed) << rig.Tail();
    EXPECT_TRUE(rig.WaitForLog("Client session selection.")) << rig.Tail();
    const std::string console =
        std::string("CHostSessionThread. Server: 127.0.0.1 Session: ") + kvn::kStarterCollectorSession;
    EXPECT_TRUE(kvntest::WaitForFileText(client.base / "logs" / "kvclient.log", "Starting ** " + console,
                                         std::chrono::seconds(60)))
        << client.Log();
    // The console has a window to save once the server's answer to the
    // select has opened it (its thread alone has none): the line is written
    // as the answer is taken, before the window opens on the same thread,
    // so no signal can come between them.
    EXPECT_TRUE(kvntest::WaitForFileText(client.base / "logs" / "kvclient.log", "Session context options:",
                                         std::chrono::seconds(60)))
        << client.Log();

    ::kill(pid, SIGTERM);
    EXPECT_EQ(kvntest::WaitExit(pid, std::chrono::seconds(60)), 0) << client.Log();
    kvntest::KillProgram(pid);
    const std::string log = client.Log();
    EXPECT_NE(log.find("*****  KORVANE Client Shutdown Successful  ***********"), std::string::npos) << log;
    // The banner names the keyboard layout.
    EXPECT_NE(log.find("Using Keyboard Layout:           English (US), QEL 101/102 Enhanced"), std::string::npos)
        << log;
    // The end-of-session road: the console closed before the client ended.
    const size_t ending = log.find("Desktop session ending. Closing KV client.");
    const size_t closed = log.find("Ending ** " + console);
    EXPECT_NE(ending, std::string::npos) << log;
    EXPECT_NE(closed, std::string::npos) << log;
    EXPECT_LT(ending, closed) << log;

    // The entries the client wrote: listed, then cleared.
    int code = -1;
    const std::string listing = RunSesClr(rig, client, {"-c"}, code);
    EXPECT_EQ(code, 0) << listing;
    EXPECT_NE(listing.find(std::string("   Session:") + kvn::kStarterCollectorSession + "\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("Sessions cleared:0\n"), std::string::npos) << listing;
    const std::string cleared = RunSesClr(rig, client, {}, code);
    EXPECT_EQ(code, 0) << cleared;
    EXPECT_EQ(cleared.find("Sessions cleared:0\n"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("Unable"), std::string::npos) << cleared;
    const std::string after = RunSesClr(rig, client, {"-c"}, code);
    EXPECT_EQ(after.find("   Session:"), std::string::npos) << after;

    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kClientPassword}), std::vector<std::string>{});
    EXPECT_EQ(log.find(kClientPassword), std::string::npos);
}

} // namespace
} // namespace acceptance
