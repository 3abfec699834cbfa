// Script automation against a real 3270 host: a running kvserver with a
// TN3270 session to Hercules' console runs autoexec.rex on Regina; the
// script sets a full-screen trap on a line of Hercules' connection screen,
// waits for it with KVN_CHECK_TRAP and writes each result to a file the
// test reads.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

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

std::map<std::string, std::string> Results(const fs::path& file)
{
    std::map<std::string, std::string> results;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            results[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return results;
}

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
    script.replace(script.find("%RESULTS%"), 9, results.string());
    std::ofstream(rig.Base() / "scripts" / "autoexec.rex") << script;
    ASSERT_TRUE(rig.Start()) << rig.Error();

    ASSERT_TRUE(Eventually([&] { return Results(results).count("done") != 0; }, std::chrono::seconds(120)))
        << rig.Tail() << hercules.Log();
    std::map<std::string, std::string> r = Results(results);
    EXPECT_EQ(r["select"], "0");
    EXPECT_GT(std::stoi(r["handle"]), 0) << rig.Tail();
    EXPECT_EQ(r["length"], "80");
    EXPECT_EQ(r["text"].rfind("Device number", 0), 0u) << r["text"];
    // The check cleared the trap.
    EXPECT_EQ(r["cleared"], "1");
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

} // namespace
} // namespace acceptance
