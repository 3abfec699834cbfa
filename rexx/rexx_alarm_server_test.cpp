// The alarm functions in a running kvserver: the server, installed in a base
// tree of its own with the interpreter bridge and the alarm library beside
// it, runs autoexec.rex on Regina; the script raises alarms at the test alert
// listener (its port set through ALARM_PORT) and reports each result back to
// it with KVN_ALARMFF.
#include "alarm/testdata/alert_listener.h"
#include "platform/testing/server_process.h"
#include "rexx/rexx_server_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using kvn::alarm::test::AlertListener;

// The order of the calls matters: the alarms before the 'config' call use the KVN_ prefix and
// plain text, those after it OPS_ and XML. The report routine sends "RESULT name=value" as an
// alarm command of its own. SIGNAL ON SYNTAX is set just before KVN_ALARM_RELOAD, so that the
// error raised there jumps to the label and its number is reported from rc instead of ending the
// script unreported.
constexpr char kScript[] = R"(/* alarm functions against the test listener */
call report 'line', KVN_ALARM('0', 'DISK1', 'disk full')
call report 'mixed', KVN_ALARM('0', 'DISK1', 'disk full', 'Warning')
call report 'bar', KVN_ALARM('0', 'DISK1', 'disk|full')
call report 'linefeed', KVN_ALARM('0', 'DISK1', 'disk' || '0a'x || 'full')
call report 'colon', KVN_ALARM('localhost:abc', 'DISK2', 'port text')
id = KVN_ALARM_SET('0', 'DISK3', 'receipt')
call report 'set', id
call report 'ack', KVN_ALARM_ACK('0', id, 'ops')
call report 'query', KVN_ALARM_QUERY('0', id)
call report 'config', KVN_ALARM_CONFIG('xml=yes prefix=OPS_')
call report 'settings', KVN_ALARM_CONFIG()
call report 'xml', KVN_ALARM('0', 'DISK4', 'say "x<y" & z')
call report 'maybe', KVN_ALARM_CONFIG('DEBUGMSG=maybe')
call report 'debugmsg', KVN_ALARM_CONFIG('DEBUGMSG=YES')
call report 'after', KVN_ALARM('0', 'DISK5', 'still going')
signal on syntax
x = KVN_ALARM_RELOAD()
call report 'reload', 'returned'
exit 0
syntax:
call report 'reload', 'error' rc
exit 0
report: procedure
  parse arg what, value
  call KVN_ALARMFF '0', 'RESULT' what'='value
  return
)";

// Starts a server on a prepared tree and reads the script's results out of the commands the
// listener has collected, as the script has no other channel to the test.
class RexxAlarmServerTest : public rexxtest::KvserverScriptTest {
protected:
    void SetUp() override { MakeTree("alarm", {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so", "libkvalarm.so"}); }

    // Waits until the listener has a "RESULT <name>=" command; its value.
    std::optional<std::string> Result(const AlertListener& listener, const std::string& name, int seconds = 0)
    {
        // The equals sign belongs to the key, so that looking for "set" does not find "settings".
        const std::string key = "send RESULT " + name + "=";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The body runs before the clock is checked, so the default of 0 seconds still makes one
        // full pass over the commands.
        do {
            for (const std::string& command : listener.Commands()) {
                // The prefix test comes first, so back() is never called on an empty command.
                // "send RESULT line=0\n" gives "0": the key and the closing line feed are cut off.
                if (command.rfind(key, 0) == 0 && command.back() == '\n')
                    return command.substr(key.size(), command.size() - key.size() - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

};

TEST_F(RexxAlarmServerTest, AutoexecRaisesAlarmsAtTheListener)
{
    AlertListener listener;
    ASSERT_TRUE(listener.Listening());
    // Plays the alarm server. A command asking for a receipt gets event id 1234, which the script
    // then uses for its acknowledgement and query; a report request gets a list of notifications,
    // and other commands a plain OK.
    listener.SetHandler([](const std::string& command) -> std::optional<std::string> {
        if (command.find("Receipt=\"true\"") != std::string::npos)
            return std::string("<transmission><ListenerMessage Status=\"OK\" ServerEventId=\"1234\"/></transmission>");
        if (command.find("GetNotificationReport") != std::string::npos) {
            std::string report = "<transmission><ListenerMessage Status=\"OK\">";
            // Fifty notifications make a long reply, and the query is expected to return -20 for
            // it.
            for (int i = 0; i < 50; ++i)
                report += "<ListenerMessage Status=\"OK\" Assigned=\"true\" Username=\"ops\" Policy=\"P\" "
                          "NotificationTime=\"1765776000000\"/>";
            return report + "</ListenerMessage></transmission>";
        }
        return std::string("OK");
    });
    ASSERT_NO_FATAL_FAILURE(Start([](const fs::path&) { return true; }, kScript,
                                  "ALARM_PORT " + std::to_string(listener.Port()) + "\n"));

    // The script's last report: every other one came before it.
    ASSERT_EQ(Result(listener, "reload", 90), "error 40") << Log();
    const auto result = [&](const char* name) { return Result(listener, name).value_or("<none>"); };
    EXPECT_EQ(result("line"), "0");
    // This and the next two are refused before anything is sent: a severity in mixed case, a bar,
    // which separates the fields of a plain command, and a line feed, which ends it.
    EXPECT_EQ(result("mixed"), "-4");
    EXPECT_EQ(result("bar"), "-4");
    EXPECT_EQ(result("linefeed"), "-4");
    // The port text "abc" is not fatal: the alarm goes out on the default port, and the log line
    // checked at the end tells of it.
    EXPECT_EQ(result("colon"), "0");
    EXPECT_EQ(result("set"), "\"1234\"");
    EXPECT_EQ(result("ack"), "0");
    EXPECT_EQ(result("query"), "-20");
    // Two settings were given, xml and prefix, and both were applied.
    EXPECT_EQ(result("config"), "2");
    EXPECT_NE(result("settings").find("PREFIX=OPS_ XML=YES"), std::string::npos) << result("settings");
    EXPECT_EQ(result("xml"), "0");
    EXPECT_EQ(result("maybe"), "-1");
    EXPECT_EQ(result("debugmsg"), "1");
    EXPECT_EQ(result("after"), "0");

    // What the listener received besides the results, in order.
    std::vector<std::string> alarms;
    // The script's own reports arrive at the same listener, so they are taken out to leave the
    // commands under test.
    for (const std::string& command : listener.Commands()) {
        if (command.rfind("send RESULT ", 0) != 0)
            alarms.push_back(command);
    }
    // Seven remain: line, colon, set, ack, query, xml and after. The three refused alarms and the
    // configuration calls add none.
    ASSERT_EQ(alarms.size(), 7u);
    EXPECT_EQ(alarms[0], "send EventType=DataException|ParameterId=KVN_DISK1|Description=disk full|Severity=ALARM\n");
    EXPECT_EQ(alarms[1], "send EventType=DataException|ParameterId=KVN_DISK2|Description=port text|Severity=ALARM\n");
    EXPECT_NE(alarms[2].find("Receipt=\"true\""), std::string::npos);
    // The script passed the id on as it got it, in quotes, yet the plain command carries it
    // without them.
    EXPECT_EQ(alarms[3], "runQuery SendingChannel=VXCommand|ReceivingChannel=VXResponse|VXCommand=Acknowledge|"
                         "ServerEventId=1234|Username=ops\n");
    EXPECT_NE(alarms[4].find("ServerEventId=\"1234\""), std::string::npos);
    // First alarm after the configuration call, so it shows both the new prefix and the XML form,
    // in which quotes, angle brackets and ampersands must be escaped.
    EXPECT_NE(alarms[5].find("ParameterId=\"OPS_DISK4\""), std::string::npos) << alarms[5];
    EXPECT_NE(alarms[5].find("Description=\"say &quot;x&lt;y&quot; &amp; z\""), std::string::npos) << alarms[5];
    // DEBUGMSG=YES opened nothing: the script went on.
    EXPECT_NE(alarms[6].find("ParameterId=\"OPS_DISK5\""), std::string::npos) << alarms[6];
    EXPECT_NE(Log().find("Invalid input port number 'abc'. Using default port number"), std::string::npos);

    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
}

} // namespace
