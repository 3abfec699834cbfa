// The REXX console session on the real VT plug-in, with its threads running:
// the test plays the script (a double of IRexxConsoleScript calling the
// console's device), the trap handler and the host manager's thread.
#include "host/emul_rexx.h"

#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/to_host_thread.h"

#include "acp/acp_msg_session.h"
#include "acp/acp_queue.h"
#include "platform/event.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace hosttest;

namespace {

constexpr int kBackspaceKey = 0xE091;
constexpr int kStatusRow = 24;

class FakeScript : public IRexxConsoleScript {
public:
    bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override
    {
        std::lock_guard lock(m);
        posts.push_back({0, messageId, wParam, lParam});
        return true;
    }
    int GetScriptState() const override { return state; }
    std::string GetProgramName() const override { return "NIGHTLY.REX"; }
    std::string GetScriptName() const override { return "NIGHTLY"; }
    int GetScriptNumber() const override { return 12; }
    bool SignalRequestor() override
    {
        released.set();
        return true;
    }
    std::vector<uint32_t> PostedIds()
    {
        std::lock_guard lock(m);
        std::vector<uint32_t> ids;
        for (const Posted& p : posts)
            ids.push_back(p.id);
        return ids;
    }

    std::mutex m;
    std::vector<Posted> posts;
    std::atomic<int> state{1};
    kvn::Event released{false};
};

// Remembers each piece of output the reader hands to the session.
class CRecordingEmulRexx : public CEmulRexx {
public:
    using CEmulRexx::CEmulRexx;
    int ProcessHostData() override
    {
        {
            std::lock_guard lock(m);
            pieces.emplace_back(reinterpret_cast<const char*>(m_chProcess_data), m_cbProcess_len);
        }
        return CEmulRexx::ProcessHostData();
    }
    std::vector<std::string> Pieces()
    {
        std::lock_guard lock(m);
        return pieces;
    }
    std::mutex m;
    std::vector<std::string> pieces;
};


std::string Trimmed(std::string text)
{
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The screen rows above the status row, trailing blanks dropped.
std::vector<std::string> Rows(CEmul& session)
{
    std::vector<std::string> rows;
    for (int row = 0; row < kStatusRow; ++row)
        rows.push_back(Trimmed(Row(session, row)));
    return rows;
}

bool HasRow(CEmul& session, const std::string& text)
{
    const auto rows = Rows(session);
    return std::find(rows.begin(), rows.end(), text) != rows.end();
}

// Waits (without sleeping) until the condition holds; false after 10 s.
bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A client connection with its own copy of the screen, kept from the
// updates it is sent.
struct ClientView {
    // Takes what the client was sent and applies the screen updates.
    std::vector<Update> Take()
    {
        std::vector<Update> updates = client.Drain();
        for (const Update& update : updates)
            for (size_t i = 0; i < update.fields.cells.size() && update.fields.first + i < cells.size(); ++i)
                cells[update.fields.first + i] = static_cast<char>(update.fields.cells[i].character & 0xFF);
        return updates;
    }
    // Waits until the client's screen shows the text at the cell.
    bool Shows(size_t cell, const std::string& text)
    {
        return Eventually([&] {
            Take();
            return cells.compare(cell, text.size(), text) == 0;
        });
    }

    FakeClient client;
    std::string cells = std::string(2000, ' ');
};

constexpr size_t kStatusCell = kStatusRow * LINE_LEN;

// A console with its threads, started and stopped as the host manager's
// thread would (the test passes the reports on).
struct ConsoleRig {
    ConsoleRig()
        : loader(KVN_PLUGIN_DIR, nullptr, &profile, &os),
          console(std::make_unique<CRecordingEmulRexx>(CEmulContext{&loader, &router}, &script))
    {
        CToHostThread::s_nStartDelayMs = 0;
        console->m_strSessionName = "NIGHTLY";
        console->m_nSessionHandle = 5;
        trap.session = console.get();
    }
    ~ConsoleRig()
    {
        if (started && !stopped)
            Stop();
        console.reset();
        CToHostThread::s_nStartDelayMs = 500;
    }
    CDeviceRexx& Device() { return *console->GetDeviceRexx(); }

    void Start()
    {
        ASSERT_TRUE(console->Init(CEmulSessionConfig{}));
        ASSERT_TRUE(console->InitSystem());
        started = true;
        ASSERT_TRUE(router.WaitFor(ACP_EMUL_INITNOTIFYFROMHOST));
        console->InitNotify(EMUL_PART_FROMHOST, 1);
        ASSERT_TRUE(router.WaitFor(ACP_EMUL_INITNOTIFYTOHOST));
        console->InitNotify(EMUL_PART_TOHOST, 1);
        ASSERT_TRUE(router.WaitFor(ACP_TRAPMGR_BINDEMUL));
        console->BindTrapHandler(&trap);
        EXPECT_EQ(router.Count(ACP_HOSTMGR_INITNOTIFY), 0); // the script is not in yet
        console->BindEmulNotify(0, &trap);
        ASSERT_TRUE(router.WaitFor(ACP_HOSTMGR_INITNOTIFY));
    }
    void Stop()
    {
        stopped = true;
        console->ShutSystem();
        ASSERT_TRUE(router.WaitFor(ACP_EMUL_SHUTNOTIFYFROMHOST));
        console->ShutNotify(EMUL_PART_FROMHOST, 1);
        // Each bound connection reports its detachment.
        while (console->GetClientsRefCnt() > 0)
            console->ShutNotify(EMUL_PART_CLIENT, 1);
        ASSERT_TRUE(router.WaitFor(ACP_EMUL_SHUTNOTIFYTOHOST));
        console->ShutNotify(EMUL_PART_TOHOST, 1);
        Posted other;
        ASSERT_TRUE(router.WaitFor(ACP_EMUL_SHUTNOTIFYOTHER, &other));
        EXPECT_EQ(other.lParam, EMUL_PART_REXX);
        console->ShutNotify(EMUL_PART_REXX, 1);
        console->ShutNotify(EMUL_PART_TRAPHANDLER, 1);
        EXPECT_EQ(console->GetSessionState(), EMUL_STATE_STOPPED);
    }
    void Bind(FakeClient& client)
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &client;
        request->hAcp = 5;
        console->SelectSession(std::move(request));
        console->BindEmulNotify(0, &client);
    }

    FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader;
    FakeScript script;
    FakeTrapHandler trap;
    std::unique_ptr<CRecordingEmulRexx> console;
    bool started = false;
    bool stopped = false;
};

TEST(EmulRexx, ConsoleIsAVtSessionThatWaitsForItsScript)
{
    ConsoleRig rig;
    EXPECT_STREQ(rig.console->m_chEyeCatcher, "CEmulRexx");
    EXPECT_EQ(rig.console->m_dwExpectedFlags, 0x1260u);
    EXPECT_EQ(rig.console->GetDevice(), &rig.Device());
    EXPECT_EQ(rig.Device().GetRexx(), &rig.script);
    rig.Start();
    EXPECT_EQ(rig.console->m_nEmulType, EMUL_TYPE_REXX);
    EXPECT_EQ(rig.console->GetComponentStateFlags(), 0x1260u);
    // Binding the trap handler told the script its console runs.
    ASSERT_EQ(rig.script.posts.size(), 1u);
    EXPECT_EQ(rig.script.posts[0].id, static_cast<uint32_t>(ACP_REXX_BINDREXXNOTIFY));
    EXPECT_EQ(rig.script.posts[0].wParam, reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(rig.console.get())));
    EXPECT_EQ(rig.script.posts[0].lParam, 1);
    // The console's pools, made when a client binds.
    EXPECT_EQ(rig.console->GetOutQueueSet(), nullptr);
    EXPECT_EQ(rig.console->m_nPools, 3);
    EXPECT_EQ(rig.console->m_nPoolElemCount[0], 100);
    EXPECT_EQ(rig.console->m_nPoolElemCount[1], 50);
    EXPECT_EQ(rig.console->m_nPoolElemCount[2], 20);
    int rows, cols, keypad, reserved;
    rig.console->GetSessionParms(rows, cols, keypad, reserved);
    EXPECT_EQ(keypad, static_cast<int>(VT100_REXX_KEYPAD));
}

TEST(EmulRexx, SayShowsTextAndABackspaceErasesTheCharacterBeforeTheCursor)
{
    ConsoleRig rig;
    // Said before the reader runs: both are read in one piece.
    rig.Device().Say("AB");
    rig.Device().Say("C");
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return HasRow(*rig.console, "ABC"); }));
    EXPECT_EQ(rig.console->Pieces().front(), "ABC");
    rig.Device().Say("\b");
    ASSERT_TRUE(Eventually([&] { return HasRow(*rig.console, "AB"); }));
    rig.Device().Say("D");
    EXPECT_TRUE(Eventually([&] { return HasRow(*rig.console, "ABD"); }));
}

TEST(EmulRexx, TypedKeysReachThePullWithTheBackspaceRules)
{
    ConsoleRig rig;
    rig.Start();
    auto type = [&](std::initializer_list<int> keys) {
        for (int key : keys)
            rig.console->Keyput(5, key);
    };

    // While the script pulls: the backspace takes Y back, and the typing is
    // echoed.
    char line[3698] = {};
    bool got = false;
    std::thread script([&] { got = rig.Device().Pull(line, 3697); });
    while (!rig.Device().IsPulling())
        std::this_thread::yield();
    type({'X', 'Y', kBackspaceKey, 'Z', ACP_KEY_ENTER});
    script.join();
    EXPECT_TRUE(got);
    EXPECT_STREQ(line, "XZ");
    ASSERT_TRUE(Eventually([&] { return HasRow(*rig.console, "XZ"); }));

    // Typed ahead: the backspace stays in the line, nothing is echoed (the
    // marker said after it shows on the row where the echo would be).
    type({'A', kBackspaceKey, 'B', ACP_KEY_ENTER});
    ASSERT_TRUE(rig.Device().Pull(line, 3697));
    EXPECT_STREQ(line, "A\bB");
    rig.Device().Say("|");
    ASSERT_TRUE(Eventually([&] { return HasRow(*rig.console, "|"); }));
    const auto rows = Rows(*rig.console);
    const auto echoed = std::find(rows.begin(), rows.end(), "XZ");
    ASSERT_NE(echoed, rows.end());
    ASSERT_NE(echoed + 1, rows.end());
    EXPECT_EQ(echoed[1], "|");
}

// Keys typed at the console reach the log without their values: a password
// typed into a host session must never show in a trace, while named keys
// keep their codes for whoever reads the trace.
TEST(EmulRexx, TracedKeysKeepCharacterValuesOutOfTheLog)
{
    kvn_test::LogCapture log; // before the console's threads start, until they end
    ConsoleRig rig;
    rig.Start();
    char line[3698] = {};
    bool got = false;
    std::thread script([&] { got = rig.Device().Pull(line, 3697); });
    while (!rig.Device().IsPulling())
        std::this_thread::yield();

    // Single keystrokes, a function key, then a keystroke string that ends the line.
    for (int key : {int('q'), int('Z'), int('7'), 0xE001})
        ASSERT_TRUE(rig.console->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(5u, key)));
    const int keys[] = {'%', 'w', ACP_KEY_ENTER};
    auto string = std::make_unique<int[]>(3);
    std::copy(std::begin(keys), std::end(keys), string.get());
    ASSERT_TRUE(rig.console->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_STRING>(3u, string.release())));
    script.join();
    ASSERT_TRUE(got);
    EXPECT_STREQ(line, "qZ7\x1bOP%w"); // PF1 sends its VT sequence

    const std::string text = log.Text();
    EXPECT_NE(text.find("0xe001"), std::string::npos); // PF1 keeps its code
    EXPECT_NE(text.find("0xe100"), std::string::npos); // so does ENTER
    EXPECT_NE(text.find("char"), std::string::npos);
    EXPECT_EQ(kvn_test::FindLeak(text, {"qZ7", "0x71", "0x5a", "0x37", "0x25", "0x77", ": q", ": Z", ": w"}), "");
}

TEST(EmulRexx, ClearScreenBlanksHomesRewritesTheStatusRowAndReleasesTheScript)
{
    ConsoleRig rig;
    rig.Start();
    rig.Device().Say("old text");
    ASSERT_TRUE(Eventually([&] { return HasRow(*rig.console, "old text"); }));
    rig.Device().ClearScreen();
    ASSERT_TRUE(rig.script.released.wait(10000));
    for (const std::string& row : Rows(*rig.console))
        EXPECT_EQ(row, "");
    EXPECT_EQ(rig.console->GetCursorLocation(), 0);
    const std::string status = Row(*rig.console, kStatusRow);
    EXPECT_EQ(status.substr(1, 11), "NIGHTLY.REX");
    EXPECT_EQ(status.substr(63, 8), " Running");
    EXPECT_EQ(status.substr(77, 2), "12");
    // The plug-in's cursor went home with the session's.
    rig.Device().Say("N");
    EXPECT_TRUE(Eventually([&] { return Trimmed(Row(*rig.console, 0)) == "N"; }));
}

TEST(EmulRexx, StatusRowShowsTheScriptStateToClients)
{
    ConsoleRig rig;
    rig.Start();
    ClientView view;
    rig.Bind(view.client);
    const struct {
        int state;
        const char* text;
    } cases[] = {
        {REXX_SCRIPT_DONE, "    Done"},
        {REXX_SCRIPT_FAILED, "  Failed"},
        {REXX_SCRIPT_HALTED, "  Halted"},
        {3, " Running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rig.script.state = c.state;
        EXPECT_TRUE(rig.console->NewScreenRequest()); // as the host manager's thread
        EXPECT_TRUE(view.Shows(kStatusCell + 63, c.text));
        EXPECT_EQ(Row(*rig.console, kStatusRow).substr(63, 8), c.text);
    }
    EXPECT_TRUE(view.Shows(kStatusCell + 1, "NIGHTLY.REX"));
    rig.Stop();
}

TEST(EmulRexx, ScriptEndShrinksThePoolsToOneElementAndStopsTrapScanning)
{
    for (bool withClient : {false, true}) {
        SCOPED_TRACE(withClient ? "with a bound client" : "no client");
        ConsoleRig rig;
        rig.Start();
        ClientView view;
        if (withClient)
            rig.Bind(view.client);
        rig.script.state = REXX_SCRIPT_DONE;
        ASSERT_TRUE(rig.console->StopScriptNotify());
        ASSERT_FALSE(rig.trap.messages.empty());
        EXPECT_EQ(rig.trap.messages.back().id, static_cast<uint32_t>(ACP_TRAPHANDLER_SHUTSYSTEM));
        if (withClient) {
            // The pools are replaced once the client has dropped its
            // updates; then it gets the whole screen again.
            EXPECT_EQ(view.client.cleanups, 1);
            EXPECT_EQ(rig.console->GetOutQueueSet()->GetQueueCount(), 3);
            EXPECT_FALSE(rig.console->StopScriptNotify()); // a cleanup runs
            view.Take();
            rig.console->QueuePurgeNotify(&view.client);
            const auto updates = view.Take();
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0].fields.cells.size(), 2000u);
        }
        if (withClient) {
            const CAcpQueueSet* pools = rig.console->GetOutQueueSet();
            ASSERT_EQ(pools->GetQueueCount(), 1);
            EXPECT_EQ(pools->GetQueue(0)->GetElemCount(), 1);
            EXPECT_EQ(pools->GetQueue(0)->GetElemSize(), CEmulRexx::kUpdatePoolElemSize);
        } else {
            // No client has bound: no pools are made, a first bind makes
            // the small one.
            EXPECT_EQ(rig.console->GetOutQueueSet(), nullptr);
            EXPECT_EQ(rig.console->m_nPools, 1);
            EXPECT_EQ(rig.console->m_nPoolElemCount[0], 1);
            EXPECT_EQ(rig.console->m_nPoolElemSize[0], CEmulRexx::kUpdatePoolElemSize);
        }
        // The console still shows the script's end.
        rig.console->NewScreenRequest();
        if (withClient)
            EXPECT_TRUE(view.Shows(kStatusCell + 63, "    Done"));
        else
            EXPECT_TRUE(Eventually([&] { return Row(*rig.console, kStatusRow).substr(63, 8) == "    Done"; }));
        // Stopping: nothing more to shrink.
        rig.Stop();
        EXPECT_FALSE(rig.console->StopScriptNotify());
    }
}

TEST(EmulRexx, AnsiSwitchReachesThePluginUntilTheConsoleStops)
{
    ConsoleRig rig;
    rig.Start();
    EXPECT_EQ(rig.Device().QueryAnsiEmulation(), 1);
    EXPECT_EQ(rig.Device().DisableAnsiEmulation(), 0);
    EXPECT_EQ(rig.console->m_pEmul2->m_bAnsiEmulation, 0);
    EXPECT_EQ(rig.Device().EnableAnsiEmulation(), 1);
    EXPECT_EQ(rig.console->m_pEmul2->m_bAnsiEmulation, 1);
    rig.console->ShutSystem();
    EXPECT_EQ(rig.Device().QueryAnsiEmulation(), -1);
    rig.Stop();
}

// ---------------------------------------------------------------------------
// Through the host manager

// The server around the manager and its console: posts to the host manager
// go to its (manual) thread, a script is reached through its interface.
class ServerLinks : public FakeRouter, public IHostMgrLinks {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override
    {
        if (messageId == ACP_MESSAGE_SESSTATUSUPDATE)
            return false; // the sender frees the notice
        // Queued for the manager's thread before it is recorded: a test that
        // saw the post and then runs the thread finds it there.
        if (destination == ACP_DEST_HOSTMGR && hostThread)
            hostThread->PostAcpMessage(messageId, wParam, lParam);
        FakeRouter::PostAcpMessage(destination, messageId, wParam, lParam);
        return true;
    }
    void LogServerMessage(uint32_t) override {}
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t script, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override
    {
        return reinterpret_cast<IRexxConsoleScript*>(script)->PostAcpMessageToRexx(messageId, wParam, lParam);
    }
    std::string GetScriptName(uintptr_t script) override
    {
        return reinterpret_cast<IRexxConsoleScript*>(script)->GetScriptName();
    }
    // Waits until a post of the id has gone out (it stays counted); false
    // when none did within the router's limit.
    [[nodiscard]] bool WaitPosted(uint32_t id)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kPostLimit, [&] {
            return std::any_of(posts.begin(), posts.end(), [id](const Posted& p) { return p.id == id; });
        });
    }

    CKvnThread* hostThread = nullptr;
};

struct ManagerRig {
    explicit ManagerRig(const char* pluginDir = KVN_PLUGIN_DIR)
        : loader(pluginDir, nullptr, &profile, &os), mgr(links, CComponentMgr::ThreadMode::Manual)
    {
        CToHostThread::s_nStartDelayMs = 0;
        EXPECT_TRUE(mgr.Init());
        links.hostThread = mgr.GetManualThread();
        mgr.SetRexxSessionStarter(MakeRexxSessionStarter(CEmulContext{&loader, &links}));
    }
    ~ManagerRig() { CToHostThread::s_nStartDelayMs = 500; }
    // Passes on what has come to the host manager's thread.
    void Run() { mgr.GetManualThread()->runUntilIdle(); }
    void PostToMgr(uint32_t id, const void* session, intptr_t lParam)
    {
        mgr.GetManualThread()->PostAcpMessage(id, reinterpret_cast<uintptr_t>(session), lParam);
        Run();
    }

    ServerLinks links;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader;
    FakeScript script;
    FakeTrapHandler trap;
    CHostMgr mgr;
};

TEST(EmulRexx, HostManagerStartsTheConsoleForTheScriptAndDetachEndsIt)
{
    ManagerRig rig;
    rig.mgr.BindRexx(reinterpret_cast<uintptr_t>(&rig.script));
    const auto session = std::dynamic_pointer_cast<CEmulHostSession>(rig.mgr.GetEmulPointer("nightly"));
    ASSERT_TRUE(session);
    auto& console = static_cast<CEmulRexx&>(session->GetEmul());
    const void* key = session->MessageKey();
    EXPECT_EQ(session->GetSessionKind(), EMUL_KIND_REXX);

    ASSERT_TRUE(rig.links.WaitPosted(ACP_EMUL_INITNOTIFYFROMHOST));
    ASSERT_TRUE(rig.links.WaitPosted(ACP_EMUL_INITNOTIFYTOHOST));
    rig.Run();
    ASSERT_TRUE(rig.links.WaitPosted(ACP_TRAPMGR_BINDEMUL));
    rig.trap.session = &console;
    rig.PostToMgr(ACP_EMUL_BINDTRAPHANDLER, key,
                  reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(&rig.trap)));
    EXPECT_EQ(rig.mgr.GetStarted(), 0); // threads and trap handler in, the script not yet
    rig.PostToMgr(ACP_EMUL_BINDEMULNOTIFY, key, reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(&rig.trap)));
    EXPECT_EQ(rig.mgr.GetStarted(), 1);
    EXPECT_EQ(session->GetSessionState(), HOST_SESSION_RUNNING);
    EXPECT_EQ(rig.script.PostedIds(), std::vector<uint32_t>{ACP_REXX_BINDREXXNOTIFY});

    // The script's end: the pools shrink, and a new screen shows its state.
    rig.script.state = REXX_SCRIPT_DONE;
    rig.PostToMgr(ACP_EMUL_STOPSCRIPTNOTIFY, key, 0);
    EXPECT_EQ(console.GetOutQueueSet(), nullptr); // no client: the smaller pools come with the first
    EXPECT_EQ(console.m_nPools, 1);
    rig.PostToMgr(ACP_EMUL_NEWSCREENREQUEST, key, 0);
    EXPECT_TRUE(Eventually([&] { return Row(console, kStatusRow).substr(63, 8) == "    Done"; }));

    // The script's detach stops the console; its parts end one by one.
    rig.PostToMgr(ACP_HOSTMGR_DETACHREXX, nullptr, reinterpret_cast<intptr_t>(key));
    ASSERT_TRUE(rig.links.WaitPosted(ACP_EMUL_SHUTNOTIFYFROMHOST));
    ASSERT_TRUE(rig.links.WaitPosted(ACP_EMUL_SHUTNOTIFYTOHOST));
    rig.Run();
    EXPECT_EQ(rig.script.PostedIds(), (std::vector<uint32_t>{ACP_REXX_BINDREXXNOTIFY, ACP_REXX_DETACHREXXNOTIFY}));
    EXPECT_EQ(console.GetComponentStateFlags(), 0x200u); // only the trap handler is left
    EXPECT_EQ(rig.trap.messages.back().id, static_cast<uint32_t>(ACP_TRAPHANDLER_DETACHEMUL));
    rig.PostToMgr(ACP_EMUL_SHUTNOTIFYOTHER, key, EMUL_PART_TRAPHANDLER);
    EXPECT_EQ(rig.mgr.GetSessionCount(), 0); // destroyed once every part had ended
    EXPECT_EQ(rig.mgr.FindSession(key), nullptr);
}

TEST(EmulRexx, ConsoleThatCannotStartTellsTheScriptAndGoes)
{
    ManagerRig rig("/nonexistent-plugins");
    rig.mgr.BindRexx(reinterpret_cast<uintptr_t>(&rig.script));
    ASSERT_EQ(rig.script.posts.size(), 1u);
    EXPECT_EQ(rig.script.posts[0].id, static_cast<uint32_t>(ACP_REXX_BINDREXXNOTIFY));
    EXPECT_EQ(rig.script.posts[0].wParam, 0u);
    EXPECT_EQ(rig.script.posts[0].lParam, 0);
    rig.Run(); // the console's end report
    EXPECT_EQ(rig.mgr.GetSessionCount(), 0);
}

} // namespace
