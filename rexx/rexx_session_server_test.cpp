// A script's host session in a running kvserver against a real telnet
// server: Debian's inetutils telnetd, run inetd-style under socat on a
// loopback port below 32768, with a login program that prints a banner line
// and a prompt and then runs cat. The server, installed in a base tree of its own with
// the VT plug-in and the interpreter bridge beside it, runs autoexec.rex on
// Regina; the script selects the telnet VT session, sends keys, reads the
// echo, reconnects through the telnet functions and writes each result to a
// file the test reads. A second road gives the server a TN3270E session to
// Hercules' console: the script reads Hercules' connection screen, sends 3270
// keys and follows the keyboard state the host's writes and the keys leave.
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "rexx/rexx_server_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTelnetd = "/usr/sbin/telnetd";
constexpr const char* kBanner = "KVN-BANNER";

// socat running telnetd for every connection on a loopback port from 20000
// to 32767 (the telnet functions refuse ports above 32767, and Linux hands
// out free ports from 32768 on); another port is tried when one is taken.
class Telnetd {
public:
    explicit Telnetd(const fs::path& folder)
    {
        const fs::path login = folder / "login.sh";
        // The banner line, a prompt without a line end (the cursor stays
        // after it), then cat.
        std::ofstream(login) << "#!/bin/sh\necho " << kBanner << "\nprintf 'READY> '\nexec cat\n";
        fs::permissions(login, fs::perms::owner_all);
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 20 && m_pid < 0; ++attempt) {
            const int port = 20000 + static_cast<int>(random() % 12768);
            Start(port, login);
            if (WaitListening(port)) {
                m_port = port;
                break;
            }
            Stop();
        }
    }
    ~Telnetd() { Stop(); }
    int Port() const { return m_port; }

private:
    void Start(int port, const fs::path& login)
    {
        const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string exec = std::string("EXEC:'") + kTelnetd + " -h --exec-login=" + login.string() + "',nofork";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0); // socat, telnetd and the login programs end together
            ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    // Waits (bounded) until socat listens, without connecting to it; false
    // when socat ended (the port was taken).
    bool WaitListening(int port) const
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", port);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                return false;
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            while (std::getline(tcp, line)) {
                std::istringstream words(line);
                std::string slot, local, remote, state;
                words >> slot >> local >> remote >> state;
                if (local.size() > 5 && local.substr(local.size() - 5) == hex && state == "0A")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int m_port = 0;
    pid_t m_pid = -1;
};

// The installation's configuration with a TN3270E session MVS1 (an MVS
// console, model 2) on the port.
bool AddTn3270Session(const fs::path& config, int port)
{
    using namespace kvn;
    ConfigLoadResult loaded = LoadServerConfigFile((config / kServerConfigFileName).string());
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system)
        return false;
    CHostCfg host;
    host.m_strName = "MVS1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolTN3270Cfg>();
    protocol->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    protocol->m_nModel = 2;
    auto comm = std::make_unique<CHostCommTn3270Cfg>();
    comm->m_eType = HOST_COMM_TN3270;
    comm->m_strHostName = "127.0.0.1";
    comm->m_nPort = static_cast<uint32_t>(port);
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    system->m_pConfiguredHosts->m_arrHosts.push_back(std::move(host));
    return SaveServerConfigFile((config / kServerConfigFileName).string(), *system).ok();
}

// The script: %RESULTS% and %PORT% are filled in by the test.
constexpr char kScript[] = R"(/* a telnet VT session driven by a script */
results = '%RESULTS%'
call report 'select', KVN_SELECT('unix1')
call report 'selected', KVN_SELECTED()
call report 'banner', waitfor('KVN-BANNER')
call report 'prompt', waitfor('READY>')
cursor = KVN_CURSOR()
call report 'send', KVN_SEND('', 'hello@E')
call report 'hello', waitfor('hello')
call report 'moved', KVN_CURSOR() \= cursor
call report 'status', KVN_GET_STATUS()
call report 'type', KVN_CONSOLE_TYPE()
call report 'close', KVN_TELNET_CLOSE()
call report 'closed', KVN_GET_STATUS()
call report 'open', KVN_TELNET_OPEN('127.0.0.1', %PORT%)
call report 'again', waitfor('KVN-BANNER')
call report 'query', KVN_TELNET_QUERY('STATUS')
call report 'protocol', KVN_TELNET_QUERY('protocol')
call report 'far', KVN_TELNET_OPEN('127.0.0.1', 40000)
call report 'last', KVN_TELNET_GETLASTERROR()
call report 'intr', KVN_SEND('unix1', '03'x)
call report 'ended', waitdown()
call report 'done', 1
exit 0

/* Waits (at most about 10 s) until the host has closed the connection. */
waitdown: procedure
  do 100
    if KVN_GET_STATUS() = 'UNAVAILABLE-DISCONNECTED' then return 1
    call KVN_SCREEN_WAIT 100
  end
  return 0

/* Waits (at most about 10 s) until the screen shows the text. */
waitfor: procedure
  parse arg text, times
  if times = '' then times = 1
  do 100
    if countstr(text, KVN_LOAD(0, 1920)) >= times then return 1
    call KVN_SCREEN_WAIT 100
  end
  return 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

// The 3270 script: Hercules' connection screen (every field protected, so
// only attention keys are sent) and the keyboard state after its write,
// after Enter (locked: no program on the machine answers) and after Reset.
constexpr char kScript3270[] = R"(/* a TN3270E session to Hercules driven by a script */
results = '%RESULTS%'
call report 'select', KVN_SELECT('mvs1')
call report 'selected', KVN_SELECTED()
call report 'banner', waitfor('Hercules')
call report 'device', waitfor('Device number')
call report 'type', KVN_CONSOLE_TYPE()
call report 'unlocked', waitstatus('AVAILABLE-KEYBOARDUNLOCKED')
call report 'status', KVN_GET_STATUS()
call report 'row', KVN_GET_STATUS(1, 0)
call report 'enter', KVN_SEND_3270('@E')
call report 'locked', waitstatus('AVAILABLE-KEYBOARDLOCKED')
call report 'reset', KVN_SEND_3270('@R')
call report 'again', waitstatus('AVAILABLE-KEYBOARDUNLOCKED')
call report 'still', KVN_SELECTED()
call report 'done', 1
exit 0

/* Waits (at most about 10 s) until the screen shows the text. */
waitfor: procedure
  parse arg text
  do 100
    if pos(text, KVN_LOAD(0, 1920)) > 0 then return 1
    call KVN_SCREEN_WAIT 100
  end
  return 0

/* Waits (at most about 10 s) until the status is the word. */
waitstatus: procedure
  parse arg word
  do 100
    if KVN_GET_STATUS() == word then return 1
    call KVN_SCREEN_WAIT 100
  end
  return 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

class RexxSessionServerTest : public rexxtest::KvserverScriptTest {
protected:
    void SetUp() override
    {
        if (::access(kTelnetd, X_OK) != 0)
            GTEST_SKIP() << kTelnetd << " is not installed (scripts/install-deps installs it)";
        MakeTree("session", {"libkvvt.so", "libkvglass.so", "libkv3270df.so", "libkvrexxzo.so"});
    }
    // autoexec.rex with its results file filled in.
    std::string WithResults(std::string script) const
    {
        script.replace(script.find("%RESULTS%"), 9, ResultsFile().string());
        return script;
    }
};

TEST_F(RexxSessionServerTest, AScriptDrivesATelnetSession)
{
    Telnetd telnetd(m_base);
    ASSERT_NE(telnetd.Port(), 0) << "socat could not listen";
    std::string script = kScript;
    script.replace(script.find("%PORT%"), 6, std::to_string(telnetd.Port()));
    ASSERT_NO_FATAL_FAILURE(
        Start([&](const fs::path& config) { return AddVtSession(config, telnetd.Port()); }, WithResults(script)));

    std::map<std::string, std::string> r = WaitDone();
    ASSERT_TRUE(r.count("done")) << Log();
    EXPECT_EQ(r["select"], "0");
    EXPECT_EQ(r["selected"], "UNIX1");
    EXPECT_EQ(r["banner"], "1");
    EXPECT_EQ(r["send"], "0");
    EXPECT_EQ(r["hello"], "1");
    EXPECT_EQ(r["prompt"], "1");
    EXPECT_EQ(r["moved"], "1");
    EXPECT_EQ(r["status"], "AVAILABLE-RUNNING");
    EXPECT_EQ(r["type"], "Telnet Session");
    EXPECT_EQ(r["close"], "0");
    EXPECT_EQ(r["closed"], "UNAVAILABLE-DISCONNECTED");
    EXPECT_EQ(r["open"], "0");
    EXPECT_EQ(r["again"], "1");
    EXPECT_EQ(r["query"].rfind("Connected to 127.0.0.1 since ", 0), 0u) << r["query"];
    EXPECT_FALSE(r["protocol"].empty());
    EXPECT_EQ(r["far"], "1");
    EXPECT_EQ(r["last"], "1");
    // The byte of Ctrl+C interrupts the host's command (here the login
    // program itself, so the host ends the connection).
    EXPECT_EQ(r["intr"], "0");
    EXPECT_EQ(r["ended"], "1");
    // Keys never reach the log: only their count.
    EXPECT_EQ(Log().find("hello"), std::string::npos);

    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
}

TEST_F(RexxSessionServerTest, AScriptDrivesATn3270SessionToHercules)
{
    if (!kvntest::Hercules::Installed())
        GTEST_SKIP() << kvntest::Hercules::kProgram << " is not installed (scripts/install-deps installs it)";
    kvntest::Hercules hercules;
    ASSERT_TRUE(hercules.WaitListening()) << hercules.Log();
    ASSERT_NO_FATAL_FAILURE(
        Start([&](const fs::path& config) { return AddTn3270Session(config, hercules.Port()); },
              WithResults(kScript3270)));

    std::map<std::string, std::string> r = WaitDone();
    ASSERT_TRUE(r.count("done")) << Log() << hercules.Log();
    EXPECT_EQ(r["select"], "0");
    EXPECT_EQ(r["selected"], "MVS1");
    EXPECT_EQ(r["banner"], "1");
    EXPECT_EQ(r["device"], "1");
    EXPECT_EQ(r["type"], "MVS Console");
    // Hercules' write restores the keyboard.
    EXPECT_EQ(r["unlocked"], "1");
    EXPECT_EQ(r["status"], "AVAILABLE-KEYBOARDUNLOCKED");
    // With an offset the status carries the rest of that row.
    const std::string row = r["row"];
    EXPECT_EQ(row.rfind("AVAILABLE-KEYBOARDUNLOCKED::", 0), 0u) << row;
    EXPECT_EQ(row.size(), std::string("AVAILABLE-KEYBOARDUNLOCKED::").size() + 80) << row;
    EXPECT_NE(row.find("Hercules"), std::string::npos) << row;
    // Enter goes to the host and locks the keyboard until the host answers,
    // which nothing on the bare machine does; Reset unlocks it.
    EXPECT_EQ(r["enter"], "0");
    EXPECT_EQ(r["locked"], "1");
    EXPECT_EQ(r["reset"], "0");
    EXPECT_EQ(r["again"], "1");
    EXPECT_EQ(r["still"], "MVS1");
    EXPECT_NE(hercules.Log().find("connected to 3270 device"), std::string::npos) << hercules.Log();

    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
}

} // namespace
