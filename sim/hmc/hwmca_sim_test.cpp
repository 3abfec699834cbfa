// The simulated HMC API library through its six calls, scripted by a
// scenario file, with the record file it writes beside it.
#include "sim/hmc/hwmca_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives every test a temporary directory with its own scenario path, and drives the library only
// through its public calls. A test writes its scenario with Script, usually opens a connection
// with Connect, makes its calls, and may then compare the lines from Recorded. The library's state
// outlives a single test, so the environment variable and the script text are what separate one
// test from the next. Script must come before Connect, because a connection needs a parsed
// scenario and a changed one closes it.
class HwmcaSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp puts the chosen name into it in place of the X
        // characters.
        char pattern[] = "/tmp/kvnhmcXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Only the path is set here. Until Script creates the file the console counts as
        // unreachable.
        m_scenario = m_dir / "console.scn";
        ::setenv("KVN_HMC_SCENARIO", m_scenario.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("KVN_HMC_SCENARIO");
        // Takes the scenario and its record file away together.
        std::filesystem::remove_all(m_dir);
    }

    void Script(const std::string& text)
    {
        // A line naming the test keeps two tests' equal scripts apart.
        std::ofstream(m_scenario) << "# " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n"
                                  << text;
    }

    // One element per line, so a command with three arguments takes four. The result is empty when
    // nothing has been recorded.
    std::vector<std::string> Recorded() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_scenario.string() + ".record");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // An open connection.
    HwmcaInitBlock Connect()
    {
        HwmcaInitBlock block{};
        block.ulEventMask = HWMCA_EVENT_ALL_EVENTS;
        block.pszTarget = "10.1.1.1";
        block.pszCommunity = "public";
        // Leaves one initialize line in the record, which is why tests that connect first look for
        // their own calls from index 1. A failure is noted but does not stop the test.
        EXPECT_EQ(HwmcaInitialize(&block, 5), HWMCA_DE_NO_ERROR);
        return block;
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_scenario;
};

} // namespace

TEST_F(HwmcaSimTest, WithoutAScenarioEveryConsoleCallTimesOut)
{
    ::unsetenv("KVN_HMC_SCENARIO");
    // Never connected, yet the calls below report a time-out and not a closed connection, because
    // reachability is tested first.
    HwmcaInitBlock block{};
    block.pszTarget = "hmc1";
    block.pszCommunity = "public";
    EXPECT_EQ(HwmcaInitialize(&block, -1), HWMCA_DE_TIMEOUT);
    unsigned char buffer[64];
    // Starts at a value that is neither 0 nor a likely size, so the check for 0 proves that the
    // call wrote it.
    unsigned long needed = 99;
    EXPECT_EQ(HwmcaGet(&block, HWMCA_CONSOLE_ID, buffer, sizeof buffer, &needed, -1), HWMCA_DE_TIMEOUT);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer, sizeof buffer, &needed, -1), HWMCA_DE_TIMEOUT);
    EXPECT_EQ(HwmcaCommand(&block, HWMCA_CONSOLE_ID, HWMCA_START_COMMAND, nullptr, -1), HWMCA_CMD_TIMEOUT);
    EXPECT_EQ(HwmcaTerminate(&block, -1), HWMCA_DE_TIMEOUT);
    // Building an id needs no console.
    char id[HWMCA_MAX_ID_LEN];
    EXPECT_EQ(HwmcaBuildAttributeId(id, HWMCA_CONSOLE_ID, HWMCA_NAME_SUFFIX), HWMCA_DE_NO_ERROR);
    EXPECT_EQ(std::string(id), std::string(HWMCA_CONSOLE_ID) + "." + HWMCA_NAME_SUFFIX);
}

TEST_F(HwmcaSimTest, InitializeChecksItsBlockAndFillsTheAgent)
{
    Script("initialize 0 socket 7 address 167837953\n");
    struct Case {
        const char* target;
        const char* community;
        uint32_t mask;
        int rc;
    };
    // Both strings are longer than the library allows, 64 and 17 characters; their contents do not
    // matter.
    const std::string longTarget(64, 'h');
    const std::string longCommunity(17, 'c');
    // Each refused row breaks one rule and keeps the rest valid, so the code it expects can only
    // come from that rule. The last row combines events with an option bit and must pass.
    const Case cases[] = {
        {nullptr, "public", 0, HWMCA_DE_INVALID_TARGET},
        {longTarget.c_str(), "public", 0, HWMCA_DE_INVALID_HOST},
        {"hmc", longCommunity.c_str(), 0, HWMCA_DE_INVALID_COMMUNITY},
        {"hmc", "public", 1u << 30, HWMCA_DE_INVALID_EVENT_MASK},
        {"hmc", "public", HWMCA_EVENT_ALL_EVENTS | HWMCA_SNMP_VERSION_2, HWMCA_DE_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        HwmcaInitBlock block{};
        block.pszTarget = c.target;
        block.pszCommunity = c.community;
        block.ulEventMask = c.mask;
        EXPECT_EQ(HwmcaInitialize(&block, 5), c.rc);
        if (c.rc == HWMCA_DE_NO_ERROR) {
            // Still the first scripted number, although four calls came before: refused ones use
            // up none.
            EXPECT_EQ(block.lAgentSocket, 7);
            EXPECT_EQ(block.ulAgentAddress, 167837953u);
        }
    }
    EXPECT_EQ(HwmcaInitialize(nullptr, 5), HWMCA_DE_INVALID_INIT_PTR);
    // The community is never written down.
    const auto lines = Recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().find("public"), std::string::npos);
    // The last line belongs to the null block, so the one before it is the accepted row, whose
    // community has six characters.
    EXPECT_NE(lines[lines.size() - 2].find("community-length=6"), std::string::npos);
}

TEST_F(HwmcaSimTest, GetReportsTheNeededSizeThenFillsALargerBuffer)
{
    // The declared size is larger than the two records need, which shows that the needed size
    // follows the script.
    Script("get 1.2.3 size 500\n octets CPC1\n integer 42\n");
    HwmcaInitBlock block = Connect();
    unsigned char small[13];
    unsigned long needed = 0;
    EXPECT_EQ(HwmcaGet(&block, "1.2.3", small, sizeof small, &needed, 5), HWMCA_DE_INVALID_BUF_SIZE);
    EXPECT_EQ(needed, 500u);
    // Made of records rather than bytes so that the memory is aligned for them. The extra element
    // covers the division's remainder: with 24-byte records, 500 / 24 + 1 gives 21 records, or 504
    // bytes.
    std::vector<HwmcaDataType> big(500 / sizeof(HwmcaDataType) + 1);
    EXPECT_EQ(HwmcaGet(&block, "1.2.3", big.data(), 500, &needed, 5), HWMCA_DE_NO_ERROR);
    const HwmcaDataType& first = big[0];
    ASSERT_EQ(first.ulType, static_cast<uint32_t>(HWMCA_TYPE_OCTETSTRING));
    // Built from the length, since an octet string is not promised a terminating zero.
    EXPECT_EQ(std::string(static_cast<const char*>(first.pData), first.ulLength), "CPC1");
    ASSERT_NE(first.pNext, nullptr);
    int32_t value = 0;
    std::memcpy(&value, first.pNext->pData, 4);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(first.pNext->pNext, nullptr);
    // An id the console does not know.
    EXPECT_EQ(HwmcaGet(&block, "9.9", small, sizeof small, &needed, 5), HWMCA_DE_NO_SUCH_OBJECT);
    const auto lines = Recorded();
    ASSERT_GE(lines.size(), 4u);
    // Index 0 is the initialize line from Connect. The refused first attempt is recorded with the
    // size it reported.
    EXPECT_EQ(lines[1], "get 1.2.3 buffer=13 timeout=5 rc=9 needed=500");
    EXPECT_EQ(lines[2], "get 1.2.3 buffer=500 timeout=5 rc=0 needed=500");
}

TEST_F(HwmcaSimTest, EventsArriveInOrderThenTheWaitRunsOut)
{
    // Four events with four outcomes: delivered, too large for the 5427-byte buffer, failing with
    // code 3, and delivered.
    Script("event\n integer 1\nevent size 9000\n octets too big\nevent rc 3\nevent\n octets last\n");
    HwmcaInitBlock block = Connect();
    std::vector<HwmcaDataType> buffer(5427 / sizeof(HwmcaDataType) + 1);
    unsigned long needed = 0;
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer.data(), 5427, &needed, 1), HWMCA_DE_NO_ERROR);
    EXPECT_EQ(buffer[0].ulType, static_cast<uint32_t>(HWMCA_TYPE_INTEGER));
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer.data(), 5427, &needed, 1), HWMCA_DE_INVALID_BUF_SIZE);
    EXPECT_EQ(needed, 9000u);
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer.data(), 5427, &needed, 1), 3);
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer.data(), 5427, &needed, 1), HWMCA_DE_NO_ERROR);
    // Getting the fourth event here proves that the oversized and the failing one were each used
    // up by a single wait.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer[0].pData), buffer[0].ulLength), "last");
    EXPECT_EQ(HwmcaWaitEvent(&block, buffer.data(), 5427, &needed, 1), HWMCA_DE_TIMEOUT);
}

TEST_F(HwmcaSimTest, CommandsRecordTheChainTheyReceived)
{
    Script("command 0\n");
    HwmcaInitBlock block = Connect();
    char text[] = "LOADPARM";
    int32_t number = -12;
    HwmcaDataType args[3]{};
    // sizeof counts the terminating zero, so eight letters make a length of 9 and the record ends
    // in an escaped zero byte.
    args[0] = {&args[1], static_cast<uint32_t>(HWMCA_TYPE_OCTETSTRING), sizeof text, text};
    args[1] = {&args[2], static_cast<uint32_t>(HWMCA_TYPE_INTEGER), 4, &number};
    args[2] = {nullptr, static_cast<uint32_t>(HWMCA_TYPE_NULL), 0, nullptr};
    EXPECT_EQ(HwmcaCommand(&block, "1.3.6.1.4.1.2.6.42.3.1", HWMCA_LOAD_COMMAND, args, 30), HWMCA_CMD_NO_ERROR);
    EXPECT_EQ(HwmcaCommand(&block, "1.3.6.1.4.1.2.6.42.3.1", HWMCA_START_COMMAND, nullptr, -1), HWMCA_CMD_NO_ERROR);
    // An integer of the wrong size is refused.
    args[1].ulLength = 2;
    // The object and command ids are arbitrary, because the library records them without looking
    // them up.
    EXPECT_EQ(HwmcaCommand(&block, "x", "y", args, -1), HWMCA_CMD_INVALID_DATA_LENGTH);
    const auto lines = Recorded();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "command 1.3.6.1.4.1.2.6.42.3.1 1.3.6.1.4.1.2.6.42.4.10 args=3 timeout=30 rc=0");
    EXPECT_EQ(lines[2], "arg 1 type=4 length=9 data=LOADPARM\\x00");
    EXPECT_EQ(lines[3], "arg 2 type=2 length=4 data=-12");
    EXPECT_EQ(lines[4], "arg 3 type=5 length=0 data=");
    // Index 5 follows from one initialize line, one command line and its three arguments.
    EXPECT_EQ(lines[5], "command 1.3.6.1.4.1.2.6.42.3.1 1.3.6.1.4.1.2.6.42.4.5 args=0 timeout=-1 rc=0");
}

TEST_F(HwmcaSimTest, ATerminatedConnectionIsClosed)
{
    // The object is scripted, so the failing get below can only be due to the closed connection.
    Script("terminate 0\nget 1.2 \n integer 1\n");
    HwmcaInitBlock block = Connect();
    EXPECT_EQ(HwmcaTerminate(&block, 5), HWMCA_DE_NO_ERROR);
    unsigned char buffer[64];
    unsigned long needed = 0;
    EXPECT_EQ(HwmcaGet(&block, "1.2", buffer, sizeof buffer, &needed, 5), HWMCA_DE_REQUEST_SEND_ERROR);
    EXPECT_EQ(HwmcaTerminate(&block, 5), HWMCA_DE_REQUEST_SEND_ERROR);
}

TEST_F(HwmcaSimTest, AScenarioFaultIsWrittenToTheRecord)
{
    Script("get 1.2\n bogus\n");
    HwmcaInitBlock block{};
    block.pszTarget = "hmc";
    // An empty community is valid, so the time-out must come from the scenario that did not parse.
    block.pszCommunity = "";
    EXPECT_EQ(HwmcaInitialize(&block, 5), HWMCA_DE_TIMEOUT);
    const auto lines = Recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "scenario error: line 3: unknown statement");
}
