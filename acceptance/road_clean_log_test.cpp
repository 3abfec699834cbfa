// A first run of the installed server as a new user makes it: the starter
// configuration and the profile the installer writes, a clean start, one
// logon over TCP/IP, one script that sends one mail, and the stop. The
// server log then holds no error line but those the server writes on this
// road by design, listed below.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp.h"
#include "acp/acp_msg_script.h"
#include "notf/notf_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace acceptance {
namespace {

// The error lines owed on this road: the server runs without TZ; on a
// machine without a zone file the time zone is missing. (The installation
// has no autoexec.rex, which is routine: an information line.)
std::vector<std::string> OwedErrors()
{
    std::vector<std::string> owed;
    std::error_code error;
    if (!fs::is_regular_file("/etc/localtime", error))
        owed.push_back("Failed to find TimeZoneInformation in registry.");
    return owed;
}

constexpr char kMailScript[] = R"(/* one mail */
results = '%RESULTS%'
rc = KVN_SEND_EMAIL('127.0.0.1:%SMTP%', 'kvn@example.org', 'ops@example.org', 'Clean road', 'One mail')
call lineout results, 'email='rc
call lineout results
exit 0
)";

// The log's lines of level E (the level letter stands at the same place on
// every line).
std::vector<std::string> ErrorLines(const std::string& log)
{
    std::vector<std::string> errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 22 && line[22] == 'E')
            errors.push_back(line);
    return errors;
}

TEST(CleanRoad, StartLogonMailingScriptAndStopLeaveOnlyOwedErrorLines)
{
    notftest::ScriptedSmtpServer smtp;
    const int smtpPort = smtp.Start();
    ASSERT_NE(smtpPort, 0);
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    // The profile as the installer leaves it: the factory password only.
    std::ofstream(rig.Base() / "config" / "kvsvrprf.txt") << "FACTORY_ADMIN_PASSWORD \"" << kAdminPassword << "\"\n";
    ASSERT_TRUE(rig.Install()) << rig.Error();
    // The interpreter keeps a few blocks to the process's end.
    std::ofstream(rig.Base() / "lsan.supp", std::ios::app) << "leak:libregina\n";
    const fs::path results = rig.Base() / "results.txt";
    std::string script = kMailScript;
    FillMark(script, "%RESULTS%", results.string());
    FillMark(script, "%SMTP%", std::to_string(smtpPort));
    std::ofstream(rig.Base() / "scripts" / "mail.rex") << script;
    ASSERT_TRUE(rig.Start()) << rig.Error();

    auto op = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(op);
    ASSERT_EQ(op->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    CAcpScriptRequest* start = CAcpScriptRequest::Create(CAcp::MakeAcpHandle(4094, 5), "mail.rex");
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(op->Client().SendRaw(start->Image()));
    start->Release();
    ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("email") != 0; }))
        << kvntest::ReadWholeFile(results) << rig.Tail();
    EXPECT_EQ(kvntest::ReadResults(results)["email"], "0");
    EXPECT_NE(smtp.Data().find("Subject: Clean road"), std::string::npos) << smtp.Received();
    ASSERT_TRUE(rig.WaitForLog("has completed.")) << rig.Tail();
    op.reset();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();

    const std::string log = rig.Log();
    const std::vector<std::string> owedErrors = OwedErrors();
    for (const std::string& line : ErrorLines(log)) {
        bool owed = false;
        for (const std::string& text : owedErrors)
            owed = owed || line.find(text) != std::string::npos;
        EXPECT_TRUE(owed) << "error line not owed on this road: " << line;
    }
    // The road took its usual turns: the owed lines are there.
    for (const std::string& text : owedErrors)
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

} // namespace
} // namespace acceptance
