// KvSend: its command line, and the program against a byte sink of the
// test's, against socat and against a closed port.
#include "tools/send/send.h"

#include "platform/testing/hercules_peer.h"
#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace {

using kvn::tools::ParseSendArgs;
using kvn::tools::SendArgs;

// Each row is a full command line with the program name first, as ParseSendArgs expects it. The
// rows cover the default port, the pairing of tildes and options mixed with words.
TEST(SendArgsTest, WordsOptionsAndTildes)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string host;
        int port;
        std::string message;
        bool silent;
    };
    // In the row with options between words, "-silent" is removed and sets the flag, while
    // "-debugx" stays in the message because "-debug" must match the whole word.
    const Case cases[] = {
        {"plain words", {"KvSend", "localhost", "This", "is", "a", "test"}, "localhost", 1090, "This is a test", false},
        {"port", {"KvSend", "h:12023", "x"}, "h", 12023, "x", false},
        {"escapes", {"KvSend", "h", "~[2J~[HTop"}, "h", 1090, "\x1B[2J\x1B[HTop", false},
        {"doubled tilde", {"KvSend", "h", "a~~b~"}, "h", 1090, "a~b\x1B", false},
        {"three tildes", {"KvSend", "h", "~~~"}, "h", 1090, "~\x1B", false},
        {"options between words", {"KvSend", "h", "a", "-silent", "-5", "-debugx", "b"}, "h", 1090, "a -5 -debugx b",
         true},
        {"options first", {"KvSend", "-silent", "-loglevel=7", "h", "m"}, "h", 1090, "m", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SendArgs args = ParseSendArgs(c.argv);
        // Stops at a row that did not parse and prints its error text, so the field checks below
        // are not run on half-filled arguments.
        ASSERT_EQ(args.action, SendArgs::Action::Run) << args.error;
        EXPECT_EQ(args.host, c.host);
        EXPECT_EQ(args.port, c.port);
        EXPECT_EQ(args.message, c.message);
        EXPECT_EQ(args.silent, c.silent);
    }
    // A level above the range comes back as 2, not as the number typed.
    EXPECT_EQ(ParseSendArgs({"KvSend", "-loglevel=7", "h", "m"}).logLevel, 2);
    EXPECT_EQ(ParseSendArgs({"KvSend", "-loglevel=1", "h", "m"}).logLevel, 1);
}

// Checks the exact error texts, then the two sides of the length limit, and last which of two
// conflicting options decides the result.
TEST(SendArgsTest, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // Exactly 2023 bytes. Adding "y" gives 2024, and dropping one byte leaves room for a blank but
    // not for a further word: 2022 + 1 + 1 = 2024.
    const std::string limit(kvn::tools::kSendMaxMessage, 'x');
    const Case cases[] = {
        {{"KvSend"}, "Missing hostname. See -? for syntax"},
        {{"KvSend", "-silent", "h"}, "Missing message. See -? for syntax"},
        {{"KvSend", "h", "m", "-loglevel"}, "Missing '=' in -loglevel parameter. See -? for syntax"},
        {{"KvSend", "h:0", "m"}, "The port must be 1 to 65535. See -? for syntax"},
        {{"KvSend", "h:65536", "m"}, "The port must be 1 to 65535. See -? for syntax"},
        {{"KvSend", "h:", "m"}, "The port must be 1 to 65535. See -? for syntax"},
        {{"KvSend", "h", limit + "y"}, "Message longer than 2023 bytes. See -? for syntax"},
        // The limit counts the bytes sent: two words and the blank between.
        {{"KvSend", "h", limit.substr(1), "y"}, "Message longer than 2023 bytes. See -? for syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const SendArgs args = ParseSendArgs(c.argv);
        EXPECT_EQ(args.action, SendArgs::Action::Error);
        EXPECT_EQ(args.error, c.error);
    }
    // At the limit, and after the conversion: "~~" counts once.
    EXPECT_EQ(ParseSendArgs({"KvSend", "h", limit}).action, SendArgs::Action::Run);
    // 2022 bytes plus "~~" are 2024 as typed but 2023 after the conversion, so the line is
    // accepted.
    EXPECT_EQ(ParseSendArgs({"KvSend", "h", limit.substr(1) + "~~"}).action, SendArgs::Action::Run);
    // Parsing stops at the first option that decides the outcome: here the faulty "-loglevel"
    // comes before "-?" and wins.
    EXPECT_EQ(ParseSendArgs({"KvSend", "h", "-loglevel", "-?"}).action, SendArgs::Action::Error);
    // A question mark counts only as the second character, so "-x?" is an ordinary word and the
    // faulty option after it is still reached.
    EXPECT_EQ(ParseSendArgs({"KvSend", "h", "-x?", "-loglevel"}).action, SendArgs::Action::Error);
    EXPECT_EQ(ParseSendArgs({"KvSend", "-?", "-loglevel"}).action, SendArgs::Action::Usage);
    EXPECT_EQ(ParseSendArgs({"KvSend", "h", "m", "-?x"}).action, SendArgs::Action::Usage);
}

// Runs the built program as a separate process. Its log file lands in the temporary folder, and
// gtest creates a new fixture, and so a new folder, for each test.
class SendProgramTest : public ::testing::Test {
protected:
    tooltest::ToolRun Run(const std::vector<std::string>& args)
    {
        return tooltest::RunTool(KVSEND_PATH, args, m_folder.Path());
    }
    tooltest::TempFolder m_folder{"kvsend-test"};
};

TEST_F(SendProgramTest, CommandLineErrorsAndUsage)
{
    const auto none = Run({});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.output, "Missing hostname. See -? for syntax\n");
    // The error text appears although -silent was given: it is logged at the error level, which
    // that option does not suppress.
    const auto host = Run({"localhost", "-silent"});
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_EQ(host.output, "Missing message. See -? for syntax\n");
    // Host and message are complete here, yet "-?" at the end still wins. Nothing is sent and the
    // exit code is 0.
    const auto usage = Run({"localhost", "text", "-?"});
    EXPECT_EQ(usage.exitCode, 0);
    EXPECT_EQ(usage.output.rfind("KvSend version 4\npurpose: Send a text message", 0), 0u) << usage.output;
    EXPECT_NE(usage.output.find("File = KvSend.log\n"), std::string::npos);
}

// Follows one message from the command line to the socket and into the log, with an option placed
// in the middle of its words.
TEST_F(SendProgramTest, TextReachesTheListenerRawAndIsLogged)
{
    tooltest::Listener listener;
    ASSERT_TRUE(listener.Ok());
    const auto out = m_folder.Path() / "tool.out";
    // The program is started without waiting for it, because this test must accept the connection
    // itself while the program runs.
    const pid_t pid = tooltest::StartTool(
        KVSEND_PATH,
        {"-loglevel=2", "127.0.0.1:" + std::to_string(listener.Port()), "~[2J~[H", "-silent", "-5", "~~~", "end"},
        m_folder.Path(), out);
    auto line = listener.Accept(30000);
    ASSERT_TRUE(line);
    // Reading to the end of the stream shows that neither a line end nor a terminating zero
    // follows the text.
    EXPECT_EQ(tooltest::ReadToEnd(*line), "\x1B[2J\x1B[H -5 ~\x1B end");
    const auto run = tooltest::FinishTool(pid, out);
    EXPECT_EQ(run.exitCode, 0);
    // -silent keeps the normal message off the screen, not out of the log.
    EXPECT_EQ(run.output, "");
    const std::string log = kvntest::ReadWholeFile(m_folder.Path() / "KvSend.log");
    // Each line: the 24-character date, a blank, the text and a blank.
    ASSERT_GT(log.size(), 25u);
    EXPECT_EQ(log[24], ' ');
    // 17 is 7 bytes for the two escape sequences, 3 for " -5", 3 for the blank, tilde and ESC, and
    // 4 for " end".
    EXPECT_NE(log.find(" Message sent, 17 bytes \n"), std::string::npos) << log;
    // This second entry is there because of -loglevel=2; level 1 would leave the message text out.
    EXPECT_NE(log.find(" \x1B[2J\x1B[H -5 ~\x1B end \n"), std::string::npos) << log;
}

TEST_F(SendProgramTest, SocatSinkGetsExactlyTheWords)
{
    if (::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    const int port = kvntest::FreePort();
    const auto sink = m_folder.Path() / "sink.bin";
    const auto socatOut = m_folder.Path() / "socat.out";
    const pid_t socat = tooltest::StartTool(
        "/usr/bin/socat",
        {"-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "CREATE:" + sink.string()},
        m_folder.Path(), socatOut);
    ASSERT_GT(socat, 0);
    // Waits up to 30 seconds (3000 tries of 10 ms) for socat to listen. SendThread calls Connect
    // once and gives up when it fails, so starting the program too early would fail the test.
    bool listening = false;
    for (int i = 0; i < 3000 && !(listening = kvntest::Listening(port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listening);
    const auto run = Run({"127.0.0.1:" + std::to_string(port), "This", "is", "a", "test"});
    EXPECT_EQ(run.exitCode, 0);
    // Four words of 4, 2, 1 and 4 bytes and three blanks make 14. Without -silent the line is on
    // the screen.
    EXPECT_EQ(run.output, "Message sent, 14 bytes\n");
    // socat ends with the connection.
    const auto socatRun = tooltest::FinishTool(socat, socatOut, std::chrono::seconds(30));
    EXPECT_EQ(socatRun.exitCode, 0) << socatRun.output;
    EXPECT_EQ(kvntest::ReadWholeFile(sink), "This is a test");
}

TEST_F(SendProgramTest, ClosedPortAndLongMessageFail)
{
    const int port = kvntest::FreePort();
    const auto closed = Run({"127.0.0.1:" + std::to_string(port), "hello"});
    EXPECT_EQ(closed.exitCode, 1);
    // The port is expected as a signed 16-bit number, so a free port of 45000 would be printed as
    // -20536. On Linux, error 111 means that the connection was refused.
    EXPECT_EQ(closed.output, "Failed to connect to 127.0.0.1 port " + std::to_string(static_cast<int16_t>(port)) +
                                 " rc=111\nKorvane must be running on the host PC and have a Message Collector "
                                 "defined.\n");

    tooltest::Listener listener;
    ASSERT_TRUE(listener.Ok());
    const auto tooLong = Run({"127.0.0.1:" + std::to_string(listener.Port()), std::string(2024, 'z')});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_EQ(tooLong.output, "Message longer than 2023 bytes. See -? for syntax\n");
    // No connection is waiting: the length is checked while parsing, before a socket is opened.
    EXPECT_FALSE(listener.Accept(0));
}

// The ".invalid" domain is reserved and does not resolve, so the name lookup fails without relying
// on a real host. The connect hint must follow here as it does for a closed port.
TEST_F(SendProgramTest, UnknownHostIsNamed)
{
    const auto run = Run({"no-such-host.invalid", "x"});
    EXPECT_EQ(run.exitCode, 1);
    // Which text depends on the resolver this machine has; the host follows.
    const std::string texts[] = {"Unknown host:", "No response from host:", "Error calling host:",
                                 "No internet address for:", "Cannot find host:"};
    bool named = false;
    for (const std::string& text : texts)
        named = named || run.output == text + " no-such-host.invalid\nKorvane must be running on the host PC and "
                                              "have a Message Collector defined.\n";
    EXPECT_TRUE(named) << run.output;
}

} // namespace
