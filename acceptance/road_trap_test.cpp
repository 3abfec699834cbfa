// Script automation against 3270 hosts: a running kvserver runs
// autoexec.rex on Regina, which writes each result to a file the test reads.
// With a TN3270 session to Hercules' console (a real TN3270 host) the script
// sets a full-screen trap on a line of its connection screen and waits for
// it with KVN_CHECK_TRAP. With a TN3270E console session to the scripted
// host, which the test makes show a reply request, the script's WTOR trap
// fires and its asynchronous WTOR starts reply.rex with the row; one whose
// request never shows is withdrawn at its time-out.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "host/telnet/tn3270_script_host.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace acceptance {
namespace {

// %RESULTS% is filled in by the test.
constexpr char kScript[] = R"(/* a trap on Hercules' connection screen */
results = '%RESULTS%'
call report 'select', KVN_SELECT('MVS1')
h = KVN_SET_TRAP('Device number', 0, 1919, 0, 80)
call report 'handle', h
text = ''
do 6 while text = ''
  text = KVN_CHECK_TRAP(h, 10000)
end
call report 'length', length(text)
call report 'text', text
call report 'cleared', KVN_CLEAR_TRAP(h)
call report 'done', 1
exit 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

TEST(TrapRoad, AScriptTrapsHerculesConnectionScreen)
{
    if (!HavePeer(Hercules::kProgram))
        GTEST_SKIP() << Hercules::kProgram << " is installed by scripts/install-deps";
    Hercules hercules;
    ASSERT_TRUE(hercules.WaitListening()) << hercules.Log();
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(Tn3270Host("MVS1", hercules.Port()))) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    // The interpreter keeps a few blocks to the process's end.
    std::ofstream(rig.Base() / "lsan.supp", std::ios::app) << "leak:libregina\n";
    const fs::path results = rig.Base() / "results.txt";
    std::string script = kScript;
    FillMark(script, "%RESULTS%", results.string());
    std::ofstream(rig.Base() / "scripts" / "autoexec.rex") << script;
    ASSERT_TRUE(rig.Start()) << rig.Error();

    ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("done") != 0; }, std::chrono::seconds(120)))
        << rig.Tail() << hercules.Log();
    std::map<std::string, std::string> r = kvntest::ReadResults(results);
    EXPECT_EQ(r["select"], "0");
    EXPECT_GT(std::stoi(r["handle"]), 0) << rig.Tail();
    EXPECT_EQ(r["length"], "80");
    EXPECT_EQ(r["text"].rfind("Device number", 0), 0u) << r["text"];
    // The check cleared the trap.
    EXPECT_EQ(r["cleared"], "1");
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

// %RESULTS% and %REPLY% are filled in by the test.
constexpr char kWtorScript[] = R"(/* WTOR traps on an MVS console */
results = '%RESULTS%'
call report 'select', KVN_SELECT('MVS2')
w = KVN_SET_WTOR('REPLY NEEDED', 0, 1919, 80)
call report 'wtor', w
call report 'async', KVN_ASYNC_WTOR('REPLY NEEDED', 0, 1919, 'reply.rex', 15000)
n = KVN_ASYNC_WTOR('NEVER SHOWN', 0, 1919, 'reply.rex', 1000)
call report 'never', n
call report 'armed', 1
text = ''
do 6 while text = ''
  text = KVN_CHECK_WTOR(w, 10000)
end
call report 'row', text
/* past the time-out of the request that never shows: withdrawn */
call KVN_SUSPEND 3000
call report 'gone', KVN_ASYNC_DELETE(n)
call report 'done', 1
exit 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

constexpr char kReplyScript[] = R"(/* started by an asynchronous WTOR */
parse arg row
call lineout '%REPLY%', 'reply='row
call lineout '%REPLY%'
exit 0
)";

TEST(TrapRoad, WtorTrapsOnATn3270eConsole)
{
    tn3270test::ScriptedTn3270Host host({});
    ASSERT_TRUE(host.Listening());
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    CHostCfg console = Tn3270Host("MVS2", host.Port(), true);
    dynamic_cast<CProtocolTN3270Cfg&>(*console.m_pProtocolCfg).m_eSessionType = HOST_TYPE_TN3270E;
    ASSERT_TRUE(rig.AddHost(std::move(console))) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    std::ofstream(rig.Base() / "lsan.supp", std::ios::app) << "leak:libregina\n";
    const fs::path results = rig.Base() / "results.txt";
    const fs::path replies = rig.Base() / "reply.txt";
    std::string script = kWtorScript;
    FillMark(script, "%RESULTS%", results.string());
    std::ofstream(rig.Base() / "scripts" / "autoexec.rex") << script;
    std::string reply = kReplyScript;
    FillMark(reply, "%REPLY%", replies.string());
    std::ofstream(rig.Base() / "scripts" / "reply.rex") << reply;
    ASSERT_TRUE(rig.Start()) << rig.Error();

    ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("armed") != 0; }, std::chrono::seconds(120)))
        << rig.Tail();
    // An Erase/Write of row 0: the asterisk in column 4, then the reply id.
    host.Send(std::string("\x00\x00\x00\x00\x00\xF5\xC3\x11\x40\x40\x40\x40\x40\x40\x5C", 15) +
              tn3270test::Ebcdic("12 REPLY NEEDED") + "\xFF\xEF");
    ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("done") != 0; }, std::chrono::seconds(120)))
        << rig.Tail();
    ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(replies).count("reply") != 0; }, std::chrono::seconds(60)))
        << rig.Tail();
    std::map<std::string, std::string> r = kvntest::ReadResults(results);
    EXPECT_EQ(r["select"], "0");
    EXPECT_GT(std::stoi(r["wtor"]), 0);
    EXPECT_GT(std::stoi(r["async"]), 0);
    EXPECT_GT(std::stoi(r["never"]), 0);
    EXPECT_EQ(r["row"].rfind("    *12 REPLY NEEDED", 0), 0u) << r["row"];
    EXPECT_EQ(r["row"].size(), 80u);
    // Withdrawn at its time-out: no longer known.
    EXPECT_EQ(r["gone"], "1");
    const std::string started = kvntest::ReadResults(replies)["reply"];
    EXPECT_NE(started.find("*12 REPLY NEEDED"), std::string::npos) << started;
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    // reply.rex started once: the request that never showed started nothing.
    EXPECT_EQ(rig.CountInLog("Starting reply.rex for trap"), 1u) << rig.Tail();
}

} // namespace
} // namespace acceptance
