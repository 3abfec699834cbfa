// A script's traps end to end: the trap and WTOR functions called as the
// interpreter calls them, on a running script (its CRexxThread), against the
// real host manager's thread with sessions of the test's own and the real
// trap component (manager, handlers, scanners). A stand-in for the REXX
// manager records the scripts an asynchronous WTOR starts.
#include "acp/acp_ids.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_session.h"
#include "emul2/emul_loader.h"
#include "host/emul.h"
#include "host/emul_host_session.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/host_mgr_test_links.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include "trap/trap_handler.h"
#include "trap/trap_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 20000;

using Links = HostMgrTestLinks;

struct ScriptTable {
    std::mutex m;
    std::vector<CRexx*> scripts;
};
ScriptTable* s_table = nullptr;

bool PostToScript(uint32_t id, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    std::lock_guard lock(s_table->m);
    for (CRexx* script : s_table->scripts)
        if (script->GetScriptHandle() == static_cast<int32_t>(id))
            return script->PostAcpMessageToRexx(messageId, wParam, lParam);
    return false;
}

// The REXX manager's stand-in: keeps the starts it is posted.
class RexxMgrStandIn final : public kvn::MessageThread {
public:
    RexxMgrStandIn() { create(false); }
    ~RexxMgrStandIn() override
    {
        post(kQuit);
        queue().waitEnded(kWaitMs);
    }
    std::unique_ptr<CRexxScriptInfo> WaitStart()
    {
        std::unique_lock lock(m_lock);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !m_starts.empty(); }))
            return nullptr;
        auto start = std::move(m_starts.front());
        m_starts.erase(m_starts.begin());
        return start;
    }
    size_t Starts()
    {
        std::lock_guard lock(m_lock);
        return m_starts.size();
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        if (m.id != ACP_REXXMGR_STARTSCRIPT)
            return;
        std::lock_guard lock(m_lock);
        m_starts.emplace_back(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<CRexxScriptInfo>> m_starts;
};

class Script final : public IRexxRunTimeSource {
public:
    Script(kvn::ManualClock& clock, std::string owner, bool systemStarted, int handle)
        : m_rexx(std::make_unique<CRexx>(RexxBridgeEntries{}, &clock))
    {
        auto info = std::make_unique<CRexxScriptInfo>("trap.rex", "", std::move(owner));
        info->m_bSystemStarted = systemStarted;
        info->m_strDisplayName = "trap.rex (" + std::to_string(handle) + ")";
        m_rexx->SetScriptHandle(handle);
        EXPECT_TRUE(m_rexx->Init(info));
        std::lock_guard lock(s_table->m);
        s_table->scripts.push_back(m_rexx.get());
    }
    ~Script() override { End(); }
    // The script lets its sessions and traps go and ends as at a stop.
    void End()
    {
        if (!m_rexx)
            return;
        {
            std::lock_guard lock(s_table->m);
            std::erase(s_table->scripts, m_rexx.get());
        }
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

struct Called {
    ULONG rc;
    std::string value;
};

Called Call(RexxFunctionHandler* handler, const std::vector<std::string>& args)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(RXSTRING{a.size(), const_cast<char*>(a.c_str())});
    char buffer[256] = {};
    RXSTRING result{sizeof buffer, buffer};
    const ULONG rc = handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result);
    Called called{rc, rc == 0 ? std::string(result.strptr, result.strlength) : std::string()};
    if (result.strptr != buffer)
        std::free(result.strptr);
    return called;
}

std::string Value(RexxFunctionHandler* handler, const std::vector<std::string>& args)
{
    const Called c = Call(handler, args);
    EXPECT_EQ(c.rc, REXX_VALID_CALL);
    return c.value;
}

class RexxTrapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_table = &m_table;
        SetScriptPoster(&PostToScript);
        ASSERT_TRUE(RegisterComponentThread(KVDEST_REXXMGR, m_rexxMgr.threadId()));
        ASSERT_TRUE(m_mgr.Init());
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
        m_trapMgr = std::make_unique<CTrapMgr>();
        ASSERT_TRUE(m_trapMgr->Init());
        m_trapQueue = m_trapMgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
    }
    void TearDown() override
    {
        // The server's order: scripts, traps, then the host sessions.
        m_scope.reset();
        m_scripts.clear();
        ::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0);
        EXPECT_TRUE(m_trapQueue->waitEnded(kWaitMs));
        m_trapMgr.reset();
        for (const auto& session : m_sessions)
            m_mgr.RemoveSession(session.get());
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_SHUTSYSTEM, 0, 0);
        {
            std::unique_lock lock(m_links.m);
            EXPECT_TRUE(m_links.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_links.ended; }));
        }
        EXPECT_TRUE(m_mgrQueue->waitEnded(kWaitMs));
        // The trap manager's stop has the host thread detach each session's
        // trap handler: the sessions outlive that thread.
        m_sessions.clear();
        UnregisterComponentThread(KVDEST_REXXMGR, m_rexxMgr.threadId());
        SetScriptPoster(nullptr);
        s_table = nullptr;
    }

    // A listed session with its trap handler; rows from the lines.
    CEmul& AddSession(const std::string& name, int consoleType, const std::vector<std::string>& lines,
                      int emulType = EMUL_TYPE_TN3270E, const std::string& sessionClass = {})
    {
        auto emul = std::make_unique<CEmul>(CEmulContext{&m_loader, &m_links});
        CEmul& ref = *emul;
        emul->m_strSessionName = name;
        emul->m_nSessionHandle = 10 + static_cast<int>(m_sessions.size());
        emul->m_nEmulType = emulType;
        emul->m_nSessionState = EMUL_STATE_RUNNING;
        emul->m_config.m_strName = name;
        emul->m_config.m_nSessionType = consoleType;
        emul->m_config.m_strClass = sessionClass;
        Show(ref, lines, emulType != EMUL_TYPE_TN3270E && emulType != EMUL_TYPE_HP);
        auto session = std::make_shared<CEmulHostSession>(std::move(emul));
        m_mgr.AddSession(session);
        m_sessions.push_back(session);
        EXPECT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(&ref), 0));
        EXPECT_TRUE(Eventually([&] { return ref.GetTrapHandler() != nullptr; }));
        return ref;
    }
    // Writes the screen (blank elsewhere) under the session's lock; a byte
    // above 127 sign-extended into its cell as the emulators on the common
    // base keep it (VT, glass, 3151, Tandem), or zero-extended as the 3270
    // and HP emulators do.
    static void Show(CEmul& emul, const std::vector<std::string>& lines, bool signExtended = true)
    {
        std::lock_guard lock(emul.GetEmulLock());
        emul.m_nColCount = 80;
        emul.m_nRowCount = 25;
        emul.m_nCells = 2000;
        emul.m_arrCells.assign(2000, 0x20);
        for (size_t row = 0; row < lines.size() && row < 24; ++row)
            for (size_t col = 0; col < lines[row].size() && col < 80; ++col)
                emul.m_arrCells[row * 80 + col] =
                    signExtended ? static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(lines[row][col])))
                                 : static_cast<unsigned char>(lines[row][col]);
    }
    // A new screen as the reader publishes it: returns once it was scanned.
    static void Publish(CEmul& emul, const std::vector<std::string>& lines)
    {
        Show(emul, lines);
        emul.NewScreen(EMUL_NEWSCREEN_SPAN);
    }
    static CTrapHandler& Handler(CEmul& emul) { return *dynamic_cast<CTrapHandler*>(emul.GetTrapHandler()); }

    Script& Start(const std::string& owner = "alice", bool systemStarted = false)
    {
        m_scripts.push_back(std::make_unique<Script>(m_clock, owner, systemStarted, 40 + static_cast<int>(m_scripts.size())));
        m_scope.reset();
        m_scope = std::make_unique<RexxRunTimeScope>(m_scripts.back().get());
        return *m_scripts.back();
    }
    // A function call on a thread of its own, as the same script.
    std::future<Called> CallAside(Script& script, RexxFunctionHandler* handler, std::vector<std::string> args)
    {
        return std::async(std::launch::async, [&script, handler, args] {
            RexxRunTimeScope scope(&script);
            return Call(handler, args);
        });
    }
    template <class Pred>
    static bool Eventually(Pred pred)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    ScriptTable m_table;
    Links m_links;
    kvn::ManualClock m_clock;
    CFakeEmulProfile m_profile;
    CFakeEmulOs m_os;
    CEmul2Loader m_loader{"/nonexistent-plugins", nullptr, &m_profile, &m_os};
    RexxMgrStandIn m_rexxMgr;
    CHostMgr m_mgr{m_links};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    std::unique_ptr<CTrapMgr> m_trapMgr;
    std::shared_ptr<kvn::MessageQueue> m_trapQueue;
    std::vector<std::shared_ptr<IHostSession>> m_sessions;
    std::vector<std::unique_ptr<Script>> m_scripts;
    std::unique_ptr<RexxRunTimeScope> m_scope;
};

const std::string kDevice = "   Device number 0700 connected";

TEST_F(RexxTrapTest, FullScreenTrapOnTheShownScreenIsCheckedAndCleared)
{
    CEmul& host = AddSession("HERC", 20, {"Hercules", "", kDevice});
    Script& script = Start();
    // Without a session: -1; bad numbers before that: -2.
    EXPECT_EQ(Value(KvnSetTrap, {"Device number", "0", "1919", "0", "80"}), "-1");
    EXPECT_EQ(Value(KvnSetTrap, {"Device number", "100", "100", "0", "80"}), "-2");
    ASSERT_EQ(Value(KvnSelect, {"herc"}), "0");
    const std::string handle = Value(KvnSetTrap, {"Device number", "0", "1919", "0", "80"});
    ASSERT_GT(std::stoi(handle), 0);
    EXPECT_EQ(script.Rexx().GetTrapStatusCount(), 1);
    // The new trap's first scan runs on the handler's thread.
    const std::string text = Value(KvnCheckTrap, {handle, "10000"});
    EXPECT_EQ(text, (kDevice.substr(3) + std::string(80, ' ')).substr(0, 80));
    // The check cleared it: gone from the script and from the handler.
    EXPECT_EQ(script.Rexx().GetTrapStatusCount(), 0);
    EXPECT_FALSE(Handler(host).FindTrap(std::stoi(handle)).has_value());
    EXPECT_EQ(Call(KvnCheckTrap, {handle, "0"}).rc, 40u);
    EXPECT_EQ(Value(KvnClearTrap, {handle}), "1");
}

TEST_F(RexxTrapTest, CheckWaitsForALaterScreenAndAHaltEndsTheWait)
{
    CEmul& host = AddSession("HERC", 20, {"Hercules"});
    Script& script = Start();
    ASSERT_EQ(Value(KvnSelect, {"HERC"}), "0");
    const std::string later = Value(KvnSetTrap, {"IPL DONE", "0", "1919", "0", "8"});
    ASSERT_GT(std::stoi(later), 0);
    EXPECT_EQ(Value(KvnCheckTrap, {later, "0"}), "");
    auto waiting = CallAside(script, KvnCheckTrap, {later, "20000"});
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    Publish(host, {"Hercules", "", "", "IPL DONE"});
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get().value, "IPL DONE");

    // A halt ends a check at once; the trap stays set.
    const std::string never = Value(KvnSetTrap, {"NEVER", "0", "1919", "0", "8"});
    auto halted = CallAside(script, KvnCheckTrap, {never, "600000"});
    EXPECT_EQ(halted.wait_for(50ms), std::future_status::timeout);
    script.Rexx().GetScriptRequest().CancelForHalt();
    ASSERT_EQ(halted.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(halted.get().value, "");
    EXPECT_TRUE(Handler(host).FindTrap(std::stoi(never)).has_value());
    EXPECT_EQ(Value(KvnClearTrap, {never}), "0");
    EXPECT_EQ(Value(KvnClearTrap, {never}), "1");
}

// Whether the owner may still see the class PROD.
std::atomic<bool> s_seesProd{true};

bool AuthorizeProd(const std::string&, IHostSession& session)
{
    return session.GetSessionClassName() != "PROD" || s_seesProd;
}

TEST_F(RexxTrapTest, ACheckOnASessionItsOwnerMayNoLongerSeeEnds)
{
    s_seesProd = true;
    CRexx::SetSessionAuthorizer(&AuthorizeProd);
    const std::shared_ptr<void> restore(nullptr, [](void*) { CRexx::SetSessionAuthorizer(nullptr); });
    CEmul& host = AddSession("HERC", 20, {"Hercules"}, EMUL_TYPE_TN3270E, "PROD");
    Script& script = Start("bob");
    ASSERT_EQ(Value(KvnSelect, {"HERC"}), "0");
    const std::string never = Value(KvnSetTrap, {"NEVER", "0", "1919", "0", "8"});
    ASSERT_GT(std::stoi(never), 0);
    auto waiting = CallAside(script, KvnCheckTrap, {never, std::to_string(3 * kWaitMs)});
    // The owner's rights change: the script lets the session go, its trap
    // with it, and the check ends unfired.
    s_seesProd = false;
    ASSERT_TRUE(script.Rexx().PostAcpMessageToRexx(ACP_REXX_RECHECKSESSION, 0, 0));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "the check went on";
    EXPECT_EQ(waiting.get().value, "");
    EXPECT_EQ(Value(KvnSelected, {}), "");
    EXPECT_TRUE(Eventually([&] { return !Handler(host).FindTrap(std::stoi(never)).has_value(); }));
    EXPECT_TRUE(Eventually([&] { return script.Rexx().GetTrapStatusCount() == 0; }));
}

TEST_F(RexxTrapTest, BytesAbove127MatchAsKvnLoadReadsThem)
{
    // VT, glass, Message Collector and REXX console screens hold the host's
    // bytes: a target matches the bytes KVN_LOAD gives and the trap returns
    // them. 3270, 3151, Tandem and HP screens hold OEM text: an ANSI target
    // is compared in OEM and the text comes back in ANSI.
    struct Case {
        const char* name;
        int emulType;
        std::string row;
        std::string target;
        std::string returned; // the trap's text from the match (14 characters with the blanks after it)
    };
    const Case cases[] = {
        {"serial VT, e acute", EMUL_TYPE_VT, "caf\xE9 au lait", "caf\xE9", "caf\xE9 au lait"},
        {"telnet VT, o umlaut", EMUL_TYPE_TELNET, "St\xF6rung SYSA", "St\xF6rung", "St\xF6rung SYSA"},
        {"collector, sharp s", EMUL_TYPE_MC, "Stra\xDF" "e gesperrt", "Stra\xDF" "e", "Stra\xDF" "e gesperrt"},
        {"REXX console, a UTF-8 pair", EMUL_TYPE_REXX, "Stra\xC3\x9F" "e frei", "Stra\xC3\x9F" "e",
         "Stra\xC3\x9F" "e frei"},
        {"glass, e acute", EMUL_TYPE_GLASS, "caf\xE9 noir", "caf\xE9", "caf\xE9 noir"},
        // The screen holds "Gr\u00FC\u00DFe" in the OEM set: u 0x81, sz 0xE1.
        {"TN3270E, OEM screen", EMUL_TYPE_TN3270E, "Gr\x81\xE1" "e aus Bern", "Gr\xFC\xDF" "e",
         "Gr\xFC\xDF" "e aus Bern"},
        {"HP, OEM screen", EMUL_TYPE_HP, "caf\x82 au lait", "caf\xE9", "caf\xE9 au lait"},
    };
    Start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "HOST" + std::to_string(++n);
        AddSession(name, 20, {"", c.row}, c.emulType);
        ASSERT_EQ(Value(KvnSelect, {name}), "0");
        const std::string loaded = Value(KvnLoad, {"80", std::to_string(c.row.size())});
        EXPECT_EQ(loaded, c.row);
        const std::string handle = Value(KvnSetTrap, {c.target, "0", "1919", "0", "14"});
        ASSERT_GT(std::stoi(handle), 0);
        EXPECT_EQ(Value(KvnCheckTrap, {handle, "10000"}), (c.returned + std::string(14, ' ')).substr(0, 14));
    }
}

TEST_F(RexxTrapTest, WtorTrapsOnMvsConsolesOnly)
{
    AddSession("VT1", 20, {"    *12 REPLY NEEDED"});
    AddSession("MVS1", 28, {"IEE612I", "    *12 REPLY NEEDED"});
    Start();
    ASSERT_EQ(Value(KvnSelect, {"VT1"}), "0");
    EXPECT_EQ(Value(KvnSetWtor, {"REPLY", "0", "1919", "80"}), "-1");
    EXPECT_EQ(Value(KvnAsyncWtor, {"REPLY", "0", "1919", "reply.rex", "5000"}), "-1");
    ASSERT_EQ(Value(KvnSelect, {"MVS1"}), "0");
    const std::string handle = Value(KvnSetWtor, {"REPLY NEEDED", "0", "1919", "80"});
    ASSERT_GT(std::stoi(handle), 0);
    const std::string row = "    *12 REPLY NEEDED" + std::string(60, ' ');
    EXPECT_EQ(Value(KvnCheckWtor, {handle, "10000"}), row);
}

TEST_F(RexxTrapTest, AsyncWtorStartsTheScriptOrIsWithdrawnAtItsTimeOut)
{
    CEmul& mvs = AddSession("MVS1", 28, {"IEE612I"});
    Script& script = Start("bob", true);
    ASSERT_EQ(Value(KvnSelect, {"MVS1"}), "0");

    // Not shown within the time-out: withdrawn without a start.
    const std::string lost = Value(KvnAsyncWtor, {"REPLY NEEDED", "0", "1919", "reply.rex", "5000"});
    ASSERT_GT(std::stoi(lost), 0);
    EXPECT_TRUE(Handler(mvs).FindTrap(std::stoi(lost)).has_value());
    m_clock.advance(5000ms);
    EXPECT_TRUE(Eventually([&] { return script.Rexx().GetTrapStatusCount() == 0; }));
    EXPECT_FALSE(Handler(mvs).FindTrap(std::stoi(lost)).has_value());
    EXPECT_EQ(Value(KvnAsyncDelete, {lost}), "1");

    // Shown in time: reply.rex starts with the row, for the same owner.
    const std::string wtor = Value(KvnAsyncWtor, {"REPLY NEEDED", "0", "1919", "reply.rex", "5000"});
    ASSERT_GT(std::stoi(wtor), 0);
    Publish(mvs, {"IEE612I", "    *12 REPLY NEEDED"});
    std::unique_ptr<CRexxScriptInfo> start = m_rexxMgr.WaitStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->m_strScriptName, "reply.rex");
    EXPECT_EQ(start->m_strParameters, "    *12 REPLY NEEDED" + std::string(60, ' '));
    EXPECT_EQ(start->m_strOwner, "bob");
    EXPECT_TRUE(start->m_bSystemStarted);
    ASSERT_TRUE(start->m_pRequestor);
    // The started script's report comes back with a copy the script frees.
    auto* copy = new CRexxScriptInfo(*start);
    if (!start->m_pRequestor->post(ACP_REQUESTOR_STARTSCRIPTNOTIFY, reinterpret_cast<uintptr_t>(copy), 1))
        delete copy;
    // The timer went with the firing: nothing more happens at the time-out.
    m_clock.advance(5000ms);
    EXPECT_EQ(Value(KvnCheckWtor, {wtor, "0"}), "    *12 REPLY NEEDED" + std::string(60, ' '));
    EXPECT_EQ(m_rexxMgr.Starts(), 0u);
}

TEST_F(RexxTrapTest, ClearAfterTheSessionEndedAndNoTrapAfterTheScript)
{
    CEmul& gone = AddSession("GONE", 20, {"nothing"});
    CEmul& kept = AddSession("KEPT", 20, {"nothing"});
    Script& script = Start();
    ASSERT_EQ(Value(KvnSelect, {"GONE"}), "0");
    const std::string orphan = Value(KvnSetTrap, {"NEVER", "0", "1919", "0", "8"});
    ASSERT_GT(std::stoi(orphan), 0);
    ASSERT_TRUE(Handler(gone).FindTrap(std::stoi(orphan)).has_value());
    // The session goes away: its trap handler ends, the script lets go.
    gone.DetachEmulTrapHandler();
    gone.DetachEmulRexxSession();
    EXPECT_TRUE(Eventually([&] { return !script.Rexx().IsSessionSelected(); }));
    EXPECT_EQ(Value(KvnClearTrap, {orphan}), "-1");
    EXPECT_EQ(Value(KvnClearTrap, {orphan}), "1");

    ASSERT_EQ(Value(KvnSelect, {"KEPT"}), "0");
    const std::string first = Value(KvnSetTrap, {"NEVER", "0", "1919", "0", "8"});
    const std::string second = Value(KvnSetWtor, {"NEVER", "0", "1919", "8"}); // not an MVS console
    EXPECT_EQ(second, "-1");
    const std::string third = Value(KvnSetTrap, {"AGAIN", "0", "1919", "0", "8"});
    CTrapHandler& handler = Handler(kept);
    ASSERT_TRUE(handler.FindTrap(std::stoi(first)).has_value());
    ASSERT_TRUE(handler.FindTrap(std::stoi(third)).has_value());
    EXPECT_EQ(handler.GetRequestorBindInfoCount(), 1);
    script.End();
    EXPECT_FALSE(handler.FindTrap(std::stoi(first)).has_value());
    EXPECT_FALSE(handler.FindTrap(std::stoi(third)).has_value());
    EXPECT_EQ(handler.GetRequestorBindInfoCount(), 0);
}

} // namespace
