// The link transports against a running kvserver: the test installs the
// server with its starter configuration in a base tree of its own, starts
// it, opens a device as the client manager does, builds the transport's link
// over it and logs on as the installed administrator: over TCP/IP, over the
// local pipe "KvIPC_PIPE", and over a serial line, a socat pseudo-terminal
// whose far side socat carries to the server's client port.
#include "clicom/clicom_test_support.h"
#include "clicom/server_transports.h"

#include "acp/acp_msg_logon.h"
#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "device/device_serial.h"
#include "device/device_tcpip.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "serial/serial_test_support.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace clicomtest;

namespace {

constexpr const char* kPassword = "abcdef";
// Key of the line's path in the profile's serial port map and also the port number Open gets; both
// uses must match.
constexpr int kSerialPort = 7;

// One server process serves the whole suite. A failed start is kept in s_error, and SetUp fails
// each test with that text. The tests share the server's log, its client port and the
// administrator account, so each has to end its logon before the next one begins.
class LinkToKvserverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the name keeps two test runs at the same time apart; remove_all clears
        // a tree left by an earlier process with the same id.
        s_base = fs::temp_directory_path() / ("clicom-kvserver-" + std::to_string(::getpid()));
        fs::remove_all(s_base);
        for (const char* sub : {"bin", "config", "logs", "scripts", "temp", "run", "xdg"})
            fs::create_directories(s_base / sub);
        fs::permissions(s_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(s_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        std::ofstream(s_base / "lsan.supp") << "leak:libfontconfig\n";
        const fs::path program = s_base / "bin" / "kvserver";
        fs::copy_file(KVSERVER_PATH, program);
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, s_base / "bin" / plugin);
        const int collector = mctest::FreePort();
        // The loop below draws again until this port differs from the collector's, since the
        // server needs two separate ports.
        s_nClientPort = mctest::FreePort();
        while (s_nClientPort == collector)
            s_nClientPort = mctest::FreePort();
        std::string error;
        // On failure no process is forked: s_server stays -1 and TearDownTestSuite sends no
        // signal.
        if (!kvn::WriteStarterConfiguration((s_base / "config").string(), kPassword, collector, error,
                                            s_nClientPort)) {
            s_error = error;
            return;
        }
        // Built before the fork and kept in named variables, because the child's envp holds bare
        // pointers into these strings until execve.
        const std::vector<std::string> env = kvntest::BaseTreeEnvironment(s_base);
        const std::string out = (s_base / "stdout").string();
        s_server = ::fork();
        // The child dies with the test process through PR_SET_PDEATHSIG, and it leaves by _exit so
        // that neither gtest nor exit handlers run a second time. Exit code 126 means the chdir
        // failed, 127 the execve.
        if (s_server == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir((s_base / "bin").c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> envp;
            for (const auto& e : env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        // Blocks for at most 90 seconds until the log shows the line once; on a timeout the log so
        // far becomes part of the error the tests report.
        if (!WaitForLog("*****  KORVANE Server Initialization Successful  *****", 1))
            s_error = "the server did not start:\n" + Log();
    }

    static void TearDownTestSuite()
    {
        if (s_server > 0) {
            ::kill(s_server, SIGTERM);
            // waitpid with WNOHANG returns 0 while the server still runs, so the loop ends as soon
            // as the server is reaped, or after 60 seconds, when SIGKILL takes over.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int status = 0;
            while (::waitpid(s_server, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(s_server, SIGKILL);
            ::waitpid(s_server, nullptr, WNOHANG);
        }
        // The pipe test pointed this static setting into s_base, which is about to be removed.
        CDeviceIpc::SetPipeFolder({});
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(s_base);
    }

    void SetUp() override { ASSERT_TRUE(s_error.empty()) << s_error; }

    static std::string Log()
    {
        // A log that does not exist yet reads as an empty string, so Count gives 0 and WaitForLog
        // goes on polling.
        std::ifstream in(s_base / "logs" / "kvserver.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static size_t Count(const std::string& text)
    {
        const std::string all = Log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    // The server writes its log from another process: polls until the text
    // is there n times.
    static bool WaitForLog(const std::string& text, size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            if (Count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs the link the rig holds: the connect response, then a logon as
    // the main window posts it; the link is closed at the end and the
    // server sees the user log off.
    void ConnectAndLogOn(LinkRig& rig, CServerCommHandler* link)
    {
        // The rig holds the link as a bare pointer, and its turning null below is the sign that
        // the link is gone; link must not be used after that.
        rig.link = link;
        link->SetConnectBinding(&rig.binds, rig.connectBind);
        link->SetServerName("TESTSVR");
        ASSERT_TRUE(link->Init());
        ASSERT_TRUE(link->InitSystem());
        ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_RESPONSE_CONNECTCLIENT); })) << Log();
        EXPECT_TRUE(LinkRig::Saw(rig.climgr_seen, ACP_CLIMGR_INITNOTIFY));

        // As the main window does on the connect response.
        link->SetServerAcpVersion(CAcp::GetAcpVersion());
        CAcpLoginRequest* logon = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0x0222),
                                                           kvn::kStarterAdminUser, kPassword, "");
        ASSERT_NE(logon, nullptr);
        // Taken before the post because the log is shared by the suite: if one test has already
        // logged on, before is 1 and the wait below asks for 2 lines.
        const size_t before = Count("UserID ADMINISTRATOR logged on.");
        ASSERT_TRUE(link->PostExtendedMessageToHandler(ACP_REQUEST_LOGINCLIENT, logon));
        std::string response;
        ASSERT_TRUE(rig.WaitFor([&] {
            for (const Seen& s : rig.ui_seen)
                if (s.id == ACP_RESPONSE_LOGINCLIENT)
                    response = s.text;
            return !response.empty();
        }));
        // The result word sits at offset 24, right behind the 24-byte header, so the size is
        // checked before the image is read.
        ASSERT_GE(response.size(), 36u);
        std::vector<uint8_t> image(response.begin(), response.end());
        EXPECT_EQ(WordAt(image, 24), uint32_t{KV_AUTHORIZED_NODIALBACK});
        EXPECT_TRUE(WaitForLog("UserID ADMINISTRATOR logged on.", before + 1)) << Log();

        // The close asked for: no lost-link message, the link goes.
        const size_t loggedOff = Count("Userid ADMINISTRATOR with handle");
        // Asked for before ShutSystem, since the link may be deleted once closing has begun.
        const uint32_t lost = link->LostLinkMessageNumber();
        link->ShutSystem();
        ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; }));
        EXPECT_EQ(LinkRig::Catalogue(rig.ui_seen, lost), nullptr);
        // The next test logs on as the same user only once this one is gone.
        EXPECT_TRUE(WaitForLog("Userid ADMINISTRATOR with handle", loggedOff + 1)) << Log();
    }

    static fs::path s_base;
    static pid_t s_server;
    static int s_nClientPort;
    static std::string s_error;
};

fs::path LinkToKvserverTest::s_base;
pid_t LinkToKvserverTest::s_server = -1;
int LinkToKvserverTest::s_nClientPort = 0;
std::string LinkToKvserverTest::s_error;

TEST_F(LinkToKvserverTest, TcpipLinkConnectsAndLogsOn)
{
    auto device = std::make_unique<CDeviceTcpip>();
    ASSERT_TRUE(device->SetConfig(DEVICE_MODE_CLIENT, s_nClientPort, "127.0.0.1"));
    // The device is connected here, before the link takes it over; from the move on the link owns
    // it.
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    LinkRig rig;
    ConnectAndLogOn(rig, new CServerTcpipCommHandler(std::move(device)));
}

TEST_F(LinkToKvserverTest, LocalPipeLinkConnectsAndLogsOn)
{
    // Set before Open so that the client looks for the pipe inside this test's base tree.
    CDeviceIpc::SetPipeFolder((s_base / "pipes").string());
    auto device = std::make_unique<CDeviceIpc>();
    ASSERT_TRUE(device->SetConfig(DEVICE_MODE_CLIENT, "KvIPC_PIPE"));
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Open()) << device->m_nLastError;
    LinkRig rig;
    ConnectAndLogOn(rig, new CServerIpcCommHandler(std::move(device)));
}

TEST_F(LinkToKvserverTest, SerialLinkOverAPseudoTerminalConnectsAndLogsOn)
{
    if (::access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat not installed";
    // socat makes the line and, once the link has opened it, carries it to
    // the server's client port.
    char tmpl[] = "/tmp/kvn_clicom_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    const std::string line = std::string(dir) + "/line";
    // wait-slave holds socat back until the link opens the terminal, so the server sees no
    // connection earlier; link= gives the terminal a known path that the profile can name.
    const std::string pty = "pty,raw,echo=0,wait-slave,link=" + line;
    const std::string tcp = "TCP:127.0.0.1:" + std::to_string(s_nClientPort);
    const pid_t socat = ::fork();
    ASSERT_GE(socat, 0);
    if (socat == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("socat", "socat", pty.c_str(), tcp.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // socat creates the path in its own time; the port cannot be opened before it exists.
    while (!fs::exists(line) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(line));

    kvn_test::LogCapture log;
    CKvnProfile profile;
    profile.m_mapSerialPortDevices[kSerialPort] = line;
    CKvnProfile* previous = s_pProfile;
    // s_pProfile is process-wide, so the old pointer is kept and put back before the local profile
    // goes out of scope.
    s_pProfile = &profile;
    CDeviceSerial::SetLibraryFolder(KVN_PLUGIN_DIR);
    ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_PLUGIN_DIR, &log.Log(), &profile));
    {
        auto device = std::make_unique<CDeviceSerial>();
        ASSERT_TRUE(device->Init());
        ASSERT_TRUE(device->Open(kSerialPort));
        device->SetConfig(38400, '8', '1', 'N');
        LinkRig rig;
        ConnectAndLogOn(rig, new CServerSerialCommHandler(std::move(device)));
    }
    // The library was given pointers to log and profile, both locals of this test, so they are
    // taken back once the inner block has ended the rig.
    kvn_test::PointSerialLibrary(KVN_PLUGIN_DIR, nullptr, nullptr);
    s_pProfile = previous;
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    fs::remove_all(dir);
}

} // namespace
