// KvRunRex: the link id, the records it writes, its command line, and the
// program against a peer played by the test.
#include "tools/runrex/run_rex.h"

#include "peer/peer_record.h"
#include "platform/testing/hercules_peer.h"
#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

namespace {

using kvn::tools::ParseRunRexArgs;
using kvn::tools::RunRexArgs;

// Only the time fields are set; the date stays zero, so the result suits code that reads the hour,
// minute and second, not mktime.
std::tm At(int hour, int minute, int second)
{
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(RunRexTest, LinkIdFromTheTimeOfDayAndTheProcess)
{
    using kvn::tools::RunRexLinkId;
    // The three expected ids fit a base-36 digit each for hour plus one, minute plus one and
    // process id. Here hour 9 gives 10, which is A, minute 35 gives 36, which wraps to 0, and
    // process 10 gives A. Minute 59 gives 60, which wraps to 24, the letter O. The last case has
    // 60 seconds, which a tm allows for a leap second.
    EXPECT_EQ(RunRexLinkId(At(9, 35, 59), 10, 0), "KVRRA0A");
    EXPECT_EQ(RunRexLinkId(At(0, 0, 0), 0, 0), "KVRR110");
    EXPECT_EQ(RunRexLinkId(At(23, 59, 60), 35, 0), "KVRROOZ");
    // Two starters in the same second differ by their process ids.
    EXPECT_NE(RunRexLinkId(At(12, 0, 0), 4100, 0), RunRexLinkId(At(12, 0, 0), 4101, 0));
    // The second try never takes the first try's id, for any process id.
    for (unsigned long pid = 0; pid < 5000; ++pid) {
        SCOPED_TRACE(pid);
        // ASSERT stops at the first process id that fails, which keeps one broken rule from being
        // reported thousands of times.
        ASSERT_NE(RunRexLinkId(At(12, 0, 0), pid, 0), RunRexLinkId(At(12, 0, 0), pid, 1));
    }
}

TEST(RunRexTest, RecordsAreWrittenByteByByte)
{
    // The header is 20 bytes: link id and a blank (8), the type filled up with zeros (8), then two
    // 16-bit numbers with the low byte first. They are 0x64 = 100 and the data length 0x31 = 49.
    // The expected strings carry an explicit length because a plain literal would end at its first
    // zero byte.
    const std::vector<uint8_t> id = kvn::tools::BuildRunRexRecord("KVRR111", "ID", kvn::tools::kRunRexIdData);
    const std::string header(id.begin(), id.begin() + 20);
    EXPECT_EQ(header, std::string("KVRR111 ID\0\0\0\0\0\0\x64\0\x31\0", 20));
    EXPECT_EQ(std::string(id.begin() + 20, id.end()), "NAME=MYAPP;VERSION=1;DATA=ASCII;REPLY=YES;RRR=YES");
    // The data "Ex job.rex a b" has 14 bytes, hence 0x0E, and 20 + 14 = 34 is the whole record: no
    // terminating zero is sent.
    const std::vector<uint8_t> exec = kvn::tools::BuildRunRexRecord("KVRRA0O", "EXEC", "Ex job.rex a b");
    EXPECT_EQ(std::string(exec.begin(), exec.end()), std::string("KVRRA0O EXEC\0\0\0\0\x64\0\x0E\0Ex job.rex a b", 34));
}

TEST(RunRexTest, CommandLines)
{
    // Words without a dash are taken in order as host, script and parameters. The unknown switch
    // -x is neither refused nor passed on to the script.
    const RunRexArgs args = ParseRunRexArgs({"KvRunRex", "127.0.0.1:1234", "job.rex", "a", "-x", "b"});
    ASSERT_EQ(args.action, RunRexArgs::Action::Run) << args.error;
    EXPECT_EQ(args.host, "127.0.0.1");
    EXPECT_EQ(args.port, 1234);
    EXPECT_EQ(kvn::tools::RunRexExecData(args), "Ex job.rex a b");
    // Switches may stand before, between and after the plain words. A host without a port gets
    // 1040, and the log level 7 is reduced to 2.
    const RunRexArgs options =
        ParseRunRexArgs({"KvRunRex", "-debug", "h", "-loglevel=7", "s.rex", "-silent", "-wait=86400", "p q"});
    ASSERT_EQ(options.action, RunRexArgs::Action::Run) << options.error;
    EXPECT_EQ(options.port, 1040);
    EXPECT_TRUE(options.debug);
    EXPECT_TRUE(options.silent);
    EXPECT_EQ(options.logLevel, 2);
    EXPECT_EQ(options.wait, 86400);
    // "p q" is one argument here but is joined with plain blanks, so the data looks the same as
    // for two arguments p and q.
    EXPECT_EQ(kvn::tools::RunRexExecData(options), "Ex s.rex p q");
    // Long arguments stay whole.
    const std::string longParameter(1000, 'p');
    EXPECT_EQ(kvn::tools::RunRexExecData(ParseRunRexArgs({"KvRunRex", "h", "s", longParameter})),
              "Ex s " + longParameter);

    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // Each case holds one mistake, so the text shows which check refused it. In the last one
    // script, blank and parameter make 1 + 1 + 32764 = 32766 bytes, still within the limit; the
    // leading "Ex " brings the data to 32769, so the check must count more than the words its
    // message names.
    const Case cases[] = {
        {{"KvRunRex"}, "Missing hostname. See -? for syntax"},
        {{"KvRunRex", "-wait=3", "h"}, "Missing script name. See -? for syntax"},
        {{"KvRunRex", "-loglevel", "h", "s"}, "Missing '=' in -loglevel parameter. See -? for syntax"},
        {{"KvRunRex", "h", "s", "-wait"}, "Missing '=' in -wait parameter. See -? for syntax"},
        {{"KvRunRex", "h", "s", "-wait=86401"}, "The -wait value must be 0 to 86400 seconds. See -? for syntax"},
        {{"KvRunRex", "h", "s", "-wait=-1"}, "The -wait value must be 0 to 86400 seconds. See -? for syntax"},
        {{"KvRunRex", "h", "s", "-wait=x"}, "Invalid number in -wait parameter. See -? for syntax"},
        {{"KvRunRex", "h:70000", "s"}, "The port must be 1 to 65535. See -? for syntax"},
        {{"KvRunRex", "h:0", "s"}, "The port must be 1 to 65535. See -? for syntax"},
        {{"KvRunRex", "h", "s", std::string(32764, 'p')},
         "Script name and parameters longer than 32767 bytes. See -? for syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const RunRexArgs refused = ParseRunRexArgs(c.argv);
        EXPECT_EQ(refused.action, RunRexArgs::Action::Error);
        EXPECT_EQ(refused.error, c.error);
    }
    // The walk stops at the first of a usage request and a missing "=".
    EXPECT_EQ(ParseRunRexArgs({"KvRunRex", "-??", "-loglevel"}).action, RunRexArgs::Action::Usage);
    // The missing "=" comes first here, so the later -? no longer turns the result into a usage
    // request.
    EXPECT_EQ(ParseRunRexArgs({"KvRunRex", "-wait", "-?"}).action, RunRexArgs::Action::Error);
}

TEST(RunRexTest, HostLookupTexts)
{
    // EAI_MEMORY stands for the errors without a text of their own, which share the default one.
    EXPECT_STREQ(kvn::tools::HostLookupText(EAI_NONAME), "Unknown host:");
    EXPECT_STREQ(kvn::tools::HostLookupText(EAI_AGAIN), "No response from host:");
    EXPECT_STREQ(kvn::tools::HostLookupText(EAI_FAIL), "Error calling host:");
    EXPECT_STREQ(kvn::tools::HostLookupText(EAI_NODATA), "No internet address for:");
    EXPECT_STREQ(kvn::tools::HostLookupText(EAI_MEMORY), "Cannot find host:");
    // Only the width is compared, since the date text for time 0 depends on the local time zone.
    EXPECT_EQ(kvn::tools::LogDatePrefix(0).size(), 24u);
}

// A peer played by the test: one connection at a time.
class RunRexProgramTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no tool is started against a
    // listener that does not work.
    void SetUp() override { ASSERT_TRUE(m_listener.Ok()); }

    // Puts the listener's address in front, so callers pass only the script, its parameters and
    // switches. The listener is already listening at this point, and the tool can connect before
    // the test calls Accept.
    void Start(std::vector<std::string> args)
    {
        args.insert(args.begin(), "127.0.0.1:" + std::to_string(m_listener.Port()));
        m_pid = tooltest::StartTool(KVRUNREX_PATH, args, m_folder.Path(), Out());
        ASSERT_GT(m_pid, 0);
    }
    // Waits for the tool to end before reading its output, which holds standard output and
    // standard error together. A tool that runs past the limit is killed and gives exit code -1.
    // Needs a Start before it.
    tooltest::ToolRun Finish() { return tooltest::FinishTool(m_pid, Out()); }
    std::filesystem::path Out() const { return m_folder.Path() / "tool.out"; }

    // One whole record: its header, then the data it announces.
    static std::string ReadRecord(kvn::TcpSocket& line)
    {
        std::string header = tooltest::ReadExactly(line, 20);
        // A short header is returned as it came, so the size or text checks of the caller fail
        // instead of a length being read from missing bytes.
        if (header.size() < 20)
            return header;
        // The length is stored low byte first. The casts matter where char is signed: a byte of
        // 0x80 or more would otherwise turn negative and spoil the sum.
        const size_t length = static_cast<uint8_t>(header[18]) | (static_cast<uint8_t>(header[19]) << 8);
        return header + tooltest::ReadExactly(line, length);
    }
    // Returns void because ASSERT needs that. A failure leaves only this helper, and the test goes
    // on after the call.
    static void Send(kvn::TcpSocket& line, const std::vector<uint8_t>& record)
    {
        ASSERT_EQ(line.SendAll(record.data(), record.size(), 30000).error, 0);
    }
    // The server's ID answer and the tool's EXEC record.
    std::string Exchange(kvn::TcpSocket& line)
    {
        const std::string id = ReadRecord(line);
        EXPECT_EQ(id.size(), 20u + kvn::tools::kRunRexIdData.size());
        // The answer repeats the first 8 bytes of the tool's record, the 7-character link id and
        // its blank.
        Send(line, kvn::peer::BuildPeerRecord("ID", id.substr(0, 8), 0, 0,
                                              kvn::peer::IdRecordData(false, true)));
        return ReadRecord(line);
    }

    tooltest::TempFolder m_folder{"kvrunrex-test"};
    tooltest::Listener m_listener;
    pid_t m_pid = -1;
};

TEST_F(RunRexProgramTest, ScriptCompletedIsReceivedAndEveryRecordLogged)
{
    Start({"job.rex", "a", "-x", "b", "-wait=30", "-loglevel=7"});
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    const std::string id = ReadRecord(*line);
    // 20 header bytes and 49 bytes of ID data.
    ASSERT_EQ(id.size(), 69u);
    EXPECT_EQ(id.substr(0, 4), "KVRR");
    // The comparison starts behind the link id, whose last three characters vary: a blank, 8 bytes
    // of type and 4 bytes of numbers make 13.
    EXPECT_EQ(id.substr(7), std::string(" ID\0\0\0\0\0\0\x64\0\x31\0", 13) + std::string(kvn::tools::kRunRexIdData));
    Send(*line, kvn::peer::BuildPeerRecord("ID", id.substr(0, 8), 0, 0, kvn::peer::IdRecordData(false, true)));
    const std::string exec = ReadRecord(*line);
    EXPECT_EQ(exec.substr(0, 8), id.substr(0, 8));
    EXPECT_EQ(exec.substr(8), std::string("EXEC\0\0\0\0\x64\0\x0E\0Ex job.rex a b", 26));
    // The completion record arrives in pieces; the tool reads it whole.
    const std::vector<uint8_t> done =
        kvn::peer::BuildPeerRecord("DATARERR", "", 7, 0, "DATARPLY OK - Script completed: job.rex");
    // The record has 20 + 39 = 59 bytes and goes out in six pieces, the last of 4 bytes. The first
    // piece ends inside the header and the second one runs from the header into the data, so both
    // reads have to be continued.
    for (size_t at = 0; at < done.size(); at += 11) {
        const size_t n = std::min<size_t>(11, done.size() - at);
        ASSERT_EQ(line->SendAll(done.data() + at, n, 30000).error, 0);
        // The pause makes it likely that the pieces arrive apart instead of being joined on the
        // way.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto run = Finish();
    // The type DATARERR does not make this a failure. ScriptErrorIsPrintedFromError sends the same
    // type and expects 1, so the result follows the text after "DATARPLY".
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Message sent\nReceived: DATARPLY OK - Script completed: job.rex\n");
    const std::string log = kvntest::ReadWholeFile(m_folder.Path() / "KvRunRex.log");
    // The lines are searched without their date prefix, which changes from run to run. The blank
    // before each line end is part of the log format. The Sent and Recv lines appear only in the
    // log, not in the output checked above.
    for (const std::string& text :
         {std::string("Sent:  NAME=MYAPP;VERSION=1;DATA=ASCII;REPLY=YES;RRR=YES \n"),
          std::string("Recv:  NAME=KORVANE;VERSION=1;DATA=ASCII;TYPE=TEXT;REPLY=NO;RRR=OK \n"),
          std::string("Sent:  Ex job.rex a b \n"), std::string("Message sent \n"),
          std::string("Recv:  DATARPLY OK - Script completed: job.rex \n")})
        EXPECT_NE(log.find(text), std::string::npos) << text << log;
}

TEST_F(RunRexProgramTest, ScriptErrorIsPrintedFromError)
{
    Start({"-wait=30", "-debug", "missing.rex"});
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    EXPECT_EQ(Exchange(*line).substr(20), "Ex missing.rex");
    Send(*line, kvn::peer::BuildPeerRecord(
                    "DATARERR", "", 7, 0,
                    "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex"));
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 1);
    // The tool prints the port as a signed 16-bit number, so the expected text needs the same
    // cast: port 40000 appears as -25536.
    EXPECT_NE(run.output.find("host=127.0.0.1, port=" + std::to_string(static_cast<int16_t>(m_listener.Port())) +
                              "\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Sending:...\n LinkId.....: KVRR"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" DataType...: EXEC\n DataReply..: 100\n DataSend...: 14\n Data.......: Ex missing.rex\n"),
              std::string::npos)
        << run.output;
    // The word DATARPLY is cut off and no "Received: " is put in front. The leading line end
    // proves that ERROR starts its line.
    const std::string tail = "\nERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap and
    // substr throw.
    ASSERT_GE(run.output.size(), tail.size());
    EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
}

TEST_F(RunRexProgramTest, ClosedAfterTheIdRecordIsTriedOnceMoreWithAnotherLinkId)
{
    // The server refuses the link id (another link uses it): the link ends
    // without an answer, and the second link with another id is served.
    Start({"-wait=30", "job.rex"});
    auto refused = m_listener.Accept(30000);
    ASSERT_TRUE(refused);
    const std::string first = ReadRecord(*refused);
    ASSERT_EQ(first.size(), 69u);
    // Shutting down only the sending side gives the tool a normal end of stream while this side
    // can still read. The empty read that follows shows that no EXEC record was sent on the
    // refused link.
    ASSERT_EQ(::shutdown(refused->Fd(), SHUT_WR), 0);
    EXPECT_EQ(tooltest::ReadToEnd(*refused), "");
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    const std::string exec = Exchange(*line);
    EXPECT_EQ(exec.substr(20), "Ex job.rex");
    const std::string second = exec.substr(0, 7);
    // Only the last character of the link id changes for the second try.
    EXPECT_EQ(second.substr(0, 6), first.substr(0, 6));
    EXPECT_NE(second, first.substr(0, 7));
    Send(*line, kvn::peer::BuildPeerRecord("DATARPLY", "", 7, 0, "DATARPLY OK - Script completed: job.rex"));
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "The link with link id " + first.substr(0, 7) + " was closed after its ID record. Trying link id " +
                              second + "\nMessage sent\nReceived: DATARPLY OK - Script completed: job.rex\n");
}

TEST_F(RunRexProgramTest, ClosedTwiceAfterTheIdRecordNamesBothCauses)
{
    Start({"-wait=30", "job.rex"});
    std::string ids[2];
    // Each round serves one try and keeps its link id for the expected text. The connection is
    // closed when line goes out of scope at the end of the round.
    for (std::string& id : ids) {
        auto line = m_listener.Accept(30000);
        ASSERT_TRUE(line);
        id = ReadRecord(*line).substr(0, 7);
        // The server refuses the peer: the connection ends, no answer.
        ASSERT_EQ(::shutdown(line->Fd(), SHUT_WR), 0);
        EXPECT_EQ(tooltest::ReadToEnd(*line), "");
    }
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 1);
    // rc=0 stands for an end of stream, as opposed to a socket error.
    EXPECT_EQ(run.output, "The link with link id " + ids[0] + " was closed after its ID record. Trying link id " + ids[1] +
                              "\nFailed to receive message rc=0\nEnsure that the target KvServer has permitted this PC "
                              "to send it Peer messages, and that no other program uses link id " +
                              ids[0] + " or " + ids[1] + "\n");
    // A limit of 0 is enough, because the tool has ended and a connection it had made would
    // already be waiting.
    EXPECT_FALSE(m_listener.Accept(0)) << "a third try";
}

TEST_F(RunRexProgramTest, ClosedAfterTheExecRecordIsNeverTriedAgain)
{
    Start({"-wait=30", "job.rex"});
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    EXPECT_EQ(Exchange(*line).substr(20), "Ex job.rex");
    // The close comes after EXEC has been delivered, when the server may already have started the
    // script. The tool therefore reports the failure instead of trying again, and its text leaves
    // out the hint about link ids.
    ASSERT_EQ(::shutdown(line->Fd(), SHUT_WR), 0);
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Message sent\nFailed to receive message rc=0\nEnsure that the target KvServer has "
                          "permitted this PC to send it Peer messages\n");
    EXPECT_FALSE(m_listener.Accept(0)) << "the script would start twice";
}

TEST_F(RunRexProgramTest, NoWaitPausesAndSucceeds)
{
    // Without -wait no completion record is expected, so exit code 0 says that the record was
    // sent, not that the script succeeded. -silent also removes "Message sent".
    Start({"job.rex", "-silent"});
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    EXPECT_EQ(Exchange(*line).substr(20), "Ex job.rex");
    // Nothing more is read: the tool ends after its pause.
    EXPECT_EQ(tooltest::ReadToEnd(*line), "");
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
}

TEST_F(RunRexProgramTest, NoCompletionRecordInTimeClosesWithSuccess)
{
    Start({"job.rex", "-wait=1"});
    auto line = m_listener.Accept(30000);
    ASSERT_TRUE(line);
    EXPECT_EQ(Exchange(*line).substr(20), "Ex job.rex");
    // The connection must stay open until the tool has ended. Closing it earlier would give the
    // failure of ClosedAfterTheExecRecordIsNeverTriedAgain instead of the timeout, which counts as
    // success.
    const auto run = Finish();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Message sent\nNo response received. Closing...\n");
}

TEST_F(RunRexProgramTest, CommandLineErrorsSendNothing)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    // The address of the real listener is used so that a connection made in spite of the error
    // would be noticed below.
    const std::string host = "127.0.0.1:" + std::to_string(m_listener.Port());
    const Case cases[] = {
        {{}, 1, "Missing hostname. See -? for syntax\n"},
        {{host}, 1, "Missing script name. See -? for syntax\n"},
        {{host, "job.rex", "-loglevel"}, 1, "Missing '=' in -loglevel parameter. See -? for syntax\n"},
        {{host, "job.rex", "-wait=90000"}, 1, "The -wait value must be 0 to 86400 seconds. See -? for syntax\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto run = tooltest::RunTool(KVRUNREX_PATH, c.args, m_folder.Path());
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_FALSE(m_listener.Accept(0));
    const auto usage = tooltest::RunTool(KVRUNREX_PATH, {host, "job.rex", "-?"}, m_folder.Path());
    EXPECT_EQ(usage.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // output begins.
    EXPECT_EQ(usage.output.rfind("KvRunRex version 5\npurpose: Start specified REXX script", 0), 0u);
    EXPECT_NE(usage.output.find("For example: KvRunRex localhost MyScript.rex SYS1 \"Device open error\" ATTN\n"),
              std::string::npos);
    EXPECT_FALSE(m_listener.Accept(0));
}

TEST_F(RunRexProgramTest, RefusedConnectFails)
{
    // Nothing should be listening on this port, so the connect is refused at once with 111,
    // ECONNREFUSED on Linux.
    const int port = kvntest::FreePort();
    const auto run = tooltest::RunTool(KVRUNREX_PATH, {"127.0.0.1:" + std::to_string(port), "job.rex", "-wait=5"},
                                       m_folder.Path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Failed to connect to 127.0.0.1 port " + std::to_string(static_cast<int16_t>(port)) +
                              " rc=111\n");
}

} // namespace
