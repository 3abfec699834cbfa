// The REXX component with its threads: the manager loads the real bridge,
// runs real programs on Regina through it, and reports each script's states
// to a recording users component; a recording host component plays the
// scripts' consoles, the notification stand-in their mail and voice parts.
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/rexx_console_script.h"
#include "platform/fake/manual_clock.h"
#include "platform/key_store.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_notf_standin.h"
#include "rexx/rexx_status_receiver.h"
#include "rexx/rexx_threads.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A console as the host component gives one: a binder with a session
// handle.
class FakeConsole final : public IRexxBinder {
public:
    explicit FakeConsole(int handle) : m_handle(handle) {}
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return m_handle; }

private:
    int m_handle;
};

struct StatusNote {
    std::string name;
    uint32_t state;
    uint32_t code;
    uint32_t hSession;
};

struct EndNote {
    uint32_t id;
    std::string name;
    int32_t code;
};

// Plays the server manager, the host component, the users component and
// the application component: records what they are posted and answers the
// scripts' console binds and detaches.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    ~Recorder() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }

    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::seconds limit = 60s)
    {
        // Conditions on the log change without a message: looked at again
        // every 20 ms.
        std::unique_lock lock(m_lock);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_cv.wait_for(lock, 20ms);
        }
        return true;
    }
    std::optional<kvn::Message> WaitFor(uint32_t id, uintptr_t wParam)
    {
        std::optional<kvn::Message> found;
        WaitUntil([&] {
            for (const kvn::Message& m : m_messages)
                if (m.id == id && m.wParam == wParam) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<StatusNote> WaitForStatus(const std::string& name, uint32_t state)
    {
        std::optional<StatusNote> found;
        WaitUntil([&] {
            for (const StatusNote& s : statuses)
                if (s.name == name && s.state == state) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<EndNote> WaitForEnd(const std::string& name)
    {
        std::optional<EndNote> found;
        WaitUntil([&] {
            for (const EndNote& e : ends)
                if (e.name == name) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t Count(uint32_t id)
    {
        std::lock_guard lock(m_lock);
        return static_cast<size_t>(
            std::count_if(m_messages.begin(), m_messages.end(), [id](const kvn::Message& m) { return m.id == id; }));
    }

    // Gives the held scripts their consoles.
    void ReleaseConsoles()
    {
        std::lock_guard lock(m_lock);
        holdConsole = false;
        for (IRexxConsoleScript* script : m_held) {
            m_consoles.push_back(std::make_unique<FakeConsole>(100 + static_cast<int>(m_consoles.size())));
            script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                         reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(m_consoles.back().get())),
                                         1);
        }
        m_held.clear();
    }

    bool refuseConsole = false;
    bool holdConsole = false; // under m_lock once running
    std::vector<StatusNote> statuses; // under m_lock
    std::vector<EndNote> ends;        // under m_lock
    std::vector<std::string> started; // start notices, under m_lock

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        switch (m.id) {
        case ACP_HOSTMGR_BINDREXX: {
            auto* script = reinterpret_cast<IRexxConsoleScript*>(m.wParam);
            if (holdConsole) {
                m_held.push_back(script);
            } else if (refuseConsole) {
                script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, 0, 0);
            } else {
                m_consoles.push_back(std::make_unique<FakeConsole>(100 + static_cast<int>(m_consoles.size())));
                script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                             reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(m_consoles.back().get())),
                                             1);
            }
            break;
        }
        case ACP_HOSTMGR_DETACHREXX:
            reinterpret_cast<CRexx*>(m.wParam)->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_EMUL_REXX, 1);
            break;
        case ACP_MESSAGE_SCRSTATUSUPDATE: {
            auto* status = reinterpret_cast<CAcpScriptStatus*>(m.wParam);
            statuses.push_back(
                {status->GetScriptName(), status->GetScriptState(), status->GetUpdateCode(), status->GetBoundSession()});
            status->Release();
            break;
        }
        case ACP_APPMGR_SCRIPTFAILED:
        case ACP_APPMGR_SCRIPTCOMPLETED: {
            std::unique_ptr<CRexxScriptInfo> info(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
            ends.push_back({m.id, info->m_strDisplayName, info->m_lCompletionCode});
            break;
        }
        case ACP_REQUESTOR_STARTSCRIPTNOTIFY: {
            std::unique_ptr<CRexxScriptInfo> info(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
            started.push_back(info->m_strDisplayName + (m.lParam ? ":YES" : ":NO"));
            break;
        }
        default:
            break;
        }
        m_messages.push_back(m);
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    // Recursive: a wait's condition may count messages.
    std::recursive_mutex m_lock;
    std::condition_variable_any m_cv;
    std::vector<kvn::Message> m_messages;
    std::vector<std::unique_ptr<FakeConsole>> m_consoles;
    std::vector<IRexxConsoleScript*> m_held;
};

class RexxMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        CKvnOs::s_strRexxVersion = "3.6";
        SetServerStopping(false);
        s_evServerInitialized.set();
        m_scripts = kvn_test::MakeTempFolder();
        Write("report.rex", "say 'report'\nexit 0\n");
        Write("fail.rex", "exit 3\n");
        Write("sayloop.rex", "do forever\n  do 100000; end\n  say 'tick'\nend\n");
        CRexx::SetUserMgrRunning([] { return true; });
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            RegisterComponentThread(dest, rec.threadId());
        ASSERT_TRUE(notf.Init());
    }

    void TearDown() override
    {
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            std::cout << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
        if (mgr && mgr->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
            rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX);
        }
        if (mgr && m_mgrQueue)
            m_mgrQueue->waitEnded(30000);
        mgr.reset();
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            UnregisterComponentThread(dest, rec.threadId());
        CRexx::SetUserMgrRunning(nullptr);
        std::filesystem::remove_all(m_scripts);
    }

    void Write(const std::string& name, const std::string& text)
    {
        kvn_test::WriteFile(m_scripts + "/" + name, text);
    }

    void StartManager()
    {
        mgr = std::make_unique<CRexxMgr>();
        mgr->SetProgramFolder(KVN_REXXZO_DIR);
        mgr->SetScriptsFolder(m_scripts);
        mgr->SetInterpreterType('R');
        mgr->SetAutoexecDelay(0);
        mgr->SetThreadClock(clock);
        ASSERT_TRUE(mgr->Init());
        m_mgrQueue = mgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        auto started = rec.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_REXX);
        ASSERT_TRUE(started);
        ASSERT_EQ(started->lParam, 1);
    }

    // Posts a start as every starter does.
    void Start(const std::string& name, std::function<void(CRexxScriptInfo&)> fill = {})
    {
        auto* info = new CRexxScriptInfo(name, "", "tester");
        if (fill)
            fill(*info);
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    }

    void Operate(uint32_t hSession, uint32_t operation)
    {
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_MESSAGE_SCRIPTOPERATION, hSession, operation));
    }

    kvn_test::LogCapture log;
    Recorder rec;
    CRexxNotfStandIn notf;
    kvn::Clock* clock = nullptr; // the scripts' timers; null: steady
    std::unique_ptr<CRexxMgr> mgr;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    std::string m_scripts;
};

// Processes that halted programs on the interpreter end with the leak
// check's thread-local roots off: under a loaded machine its exit-time scan
// crashed in them ("Tracer caught signal 11", then "fatal error") reading the
// thread-local blocks of threads that ran the interpreter and were still
// ending; the heap is checked as everywhere. CTest runs these tests through
// rexxmgr_halt_test with that setting.
class RexxMgrHaltTest : public RexxMgrTest {
protected:
    void TearDown() override
    {
        RexxMgrTest::TearDown();
        // A program whose stop outlasted the slow-stop limit (a loaded
        // machine) is left to end alone at its next SAY; its worker logs into
        // this test's log until the thread has ended.
        const auto count = [&](const std::string& text) {
            const std::string all = log.Text();
            size_t n = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++n;
            return n;
        };
        EXPECT_TRUE(rec.WaitUntil([&] {
            return count("Starting ** CRexxScriptThread") == count("Ending ** CRexxScriptThread");
        })) << "a script's worker did not end";
        std::this_thread::sleep_for(200ms); // its last return after the line
    }
};
#define KVN_REXX_HALT_GATE()                                                   \
    if (!std::getenv("KVN_REXX_HALT"))                                         \
    GTEST_SKIP() << "run through rexxmgr_halt_test (KVN_REXX_HALT=1)"

// ---- Tables ----

TEST(RexxMgrTables, TimeZoneTexts)
{
    const std::string eastStd = "Eastern Standard Time";
    const std::string eastDst = "Eastern Daylight Time";
    const std::string central = "Central Standard Time";
    struct Case {
        int32_t bias;
        const std::string* standard;
        const std::string* daylight;
        const char* expected;
    } cases[] = {
        {300, &eastStd, &eastDst, "EST5EDT"},
        {0, &eastStd, &eastDst, "XXX0XXX"},
        {660, &eastStd, &eastDst, "XXX11XXX"},
        {360, &central, nullptr, "CST6XXX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(CRexxMgr::TimeZoneText(c.bias, c.standard, c.daylight), c.expected);
    }
}

TEST(RexxMgrTables, TimeZoneFromKeysAndKeptWhenSet)
{
    const std::string root = kvn_test::MakeTempFolder();
    kvn::KeyStore keys(root + "/m", root + "/u");
    ASSERT_TRUE(keys.CreateKey(kvn::KeyRoot::Machine, CRexxMgr::kTimeZoneKey));
    ASSERT_TRUE(keys.SetDword(kvn::KeyRoot::Machine, CRexxMgr::kTimeZoneKey, "Bias", 300));
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, CRexxMgr::kTimeZoneKey, "StandardName",
                               "Eastern Standard Time"));
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, CRexxMgr::kTimeZoneKey, "DaylightName",
                               "Eastern Daylight Time"));
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "UTC0", 1);
    EXPECT_TRUE(CRexxMgr::SetTimeZoneVar(keys));
    EXPECT_STREQ(std::getenv("TZ"), "UTC0");
    ::unsetenv("TZ");
    EXPECT_TRUE(CRexxMgr::SetTimeZoneVar(keys));
    EXPECT_STREQ(std::getenv("TZ"), "EST5EDT");
    // No values: TZ stays unset and the system's zone file gives the zone,
    // named at information level; only without that file an error.
    ::unsetenv("TZ");
    kvn::KeyStore empty(root + "/m2", root + "/u2");
    std::filesystem::create_directories(root + "/zoneinfo/Europe");
    std::ofstream(root + "/zoneinfo/Europe/Berlin") << "TZif";
    std::filesystem::create_symlink(root + "/zoneinfo/Europe/Berlin", root + "/localtime");
    const struct {
        const char* name;
        std::string zoneFile;
        bool result;
        const char* line;
    } cases[] = {
        {"the system's zone file", root + "/localtime", true, "the system's time zone Europe/Berlin applies"},
        {"no zone file", root + "/missing", false, "Failed to find TimeZoneInformation in registry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvn_test::LogCapture log;
        EXPECT_EQ(CRexxMgr::SetTimeZoneVar(empty, c.zoneFile), c.result);
        EXPECT_EQ(std::getenv("TZ"), nullptr);
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
        // The level letter stands at the same place on every line.
        std::istringstream lines(log.Text());
        bool error = false;
        for (std::string line; std::getline(lines, line);)
            error = error || (line.size() > 22 && line[22] == 'E');
        EXPECT_EQ(error, !c.result) << log.Text();
    }
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    ::tzset();
    std::filesystem::remove_all(root);
}

TEST(RexxMgrTables, DisplayNames)
{
    const std::string seventy(66, 'a');
    struct Case {
        std::string name;
        int handle;
        std::string expected;
    } cases[] = {
        {"report.rex", 7, "report.rex (7)"},
        {"c:\\scripts\\report.rex", 12, "report.rex (12)"},
        {seventy, 1, (seventy + " (1)").substr(6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CRexxMgr::MakeDisplayName(c.name, c.handle), c.expected);
    }
}

TEST(RexxMgrTables, ProgramsResolveInsideTheScriptsFolder)
{
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"report.rex", true},     {"../x.rex", false},      {"/etc/passwd", false},
        {"sub/x.rex", false},     {"sub\\x.rex", false},    {"..", false},
        {"", false},              {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        EXPECT_EQ(CRexxScriptThread::ResolveProgram(c.name, "/srv/scripts", path), c.ok);
        if (c.ok)
            EXPECT_EQ(path, "/srv/scripts/" + c.name);
    }
}

// ---- Loading ----

TEST(RexxMgrLoad, UnknownTypeLoadsNothing)
{
    kvn_test::LogCapture log;
    CRexxMgr mgr(CComponentMgr::ThreadMode::Manual);
    mgr.SetProgramFolder(KVN_REXXZO_DIR);
    EXPECT_FALSE(mgr.LoadRexxDll('X'));
    EXPECT_FALSE(mgr.IsBridgeBound());
    EXPECT_FALSE(mgr.IsHmcLoaded());
    EXPECT_TRUE(log.Has("No installed RexxType specified."));
}

TEST(RexxMgrLoad, BridgeMissingAnExportFailsAndTheHmcPackageStillLoads)
{
    kvn_test::LogCapture log;
    CRexxMgr mgr(CComponentMgr::ThreadMode::Manual);
    mgr.SetProgramFolder(KVN_REXX_BROKEN_DIR);
    EXPECT_FALSE(mgr.LoadRexxDll('R'));
    EXPECT_FALSE(mgr.IsBridgeBound());
    EXPECT_TRUE(mgr.IsHmcLoaded());
    EXPECT_TRUE(log.Has("Failed to verify libkvrexxzo.so imported procedures."));
    EXPECT_TRUE(log.Has("Successfully loaded KvRxhmc.dll imported procedures"));
}

TEST(RexxMgrLoad, NoHmcPackageIsLoggedAndTheStartGoesOn)
{
    kvn_test::LogCapture log;
    // The bridge alone in a folder.
    const std::string folder = kvn_test::MakeTempFolder();
    std::filesystem::copy_file(KVN_REXXZO_PATH, folder + "/libkvrexxzo.so");
    CKvnOs::s_strRexxVersion = "3.6";
    CRexxMgr mgr(CComponentMgr::ThreadMode::Manual);
    mgr.SetProgramFolder(folder);
    EXPECT_TRUE(mgr.LoadRexxDll('R'));
    EXPECT_TRUE(mgr.IsBridgeBound());
    EXPECT_FALSE(mgr.IsHmcLoaded());
    EXPECT_TRUE(log.Has("Failed to load KvRxhmc.dll or Hwmcawin.dll (HMC Interface DLL)"));
    EXPECT_TRUE(mgr.UnloadRexxDll());
    std::filesystem::remove_all(folder);
}

TEST(RexxMgrLoad, AddonFolderAlreadySetIsKept)
{
    const char* saved = std::getenv("REGINA_ADDON_DIR");
    const std::string before = saved ? saved : "";
    ::setenv("REGINA_ADDON_DIR", "/opt/addons", 1);
    const std::string root = kvn_test::MakeTempFolder();
    kvn::KeyStore keys(root + "/m", root + "/u");
    CRexxMgr::PrepareEnvironment(keys, "/opt/kvn/bin");
    EXPECT_STREQ(std::getenv("REGINA_ADDON_DIR"), "/opt/addons");
    ::unsetenv("REGINA_ADDON_DIR");
    CRexxMgr::PrepareEnvironment(keys, "/opt/kvn/bin");
    EXPECT_STREQ(std::getenv("REGINA_ADDON_DIR"), "/opt/kvn/bin");
    if (saved)
        ::setenv("REGINA_ADDON_DIR", before.c_str(), 1);
    else
        ::unsetenv("REGINA_ADDON_DIR");
    std::filesystem::remove_all(root);
}

// ---- Scripts ----

TEST_F(RexxMgrTest, AScriptRunsToItsEndAndAClientDeletesIt)
{
    StartManager();
    Start("report.rex", [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    auto running = rec.WaitForStatus("report.rex (1)", REXX_STATE_RUNNING);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->code, REXX_UPDATE_RUNNING);
    auto done = rec.WaitForStatus("report.rex (1)", REXX_STATE_DONE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, REXX_UPDATE_STOPPING);
    auto end = rec.WaitForEnd("report.rex (1)");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->id, static_cast<uint32_t>(ACP_APPMGR_SCRIPTCOMPLETED));
    EXPECT_EQ(end->code, 0);
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.Count(ACP_EMUL_STOPSCRIPTNOTIFY) == 1; }));
    // The client's delete detaches the console and removes the script.
    Operate(done->hSession, 4);
    ASSERT_TRUE(rec.WaitForStatus("report.rex (1)", REXX_STATE_DETACHED));
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("CRexx count at DestroyRexx exit: 0"); }));
    EXPECT_EQ(rec.Count(ACP_HOSTMGR_DETACHREXX), 1u);
}

TEST_F(RexxMgrTest, NamesOutsideTheScriptsFolderEndAsMissingScripts)
{
    Write("../outside.rex", "exit 0\n");
    StartManager();
    const std::string outside = std::filesystem::path(m_scripts).parent_path() / "outside.rex";
    Start("../outside.rex", [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    Start(outside, [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    Start("fail.rex", [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    for (const std::string& name : {std::string("../outside.rex (1)"), CRexxMgr::MakeDisplayName(outside, 2)}) {
        SCOPED_TRACE(name);
        auto end = rec.WaitForEnd(name);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->id, static_cast<uint32_t>(ACP_APPMGR_SCRIPTFAILED));
        EXPECT_EQ(end->code, REXX_CC_NOT_FOUND);
        EXPECT_TRUE(rec.WaitForStatus(name, REXX_STATE_FAILED));
    }
    auto failed = rec.WaitForEnd("fail.rex (3)");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, static_cast<uint32_t>(ACP_APPMGR_SCRIPTCOMPLETED));
    EXPECT_TRUE(rec.WaitForStatus("fail.rex (3)", REXX_STATE_DONE));
    std::filesystem::remove(outside);
}

TEST_F(RexxMgrTest, TheEndLineFollowsTheEndStateAndTheErrorIsOneLine)
{
    // A clean end, a REXX error 40 (its source line holds a literal the log
    // must not get) and a syntax error.
    Write("clean.rex", "say 'fine'\nexit 0\n");
    Write("error40.rex", "say 'before'\nsay substr('Kvn-Secret-7')\n");
    Write("syntax.rex", "say 'x'\nif then\n");
    StartManager();
    struct Case {
        std::string script;
        int32_t code;
        std::string endLine;
        std::string errorLine; // empty: none
    };
    const Case cases[] = {
        {"clean.rex", 0, "REXX script clean.rex (1) has completed.", ""},
        {"error40.rex", -40, "REXX script error40.rex (2) has failed (code -40).",
         "REXX script error40.rex (2): Error 40 running \"" + m_scripts + "/error40.rex\", line 2: Incorrect call to routine"},
        {"syntax.rex", -64, "REXX script syntax.rex (3) has failed (code -64).",
         "REXX script syntax.rex (3): Error 64 running \"" + m_scripts + "/syntax.rex\": [Syntax error while parsing]"},
    };
    for (const Case& c : cases)
        Start(c.script, [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string display = c.script + " (" + std::to_string(&c - cases + 1) + ")";
        auto end = rec.WaitForEnd(display);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, c.code);
        ASSERT_TRUE(rec.WaitUntil([&] { return log.Has(c.endLine); })) << c.endLine;
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(log.Has(c.errorLine)) << c.errorLine;
        }
    }
    // The error's report reaches the log in one line, at the information
    // level; the traced source lines only in the console's own trace.
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find("Kvn-Secret-7") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find("String to SAY: "), std::string::npos) << line;
        }
        at = end + 1;
    }
    EXPECT_GT(lines, 0u) << "the traced source line reached the console";
    EXPECT_EQ(text.find("): Error 40.3"), std::string::npos);
}

TEST_F(RexxMgrHaltTest, HaltEndsALoopThatCallsSayAndRestartStartsAnother)
{
    KVN_REXX_HALT_GATE();
    StartManager();
    Start("sayloop.rex", [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    auto running = rec.WaitForStatus("sayloop.rex (1)", REXX_STATE_RUNNING);
    ASSERT_TRUE(running);
    // A trace toggle and a restart of a running script change nothing.
    Operate(running->hSession, 2);
    Operate(running->hSession, 1);
    Operate(running->hSession, 3);
    ASSERT_TRUE(rec.WaitForStatus("sayloop.rex (1)", REXX_STATE_STOPPING));
    auto halted = rec.WaitForStatus("sayloop.rex (1)", REXX_STATE_HALTED);
    ASSERT_TRUE(halted);
    auto end = rec.WaitForEnd("sayloop.rex (1)");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, REXX_CC_HALTED);
    EXPECT_TRUE(rec.WaitUntil([&] { return log.Has("REXX script sayloop.rex (1) was halted (code -4)."); }));
    // A restart of the halted script starts a second one beside it.
    Operate(running->hSession, 1);
    auto second = rec.WaitForStatus("sayloop.rex (2)", REXX_STATE_RUNNING);
    ASSERT_TRUE(second);
    EXPECT_NE(second->hSession, running->hSession);
    Operate(second->hSession, 3);
    ASSERT_TRUE(rec.WaitForStatus("sayloop.rex (2)", REXX_STATE_HALTED));
    EXPECT_TRUE(log.Has("Rexx script with hSession " + std::to_string(running->hSession) + " found"));
}

// A user the configuration no longer admits: the scripts it started are
// halted, a loop that calls nothing among them; another owner's and what
// the system started for it run on.
TEST_F(RexxMgrHaltTest, AnOwnersScriptsAreHaltedAndNoOthers)
{
    KVN_REXX_HALT_GATE();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer delivers the halt signal only at calls it intercepts.
    Write("spinloop.rex", "do forever\n  call kvn_suspend 50\nend\n");
#else
    Write("spinloop.rex", "do forever\n  nop\nend\n");
#endif
    StartManager();
    const auto owned = [](const char* owner, bool system) {
        return [=](CRexxScriptInfo& info) {
            info.m_strOwner = owner;
            info.m_bSystemStarted = system;
            info.m_lAlertEmitter = 1; // its end is reported
        };
    };
    Start("spinloop.rex", owned("Victim", false));
    Start("sayloop.rex", owned("VICTIM", false));
    // The others call nothing either: no SAY fills the log meanwhile.
    Start("spinloop.rex", owned("OTHER", false));
    Start("spinloop.rex", owned("VICTIM", true));
    for (const char* display : {"spinloop.rex (1)", "sayloop.rex (2)", "spinloop.rex (3)", "spinloop.rex (4)"})
        ASSERT_TRUE(rec.WaitForStatus(display, REXX_STATE_RUNNING)) << display;
    // A change of the owner's rights asks the same scripts to look at their
    // selected sessions again.
    EXPECT_EQ(mgr->RecheckSessionsOfOwner("victim"), 2);
    EXPECT_EQ(mgr->HaltScriptsOfOwner("victim"), 2);
    for (const char* display : {"spinloop.rex (1)", "sayloop.rex (2)"}) {
        SCOPED_TRACE(display);
        auto end = rec.WaitForEnd(display);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, REXX_CC_HALTED);
        EXPECT_TRUE(rec.WaitUntil([&] { return log.Has(std::string("REXX script ") + display + " was halted (code -4)."); }));
    }
    for (const char* display : {"spinloop.rex (3)", "spinloop.rex (4)"})
        EXPECT_FALSE(log.Has(std::string("REXX script ") + display + " was halted")) << display;
}

TEST_F(RexxMgrHaltTest, ShutdownEndsEveryRunningScriptAndAnswers)
{
    KVN_REXX_HALT_GATE();
    StartManager();
    for (int i = 0; i < 5; ++i)
        Start("sayloop.rex");
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(rec.WaitForStatus("sayloop.rex (" + std::to_string(i) + ")", REXX_STATE_RUNNING));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0));
    auto answer = rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->lParam, 1);
    EXPECT_EQ(rec.Count(ACP_HOSTMGR_DETACHREXX), 5u);
    EXPECT_TRUE(log.Has("CRexx count at DestroyRexx exit: 0"));
}

TEST_F(RexxMgrTest, ARefusedConsoleEndsTheStartAndRemovesTheScript)
{
    rec.refuseConsole = true;
    StartManager();
    Start("report.rex", [&](CRexxScriptInfo& info) {
        info.m_lAlertEmitter = 1;
        info.m_pRequestor = rec.queueHandle();
    });
    auto end = rec.WaitForEnd("report.rex (1)");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->id, static_cast<uint32_t>(ACP_APPMGR_SCRIPTFAILED));
    EXPECT_EQ(end->code, REXX_CC_NOT_READY);
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("CRexx count at DestroyRexx exit: 0"); }));
    EXPECT_EQ(rec.Count(ACP_HOSTMGR_DETACHREXX), 0u);
    EXPECT_TRUE(rec.WaitUntil([&] { return !rec.started.empty(); }));
    EXPECT_EQ(rec.started.front(), "report.rex (1):NO");
}

TEST_F(RexxMgrTest, AStartNoticeForAnEndedRequestorIsFreed)
{
    auto requestor = std::make_unique<kvn::MessageThread>();
    ASSERT_TRUE(requestor->create(false));
    auto queue = requestor->queueHandle();
    queue->quit(0);
    ASSERT_TRUE(queue->waitEnded(30000));
    StartManager();
    Start("report.rex", [&](CRexxScriptInfo& info) { info.m_pRequestor = queue; });
    ASSERT_TRUE(rec.WaitForStatus("report.rex (1)", REXX_STATE_DONE));
}

TEST_F(RexxMgrTest, HandlesWrapToTheNextFreeOne)
{
    StartManager();
    Start("sayloop.rex");
    ASSERT_TRUE(rec.WaitForStatus("sayloop.rex (1)", REXX_STATE_RUNNING));
    // The 32001st start of the server's life.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_REPORT, 0, 0));
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("Received ACP_REXXMGR_REPORT message"); }));
    mgr->SetLastHandle(CRexxMgr::kMaxHandle, true);
    Start("report.rex");
    ASSERT_TRUE(rec.WaitForStatus("report.rex (2)", REXX_STATE_DONE));
}


TEST_F(RexxMgrTest, AShutdownWhileBindingIsDeferredAndASecondOneIgnored)
{
    rec.holdConsole = true;
    StartManager();
    Start("report.rex");
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.Count(ACP_HOSTMGR_BINDREXX) == 1; }));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("ShutSystem deferred"); }));
    EXPECT_TRUE(rec.WaitUntil([&] { return log.Has("ShutSystem already in progress. Exiting"); }));
    EXPECT_FALSE(rec.Count(ACP_SVRMGR_SHUTNOTIFY));
    // The console binds: the start completes, then the stop runs.
    rec.ReleaseConsoles();
    auto answer = rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->lParam, 1);
    EXPECT_EQ(rec.Count(ACP_HOSTMGR_DETACHREXX), 1u);
}


// Autoexec: "autoexec.rex" in the scripts folder starts, as the operator's,
// only once the server is up; when the server's stop begins first it is
// never started.
TEST_F(RexxMgrTest, AutoexecStartsOnceTheServerIsUpAndNeverAfterTheStopBegan)
{
    Write("autoexec.rex", "say 'autoexec'\nexit 0\n");
    // A failed step must not leave the manager waiting for ever.
    struct Release {
        ~Release() { s_evServerInitialized.set(); }
    } release;
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stop begun first" : "server up");
        const size_t waits = log.Count("CRexxMgr::StartAutoexec ] Entering");
        const size_t starts = log.Count("autoexec.rex start");
        s_evServerInitialized.reset();
        StartManager();
        // The manager has answered its start and waits for the server.
        ASSERT_TRUE(rec.WaitUntil([&] { return log.Count("CRexxMgr::StartAutoexec ] Entering") > waits; }));
        EXPECT_EQ(log.Count("autoexec.rex start"), starts);
        if (stopFirst) {
            SetServerStopping(true);
            ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("System shutdown in progress. Program not started"); }));
            SetServerStopping(false);
        } else {
            s_evServerInitialized.set();
            std::optional<StatusNote> done = rec.WaitForStatus("autoexec.rex (1)", REXX_STATE_DONE);
            ASSERT_TRUE(done);
            EXPECT_TRUE(log.Has("Userid Operator is starting REXX script: autoexec.rex (1)"));
        }
        s_evServerInitialized.set();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0));
        ASSERT_TRUE(rec.WaitUntil([&] { return rec.Count(ACP_SVRMGR_SHUTNOTIFY) == (stopFirst ? 2u : 1u); }));
        ASSERT_TRUE(m_mgrQueue->waitEnded(30000));
        mgr.reset();
    }
    // One autoexec ran, in the first round only.
    EXPECT_EQ(log.Count("autoexec.rex start successful."), 1u);
}

// A client connection asking for the full list.
class FakeReceiver final : public IRexxStatusReceiver {
public:
    FakeReceiver(std::string user, bool all) : m_user(std::move(user)), m_all(all) {}
    std::string GetUserID() const override
    {
        std::string user = m_user;
        ++asked; // last: a test may let the receiver go once it was asked
        return user;
    }
    bool ManagesAllScripts() const override { return m_all; }
    void UpdateSessionInfo(const CAcpScriptStatus&) override { ++shown; }
    bool PostScriptStatus(CAcpScriptStatus* status) override
    {
        {
            std::lock_guard lock(m_lock);
            names.push_back(status->GetScriptName() + "/" + std::to_string(status->GetUpdateCode()));
        }
        status->Release();
        return true;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard lock(m_lock);
        return names;
    }
    std::atomic<int> shown{0};
    mutable std::atomic<int> asked{0};

private:
    std::string m_user;
    bool m_all;
    std::mutex m_lock;
    std::vector<std::string> names;
};

// Hands the manager the test's receiver for its connection parameter.
class ForwardingReceiver final : public IRexxStatusReceiver {
public:
    explicit ForwardingReceiver(IRexxStatusReceiver* to) : m_to(to) {}
    std::string GetUserID() const override { return m_to->GetUserID(); }
    bool ManagesAllScripts() const override { return m_to->ManagesAllScripts(); }
    void UpdateSessionInfo(const CAcpScriptStatus& s) override { m_to->UpdateSessionInfo(s); }
    bool PostScriptStatus(CAcpScriptStatus* s) override { return m_to->PostScriptStatus(s); }

private:
    IRexxStatusReceiver* m_to;
};

TEST_F(RexxMgrTest, TheFullStatusListGoesToTheOwnerOrToWhoManagesAll)
{
    StartManager();
    // User handles stand for the test's receivers.
    std::map<uint32_t, IRexxStatusReceiver*> receivers;
    std::mutex receiversLock;
    mgr->SetStatusReceiverFactory([&](uint32_t hUser) -> std::unique_ptr<IRexxStatusReceiver> {
        std::lock_guard lock(receiversLock);
        return std::make_unique<ForwardingReceiver>(receivers.at(hUser));
    });
    Start("report.rex", [](CRexxScriptInfo& info) { info.m_strOwner = "alice"; });
    ASSERT_TRUE(rec.WaitForStatus("report.rex (1)", REXX_STATE_DONE));
    Start("report.rex", [](CRexxScriptInfo& info) { info.m_strOwner = "bob"; });
    ASSERT_TRUE(rec.WaitForStatus("report.rex (2)", REXX_STATE_DONE));
    struct Case {
        std::string user;
        bool all;
        std::vector<std::string> expected;
    } cases[] = {
        {"alice", false, {"report.rex (1)/1"}},
        {"carol", true, {"report.rex (1)/1", "report.rex (2)/1"}},
        {"", true, {}},
    };
    // A request without a user after the list tells when the list has gone
    // (the manager answers requests in order; ending scripts report too, so
    // a report of theirs would not tell).
    FakeReceiver marker("", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        auto receiver = std::make_shared<FakeReceiver>(c.user, c.all);
        const int before = marker.asked.load();
        {
            std::lock_guard lock(receiversLock);
            receivers[1] = receiver.get();
            receivers[2] = &marker;
        }
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_UPDATESCRSTATUS>(0x1234u, 1u)));
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_UPDATESCRSTATUS>(0x1235u, 2u)));
        ASSERT_TRUE(rec.WaitUntil([&] { return marker.asked.load() > before; }));
        EXPECT_EQ(receiver->Names(), c.expected);
        EXPECT_EQ(receiver->shown.load(), c.user.empty() ? 0 : 2);
    }
}

// A program that ignores its halt (its SIGNAL ON HALT label goes back to a
// loop that calls nothing): 10 s after the halt (a manual clock here) it is
// reported halted, and the script is destroyed once its parts are released
// while its thread spins on. The spinning
// thread stays until the process ends, so the test ends its process (CTest
// runs each test in a process of its own).
// The end of a program that spins in a loop that calls nothing; every halt
// sends it back there (the program begins with SIGNAL ON HALT).
constexpr const char* kSpinsThroughHalts = "spin:\ndo forever\n  nop\nend\nhalt:\nsignal on halt\nsignal spin\n";

class RexxMgrSpinTest : public RexxMgrTest {
protected:
    kvn::ManualClock manual;
};

TEST_F(RexxMgrSpinTest, AHaltedProgramThatCallsNothingIsReportedAfterTenSeconds)
{
    if (!std::getenv("KVN_REXX_SPIN"))
        GTEST_SKIP() << "ends its process: run alone with KVN_REXX_SPIN=1";
    clock = &manual;
    const std::string spinning = m_scripts + "/spinning";
    Write("spin.rex", "signal on halt\ncall lineout '" + spinning + "', 'yes'\ncall lineout '" + spinning + "'\n" +
                          kSpinsThroughHalts);
    StartManager();
    Start("spin.rex", [](CRexxScriptInfo& info) { info.m_lAlertEmitter = 1; });
    auto running = rec.WaitForStatus("spin.rex (1)", REXX_STATE_RUNNING);
    ASSERT_TRUE(running);
    // A halt before SIGNAL ON HALT would end the program at once.
    ASSERT_TRUE(rec.WaitUntil([&] { return kvn_test::ReadFile(spinning) == "yes\n"; }));
    Operate(running->hSession, 3);
    ASSERT_TRUE(rec.WaitForStatus("spin.rex (1)", REXX_STATE_STOPPING));
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("CRexx::StopScriptThread ] Exiting"); }));
    manual.advance(std::chrono::milliseconds(CRexx::kSlowShutdownMs));
    auto halted = rec.WaitForStatus("spin.rex (1)", REXX_STATE_HALTED);
    ASSERT_TRUE(halted);
    auto end = rec.WaitForEnd("spin.rex (1)");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, REXX_CC_HALTED);
    Operate(running->hSession, 4);
    EXPECT_TRUE(
        rec.WaitUntil([&] { return log.Has("Script thread slow termination. Script name: spin.rex (1)"); }));
    EXPECT_TRUE(rec.WaitUntil([&] { return log.Has("CRexx count at DestroyRexx exit: 0"); }));
    std::fflush(stdout);
    std::_Exit(HasFailure() ? 1 : 0);
}

} // namespace

// A script holding a session lock ignores its halt in a loop that calls
// nothing: when its slow stop ends (10 s, a manual clock here) its lock goes to the
// script waiting for it, though its thread spins on. The process ends
// itself, as RexxMgrSpinTest's does.
class RexxMgrSpinLockTest : public RexxMgrTest {
protected:
    kvn::ManualClock manual;
};

TEST_F(RexxMgrSpinLockTest, AHaltedSpinningHolderGivesItsLockBackWhenItsSlowStopEnds)
{
    if (!std::getenv("KVN_REXX_SPIN"))
        GTEST_SKIP() << "ends its process: run alone with KVN_REXX_SPIN=1";
    clock = &manual;
    const std::string held = m_scripts + "/held";
    const std::string got = m_scripts + "/got";
    Write("spinlock.rex", "signal on halt\ncall lineout '" + held + "', KVN_LOCK('sysa', 0)\ncall lineout '" + held +
                              "'\n" + kSpinsThroughHalts);
    Write("waiter.rex", "r = KVN_LOCK('SYSA', -1)\ncall lineout '" + got + "', r\ncall lineout '" + got +
                            "'\nexit 0\n");
    StartManager();
    ASSERT_TRUE(mgr->AddSessionLock("SysA"));
    Start("spinlock.rex");
    auto running = rec.WaitForStatus("spinlock.rex (1)", REXX_STATE_RUNNING);
    ASSERT_TRUE(running);
    ASSERT_TRUE(rec.WaitUntil([&] { return kvn_test::ReadFile(held) == "0\n"; }));
    Start("waiter.rex");
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("Lock entering. CScriptLock") && log.Count("Lock entering") >= 2; }));
    Operate(running->hSession, 3);
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("CRexx::StopScriptThread ] Exiting"); }));
    // The waiter still waits while the holder spins.
    EXPECT_EQ(kvn_test::ReadFile(got), "");
    manual.advance(std::chrono::milliseconds(CRexx::kSlowShutdownMs));
    ASSERT_TRUE(rec.WaitForStatus("spinlock.rex (1)", REXX_STATE_HALTED));
    EXPECT_TRUE(rec.WaitUntil([&] { return kvn_test::ReadFile(got) == "0\n"; })) << kvn_test::ReadFile(got);
    ASSERT_TRUE(rec.WaitForStatus("waiter.rex (2)", REXX_STATE_DONE));
    std::fflush(stdout);
    std::_Exit(HasFailure() ? 1 : 0);
}
