// The package as the server uses it: REXX programs run through the
// interpreter bridge register it themselves (Regina loads it from
// REGINA_ADDON_DIR) and drive the simulated console, while the test, in the
// REXX manager's place, loads the same library by file name for its four
// entries.
#include "rexx/rexx_bridge.h"
#include "rxhmc/rxhmc_exports.h"

#include "log/log_test_dir.h"
#include "platform/shared_library.h"
#include "sim/hmc/hwmca_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both directories are macros given to the compiler. SetUp puts kPluginDir into REGINA_ADDON_DIR
// and also opens the libraries from it by file name, so the interpreter and the test use the same
// package file.
const std::string kPluginDir = KVN_PLUGIN_DIR;
const std::string kTestData = KVN_RXHMC_TESTDATA;

// The exit below is a plain function with no pointer to the fixture, so what the programs say is
// kept in globals. The lock is needed because programs may run on several threads at once.
std::mutex g_lock;
std::vector<std::string> g_said;

// Collects each SAY line of a program. Answering RXEXIT_HANDLED keeps the interpreter from
// printing the line itself; every other exit call is left to its default handling.
LONG APIENTRY SayExit(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    if (exitNumber == RXSIO && subfunction == RXSIOSAY) {
        const RXSTRING& text = reinterpret_cast<RXSIOSAY_PARM*>(parameters)->rxsio_string;
        std::lock_guard lock(g_lock);
        // The text is copied by its length, since an RXSTRING need not end with a zero byte. A
        // null pointer becomes an empty line, because std::string must not be built from null.
        g_said.emplace_back(text.strptr ? std::string(text.strptr, text.strlength) : std::string());
        return RXEXIT_HANDLED;
    }
    return RXEXIT_NOT_HANDLED;
}

std::vector<std::string> FileLines(const std::string& path)
{
    // A file that cannot be opened gives no lines, just as an empty one does.
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "key: value" lines by key.
std::map<std::string, std::string> ByKey(const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
        // Splits at the first ": ", so a value may contain another one. A line without it is
        // dropped, and a repeated key keeps its last value.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

// The package's four entries, bound as the REXX manager binds them.
struct PackageEntries {
    // The pointers stay null until SetUp has bound them; TearDown looks at SetLog to learn whether
    // it got that far.
    PfnRxHwmcaSetLog SetLog = nullptr;
    PfnRxHwmcaSetProfile SetProfile = nullptr;
    PfnRxHwmcaGetVersion GetVersion = nullptr;
    PfnRxHwmcaDeregisterFunctions DeregisterFunctions = nullptr;
};

// Gives each test a log, a scenario path, a running interpreter and the loaded package. A test
// writes its scenario, runs a program on the bridge, then compares three traces of it: the lines
// said, the calls recorded by the simulated console and the messages in the log.
class HmcScriptTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        m_logPath = (m_root / "logs" / "rexx.log").string();
        // The log runs at trace level because the tests count messages in it.
        InstallLog(LOGKIND_SERVER, m_logPath, LOG_TRACE);
        {
            // The said lines are global and would otherwise carry over from an earlier test in the
            // same process.
            std::lock_guard lock(g_lock);
            g_said.clear();
        }
        // Only the path is settled here. Script writes the file later, so a test must call it
        // before it runs a program that needs the console.
        m_scenario = (m_root / "console.scn").string();
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        ::setenv("REGINA_ADDON_DIR", kPluginDir.c_str(), 1);
        ::setenv("KVN_HMC_SCENARIO", m_scenario.c_str(), 1);

        ASSERT_TRUE(m_bridgeLibrary.Open(kPluginDir + "/" + kvn::LibraryFileName("KvRexxZO.DLL")))
            << m_bridgeLibrary.Error();
        ASSERT_EQ(BindRexxBridge(m_bridgeLibrary, m_bridge), nullptr);
        m_bridge.RexxzoSetLog(s_pLogFile);
        ASSERT_EQ(m_bridge.StartRexxInterpreter(SayExit), 1);
        // Set only once the assertion above has passed, so TearDown never stops an interpreter
        // that did not start.
        m_bridgeStarted = true;

        // The package, by the name the manager gives it.
        ASSERT_TRUE(m_library.Open(kPluginDir + "/" + kvn::LibraryFileName("kvrxhmc.dll"))) << m_library.Error();
        m_package.SetLog = reinterpret_cast<PfnRxHwmcaSetLog>(m_library.Symbol("RxHwmcaSetLog"));
        m_package.SetProfile = reinterpret_cast<PfnRxHwmcaSetProfile>(m_library.Symbol("RxHwmcaSetProfile"));
        m_package.GetVersion = reinterpret_cast<PfnRxHwmcaGetVersion>(m_library.Symbol("RxHwmcaGetVersion"));
        m_package.DeregisterFunctions =
            reinterpret_cast<PfnRxHwmcaDeregisterFunctions>(m_library.Symbol("RxHwmcaDeregisterFunctions"));
        // All four entries must be there before the first is called; a missing one ends SetUp here
        // instead of crashing at the call.
        ASSERT_TRUE(m_package.SetLog && m_package.SetProfile && m_package.GetVersion && m_package.DeregisterFunctions);
        EXPECT_EQ(m_package.SetLog(s_pLogFile), s_pLogFile);
        EXPECT_EQ(m_package.SetProfile(nullptr), nullptr);
        EXPECT_EQ(m_package.GetVersion(), KVRXHMC_DLL_VERSION);
    }

    // Runs even when an assertion ended SetUp early, so steps that depend on SetUp's progress
    // first test how far it came. The log pointers are taken back from both libraries before the
    // base class ends its part.
    void TearDown() override
    {
        if (m_package.SetLog)
            m_package.SetLog(nullptr);
        m_library.Close();
        // The interpreter has to stop while the bridge library is still open, since the function
        // called here lives in it.
        if (m_bridgeStarted)
            m_bridge.StopRexxInterpreter();
        if (m_bridge.RexxzoSetLog)
            m_bridge.RexxzoSetLog(nullptr);
        m_bridgeLibrary.Close();
        ::unsetenv("KVN_HMC_SCENARIO");
        ::unsetenv("REGINA_ADDON_DIR");
        LogDirTest::TearDown();
    }

    void Script(const std::string& text) { WriteFile(m_scenario, text); }

    // Runs a program of testdata on this thread, as a script's thread runs it.
    int Run(const char* program)
    {
        return m_bridge.StartRexxProgram((kTestData + "/" + program).c_str(), nullptr);
    }

    std::vector<std::string> Said()
    {
        // Hands out a copy made under the lock, so the caller can compare it without holding the
        // lock.
        std::lock_guard lock(g_lock);
        return g_said;
    }

    // The simulated console writes its calls beside the scenario, under the same name with
    // ".record" added.
    std::vector<std::string> Recorded() const { return FileLines(m_scenario + ".record"); }

    size_t LogCount(const std::string& text) const
    {
        // Reads the whole log anew at each call, so the count covers everything written so far. A
        // test interested in one step takes the count before and after it.
        const std::string log = ReadAll(m_logPath);
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    std::string m_logPath;
    std::string m_scenario;
    kvn::SharedLibrary m_bridgeLibrary;
    RexxBridgeEntries m_bridge;
    bool m_bridgeStarted = false;
    kvn::SharedLibrary m_library;
    PackageEntries m_package;
};

} // namespace

TEST_F(HmcScriptTest, AScriptDrivesTheConsoleThroughEveryFunction)
{
    Script(ReadAll(kTestData + "/functions.scn"));
    // Asserted, not merely expected: after a failed program the comparisons below would only add
    // noise.
    ASSERT_EQ(Run("functions.rex"), 0);
    EXPECT_EQ(Said(), FileLines(kTestData + "/functions.expected"));
    // The get needing 500 bytes went twice, the group list's too; the
    // command's chain arrived in the stem's order; the bare command carried
    // none.
    EXPECT_EQ(Recorded(), FileLines(kTestData + "/functions.record"));
    EXPECT_EQ(LogCount("Performing HWMCA_LOAD_COMMAND"), 1u);
    EXPECT_EQ(LogCount("Load Address: LOADPARM"), 1u);
    // The community is never written to the log.
    EXPECT_EQ(LogCount("public"), 0u);
}

TEST_F(HmcScriptTest, RefusedCallsReachNoLibraryCall)
{
    Script("initialize 0\n");
    ASSERT_EQ(Run("errors.rex"), 0);
    // Compared by key, so the order in which the program reports its cases does not matter, while
    // a missing or an extra key still fails.
    const auto said = ByKey(Said());
    const std::map<std::string, std::string> expected = {
        {"nostart", "-1 -1 -1 -1 -1"},
        {"few", "40 40 40 40 40 40 40"},
        {"longtarget", std::to_string(HWMCA_DE_INVALID_HOST)},
        {"longcommunity", std::to_string(HWMCA_DE_INVALID_COMMUNITY)},
        {"init", "0"},
        {"many", std::to_string(HWMCA_CMD_INVALID_PARAMETER)},
        {"long", std::to_string(HWMCA_CMD_INVALID_DATA_LENGTH)},
        {"unset", "1"}, // the pool's code for an unset variable
        {"terminate", "0"},
    };
    EXPECT_EQ(said, expected);
    // Only the valid initialise and its terminate reached the library.
    const std::vector<std::string> recorded = {
        "initialize target=" + std::string(63, 'h') + " community-length=16 eventmask=0 timeout=-1 rc=0 socket=3",
        "terminate socket=3 timeout=-1 rc=0",
    };
    EXPECT_EQ(Recorded(), recorded);
}

TEST_F(HmcScriptTest, ScriptsRunningAtOnceKeepTheirOwnConnections)
{
    // A connection another script closed, or a slot two scripts shared,
    // would fail a get.
    Script(ReadAll(kTestData + "/functions.scn"));
    constexpr int kScripts = 4;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The initial -1 shows up a thread that stored no result.
    std::vector<int> codes(kScripts, -1);
    for (int t = 0; t < kScripts; ++t) {
        threads.emplace_back([this, t, &codes] {
            // The thread's number stands at the eighth character, inside the nine that
            // CRxHmcScriptArray::KeyOf keeps of a start time, so the scripts do not share a key.
            const std::string key = "2026121" + std::to_string(t) + " 03:40:00.000";
            codes[t] = m_bridge.StartRexxProgram((kTestData + "/parallel.rex").c_str(), key.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<std::string> said = Said();
    // The threads finish in no fixed order. The expected lines are built by rising t and not
    // sorted, which matches the sorted order only while t has a single digit.
    std::sort(said.begin(), said.end());
    std::vector<std::string> expected;
    for (int t = 0; t < kScripts; ++t) {
        EXPECT_EQ(codes[t], 0) << t;
        expected.push_back("2026121" + std::to_string(t) + " 03:40:00.000: 0");
    }
    EXPECT_EQ(said, expected);
}

TEST_F(HmcScriptTest, WithoutAConsoleInitializeTimesOutAndFreesTheSlot)
{
    ::unsetenv("KVN_HMC_SCENARIO");
    ASSERT_EQ(Run("noconsole.rex"), 0);
    const std::vector<std::string> expected = {"init: " + std::to_string(HWMCA_DE_TIMEOUT), "get: -1"};
    // The get after the failed initialise answers -1, the same code the calls made before any
    // initialise get in RefusedCallsReachNoLibraryCall.
    EXPECT_EQ(Said(), expected);
}

TEST_F(HmcScriptTest, TheManagerDeregistersOnlyAfterScriptsUsedThePackage)
{
    // Whatever an earlier test in this process left, the flag is clear after
    // one deregistration.
    m_package.DeregisterFunctions();
    // The log already holds lines from the call above, so the checks compare against these counts
    // and not against zero.
    const size_t skippedBefore = LogCount("KvRxhmc.dll not initialized. Skipping");
    const size_t notRegisteredBefore = LogCount("Function not registered ..... ");
    // With the flag clear the call still returns 1, but logs that it skips and tries no function.
    EXPECT_EQ(m_package.DeregisterFunctions(), 1);
    EXPECT_EQ(LogCount("KvRxhmc.dll not initialized. Skipping"), skippedBefore + 1);
    EXPECT_EQ(LogCount("Function not registered ..... "), notRegisteredBefore);

    // A script's use; its registrations ended with its program.
    std::map<std::string, size_t> before;
    for (const char* function : kRxHwmcaFunctions)
        before[function] = LogCount(std::string("Function not registered ..... ") + function);
    const size_t allBefore = LogCount("All functions deregistered successfully");
    Script("initialize 0\n");
    ASSERT_EQ(Run("noconsole.rex"), 0);
    // The program has set the flag again, so this call goes through every function. Each one logs
    // "not registered" once, because the registrations went with the program, and the result is
    // still 1.
    EXPECT_EQ(m_package.DeregisterFunctions(), 1);
    for (const char* function : kRxHwmcaFunctions)
        EXPECT_EQ(LogCount(std::string("Function not registered ..... ") + function), before[function] + 1)
            << function;
    EXPECT_EQ(LogCount("All functions deregistered successfully"), allBefore + 1);
    EXPECT_GE(LogCount("Returning KVRXHMC_DLL_VERSION: 2"), 1u);
}

// A plain TEST, not a fixture test: HmcScriptTest's SetUp would load the package, and with it the
// HMC library, before the check could start.
TEST(HmcPackageFiles, ThePackageLoadsOnlyWithTheHmcLibraryBesideIt)
{
    // A library already in the process would satisfy the package's need by
    // its name (each test runs alone under CTest).
    std::ifstream maps("/proc/self/maps");
    // The process's memory map names the file behind each mapping, so a loaded library shows up
    // here by its path.
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    if (mapped.find("libhwmcawin.so") != std::string::npos)
        GTEST_SKIP() << "libhwmcawin.so is already loaded in this process";
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/kvnrxhmcXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string package = kvn::LibraryFileName("kvrxhmc.dll");
    const std::string hmcLibrary = kvn::LibraryFileName("Hwmcawin.dll");
    EXPECT_EQ(hmcLibrary, "libhwmcawin.so");
    std::filesystem::copy_file(kPluginDir + "/" + package, dir / package);
    {
        kvn::SharedLibrary library;
        // The package alone in the directory must fail to load, and the loader's message must name
        // the library it lacks.
        EXPECT_FALSE(library.Open((dir / package).string()));
        EXPECT_NE(library.Error().find(hmcLibrary), std::string::npos) << library.Error();
    }
    // The one difference from the first attempt is this file, so a load that now succeeds proves
    // that the package finds the library beside itself.
    std::filesystem::copy_file(kPluginDir + "/" + hmcLibrary, dir / hmcLibrary);
    {
        kvn::SharedLibrary library;
        EXPECT_TRUE(library.Open((dir / package).string())) << library.Error();
        EXPECT_NE(library.Symbol("RxHwmcaGetVersion"), nullptr);
    }
    std::filesystem::remove_all(dir);
}
