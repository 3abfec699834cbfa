// Peers and tools on two installed kvservers, each with its own base and
// pipe folder and 127.0.0.1 in its peer list: autoexec.rex on A opens a
// peer link to B and runs answer.rex there, getting its reply; KvRunRex
// starts hello.rex on B over B's peer port and reports its end; an Alert
// Adapter queries A's Message Collector session, sets a trap that a
// collected line fires, and an Alert Emitter starts a script on A.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "app/alert_test_client.h"
#include "app/app_mgr.h"
#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"
#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace acceptance {
namespace {

constexpr auto kWait = std::chrono::seconds(60);

// Writes a value and, after it, a marker file the test waits for.
constexpr char kPut[] = R"(
put: procedure expose dir
  parse arg name, value
  call charout dir'/'name, value
  call stream dir'/'name, 'c', 'close'
  call charout dir'/'name'.ok', 'x'
  call stream dir'/'name'.ok', 'c', 'close'
  return
)";

// On A at its start: B's answer.rex run over a peer link.
constexpr char kDirector[] = R"(
call put 'open', KVN_PEER_OPEN('b1', '127.0.0.1', bport) KVN_PEER_GETLASTERROR()
r = KVN_PEER_SENDRCV('B1', 'EXEC', 100, 'Ex answer.rex 42')
call put 'sendrcv', r '|' KVN_PEER_GETLASTERROR()
call KVN_PEER_CLOSE 'B1'
exit 0
)";

// On B, started by A's EXEC.
constexpr char kAnswer[] = R"(
parse arg n
call KVN_PEER_SEND '', 'DATARPLY', n 'OK'
exit 0
)";

// On B, started by KvRunRex; on A, by the Alert Emitter.
constexpr char kRecordArgs[] = R"(
parse arg tag rest
call put tag, rest
exit 0
)";

void WriteScript(const KvserverRig& rig, const fs::path& results, const std::string& name, const std::string& body,
                 int bport = 0)
{
    std::ofstream out(rig.Base() / "scripts" / name);
    out << "/* " << name << " */\n"
        << "dir = '" << results.string() << "'\n"
        << "bport = " << bport << "\n"
        << body << kPut;
}

std::string Value(const fs::path& results, const std::string& name)
{
    if (!kvntest::WaitForFileText(results / (name + ".ok"), "x", kWait))
        return "<none>";
    return kvntest::ReadWholeFile(results / name);
}

// The A2 record's number after the key ("HANDLE:" and the like).
std::string FieldAfter(const std::string& record, const std::string& key)
{
    const size_t at = record.find(key);
    if (at == std::string::npos)
        return {};
    size_t end = at + key.size();
    while (end < record.size() && (std::isdigit(static_cast<unsigned char>(record[end])) || record[end] == '-'))
        ++end;
    return record.substr(at + key.size(), end - at - key.size());
}

TEST(PeersRoad, ScriptsAcrossServersKvRunRexAndAlertProgramsOnA)
{
    for (const char* program : {"socat", "regina"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    KvserverRig a;
    KvserverRig b;
    const fs::path results = a.Base() / "results";
    fs::create_directories(results);
    const int bPort = kvntest::FreePort({a.CollectorPort(), a.ClientPort(), a.TelnetPort(), b.CollectorPort(),
                                   b.ClientPort(), b.TelnetPort()});
    const int aPort = kvntest::FreePort({bPort, a.CollectorPort(), a.ClientPort(), a.TelnetPort(), b.CollectorPort(),
                                   b.ClientPort(), b.TelnetPort()});
    ASSERT_NE(bPort, 0);
    ASSERT_NE(aPort, 0);
    ASSERT_NE(aPort, bPort);
    for (auto [rig, port] : {std::pair{&a, aPort}, std::pair{&b, bPort}}) {
        ASSERT_TRUE(rig->WriteStarter()) << rig->Error();
        ASSERT_TRUE(EnablePeers(*rig, port));
        rig->WriteProfile();
        ASSERT_TRUE(rig->Install()) << rig->Error();
        std::ofstream(rig->Base() / "lsan.supp", std::ios::app) << "leak:libregina\n";
    }
    WriteScript(b, results, "answer.rex", kAnswer);
    WriteScript(b, results, "hello.rex", kRecordArgs);
    WriteScript(a, results, "autoexec.rex", kDirector, bPort);
    WriteScript(a, results, "job.rex", kRecordArgs);

    ASSERT_TRUE(b.Start()) << b.Error();
    ASSERT_TRUE(Eventually([&] { return Listening(bPort); }, kWait)) << b.Tail();
    ASSERT_TRUE(a.Start()) << a.Error();

    // A's script hears B's.
    EXPECT_EQ(Value(results, "open"), "0 0") << a.Tail() << b.Tail();
    EXPECT_EQ(Value(results, "sendrcv"), "42 OK | 0") << a.Tail() << b.Tail();

    // KvRunRex on B's peer port.
    const tooltest::ToolRun run = tooltest::RunTool(
        KVRUNREX_PATH, {"127.0.0.1:" + std::to_string(bPort), "hello.rex", "runrex", "from", "tool", "-wait=30"},
        results, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.output << b.Tail();
    EXPECT_NE(run.output.find("Received: DATARPLY OK - Script completed: "), std::string::npos) << run.output;
    EXPECT_EQ(Value(results, "runrex"), "from tool");

    // The Alert Adapter on A: query, trap, and a collected line firing it.
    const fs::path pipes = a.Base() / "pipes";
    ASSERT_TRUE(a.WaitForLog(std::string("binding to CEmul: ") + kvn::kStarterCollectorSession, kWait)) << a.Tail();
    ASSERT_TRUE(Eventually(
        [&] { return fs::exists(pipes / kA2PipeName) && fs::exists(pipes / kAePipeName); },
        kWait))
        << a.Tail();
    alerttest::AlertClient adapter((pipes / kA2PipeName).string());
    ASSERT_TRUE(adapter.Connected()) << adapter.Error();
    ASSERT_TRUE(adapter.Send(std::string("A2REQUESTCODE:1SESSION:") + kvn::kStarterCollectorSession));
    EXPECT_EQ(adapter.Read(), "A2REQUESTCODE:1STATUS:FOUND") << a.Tail();
    ASSERT_TRUE(adapter.Send("A2REQUESTCODE:2INDEX:5BEGINROW:0BEGINCOL:0SCANLEN:0RETURNROW:0RETURNCOL:0"
                             "RETURNLEN:20TARGET:DISK INDEX:7 FULL"));
    const std::optional<std::string> added = adapter.Read();
    ASSERT_TRUE(added) << a.Tail();
    ASSERT_EQ(added->rfind("A2REQUESTCODE:4TRAPTYPE:FSINDEX:5HANDLE:", 0), 0u) << *added;
    const std::string handle = FieldAfter(*added, "HANDLE:");
    const std::string line = "printf 'DISK INDEX:7 FULL ON VOL01\\r\\n' | socat -u - TCP:127.0.0.1:" +
                             std::to_string(a.CollectorPort()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::optional<std::string> fired = adapter.Read();
    ASSERT_TRUE(fired) << a.Tail();
    EXPECT_EQ(fired->rfind("A2REQUESTCODE:8TRAPTYPE:FSINDEX:5HANDLE:" + handle + "TIMESTAMP:", 0), 0u) << *fired;
    EXPECT_NE(fired->find("RETURNLEN:20RETURNBUF:DISK INDEX:7 FULL ON"), std::string::npos) << *fired;

    // The Alert Emitter on A starts a script.
    alerttest::AlertClient emitter((pipes / kAePipeName).string());
    ASSERT_TRUE(emitter.Connected()) << emitter.Error();
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:1STATUS:ACCEPTED");
    ASSERT_TRUE(emitter.Send("AEREQUESTCODE:2REQUESTID:17SCRIPT:job.rex emitted by alert"));
    EXPECT_EQ(emitter.Read(), "AEREQUESTCODE:3REQUESTID:17STARTED:YESSCRIPT:job.rex") << a.Tail();
    EXPECT_EQ(Value(results, "emitted"), "by alert") << a.Tail();

    adapter.Close();
    emitter.Close();
    EXPECT_EQ(a.Stop(), 0) << a.Tail();
    EXPECT_EQ(b.Stop(), 0) << b.Tail();
    EXPECT_EQ(a.LogFilesHolding({kAdminPassword}), std::vector<std::string>{});
    EXPECT_EQ(b.LogFilesHolding({kAdminPassword}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
