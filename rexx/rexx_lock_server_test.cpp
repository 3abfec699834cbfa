// Session and port locks and the queue functions in a running kvserver: the
// server, installed in a base tree of its own with two Message Collector
// sessions and the pool ports 3, 7 and 12, runs autoexec.rex on Regina;
// autoexec starts the contending scripts and drives each case, and every
// script writes what the functions return into files the test reads.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Written into every script: a value into a file of its own (its ".ok"
// file once it is complete), and a wait for another script's value.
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

// Holds a lock, waits until the claimer has started, keeps it a while,
// then gives it back (or ends holding it).
constexpr char kHolder[] = R"(parse arg lock tag keep how
call put tag'.lock', KVN_LOCK(lock, 0)
call await tag'.go'
call KVN_SUSPEND keep
if how = 'end' then exit 0
call put tag'.unlock', KVN_UNLOCK(lock)
exit 0
)";

// Claims a lock held by another script.
constexpr char kClaimer[] = R"(parse arg lock timeout tag
call put tag'.go', 'x'
r = KVN_LOCK(lock, timeout)
call put tag'.got', r
if r = 0 then call KVN_UNLOCK lock
exit 0
)";

// Waits for a lock until it is halted; the halt handler keeps the result.
constexpr char kHalted[] = R"(signal on halt
parse arg lock tag
r = 'none'
call put tag'.handle', KVN_WHOAMI()
r = KVN_LOCK(lock, -1)
call put tag'.got', r
exit 0
halt:
call put tag'.halt', r
exit 0
)";

// Tries locks at once: what it got, then gives them back.
constexpr char kProbe[] = R"(parse arg tag locks
out = ''
do i = 1 to words(locks)
  out = out KVN_LOCK(word(locks, i), 0)
end
call KVN_UNLOCK 'all'
call put tag'.probe', strip(out)
exit 0
)";

// Cases run strictly one after another, and case 7's last step is kept for the end because the
// empty name raises a syntax condition that leaves the normal flow for good. Both the normal exit
// and the syntax handler put 'done', so the test's wait ends either way. In case 3 the holder
// starts its 2000 only after the claimer has put t.go, so a claim of 300 runs out first. Awaiting
// t.unlock there keeps case 4 from finding MC1 still held. An await gives up silently after 6000
// rounds; the missing value then shows up in the test's comparison.
constexpr char kDirector[] = R"(
/* 1. The first script's unlock hands the lock to the waiting one. */
call KVN_START_PROGRAM 'holder.rex MC1 u 300 unlock'
call await 'u.lock'
call KVN_START_PROGRAM 'claimer.rex MC1 -1 u'
call await 'u.got'
/* 2. So does its end. */
call KVN_START_PROGRAM 'holder.rex mc2 e 300 end'
call await 'e.lock'
call KVN_START_PROGRAM 'claimer.rex MC2 -1 e'
call await 'e.got'
/* 3. A claim that times out. */
call KVN_START_PROGRAM 'holder.rex MC1 t 2000 unlock'
call await 't.lock'
call KVN_START_PROGRAM 'claimer.rex MC1 300 t'
call await 't.got'
call await 't.unlock'
/* 4. A claim halted while it waits. */
call put 'h.lock', KVN_LOCK('MC1', 0)
call KVN_START_PROGRAM 'halted.rex MC1 h'
call await 'h.handle'
h = linein(dir'/h.handle')
call stream dir'/h.handle', 'c', 'close'
call KVN_SUSPEND 500
call put 'h.stop', KVN_STOP_PROGRAM(h)
call await 'h.halt'
call KVN_UNLOCK 'MC1'
/* 5. Unlock all. */
call put 'all.lock', KVN_LOCK('MC1', 0) KVN_LOCK('mc2', 0) KVN_LOCK('REXXPOOL03', 0)
call put 'all.unlock', KVN_UNLOCK('All')
call KVN_START_PROGRAM 'probe.rex all MC1 MC2 REXXPOOL03'
call await 'all.probe'
/* 6. Pool ports by name. */
call put 'pool', KVN_LOCK('rexxpool05', 1000) KVN_LOCK('rexxpool07', 1000) KVN_LOCK('REXXPOOL12', 0),
  KVN_LOCK('NOSESSION', 0)
call KVN_UNLOCK 'all'
/* 7. Queues. */
queue 'x'
call put 'q.purge', KVN_RXQUEUE_PURGE('session') KVN_RXQUEUE_PURGE('nosuch') queued()
call put 'q.create', KVN_RXQUEUE_CREATE('work') left(KVN_RXQUEUE_CREATE('work'), 6)
call put 'q.set', KVN_RXQUEUE_SET('work') KVN_RXQUEUE_GET()
call put 'q.delete', KVN_RXQUEUE_DELETE('work') KVN_RXQUEUE_DELETE('session') KVN_RXQUEUE_DELETE('nosuch')
call put 'q.exists', KVN_RXQUEUE_EXISTS('session') KVN_RXQUEUE_EXISTS('Work') KVN_RXQUEUE_EXISTS('nosuch')
call put 'q.session', KVN_RXQUEUE_SET('session') KVN_RXQUEUE_GET() KVN_RXQUEUE_DELETE('work')
signal on syntax
x = KVN_RXQUEUE_EXISTS('')
call put 'q.empty', 'returned' x
call put 'done', 'x'
exit 0
syntax:
call put 'q.empty', 'error' rc
call put 'done', 'x'
exit 0
)";

// Configuration and scripts have to be on disk before Start, since the server runs autoexec.rex by
// itself once it is up. The results directory is the one channel from the scripts back to the
// test.
class RexxLockServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps two runs of the test binary on one machine out of each other's
        // tree.
        m_base = fs::temp_directory_path() / ("kvserver-locks-" + std::to_string(::getpid()));
        // The second argument is written in LeakSanitizer's suppression syntax and names the two
        // libraries whose leaks are to be ignored.
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        // copy_file throws when a library is absent, so a plugin that was not built fails the
        // setup here and not later as an odd server error.
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
        // charout can create a file but not a directory, so this must exist before the first
        // script calls put.
        m_results = m_base / "results";
        fs::create_directories(m_results);
    }
    void TearDown() override
    {
        // The server goes first; otherwise it could still be writing logs or results while the
        // tree under it is deleted.
        kvntest::KillProgram(m_pid);
        // The variable's presence alone decides, so even an empty value keeps the tree for a look
        // at its logs and results.
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Two Message Collector sessions, client connections over TCP/IP, the
    // administrator, and the scripts' pool ports.
    void WriteConfiguration(const std::vector<uint32_t>& poolPorts)
    {
        std::vector<int> ports;
        // Two calls may hand back the same free port, so duplicates are dropped until three
        // differ: the first two go to the collectors, the third to the client listener.
        while (ports.size() < 3) {
            const int port = mctest::FreePort();
            if (std::find(ports.begin(), ports.end(), port) == ports.end())
                ports.push_back(port);
        }
        CSysCfg system;
        // i = 0 gives MC1 on ports[0] and i = 1 gives MC2 on ports[1]. The scripts claim locks by
        // these names, so renaming a session here means changing kDirector and the log check too.
        for (int i = 0; i < 2; ++i) {
            CHostCfg collector;
            collector.m_strName = "MC" + std::to_string(i + 1);
            auto protocol = std::make_unique<CProtocolMsgColCfg>();
            protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
            protocol->SetConnectionKind(HOST_COMM_TCP_SERVER);
            // A borrowed pointer into the object that protocol owns; the cast succeeds only for
            // the TCP server kind chosen just above. The port is set through it before ownership
            // moves on to the collector.
            auto* tcp = dynamic_cast<CHostCommTcpServerCfg*>(protocol->GetCommCfg());
            ASSERT_TRUE(tcp);
            tcp->m_nPort = ports[i];
            collector.m_pProtocolCfg = std::move(protocol);
            system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));
        }
        CClientTcpipCfg clients;
        clients.m_nPort = ports[2];
        clients.m_bEnabled = true;
        system.m_pConfiguredClients->SetTcpipCfg(clients);
        // These numbers decide which REXXPOOLnn locks exist: with 3, 7 and 12 the scripts can
        // claim REXXPOOL07, while REXXPOOL05 is unknown.
        system.m_pConfiguredScripts->m_arrComPorts = poolPorts;

        CUserCfg users;
        // Membership is entered on both sides, in the group's member list here and in the user's
        // m_strGroup below; keep the two in step.
        CGroupInfo group;
        group.m_strName = "ADMINISTRATORS";
        group.m_bManageScripts = true;
        group.m_bUseScripts = true;
        group.m_lstMembers = {"ADMINISTRATOR"};
        users.AddGroup(group);
        CUserInfo admin;
        admin.m_strUserId = "ADMINISTRATOR";
        admin.m_strPassword = "abcdef";
        admin.m_strGroup = "ADMINISTRATORS";
        users.AddUser(admin);
        const std::string config = (m_base / "config").string();
        ASSERT_TRUE(kvn::SaveUserConfigFile(config + "/" + kvn::kUserConfigFileName, users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(config + "/" + kvn::kServerConfigFileName, system).ok());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before the server starts.
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\n";
    }

    // The file is built as a leading Rexx comment, the dir assignment, the body and then the
    // helpers. The helpers are plain labels after the body, so a body has to end in exit or
    // control would run on into put. put and await expose dir, so a script that uses them needs
    // withDir left true. The path goes into a single-quoted literal and must not hold a quote
    // itself.
    void WriteScript(const std::string& name, const std::string& body, bool withDir = true)
    {
        std::ofstream out(m_base / "scripts" / name);
        out << "/* " << name << " */\n";
        if (withDir)
            out << "dir = '" << m_results.string() << "'\n";
        out << body << kHelpers;
    }

    // Call it last, after WriteConfiguration and the WriteScript calls. The process id is kept so
    // that TearDown can end the server even when an assertion stops the test early.
    void Start()
    {
        m_pid = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                      m_base / "stdout");
    }

    // Keys are plain file names such as "u.got"; the marker "u.got.ok" has the extension .ok and
    // is skipped. Take the snapshot once 'done' is there, or values still being written could be
    // read half complete.
    std::map<std::string, std::string> Results() const
    {
        std::map<std::string, std::string> values;
        for (const auto& entry : fs::directory_iterator(m_results))
            if (entry.path().extension() != ".ok")
                values[entry.path().filename().string()] = kvntest::ReadWholeFile(entry.path());
        return values;
    }

    // Read afresh on each call, so a later call also sees lines the server has added since.
    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    fs::path m_base;
    fs::path m_program;
    fs::path m_results;
    pid_t m_pid = -1;
};

TEST_F(RexxLockServerTest, ScriptsContendForSessionAndPortLocksAndManageQueues)
{
    WriteConfiguration({3, 7, 12});
    WriteScript("holder.rex", kHolder);
    WriteScript("claimer.rex", kClaimer);
    WriteScript("halted.rex", kHalted);
    WriteScript("probe.rex", kProbe);
    WriteScript("autoexec.rex", kDirector);
    Start();
    // The wait is on the marker and not on 'done' itself, because put closes the value file before
    // it creates the marker. A timeout ends the test here, with the log as the explanation.
    ASSERT_TRUE(kvntest::WaitForFileText(m_results / "done.ok", "x", std::chrono::seconds(120))) << Log();
    auto results = Results();
    const auto value = [&](const char* name) {
        auto it = results.find(name);
        return it == results.end() ? std::string("<none>") : it->second;
    };
    // A few values traced: pool is "4 0 0 4" because port 5 and NOSESSION are not configured.
    // h.halt is 1 and not 'none', so the claim had returned before the halt handler ran. q.purge
    // ends in 1 because the queued line survives both calls. The second create of 'work' gets a
    // made-up name starting with QUEUE_. WORK cannot be deleted while it is current (10), but can
    // once SESSION is set again (0).
    const std::pair<const char*, const char*> expected[] = {
        {"u.lock", "0"},      {"u.got", "0"},       {"u.unlock", "0"},
        {"e.lock", "0"},      {"e.got", "0"},
        {"t.lock", "0"},      {"t.got", "1"},       {"t.unlock", "0"},
        {"h.lock", "0"},      {"h.stop", "0"},      {"h.halt", "1"},
        {"all.lock", "0 0 0"}, {"all.unlock", "0"}, {"all.probe", "0 0 0"},
        {"pool", "4 0 0 4"},
        {"q.purge", "0 0 1"}, {"q.create", "WORK QUEUE_"}, {"q.set", "SESSION WORK"},
        {"q.delete", "10 5 9"}, {"q.exists", "0 0 1"},     {"q.session", "WORK SESSION 0"},
        {"q.empty", "error 40"},
    };
    for (const auto& [name, want] : expected)
        EXPECT_EQ(value(name), want) << name;
    // The halted claim never got the lock.
    EXPECT_EQ(results.count("h.got"), 0u);
    EXPECT_NE(Log().find("Added ScriptLockInfo: MC2"), std::string::npos);
    // The server has to end with 0 within a minute after all this, so a script or lock that blocks
    // the shutdown fails the test as well.
    EXPECT_EQ(kvntest::StopProgram(m_pid, std::chrono::seconds(60)), 0) << Log();
}

} // namespace
