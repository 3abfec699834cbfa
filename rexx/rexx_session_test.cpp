// The script's host session: the session and telnet functions called as the
// interpreter calls them, on a running script (its CRexxThread) against the
// real host manager's thread and sessions of the test's own that record the
// keys they are posted. The key-string, console-type and status-word tables
// are checked on their own.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "basui/test_support.h"
#include "config/user_cfg.h"
#include "host/emul.h"
#include "host/emul_host_session.h"
#include "host/telnet/emul_telnet.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "host/telnet_info.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_host_session.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/host_mgr_test_links.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 20000;

// ---- Tables ----

TEST(RexxKeyString, EscapesAndBytes)
{
    struct Case {
        const char* name;
        std::string keys;
        int emulType;
        std::vector<int> codes;
    } cases[] = {
        {"plain", "ab", 4, {'a', 'b'}},
        {"two at signs give one", "a@@b", 4, {'a', '@', 'b'}},
        {"at and x give nothing", "a@xb", 4, {'a', 'b'}},
        {"enter on VT", "hi@E", 4, {'h', 'i', 0xE086}},
        {"enter on glass", "@E", 2, {0xE086}},
        {"enter on the REXX console", "@E", 6, {0xE086}},
        {"enter on 3270", "@E", 1, {0x001E}},
        {"enter on TN3270E", "@E", 10, {0x001E}},
        {"final at sign", "ab@", 4, {'a', 'b', '@'}},
        {"function keys", "@1@9@a@o@$", 4, {0xE001, 0xE009, 0xE00A, 0xE018, 0xE080}},
        {"high bytes widen as signed", "\x80\xff\xe9", 4, {0xFF80, 0xFFFF, 0xFFE9}},
        {"at at E is at and E", "@@E", 4, {'@', 'E'}},
        // The at sign after a pair follows an at sign: no escape.
        {"three at signs and E", "@@@E", 4, {'@', '@', 'E'}},
        {"three at signs and 1", "@@@1", 4, {'@', '@', '1'}},
        {"two pairs and E", "@@@@E", 4, {'@', '@', 'E'}},
        {"a pair then an escape after a byte", "@@x@E", 4, {'@', 'x', 0xE086}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranslateKeyString(c.keys, c.emulType), c.codes);
    }
}

TEST(RexxConsoleType, NamesByTypeBeeperAndTelnet)
{
    EXPECT_EQ(ConsoleTypeName(12, false, false), "VTAM Terminal");
    EXPECT_EQ(ConsoleTypeName(13, true, false), "MVS Console/Beeper");
    EXPECT_EQ(ConsoleTypeName(28, false, false), "MVS Console");
    EXPECT_EQ(ConsoleTypeName(20, false, true), "Telnet Session");
    EXPECT_EQ(ConsoleTypeName(20, false, false), "VT220 Terminal");
    EXPECT_EQ(ConsoleTypeName(27, false, false), "UNIX 3151 Console");
    EXPECT_EQ(ConsoleTypeName(99, false, false), "");
}

TEST(RexxStatusWord, ByStateKindAndFlags)
{
    using K = RexxStatusFacts;
    struct Case {
        RexxStatusFacts facts;
        const char* word;
    } cases[] = {
        {{1}, "UNAVAILABLE-ALLOCATING"},
        {{2}, "UNAVAILABLE-STARTING"},
        {{4}, "UNAVAILABLE-STOPPING"},
        {{5}, "UNAVAILABLE-STOPPED"},
        {{6}, "UNAVAILABLE-FAILED"},
        {{3}, "AVAILABLE-RUNNING"},
        {{3, K::Telnet, false}, "UNAVAILABLE-DISCONNECTED"},
        {{3, K::Telnet, false, true}, "UNAVAILABLE-CONNECTING"},
        {{3, K::Telnet, true}, "AVAILABLE-RUNNING"},
        {{3, K::Tn3270, true, false, true}, "UNAVAILABLE-NEGOTIATING"},
        {{3, K::Tn3270, true, false, false, true}, "UNAVAILABLE-FAILED"},
        {{3, K::Tn3270, true, false, false, false, true}, "AVAILABLE-KEYBOARDLOCKED"},
        {{3, K::Tn3270, true}, "AVAILABLE-KEYBOARDUNLOCKED"},
        {{3, K::Adapter3270, false, false, false, false, true}, "AVAILABLE-KEYBOARDLOCKED"},
        {{5, K::Telnet, true}, "UNAVAILABLE-STOPPED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(StatusWord(c.facts), c.word);
    }
}

// ---- The rig ----

// What a session posts to its to-host thread, kept for the test.
struct Posts {
    std::mutex m;
    std::vector<std::vector<int>> strings;
    std::vector<std::pair<uintptr_t, intptr_t>> scans;
};

template <class Base>
class Recording : public Base {
public:
    Recording(const CEmulContext& context, Posts& posts) : Base(context), m_posts(posts)
    {
        // Each turn is taken at once and recorded as a post.
        this->InputScheduler()->SetTurnPoster([this] {
            while (const std::optional<CInputScheduler::Message> turn = this->InputScheduler()->TakeTurn())
                PostAcpMessageToHost(*turn);
            return true;
        });
    }
    bool PostAcpMessageToHost(const AcpTypedMessage<CToHostThread>& message) override
    {
        std::lock_guard lock(m_posts.m);
        if (message.Id() == ACP_INPUT_STRING) {
            std::unique_ptr<int[]> keys(reinterpret_cast<int*>(message.LParam()));
            m_posts.strings.emplace_back(keys.get(), keys.get() + message.WParam());
        } else if (message.Id() == ACP_INPUT_SCANCODE) {
            m_posts.scans.emplace_back(message.WParam(), message.LParam());
        }
        return true;
    }
    // The 3270 key sender: stops where the test says, then takes the rest.
    int Send3270(const std::string& keys) override
    {
        std::lock_guard lock(m_posts.m);
        sent3270.push_back(keys);
        return stops.empty() ? -1 : (stops.erase(stops.begin()), stopAt);
    }
    std::vector<std::string> sent3270; // under the posts' lock
    std::vector<int> stops;
    int stopAt = 0;

private:
    Posts& m_posts;
};

using TestEmul = Recording<CEmul>;
using TestTelnet = Recording<CEmulTelnet>;

using Links = HostMgrTestLinks;

// The scripts of a test, found by their handles for the sessions' answers;
// the telnet requests they make are recorded on the way.
struct ScriptTable {
    std::mutex m;
    std::vector<CRexx*> scripts;
    std::vector<CTelnetInfo> requests;
};
ScriptTable* s_table = nullptr;

bool PostToScript(uint32_t id, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    std::lock_guard lock(s_table->m);
    if (messageId == ACP_REXX_TELNETOPERATIONNOTIFY)
        s_table->requests.push_back(*reinterpret_cast<CTelnetInfo*>(wParam));
    for (CRexx* script : s_table->scripts)
        if (script->GetScriptHandle() == static_cast<int32_t>(id))
            return script->PostAcpMessageToRexx(messageId, wParam, lParam);
    return false;
}

// Whether BOB may still see the class PROD (its rights change in a test).
std::atomic<bool> s_bobSeesProd{true};

// Owners and the classes they may select.
bool Authorize(const std::string& owner, IHostSession& session)
{
    const std::string cls = session.GetSessionClassName();
    return owner == "ALICE" || cls == "OPEN" || (owner == "BOB" && cls == "PROD" && s_bobSeesProd);
}

// A script whose functions the test calls on its own thread (or another).
class Script final : public IRexxRunTimeSource {
public:
    Script(kvn::ManualClock& clock, std::string owner, bool systemStarted, int handle)
        : m_rexx(std::make_unique<CRexx>(RexxBridgeEntries{}, &clock))
    {
        auto info = std::make_unique<CRexxScriptInfo>("test.rex", "", std::move(owner));
        info->m_bSystemStarted = systemStarted;
        info->m_strDisplayName = "test.rex (" + std::to_string(handle) + ")";
        m_rexx->SetScriptHandle(handle);
        EXPECT_TRUE(m_rexx->Init(info));
        std::lock_guard lock(s_table->m);
        s_table->scripts.push_back(m_rexx.get());
    }
    ~Script() override
    {
        {
            std::lock_guard lock(s_table->m);
            std::erase(s_table->scripts, m_rexx.get());
        }
        // The script lets its sessions go and ends as at a server's stop.
        m_rexx->PostAcpMessageToRexx(ACP_REXX_SHUTSYSTEM, 0, 0);
        EXPECT_TRUE(m_rexx->WaitEnded(kWaitMs));
        m_rexx.reset();
    }
    IRexxRunTime* RunTime() override { return m_rexx.get(); }
    void HaltOwnThread() override {}
    CRexx& Rexx() { return *m_rexx; }

private:
    std::unique_ptr<CRexx> m_rexx;
};

struct Result {
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    ~Result()
    {
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// One function call as the interpreter makes it: the code and the value.
struct Called {
    ULONG rc;
    std::string value;
};

Called Call(RexxFunctionHandler* handler, const std::vector<std::string>& args)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(RXSTRING{a.size(), const_cast<char*>(a.c_str())});
    Result result;
    const ULONG rc = handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
    return {rc, result.Text()};
}

std::string Value(RexxFunctionHandler* handler, const std::vector<std::string>& args = {})
{
    const Called c = Call(handler, args);
    EXPECT_EQ(c.rc, REXX_VALID_CALL);
    return c.value;
}

class RexxSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_table = &m_table;
        SetScriptPoster(&PostToScript);
        CRexx::SetSessionAuthorizer(&Authorize);
        s_bobSeesProd = true;
        ASSERT_TRUE(m_mgr.Init());
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
    }
    void TearDown() override
    {
        m_scope.reset();
        m_scripts.clear();
        for (const auto& session : m_sessions)
            m_mgr.RemoveSession(session.get());
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_SHUTSYSTEM, 0, 0);
        {
            std::unique_lock lock(m_links.m);
            EXPECT_TRUE(m_links.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_links.ended; }));
        }
        EXPECT_TRUE(m_mgrQueue->waitEnded(kWaitMs));
        // Messages the scripts' end posted to the host thread name the
        // sessions: they outlive that thread.
        m_sessions.clear();
        CRexx::SetSessionAuthorizer(nullptr);
        SetScriptPoster(nullptr);
        s_table = nullptr;
    }

    // A listed session of the kind; the screen's rows start "row NN".
    template <class T = TestEmul>
    T& AddSession(const std::string& name, int emulType, int kind = EMUL_KIND_SERIAL, const std::string& cls = {})
    {
        auto emul = std::make_unique<T>(CEmulContext{&m_loader, &m_links}, m_posts);
        T& ref = *emul;
        emul->m_strSessionName = name;
        emul->m_nEmulType = emulType;
        emul->m_nSessionKind = kind;
        emul->m_nSessionState = EMUL_STATE_RUNNING;
        emul->m_config.m_strName = name;
        emul->m_config.m_strClass = cls;
        emul->m_config.m_nSessionType = 20;
        for (int row = 0; row < 25; ++row) {
            const std::string text = "row " + std::to_string(100 + row).substr(1);
            for (size_t i = 0; i < text.size(); ++i)
                emul->m_arrCells[static_cast<size_t>(row * 80) + i] = static_cast<uint8_t>(text[i]) | (7u << 16);
        }
        auto session = std::make_shared<CEmulHostSession>(std::move(emul));
        m_mgr.AddSession(session);
        m_sessions.push_back(session);
        return ref;
    }
    // A script whose functions the test thread calls from now on.
    Script& Start(const std::string& owner = "alice", bool systemStarted = false)
    {
        m_scripts.push_back(std::make_unique<Script>(m_clock, owner, systemStarted, 40 + static_cast<int>(m_scripts.size())));
        m_scope.reset();
        m_scope = std::make_unique<RexxRunTimeScope>(m_scripts.back().get());
        return *m_scripts.back();
    }
    // The keys posted to sessions since the last look.
    std::vector<std::vector<int>> TakeStrings()
    {
        std::lock_guard lock(m_posts.m);
        return std::exchange(m_posts.strings, {});
    }
    // Moves the script's clock a period at a time until the call ends.
    bool Tick(std::future<std::string>& call)
    {
        for (int i = 0; i < 2000; ++i) {
            if (call.wait_for(10ms) == std::future_status::ready)
                return true;
            m_clock.advance(1000ms);
        }
        return false;
    }
    template <class Pred>
    bool Eventually(Pred pred)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Every test's lines, put in place before the manager's thread starts
    // and removed after it ended, so no thread reads the log pointer while
    // it changes.
    kvn_test::LogCapture m_log;
    ScriptTable m_table;
    Links m_links;
    Posts m_posts;
    kvn::ManualClock m_clock;
    CFakeEmulProfile m_profile;
    CFakeEmulOs m_os;
    CEmul2Loader m_loader{"/nonexistent-plugins", nullptr, &m_profile, &m_os};
    CHostMgr m_mgr{m_links};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    std::vector<std::shared_ptr<IHostSession>> m_sessions;
    std::vector<std::unique_ptr<Script>> m_scripts;
    std::unique_ptr<RexxRunTimeScope> m_scope;
};

TEST_F(RexxSessionTest, NothingSelectedGivesMinusOneAndEmpty)
{
    Start();
    EXPECT_EQ(Value(KvnCursor), "-1");
    EXPECT_EQ(Value(KvnKeyEt), "-1");
    EXPECT_EQ(Value(KvnScreenWait, {"0"}), "-1");
    EXPECT_EQ(Value(KvnSelected), "");
    EXPECT_EQ(Value(KvnLoad, {"0", "10"}), "");
    EXPECT_EQ(Value(KvnGetLine), "");
    EXPECT_EQ(Value(KvnGetStatus), "UNAVAILABLE-NOTSELECTED");
    EXPECT_EQ(Value(KvnSend, {"", "abc"}), "1");
    EXPECT_EQ(Value(KvnSendAscii, {"abc", "0"}), "1");
    EXPECT_EQ(Value(KvnSelect, {""}), "1");
    EXPECT_EQ(Value(KvnSelect, {"nosuch"}), "1");
    EXPECT_EQ(Value(KvnSelected), "");
}

TEST_F(RexxSessionTest, SelectReadsAndSends)
{
    TestEmul& vt = AddSession("UNIX1", 4);
    TestEmul& other = AddSession("OTHER", 4);
    vt.m_iCursor = 85;
    Start();
    EXPECT_EQ(Value(KvnSelect, {"unix1"}), "0");
    EXPECT_EQ(Value(KvnSelected), "UNIX1");
    EXPECT_TRUE(Eventually([&] { return vt.GetRexxSessionsRefCnt() == 1; }));
    // The same session again, in any case: no message to the host (each
    // bind the session takes counts). A send to another session goes
    // through the host's thread after it.
    EXPECT_EQ(Value(KvnSelect, {"Unix1"}), "0");
    EXPECT_EQ(Value(KvnSend, {"OTHER", "x"}), "0");
    EXPECT_TRUE(Eventually([&] { return other.GetRexxSessionsRefCnt() == 0; }));
    EXPECT_EQ(vt.GetRexxSessionsRefCnt(), 1);
    TakeStrings();

    EXPECT_EQ(Value(KvnCursor), "85");
    EXPECT_EQ(Value(KvnConsoleType), "VT220 Terminal");
    EXPECT_EQ(Value(KvnLoad, {"80", "6"}), "row 01");
    EXPECT_EQ(Value(KvnLoadColor, {"0", "2"}), "\x07\x07");
    // 1920 cells above the status row: 20 from 1900 on.
    EXPECT_EQ(Value(KvnLoad, {"1900", "100"}).size(), 20u);
    EXPECT_EQ(Value(KvnLoad, {"1920", "10"}), "");
    EXPECT_EQ(Value(KvnLoad, {"-1", "10"}), "");
    EXPECT_EQ(Value(KvnLoad, {"0", "0"}), "");

    // Status words and the screen text after them.
    EXPECT_EQ(Value(KvnGetStatus), "AVAILABLE-RUNNING");
    EXPECT_EQ(Value(KvnGetStatus, {"1", "0", "10"}), std::string("AVAILABLE-RUNNING::row 00\0\0\0\0", 29));
    const std::string rest = Value(KvnGetStatus, {"1", "85"});
    EXPECT_EQ(rest.size(), std::string("AVAILABLE-RUNNING::").size() + 75);
    EXPECT_EQ(Call(KvnGetStatus, {"2"}).rc, REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnGetStatus, {""}).rc, REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnGetStatus, {"1", "3617"}).rc, REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnGetStatus, {"1", "0", "513"}).rc, REXX_INCORRECT_CALL);

    // Keys: the key string's escapes, 255 characters at most.
    EXPECT_EQ(Value(KvnSend, {"", "hello@E"}), "0");
    EXPECT_EQ(Value(KvnSendAscii, {"ok", "1"}), "0");
    EXPECT_EQ(Value(KvnSend, {"", std::string(255, 'x')}), "0");
    EXPECT_EQ(Call(KvnSend, {"", std::string(256, 'x')}).rc, REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnSend, {"", ""}).rc, REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnSendAscii, {"ok", "2"}).rc, REXX_INCORRECT_CALL);
    const auto strings = TakeStrings();
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[0], (std::vector<int>{'h', 'e', 'l', 'l', 'o', 0xE086}));
    EXPECT_EQ(strings[1], (std::vector<int>{'o', 'k', 0xE086}));
    EXPECT_EQ(strings[2].size(), 255u);
    // Not a 3270 emulation.
    EXPECT_EQ(Value(KvnSendScan, {"28"}), "1");
    EXPECT_EQ(Value(KvnSend3270, {"abc"}), "1");
}

TEST_F(RexxSessionTest, ScreenWaitReportsAScreenThatCameBefore)
{
    TestEmul& vt = AddSession("UNIX1", 4);
    Start();
    ASSERT_EQ(Value(KvnSelect, {"UNIX1"}), "0");
    EXPECT_EQ(Value(KvnScreenWait, {"0"}), "1");
    vt.NewScreen(EMUL_NEWSCREEN_WHOLE_ALWAYS); // signals every bound script session
    EXPECT_EQ(Value(KvnScreenWait, {"0"}), "0");
    EXPECT_EQ(Value(KvnScreenWait, {"10"}), "1"); // automatic reset
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        vt.NewScreen(EMUL_NEWSCREEN_WHOLE_ALWAYS);
    });
    EXPECT_EQ(Value(KvnScreenWait, {"20000"}), "0");
    later.get();
}

TEST_F(RexxSessionTest, SwitchingAndAnUnknownNameDeselect)
{
    TestEmul& one = AddSession("ONE", 4);
    TestEmul& two = AddSession("TWO", 2);
    Start();
    ASSERT_EQ(Value(KvnSelect, {"ONE"}), "0");
    ASSERT_EQ(Value(KvnSelect, {"TWO"}), "0");
    EXPECT_EQ(Value(KvnSelected), "TWO");
    EXPECT_TRUE(Eventually([&] { return one.GetRexxSessionsRefCnt() == 0; }));
    EXPECT_TRUE(Eventually([&] { return two.GetRexxSessionsRefCnt() == 1; }));
    // A name that does not exist lets the selected session go.
    EXPECT_EQ(Value(KvnSelect, {"GONE"}), "1");
    EXPECT_EQ(Value(KvnSelected), "");
    EXPECT_TRUE(Eventually([&] { return two.GetRexxSessionsRefCnt() == 0; }));
    EXPECT_EQ(Value(KvnCursor), "-1");
}

TEST_F(RexxSessionTest, SendToANamedSessionKeepsTheSelection)
{
    AddSession("ONE", 4);
    TestEmul& three = AddSession("THREE", 10, EMUL_KIND_TN3270);
    Start();
    ASSERT_EQ(Value(KvnSelect, {"ONE"}), "0");
    EXPECT_EQ(Value(KvnSend, {"three", "ab@E"}), "0");
    EXPECT_EQ(Value(KvnSelected), "ONE");
    EXPECT_EQ(TakeStrings(), (std::vector<std::vector<int>>{{'a', 'b', 0x001E}}));
    EXPECT_TRUE(Eventually([&] { return three.GetRexxSessionsRefCnt() == 0; }));
    // A session that cannot be selected: nothing sent, the selection kept.
    EXPECT_EQ(Value(KvnSend, {"nosuch", "x"}), "1");
    EXPECT_EQ(Value(KvnSelected), "ONE");
    EXPECT_EQ(Value(KvnSend, {"ONE", "x"}), "0"); // the selected one, by name
    EXPECT_EQ(TakeStrings().size(), 1u);
}

TEST_F(RexxSessionTest, Send3270TakesTheRestOnEachTickAndGivesUpAfterTwenty)
{
    TestEmul& adapter = AddSession("MVS1", 1, EMUL_KIND_ADAPTER3270);
    Start();
    ASSERT_EQ(Value(KvnSelect, {"MVS1"}), "0");
    EXPECT_EQ(Value(KvnSendScan, {"28"}), "0");
    EXPECT_EQ(Call(KvnSendScan, {"32768"}).rc, REXX_INCORRECT_CALL);
    {
        std::lock_guard lock(m_posts.m);
        ASSERT_EQ(m_posts.scans.size(), 1u);
        EXPECT_EQ(m_posts.scans[0], (std::pair<uintptr_t, intptr_t>{4, 28}));
        adapter.stops = {1};
        adapter.stopAt = 3;
    }
    // Stopped after 3 characters: the rest goes on a tick of the timer.
    IRexxRunTimeSource* script = m_scripts.back().get();
    auto send = std::async(std::launch::async, [&] {
        RexxRunTimeScope scope(script);
        return Value(KvnSend3270, {"abcdef"});
    });
    ASSERT_TRUE(Tick(send));
    EXPECT_EQ(send.get(), "0");
    {
        std::lock_guard lock(m_posts.m);
        EXPECT_EQ(adapter.sent3270, (std::vector<std::string>{"abcdef", "def"}));
        adapter.sent3270.clear();
        adapter.stops = std::vector<int>(30, 0);
        adapter.stopAt = 0;
    }
    // A keyboard that stays locked: failed after more than 20 ticks, each
    // of which tried the whole rest.
    auto locked = std::async(std::launch::async, [&] {
        RexxRunTimeScope scope(script);
        return Value(KvnSend3270, {"xy"});
    });
    ASSERT_TRUE(Tick(locked));
    EXPECT_EQ(locked.get(), "1");
    std::lock_guard lock(m_posts.m);
    EXPECT_EQ(adapter.sent3270.size(), 21u);
}

TEST_F(RexxSessionTest, ASessionTheHostLetsGoStaysReadableUntilItsDetach)
{
    {
        TestEmul& vt = AddSession("UNIX1", 4);
        Start();
        ASSERT_EQ(Value(KvnSelect, {"UNIX1"}), "0");
        // The host manager forgets the session: only the script holds it.
        m_mgr.RemoveSession(m_sessions.back().get());
        m_sessions.clear();
        EXPECT_EQ(Value(KvnLoad, {"0", "6"}), "row 00");
        EXPECT_EQ(Value(KvnSelected), "UNIX1");
        // The session goes away: the script's thread lets go of it.
        vt.DetachEmulRexxSession();
    }
    EXPECT_TRUE(Eventually([&] { return Value(KvnSelected).empty(); }));
    EXPECT_EQ(Value(KvnCursor), "-1");
    EXPECT_EQ(Value(KvnGetStatus), "UNAVAILABLE-NOTSELECTED");
    // A select of a name no longer listed fails at once.
    EXPECT_EQ(Value(KvnSelect, {"UNIX1"}), "1");
}

TEST_F(RexxSessionTest, SessionClassesNeedTheOwnersAuthorityOrASystemStart)
{
    AddSession("SECRET1", 4, EMUL_KIND_SERIAL, "SECRET");
    AddSession("OPEN1", 4, EMUL_KIND_SERIAL, "OPEN");
    AddSession("PUBLIC1", 4, EMUL_KIND_SERIAL, "<none>");
    // A user named operator has no more than that user's authority.
    Start("operator");
    EXPECT_EQ(Value(KvnSelect, {"SECRET1"}), "1");
    EXPECT_EQ(Value(KvnSelect, {"OPEN1"}), "0");
    EXPECT_EQ(Value(KvnSelect, {"PUBLIC1"}), "0");
    Start("ALERTEMITTER");
    EXPECT_EQ(Value(KvnSelect, {"SECRET1"}), "1");
    // What the system started passes.
    Start("Operator", true);
    EXPECT_EQ(Value(KvnSelect, {"SECRET1"}), "0");
}

TEST_F(RexxSessionTest, ASessionTheOwnerMayNoLongerSeeIsLetGoByItsScripts)
{
    TestEmul& prod = AddSession("PROD1", 4, EMUL_KIND_SERIAL, "PROD");
    TestEmul& open = AddSession("OPEN1", 4, EMUL_KIND_SERIAL, "OPEN");
    AddSession("SPARE", 4, EMUL_KIND_SERIAL, "OPEN");
    Script& waiting = Start("bob");
    ASSERT_EQ(Value(KvnSelect, {"PROD1"}), "0");
    Script& allowed = Start("bob");
    ASSERT_EQ(Value(KvnSelect, {"OPEN1"}), "0");
    Script& system = Start("bob", true);
    ASSERT_EQ(Value(KvnSelect, {"PROD1"}), "0");
    ASSERT_TRUE(Eventually([&] { return prod.GetRexxSessionsRefCnt() == 2; }));
    // The first script waits on its session's screen, longer than the test
    // waits for its end.
    auto wait = std::async(std::launch::async, [&] {
        RexxRunTimeScope scope(&waiting);
        return Value(KvnScreenWait, {std::to_string(3 * kWaitMs)});
    });

    // BOB's rights change: its scripts are asked to look again.
    s_bobSeesProd = false;
    for (Script* script : {&waiting, &allowed, &system})
        ASSERT_TRUE(script->Rexx().PostAcpMessageToRexx(ACP_REXX_RECHECKSESSION, 0, 0));

    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "the wait went on";
    EXPECT_EQ(wait.get(), "-1");
    EXPECT_TRUE(m_log.Has("Script test.rex (40) (owner BOB) lets session PROD1 go: its owner may no longer see it"));
    EXPECT_TRUE(Eventually([&] { return prod.GetRexxSessionsRefCnt() == 1; })); // the system's binding stays
    {
        // Its next use of the selection finds none; the session stays refused.
        RexxRunTimeScope scope(&waiting);
        EXPECT_EQ(Value(KvnSelected), "");
        EXPECT_EQ(Value(KvnLoad, {"0", "6"}), "");
        EXPECT_EQ(Value(KvnCursor), "-1");
        EXPECT_EQ(Value(KvnScreenWait, {"0"}), "-1");
        EXPECT_EQ(Value(KvnSend, {"", "x"}), "1");
        EXPECT_EQ(Value(KvnSelect, {"PROD1"}), "1");
        EXPECT_EQ(Value(KvnSelect, {"SPARE"}), "0");
    }
    // A session the owner still sees, and what the system started, keep
    // their selection (each send to another session passes through the
    // script's thread after its recheck).
    for (auto [script, name] : {std::pair{&allowed, "OPEN1"}, std::pair{&system, "PROD1"}}) {
        SCOPED_TRACE(name);
        RexxRunTimeScope scope(script);
        EXPECT_EQ(Value(KvnSend, {"SPARE", "x"}), "0");
        EXPECT_EQ(Value(KvnSelected), name);
        EXPECT_EQ(Value(KvnLoad, {"0", "6"}), "row 00");
    }
    EXPECT_EQ(open.GetRexxSessionsRefCnt(), 1);
    EXPECT_FALSE(m_log.Has("(owner BOB) lets session OPEN1 go"));
    EXPECT_EQ(m_log.Text().find("lets session"), m_log.Text().rfind("lets session")); // one line
}

// The REXX manager's place: keeps the starts it is posted.
class StartRecorder final : public kvn::MessageThread {
public:
    StartRecorder()
    {
        create(false);
        RegisterComponentThread(KVDEST_REXXMGR, threadId());
    }
    ~StartRecorder() override
    {
        UnregisterComponentThread(KVDEST_REXXMGR, threadId());
        post(kQuit);
        queue().waitEnded(kWaitMs);
    }
    std::unique_ptr<CRexxScriptInfo> Take()
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !starts.empty(); });
        if (starts.empty())
            return nullptr;
        auto info = std::move(starts.front());
        starts.erase(starts.begin());
        return info;
    }

protected:
    void dispatch(const kvn::Message& msg) override
    {
        if (msg.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        if (msg.id != ACP_REXXMGR_STARTSCRIPT)
            return;
        std::lock_guard lock(m);
        starts.emplace_back(reinterpret_cast<CRexxScriptInfo*>(msg.wParam));
        cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7FFF;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<CRexxScriptInfo>> starts;
};

TEST_F(RexxSessionTest, ARestartByAUserTakesThatUsersAuthority)
{
    StartRecorder manager;
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("operator", 77, 0, "", ""));
    Script& autoexec = Start("Operator", true);
    autoexec.Rexx().SetScriptState(REXX_STATE_DONE);
    // Restarted by the system (no user): still system-started.
    autoexec.Rexx().PostAcpMessageToRexx(ACP_REXX_RESTARTSCRIPT, 0, 0);
    auto bySystem = manager.Take();
    ASSERT_TRUE(bySystem);
    EXPECT_TRUE(bySystem->m_bSystemStarted);
    // Restarted by the user operator: that user's script.
    autoexec.Rexx().PostAcpMessageToRexx(ACP_REXX_RESTARTSCRIPT, 77, 0);
    auto byUser = manager.Take();
    ASSERT_TRUE(byUser);
    EXPECT_EQ(byUser->m_strOwner, "operator");
    EXPECT_FALSE(byUser->m_bSystemStarted);
    CAcp::RemoveUserHandleListEntry(77, 0);

    AddSession("SECRET1", 4, EMUL_KIND_SERIAL, "SECRET");
    Start(byUser->m_strOwner, byUser->m_bSystemStarted);
    EXPECT_EQ(Value(KvnSelect, {"SECRET1"}), "1");
}

TEST_F(RexxSessionTest, TelnetFunctionChecksAndRequests)
{
    AddSession("MVS1", 1, EMUL_KIND_ADAPTER3270);
    // Its configured host: a connect there needs no authority.
    AddSession<TestTelnet>("UNIX1", 4, EMUL_KIND_TELNET).m_config.m_strHostName = "host1";
    Start();
    // No telnet session selected.
    EXPECT_EQ(Value(KvnTelnetOpen, {"host1"}), "3");
    ASSERT_EQ(Value(KvnSelect, {"MVS1"}), "0");
    EXPECT_EQ(Value(KvnTelnetOpen, {"host1"}), "3");
    EXPECT_EQ(Value(KvnTelnetGetLastError), "3");

    ASSERT_EQ(Value(KvnSelect, {"UNIX1"}), "0");
    struct Case {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        ULONG rc;
        std::string value;
        int lastError;
    } cases[] = {
        {KvnTelnetOpen, {"host1", "70000"}, REXX_VALID_CALL, "1", 1},
        {KvnTelnetOpen, {"host1", "0"}, REXX_VALID_CALL, "1", 1},
        {KvnTelnetOpen, {"", "23"}, REXX_INVALID_STRING, "", 1},
        {KvnTelnetOpen, {"host1", ""}, REXX_INVALID_WHOLE_NUMBER, "", 1},
        {KvnTelnetQuery, {""}, REXX_VALID_CALL, "1", 1},
        {KvnTelnetQuery, {"colour"}, REXX_VALID_CALL, "1", 1},
        {KvnTelnetSet, {"STATUS", "ON"}, REXX_VALID_CALL, "6", 6},
        {KvnTelnetSet, {"echo", "maybe"}, REXX_VALID_CALL, "6", 6},
        {KvnTelnetSet, {"colour", "on"}, REXX_VALID_CALL, "1", 1},
        {KvnTelnetSet, {"echo", ""}, REXX_INVALID_STRING, "", 1},
        {KvnTelnetClose, {"x"}, REXX_INCORRECT_CALL, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string() : c.args[0]);
        const Called called = Call(c.handler, c.args);
        EXPECT_EQ(called.rc, c.rc);
        if (c.rc == REXX_VALID_CALL) {
            EXPECT_EQ(called.value, c.value);
        }
        EXPECT_EQ(Value(KvnTelnetGetLastError), std::to_string(c.lastError));
    }
    // Requests reach the session's side; a session without its threads
    // answers them as failed.
    EXPECT_EQ(Value(KvnTelnetOpen, {"host1"}), "4");
    EXPECT_EQ(Value(KvnTelnetSet, {"protocol", "vt220"}), "4");
    EXPECT_EQ(Value(KvnTelnetSet, {"Echo", "on"}), "4");
    EXPECT_EQ(Value(KvnTelnetQuery, {"status"}), "4");
    EXPECT_EQ(Value(KvnTelnetClose), "4");
    std::lock_guard lock(m_table.m);
    ASSERT_EQ(m_table.requests.size(), 5u);
    const CTelnetInfo& open = m_table.requests[0];
    EXPECT_EQ(open.m_nOperation, TELNET_OP_CONNECT);
    EXPECT_EQ(open.m_strHostName, "host1");
    EXPECT_EQ(open.m_nPort, 23);
    EXPECT_EQ(open.m_nOrigin, TELNET_ORIGIN_REXX);
    EXPECT_EQ(m_table.requests[1].m_nOperation, TELNET_OP_PROTOCOL_SET);
    EXPECT_EQ(m_table.requests[1].m_nProtocol, 2);
    EXPECT_EQ(m_table.requests[2].m_nOperation, TELNET_OP_ECHO_SET);
    EXPECT_EQ(m_table.requests[2].m_bEcho, 1);
    EXPECT_EQ(m_table.requests[3].m_nOperation, TELNET_OP_STATUS);
    EXPECT_EQ(m_table.requests[4].m_nOperation, TELNET_OP_DISCONNECT);
}

// A script moves a shared telnet session to another host or port than its
// configured ones only when its owner has the configuration authority, read
// from the active user configuration at the call: an owner without it, one
// the configuration no longer holds and a disabled one are refused with 5
// and the session never sees the connect; a close and a connect to the
// configured host stay allowed, as does a script the system started. Each
// connect elsewhere writes a line naming the script, its owner, the session
// and the host.
TEST_F(RexxSessionTest, AConnectElsewhereNeedsTheOwnersConfigurationAuthorityReadAtTheCall)
{
    CUserCfg users; // the active user configuration from here on
    CGroupInfo operators;
    operators.m_strName = "OPERATORS";
    operators.m_bUseScripts = true;
    CGroupInfo config;
    config.m_strName = "CONFIG";
    config.m_bUseScripts = true;
    config.m_bModifyServerConfig = true;
    ASSERT_TRUE(users.AddGroup(operators) && users.AddGroup(config));
    const auto user = [&](const char* id, const char* group, bool enabled) {
        CUserInfo info;
        info.m_strUserId = id;
        info.m_strGroup = group;
        info.m_bEnabled = enabled;
        return users.AddUser(info);
    };
    ASSERT_TRUE(user("NARUSR", "OPERATORS", true) && user("CFGUSR", "CONFIG", true) &&
                user("OFFUSR", "CONFIG", false));
    TestTelnet& vt = AddSession<TestTelnet>("PUBVT", 4, EMUL_KIND_TELNET);
    vt.m_config.m_strHostName = "pubhost";
    vt.m_config.m_nHostPort = 2300;
    const auto requests = [&] {
        std::lock_guard lock(m_table.m);
        return m_table.requests.size();
    };

    struct Case {
        const char* owner;
        bool system;
        std::vector<std::string> args; // KVN_TELNET_OPEN's; empty: KVN_TELNET_CLOSE
        std::string result;            // 4: the request reached the session (it has no threads)
    } const cases[] = {
        {"narusr", false, {"127.0.0.1", "4000"}, "5"},
        {"narusr", false, {"pubhost", "4000"}, "5"},
        {"narusr", false, {"PUBHOST", "2300"}, "4"},
        {"narusr", false, {}, "4"},
        {"gone", false, {"127.0.0.1", "4000"}, "5"},
        {"offusr", false, {"127.0.0.1", "4000"}, "5"},
        {"cfgusr", false, {"127.0.0.1", "4000"}, "4"},
        {"Operator", true, {"127.0.0.1", "4000"}, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner) + (c.args.empty() ? " close" : " " + c.args[0] + ":" + c.args[1]));
        Start(c.owner, c.system);
        ASSERT_EQ(Value(KvnSelect, {"PUBVT"}), "0");
        const size_t before = requests();
        EXPECT_EQ(c.args.empty() ? Value(KvnTelnetClose) : Value(KvnTelnetOpen, c.args), c.result);
        EXPECT_EQ(requests(), before + (c.result == "5" ? 0u : 1u));
        if (c.result == "5") {
            EXPECT_EQ(Value(KvnTelnetGetLastError), "5");
        }
    }
    EXPECT_TRUE(m_log.Has("Telnet connect of session PUBVT to 127.0.0.1 port 4000 by script test.rex (40) (owner "
                        "NARUSR) refused (result 5): its owner has no configuration authority"))
        << m_log.Text();
    EXPECT_TRUE(m_log.Has("(owner GONE) refused (result 5): its owner is not in the user configuration"));
    EXPECT_TRUE(m_log.Has("(owner OFFUSR) refused (result 5): its owner is disabled"));
    EXPECT_TRUE(m_log.Has("(owner CFGUSR) connects session PUBVT to 127.0.0.1 port 4000, not its configured host"));
    EXPECT_TRUE(m_log.Has("(owner OPERATOR) connects session PUBVT to 127.0.0.1 port 4000, not its configured host"));

    // The authority is read at the call: once the owner is in a group
    // without it, the same script is refused from the next call on.
    Start("cfgusr");
    ASSERT_EQ(Value(KvnSelect, {"PUBVT"}), "0");
    EXPECT_EQ(Value(KvnTelnetOpen, {"127.0.0.1", "4000"}), "4");
    ASSERT_TRUE(users.SetGroupName("CFGUSR", "OPERATORS"));
    const size_t before = requests();
    EXPECT_EQ(Value(KvnTelnetOpen, {"127.0.0.1", "4000"}), "5");
    EXPECT_EQ(requests(), before);
}

} // namespace

