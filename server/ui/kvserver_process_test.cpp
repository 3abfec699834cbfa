// kvserver as a process: installed with its plug-ins in a base tree of its
// own with a starter configuration, it writes its banner, starts its
// Message Collector session, which takes a sender's line onto its log,
// listens for clients on its TCP/IP port and its local pipe, refuses a
// second copy, and stops in order on SIGTERM. Without a display a start
// that cannot read its configuration ends the process.
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "host/collector/mc_test_support.h"
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_msg_session.h"
#include "device/device_tcpip.h"
#include "svrcom/acp_test_client.h"
#include "platform/local_pipe.h"
#include "serial/serial_test_support.h"
#include "tools/mkconfig/starter_config.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class KvserverProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvserver-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\n";
        // Installed as the installer does it: the program with its
        // emulator plug-ins beside it.
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
    }

    void WriteConfiguration()
    {
        m_nCollectorPort = mctest::FreePort();
        ASSERT_NE(m_nCollectorPort, 0);
        m_nClientPort = mctest::FreePort();
        while (m_nClientPort == m_nCollectorPort)
            m_nClientPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", m_nCollectorPort, error,
                                                   m_nClientPort))
            << error;
    }

    void TearDown() override
    {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE")) fs::remove_all(m_base);
    }

    // runtime: the server's runtime folder ("run" in the base folder unless
    // given); descriptorLimit: the server's hard (and soft) limit of open
    // descriptors when not 0.
    pid_t Start(const fs::path& cwd, const fs::path& runtime = {}, uint64_t descriptorLimit = 0)
    {
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base, runtime);
        // As from a shell with no desktop session: no runtime folder named.
        if (m_bNoRuntimeFolder)
            std::erase_if(env, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
        m_lastOut = m_base / ("stdout-" + std::to_string(m_children.size()));
        const pid_t pid = kvntest::StartProgram(m_program, cwd, env, m_lastOut, false, descriptorLimit);
        m_children.push_back(pid);
        return pid;
    }

    // Waits for the child to end; its exit status, or -1 on time-out.
    int WaitExit(pid_t pid, std::chrono::seconds limit)
    {
        const pid_t child = pid;
        const int status = kvntest::WaitExit(pid, limit);
        if (pid == 0)
            std::erase(m_children, child);
        return status;
    }

    std::string Log(const char* name = "kvserver.log") const { return kvntest::ReadWholeFile(m_base / "logs" / name); }

    // The server writes its log from another process: poll until the line
    // is there.
    bool WaitForLog(const std::string& text, std::chrono::seconds limit, const char* name = "kvserver.log")
    {
        return kvntest::WaitForFileText(m_base / "logs" / name, text, limit);
    }

    static size_t Count(const std::string& hay, const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }

    fs::path m_base;
    fs::path m_program;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    bool m_bNoRuntimeFolder = false;
    std::vector<pid_t> m_children;
    // Where the latest Start put the program's output.
    fs::path m_lastOut;
};

// The temporary copies killed configuration saves leave in config/ (the
// users' holding every password): this build's marked ones and the fixed
// names of earlier builds; and names like them that are not theirs.
const char* const kStrayCopies[] = {"kvuser.dat.kvnsave-a1B2c3", "kvuser.dat.new", "kvuser.dat.new.Zz9yY8",
                                    "kvserver.dat.kvnsave-Q1w2E3", "kvserver.dat.new", "kvserver.dat.new.0AbCdE"};
const char* const kNotStrayCopies[] = {"kvuser.dat.lock", "kvserver.dat.lock", "kvuser.dat.bak",
                                       "kvuser.dat.kvnsave-a1B2c", "kvuser.dat.kvnsave-a1B2c3d",
                                       "kvuser.dat.kvnsave-a1-2c3", "kvuser.dat.new.bak",
                                       "kvuser.dat.old.kvnsave-a1B2c3", "kvclient.dat.kvnsave-a1B2c3",
                                       "kvuser.dat.new.a1B2c3.x", "xkvuser.dat.new"};
// An operator's dated copies and an earlier build's own temporary names,
// which cannot be told apart: kept, and named in one line.
const char* const kEarlierBuildsNames[] = {"kvuser.dat.251217", "kvserver.dat.2026v1", "kvuser.dat.a1B2c3",
                                           "kvuser.dat.backup", "kvserver.dat.BEFORE", "kvuser.dat.new.before"};

TEST_F(KvserverProcessTest, StartsHeadlessRemovesStrayCopiesRefusesSecondCopyAndStopsOnSigterm)
{
    WriteConfiguration();
    const fs::path config = m_base / "config";
    for (const char* name : kStrayCopies)
        std::ofstream(config / name) << "a save killed halfway";
    for (const char* name : kNotStrayCopies)
        std::ofstream(config / name) << "kept";
    for (const char* name : kEarlierBuildsNames)
        std::ofstream(config / name) << "kept";
    fs::create_directory(config / "kvuser.dat.kvnsave-D1r234"); // a folder: not a save's
    m_bNoRuntimeFolder = true;
    const pid_t server = Start(m_base / "bin");
    m_bNoRuntimeFolder = false;
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    // Its terminal is told, before that line is logged, that it serves and
    // on what, and where its log is; nothing of Qt's.
    const fs::path out = m_base / "stdout-0";
    const std::string serving = "kvserver: serving on ";
    std::string said = kvntest::ReadWholeFile(out);
    EXPECT_EQ(Count(said, serving), 1u) << said;
    for (const std::string& part :
         {std::to_string(m_nClientPort) + " (clients)", std::to_string(m_nCollectorPort) + " (Message Collector)",
          (m_base / "pipes" / "KvIPC_PIPE").string() + " (clients)",
          "; log " + (m_base / "logs" / "kvserver.log").string() + "\n"})
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    EXPECT_EQ(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
    EXPECT_EQ(said.find("kvserver: stopped"), std::string::npos) << said;
    for (const char* name : kStrayCopies) {
        EXPECT_FALSE(fs::exists(config / name)) << name;
        EXPECT_EQ(Count(Log(), "/config/" + std::string(name) + ", a temporary copy left by a "
                                   "configuration save that did not end"),
                  1u)
            << name << "\n" << Log();
    }
    for (const char* name : kNotStrayCopies)
        EXPECT_EQ(kvntest::ReadWholeFile(config / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(config / "kvuser.dat.kvnsave-D1r234"));
    EXPECT_EQ(Count(Log(), "a temporary copy left by a configuration save"), std::size(kStrayCopies));
    {
        const std::string log = Log();
        const std::string head = "Left in " + config.string() + ": ";
        ASSERT_EQ(Count(log, head), 1u) << log;
        const size_t at = log.find(head);
        const std::string line = log.substr(at, log.find('\n', at) - at);
        for (const char* name : kEarlierBuildsNames) {
            EXPECT_EQ(kvntest::ReadWholeFile(config / name), "kept") << name;
            EXPECT_NE(line.find(name), std::string::npos) << name << "\n" << line;
        }
    }
    for (const char* line : {"KORVANE Server ProductVersion: 1, 0, 0, 121",
                             "KORVANE Execution Mode:        Application",
                             "KORVANE server running as application. Skipping service communications open",
                             "*****  KORVANE Server Initialization Beginning  ******",
                             "Configuration Manager initialization successful.",
                             "InitNotify received from SvrMgrThread. initResult: 1",
                             "KORVANE Server initialization completed successfully.",
                             "Message Collector emulation session MSGCOLLECTOR started successfully.",
                             "Host Management initialization successful.",
                             "Local Communications initialization successful.",
                             "Client TCP/IP Communications initialization successful."}) {
        // Lines after the initialisation banner may still be on their way.
        EXPECT_TRUE(WaitForLog(line, std::chrono::seconds(30))) << line << "\n" << Log();
    }

    // A sender's line reaches the Message Collector's log once.
    ASSERT_TRUE(WaitForLog("Message Collector Log Initialization", std::chrono::seconds(30), "msgclect.log"));
    // As a sender does: connect, send, close.
    auto sender = mctest::Connect(m_nCollectorPort);
    mctest::SendAll(*sender, "HELLO");
    sender->Close();
    ASSERT_TRUE(WaitForLog(" HELLO\r\n", std::chrono::seconds(30), "msgclect.log")) << Log("msgclect.log");
    EXPECT_EQ(Count(Log("msgclect.log"), "HELLO"), 1u);

    // A client on each transport is taken once the server has started; the
    // users component binds it, so CONNECTREADY comes, and the installed
    // administrator logs on (with the factory password: the warning
    // follows). The stop ends both connections.
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nClientPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient tcpipClient(std::move(device));
    std::vector<uint8_t> ready;
    ASSERT_TRUE(tcpipClient.ReadConnectReady(&ready)) << Log();
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00,
                                           0xFD, 0x0F, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ready, expected);
    EXPECT_EQ(tcpipClient.Connect(18), 1u);
    EXPECT_EQ(tcpipClient.Login("ADMINISTRATOR", "abcdef"), 1) << Log();
    svrcomtest::AcpReceived warning;
    ASSERT_TRUE(tcpipClient.WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENT, &warning)) << Log();
    EXPECT_EQ(warning.lparam, 32701u);
    EXPECT_TRUE(WaitForLog("UserID ADMINISTRATOR logged on.", std::chrono::seconds(30))) << Log();
    EXPECT_EQ(Log().find("abcdef"), std::string::npos);
    kvn::LocalPipe pipeClient;
    EXPECT_EQ(pipeClient.Connect((m_base / "pipes" / "KvIPC_PIPE").string()), 0);
    EXPECT_TRUE(WaitForLog("IpcAccept succeeded. Client connection in progress", std::chrono::seconds(30))) << Log();

    // A second copy refused while this server runs touches no copy: one of
    // them may be this server's save under way.
    for (const char* name : kStrayCopies)
        std::ofstream(config / name) << "a save under way";
    // Without a display it says which server holds the installation, on
    // one line, and fails: a boot script sees that it did not start.
    const pid_t second = Start(m_base / "bin");
    EXPECT_EQ(WaitExit(second, std::chrono::seconds(30)), 1);
    const std::string refused = "kvserver: a server of this installation runs already (its pipe "
        + (m_base / "pipes" / "KvnServerClass").string() + "); this start ends\n";
    EXPECT_EQ(kvntest::ReadWholeFile(m_lastOut), refused);
    for (const char* name : kStrayCopies)
        EXPECT_EQ(kvntest::ReadWholeFile(config / name), "a save under way") << name;
    for (const char* name : kStrayCopies)
        fs::remove(config / name);
    // The lock is the installation's, in its pipe folder: a copy with a
    // runtime folder of its own is refused too.
    EXPECT_TRUE(fs::exists(m_base / "pipes" / "KvnServerClass.lock"));
    fs::create_directories(m_base / "run2");
    fs::permissions(m_base / "run2", fs::perms::owner_all, fs::perm_options::replace);
    const pid_t third = Start(m_base / "bin", m_base / "run2");
    EXPECT_EQ(WaitExit(third, std::chrono::seconds(30)), 1);
    EXPECT_EQ(kvntest::ReadWholeFile(m_lastOut), refused);
    EXPECT_EQ(Count(Log(), "KORVANE Server ProductVersion"), 1u);

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    const std::string log = Log();
    for (const char* line : {"NT session shutdown detected. Shutting down server now.",
                             "*****  KORVANE Server Shutdown Beginning  ************",
                             "Number of sessions: 1 Timeout for slow server shutdown: 38000",
                             "*****  KORVANE Server Shutdown Successful  ***********",
                             "Exiting application due to Close request and ComponentStateFlags zero",
                             "Connections of the client port ",
                             "Connections of the client pipe no longer served. Exiting thread",
                             "Deleting ClientCommHandler object",
                             "CCommMgr shutdown successful",
                             "** Thread"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The logged-on client's handler; the pipe's client never logged on, so
    // it had none.
    EXPECT_EQ(Count(log, "Deleting ClientCommHandler object"), 1u);
    EXPECT_NE(log.find("Connections of the client port " + std::to_string(m_nClientPort) +
                       " no longer served. Exiting thread"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(m_base / "pipes" / "KvIPC_PIPE"));
    said = kvntest::ReadWholeFile(out);
    EXPECT_EQ(Count(said, serving), 1u) << said;
    EXPECT_EQ(Count(said, "\nkvserver: stopped\n"), 1u) << said;
    EXPECT_EQ(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
    EXPECT_NE(Log("msgclect.log").find("Message Collector Log Termination"), std::string::npos);
}

// A killed run leaves its mark behind: the next start keeps that run's
// kvserver.log under a name stamped with its time before the usual rotation
// (which makes kvserver.bak as ever), and says so in its log. msgclect.log
// keeps every run's lines in place, through a kill and an orderly stop
// alike, and no line of it lands in a second file. A second copy refused
// while a server runs keeps nothing, and a start after an orderly stop
// keeps nothing either.
TEST_F(KvserverProcessTest, AStartAfterAKilledRunKeepsItsLogStampedAndTheCollectorsLinesInPlace)
{
    // The stamped copies of one log in logs/.
    const auto kept = [this](const std::string& base) {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(m_base / "logs")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(base + ".2") && name.ends_with(".log"))
                copies.push_back(entry.path());
        }
        return copies;
    };
    // How often text stands in each of the collector's files.
    const auto collected = [this](const std::string& text) {
        std::map<std::string, size_t> found;
        for (const auto& entry : fs::directory_iterator(m_base / "logs")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("msgclect"))
                if (const size_t n = Count(kvntest::ReadWholeFile(entry.path()), text); n > 0)
                    found[name] = n;
        }
        return found;
    };
    const std::map<std::string, size_t> onceInTheLog = {{"msgclect.log", 1}};
    const std::string started = "*****  KORVANE Server Initialization Successful  *****";
    const std::string marker = "Message Collector Log Initialization";
    WriteConfiguration();
    pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog(started, std::chrono::seconds(60))) << Log();
    ASSERT_TRUE(WaitForLog(marker, std::chrono::seconds(30), "msgclect.log"));
    auto sender = mctest::Connect(m_nCollectorPort);
    mctest::SendAll(*sender, "LAST WORDS");
    sender->Close();
    ASSERT_TRUE(WaitForLog(" LAST WORDS\r\n", std::chrono::seconds(30), "msgclect.log"));
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(m_base / "logs" / "kvserver.run"));
    const std::string killedLog = Log();
    const std::string killedCollector = Log("msgclect.log");

    server = Start(m_base / "bin");
    // The killed run's log holds the start line too: wait for the new one.
    ASSERT_TRUE(WaitForLog("The previous run did not end in order", std::chrono::seconds(60))) << Log();
    ASSERT_TRUE(WaitForLog(started, std::chrono::seconds(60))) << Log();
    const std::vector<fs::path> servers = kept("kvserver");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(kvntest::ReadWholeFile(servers[0]), killedLog);
    EXPECT_EQ(Log("kvserver.bak"), killedLog);
    EXPECT_NE(Log().find("The previous run did not end in order; its log was kept as ../logs/" +
                         servers[0].filename().string() + "."),
              std::string::npos)
        << Log();
    // The collector's lines stay where they were, the new run's after them
    // (its log opened before the start completed).
    const std::string collector = Log("msgclect.log");
    EXPECT_EQ(collector.rfind(killedCollector, 0), 0u) << collector;
    EXPECT_EQ(Count(collector, marker), 2u) << collector;
    EXPECT_TRUE(kept("msgclect").empty());
    EXPECT_EQ(collected("LAST WORDS"), onceInTheLog);

    // Without a display it says which server holds the installation, on
    // one line, and fails: a boot script sees that it did not start.
    const pid_t second = Start(m_base / "bin");
    EXPECT_EQ(WaitExit(second, std::chrono::seconds(30)), 1);
    const std::string refused = "kvserver: a server of this installation runs already (its pipe "
        + (m_base / "pipes" / "KvnServerClass").string() + "); this start ends\n";
    EXPECT_EQ(kvntest::ReadWholeFile(m_lastOut), refused);
    EXPECT_EQ(kept("kvserver").size(), 1u);

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    EXPECT_FALSE(fs::exists(m_base / "logs" / "kvserver.run"));
    fs::remove(m_base / "logs" / "kvserver.log"); // so the wait below sees the new one
    server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog(started, std::chrono::seconds(60))) << Log();
    EXPECT_EQ(Log().find("did not end in order"), std::string::npos);
    EXPECT_EQ(Log().find("The base folder's group"), std::string::npos); // root's group: root alone
    EXPECT_EQ(kept("kvserver").size(), 1u);
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    // Three runs' lines, each run's begun by its marker.
    EXPECT_EQ(collected("LAST WORDS"), onceInTheLog);
    EXPECT_EQ(Count(Log("msgclect.log"), marker), 3u);
    EXPECT_EQ(Count(Log("msgclect.log"), "Message Collector Log Termination"), 2u);
}

// A base folder whose group holds other accounts lets them use the client
// pipe and read the logs: the start names them once.
TEST_F(KvserverProcessTest, NamesTheOtherAccountsOfTheBaseFoldersGroup)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody || nobody->pw_gid == 0)
        GTEST_SKIP() << "needs root and the account nobody to give the base folder nobody's group";
    const gid_t gid = nobody->pw_gid;
    const group* named = ::getgrgid(gid);
    const std::string groupName = named ? named->gr_name : std::to_string(gid);
    ASSERT_EQ(::chown(m_base.c_str(), static_cast<uid_t>(-1), gid), 0);
    WriteConfiguration();
    pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    const std::string line = "The base folder's group " + groupName +
                             " has accounts beside this server's (root): ";
    const size_t at = Log().find(line);
    ASSERT_NE(at, std::string::npos) << Log();
    const std::string names = Log().substr(at + line.size(), Log().find('\r', at) - at - line.size());
    EXPECT_NE((", " + names).find(", nobody"), std::string::npos) << names;
    EXPECT_TRUE(names.ends_with(". They may use the client pipe and read the logs.")) << names;
    EXPECT_EQ(Count(Log(), "The base folder's group"), 1u);
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
}

// A stop that arrives while the server is still starting, at several points
// of the start: the components already started stop in order, one still
// starting is awaited, and the server ends cleanly (no manager is deleted
// while its thread still builds its sessions).
TEST_F(KvserverProcessTest, StopWhileStartingEndsCleanly)
{
    const char* const moments[] = {
        "*****  KORVANE Server Initialization Beginning  ******",
        "Configuration Manager initialization successful.",
        "Message Collector emulation session MSGCOLLECTOR started successfully.",
        "Message Collector TCP/IP Communications initialization successful.",
    };
    WriteConfiguration();
    for (const char* moment : moments) {
        SCOPED_TRACE(moment);
        fs::remove(m_base / "logs" / "kvserver.log");
        const fs::path output = m_base / ("stdout-" + std::to_string(m_children.size()));
        pid_t server = Start(m_base / "bin");
        ASSERT_TRUE(WaitForLog(moment, std::chrono::seconds(60))) << Log();
        ASSERT_EQ(::kill(server, SIGTERM), 0);
        const pid_t child = server;
        EXPECT_EQ(kvntest::WaitExit(server, std::chrono::seconds(90)), 0) << Log();
        std::erase(m_children, child);
        const std::string log = Log();
        EXPECT_NE(log.find("*****  KORVANE Server Shutdown Beginning  ************"), std::string::npos) << log;
        EXPECT_NE(log.find("Exiting application due to Close request"), std::string::npos) << log;
        EXPECT_EQ(log.find("Slow KORVANE server shutdown detected"), std::string::npos) << log;
        const std::string printed = kvntest::ReadWholeFile(output);
        EXPECT_EQ(printed.find("AddressSanitizer"), std::string::npos) << printed;
    }
}

// The whole road of a client: log on to the running server, select its
// Message Collector session, receive the session's context and its whole
// screen, then see a line a sender delivers to the collector's port arrive
// as a screen update.
TEST_F(KvserverProcessTest, AClientSelectsTheMessageCollectorAndSeesASendersLine)
{
    WriteConfiguration();
    const pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    ASSERT_TRUE(WaitForLog("Message Collector Log Initialization", std::chrono::seconds(30), "msgclect.log"));

    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nClientPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient client(std::move(device));
    ASSERT_TRUE(client.ReadConnectReady()) << Log();
    ASSERT_EQ(client.Connect(18), 1u);
    ASSERT_EQ(client.Login("ADMINISTRATOR", "abcdef"), 1) << Log();
    ASSERT_TRUE(client.WaitFor(ACP_MESSAGE_SESSIONLIST)) << Log();

    // The one configured session has handle 1.
    const uint32_t hAcp = CAcp::MakeAcpHandle(1, client.NextRequestHandle());
    std::vector<uint8_t> select;
    for (uint32_t word : {0u, uint32_t{ACP_REQUEST_SELECTSESSION}, 24u, hAcp, 0u, 0u})
        for (int i = 0; i < 4; ++i)
            select.push_back(static_cast<uint8_t>(word >> (8 * i)));
    ASSERT_TRUE(client.SendRaw(select));
    svrcomtest::AcpReceived context;
    ASSERT_TRUE(client.WaitFor(ACP_RESPONSE_SELECTSESSION, &context)) << Log();
    EXPECT_EQ(context.hAcp, hAcp);
    EXPECT_EQ(context.U32(24), 1u) << "the session is available";
    const auto screenText = [](const svrcomtest::AcpReceived& message, AcpScreenUpdate& update) {
        std::string text;
        if (!CAcpFullScreen::ReadScreenImage(message.image, update))
            return text;
        for (const AcpKeyCell& cell : update.cells)
            text += static_cast<char>(cell.character & 0xFF);
        return text;
    };
    svrcomtest::AcpReceived screen;
    ASSERT_TRUE(client.WaitFor(ACP_OUTPUT_DELTA, &screen)) << Log();
    AcpScreenUpdate whole;
    screenText(screen, whole);
    EXPECT_EQ(whole.first, 0u);
    EXPECT_EQ(whole.cells.size(), whole.rows * whole.cols);
    EXPECT_GT(whole.cells.size(), 0u);

    // As any sender does.
    const std::string command =
        "printf 'HELLO' | socat - TCP:127.0.0.1:" + std::to_string(m_nCollectorPort) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    bool seen = false;
    while (!seen) {
        svrcomtest::AcpReceived update;
        ASSERT_TRUE(client.WaitFor(ACP_OUTPUT_DELTA, &update)) << Log();
        AcpScreenUpdate fields;
        seen = screenText(update, fields).find("HELLO") != std::string::npos;
    }

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
}

// The Message Collector leaves the last descriptors to the rest of the
// server: under a low hard descriptor limit (kvserver takes it as its soft
// limit) a sender that would leave fewer than the reserve free is closed at
// once, the senders it holds go on, and an administrator still logs on.
TEST_F(KvserverProcessTest, TheCollectorLeavesAReserveOfDescriptorsForTheRestOfTheServer)
{
    WriteConfiguration();
    std::ofstream(m_base / "config" / "kvsvrprf.txt")
        << "FACTORY_ADMIN_PASSWORD abcdef\nDESCRIPTOR_RESERVE 256\nMSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS 1000\n";
    const pid_t server = Start(m_base / "bin", {}, 400);
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    ASSERT_TRUE(WaitForLog("Message Collector Log Initialization", std::chrono::seconds(30), "msgclect.log"));

    // Senders come until the collector closes one at once.
    const std::string refused =
        "Message Collector connection from 127.0.0.1 closed at once: fewer than 256 descriptors are free";
    std::vector<std::unique_ptr<kvn::TcpSocket>> senders;
    for (int i = 0; i < 300 && Log().find(refused) == std::string::npos; ++i)
        senders.push_back(mctest::Connect(m_nCollectorPort));
    ASSERT_TRUE(WaitForLog(refused, std::chrono::seconds(30))) << Log();

    // The first sender is held and heard.
    mctest::SendAll(*senders.front(), "HELD SENDER");
    EXPECT_TRUE(WaitForLog("HELD SENDER", std::chrono::seconds(30), "msgclect.log"));
    // An administrator logs on and gets the session list.
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nClientPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient client(std::move(device));
    ASSERT_EQ(client.ConnectAndLogin("ADMINISTRATOR", "abcdef"), 1) << Log();
    EXPECT_TRUE(client.WaitFor(ACP_MESSAGE_SESSIONLIST)) << Log();

    senders.clear();
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
}

// An administrator's change of the server's log level takes effect in the
// running server: the level the server reports afterwards is the new one.
TEST_F(KvserverProcessTest, AnAdministratorsLogLevelChangeReachesTheServersLog)
{
    WriteConfiguration();
    const pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();

    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nClientPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient client(std::move(device));
    ASSERT_TRUE(client.ReadConnectReady()) << Log();
    ASSERT_EQ(client.Connect(18), 1u);
    ASSERT_EQ(client.Login("ADMINISTRATOR", "abcdef"), 1) << Log();

    const auto immediate = [&](uint32_t msgid, uint32_t lparam) {
        std::vector<uint8_t> bytes;
        const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_NONE, client.NextRequestHandle());
        for (uint32_t word : {0u, msgid, 24u, hAcp, lparam, 0u})
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
        return client.SendRaw(bytes);
    };
    const auto reported = [&] {
        svrcomtest::AcpReceived answer;
        EXPECT_TRUE(immediate(ACP_REQUEST_LOGTRACELEVEL, 0));
        EXPECT_TRUE(client.WaitFor(ACP_RESPONSE_LOGTRACELEVEL, &answer)) << Log();
        return answer.lparam;
    };
    const uint32_t before = reported();
    const uint32_t wanted = before == 1010u ? 1100u : 1010u;
    ASSERT_TRUE(immediate(ACP_MESSAGE_UPDATESRVRLOGLVL, wanted));
    ASSERT_TRUE(WaitForLog("New server logging level of", std::chrono::seconds(30))) << Log();
    uint32_t after = before;
    for (int tries = 0; tries < 300 && after != wanted; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = reported();
    }
    EXPECT_EQ(after, wanted) << Log();

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
}

// A serial session on a pseudo-terminal named by SERIAL_PORT_DEVICE: the
// server loads the serial line library from its folder, starts the session
// (message 18400) and reads what comes down the line, a malformed entry
// beside it notwithstanding.
TEST_F(KvserverProcessTest, StartsASerialSessionOnAPseudoTerminal)
{
    kvn_test::SocatPtyPair pair;
    ASSERT_TRUE(pair.Ready());
    fs::copy_file(fs::path(KVN_PLUGIN_DIR) / "libkvserial.so", m_base / "bin" / "libkvserial.so");
    std::ofstream(m_base / "config" / "kvsvrprf.txt")
        << "SERVER_LOG_TRACE_LEVEL STATE\n"
        << "SERIAL_PORT_DEVICE \"3::" << pair.Near() << "\"\n"
        << "SERIAL_PORT_DEVICE \"40::/dev/ttyS1\"\n";
    WriteConfiguration();
    const std::string serverPath = (m_base / "config" / kvn::kServerConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(serverPath);
    ASSERT_TRUE(loaded.root) << loaded.detail;
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    ASSERT_NE(system, nullptr);
    CHostCfg serial;
    serial.m_strName = "SERIAL3";
    auto protocol = std::make_unique<CProtocolBaseCfg>();
    protocol->m_eSessionType = HOST_TYPE_GLASS_TTY;
    protocol->SetConnectionKind(HOST_COMM_SERIAL_DIRECT);
    auto* line = dynamic_cast<CHostCommSerialDirectCfg*>(protocol->GetCommCfg());
    ASSERT_NE(line, nullptr);
    line->m_nComPort = 3;
    serial.m_pProtocolCfg = std::move(protocol);
    system->m_pConfiguredHosts->m_arrHosts.push_back(std::move(serial));
    ASSERT_TRUE(kvn::SaveServerConfigFile(serverPath, *system).ok());

    const pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("Host Management initialization successful.", std::chrono::seconds(60))) << Log();
    for (const char* text : {"Serial Communications initialization successful.",
                             "Serial emulation session SERIAL3 started successfully.",
                             "All KvSerial entry points resolved"})
        EXPECT_TRUE(WaitForLog(text, std::chrono::seconds(30))) << text;
    ASSERT_TRUE(pair.WriteFar("LINE"));
    EXPECT_TRUE(WaitForLog("Received 4 byte(s)", std::chrono::seconds(30))) << Log();

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    EXPECT_NE(Log().find("*****  KORVANE Server Shutdown Successful  ***********"), std::string::npos) << Log();
}

// Without a display a start that cannot read its configuration ends the
// process with status 1, after its log lines, and says on standard error in
// one line which file and why. An invalid profile entry is named by its
// line and keyword (the profile is read before the log is open).
TEST_F(KvserverProcessTest, AStartThatCannotReadItsConfigurationEndsWithoutADisplay)
{
    struct Case {
        const char* name;
        const char* file;    // the file named
        const char* reason;  // the reason in words
        bool configuration;  // a starter configuration first
    };
    const Case cases[] = {
        {"no configuration", "kvuser.dat", "the file does not exist (reason code 2)", false},
        {"kvuser.dat cut in half", "kvuser.dat", "the file is damaged: it ends before its last value (cut short)",
         true},
        {"kvserver.dat cut in half", "kvserver.dat",
         "the file is damaged: it ends before its last value (cut short)", true},
    };
    std::ofstream(m_base / "config" / "kvsvrprf.txt", std::ios::app) << "TELNET_SERVER_LISTENING_PORT abc\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_base / "logs" / "kvserver.log");
        if (c.configuration) {
            for (const char* file : {"kvuser.dat", "kvserver.dat"})
                fs::remove(m_base / "config" / file);
            WriteConfiguration();
            const fs::path damaged = m_base / "config" / c.file;
            const std::string whole = kvntest::ReadWholeFile(damaged);
            std::ofstream(damaged, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
        }
        const fs::path output = m_base / ("stdout-" + std::to_string(m_children.size()));
        const pid_t server = Start(m_base / "bin");
        EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 1) << Log();
        const std::string log = Log();
        EXPECT_NE(log.find("Configuration Manager initialization failed."), std::string::npos) << log;
        EXPECT_EQ(log.find("Initialization Successful"), std::string::npos) << log;
        EXPECT_NE(log.find("The server did not start: "), std::string::npos) << log;
        EXPECT_NE(log.find("Server profile kvsvrprf.txt line 3: invalid entry for keyword "
                           "TELNET_SERVER_LISTENING_PORT"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("/kvsvrprf.txt line 3 (TELNET_SERVER_LISTENING_PORT)"), std::string::npos) << log;
        // One line on standard error names the file and the reason.
        const std::string printed = kvntest::ReadWholeFile(output);
        const std::string head = "kvserver: the server did not start: ";
        const size_t at = printed.find(head);
        ASSERT_NE(at, std::string::npos) << printed;
        EXPECT_EQ(printed.find(head, at + 1), std::string::npos) << printed;
        const std::string line = printed.substr(at, printed.find('\n', at) - at);
        EXPECT_NE(line.find("/config/" + std::string(c.file) + ": " + c.reason), std::string::npos) << line;
        EXPECT_EQ(printed.find("AddressSanitizer"), std::string::npos) << printed;
    }
}

// What each start does with the server profile it finds. A damaged one (a
// zero byte in it, or a folder in its place) is refused as a configuration
// that cannot be read is: status 1, one line on standard error naming it,
// no server started. One that gives no setting (empty, only comments,
// missing) starts on the defaults, and one line names its full path and
// says so. Random bytes without a zero byte start too, every line whose
// keyword cannot be read named in the log.
TEST_F(KvserverProcessTest, EachStartSaysWhatItDidWithTheServerProfile)
{
    WriteConfiguration();
    const fs::path profile = m_base / "config" / "kvsvrprf.txt";
    std::string random;
    std::mt19937 draw(1202);
    while (random.size() < 3000)
        random += static_cast<char>(1 + draw() % 255);
    struct Case {
        const char* name;
        std::string contents; // written as the profile unless folder or missing
        bool folder;
        bool missing;
        bool refused;
        std::string said; // after the profile's path
    };
    const Case cases[] = {
        {"zeroed", std::string(4096, '\0'), false, false, true,
         "holds a zero byte (at byte 0): it is damaged, and none of its settings was taken"},
        {"a zero byte after a setting", std::string("SERVER_LOG_TRACE_LEVEL STATE\n\0\n", 31), false, false, true,
         "holds a zero byte (at byte 29)"},
        {"a folder", "", true, false, true, "is not a regular file (a folder)"},
        {"empty", "", false, false, false, "is empty: every setting takes its default"},
        {"only comments", "// the site's settings\n   // none yet\n\n", false, false, false,
         "holds only comments and blank lines: every setting takes its default"},
        {"missing", "", false, true, false, "does not exist: every setting takes its default"},
        {"random bytes", random, false, false, false, "line "},
    };
    const std::string started = "*****  KORVANE Server Initialization Successful  *****";
    const std::string message = "KV01202    Server profile read error or invalid entry: " + profile.string() + " ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(profile);
        fs::remove(m_base / "logs" / "kvserver.log");
        if (c.folder)
            fs::create_directory(profile);
        else if (!c.missing)
            std::ofstream(profile, std::ios::binary) << c.contents;
        const fs::path output = m_base / ("stdout-" + std::to_string(m_children.size()));
        const pid_t server = Start(m_base / "bin");
        if (c.refused) {
            EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 1) << Log();
            EXPECT_EQ(Log().find("Initialization Beginning"), std::string::npos) << Log();
            const std::string printed = kvntest::ReadWholeFile(output);
            const std::string line = "kvserver: the server did not start: the server profile " + profile.string() +
                                     " " + c.said;
            EXPECT_EQ(Count(printed, "kvserver: "), 1u) << printed;
            EXPECT_NE(printed.find(line), std::string::npos) << printed;
        } else {
            ASSERT_TRUE(WaitForLog(started, std::chrono::seconds(60))) << Log();
            ASSERT_EQ(::kill(server, SIGTERM), 0);
            EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0) << Log();
        }
        const std::string log = Log();
        EXPECT_EQ(Count(log, "KV01202"), 1u) << log;
        EXPECT_NE(log.find(message + c.said), std::string::npos) << log;
        if (c.contents == random) {
            EXPECT_NE(log.find("Server profile kvsvrprf.txt line 1: "), std::string::npos) << log;
        }
    }
}

TEST_F(KvserverProcessTest, EndsWhenThereIsNoBaseFolder)
{
    fs::remove_all(m_base / "logs");
    const pid_t server = Start(m_base / "bin");
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(30)), 1);
    EXPECT_FALSE(fs::exists(m_base / "logs" / "kvserver.log"));
}

} // namespace

// The telnet front end: with the two keywords the server listens on the
// telnet port once it has started and takes a terminal's connection; the
// stop ends the listener and the connection. Without YES no port is opened.
TEST_F(KvserverProcessTest, TelnetPortOnlyWithTheTwoKeywords)
{
    WriteConfiguration();
    int telnetPort = mctest::FreePort();
    while (telnetPort == m_nCollectorPort || telnetPort == m_nClientPort)
        telnetPort = mctest::FreePort();
    std::ofstream(m_base / "config" / "kvsvrprf.txt")
        << "SERVER_LOG_TRACE_LEVEL STATE\nENABLE_TELNET_CLIENT_CONNECTIONS NO\nTELNET_SERVER_LISTENING_PORT "
        << telnetPort << "\n";
    pid_t server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    EXPECT_TRUE(WaitForLog("Telnet client connections not enabled", std::chrono::seconds(30))) << Log();
    EXPECT_EQ(kvntest::ReadWholeFile(m_base / "stdout-0").find(" (telnet)"), std::string::npos);
    {
        kvn::TcpSocket probe;
        ASSERT_EQ(probe.Create(), 0);
        EXPECT_NE(probe.Connect(mctest::kLoopback, telnetPort, 5000), 0);
    }
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    ASSERT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    fs::remove(m_base / "logs" / "kvserver.log");

    std::ofstream(m_base / "config" / "kvsvrprf.txt")
        << "SERVER_LOG_TRACE_LEVEL STATE\nENABLE_TELNET_CLIENT_CONNECTIONS YES\nTELNET_SERVER_LISTENING_PORT "
        << telnetPort << "\n"
        // The terminal's trace lines before its logon are a stranger's:
        // this test reads them all.
        << "STRANGER_LOG_LINES 1000000\nSTRANGER_LOG_LINES_PER_ADDRESS 1000000\n";
    server = Start(m_base / "bin");
    ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(60)))
        << Log();
    EXPECT_TRUE(WaitForLog("Telnet client connections are enabled", std::chrono::seconds(30))) << Log();
    EXPECT_NE(kvntest::ReadWholeFile(m_base / "stdout-0").find(std::to_string(telnetPort) + " (telnet)"),
              std::string::npos)
        << kvntest::ReadWholeFile(m_base / "stdout-0");
    auto terminal = mctest::Connect(telnetPort);
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(WaitForLog("TelnetAccept succeeded.  Client connection in progress from 127.0.0.1",
                           std::chrono::seconds(30)))
        << Log();
    // The telnet port's loop welcomes the terminal before the stop.
    EXPECT_TRUE(WaitForLog("CTelnetPreLogon::Start ] Exiting", std::chrono::seconds(30))) << Log();
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(WaitExit(server, std::chrono::seconds(60)), 0);
    const std::string log = Log();
    const std::string loopEnded =
        "Connections of the telnet port " + std::to_string(telnetPort) + " no longer served. Exiting thread";
    for (const char* line : {loopEnded.c_str(), "CCommMgr shutdown successful",
                             "*****  KORVANE Server Shutdown Successful  ***********"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Client Telnet assistant initialization failed"), std::string::npos);
}
