// The alert links of a running kvserver (installed in a base tree of its
// own, its Message Collector session named MC1, its pipes in the base
// tree's pipe folder), with alert programs written here as the clients:
// - an Alert Adapter queries MC1, adds traps, and a line that socat writes
//   to the collector fires the row/column trap; the refusals (INUSE,
//   NOTFOUND, an add on an unbound link, a record too long) leave the link
//   working, and closing it removes its traps from MC1's handler;
// - an Alert Emitter is accepted, a second is told INUSE and closed, and
//   its requests start scripts on Regina, answered YES, then NO for a
//   script that is missing or lies outside the scripts folder;
// - run as root, another user id cannot use either pipe.
#include "app/alert_record.h"
#include "app/alert_test_client.h"
#include "app/app_mgr.h"
#include "app/peer_server_testsupport.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kvn::alert;
using alerttest::AlertClient;
using alerttest::Eventually;

namespace {

constexpr auto kWait = 60s;

bool HaveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes its arguments into a file named by its first word.
constexpr char kRecordArgs[] = R"(parse arg tag rest
call charout dir'/'tag, rest
call stream dir'/'tag, 'c', 'close'
exit 0
)";

class KvserverAlertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server runs without TZ: both sides stamp in the system's zone.
        ::unsetenv("TZ");
        ::tzset();
        ASSERT_TRUE(server.Configure(true, false, "SERVER_LOG_TRACE_LEVEL STATE\n"));
        ASSERT_TRUE(NameCollector("MC1"));
    }

    // Renames the starter's Message Collector session and notes its port.
    bool NameCollector(const std::string& name)
    {
        const std::string file = (server.Base() / "config" / kvn::kServerConfigFileName).string();
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(file);
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        if (!system)
            return false;
        CConfiguredHosts& hosts = *system->m_pConfiguredHosts;
        const int index = hosts.FindHostByName(kvn::kStarterCollectorSession);
        CHostCfg host;
        if (index < 0 || !hosts.GetHost(index, host) || hosts.RenameHost(index, name) != RENAME_HOST_OK)
            return false;
        const auto* tcp = host.m_pProtocolCfg ? dynamic_cast<const CHostCommTcpServerCfg*>(
                                                    host.m_pProtocolCfg->GetCommCfg())
                                              : nullptr;
        if (!tcp)
            return false;
        m_nCollectorPort = static_cast<int>(tcp->m_nPort);
        return kvn::SaveServerConfigFile(file, *system).ok();
    }

    // Starts the server and waits until the collector listens, MC1 has its
    // trap handler and both pipes are there.
    bool StartServer()
    {
        if (!server.Start())
            return false;
        return Eventually([&] { return kvntest::Listening(m_nCollectorPort); }, kWait) &&
               server.WaitForLog("binding to CEmul: MC1", kWait) &&
               Eventually([&] { return fs::exists(Pipe(kA2PipeName)) && fs::exists(Pipe(kAePipeName)); }, kWait);
    }

    fs::path Pipe(const char* name) const { return server.Base() / "pipes" / name; }

    // socat writes the text to the collector and ends.
    bool Collect(const std::string& text) const
    {
        const std::string command = "printf '%s\\r\\n' '" + text + "' | socat -u - TCP:127.0.0.1:" +
                                    std::to_string(m_nCollectorPort) + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    size_t CountInLog(const std::string& text) const
    {
        const std::string log = server.Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }

    peertest::PeerServer server{"alerts", KVSERVER_PATH, KVN_PLUGIN_DIR};
    int m_nCollectorPort = 0;
};

} // namespace

TEST_F(KvserverAlertTest, AdapterTrapsFireOnCollectedLinesAndGoWithTheLink)
{
    if (!HaveProgram("socat"))
        GTEST_SKIP() << "socat is installed by scripts/install-deps";
    ASSERT_TRUE(StartServer()) << server.Log();

    AlertClient first(Pipe(kA2PipeName));
    ASSERT_TRUE(first.Connected()) << first.Error();
    ASSERT_TRUE(first.Send("A2REQUESTCODE:1SESSION:MC1"));
    EXPECT_EQ(first.Read(), "A2REQUESTCODE:1STATUS:FOUND") << server.Log();

    // A second adapter for MC1 is told INUSE; an unknown session is not
    // found and an add on that unbound link is refused without an answer.
    AlertClient second(Pipe(kA2PipeName));
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Send("A2REQUESTCODE:1SESSION:MC1"));
    EXPECT_EQ(second.Read(), "A2REQUESTCODE:1STATUS:INUSE");
    ASSERT_TRUE(second.Send("A2REQUESTCODE:1SESSION:NOSUCH"));
    EXPECT_EQ(second.Read(), "A2REQUESTCODE:1STATUS:NOTFOUND");
    ASSERT_TRUE(second.Send("A2REQUESTCODE:2INDEX:1TARGET:DISK"));
    ASSERT_TRUE(server.WaitForLog("TrapHandler not bound. Trap not added.", kWait)) << server.Log();

    // A row/column trap over the whole screen whose target holds "INDEX:".
    ASSERT_TRUE(first.Send("A2REQUESTCODE:2INDEX:5BEGINROW:0BEGINCOL:0SCANLEN:0RETURNROW:0RETURNCOL:0"
                           "RETURNLEN:20TARGET:DISK INDEX:7 FULL"));
    const std::optional<std::string> added = first.Read();
    ASSERT_TRUE(added) << server.Log();
    EXPECT_EQ(added->rfind("A2REQUESTCODE:4TRAPTYPE:FSINDEX:5HANDLE:", 0), 0u) << *added;
    const int32_t hFs = NumberAfter(*added, "HANDLE:");

    // A record longer than a read is refused; the next one is answered.
    ASSERT_TRUE(first.Send("A2REQUESTCODE:3INDEX:9KEY1:" + std::string(9000 - 27, 'A')));
    ASSERT_TRUE(first.Send("A2REQUESTCODE:3INDEX:6COL1:1COL2:0RETURNCOL:0RETURNLEN:10KEY1:NEVER SEEN 1KEY2:"));
    const std::optional<std::string> lm = first.Read();
    ASSERT_TRUE(lm) << server.Log();
    EXPECT_EQ(lm->rfind("A2REQUESTCODE:5TRAPTYPE:LMINDEX:6HANDLE:", 0), 0u) << *lm;
    EXPECT_EQ(CountInLog("Record longer than 8191 bytes refused."), 1u) << server.Log();
    EXPECT_EQ(CountInLog("INDEX:9"), 0u);

    // socat's line reaches MC1's screen: the firing record, stamped now.
    const std::string before = TimeStamp(std::chrono::system_clock::now());
    ASSERT_TRUE(Collect("DISK INDEX:7 FULL ON VOL01"));
    const std::optional<std::string> fired = first.Read();
    const std::string after = TimeStamp(std::chrono::system_clock::now());
    ASSERT_TRUE(fired) << server.Log();
    const std::string head = "A2REQUESTCODE:8TRAPTYPE:FSINDEX:5HANDLE:" + std::to_string(hFs) + "TIMESTAMP:";
    ASSERT_EQ(fired->rfind(head, 0), 0u) << *fired;
    const std::string stamp = fired->substr(head.size(), 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(fired->substr(head.size() + 16), "RETURNLEN:20RETURNBUF:DISK INDEX:7 FULL ON");
    EXPECT_TRUE(server.WaitForLog("timestamp = " + stamp + ", data = DISK INDEX:7 FULL ON", kWait));

    // Closing the adapter takes both its traps off MC1's handler and frees
    // the session for the next adapter.
    first.Close();
    ASSERT_TRUE(server.WaitForLog("Removed 2 active traps for requestor thread", kWait)) << server.Log();
    AlertClient third(Pipe(kA2PipeName));
    ASSERT_TRUE(third.Connected());
    ASSERT_TRUE(Eventually([&] {
        return third.Send("A2REQUESTCODE:1SESSION:MC1") && third.Read() == "A2REQUESTCODE:1STATUS:FOUND";
    }, kWait)) << server.Log();
    second.Close();
    third.Close();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST_F(KvserverAlertTest, EmitterStartsScriptsAndReportsHowTheyStarted)
{
    server.WriteScript("job.rex", kRecordArgs);
    // A script beside the scripts folder, which "../" must not reach.
    std::ofstream(server.Base() / "escape.rex") << "/* escape.rex */\ncall charout '" << server.Results().string()
                                                << "/escaped', 'x'\nexit 0\n";
    ASSERT_TRUE(StartServer()) << server.Log();

    AlertClient emitter(Pipe(kAePipeName));
    ASSERT_TRUE(emitter.Connected()) << emitter.Error();
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:1STATUS:ACCEPTED");

    // One emitter at a time: the second is told and closed.
    AlertClient second(Pipe(kAePipeName));
    ASSERT_TRUE(second.Connected());
    EXPECT_EQ(second.Read(), "AEREQUESTCODE:1STATUS:INUSE");
    EXPECT_TRUE(second.Closed());

    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:17SCRIPT:job.rex a b"));
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:job.rex") << server.Log();
    ASSERT_TRUE(kvntest::WaitForFileText(server.Results() / "a", "b", kWait)) << server.Log();

    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2SCRIPT:job.rex c d"));
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:0STARTED:YESSCRIPT:job.rex") << server.Log();
    ASSERT_TRUE(kvntest::WaitForFileText(server.Results() / "c", "d", kWait)) << server.Log();

    // A missing script, and one outside the scripts folder: started, then
    // reported not started when it ends as missing.
    for (const std::string name : {"missing.rex", "../escape.rex"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:17SCRIPT:" + name));
        EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:" + name) << server.Log();
        EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:NOSCRIPT:" + name) << server.Log();
    }
    EXPECT_FALSE(fs::exists(server.Results() / "escaped"));

    if (::geteuid() == 0) {
        for (const char* name : {kA2PipeName, kAePipeName})
            EXPECT_TRUE(alerttest::RefusedToAnotherUser(Pipe(name))) << name;
    } else {
        std::cout << "[ SKIPPED  ] another user's connection: only root can connect as another user" << std::endl;
    }

    emitter.Close();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}
