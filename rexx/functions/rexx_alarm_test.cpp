// The alarm functions against the test alert listener, through the real
// alarm library. Each test body runs on a thread of its own, as a script's
// program does: its alarm settings and library binding live and end there.
#include "alarm/testdata/alert_listener.h"
#include "platform/testing/command_output.h"
#include "basui/kvn_server_profile.h"
#include "log/log_test_dir.h"
#include "rexx/rexx_alarm.h"
#include "rexx/rexx_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::alarm::test::AlertListener;
using Handler = APIRET(APIENTRY*)(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING);

struct Outcome {
    ULONG rc = 0;
    std::string result;
};

// One call as the interpreter makes it, with a 256-byte result buffer.
Outcome Call(Handler handler, const std::vector<std::string>& args)
{
    // Each RXSTRING is a pointer and a length into args, with no copy, so args has to outlive the
    // handler call.
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        argv[i] = RXSTRING{args[i].size(), const_cast<char*>(args[i].data())};
    char buffer[256];
    RXSTRING result{sizeof buffer, buffer};
    Outcome out;
    out.rc = handler("KVN_ALARM_TEST", static_cast<ULONG>(args.size()), argv.data(), nullptr, &result);
    if (out.rc == 0)
        out.result.assign(result.strptr, result.strlength);
    // A handler with more text than the buffer holds points strptr at memory of its own, which the
    // caller frees. Report(3) returned unparsed is 391 characters and needs this path.
    if (result.strptr && result.strptr != buffer)
        std::free(result.strptr);
    return out;
}

// For calls that must succeed: a return code other than 0 fails the test but still returns, with
// an empty string. Cases that expect 40 use Call directly.
std::string Text(Handler handler, const std::vector<std::string>& args)
{
    const Outcome out = Call(handler, args);
    EXPECT_EQ(out.rc, 0u);
    return out.result;
}

// The text of an XPath expression over an XML command, by xmllint; nullopt
// when xmllint refuses the document.
std::optional<std::string> XPath(const std::string& xml, const std::string& expression)
{
    char path[] = "/tmp/kvnalarmXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return std::nullopt;
    ::write(fd, xml.data(), xml.size());
    ::close(fd);
    // The first xmllint run only checks that the document parses; the second evaluates the
    // expression, and a failure of either gives a non-zero status. The expression sits between
    // single quotes for the shell, so it can't contain one itself.
    const std::string command = "xmllint --noout '" + std::string(path) + "' 2>/dev/null && xmllint --xpath '" +
                                expression + "' '" + std::string(path) + "' 2>/dev/null";
    int status = -1;
    std::string out = kvntest::CommandOutput(command, &status);
    ::unlink(path);
    if (status != 0)
        return std::nullopt;
    // xmllint ends what it prints with a line end.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The flag is global because the check is a plain function without context, and atomic because
// scripts run on other threads than the test that sets it.
std::atomic<bool> s_shuttingDown{false};
bool ShuttingDown()
{
    return s_shuttingDown.load();
}

std::string Receipt(const std::string& id)
{
    return "<transmission><ListenerMessage Status=\"OK\" ServerEventId=\"" + id + "\"/></transmission>";
}

// A notification report with the given number of records, 105 characters each, nested in one outer
// ListenerMessage that carries the overall status.
std::string Report(int records)
{
    std::string text = "<transmission><ListenerMessage Status=\"OK\">";
    for (int i = 0; i < records; ++i)
        text += "<ListenerMessage Status=\"OK\" Assigned=\"true\" Username=\"ops\" Policy=\"P\" "
                "NotificationTime=\"1765776000000\"/>";
    return text + "</ListenerMessage></transmission>";
}

// Connects the alarm code to a test listener and to the server and notification logs. Settings
// reach the code through the profile and CRexxAlarm's static setters, so they are made before a
// script starts. Tests read what was sent from Commands() after Script has joined.
class RexxAlarmTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        ASSERT_TRUE(m_listener.Listening());
        InstallLog(LOGKIND_SERVER, "../logs/kvserver.log", LOG_VERBOSE);
        s_pNotifyLogFile = new CLogFile(LOGKIND_NOTIFY);
        s_pNotifyLogFile->Open("../logs/kvnotify.log", false);
        s_pNotifyLogFile->SetEnabled(true);
        s_pNotifyLogFile->SetThreshold(LOG_VERBOSE);
        m_profile.m_nAlarmPort = m_listener.Port();
        CRexxAlarm::SetLibraryFolder(KVN_ALARM_DIR);
        CRexxAlarm::SetShutdownCheck(&ShuttingDown);
        // TearDown doesn't clear the flag, so this line keeps a test that sets it from affecting
        // the next one.
        s_shuttingDown = false;
    }
    void TearDown() override
    {
        CRexxAlarm::SetShutdownCheck(nullptr);
        CRexxAlarm::SetLibraryFolder("");
        LogDirTest::TearDown();
    }

    // Runs the body as a script's program: on a thread of its own.
    static void Script(const std::function<void()>& body)
    {
        // The join lets bodies capture the test's locals by reference and ends the script before
        // its commands are compared.
        std::thread thread(body);
        thread.join();
    }

    std::vector<std::string> Commands() const { return m_listener.Commands(); }

    AlertListener m_listener;
    CKvnServerProfile m_profile; // s_pProfile while it lives
};

// Hosts "0" and "DEFAULT" both reach the test listener. The prefix KVN_ is put before the id, and
// a missing fourth argument gives severity ALARM.
TEST_F(RexxAlarmTest, AlarmReachesTheListenerInTheLineFormWithThePrefix)
{
    Script([] {
        EXPECT_EQ(Text(KvnAlarm, {"0", "DISK1", "disk full"}), "0");
        EXPECT_EQ(Text(KvnAlarm, {"DEFAULT", "CPU", "busy", "WARNING"}), "0");
    });
    EXPECT_EQ(Commands(), (std::vector<std::string>{
                              "send EventType=DataException|ParameterId=KVN_DISK1|Description=disk full|Severity=ALARM\n",
                              "send EventType=DataException|ParameterId=KVN_CPU|Description=busy|Severity=WARNING\n"}));
    const std::string notify = ReadAll("../logs/kvnotify.log");
    EXPECT_NE(notify.find("rc=0 send EventType=DataException|ParameterId=KVN_DISK1|Description=disk full|Severity=ALARM"),
              std::string::npos)
        << notify;
}

TEST_F(RexxAlarmTest, XmlAlarmEscapesItsAttributesAndXmllintReadsThemBack)
{
    // An XML reader turns a raw line feed inside an attribute into a space, so this text comes
    // back unchanged only when the line feed was written as a character reference. The line form
    // refuses a line feed instead, as the next test shows.
    const std::string description = "say \"a<b\" & 'c'\nnext > line";
    Script([&] {
        EXPECT_EQ(Text(KvnAlarmConfig, {"xml=yes"}), "1");
        EXPECT_EQ(Text(KvnAlarm, {"0", "ID\"<&", description}), "0");
    });
    ASSERT_EQ(Commands().size(), 1u);
    const std::string command = Commands()[0];
    EXPECT_EQ(command.back(), '\n');
    EXPECT_EQ(XPath(command, "string(/transmission/ListenerMessage/Message/@Description)"), description);
    EXPECT_EQ(XPath(command, "string(/transmission/ListenerMessage/Message/@ParameterId)"), "KVN_ID\"<&");
    EXPECT_EQ(XPath(command, "string(/transmission/ListenerMessage/Message/@Severity)"), "ALARM");
}

TEST_F(RexxAlarmTest, RefusedArgumentsSendNothing)
{
    struct Case {
        const char* name;
        Handler handler;
        std::vector<std::string> args;
        Outcome expected;
    };
    // In the line form a bar separates fields and a line end closes the command, so
    // "disk|Severity=OK" would add a second severity and a line feed before "send x" a second
    // command. Refusals differ by function: "-4" from the sending functions and KvnAlarmQuery, an
    // empty result from KvnAlarmAck and KvnAlarmQuery2, and return code 40 where the call itself
    // is rejected, as with two arguments to KvnAlarm.
    const Case cases[] = {
        {"bar in the description", KvnAlarm, {"0", "DISK1", "disk|Severity=OK"}, {0, "-4"}},
        {"line feed in the description", KvnAlarm, {"0", "DISK1", "disk\nsend x"}, {0, "-4"}},
        {"bar in the id", KvnAlarm, {"0", "A|B", "disk"}, {0, "-4"}},
        {"severity in mixed case", KvnAlarm, {"0", "DISK1", "disk", "Warning"}, {0, "-4"}},
        {"empty host", KvnAlarm, {"", "DISK1", "disk"}, {0, "-4"}},
        {"empty description", KvnAlarm, {"0", "DISK1", ""}, {0, "-4"}},
        {"host over its area", KvnAlarm, {std::string(1024, 'h'), "DISK1", "disk"}, {0, "-4"}},
        {"two arguments", KvnAlarm, {"0", "DISK1"}, {40, ""}},
        {"free form with a line end", KvnAlarmFF, {"0", "a\r\nsend b"}, {0, "-4"}},
        {"free form, three arguments", KvnAlarmFF, {"0", "a", "b"}, {40, ""}},
        {"ack: bar in the user", KvnAlarmAck, {"0", "77", "ops|x"}, {0, ""}},
        {"ack: unclosed quoted id", KvnAlarmAck, {"0", "\"77", "ops"}, {0, ""}},
        {"ack: empty user", KvnAlarmAck, {"0", "77", ""}, {0, ""}},
        {"ack: id over its area", KvnAlarmAck, {"0", std::string(1024, '7'), "ops"}, {0, ""}},
        {"query: quotes only", KvnAlarmQuery, {"0", "\"\""}, {0, "-4"}},
        {"query: unclosed quote", KvnAlarmQuery, {"0", "\"12"}, {0, "-4"}},
        {"query2: id over its area", KvnAlarmQuery2, {"0", std::string(500, '1')}, {0, ""}},
        {"query2: empty id", KvnAlarmQuery2, {"0", ""}, {0, ""}},
        {"parse", KvnAlarmParse, {"0", "ID", "text"}, {0, ""}},
        {"parse, two arguments", KvnAlarmParse, {"0", "ID"}, {40, ""}},
        {"reload", KvnAlarmReload, {}, {40, ""}},
        {"reload with arguments", KvnAlarmReload, {"a", "b"}, {40, ""}},
    };
    Script([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Outcome out = Call(c.handler, c.args);
            EXPECT_EQ(out.rc, c.expected.rc);
            EXPECT_EQ(out.result, c.expected.result);
        }
    });
    // No connection at all shows that the arguments are checked before the listener is contacted.
    EXPECT_EQ(m_listener.Connections(), 0);
}

TEST_F(RexxAlarmTest, HostWithAPortAfterAColon)
{
    // The second listener tells the two ports apart: a number after the colon overrides the
    // profile's port for that call, so alarm A lands on m_listener and B here.
    AlertListener other;
    Script([&] {
        // Not a number: the configured port, and the invalid-port text.
        EXPECT_EQ(Text(KvnAlarm, {"localhost:abc", "A", "one"}), "0");
        EXPECT_EQ(Text(KvnAlarm, {"127.0.0.1:" + std::to_string(other.Port()), "B", "two"}), "0");
    });
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_NE(Commands()[0].find("ParameterId=KVN_A|"), std::string::npos);
    ASSERT_EQ(other.Commands().size(), 1u);
    EXPECT_NE(other.Commands()[0].find("ParameterId=KVN_B|"), std::string::npos);
    const std::string log = ReadAll("../logs/kvserver.log");
    EXPECT_NE(log.find("Invalid input port number 'abc'. Using default port number"), std::string::npos);
    EXPECT_NE(log.find("Using input port number " + std::to_string(other.Port())), std::string::npos);
}

TEST_F(RexxAlarmTest, SetGivesTheQuotedServerEventIdThatAckUses)
{
    m_listener.SetReply(Receipt("1234"));
    Script([] {
        // The returned id keeps its quotes, and those tell KvnAlarmAck which field to fill: "1234"
        // in quotes becomes ServerEventId=1234, while a bare V42 becomes VXEventId=V42. A script
        // has to pass the id on as it got it.
        const std::string id = Text(KvnAlarmSet, {"0", "DISK1", "disk & full"});
        EXPECT_EQ(id, "\"1234\"");
        EXPECT_EQ(Text(KvnAlarmAck, {"0", id, "ops"}), "0");
        EXPECT_EQ(Text(KvnAlarmAck, {"0", "V42", "ops"}), "0");
        EXPECT_EQ(Text(KvnAlarmConfig, {"XML=YES"}), "1");
        EXPECT_EQ(Text(KvnAlarmAck, {"0", "\"12<3\"", "o&s"}), "0");
    });
    const std::vector<std::string> commands = Commands();
    ASSERT_EQ(commands.size(), 4u);
    // KvnAlarmSet sends XML although the script has not yet asked for it with XML=YES, and it
    // requests a receipt, since the reply is where the id comes from.
    EXPECT_EQ(XPath(commands[0], "string(//Message/@Description)"), "disk & full");
    EXPECT_EQ(XPath(commands[0], "string(//ListenerMessage/@Receipt)"), "true");
    EXPECT_EQ(commands[1], "runQuery SendingChannel=VXCommand|ReceivingChannel=VXResponse|VXCommand=Acknowledge|"
                           "ServerEventId=1234|Username=ops\n");
    EXPECT_EQ(commands[2], "runQuery SendingChannel=VXCommand|ReceivingChannel=VXResponse|VXCommand=Acknowledge|"
                           "VXEventId=V42|Username=ops\n");
    EXPECT_EQ(XPath(commands[3], "string(//Query/@ServerEventId)"), "12<3");
    EXPECT_EQ(XPath(commands[3], "string(//Query/@Username)"), "o&s");
    EXPECT_EQ(XPath(commands[3], "string(//Query/@VXCommand)"), "Acknowledge");
}

TEST_F(RexxAlarmTest, SetRepliesThatAreNotAReceipt)
{
    struct Case {
        const char* name;
        std::string reply;
        std::string result;
    };
    // An id may have up to 257 characters; 258 already gives "-20". With its two quotes the
    // longest id makes 259 characters, more than Call's 256-byte buffer. The short reply "rc=3" is
    // not XML and reaches the script as it came.
    const Case cases[] = {
        {"first node not transmission", "<reply><ListenerMessage Status=\"OK\" ServerEventId=\"1\"/></reply>", "-20"},
        {"failed status", "<transmission><ListenerMessage Status=\"Error\" Details=\"x\"/></transmission>", "-20"},
        {"server id over its area", Receipt(std::string(258, '9')), "-20"},
        {"longest server id", Receipt(std::string(257, '9')), "\"" + std::string(257, '9') + "\""},
        {"short reply", "rc=3", "rc=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_listener.SetReply(c.reply);
        Script([&] { EXPECT_EQ(Text(KvnAlarmSet, {"0", "DISK1", "disk"}), c.result); });
    }
    // No listener: the library's code.
    m_profile.m_nAlarmPort = [] {
        // The listener lives only inside the lambda, so its port number outlasts it and the send
        // finds nobody there.
        AlertListener gone;
        return gone.Port();
    }();
    Script([] { EXPECT_EQ(Text(KvnAlarmSet, {"0", "DISK1", "disk"}), "-14"); });
}

TEST_F(RexxAlarmTest, QueryParsesTheReportOrReturnsIt)
{
    m_listener.SetReply(Report(3));
    Script([] {
        EXPECT_EQ(Text(KvnAlarmQuery, {"0", "\"1234\""}), "0");
        EXPECT_EQ(Text(KvnAlarmQuery, {"0", "55"}), "0");
        EXPECT_EQ(Text(KvnAlarmConfig, {"PARSE=NO GETALL=YES"}), "2");
        // PARSE=NO hands over the listener's reply unchanged. Only the outer pair of quotes is
        // taken off the id, so the query asks for a"b, which needs escaping in the attribute.
        EXPECT_EQ(Text(KvnAlarmQuery, {"0", "\"a\"b\""}), Report(3));
    });
    // Fifty records make more than 5,000 characters. The PARSE=NO above ended with its script, so
    // this one parses again and answers "-20".
    m_listener.SetReply(Report(50));
    Script([] { EXPECT_EQ(Text(KvnAlarmQuery, {"0", "\"1234\""}), "-20"); });
    const std::vector<std::string> commands = Commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0], "<transmission><Command Command=\"runQuery\" SendingChannel=\"VXCommand\" "
                           "ReceivingChannel=\"VXResponse\" QueryTimeOut=\"60000\"><Query "
                           "VXCommand=\"GetNotificationReport\" ServerEventId=\"1234\" "
                           "Fields=\"Assigned,Policy,NotificationTime,Username,Status\"></Query></Command>"
                           "</transmission>\n");
    EXPECT_EQ(XPath(commands[1], "string(//Query/@ServerEventId)"), "55");
    EXPECT_EQ(XPath(commands[2], "string(//Query/@ServerEventId)"), "a\"b");
    EXPECT_EQ(XPath(commands[2], "count(//Query/@Fields)"), "0");
}

TEST_F(RexxAlarmTest, Query2PutsTheIdInTheStatementOnlyAsALiteral)
{
    Script([] {
        EXPECT_EQ(Text(KvnAlarmQuery2, {"0", "x' OR '1'='1\" />"}), "0");
        EXPECT_EQ(Text(KvnAlarmQuery2, {"0", "\"12'3\""}), "0");
    });
    const std::vector<std::string> commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    // Each single quote in the id is doubled, so SQL reads the whole id as one literal, and its
    // double quote is escaped for the XML attribute around the statement. A bare id is compared
    // with EventId, a quoted one with ServerEventId.
    EXPECT_EQ(XPath(commands[0], "string(//Query/@SQL)"),
              "SELECT EventId, Assigned, EventDate FROM VX_HistoryEvents_TBL WHERE EventId = 'x'' OR ''1''=''1\" />'");
    EXPECT_EQ(XPath(commands[1], "string(//Query/@SQL)"),
              "SELECT EventId, Assigned, EventDate FROM VX_HistoryEvents_TBL WHERE ServerEventId = '12''3'");
    EXPECT_EQ(XPath(commands[1], "string(/transmission/Command/@TargetListener)"), "EventDatabaseListener");
}

TEST_F(RexxAlarmTest, ConfigReportsAndChangesTheScriptsSettings)
{
    m_profile.m_strAlarmPrefix = "SYS_";
    m_profile.m_bAlarmLog = false;
    const std::string port = std::to_string(m_listener.Port());
    Script([&] {
        // Without arguments the settings are listed, with a space after the last one too; the call
        // with two arguments further down does the same.
        EXPECT_EQ(Text(KvnAlarmConfig, {}), "PORT=" + port +
                                                " NOTIFYLOG=NO DEBUGMSG=NO DEBUGLOG=NO PARSE=YES GETALL=NO "
                                                "PREFIX=SYS_ XML=NO ");
        EXPECT_EQ(Text(KvnAlarmConfig, {"xml=yes prefix=OPS_"}), "2");
        EXPECT_EQ(Text(KvnAlarmConfig, {"a", "b"}), "PORT=" + port +
                                                        " NOTIFYLOG=NO DEBUGMSG=NO DEBUGLOG=NO PARSE=YES "
                                                        "GETALL=NO PREFIX=OPS_ XML=YES ");
        // The normal answer is the number of settings changed. A known name with a bad value alone
        // gives "-1", but beside a valid xml=no the answer is "1"; text without a known setting
        // gives "0".
        EXPECT_EQ(Text(KvnAlarmConfig, {"DEBUGMSG=maybe"}), "-1");
        EXPECT_EQ(Text(KvnAlarmConfig, {"nothing here"}), "0");
        EXPECT_EQ(Text(KvnAlarmConfig, {"debugmsg=maybe xml=no"}), "1");
        EXPECT_EQ(Call(KvnAlarmConfig, {""}).rc, 40u);
        EXPECT_EQ(Call(KvnAlarmConfig, {std::string(1024, 'x')}).rc, 40u);
        // A message box is never shown: the script goes on.
        EXPECT_EQ(Text(KvnAlarmConfig, {"DEBUGMSG=YES"}), "1");
        EXPECT_EQ(Text(KvnAlarm, {"0", "DISK1", "disk"}), "0");
        EXPECT_NE(Text(KvnAlarmConfig, {}).find("DEBUGMSG=YES"), std::string::npos);
    });
    // A new script starts from the profile again.
    Script([&] { EXPECT_NE(Text(KvnAlarmConfig, {}).find("PREFIX=SYS_ XML=NO"), std::string::npos); });
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_NE(Commands()[0].find("ParameterId=OPS_DISK1|"), std::string::npos);
    EXPECT_EQ(ReadAll("../logs/kvnotify.log").find("rc="), std::string::npos) << "NOTIFYLOG is off";
}

TEST_F(RexxAlarmTest, LibraryBindingFailuresAndUnload)
{
    struct Case {
        const char* folder;
        const char* result;
    };
    // Each folder makes binding fail with a code of its own, and both sending functions return
    // that code. Every case gets a new script, so no earlier binding can answer for it.
    for (const Case& c : {Case{"/nonexistent", "-1"}, Case{KVN_ALARM_LACKING_DIR, "-2"}, Case{KVN_ALARM_OLD_DIR, "-3"}}) {
        SCOPED_TRACE(c.folder);
        CRexxAlarm::SetLibraryFolder(c.folder);
        Script([&] {
            EXPECT_EQ(Text(KvnAlarm, {"0", "DISK1", "disk"}), c.result);
            EXPECT_EQ(Text(KvnAlarmFF, {"0", "page ops"}), c.result);
        });
    }
    CRexxAlarm::SetLibraryFolder(KVN_ALARM_DIR);
    Script([] {
        // Unloading before anything is loaded also gives "0"; the library is bound by the first
        // send, and after an unload by the next one.
        EXPECT_EQ(Text(KvnAlarmUnload, {}), "0");
        EXPECT_EQ(Text(KvnAlarmFF, {"0", "page|ops"}), "0");
        EXPECT_TRUE(CRexxAlarm::ForThisScript().IsLoaded());
        EXPECT_EQ(Text(KvnAlarmUnload, {"any"}), "0");
        EXPECT_FALSE(CRexxAlarm::ForThisScript().IsLoaded());
        EXPECT_EQ(Text(KvnAlarmFF, {"0", "again"}), "0");
    });
    EXPECT_EQ(Commands(), (std::vector<std::string>{"send page|ops\n", "send again\n"}));
}

TEST_F(RexxAlarmTest, NothingIsSentWhileTheServerShutsDown)
{
    // Set before the script thread starts, so each call in the body sees it and answers "-5"
    // without connecting.
    s_shuttingDown = true;
    Script([] {
        EXPECT_EQ(Text(KvnAlarm, {"0", "DISK1", "disk"}), "-5");
        EXPECT_EQ(Text(KvnAlarmFF, {"0", "x"}), "-5");
        EXPECT_EQ(Text(KvnAlarmSet, {"0", "DISK1", "disk"}), "-5");
        EXPECT_EQ(Text(KvnAlarmQuery, {"0", "1"}), "-5");
        EXPECT_EQ(Text(KvnAlarmAck, {"0", "1", "ops"}), "-5");
        EXPECT_EQ(Text(KvnAlarmQuery2, {"0", "1"}), "-5");
    });
    EXPECT_EQ(m_listener.Connections(), 0);
    EXPECT_NE(ReadAll("../logs/kvserver.log").find("KORVANE Server shutdown in progress. Ack not send"),
              std::string::npos);
}

} // namespace
