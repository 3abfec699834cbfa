// The alarm command sender against the test alert listener.
#include "alarm/kvalarm.h"
#include "alarm/testdata/alert_listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvn::alarm::test::AlertListener;

class AlarmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvn::alarm::SetTimeoutMs(30000);
        ASSERT_EQ(alarm_init(0), 0);
    }
    void TearDown() override { kvn::alarm::SetTimeoutMs(30000); }

    // One byte more than the longest reply, for the closing zero. ReplyText stops at the first
    // zero, so leftovers of a longer earlier reply in the same buffer stay out of the comparison.
    std::string m_reply = std::string(KVALARM_REPLY_MAX + 1, '\0');
    char* Reply() { return m_reply.data(); }
    std::string ReplyText() const { return m_reply.c_str(); }
};

TEST_F(AlarmTest, VersionInitAndExit)
{
    EXPECT_EQ(alarm_version(), 107);
    EXPECT_EQ(alarm_exit(0), 0);
    // Exit leaves the library usable.
    AlertListener listener;
    ASSERT_TRUE(listener.Listening());
    EXPECT_EQ(alarm_cmd(0, "127.0.0.1", listener.Port(), "send x"), 0);
}

TEST_F(AlarmTest, EveryCommandBeforeInitGivesMinus10)
{
    // Takes back the alarm_init done by SetUp; the SetUp of the next test starts the library
    // again.
    kvn::alarm::ResetForTest();
    AlertListener listener;
    EXPECT_EQ(alarm_cmd(0, "127.0.0.1", listener.Port(), "send x"), KVALARM_ERR_NOT_INIT);
    EXPECT_EQ(alarm_cmdScan(0, "127.0.0.1", listener.Port(), "-Send x"), KVALARM_ERR_NOT_INIT);
    EXPECT_EQ(alarm_cmdEx(0, "127.0.0.1", listener.Port(), "send x", Reply()), KVALARM_ERR_NOT_INIT);
    EXPECT_EQ(ReplyText(), "-10");
    // The started check has to come before the connect: a refused call must not even open a
    // connection.
    EXPECT_EQ(listener.Connections(), 0);
}

TEST_F(AlarmTest, TextGoesAsItStandsAndTheReplyComesBack)
{
    AlertListener listener;
    listener.SetReply("rc=0 alarm accepted");
    // This text ends in a line feed and the next one does not; both must arrive unchanged, so the
    // library may neither add nor strip a line end.
    EXPECT_EQ(alarm_cmdEx(0, "localhost", listener.Port(), "send EventType=DataException|X=1\n", Reply()), 0);
    EXPECT_EQ(ReplyText(), "rc=0 alarm accepted");
    EXPECT_EQ(alarm_cmd(0, "127.0.0.1", listener.Port(), "no line end"), 0);
    ASSERT_TRUE(listener.WaitConnectionsDone(2));
    EXPECT_EQ(listener.Commands(), (std::vector<std::string>{"send EventType=DataException|X=1\n", "no line end"}));
}

TEST_F(AlarmTest, PortZeroAndNegativeUseTheDefaultPort)
{
    // The port is fixed here, so another program may hold it. The failed bind leaves Listening()
    // false and the test is skipped instead of failing.
    AlertListener listener(KVALARM_DEFAULT_PORT);
    if (!listener.Listening())
        GTEST_SKIP() << "port 5008 is taken";
    EXPECT_EQ(alarm_cmd(0, "127.0.0.1", 0, "zero"), 0);
    EXPECT_EQ(alarm_cmd(0, "127.0.0.1", -1, "minus one"), 0);
    ASSERT_TRUE(listener.WaitConnectionsDone(2));
    EXPECT_EQ(listener.Commands(), (std::vector<std::string>{"zero", "minus one"}));
}

TEST_F(AlarmTest, ScanSendsChannelAndMessageOnOneConnection)
{
    struct Case {
        const char* text;
        std::vector<std::string> commands;
    };
    // The channel value runs up to "-Send" with its blank, hence "setchannel 4 " in the first case
    // and no blank in the third. Words before the first keyword, such as "page", are dropped.
    const Case cases[] = {
        {"-Channel 4 -Send hello", {"setchannel 4 ", "send hello"}},
        {"page -Send disk full on SYS1", {"send disk full on SYS1"}},
        {"-Channel 12", {"setchannel 12"}},
        {"no keywords here", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new listener for each case, so that its counters and command list start empty.
        AlertListener listener;
        EXPECT_EQ(alarm_cmdScan(0, "127.0.0.1", listener.Port(), c.text), 0);
        ASSERT_TRUE(listener.WaitConnectionsDone(1));
        EXPECT_EQ(listener.Commands(), c.commands);
        // Two commands still share one connection, and a text without keywords connects once and
        // sends nothing.
        EXPECT_EQ(listener.Connections(), 1);
    }
}

TEST_F(AlarmTest, ListenerClosingWithoutReplyGivesZeroAndAnEmptyReply)
{
    AlertListener listener;
    // The command is recorded, then nullopt makes the listener close. The end of the stream before
    // any reply byte counts as success.
    listener.SetHandler([](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(alarm_cmdEx(0, "127.0.0.1", listener.Port(), "send x", Reply()), 0);
    EXPECT_EQ(ReplyText(), "");
}

TEST_F(AlarmTest, LongReplyIsCutToTheReplyArea)
{
    AlertListener listener;
    listener.SetReply(std::string(30000, 'r'));
    EXPECT_EQ(alarm_cmdEx(0, "127.0.0.1", listener.Port(), "query", Reply()), 0);
    // Only the bounds are checked, because 30000 bytes can arrive in pieces of varying size.
    EXPECT_GT(ReplyText().size(), 0u);
    EXPECT_LE(ReplyText().size(), static_cast<size_t>(KVALARM_REPLY_MAX));
}

TEST_F(AlarmTest, FailuresGiveTheirCodesAndSendNothing)
{
    AlertListener listener;
    // A port nobody listens on: bound, then released.
    uint16_t closedPort = 0;
    {
        AlertListener gone;
        closedPort = gone.Port();
    }
    const std::string tooLong(KVALARM_TEXT_MAX + 1, 'x');
    const std::string longest(KVALARM_TEXT_MAX, 'y');
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        const std::string text;
        int32_t rc;
        // The scan puts "send " before the text. The empty text becomes five characters and can be
        // sent, so 0; the longest text, 20479 characters, leaves no room for the prefix.
        int32_t scanRc; // of "-Send " and the text
    };
    const Case cases[] = {
        {"empty text", "127.0.0.1", listener.Port(), "", KVALARM_ERR_SEND, 0},
        {"text over the send buffer", "127.0.0.1", listener.Port(), tooLong, KVALARM_ERR_SEND, KVALARM_ERR_SEND},
        {"unknown host", "no-such-host.invalid", listener.Port(), "x", KVALARM_ERR_HOST, KVALARM_ERR_HOST},
        {"empty host", "", listener.Port(), "x", KVALARM_ERR_HOST, KVALARM_ERR_HOST},
        {"nobody listening", "127.0.0.1", closedPort, "x", KVALARM_ERR_CONNECT, KVALARM_ERR_CONNECT},
        {"longest text", "127.0.0.1", listener.Port(), longest, 0, KVALARM_ERR_SEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alarm_cmd(0, c.host, c.port, c.text.c_str()), c.rc);
        EXPECT_EQ(alarm_cmdEx(0, c.host, c.port, c.text.c_str(), Reply()), c.rc);
        // On success the buffer holds the listener's "OK", not a number.
        if (c.rc != 0) {
            EXPECT_EQ(ReplyText(), std::to_string(c.rc));
        }
        EXPECT_EQ(alarm_cmdScan(0, c.host, c.port, ("-Send " + c.text).c_str()), c.scanRc);
    }
    // Only the scan's "send " of the empty text and the longest text (twice) arrived.
    const std::vector<std::string> commands = listener.Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], "send ");
    EXPECT_EQ(commands[1], longest);
    EXPECT_EQ(commands[2], longest);
}

TEST_F(AlarmTest, SilentListenerEndsTheWaitWithMinus16)
{
    kvn::alarm::SetTimeoutMs(200);
    AlertListener listener;
    // The listener sends nothing for an empty greeting, so the wait for the greeting runs out
    // after 200 ms. The empty command list below shows that the text is not sent before a greeting
    // has come.
    listener.SetGreeting("");
    EXPECT_EQ(alarm_cmdEx(0, "127.0.0.1", listener.Port(), "send x", Reply()), KVALARM_ERR_RECEIVE);
    EXPECT_EQ(ReplyText(), "-16");
    EXPECT_TRUE(listener.Commands().empty());
}

TEST_F(AlarmTest, TraceFileLinesHaveTheTimeTheTextAndABlank)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kvalarm_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    // The log goes to the working folder, so the whole process moves to a folder of its own for
    // the calls and moves back before that folder is removed.
    std::filesystem::current_path(folder);
    AlertListener listener;
    alarm_init(KVALARM_TRACE_BOX);          // a box only: nothing written, nothing waits
    alarm_init(0);
    alarm_init(KVALARM_TRACE_FILE);
    alarm_cmd(KVALARM_TRACE_FILE | KVALARM_TRACE_BOX, "127.0.0.1", listener.Port(), "send trace");
    std::filesystem::current_path(previous);

    std::ifstream in(folder / "KvAlarm.Log");
    std::stringstream all;
    all << in.rdbuf();
    std::filesystem::remove_all(folder);
    const std::string text = all.str();
    const std::regex first("^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                           "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} "
                           "KvAlarm DLL init called version=107 \n");
    EXPECT_TRUE(std::regex_search(text, first, std::regex_constants::match_continuous)) << text;
    // The time stamp and its blank take 25 characters, so the first init text starts at 25. A
    // search from 30 skips it and would find only a second one, written by an init call without
    // the file bit.
    EXPECT_EQ(text.find("KvAlarm DLL init called", 30), std::string::npos) << "one init line only";
    EXPECT_NE(text.find(" KvAlarm DLL invoked (Cmd).\n\n type = 3\n host = 127.0.0.1\n port = "), std::string::npos);
    EXPECT_NE(text.find(" Sending:\n\nsend trace \n"), std::string::npos);
    EXPECT_NE(text.find(" Socket closed \n"), std::string::npos);
}

} // namespace
