// The service host's frame on a temporary installation and the layer's
// in-process fake: its parameters and their defaults, the host log's
// settings, the modes of its command line (install, remove, version, the
// dispatcher from a console) with their output and events, and the control
// handler's table.
#include "svrsvc/install_keys.h"
#include "svrsvc/kvn_service.h"
#include "svrsvc/svc_main.h"

#include "log/log_file.h"
#include "log/log_levels.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/event_log.h"
#include "platform/fake/service_layer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kvn;
using namespace kvn::svc;

namespace {

// A temporary installation (bin, config, logs, a machine key store) with
// bin as the current folder, and the fake layer.
class ServiceHostTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp and gtest skips the test body, but TearDown still runs. Each
    // test gets its own tree, key store and fake layer, so nothing one test installs or logs is
    // seen by the next.
    void SetUp() override
    {
        // mkdtemp writes the folder's real name over the six X in place, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/kvsvrsvcXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_base = pattern;
        for (const char* sub : {"bin", "config", "logs", "keys", "user"})
            fs::create_directories(m_base / sub);
        // Taken before the switch to bin, since TearDown must go back there before it removes the
        // tree.
        m_oldCwd = fs::current_path();
        fs::current_path(m_base / "bin");
        // The first folder holds the machine root and the second the user root. Keys under the
        // machine root appear as nested folders below keys, which the damaged-values test relies
        // on to reach a key's file.
        m_keys = std::make_unique<KeyStore>((m_base / "keys").string(), (m_base / "user").string());
        m_program = (m_base / "bin" / "kvsvrsvc").string();
        // The stream grows its buffer as text arrives, so m_outText may move and both variables
        // are valid only after a flush or the close. Tests therefore read through Out().
        m_out = ::open_memstream(&m_outText, &m_outSize);
        ASSERT_NE(m_out, nullptr);
    }

    // The order matters: the log files are closed while their folder exists, the stream is closed
    // before its buffer goes, and the current folder is left before the tree under it is deleted.
    void TearDown() override
    {
        CloseLogFiles();
        // The stream owns the buffer until fclose, which still flushes into it. After that the
        // buffer belongs to the caller and is released with free, as open_memstream allocates it
        // with malloc.
        std::fclose(m_out);
        std::free(m_outText);
        fs::current_path(m_oldCwd);
        fs::remove_all(m_base);
    }

    // A key without values is enough for GetServiceParameters to succeed with its defaults. The
    // ASSERT leaves only this helper, so on a failure the calling test carries on.
    void CreateParameters() { ASSERT_TRUE(m_keys->CreateKey(KeyRoot::Machine, kParametersKey)); }

    // Runs the host through Main, as the program does, and returns the exit code. The key store,
    // the layer and the output stream belong to the fixture, so their contents carry over from one
    // call to the next within a test.
    int RunMain(std::vector<std::string> args)
    {
        args.insert(args.begin(), m_program);
        std::vector<char*> argv;
        // The pointers are taken only after the insert, which may move the strings. The loop goes
        // by reference, so argv points into args itself, which lives until Main returns.
        for (auto& a : args)
            argv.push_back(a.data());
        MainContext context;
        context.keys = m_keys.get();
        context.layer = &m_layer;
        context.programPath = m_program;
        context.out = m_out;
        // The pause is noted instead of slept: the test loses no time and can check how long the
        // program asked to wait.
        context.sleep = [this](uint32_t ms) { m_slept.push_back(ms); };
        return Main(static_cast<int>(argv.size()), argv.data(), context);
    }

    // The flush brings m_outText and m_outSize up to date. The text holds everything since SetUp,
    // across all runs of the test, so most checks look for a piece of it instead of comparing the
    // whole.
    std::string Out()
    {
        std::fflush(m_out);
        return std::string(m_outText, m_outSize);
    }

    // Reads the file anew on each call. A log that was never created gives an empty string, not an
    // error.
    std::string HostLog() const
    {
        std::ifstream in(m_base / "logs" / "kvsvc.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path m_base;
    fs::path m_oldCwd;
    std::unique_ptr<KeyStore> m_keys;
    scm::FakeServiceLayer m_layer;
    std::string m_program;
    std::FILE* m_out = nullptr;
    char* m_outText = nullptr;
    size_t m_outSize = 0;
    std::vector<uint32_t> m_slept;
};

TEST_F(ServiceHostTest, EmptyParametersKeyGivesTheDefaultsAndReadValuesReplaceThem)
{
    CreateParameters();
    CKvnService service(m_program, *m_keys, m_layer, m_out);
    ASSERT_TRUE(service.GetServiceParameters());
    // Parameters() returns a copy, whose life the reference extends. It stays a snapshot of this
    // first read, so the checks after the second read call Parameters() again.
    const ServiceParameters& p = service.Parameters();
    // Comparing the nine numbers as one list makes a failure print them all together. They stand
    // in the order of the struct's fields.
    EXPECT_EQ((std::vector<uint32_t>{p.logTraceLevel, p.logRecycleInterval, p.logMaxSize, p.activateLogging,
                                     p.appendLog, p.popupOff, p.eventLogLevel, p.shutdownOption, p.recoveryOption}),
              (std::vector<uint32_t>{1, 7, 50, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(p.logFileName, "");
    // The service key holds only Parameters yet: its values print empty.
    EXPECT_EQ(Out(), "Entering CKvnService::GetServiceParameters\nStart:         0\nType:          0\n"
                     "Error Control: 0\nObjectName:    \nExiting  CKvnService::GetServiceParameters\n");

    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "RecoveryOption", 2));
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogTraceLevel", 4));
    ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, kParametersKey, "LogFileName", std::string(300, 'x')));
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kServiceKey, "Start", 3));
    // Written in hex but printed in decimal: 0x110 is 256 + 16, hence the 272 expected below.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kServiceKey, "Type", 0x110));
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kServiceKey, "ErrorControl", 1));
    ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, kServiceKey, "ObjectName", "kvn"));
    ASSERT_TRUE(service.GetServiceParameters());
    EXPECT_EQ(service.Parameters().recoveryOption, 2u);
    EXPECT_EQ(service.Parameters().logTraceLevel, 4u);
    // A name that is too long is shortened, not refused: 300 characters go in, the first 259 come
    // back and the read still succeeds.
    EXPECT_EQ(service.Parameters().logFileName, std::string(259, 'x')) << "cut to its field";
    EXPECT_NE(Out().find("Start:         3\nType:          272\nError Control: 1\nObjectName:    kvn\n"),
              std::string::npos)
        << Out();

    // Without the Parameters key the read fails and the values stay.
    ASSERT_TRUE(m_keys->DeleteKey(KeyRoot::Machine, kParametersKey));
    EXPECT_FALSE(service.GetServiceParameters());
    // The 2 differs from the default of 1, so this tells values that were kept from values that
    // were reset.
    EXPECT_EQ(service.Parameters().recoveryOption, 2u);
}

TEST_F(ServiceHostTest, InstallationKeysAreWrittenWhereMissingAndKeptWhereThere)
{
    // Writing the value also creates its key. The installation thus meets a key that exists with
    // one value of its own, and has to decide value by value what is missing.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogTraceLevel", 4));
    ASSERT_TRUE(WriteInstallationKeys(*m_keys, m_base.string()));
    std::string path;
    ASSERT_TRUE(m_keys->GetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, path));
    EXPECT_EQ(path, m_base.string());
    CKvnService service(m_program, *m_keys, m_layer, m_out);
    ASSERT_TRUE(service.GetServiceParameters());
    EXPECT_EQ(service.Parameters().logTraceLevel, 4u) << "kept";
    EXPECT_EQ(service.Parameters().logMaxSize, 50u);
    std::vector<std::string> names;
    ASSERT_TRUE(m_keys->EnumValues(KeyRoot::Machine, kParametersKey, names));
    // One value was there and eight were added. LogFileName, the tenth parameter, is written only
    // when the log settings are applied at program start.
    EXPECT_EQ(names.size(), 9u) << "the nine values, no LogFileName";

    // A second installation with another path succeeds without moving the first: the path already
    // stored wins.
    ASSERT_TRUE(WriteInstallationKeys(*m_keys, "/elsewhere"));
    ASSERT_TRUE(m_keys->GetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, path));
    EXPECT_EQ(path, m_base.string()) << "kept";
}

TEST_F(ServiceHostTest, LogSettingsKeepTheLogsOwnRangesAndStoreTheLogsPath)
{
    CreateParameters();
    CLogMgr logMgr;
    // The manager derives the log's place from this path, giving logs/kvsvc.log below the
    // temporary base. The source has to be set before ApplyLogSettings opens the log.
    logMgr.SetInstallPathSource([this]() -> std::optional<std::string> { return m_base.string(); });
    CKvnService service(m_program, *m_keys, m_layer, m_out);
    // The first three numbers go into the Parameters key; the last three are what the open log
    // must then show. The threshold is on the log's own scale, so a trace level of 5 becomes 1100.
    struct Case {
        const char* what;
        uint32_t traceLevel, maxSize, recycle;
        uint32_t threshold;
        int32_t sizeMb, days;
    };
    // The log is opened afresh each time: a refused size or interval
    // leaves the new log object's own (50 MB, 7 days).
    const std::vector<Case> cases = {
        {"in range", 5, 20, 30, 1100, 20, 30},
        {"level 0 is priority, none", 0, 0, 0, 1010, 50, 7},
        {"level 9 is error, too large", 9, 600, 400, 1020, 50, 7},
        {"level 4 is trace, largest", 4, 500, 365, 1050, 500, 365},
    };
    // The upper limits are inclusive: 500 MB and 365 days are taken, while 600 and 400 are refused
    // and leave 50 and 7. Zero is refused for both as well. An unknown trace level is not refused
    // but mapped, so 9 gives the 1020 of ERROR.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogTraceLevel", c.traceLevel));
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogMaxSize", c.maxSize));
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogRecycleInterval", c.recycle));
        ASSERT_TRUE(service.GetServiceParameters());
        ASSERT_TRUE(service.ApplyLogSettings(true));
        // The log is reached through a global pointer, so it is checked before the three reads
        // through it.
        ASSERT_NE(s_pLogFile, nullptr);
        EXPECT_EQ(s_pLogFile->GetLevel(), c.threshold);
        EXPECT_EQ(s_pLogFile->m_nMaxSizeMb, c.sizeMb);
        EXPECT_EQ(s_pLogFile->m_nRecycleDays, c.days);
    }
    std::string stored;
    ASSERT_TRUE(m_keys->GetString(KeyRoot::Machine, kParametersKey, "LogFileName", stored));
    // The key started without this value; ApplyLogSettings(true) wrote it, as a full path and not
    // just the file's name.
    EXPECT_EQ(stored, (m_base / "logs" / "kvsvc.log").string());
    // The level of the last case lets the popup's line through.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "PopupOff", 0));
    ASSERT_TRUE(service.GetServiceParameters());
    EXPECT_NE(HostLog().find("Service status popup set to On"), std::string::npos) << HostLog();
}

TEST_F(ServiceHostTest, WithoutTheParametersKeyEveryModeEndsWithOneAndNoLog)
{
    for (const char* mode : {"-v", "-i", "-u"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(RunMain({mode}), 1);
        EXPECT_FALSE(fs::exists(m_base / "logs" / "kvsvc.log"));
    }
    // A missing key leaves no event, whereas damaged values leave one, so the two failures can be
    // told apart from outside.
    EXPECT_TRUE(m_layer.Events().empty());
}

// Values of the Parameters key that do not load are not taken for the
// defaults: the host ends at once in every mode (the service's own run
// included) with 1, opens no log and writes nothing to the key, and each
// start reports event 0x40000068 naming the file the damaged values are
// kept in.
TEST_F(ServiceHostTest, DamagedParametersEndEveryModeWithTheFailedInitEvent)
{
    CreateParameters();
    // Storing a real value first gives the key a values file in its folder, which the next lines
    // then overwrite with bytes that do not load.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogMaxSize", 9));
    const fs::path folder =
        m_base / "keys" / "SYSTEM" / "CurrentControlSet" / "Services" / "KVN_Primary" / "Parameters";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the first run reads them.
    std::ofstream(folder / "values", std::ios::binary | std::ios::trunc) << "KVKS random bytes of a damaged file";
    const std::string kept = (folder / ".values.damaged").string();
    const std::vector<std::vector<std::string>> modes = {{}, {"-v"}, {"-i"}, {"-u"}};
    // The empty list is the service's own run. Nothing writes the values file again between the
    // passes, so the failure must last from one start to the next and not give way to the defaults
    // on the second.
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(::testing::PrintToString(mode));
        // The fake layer keeps its events over all four passes, so each pass compares with the
        // count it started from.
        const size_t before = m_layer.Events().size();
        EXPECT_EQ(RunMain(mode), 1);
        EXPECT_FALSE(fs::exists(m_base / "logs" / "kvsvc.log"));
        const std::vector<scm::FakeServiceLayer::Event> events = m_layer.Events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().eventId, EVMSG_FAILEDINIT);
        EXPECT_EQ(events.back().type, scm::EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(events.back().text, "The initialization process failed. The values of the service's Parameters "
                                      "key do not load; the damaged file is kept as " + kept + ".");
    }
    EXPECT_FALSE(fs::exists(folder / "values"));
    std::ifstream in(kept, std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    // After four starts the kept copy still holds the original bytes: later starts neither
    // overwrite nor empty it.
    EXPECT_EQ(held.str(), "KVKS random bytes of a damaged file");
    uint32_t error = 0;
    EXPECT_FALSE(m_layer.OpenSCManager(true, error)->OpenService(kServiceName, scm::SERVICE_QUERY_CONFIG, error))
        << "-i installed nothing";
}

// The steps build on one another. The layer and the key store outlive each run, so every mode
// meets the state the earlier ones left, and reordering the runs changes the expected lines and
// event counts.
TEST_F(ServiceHostTest, InstallReportAndRemove)
{
    CreateParameters();
    EXPECT_EQ(RunMain({"-i"}), 0);
    EXPECT_NE(Out().find("Entering KORVANE Service\nService KVN_Primary installed\n"), std::string::npos) << Out();
    uint32_t error = 0;
    auto scm = m_layer.OpenSCManager(true, error);
    // This handle and the manager's stay open to the end of the test, across the removal. The
    // later runs must report the service as not installed all the same.
    auto installed = scm->OpenService(kServiceName, scm::SERVICE_QUERY_CONFIG, error);
    ASSERT_TRUE(installed);
    scm::Config config;
    ASSERT_EQ(installed->QueryServiceConfig(config), scm::ERROR_OK);
    EXPECT_EQ(config.imagePath, m_program);
    EXPECT_EQ(config.displayName, kDisplayName);
    EXPECT_EQ(config.serviceType, 0x110u);
    EXPECT_EQ(config.startType, static_cast<uint32_t>(scm::SERVICE_DEMAND_START));
    EXPECT_EQ(config.errorControl, 1u);
    uint32_t types = 0;
    std::string messages;
    EXPECT_TRUE(m_keys->GetDword(KeyRoot::Machine, kEventSourceKey, "TypesSupported", types));
    EXPECT_EQ(types, 7u);
    EXPECT_TRUE(m_keys->GetString(KeyRoot::Machine, kEventSourceKey, "EventMessageFile", messages));
    // The event source names the program itself as its message file, because the host's message
    // table is where the event ids get their texts.
    EXPECT_EQ(messages, m_program);
    ASSERT_EQ(m_layer.Events().size(), 1u);
    EXPECT_EQ(m_layer.Events()[0].eventId, EVMSG_INSTALLED);
    EXPECT_EQ(m_layer.Events()[0].text, "The KVN_Primary service was installed.");
    // The banner is in the host log.
    const std::string log = HostLog();
    // Only the product version is compared with its value. The other lines depend on the build,
    // the machine and the temporary folder, so just their labels are looked for.
    for (const char* line : {"KORVANE Service ProductVersion: 1, 0, 0, 121", "KORVANE Service FileVersion:    ",
                             "KORVANE OS Version:             ", "KORVANE Base Directory:         "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // Installed already: nothing changes.
    EXPECT_EQ(RunMain({"-I", "ignored"}), 0);
    EXPECT_NE(Out().find("Service KVN_Primary is already installed\n"), std::string::npos) << Out();
    EXPECT_EQ(m_layer.Events().size(), 1u);

    EXPECT_EQ(RunMain({"-v"}), 0);
    EXPECT_NE(Out().find("KVN_Primary Version 1\nService KVN_Primary is installed\n"), std::string::npos) << Out();

    EXPECT_EQ(RunMain({"-U"}), 0);
    EXPECT_NE(Out().find("Service KVN_Primary removed. (You must delete the file (" + m_program + ") yourself.)\n"),
              std::string::npos)
        << Out();
    ASSERT_EQ(m_layer.Events().size(), 2u);
    EXPECT_EQ(m_layer.Events()[1].eventId, EVMSG_REMOVED);
    EXPECT_EQ(m_layer.Events()[1].text, "The KVN_Primary service was removed.");
    // The removal has to leave this key: without it the -u and -v runs below would end with 1
    // before they could report anything.
    EXPECT_TRUE(m_keys->KeyExists(KeyRoot::Machine, kParametersKey)) << "Parameters stay";
    EXPECT_TRUE(m_keys->KeyExists(KeyRoot::Machine, kEventSourceKey)) << "the event source stays";

    // Removing a service that is not there counts as success, like installing one that is.
    EXPECT_EQ(RunMain({"-u"}), 0);
    EXPECT_NE(Out().find("Service KVN_Primary is not installed\n"), std::string::npos) << Out();
    EXPECT_EQ(RunMain({"-v"}), 0);
    EXPECT_NE(Out().find("Service KVN_Primary is not installed\n"), std::string::npos);
}

// An installation that fails ends with 1 beside its line (a removal alike);
// an unknown argument still ends with 0.
TEST_F(ServiceHostTest, AFailedInstallEndsWithOne)
{
    CreateParameters();
    // The fake layer now refuses the installation for lack of rights. The check leaves out the
    // error's number and looks only for the text before it.
    m_layer.SetCallerIsAdministrator(false);
    EXPECT_EQ(RunMain({"-i"}), 1);
    EXPECT_NE(Out().find("Service KVN_Primary failed to install. Error "), std::string::npos) << Out();
    m_layer.SetCallerIsAdministrator(true);
    // The same installation succeeds once the rights are back, so the failed attempt left nothing
    // behind that blocks it.
    EXPECT_EQ(RunMain({"-i"}), 0);
    EXPECT_EQ(RunMain({"-x"}), 0);
}

TEST_F(ServiceHostTest, FromAConsoleTheDispatcherFailsAndTheProgramEndsWithZero)
{
    CreateParameters();
    // Raised from the default of 1 to the highest level, so that the lines looked for below pass
    // the log's threshold.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogTraceLevel", 5));
    // No argument selects the service's run. No service manager started this process, so the
    // dispatcher returns error 1063 at once; that goes to the log and not into the exit code.
    EXPECT_EQ(RunMain({}), 0);
    EXPECT_NE(HostLog().find("StartServiceCtrlDispatcher error: 1063"), std::string::npos) << HostLog();
    // This line comes from the log manager's end, so the log must still be open when the manager
    // is destroyed inside Main.
    EXPECT_NE(HostLog().find("Destructing LogMgr"), std::string::npos);
    EXPECT_EQ(m_slept, (std::vector<uint32_t>{3000}));

    // An argument the program does not know: no mode, the pause, 0.
    m_slept.clear();
    EXPECT_EQ(RunMain({"-x"}), 0);
    EXPECT_EQ(m_slept, (std::vector<uint32_t>{3000}));
}

TEST_F(ServiceHostTest, HandlerAnswersEachControlWithItsEvent)
{
    CreateParameters();
    // This test does not go through Main, so it registers the event texts itself; the comparisons
    // of the events' text depend on them.
    RegisterServiceMessages();
    CLogMgr logMgr;
    logMgr.SetInstallPathSource([this]() -> std::optional<std::string> { return m_base.string(); });
    CKvnService service(m_program, *m_keys, m_layer, m_out);
    ASSERT_TRUE(service.GetServiceParameters());
    // The log has to be open before the handler runs, since the checks after control 129 read the
    // level through the log object and search its file.
    ASSERT_TRUE(service.ApplyLogSettings(true));
    struct Case {
        uint32_t control;
        uint16_t type;
        uint32_t eventId;
        const char* text;
    };
    // 130 follows directly on 129 and is refused, so user codes are not accepted as a group. Pause
    // and continue are answered like interrogate, with a debug event and no error.
    const std::vector<Case> cases = {
        {130, scm::EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST, "The service received an unsupported request."},
        {6, scm::EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST, "The service received an unsupported request."},
        {scm::SERVICE_CONTROL_INTERROGATE, scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG,
         "Debug: SERVICE_CONTROL_INTERROGATE"},
        {scm::SERVICE_CONTROL_PAUSE, scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG, "Debug: SERVICE_CONTROL_PAUSE"},
        {scm::SERVICE_CONTROL_CONTINUE, scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG,
         "Debug: SERVICE_CONTROL_CONTINUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        const size_t before = m_layer.Events().size();
        // Called directly on the test's thread, without a dispatcher or a running service main, so
        // the event is there as soon as the call returns.
        service.Handler(c.control);
        const auto events = m_layer.Events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().type, c.type);
        EXPECT_EQ(events.back().eventId, c.eventId);
        EXPECT_EQ(events.back().text, c.text);
    }

    // 129 reads the parameters again: the new level shows in the log, and
    // no event is written.
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, "LogTraceLevel", 4));
    // Counted once for both uses of 129 below: the successful one must leave the count as it is,
    // the failed one must raise it by exactly one.
    const size_t before = m_layer.Events().size();
    service.Handler(129);
    EXPECT_EQ(m_layer.Events().size(), before);
    // The level was 1 when the log was opened. Seeing 1050 shows that the control applied the new
    // value to the log and did not merely read it.
    EXPECT_EQ(s_pLogFile->GetLevel(), 1050u);
    EXPECT_NE(HostLog().find("Successfully processed SERVICE_CONTROL_USER notification."), std::string::npos)
        << HostLog();
    // Without the Parameters key 129 fails: the values stay and the error
    // event is written.
    ASSERT_TRUE(m_keys->DeleteKey(KeyRoot::Machine, kParametersKey));
    service.Handler(129);
    ASSERT_EQ(m_layer.Events().size(), before + 1);
    EXPECT_EQ(m_layer.Events().back().eventId, EVMSG_BADREQUEST);
    EXPECT_EQ(service.Parameters().logTraceLevel, 4u);
}

TEST(ServiceHostDebugTest, DebugLineIsCutToItsBuffer)
{
    // Neither folder exists: building the service and writing debug lines must not need a key
    // store on disk.
    KeyStore keys("/nonexistent-keys", "/nonexistent-user");
    scm::FakeServiceLayer layer;
    CKvnService service("/opt/kvn/bin/kvsvrsvc", keys, layer);
    ::testing::internal::CaptureStderr();
    service.DebugMessage("short %d", 7);
    service.DebugMessage("%s", std::string(2000, 'y').c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const size_t first = err.find('\n');
    ASSERT_NE(first, std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The thread's number that follows varies and is skipped; the next check resumes at the
    // closing bracket.
    EXPECT_EQ(err.rfind("[KVN_Primary](", 0), 0u);
    EXPECT_NE(err.substr(0, first).find("): short 7"), std::string::npos);
    const std::string second = err.substr(first + 1);
    // The prefix counts towards the 1022 bytes, so fewer than 1022 of the 2000 letters remain. The
    // cut falls before the line feed, which is kept so that the next message starts on a new line.
    EXPECT_EQ(second.size(), 1023u) << "1022 bytes and the line feed";
    EXPECT_EQ(second.back(), '\n');
}

TEST(ServiceHostVersionTest, ProductVersionNumberFromItsFourParts)
{
    int product = 0, file = 0;
    std::string text, legal;
    ASSERT_TRUE(GetAppVersionInfo(product, file, text, legal));
    EXPECT_EQ(text, "1, 0, 0, 121");
    // The two middle parts take two decimal digits each and the last takes three, so 1, 0, 0, 121
    // gives 10000121. A middle part above 99 or a last part above 999 would run into the digits of
    // the part before it.
    EXPECT_EQ(product, ((1 * 100 + 0) * 100 + 0) * 1000 + 121);
    EXPECT_GT(file, 0);
    EXPECT_FALSE(legal.empty());
}

} // namespace
