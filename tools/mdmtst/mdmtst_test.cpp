// KVMDMTST: its switches and paragraphs, and the program over the simulated
// telephony layer: the information mode, the capability document, and the
// link test between a master and a slave (the program twice, or the test
// as the slave on the master's line).
#include "tools/mdmtst/mdmtst.h"

#include "tools/runrex/tool_run_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using kvn::mdmtst::MdmTstSettings;
using kvn::mdmtst::ParseMdmTstArgs;

TEST(MdmTstArgsTest, Switches)
{
    struct Case {
        std::vector<std::string> args;
        int width;
        int count;
        std::string role;
    };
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
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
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
    EXPECT_EQ(ParseMdmTstArgs({"/atdoc", "/com3", "/nocheck"}, settings, messages), 0);
    EXPECT_EQ(settings.comPort, "com3");
    EXPECT_FALSE(settings.check);

    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/dcount=0", "/debug"}, settings, messages), 0);
    EXPECT_EQ(settings.readCount, 5);
    EXPECT_EQ(messages, (std::vector<std::string>{"/dcount= switch value error, set to 5.", "/debug switch activated"}));

    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/lmaster"}, settings, messages), 1);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Command line switch [/lmaster] is not supported.");
    EXPECT_EQ(messages[1], "Command line switches include:");

    messages.clear();
    EXPECT_EQ(ParseMdmTstArgs({"/master", "/slave"}, settings, messages), 1);
    EXPECT_EQ(messages.back(), "A workstation cannot be both master and slave, cannot continue!");
}

TEST(MdmTstArgsTest, ParagraphsWrapAtTheLastBlank)
{
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("aaa bbb ccc ddd", 8),
              (std::vector<std::string>{"     aaa bbb", "       ccc", "       ddd"}));
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("abcdefghijkl mn", 5),
              (std::vector<std::string>{"     abcdefghijkl mn"}));
    EXPECT_EQ(kvn::mdmtst::WrapParagraph("short", 1024), (std::vector<std::string>{"     short"}));
    EXPECT_EQ(kvn::mdmtst::LineErrorName(0x80000049), "LINEERR_OPERATIONUNAVAIL");
    EXPECT_EQ(kvn::mdmtst::LineErrorName(0x80000999), "");
}

// The program beside the simulated layer in a folder of the test's.
class MdmTstProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_program = m_folder.Path() / "KVMDMTST";
        fs::copy_file(KVMDMTST_PATH, m_program);
        fs::copy_file(KVN_TELSIM_LIBRARY, m_folder.Path() / "libkvtelsim.so");
        m_lines = m_folder.Path() / "lines";
        fs::create_directories(m_lines);
        ::setenv("KVN_TELSIM_DIR", m_lines.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KVN_TELSIM_DIR"); }

    void Lines(const std::string& text) { std::ofstream(m_lines / "lines.txt") << text; }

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
    Lines("line 100 0x1 0x10 0x8 Modem One\nline 200 0x10 0x10 0x8 Modem Two\n");
    const auto run = Run({});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    EXPECT_EQ(out.rfind("KVMDMTST TAPI Information Utility for KV100\nKorvane on Windows/NT Test Utility\n", 0), 0u);
    EXPECT_NE(out.find("LineName = Modem Two\nDevice does not support required mode LINEBEARER - voice\n"
                       "This device is NOT supported for Korvane NT Data Communications\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LineName = Modem One\n"), std::string::npos);
    EXPECT_NE(out.find("This device is supported for Korvane NT Data Communications\n"), std::string::npos);
    EXPECT_NE(out.find("Of the 2 TAPI devices, 1 will work on Korvane on Windows NT\n"), std::string::npos);
    // The trace file holds what the console showed.
    const std::string trace = kvntest::ReadWholeFile(m_folder.Path() / "_TAPITrace.TXT");
    EXPECT_NE(trace.find("Of the 2 TAPI devices, 1 will work on Korvane on Windows NT\n"), std::string::npos);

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
    EXPECT_GT(std::stoul(run.output.substr(at + 17)), 256u);
    EXPECT_NE(run.output.find("   Bearer Modes Supported\n     LINEBEARERMODE_VOICE = A regular\n       3.1 kHz analog voice-grade\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("     LINEMEDIAMODE_DATAMODEM = A data\n       modem session on the call.\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("   This device is supported for Korvane NT Data Communications\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(m_folder.Path() / "DOC_TAPITrace.TXT"));
}

TEST_F(MdmTstProgramTest, UnsupportedSwitchesEndTheRun)
{
    const auto run = Run({"/lmaster"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output.rfind("Command line switch [/lmaster] is not supported.\nCommand line switches include:\n", 0),
              0u);
    const auto both = Run({"/master", "/slave"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_EQ(both.output, "A workstation cannot be both master and slave, cannot continue!\n");
    const auto dcount = Run({"/dcount=0", "/debug", "/ll80"});
    EXPECT_EQ(dcount.exitCode, 0);
    EXPECT_EQ(dcount.output.rfind("/dcount= switch value error, set to 5.\n/debug switch activated\n", 0), 0u);
    EXPECT_NE(dcount.output.find("Debug activated, count = 5\n"), std::string::npos);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(MdmTstProgramTest, MasterAndSlaveExchangeAHundredBlocks)
{
    Lines("line 100 0x1 0x10 0x8 Master Modem\nline 200 0x1 0x10 0x8 Slave Modem\n");
    const fs::path masterIn = m_folder.Path() / "master.in";
    std::ofstream(masterIn) << "y\n";
    const fs::path masterOut = m_folder.Path() / "master.out";
    const pid_t master = tooltest::StartTool(m_program, {"/master"}, m_folder.Path(), masterOut, masterIn);
    ASSERT_GT(master, 0);
    ASSERT_TRUE(kvntest::WaitForFileText(masterOut, "Station waiting for call.", std::chrono::seconds(30)));
    const auto slave = Run({"/slave"}, "n\ny\n100\ny\n");
    const auto masterRun = tooltest::FinishTool(master, masterOut);
    EXPECT_EQ(slave.exitCode, 0) << slave.output;
    EXPECT_EQ(masterRun.exitCode, 0) << masterRun.output;
    EXPECT_EQ(Count(masterRun.output, " - OK\n"), 101u) << masterRun.output;
    EXPECT_NE(masterRun.output.find("Block ID 001 - OK\n"), std::string::npos);
    EXPECT_NE(masterRun.output.find("Block ID 100 - OK\nLast Block - OK\nEffective baud rate is "), std::string::npos);
    EXPECT_EQ(Count(masterRun.output, "Data received CORRECTLY from Slave"), 2u);
    EXPECT_NE(slave.output.find("You have 1 devices left to choose."), std::string::npos);
    EXPECT_NE(slave.output.find("Processing Block 101\n"), std::string::npos);
    EXPECT_NE(slave.output.find("SLAVESTATION Shutdown complete!"), std::string::npos);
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
    auto readN = [&](size_t n) {
        std::string data;
        char buffer[2048];
        while (data.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    };
    auto write = [&](const std::string& data) {
        ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    };
    ASSERT_EQ(readN(1), "A");
    write("TAPITST-CONNECT-SLAVX");
    const std::string signOn = readN(22);
    ASSERT_EQ(signOn, "TAPITST-CONNECT-MASTER");
    write(signOn);
    for (int id = 1; id <= 101; ++id) {
        std::string block = readN(1000);
        ASSERT_EQ(block.size(), 1000u) << id;
        if (id == 1)
            EXPECT_EQ(block.substr(0, 4), std::string("\x01\x01\x02\x03", 4));
        if (id == 7)
            block[500] = 'x';
        write(block);
    }
    const auto run = tooltest::FinishTool(master, masterOut);
    ::close(fd);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Data received INCORRECTLY from Slave\nData received CORRECTLY from Slave\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Block ID 007 - ERROR\n"), std::string::npos);
    EXPECT_EQ(Count(run.output, " - ERROR\n"), 1u);
    EXPECT_EQ(Count(run.output, " - OK\n"), 100u);
}

} // namespace

namespace {

TEST_F(MdmTstProgramTest, AtCommandsAreDocumentedPageByPage)
{
    if (::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    Lines("line 100 0x1 0x10 0x8 Fake Modem\n");
    // An installation: the program in bin, the client profile naming the
    // line behind COM3.
    const fs::path inst = m_folder.Path() / "inst";
    for (const char* sub : {"bin", "config", "logs"})
        fs::create_directories(inst / sub);
    fs::copy_file(m_program, inst / "bin" / "KVMDMTST");
    fs::copy_file(m_folder.Path() / "libkvtelsim.so", inst / "bin" / "libkvtelsim.so");
    const fs::path ptyName = m_folder.Path() / "pty.name";
    const fs::path modemOut = m_folder.Path() / "modem.out";
    pid_t modem = tooltest::StartTool("/usr/bin/env", {"python3", KVN_FAKE_MODEM, ptyName.string()},
                                      m_folder.Path(), modemOut);
    ASSERT_GT(modem, 0);
    for (int i = 0; i < 3000 && !fs::exists(ptyName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string pty = kvntest::ReadWholeFile(ptyName);
    ASSERT_FALSE(pty.empty()) << kvntest::ReadWholeFile(modemOut);
    std::ofstream(inst / "config" / "kvcliprf.txt") << "SERIAL_PORT_DEVICE 3::" << pty << "\n";

    const fs::path in = m_folder.Path() / "at.in";
    std::ofstream(in) << "y\n";
    const fs::path out = m_folder.Path() / "at.out";
    const auto run =
        tooltest::FinishTool(tooltest::StartTool(inst / "bin" / "KVMDMTST", {"/atdoc", "/COM3"}, inst / "bin", out, in),
                             out);
    kvntest::KillProgram(modem);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string doc = kvntest::ReadWholeFile(inst / "bin" / "ModemDoc.txt");
    EXPECT_EQ(doc.rfind("// ******************************************************\n// *** Fake Modem\n", 0), 0u) << doc;
    for (const char* section : {"// AT - Basic AT command\n", "// AT$ - Help - Command Summary\n",
                                "// ATD$ - Help - Dial Commands\n", "// AT&$ - Help - && Commands\n",
                                "// ATS$ - Help - S Register content\n", "// ATI0 - Product Code\n",
                                "// ATI3 - Product ID Code\n", "// ATI4 - Current Modem Settings\n",
                                "// ATI7 - Product Configuration\n"})
        EXPECT_NE(doc.find(section), std::string::npos) << section << doc;
    // The first page without its prompt, then the page the line end asked for.
    EXPECT_NE(doc.find("HELP PAGE ONE\nA  Answer\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("HELP PAGE TWO\nZ  Reset\nOK\n"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("Strike a key"), std::string::npos);
    EXPECT_NE(doc.find("Fake Modem 1.0\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(inst / "bin" / "ATDOC_TAPITrace.TXT"));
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
    EXPECT_EQ(Count(run.output, "SLAVE Station calling Master Station at 100."), 6u) << run.output;
    EXPECT_EQ(Count(run.output, "Have called Master at 100 without connection"), 3u) << run.output;
    EXPECT_NE(run.output.find("?[x], Enter r=retry, q=quit"), std::string::npos);
    EXPECT_NE(run.output.find("SLAVESTATION Shutdown complete!"), std::string::npos);
}

} // namespace

namespace {

TEST_F(MdmTstProgramTest, MissingLineLibraryEndsTheInformationMode)
{
    fs::remove(m_folder.Path() / "libkvtelsim.so");
    const auto run = Run({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("lineInitialize failed : lrc value = LINEERR_OPERATIONUNAVAIL\nError Exit Processing!\n"),
              std::string::npos)
        << run.output;
}

} // namespace
