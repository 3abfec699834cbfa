// The client's command line: switches, limits and their log lines; the
// password from the switch or the environment, never logged.
#include "client/client_command_line.h"

#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvn_test::LogCapture;

// Runs one full parse the way main would. The vector is taken by value because the program name
// has to be put in front: ParseCommandLine skips the first entry, so without it the first switch
// of a case would be lost. The entries are bare pointers, so strings built by a test must live
// until the call returns.
CClientCommandLine Parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "kvclient");
    CClientCommandLine line;
    line.ParseCommandLine(static_cast<int>(args.size()), args.data());
    return line;
}

// Clears the password variable before and after each test. Otherwise a value set in the shell, or
// left by a test that stopped early, would reach the next parse, since ParseCommandLine reads the
// environment whenever -P is absent.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(CClientCommandLine::kPasswordVariable); }
    void TearDown() override { ::unsetenv(CClientCommandLine::kPasswordVariable); }
    LogCapture m_log;
};

// Runs one table of arguments against the four text fields. An expected "" stands both for a
// switch not given and for a value that was refused, so the log line is what tells the two apart.
TEST_F(CommandLine, SwitchesTakeTheRestOfTheirArgument)
{
    // One character over each limit: 129 against kMaxHostName of 128, and 33 against
    // kMaxSessionName of 32. Both strings are named variables because the table keeps pointers
    // into them.
    const std::string longHost = "-H" + std::string(129, 'h');
    const std::string longSession = "-S" + std::string(33, 's');
    const struct {
        std::vector<const char*> args;
        std::string userId;
        std::string host;
        std::string session;
        std::string keyboard;
        std::string line; // a line that must be logged ("" for none)
    } cases[] = {
        {{"-Coper1"}, "oper1", "", "", "", "Command line argument User ID: oper1"},
        {{"/coper1"}, "oper1", "", "", "", "Command line argument User ID: oper1"},
        // The value must be in the same argument: "oper1" alone is ignored.
        {{"-C", "oper1"}, "", "", "", "", "Command line argument User ID: \r\n"},
        {{"-C12345678901234567"}, "", "", "", "", "-C User ID parameter is too long"},
        {{"-C1234567890123456"}, "1234567890123456", "", "", "", ""},
        {{"-Hhost1", "/Hhost2"}, "", "host2", "", "", "Command line argument Hostname: host1"},
        {{longHost.c_str()}, "", "", "", "", "-H Hostname parameter is too long"},
        {{"-STSO1", "-kqel3270b"}, "", "", "TSO1", "qel3270b", "Command line argument Session Name: TSO1"},
        {{longSession.c_str()}, "", "", "", "", "-S Session Name parameter is too long"},
        {{"-K123456789"}, "", "", "", "", "-K Keyboard Type parameter is too long"},
        {{"-Bx"}, "", "", "", "", "Invalid command line argument: Bx"},
        {{"-Xyz"}, "", "", "", "", "Unrecognized command line argument: Xyz"},
        {{"-NN"}, "", "", "", "", "Korvane NT does not support NetBIOS"},
        {{"-NQ"}, "", "", "", "", "-N network protocol parameter Q is invalid"},
        {{"-MX"}, "", "", "", "", "-M modem parameter X is invalid"},
        {{"oper1", "-Aanything", "-D", "-Lx"}, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The capture lasts for the whole test, so the text length before the parse marks where
        // this case starts. Without it, a line logged by an earlier case could satisfy a later
        // one.
        const size_t before = m_log.Text().size();
        const CClientCommandLine line = Parse(c.args);
        EXPECT_EQ(line.GetUserId(), c.userId);
        EXPECT_EQ(line.GetHostName(), c.host);
        EXPECT_EQ(line.GetSessionName(), c.session);
        EXPECT_EQ(line.GetKeyboardType(), c.keyboard);
        const std::string written = m_log.Text().substr(before);
        // Cases with an empty line check the fields alone; what they log is not compared.
        if (!*c.line.c_str())
            continue;
        EXPECT_NE(written.find(c.line), std::string::npos) << written;
    }
}

// Checks that the transport flags move together: -NI clears TCP/IP and sets local, -M clears
// TCP/IP and sets modem even when its option is invalid, and -NN leaves the default. Each case
// starts from a new object, so flags do not carry over from one row to the next.
TEST_F(CommandLine, TransportFlagsAndPort)
{
    // 41 digits after the option letter, one more than kMaxPhoneNumber: the number is refused, but
    // the modem flag is still expected.
    const std::string longPhone = "-MP" + std::string(41, '9');
    const struct {
        std::vector<const char*> args;
        bool tcpip, local, modem, noDial, dump;
        int32_t port;
        std::string phone;
    } cases[] = {
        {{}, true, false, false, false, false, 0, ""},
        {{"-NI"}, false, true, false, false, false, 0, ""},
        {{"-NIPC"}, false, true, false, false, false, 0, ""},
        {{"-N"}, true, false, false, false, false, 0, ""},
        {{"-ni"}, true, false, false, false, false, 0, ""},
        {{"-NT", "-NN"}, true, false, false, false, false, 0, ""},
        {{"-MN"}, false, false, true, true, false, 0, ""},
        {{"-MP5551234"}, false, false, true, false, false, 0, "5551234"},
        {{longPhone.c_str()}, false, false, true, false, false, 0, ""},
        {{"-MZ"}, false, false, true, false, false, 0, ""},
        {{"-b", "-O2000"}, true, false, false, false, true, 2000, ""},
        {{"-O2000", "-O123456789"}, true, false, false, false, false, 2000, ""},
        {{"-O-5"}, true, false, false, false, false, -5, ""},
    };
    for (const auto& c : cases) {
        // The first case has no arguments, and front() on an empty vector is undefined, so it gets
        // a label of its own.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const CClientCommandLine line = Parse(c.args);
        EXPECT_EQ(line.IsTcpip(), c.tcpip);
        EXPECT_EQ(line.IsLocal(), c.local);
        EXPECT_EQ(line.IsModem(), c.modem);
        EXPECT_EQ(line.IsModemNoDial(), c.noDial);
        EXPECT_EQ(line.IsBufferDump(), c.dump);
        EXPECT_EQ(line.GetPort(), c.port);
        EXPECT_EQ(line.GetPhoneNumber(), c.phone);
    }
}

// Port 0 is stored and logged like other values and only then reported, so both lines are
// expected, in that order.
TEST_F(CommandLine, PortZeroIsLoggedThenCalledInvalid)
{
    Parse({"-O0"});
    const std::string text = m_log.Text();
    // The line end is part of the search text, so that 0 has to be the whole number.
    const size_t taken = text.find("Command line argument Port Number: 0\r\n");
    const size_t invalid = text.find("-O Port Number parameter is invalid");
    ASSERT_NE(taken, std::string::npos) << text;
    ASSERT_NE(invalid, std::string::npos) << text;
    EXPECT_LT(taken, invalid);

    // Too long leaves the port at 0, which is invalid as well.
    Parse({"-O123456789"});
    EXPECT_EQ(m_log.Count("-O Port Number parameter is too long"), 1u);
    // The capture covers both parses: -O0 and the overlong value each add one invalid line, while
    // the length line comes from the second parse alone.
    EXPECT_EQ(m_log.Count("-O Port Number parameter is invalid"), 2u);
}

// Follows the password from both sources, at and just over the limit, then searches the whole
// captured log for every value used.
TEST_F(CommandLine, PasswordFromSwitchOrEnvironmentIsNeverLogged)
{
    const std::string secret = "Zq7secretW";
    // Kept in a variable because Parse receives just the pointer from c_str().
    const std::string secretArg = "-P" + secret;
    EXPECT_EQ(Parse({"-Coper1", secretArg.c_str()}).GetPassword(), secret);

    // The environment serves when -P is absent, and is cleared once read.
    ::setenv(CClientCommandLine::kPasswordVariable, "Env9Pass", 1);
    EXPECT_EQ(Parse({}).GetPassword(), "Env9Pass");
    EXPECT_EQ(std::getenv(CClientCommandLine::kPasswordVariable), nullptr);

    // -P wins over the environment, which is cleared all the same.
    ::setenv(CClientCommandLine::kPasswordVariable, "Env9Pass", 1);
    EXPECT_EQ(Parse({"/pSwitch1"}).GetPassword(), "Switch1");
    EXPECT_EQ(std::getenv(CClientCommandLine::kPasswordVariable), nullptr);

    // Up to 32 characters, as long as the user dialog lets a password be,
    // from either source; longer ones are refused.
    const std::string fullArg = "-P" + std::string(32, 'F');
    EXPECT_EQ(Parse({fullArg.c_str()}).GetPassword(), std::string(32, 'F'));
    ::setenv(CClientCommandLine::kPasswordVariable, std::string(32, 'G').c_str(), 1);
    EXPECT_EQ(Parse({}).GetPassword(), std::string(32, 'G'));
    // Neither 32-character password may have been refused. This must be checked before the
    // 33-character ones below add their lines.
    EXPECT_EQ(m_log.Count("-P Password parameter is too long"), 0u);
    const std::string longArg = "-P" + std::string(33, 'L');
    EXPECT_EQ(Parse({longArg.c_str()}).GetPassword(), "");
    ::setenv(CClientCommandLine::kPasswordVariable, std::string(33, 'E').c_str(), 1);
    EXPECT_EQ(Parse({}).GetPassword(), "");
    // One refusal from the switch and one from the environment, which share the same text.
    EXPECT_EQ(m_log.Count("-P Password parameter is too long"), 2u);

    const std::string text = m_log.Text();
    // The refused passwords are in the list too, since a refusal line must not show the value
    // either.
    for (const std::string& value : {secret, std::string("Env9Pass"), std::string("Switch1"), std::string(32, 'F'),
                                     std::string(32, 'G'), std::string(33, 'L'), std::string(33, 'E')}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(text.find(value), std::string::npos);
    }
    // Guards the loop above: with an empty capture, every search for a password would pass without
    // proving anything.
    EXPECT_NE(text.find("oper1"), std::string::npos); // the log did capture the parse
}

} // namespace
