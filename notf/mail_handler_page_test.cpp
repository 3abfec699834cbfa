// The mail handler's page, time and Message Collector exchanges against
// scripted servers on loopback (the SMTP test server answers SNPP verbs
// from its table just as well) and against outside peers: xinetd's daytime
// service, socat as a byte sink, and the test's asyncio SNPP server.
#include "basui/test_support.h"
#include "notf/mail_handler.h"
#include "notf/notf_test_support.h"
#include "rexx/rexx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using notftest::ChildPeer;
using notftest::Eventually;
using notftest::ScriptedSmtpServer;

// Drives the handler through whole conversations over loopback and checks the result code, what
// the peer received, the caller's buffer and the log. The fixture's tests start a scripted server,
// put the port it returns into the server address and read back what arrived. Where a default port
// is under test, the port table is changed first and a second handler is made, because the
// fixture's handler already took its ports. The last two tests make the same calls against
// separate processes and are skipped when the programs they need are not installed.
ScriptedSmtpServer::Reply Line(const std::string& text)
{
    return {text + "\r\n"};
}

class PageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler = std::make_unique<CMailHandler>(&script);
        // These two calls are enough for the exchanges to start: no test here binds the handler to
        // the script.
        ASSERT_TRUE(handler->Init());
        ASSERT_TRUE(handler->InitSystem());
        // Five seconds each for the connect and for a reply, so a hanging exchange fails the test
        // instead of blocking it for long.
        handler->SetBounds(5000, 5000);
    }

    // The answers of a server that accepts everything. The table is keyed by verb, so a test can
    // replace one entry and leave the rest of the conversation as it is.
    static void SnppReplies(ScriptedSmtpServer& server)
    {
        server.greeting = Line("220 SNPP ready");
        server.replies = {{"PAGE", Line("250 pager ok")}, {"MESS", Line("250 message ok")},
                          {"SEND", Line("250 sent")},     {"RESE", Line("250 reset")},
                          {"QUIT", Line("221 bye")}};
    }

    // The port in the address takes precedence over the service's default port.
    static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

    kvn_test::LogCapture log;
    CRexx script{RexxBridgeEntries{}, nullptr};
    // Declared last and so destroyed first: the handler keeps a plain pointer to script, which
    // must outlive it, and the log capture outlives both.
    std::unique_ptr<CMailHandler> handler;
};

// ---- Page ----

TEST_F(PageHandlerTest, APageAndItsRecoveries)
{
    struct Case {
        const char* name;
        std::string verb; // whose reply is replaced ("GREETING" the greeting)
        std::string reply;
        int32_t expected;
        // The exact commands the server must have seen, in order. They show the recovery too: a
        // refused PAGE is followed by QUIT alone, a refused greeting by nothing, and a refused
        // QUIT by no second one.
        std::vector<std::string> commands;
        const char* logLine;
    } cases[] = {
        {"delivered", "", "", 0, {"PAGE 4711", "MESS disk full on SYSA", "SEND", "RESE", "QUIT"},
         "Page successfully sent to SNPP server"},
        {"PAGE refused: QUIT, no MESS", "PAGE", "550 unknown pager", 550, {"PAGE 4711", "QUIT"},
         "Problem with SNPP PAGE command. SNPP Return Code: 550"},
        {"greeting 421: closed without a word", "GREETING", "421 busy", 421, {},
         "Problem with initial reply from SNPP server. SNPP Return Code: 421"},
        {"SEND refused: QUIT", "SEND", "554 failed", 554, {"PAGE 4711", "MESS disk full on SYSA", "SEND", "QUIT"},
         "Problem with SNPP SEND command. SNPP Return Code: 554"},
        {"RESE refused: QUIT", "RESE", "500 eh", 500, {"PAGE 4711", "MESS disk full on SYSA", "SEND", "RESE", "QUIT"},
         "Problem with SNPP RSET command after PAGE sent. SNPP Return Code: 500"},
        {"QUIT refused: closed", "QUIT", "500 eh", 500, {"PAGE 4711", "MESS disk full on SYSA", "SEND", "RESE", "QUIT"},
         "Problem with SNPP QUIT command after PAGE sent. SNPP Return Code: 500"},
        {"reply without a number", "MESS", "ok", 50, {"PAGE 4711", "MESS disk full on SYSA", "QUIT"},
         "Problem with SNPP MESS command. SNPP Return Code: 50"},
    };
    int failed = 0;
    // One handler serves all the rounds, so each round after a failure also shows that the
    // recovery left the handler ready. The log is shared as well, which works because each case
    // expects a line of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server in each round, so that its command list starts empty.
        ScriptedSmtpServer server;
        SnppReplies(server);
        if (c.verb == "GREETING")
            server.greeting = Line(c.reply);
        else if (!c.verb.empty())
            server.replies[c.verb] = Line(c.reply);
        const int port = server.Start();
        ASSERT_NE(port, 0);
        EXPECT_EQ(handler->SendRPage(Address(port).c_str(), "4711", "disk full on SYSA"), c.expected);
        EXPECT_EQ(server.Commands(), c.commands);
        EXPECT_TRUE(log.Has(c.logLine)) << c.logLine;
        // Adds 1 for a case that expects a failure. The first case leaves the sum at 0 and the six
        // after it bring it to 6, which the handler's own counter must match each time.
        failed += c.expected != 0;
        EXPECT_EQ(handler->GetMailsFailed(), failed);
        // Mail counts stay mail counts.
        EXPECT_EQ(handler->GetMailsSucceeded(), 0);
        EXPECT_EQ(handler->GetMailsAttempted(), 0);
        server.Stop();
    }
    // SEND, RESE and QUIT carry no value: no error for a missing one.
    EXPECT_FALSE(log.Has("Substitution string is null")) << log.Text();
}

TEST_F(PageHandlerTest, ALineEndInThePagerIdOrTextIsRefusedBeforeAnyConnection)
{
    ScriptedSmtpServer server;
    SnppReplies(server);
    const int port = server.Start();
    const std::string address = Address(port);
    EXPECT_EQ(handler->SendRPage(address.c_str(), "4711\r\nPAGE 666", "text"), 1);
    EXPECT_TRUE(log.Has("Pager ID holds a line end. Page not sent"));
    // A lone LF is enough for a refusal.
    EXPECT_EQ(handler->SendRPage(address.c_str(), "4711", "text\nSEND"), 1);
    EXPECT_TRUE(log.Has("Message holds a line end. Page not sent"));
    // Zero connections shows that the refusal comes before the connect and not merely before the
    // PAGE command.
    EXPECT_EQ(server.Connections(), 0);
    // Still ready.
    EXPECT_EQ(handler->SendRPage(address.c_str(), "4711", "text"), 0);
    EXPECT_EQ(server.Connections(), 1);
}

// ---- Time ----

TEST_F(PageHandlerTest, TheTimeTextIsCopiedAsSentWhenItBeginsWithANumber)
{
    // 304 characters in all. With a buffer of 160 the caller gets the first 159, which are "14"
    // and 157 times x, and the line end is lost.
    const std::string longText = "14" + std::string(300, 'x') + "\r\n";
    struct Case {
        const char* name;
        // Each string is sent as a packet of its own, so the two-packet case shows that the reply
        // is put together before it is used.
        ScriptedSmtpServer::Reply said;
        int32_t expected;
        std::string buffer; // what the caller's buffer holds after
    } cases[] = {
        {"daytime line", {"14 DEC 2026 19:06:33 UTC\r\n"}, 0, "14 DEC 2026 19:06:33 UTC\r\n"},
        {"in two packets", {"14 DEC 2026 ", "19:06:33 UTC\r\n"}, 0, "14 DEC 2026 19:06:33 UTC\r\n"},
        {"no line end, then the close", {"7 JAN 2027 01:02:03 UTC"}, 0, "7 JAN 2027 01:02:03 UTC"},
        {"no number: untouched", {"Tuesday, December 15, 2026\r\n"}, 0, "untouched"},
        {"zero: untouched", {"0 DEC 2026\r\n"}, 0, "untouched"},
        {"longer than the buffer: cut", {longText}, 0, longText.substr(0, 159)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server;
        server.greeting = c.said;
        // The close is what ends the reply in the case without a line end.
        server.closeAfterGreeting = true;
        const int port = server.Start();
        char buffer[160];
        // The filler makes a write to the far end of the buffer visible; the string copied in next
        // covers only the first ten bytes.
        std::memset(buffer, 'Q', sizeof buffer);
        std::strcpy(buffer, "untouched");
        // The two unusable texts also return 0. What marks them for the caller is the buffer,
        // which keeps its old content.
        EXPECT_EQ(handler->GetGmt(Address(port).c_str(), buffer, sizeof buffer), c.expected);
        EXPECT_EQ(std::string(buffer), c.buffer);
        // The last byte is cleared whenever a text is copied, even a short one of 26 characters. A
        // Q still there shows that the buffer was not written at all.
        EXPECT_EQ(buffer[159], c.buffer == "untouched" ? 'Q' : '\0');
        server.Stop();
    }
    EXPECT_TRUE(log.Has("Problem with initial reply from GMT server. GMT Return Code: 0"));
    EXPECT_TRUE(log.Has("GMT successfully retrieved from GMT server"));
}

TEST_F(PageHandlerTest, ASilentTimeServiceEndsAtTheBoundWithFiftyAndADefaultPortIsTaken)
{
    ScriptedSmtpServer silent;
    // With an empty greeting the server takes the connection and then says nothing.
    silent.greeting.clear();
    const int silentPort = silent.Start();
    // Only the reply bound is shortened, so the call ends after about 300 ms of silence while the
    // connect keeps its five seconds.
    handler->SetBounds(5000, 300);
    char buffer[160] = "untouched";
    EXPECT_EQ(handler->GetGmt(Address(silentPort).c_str(), buffer, sizeof buffer), 50);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_TRUE(log.Has("Problem with initial reply from GMT server. GMT Return Code: 50"));

    // Without a port the time service's own (from the port table when the
    // handler was made).
    ScriptedSmtpServer timeService;
    timeService.greeting = {"15 DEC 2026 08:00:00 UTC\r\n"};
    timeService.closeAfterGreeting = true;
    s_nPortTable[MAIL_PORT_GMT] = timeService.Start();
    CMailHandler other(&script);
    other.Init();
    other.InitSystem();
    // The table is shared by the whole process, so the usual port goes back at once. The handler
    // made above keeps the port it took.
    s_nPortTable[MAIL_PORT_GMT] = 13;
    EXPECT_EQ(other.GetGmt("127.0.0.1", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "15 DEC 2026 08:00:00 UTC\r\n");
}

TEST_F(PageHandlerTest, ACancelWhileWaitingForTheTimeEndsWithOne)
{
    ScriptedSmtpServer silent;
    silent.greeting.clear();
    const int port = silent.Start();
    char buffer[160] = "untouched";
    // The call blocks until it is cancelled, so it needs a thread of its own.
    auto result = std::async(std::launch::async, [&] { return handler->GetGmt(Address(port).c_str(), buffer, 160); });
    // The cancel must meet a running exchange. One that came before the exchange began would test
    // the refusal of the next exchange instead of the end of a wait.
    ASSERT_TRUE(Eventually([&] { return log.Has("Connected socket to hostname 127.0.0.1 on port " + std::to_string(port)); }));
    handler->CancelBlocking();
    // The code is 1 and not the 50 of a silent server. Taking the result also waits for the other
    // thread to finish, so the buffer can be read below without a race.
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(log.Has("Message cancelled by system"));
    EXPECT_STREQ(buffer, "untouched");
}

// ---- Message Collector text ----

TEST_F(PageHandlerTest, TheTextGoesOutAsItStandsToTheGivenOrTheCollectorsPort)
{
    ScriptedSmtpServer sink;
    sink.greeting.clear();
    s_nPortTable[MAIL_PORT_MC] = sink.Start();
    CMailHandler other(&script);
    other.Init();
    other.InitSystem();
    s_nPortTable[MAIL_PORT_MC] = 1090;
    EXPECT_EQ(other.SendMessage("127.0.0.1", "HELLO"), 0);
    // The call returns once the bytes are sent, which may be before the sink has read them; hence
    // the wait.
    ASSERT_TRUE(Eventually([&] { return sink.Received() == "HELLO"; })) << sink.Received();
    EXPECT_TRUE(log.Has("Message sent: HELLO"));

    // Nobody listens: the connect's code, and the handler stays ready.
    const int closedPort = notftest::FreePort();
    // The connect's code comes back unchanged, and the next send with this same handler must
    // succeed.
    EXPECT_EQ(handler->SendMessage(Address(closedPort).c_str(), "HELLO"), 5);
    EXPECT_TRUE(log.Has("Error 5 connecting to server: " + Address(closedPort)));
    ScriptedSmtpServer second;
    second.greeting.clear();
    const int port = second.Start();
    // An escape sequence and both kinds of line end, which a page would refuse, must arrive byte
    // for byte.
    const std::string text = "\x1b[31m line\r\nwith its own ends\n";
    EXPECT_EQ(handler->SendMessage(Address(port).c_str(), text.c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return second.Received() == text; })) << second.Received();
}

// ---- Outside peers ----

TEST(PagePeers, XinetdDaytimeGivesItsTextAndSocatTakesExactlyTheBytes)
{
    if (!notftest::DaytimeService::Installed() || ::access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "xinetd or socat is not installed (scripts/install-deps installs them)";
    kvn_test::LogCapture log;
    const std::string folder = kvn_test::MakeTempFolder();
    CRexx script{RexxBridgeEntries{}, nullptr};
    CMailHandler handler(&script);
    handler.Init();
    handler.InitSystem();
    handler.SetBounds(10000, 10000);

    notftest::DaytimeService daytime;
    ASSERT_TRUE(daytime.Start(folder));
    char buffer[160] = {};
    EXPECT_EQ(handler.GetGmt(("127.0.0.1:" + std::to_string(daytime.Port())).c_str(), buffer, sizeof buffer), 0)
        << log.Text();
    // "15 DEC 2026 08:46:44 UTC" and CR LF: the day first.
    const std::string text = buffer;
    EXPECT_GE(text.size(), 20u) << text;
    // The same condition the handler sets for a usable text: it begins with a number other than 0.
    EXPECT_TRUE(text[0] >= '1' && text[0] <= '9') << text;
    EXPECT_NE(text.find(" UTC\r\n"), std::string::npos) << text;
    daytime.Stop();

    ChildPeer sink;
    const int port = notftest::FreePort();
    // Without its fork option socat takes a single connection, and -u makes it copy one way, from
    // the socket to its standard output.
    ASSERT_TRUE(sink.Start({"/usr/bin/socat", "-d", "-d", "-u",
                            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "STDOUT"},
                           folder + "/sink.out", folder + "/sink.err"));
    // Connecting before socat listens would be refused, so its own message is awaited first.
    ASSERT_TRUE(sink.WaitFor("listening on", true)) << sink.Error();
    EXPECT_EQ(handler.SendMessage(("127.0.0.1:" + std::to_string(port)).c_str(), "HELLO"), 0);
    // socat ends once the sender closed.
    EXPECT_EQ(sink.WaitEnded(), 0);
    // Read after socat has ended, so the output is complete and an extra byte would show.
    EXPECT_EQ(sink.Output(), "HELLO");
    std::filesystem::remove_all(folder);
}

TEST(PagePeers, TheSnppServerRecordsThePageAndARefusedPageGetsQuit)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    kvn_test::LogCapture log;
    const std::string folder = kvn_test::MakeTempFolder();
    CRexx script{RexxBridgeEntries{}, nullptr};
    CMailHandler handler(&script);
    handler.Init();
    handler.InitSystem();
    handler.SetBounds(10000, 10000);
    // The accepted page comes first and the refused one second, both with the same handler. Each
    // round has its own server process, port and record file.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "PAGE=550" : "all 250");
        const std::string record = folder + (refuse ? "/refused.txt" : "/page.txt");
        const int port = notftest::FreePort();
        std::vector<std::string> argv = {"/usr/bin/python3", KVN_SNPP_SERVER, std::to_string(port), record};
        // Tells the server to answer PAGE with 550 in place of its usual reply.
        if (refuse)
            argv.push_back("PAGE=550");
        ChildPeer server;
        ASSERT_TRUE(server.Start(argv, record + ".out", record + ".err"));
        ASSERT_TRUE(server.WaitFor("ready\n")) << server.Error();
        EXPECT_EQ(handler.SendRPage(("127.0.0.1:" + std::to_string(port)).c_str(), "4711", "disk full on SYSA"),
                  refuse ? 550 : 0)
            << log.Text();
        // The record must show that MESS never follows a refused PAGE and that the handler still
        // says QUIT before it closes.
        EXPECT_EQ(notftest::ReadFile(record),
                  refuse ? "(connect)\nPAGE 4711\nQUIT\n"
                         : "(connect)\nPAGE 4711\nMESS disk full on SYSA\nSEND\nRESE\nQUIT\n");
    }
    std::filesystem::remove_all(folder);
}

} // namespace
