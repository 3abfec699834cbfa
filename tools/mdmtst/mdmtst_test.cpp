// KVMDMTST: its switches and paragraphs, and the program over the simulated
// telephony layer: the information mode, the capability document, and the
// link test between a master and a slave (the program twice, or the test
// as the slave on the master's line).
#include "tools/mdmtst/mdmtst.h"
#include "tools/mdmtst/mdmtst_comm.h"

#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

using kvn::mdmtst::MdmTstSettings;
using kvn::mdmtst::ParseMdmTstArgs;

// Each case is parsed twice over in effect: the return value says whether the program may go on
// (0) or has to stop (1), and the settings show what the switches left. Switches are matched
// without regard to case, and the role is kept in capitals without its slash.
TEST(MdmTstArgsTest, Switches)
{
    // The expected result for one command line. The count stands for both readCount and
    // writeCount, since /dcount= sets the two together.
    struct Case {
        std::vector<std::string> args;
        int width;
        int count;
        std::string role;
    };
    // The first row gives the defaults: width 74, count 5, no role. /ll80 leaves the width at 74,
    // while both /LL0 and /ll6 give 1024, so a small width such as 6 ends up the same as 0.
    const Case cases[] = {
        {{}, 74, 5, ""},
        {{"/ll80"}, 74, 5, ""},
        {{"/LL0"}, 1024, 5, ""},
        {{"/ll6"}, 1024, 5, ""},
        {{"/dcount=12", "/DOC"}, 74, 12, "DOC"},
        {{"/Master", "/nocheck"}, 74, 5, "MASTER"},
        {{"/atdoc", "/com3"}, 74, 5, "ATDOC"},
    };
    for (const Case& c : cases) {
        // The row without switches has no args[0] to name it by, so it gets a label of its own.
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
        // New settings for each row, because a role left by one row would still be there when the
        // next is parsed.
        MdmTstSettings settings;
        std::vector<std::string> messages;
        EXPECT_EQ(ParseMdmTstArgs(c.args, settings, messages), 0);
        EXPECT_EQ(settings.lineWidth, c.width);
        EXPECT_EQ(settings.readCount, c.count);
        EXPECT_EQ(settings.writeCount, c.count);
        EXPECT_EQ(settings.role, c.role);
    }
    MdmTstSettings settings;
    std::vector<std::string> messages;
    // The port name is stored as typed, in small letters and without the slash, unlike the role.
    EXPECT_EQ(ParseMdmTstArgs({"/atdoc", "/com3", "/nocheck"}, settings, messages), 0);
    EXPECT_EQ(settings.comPort, "com3");
    EXPECT_FALSE(settings.check);

    // Only the messages are emptied here; the settings still carry the role and port of the call
    // above. A count of 0 is replaced by 5 with a message but is no error, and the messages come
    // in the order of the switches.
    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/dcount=0", "/debug"}, settings, messages), 0);
    EXPECT_EQ(settings.readCount, 5);
    EXPECT_EQ(messages, (std::vector<std::string>{"/dcount= switch value error, set to 5.", "/debug switch activated"}));

    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/lmaster"}, settings, messages), 1);
    // This has to stop the test when it fails, since the next two lines index the messages.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Command line switch [/lmaster] is not supported.");
    EXPECT_EQ(messages[1], "Command line switches include:");

    // The conflict between two valid switches is an error as well. Only the last message is
    // compared, so earlier ones would not disturb the check.
    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/master", "/slave"}, settings, messages), 1);
    EXPECT_EQ(messages.back(), "A workstation cannot be both master and slave, cannot continue!");
}

TEST(MdmTstArgsTest, ParagraphsWrapAtTheLastBlank)
{
    // The first line is indented by five blanks and the following ones by seven. With width 8 the
    // 7 characters of "aaa bbb" stay together, while "ccc" and "ddd" each get a line of their own.
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("aaa bbb ccc ddd", 8),
              (std::vector<std::string>{"     aaa bbb", "       ccc", "       ddd"}));
    // A first word longer than the width is not cut. Here it has 12 characters against a width of
    // 5, and the rest of the text stays on the same line.
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("abcdefghijkl mn", 5),
              (std::vector<std::string>{"     abcdefghijkl mn"}));
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("short", 1024), (std::vector<std::string>{"     short"}));
    EXPECT_EQ(kvn::mdmtst::LineErrorName(0x80000049), "LINEERR_OPERATIONUNAVAIL");
    // A code without a name gives an empty string, not the number as text.
    EXPECT_EQ(kvn::mdmtst::LineErrorName(0x80000999), "");
}

// The program beside the simulated layer in a folder of the test's.
class MdmTstProgramTest : public ::testing::Test {
protected:
    // The program looks for the telephony library in its own folder, so both are copied side by
    // side. Each test has its own folder, so lines and trace files do not mix between tests. The
    // environment variable is set in the test process for the programs started from it.
    void SetUp() override
    {
        m_program = m_folder.Path() / "KVMDMTST";
        fs::copy_file(KVMDMTST_PATH, m_program);
        fs::copy_file(KVN_TELSIM_LIBRARY, m_folder.Path() / "libkvtelsim.so");
        m_lines = m_folder.Path() / "lines";
        fs::create_directories(m_lines);
        ::setenv("KVN_TELSIM_DIR", m_lines.c_str(), 1);
    }
    // The variable belongs to the whole test process, so it is taken away again before tests that
    // do not use this fixture.
    void TearDown() override { ::unsetenv("KVN_TELSIM_DIR"); }

    // Replaces the whole list of lines. The stream is a temporary and is closed at the end of the
    // statement, so the text is in the file before a program is started.
    void Lines(const std::string& text) { std::ofstream(m_lines / "lines.txt") << text; }

    // Runs the program to its end. The answers come from a file, so a question beyond the last
    // answer meets the end of the input. Both files are written anew by each call, so a program
    // running at the same time needs files of its own.
    tooltest::ToolRun Run(const std::vector<std::string>& args, const std::string& input = {})
    {
        const fs::path in = m_folder.Path() / "input.txt";
        std::ofstream(in) << input;
        const fs::path out = m_folder.Path() / "tool.out";
        return tooltest::FinishTool(tooltest::StartTool(m_program, args, m_folder.Path(), out, in), out);
    }

    tooltest::TempFolder m_folder{"kvmdmtst-test"};
    fs::path m_program;
    fs::path m_lines;
};

TEST_F(MdmTstProgramTest, InformationModeJudgesEachDevice)
{
    // After the number come the bearer modes, the media modes and the line features, then the
    // name. The two lines differ only in the bearer modes: 0x1 is voice, and 0x10 does not contain
    // that bit.
    Lines("line 100 0x1 0x10 0x8 Modem One\nline 200 0x10 0x10 0x8 Modem Two\n");
    const auto run = Run({});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    // rfind with position 0 can match only at the very start, so this checks what the output
    // begins with.
    EXPECT_EQ(out.rfind("KVMDMTST TAPI Information Utility for KV100\nKorvane on Windows/NT Test Utility\n", 0), 0u);
    // Name, reason and verdict are compared as one string, so the refusal has to belong to this
    // device and not merely appear somewhere.
    EXPECT_NE(out.find("LineName = Modem Two\nDevice does not support required mode LINEBEARER - voice\n"
                       "This device is NOT supported for Korvane NT Data Communications\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LineName = Modem One\n"), std::string::npos);
    EXPECT_NE(out.find("This device is supported for Korvane NT Data Communications\n"), std::string::npos);
    EXPECT_NE(out.find("Of the 2 TAPI devices, 1 will work on Korvane on Windows NT\n"), std::string::npos);
    // The trace file holds what the console showed.
    const std::string trace = kvntest::ReadWholeFile(m_folder.Path() / "_TAPITrace.TXT");
    // Without a role the trace file's name has no prefix; the tests below find DOC_, MASTER_,
    // SLAVE_ and ATDOC_ in front of it.
    EXPECT_NE(trace.find("Of the 2 TAPI devices, 1 will work on Korvane on Windows NT\n"), std::string::npos);

    // A system without devices is a valid result: the run ends with 0 and still prints the closing
    // count.
    Lines("");
    const auto none = Run({"/ll0"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.output.find("Your system reports that no TAPI devices are installed.\nThis system cannot "
                               "communicate with Korvane NT Server or Client\n"),
              std::string::npos);
    EXPECT_NE(none.output.find("Of the 0 TAPI devices, 0 will work on Korvane on Windows NT\n"), std::string::npos);
}

TEST_F(MdmTstProgramTest, DocumentReadsLargeCapabilitiesAgain)
{
    Lines("line 100 0x11 0x14 0x8 Modem One\nneedmore 100 400\n");
    const auto run = Run({"/doc", "/ll40"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The first read of 256 bytes was too small: the second had the size
    // needed.
    const size_t at = run.output.find("   dwTotalSize = ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // The 17 is the length of "   dwTotalSize = ": three blanks, eleven letters and " = ". stoul
    // then reads the digits and stops at the line end.
    EXPECT_GT(std::stoul(run.output.substr(at + 17)), 256u);
    // /ll40 makes the explanations break at a blank, with the continuation indented by two more
    // blanks than the first line.
    EXPECT_NE(run.output.find("   Bearer Modes Supported\n     LINEBEARERMODE_VOICE = A regular\n       3.1 kHz analog voice-grade\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("     LINEMEDIAMODE_DATAMODEM = A data\n       modem session on the call.\n"),
              std::string::npos);
    // The document indents the verdict by three blanks, which the information mode does not.
    EXPECT_NE(run.output.find("   This device is supported for Korvane NT Data Communications\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(m_folder.Path() / "DOC_TAPITrace.TXT"));
}

TEST_F(MdmTstProgramTest, UnsupportedSwitchesEndTheRun)
{
    const auto run = Run({"/lmaster"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output.rfind("Command line switch [/lmaster] is not supported.\nCommand line switches include:\n", 0),
              0u);
    // The whole output is compared here: the conflict prints its one message, without the list of
    // switches and without starting a station.
    const auto both = Run({"/master", "/slave"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_EQ(both.output, "A workstation cannot be both master and slave, cannot continue!\n");
    // A wrong count does not end the run. Its messages come before all other output, and the
    // program goes on with 5. This test writes no lines.txt, and the information mode still ends
    // with 0.
    const auto dcount = Run({"/dcount=0", "/debug", "/ll80"});
    EXPECT_EQ(dcount.exitCode, 0);
    EXPECT_EQ(dcount.output.rfind("/dcount= switch value error, set to 5.\n/debug switch activated\n", 0), 0u);
    EXPECT_NE(dcount.output.find("Debug activated, count = 5\n"), std::string::npos);
}

// Counts the places where the text starts, overlapping ones included, as the search goes on one
// character further: "aa" is found twice in "aaa". The strings looked for in these tests cannot
// overlap themselves, so for them it is the plain number.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(MdmTstProgramTest, MasterAndSlaveExchangeAHundredBlocks)
{
    // Both programs read the same list, so each is offered both lines and has to choose its own
    // through its answers.
    Lines("line 100 0x1 0x10 0x8 Master Modem\nline 200 0x1 0x10 0x8 Slave Modem\n");
    const fs::path masterIn = m_folder.Path() / "master.in";
    // The master needs its own input and output files, because Run() writes input.txt and tool.out
    // for the slave while the master is still running.
    std::ofstream(masterIn) << "y\n";
    const fs::path masterOut = m_folder.Path() / "master.out";
    const pid_t master = tooltest::StartTool(m_program, {"/master"}, m_folder.Path(), masterOut, masterIn);
    ASSERT_GT(master, 0);
    // The slave may call only when the master is listening, otherwise its first call would find
    // nobody and the counts below would change.
    ASSERT_TRUE(kvntest::WaitForFileText(masterOut, "Station waiting for call.", std::chrono::seconds(30)));
    // The answers in order: "n" refuses the first device, which is the master's line, "y" takes
    // the second, then the number to call and the confirmation.
    const auto slave = Run({"/slave"}, "n\ny\n100\ny\n");
    const auto masterRun = tooltest::FinishTool(master, masterOut);
    EXPECT_EQ(slave.exitCode, 0) << slave.output;
    EXPECT_EQ(masterRun.exitCode, 0) << masterRun.output;
    // 100 numbered blocks and the closing "Last Block - OK" make 101.
    EXPECT_EQ(Count(masterRun.output, " - OK\n"), 101u) << masterRun.output;
    EXPECT_NE(masterRun.output.find("Block ID 001 - OK\n"), std::string::npos);
    EXPECT_NE(masterRun.output.find("Block ID 100 - OK\nLast Block - OK\nEffective baud rate is "), std::string::npos);
    // Once for the slave's sign-on and once for the echo of the master's own sign-on.
    EXPECT_EQ(Count(masterRun.output, "Data received CORRECTLY from Slave"), 2u);
    EXPECT_NE(slave.output.find("You have 1 devices left to choose."), std::string::npos);
    // The slave counts the closing block as well, so its last number is 101 where the master shows
    // 100.
    EXPECT_NE(slave.output.find("Processing Block 101\n"), std::string::npos);
    EXPECT_NE(slave.output.find("SLAVESTATION Shutdown complete!"), std::string::npos);
    // Both programs run in the same folder; the role in front of the name keeps their trace files
    // apart.
    EXPECT_TRUE(fs::exists(m_folder.Path() / "MASTER_TAPITrace.TXT"));
    EXPECT_TRUE(fs::exists(m_folder.Path() / "SLAVE_TAPITrace.TXT"));
}

TEST_F(MdmTstProgramTest, OneAlteredEchoIsOneError)
{
    Lines("line 100 0x1 0x10 0x8 Master Modem\n");
    const fs::path masterIn = m_folder.Path() / "master.in";
    std::ofstream(masterIn) << "y\n";
    const fs::path masterOut = m_folder.Path() / "master.out";
    const pid_t master = tooltest::StartTool(m_program, {"/master"}, m_folder.Path(), masterOut, masterIn);
    ASSERT_GT(master, 0);
    ASSERT_TRUE(kvntest::WaitForFileText(masterOut, "Station waiting for call.", std::chrono::seconds(30)));
    // The test calls the master's line itself and plays the slave.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (m_lines / "100.line").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads exactly n bytes, as a stream may deliver a block in pieces. It gives back less when
    // nothing comes for 30 seconds or the line is closed, so the callers have to look at the size
    // or the content.
    auto readN = [&](size_t n) {
        std::string data;
        char buffer[2048];
        while (data.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            // Never asks for more than is still missing, so bytes of the next message stay in the
            // socket for the next call.
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    };
    // MSG_NOSIGNAL turns a closed line into a failed send instead of a signal that would end the
    // test process. The ASSERT leaves only this lambda; the test itself goes on with the failure
    // recorded.
    auto write = [&](const std::string& data) {
        ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    };
    // An answered call begins with the single byte "A", which has to be taken off the line before
    // the sign-on is exchanged.
    ASSERT_EQ(readN(1), "A");
    // The last letter is wrong on purpose, but the length of 21 is right, so the master can read
    // it whole. It reports the difference and continues.
    write("TAPITST-CONNECT-SLAVX");
    // 22 is the length of the master's sign-on, one more than the slave's; it has to be sent back
    // unchanged.
    const std::string signOn = readN(22);
    ASSERT_EQ(signOn, "TAPITST-CONNECT-MASTER");
    write(signOn);
    // 100 blocks and the closing one. The master waits for each echo, so every block has to be
    // answered before the next is read.
    for (int id = 1; id <= 101; ++id) {
        std::string block = readN(1000);
        ASSERT_EQ(block.size(), 1000u) << id;
        // The length is given because the text is binary. The first two bytes are both 1, as in
        // the pattern TestBlock() builds.
        if (id == 1)
            EXPECT_EQ(block.substr(0, 4), std::string("\x01\x01\x02\x03", 4));
        // One byte changed and the length kept, so the master finds a wrong block and not a short
        // one. In the pattern of TestBlock() byte 500 is 500 - 255 = 245, while 'x' is 120, so it
        // is a real change.
        if (id == 7)
            block[500] = 'x';
        write(block);
    }
    // The master is waited for before the socket is closed, so it does not see a hang-up during
    // its last steps.
    const auto run = tooltest::FinishTool(master, masterOut);
    ::close(fd);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The first line is the altered sign-on, the second the correct echo of the master's own; an
    // altered sign-on does not end the test.
    EXPECT_NE(run.output.find("Data received INCORRECTLY from Slave\nData received CORRECTLY from Slave\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Block ID 007 - ERROR\n"), std::string::npos);
    // One altered echo out of 101 blocks leaves 100 good ones, so an error does not carry over to
    // the blocks after it.
    EXPECT_EQ(Count(run.output, " - ERROR\n"), 1u);
    EXPECT_EQ(Count(run.output, " - OK\n"), 100u);
}

} // namespace

namespace {

TEST_F(MdmTstProgramTest, AtCommandsAreDocumentedPageByPage)
{
    // The modem is played by a Python script; without an interpreter the test is skipped and does
    // not fail.
    if (::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    Lines("line 100 0x1 0x10 0x8 Fake Modem\n");
    // An installation: the program in bin, the client profile naming the
    // line behind COM3.
    const fs::path inst = m_folder.Path() / "inst";
    for (const char* sub : {"bin", "config", "logs"})
        fs::create_directories(inst / sub);
    fs::copy_file(m_program, inst / "bin" / "KVMDMTST");
    // The library is needed again here, because it is looked for beside the program that runs,
    // which is now the copy in bin.
    fs::copy_file(m_folder.Path() / "libkvtelsim.so", inst / "bin" / "libkvtelsim.so");
    const fs::path ptyName = m_folder.Path() / "pty.name";
    const fs::path modemOut = m_folder.Path() / "modem.out";
    // Only started, not waited for: the script has to stay alive beside the program until it is
    // ended below.
    pid_t modem = tooltest::StartTool("/usr/bin/env", {"python3", KVN_FAKE_MODEM, ptyName.string()},
                                      m_folder.Path(), modemOut);
    ASSERT_GT(modem, 0);
    // Waits up to 3000 times 10 ms, that is 30 seconds, for the file with the terminal's name.
    for (int i = 0; i < 3000 && !fs::exists(ptyName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string pty = kvntest::ReadWholeFile(ptyName);
    ASSERT_FALSE(pty.empty()) << kvntest::ReadWholeFile(modemOut);
    // Written only now, since the terminal's name is not known before the modem runs, and before
    // the program starts, which looks up COM3 here.
    std::ofstream(inst / "config" / "kvcliprf.txt") << "SERIAL_PORT_DEVICE 3::" << pty << "\n";

    const fs::path in = m_folder.Path() / "at.in";
    std::ofstream(in) << "y\n";
    const fs::path out = m_folder.Path() / "at.out";
    // The program runs with bin as its working folder, and the document and the trace file are
    // looked for there.
    const auto run =
        tooltest::FinishTool(tooltest::StartTool(inst / "bin" / "KVMDMTST", {"/atdoc", "/COM3"}, inst / "bin", out, in),
                             out);
    kvntest::KillProgram(modem);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string doc = kvntest::ReadWholeFile(inst / "bin" / "ModemDoc.txt");
    // The title is the device's name as it stands in lines.txt.
    EXPECT_EQ(doc.rfind("// ******************************************************\n// *** Fake Modem\n", 0), 0u) << doc;
    // The doubled sign in "&& Commands" is the text as it stands in the document.
    for (const char* section : {"// AT - Basic AT command\n", "// AT$ - Help - Command Summary\n",
                                "// ATD$ - Help - Dial Commands\n", "// AT&$ - Help - && Commands\n",
                                "// ATS$ - Help - S Register content\n", "// ATI0 - Product Code\n",
                                "// ATI3 - Product ID Code\n", "// ATI4 - Current Modem Settings\n",
                                "// ATI7 - Product Configuration\n"})
        EXPECT_NE(doc.find(section), std::string::npos) << section << doc;
    // The first page without its prompt, then the page the line end asked for.
    EXPECT_NE(doc.find("HELP PAGE ONE\nA  Answer\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("HELP PAGE TWO\nZ  Reset\nOK\n"), std::string::npos) << doc;
    // The prompt between the pages must not get into the document at all.
    EXPECT_EQ(doc.find("Strike a key"), std::string::npos);
    EXPECT_NE(doc.find("Fake Modem 1.0\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(inst / "bin" / "ATDOC_TAPITrace.TXT"));
    // The port's state as the tty reports it, then our mask and time-outs.
    EXPECT_NE(run.output.find("AtCommand Processor started on COM3\nCOM Port Attributes.\nBaudRate = "),
              std::string::npos)
        << run.output;
    // The mask is still empty at this point; it is printed before the program sets its own, which
    // the next check finds.
    EXPECT_NE(run.output.find("ByteSize = 8\nParity   = NOPARITY\nStopBits = ONESTOPBIT\nDefault COM Event Mask []\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("Default fAbortOnError is FALSE\n"
                              "New COM Event Mask is [ EV_BREAK EV_CTS EV_DSR EV_ERR EV_RLSD EV_RXFLAG]\n"
                              "New Timeout values are:\n  ReadIntervalTimeout         = 250\n"),
              std::string::npos);
}

} // namespace

namespace {

TEST_F(MdmTstProgramTest, SlaveRedialsThenAsksTheOperator)
{
    Lines("line 200 0x1 0x10 0x8 Slave Modem\nnoanswer 100\n");
    // The number, two immediate redials, then the question: an unknown
    // answer, a retry (two more redials and the question again), quit.
    const auto run = Run({"/slave"}, "y\n100\ny\nx\nr\nq\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Three calls lead to the first question. "x" only brings the question again, "r" makes three
    // more calls and leads to the third question, and "q" ends it: 6 calls and 3 questions.
    EXPECT_EQ(Count(run.output, "SLAVE Station calling Master Station at 100."), 6u) << run.output;
    EXPECT_EQ(Count(run.output, "Have called Master at 100 without connection"), 3u) << run.output;
    // An unknown answer is repeated in the brackets and the choices are shown again.
    EXPECT_NE(run.output.find("?[x], Enter r=retry, q=quit"), std::string::npos);
    EXPECT_NE(run.output.find("SLAVESTATION Shutdown complete!"), std::string::npos);
}

} // namespace

namespace {

TEST_F(MdmTstProgramTest, MissingLineLibraryEndsTheInformationMode)
{
    // No lines are written, because without the library no call gets as far as the simulated
    // layer. The program itself starts all the same, since the library is loaded only at the first
    // call.
    fs::remove(m_folder.Path() / "libkvtelsim.so");
    const auto run = Run({});
    EXPECT_EQ(run.exitCode, 1);
    // The very first telephony call reports the missing library by the name of its error, and the
    // mode ends with 1 instead of reporting zero devices.
    EXPECT_NE(run.output.find("lineInitialize failed : lrc value = LINEERR_OPERATIONUNAVAIL\nError Exit Processing!\n"),
              std::string::npos)
        << run.output;
}

} // namespace

namespace {

using kvn::mdmtst::CommState;

// The settings written into a tty's termios read back the same; a format a
// line cannot take is refused and changes nothing. A pseudo-terminal keeps
// the rate and stop bits (it is always 8 bits without parity).
TEST(MdmTstCommTest, TtySettingsRoundTrip)
{
    // Parity and stop bits use the Windows numbers: parity 0 to 4 is none, odd, even, mark and
    // space; stop bits 0 is one, 1 is one and a half, 2 is two.
    struct Case {
        uint32_t rate;
        int size, parity, stop;
    };
    auto state = [](const Case& c) {
        CommState s;
        s.baudRate = c.rate;
        s.byteSize = c.size;
        s.parity = c.parity;
        s.stopBits = c.stop;
        return s;
    };
    // Together the rows cover the sizes 5 to 8, all five parities and both one and two stop bits.
    const Case good[] = {{9600, 8, 0, 0}, {19200, 7, 2, 2}, {2400, 7, 1, 0}, {115200, 8, 3, 0}, {300, 5, 4, 2},
                         {57600, 6, 0, 2}};
    for (const Case& c : good) {
        SCOPED_TRACE(c.rate);
        // Starts from zero in each turn, so no flag of the row before can make a missing one look
        // right.
        termios tio{};
        ASSERT_TRUE(kvn::mdmtst::TermiosFromCommState(state(c), &tio));
        CommState got;
        kvn::mdmtst::CommStateFromTermios(tio, &got);
        EXPECT_EQ(got.baudRate, c.rate);
        EXPECT_EQ(got.byteSize, c.size);
        EXPECT_EQ(got.parity, c.parity);
        EXPECT_EQ(got.stopBits, c.stop);
    }
    // Each row has one value that cannot be taken, in this order: the rate, the size, the parity,
    // and one and a half stop bits.
    for (const Case& c : {Case{12345, 8, 0, 0}, Case{9600, 9, 0, 0}, Case{9600, 8, 5, 0}, Case{9600, 8, 0, 1}}) {
        termios tio{};
        // Filled with known flags first, so that a refusal which had already written part of the
        // settings would show.
        tio.c_cflag = CS7 | PARENB;
        EXPECT_FALSE(kvn::mdmtst::TermiosFromCommState(state(c), &tio)) << c.rate << " " << c.size << " " << c.parity;
        EXPECT_EQ(tio.c_cflag, tcflag_t(CS7 | PARENB));
    }

    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt have to come before the other end is opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    // Only 8 bits without parity can be tried here. The second row also sets the state the check
    // after the refused rate relies on: 19200.
    for (const Case& c : {Case{9600, 8, 0, 0}, Case{19200, 8, 0, 2}}) {
        ASSERT_TRUE(kvn::mdmtst::SetCommState(tty, state(c)));
        CommState got;
        ASSERT_TRUE(kvn::mdmtst::GetCommState(tty, 0, &got));
        EXPECT_EQ(got.baudRate, c.rate);
        EXPECT_EQ(got.stopBits, c.stop);
    }
    EXPECT_FALSE(kvn::mdmtst::SetCommState(tty, state({12345, 8, 0, 0})));
    CommState kept;
    ASSERT_TRUE(kvn::mdmtst::GetCommState(tty, 0, &kept));
    // The rate of the loop's last row, so the refused call has not touched the tty.
    EXPECT_EQ(kept.baudRate, 19200u);
    ::close(tty);
    ::close(master);
}

// A channel that is no tty reports its line's rate, 8N1, and the event
// mask and time-outs the program keeps for it; a closed one fails.
TEST(MdmTstCommTest, PrintedStateOfAChannel)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The mask and time-outs are kept under the descriptor's number. The bits are printed in a
    // fixed order inside the brackets.
    kvn::mdmtst::SetCommMask(pair[0], kvn::mdmtst::kEvCts | kvn::mdmtst::kEvRing | kvn::mdmtst::kEvTxEmpty);
    kvn::mdmtst::CommTimeouts timeouts;
    // Only two of the five time-outs are set, so a value printed under the wrong name would show.
    timeouts.readTotalConstant = 40;
    timeouts.writeTotalMultiplier = 3;
    kvn::mdmtst::SetCommTimeouts(pair[0], timeouts);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(kvn::mdmtst::MdmTstPrintCommState(pair[0], "COM2", 57600), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The whole text is compared, blanks included. The rate is the one handed in, as a socket has
    // none to report.
    EXPECT_EQ(out, "COM Port Attributes.\n"
                   "BaudRate = 57600\n"
                   "ByteSize = 8\n"
                   "Parity   = NOPARITY\n"
                   "StopBits = ONESTOPBIT\n"
                   "Default COM Event Mask [ EV_CTS EV_RING EV_TXEMPTY]\n"
                   "Default COM Timeout values:\n"
                   "  ReadIntervalTimeout         = 0\n"
                   "  ReadTotalTimeoutMultiplier  = 0\n"
                   "  ReadTotalTimeoutConstant    = 40\n"
                   "  WriteTotalTimeoutMultiplier = 3\n"
                   "  WriteTotalTimeoutConstant   = 0\n"
                   "Default EofChar is 0x0\n"
                   "Default EvtChar is 0x0\n"
                   "Default fAbortOnError is FALSE\n");
    // What was kept goes with the descriptor.
    kvn::mdmtst::ForgetCommPort(pair[0]);
    // The system gives out descriptor numbers again after a close, so a later channel could
    // otherwise find the mask of this one.
    EXPECT_EQ(kvn::mdmtst::GetCommMask(pair[0]), 0u);
    ::close(pair[0]);
    ::close(pair[1]);
    ::testing::internal::CaptureStdout();
    // A failure answers 1 and prints its message first; no attributes may follow.
    EXPECT_EQ(kvn::mdmtst::MdmTstPrintCommState(-1, "COM2", 57600), 1);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("GetCommState failed for COM2, cannot continue\n", 0), 0u) << out;
    EXPECT_EQ(out.find("COM Port Attributes."), std::string::npos);
}

// Every member of the telephony layout, in its order, with the dial
// parameters' groups where they stand in it.
TEST_F(MdmTstProgramTest, DocumentListsEveryMemberInOrder)
{
    Lines("line 100 0x11 0x14 0x8 Modem One\n");
    // /ll0 sets the width to 1024, so the searched texts are not split by a line break.
    const auto run = Run({"/doc", "/ll0"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Values that depend on the layout, such as sizes and offsets, are left open. The others
    // follow from the line above: 0x11 is voice and alternate speech/data, 0x14 is interactive
    // voice and data modem, and the name's size of 10 is nine characters and the closing zero.
    const char* const members[] = {
        "dwTotalSize = ", "dwNeededSize = ", "dwUsedSize = ", "dwProviderInfoSize = 0", "dwProviderInfoOffset = 0x0",
        "Provider Information []", "dwSwitchInfoSize = 0", "dwSwitchInfoOffset = 0x0", "Switch Information []",
        "dwPermanentLineID = 0x1", "dwLineNameSize = 10", "dwLineNameOffset = 0x", "Line Name [Modem One]",
        "dwStringFormat = 1", "dwAddressModes = 1", "LINEADDRESSMODE_ADDRESSID = ", "dwNumAddresses = 1",
        "dwBearerModes = 0x11", "Bearer Modes Supported", "LINEBEARERMODE_VOICE = ",
        "LINEBEARERMODE_ALTSPEECHDATA = ", "dwMaxRate= 57600 bits per second", "dwMediaModes = 0x14",
        "LINEMEDIAMODE_INTERACTIVEVOICE = ", "LINEMEDIAMODE_DATAMODEM = ", "dwGenerateToneModes = 0",
        "dwGenerateToneMaxNumFreq = 0", "dwGenerateDigitModes = 0x0", "dwMonitorToneMaxNumFreq = 0",
        "dwMonitorToneMaxNumEntries = 0", "dwMonitorDigitModes = 0x0", "dwGatherMaxTimeout = 0",
        "dwMedCtlDigitMaxListSize = 0", "dwMedCtlMediaMaxListSize = 0", "dwMedCtlToneMaxListSize = 0",
        "dwMedCtlCallStateMaxListSize = 0", "dwDevCapFlags = 0", "dwMaxNumActiveCalls = 1", "dwAnswerMode = 0x0",
        "dwRingModes = 0", "dwLineStates = 0x0", "dwUUIAcceptSize = 0", "dwUUIAnswerSize = 0",
        "dwUUIMakeCallSize = 0", "dwUUIDropSize = 0", "dwUUISendUserUserInfoSize = 0", "dwUUICallInfoSize = 0",
        "MinDialParams - Minimum Dial Parameters in milliseconds.", "Duration for a pause ...    0 milliseconds.",
        "Duration for a wait ....    0 milliseconds.", "MaxDialParams - Maximum Dial Parameters in milliseconds.",
        "Duration for a wait  ...    0 milliseconds.",
        "DefaultDialParams - Default Dial Parameters in milliseconds.", "Time between digits ....    0 milliseconds.",
        "Duration for a digit ...    0 milliseconds.", "Duration for a wait  ...    0 milliseconds.",
        "dwNumTerminals = 0", "dwTerminalCapsSize = 0", "dwTerminalCapsOffset = 0x0",
        "dwTerminalTextEntrySize = 0", "dwTerminalTextSize = 0", "dwTerminalTextOffset = 0x0",
        "dwDevSpecificSize = 0", "dwDevSpecificOffset = 0x0", "dwLineFeatures = 0x8", "LINEFEATURE_MAKECALL = ",
        "LineName = Modem One"};
    // Each search starts just behind the start of the last match. That enforces the order, and a
    // text that occurs twice, like the wait of the maximum and default groups, has to be found at
    // two places.
    size_t at = 0;
    for (const char* member : members) {
        const size_t found = run.output.find(member, at);
        ASSERT_NE(found, std::string::npos) << member << " after offset " << at << "\n" << run.output;
        at = found + 1;
    }
    // Only the bits that are set are explained.
    EXPECT_EQ(run.output.find("LINEBEARERMODE_DATA = "), std::string::npos);
    // The answer mode is 0, so not one of its names may be explained.
    EXPECT_EQ(run.output.find("LINEANSWERMODE_"), std::string::npos);
}

} // namespace

namespace {

// The test's end of a call on the simulated line layer.
class CallEnd {
public:
    // Owns the descriptor; -1 stands for no call. A failed call is handed back in that form, so
    // callers ask IsOpen() first.
    explicit CallEnd(int fd = -1) : m_fd(fd) {}
    // Takes the descriptor out of the other object, so only one of the two closes it. Declaring
    // this also removes the copy constructor.
    CallEnd(CallEnd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ~CallEnd() { Close(); }
    bool IsOpen() const { return m_fd >= 0; }
    // Hangs up, and may be called more than once, as the descriptor is set to -1 afterwards. The
    // other side sees the end of the call at this point or when the object goes out of scope.
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Gives back up to n bytes, and fewer after 30 seconds of silence or when the other side hangs
    // up; comparing the result with the expected text covers both cases.
    std::string Read(size_t n)
    {
        std::string data;
        char buffer[2048];
        while (data.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    }
    // True only if everything was sent. A line closed by the other side gives false and no signal.
    bool Write(const std::string& data)
    {
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

private:
    int m_fd;
};

// Fills in the address and creates the socket but neither connects nor binds it, so it serves both
// the calling and the listening side. Gives -1 if there is no socket.
int UnixSocket(const fs::path& path, sockaddr_un* addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.string().size() + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A call to the number whose line listens at path.
CallEnd CallLine(const fs::path& path)
{
    sockaddr_un addr;
    const int fd = UnixSocket(path, &addr);
    // A refused connection closes the socket here; if there was no socket at all, the last line
    // passes on the -1. Either way the caller gets an end that is not open.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return CallEnd();
    }
    return CallEnd(fd);
}

// The test answering a number itself: its listening socket.
int ListenLine(const fs::path& path)
{
    sockaddr_un addr;
    const int fd = UnixSocket(path, &addr);
    // The order matters: the file appears with bind, but calls are accepted only after listen. Up
    // to four callers may wait, so a redial is not refused while the test is still busy.
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to 60 seconds for a call and sends the "A" that tells the caller it has been answered.
// An end that is not open means no call came or the caller was gone already.
CallEnd Answer(int listener)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0)
        return CallEnd();
    CallEnd call(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (call.IsOpen() && !call.Write("A"))
        call.Close();
    return call;
}

// The 1000 bytes run from 1 to 254 and start again: index 254 gives 254, 255 gives 1 instead of 0,
// 256 gives 1 and 257 gives 2. A zero byte never occurs.
std::string TestBlock()
{
    std::string block(1000, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i % 255 == 0 ? 1 : i % 255);
    return block;
}

// The master's side of the sign-on on an answered call; the slave's
// sign-on it read.
std::string MasterSignOn(CallEnd& call)
{
    // The steps have to follow each other like this: 21 bytes of the slave, the master's 22 bytes,
    // and their echo. An empty result means the sending failed or the echo was wrong, so the
    // caller's one comparison covers all of it.
    const std::string slave = call.Read(21);
    if (!call.Write("TAPITST-CONNECT-MASTER"))
        return {};
    return call.Read(22) == "TAPITST-CONNECT-MASTER" ? slave : std::string();
}

// A slave that loses its line in the middle of the test recovers, calls
// again and completes the test on the new call.
TEST_F(MdmTstProgramTest, SlaveCallsAgainAfterLosingTheLine)
{
    Lines("line 200 0x1 0x10 0x8 Slave Modem\n");
    // The test listens in place of a master, and does so before the slave starts, so that the
    // first call already finds it.
    const int listener = ListenLine(m_lines / "100.line");
    ASSERT_GE(listener, 0);
    const fs::path in = m_folder.Path() / "slave.in";
    // Device, number and confirmation, and nothing more: the second call has to be made without
    // asking the operator again.
    std::ofstream(in) << "y\n100\ny\n";
    const fs::path out = m_folder.Path() / "slave.out";
    const pid_t slave = tooltest::StartTool(m_program, {"/slave"}, m_folder.Path(), out, in);
    ASSERT_GT(slave, 0);
    const std::string block = TestBlock();
    {
        CallEnd first = Answer(listener);
        ASSERT_TRUE(first.IsOpen());
        EXPECT_EQ(MasterSignOn(first), "TAPITST-CONNECT-SLAVE");
        ASSERT_TRUE(first.Write(block));
        EXPECT_EQ(first.Read(1000), block);
        // The line drops while the slave waits for the second block.
    }
    CallEnd second = Answer(listener);
    ASSERT_TRUE(second.IsOpen()) << kvntest::ReadWholeFile(out);
    EXPECT_EQ(MasterSignOn(second), "TAPITST-CONNECT-SLAVE");
    // The new call starts again with the first block; the one exchanged on the lost line does not
    // count.
    for (int id = 1; id <= 100; ++id) {
        ASSERT_TRUE(second.Write(block));
        ASSERT_EQ(second.Read(1000), block) << id;
    }
    std::string quit = block;
    // Four bytes replace four, so the closing block keeps its length of 1000. The slave sends it
    // back like the others.
    quit.replace(0, 4, "QUIT");
    ASSERT_TRUE(second.Write(quit));
    EXPECT_EQ(second.Read(1000), quit);
    // The call stays open until the slave has ended, so the only disconnect comes from the first
    // call.
    const auto run = tooltest::FinishTool(slave, out);
    second.Close();
    ::close(listener);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Call State LINECALLSTATE_DISCONNECTED [ LINEDISCONNECTMODE_NORMAL ]\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Count(run.output, "SLAVE Station calling Master Station at 100.\n"), 2u) << run.output;
    EXPECT_NE(run.output.find("Processing Block 101\n"), std::string::npos);
    EXPECT_EQ(run.output.find("terminated due to errors"), std::string::npos);
    // Two calls are below the number at which the operator is asked.
    EXPECT_EQ(run.output.find("Have called Master"), std::string::npos);
    // Each call's channel set up: the line's rate and our own mask and
    // time-outs.
    EXPECT_EQ(Count(run.output, "Slave Station started on ???\nCOM Port Attributes.\nBaudRate = 57600\n"
                                "ByteSize = 8\nParity   = NOPARITY\nStopBits = ONESTOPBIT\n"
                                "Default COM Event Mask []\nDefault COM Timeout values:\n"
                                "  ReadIntervalTimeout         = 0\n"),
              2u)
        << run.output;
    EXPECT_NE(run.output.find("Default fAbortOnError is FALSE\n"
                              "New COM Event Mask is [ EV_BREAK EV_CTS EV_DSR EV_ERR EV_RLSD EV_RXFLAG]\n"
                              "New Timeout values are:\n  ReadIntervalTimeout         = 250\n"
                              "  ReadTotalTimeoutMultiplier  = 0\n"),
              std::string::npos);
}

// A master whose caller hangs up mid-test reopens its line, trying again
// while another application holds it, and then restarts (ends).
TEST_F(MdmTstProgramTest, MasterReopensItsLineAfterTheCallerHangsUp)
{
    Lines("line 100 0x1 0x10 0x8 Master Modem\n");
    const fs::path masterIn = m_folder.Path() / "master.in";
    std::ofstream(masterIn) << "y\n";
    const fs::path masterOut = m_folder.Path() / "master.out";
    const pid_t master = tooltest::StartTool(m_program, {"/master"}, m_folder.Path(), masterOut, masterIn);
    ASSERT_GT(master, 0);
    ASSERT_TRUE(kvntest::WaitForFileText(masterOut, "Station waiting for call.", std::chrono::seconds(30)));
    {
        // Signs on, returns one block and hangs up at the end of the scope, while the test still
        // has blocks to go.
        CallEnd call = CallLine(m_lines / "100.line");
        ASSERT_TRUE(call.IsOpen());
        ASSERT_EQ(call.Read(1), "A");
        ASSERT_TRUE(call.Write("TAPITST-CONNECT-SLAVE"));
        const std::string signOn = call.Read(22);
        ASSERT_TRUE(call.Write(signOn));
        const std::string block = call.Read(1000);
        ASSERT_EQ(block.size(), 1000u);
        ASSERT_TRUE(call.Write(block));
    }
    // Another application takes the line as soon as the master lets it go,
    // and gives it back once the master has been refused.
    const int lock = ::open((m_lines / "100.lock").c_str(), O_RDWR | O_CLOEXEC);
    // The file is opened without creating it, so it has to be there already from the master's use
    // of the line.
    ASSERT_GE(lock, 0);
    bool held = false;
    // Tries every 10 ms for up to 30 seconds. The lock is refused while the master has the line
    // and is granted once the master lets it go.
    for (int i = 0; i < 3000 && !held; ++i) {
        held = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held);
    // The lock is given up only after the refusal has been printed; otherwise the master might
    // reopen its line at once and never have to try again.
    EXPECT_TRUE(kvntest::WaitForFileText(masterOut, "lineOpen failed : lrc value = LINEERR_RESOURCEUNAVAIL",
                                         std::chrono::seconds(60)));
    ::close(lock);
    const auto run = tooltest::FinishTool(master, masterOut);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Block ID 001 - OK\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Call State LINECALLSTATE_DISCONNECTED [ LINEDISCONNECTMODE_NORMAL ]\n"),
              std::string::npos);
    // The shutdown follows directly on the restart message, so the master does not wait for
    // another caller.
    EXPECT_NE(run.output.find("MASTER Station encountered restart\nMASTERStation beginning shutdown\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("encountered an error"), std::string::npos);
    EXPECT_NE(run.output.find("MASTERSTATION Shutdown complete!"), std::string::npos);
}

} // namespace

namespace {

// Each disconnect mid-test is recovered from and counts as a call attempt
// (the third asks the operator); the fourth ends the station.
TEST_F(MdmTstProgramTest, SlaveGivesUpAfterTheFourthLostLine)
{
    Lines("line 200 0x1 0x10 0x8 Slave Modem\n");
    const int listener = ListenLine(m_lines / "100.line");
    ASSERT_GE(listener, 0);
    const fs::path in = m_folder.Path() / "slave.in";
    // The last answer, "r", is for the question after the third lost call.
    std::ofstream(in) << "y\n100\ny\nr\n";
    const fs::path out = m_folder.Path() / "slave.out";
    const pid_t slave = tooltest::StartTool(m_program, {"/slave"}, m_folder.Path(), out, in);
    ASSERT_GT(slave, 0);
    // Each turn signs on and hangs up when the end goes out of scope, before any block is sent.
    // Calls 1 and 2 are followed by a redial, call 3 by the question and the "r", and call 4 by
    // the end of the station.
    for (int call = 1; call <= 4; ++call) {
        CallEnd end = Answer(listener);
        ASSERT_TRUE(end.IsOpen()) << call << "\n" << kvntest::ReadWholeFile(out);
        EXPECT_EQ(MasterSignOn(end), "TAPITST-CONNECT-SLAVE") << call;
    }
    const auto run = tooltest::FinishTool(slave, out);
    ::close(listener);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Count(run.output, "SLAVE Station calling Master Station at 100.\n"), 4u) << run.output;
    EXPECT_EQ(Count(run.output, "Call State LINECALLSTATE_DISCONNECTED [ LINEDISCONNECTMODE_NORMAL ]\n"), 4u);
    EXPECT_EQ(Count(run.output, "Have called Master at 100 without connection\n"), 1u);
    // The station reports errors and shuts down in order, and the exit code is still 0.
    EXPECT_NE(run.output.find("SLAVE Station terminated due to errors!\nSLAVEStation beginning shutdown\n"),
              std::string::npos)
        << run.output;
}

} // namespace
