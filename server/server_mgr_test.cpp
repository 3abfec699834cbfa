#include "server/server_mgr.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "log/log_test_dir.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_app_state.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// How a fake manager answers its start or its stop.
enum class Answer { Ok, Fail, Hold };

// A component without a script entry gets these defaults and answers both messages with success. A
// one-element initializer such as {Answer::Fail} changes only the start.
struct Script {
    Answer start = Answer::Ok;
    Answer stop = Answer::Ok;
};

struct FakeComponent {
    uint32_t kvcid;
    uint32_t destination;
    const char* name;
};

constexpr FakeComponent s_fakes[] = {
    {KVCID_CONFIG, KVDEST_CFGMGR, "CONFIG"}, {KVCID_SVRCOMM, KVDEST_COMMMGR, "SVRCOMM"},
    {KVCID_HOST, KVDEST_HOSTMGR, "HOST"},    {KVCID_USER, KVDEST_USERMGR, "USER"},
    {KVCID_TRAP, KVDEST_TRAPMGR, "TRAP"},    {KVCID_NOTF, KVDEST_NOTFMGR, "NOTF"},
    {KVCID_REXX, KVDEST_REXXMGR, "REXX"},    {KVCID_APP, KVDEST_APPMGR, "APP"},
};

// Throws for an unknown kvcid, so a wrong value in a test shows up at once and not as a missing
// record.
const FakeComponent& Fake(uint32_t kvcid)
{
    for (const FakeComponent& f : s_fakes)
        if (f.kvcid == kvcid)
            return f;
    throw std::logic_error("unknown kvcid");
}

// What the components and the main thread were sent, and the scripts the
// components answer by. One lock: in the threaded test the threads write it.
struct Harness {
    std::mutex mutex;
    std::map<uint32_t, Script> scripts;
    std::vector<std::string> components; // start and stop posts in arrival order
    std::vector<std::string> main;       // posts to the main thread
    std::set<uint32_t> heldStarts;
    std::set<uint32_t> heldStops;
    kvn::Event started{true, false};

    // Takes the mutex itself, and std::mutex is not recursive, so callers must not hold it.
    void Record(std::vector<std::string>& to, const std::string& what)
    {
        std::lock_guard lock(mutex);
        to.push_back(what);
    }
    // operator[] inserts a default Script for a component not yet in the map, so even this read
    // changes the map and needs the lock. The copy returned is used after the lock is released.
    Script ScriptOf(uint32_t kvcid)
    {
        std::lock_guard lock(mutex);
        return scripts[kvcid];
    }
    // Records the message first, then answers it. Ok and Fail post a notification with 1 or 0 as
    // the result; Hold posts nothing, which leaves the component unanswered until the test posts
    // the answer itself.
    void Received(bool start, uint32_t kvcid)
    {
        Record(components, std::string(start ? "INIT " : "SHUT ") + Fake(kvcid).name);
        const Script script = ScriptOf(kvcid);
        const Answer answer = start ? script.start : script.stop;
        if (answer == Answer::Hold) {
            std::lock_guard lock(mutex);
            (start ? heldStarts : heldStops).insert(kvcid);
            return;
        }
        ::PostAcpMessage(KVDEST_SVRMGR, start ? ACP_SVRMGR_INITNOTIFY : ACP_SVRMGR_SHUTNOTIFY, kvcid,
                         answer == Answer::Ok);
    }
};

// The message handlers reach the current test's harness through this pointer. It has to be set
// before a message is handled and stay valid until the threads have handled their last one.
Harness* s_harness = nullptr;

// One thread serves every fake component, so the posts it receives keep the
// order the server manager posted them in.
class CFakeComponentsThread : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The handler receives only the two message parameters, so the component is fixed at compile
    // time: each map entry below names its own instantiation.
    template <uint32_t Kvcid>
    void OnStart(uintptr_t, intptr_t)
    {
        s_harness->Received(true, Kvcid);
    }
    template <uint32_t Kvcid>
    void OnStop(uintptr_t, intptr_t)
    {
        s_harness->Received(false, Kvcid);
    }
    // Recorded under a word of its own, so that a configuration dropped after a failed start can
    // be told from one that was asked to stop. It posts no answer.
    void OnConfigDestroy(uintptr_t, intptr_t) { s_harness->Record(s_harness->components, "DESTROY CONFIG"); }

protected:
    bool InitInstance() override { return true; }
};

using F = CFakeComponentsThread;
const AcpMessageEntry s_fakeMap[] = {
    KVN_ON_MESSAGE(ACP_CFGMGR_INITSYSTEM, F, OnStart<KVCID_CONFIG>),
    KVN_ON_MESSAGE(ACP_COMMMGR_INITSYSTEM, F, OnStart<KVCID_SVRCOMM>),
    KVN_ON_MESSAGE(ACP_TRAPMGR_INITSYSTEM, F, OnStart<KVCID_TRAP>),
    KVN_ON_MESSAGE(ACP_HOSTMGR_INITSYSTEM, F, OnStart<KVCID_HOST>),
    KVN_ON_MESSAGE(ACP_REXXMGR_INITSYSTEM, F, OnStart<KVCID_REXX>),
    KVN_ON_MESSAGE(ACP_USERMGR_INITSYSTEM, F, OnStart<KVCID_USER>),
    KVN_ON_MESSAGE(ACP_NOTFMGR_INITSYSTEM, F, OnStart<KVCID_NOTF>),
    KVN_ON_MESSAGE(ACP_APPMGR_INITSYSTEM, F, OnStart<KVCID_APP>),
    KVN_ON_MESSAGE(ACP_CFGMGR_SHUTSYSTEM, F, OnStop<KVCID_CONFIG>),
    KVN_ON_MESSAGE(ACP_COMMMGR_SHUTSYSTEM, F, OnStop<KVCID_SVRCOMM>),
    KVN_ON_MESSAGE(ACP_TRAPMGR_SHUTSYSTEM, F, OnStop<KVCID_TRAP>),
    KVN_ON_MESSAGE(ACP_HOSTMGR_SHUTSYSTEM, F, OnStop<KVCID_HOST>),
    KVN_ON_MESSAGE(ACP_REXXMGR_SHUTSYSTEM, F, OnStop<KVCID_REXX>),
    KVN_ON_MESSAGE(ACP_USERMGR_SHUTSYSTEM, F, OnStop<KVCID_USER>),
    KVN_ON_MESSAGE(ACP_NOTFMGR_SHUTSYSTEM, F, OnStop<KVCID_NOTF>),
    KVN_ON_MESSAGE(ACP_APPMGR_SHUTSYSTEM, F, OnStop<KVCID_APP>),
    KVN_ON_MESSAGE(ACP_CFGMGR_DESTROY, F, OnConfigDestroy),
};
KVN_IMPLEMENT_MESSAGE_MAP(CFakeComponentsThread, CKvnThread, s_fakeMap)

// Stands in for the application's main thread (destination 1).
class CMainStandIn : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // Records both parameters, so "INITNOTIFY 2 1" means kvcid 2 with result 1. The event is set
    // after the record, so a test that waits for it finds the entry in the list.
    void OnInitNotify(uintptr_t w, intptr_t l)
    {
        Record("INITNOTIFY " + std::to_string(w) + " " + std::to_string(l));
        s_harness->started.set();
    }
    void OnShutNotify(uintptr_t w, intptr_t l) { Record("SHUTNOTIFY " + std::to_string(w) + " " + std::to_string(l)); }
    void OnNameNotify(uintptr_t, intptr_t) { Record("NAMENOTIFY"); }
    void OnReinit(uintptr_t row, intptr_t) { Record("REINIT " + std::to_string(row)); }
    void OnLogNotify(uintptr_t, intptr_t number) { Record("MESSAGE " + std::to_string(number)); }
    // The first parameter carries a pointer to a buffer, which is released here. Nothing is
    // recorded, so these messages do not appear in the expected lists.
    void OnLogNotifyEx(uintptr_t msg, intptr_t) { reinterpret_cast<CAcpBuf*>(msg)->Release(); }

protected:
    bool InitInstance() override { return true; }

private:
    static void Record(const std::string& what) { s_harness->Record(s_harness->main, what); }
};

const AcpMessageEntry s_mainMap[] = {
    KVN_ON_MESSAGE(ACP_SVRAPP_INITNOTIFY, CMainStandIn, OnInitNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_SHUTNOTIFY, CMainStandIn, OnShutNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_NAMENOTIFY, CMainStandIn, OnNameNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_REINITSVRSTATUS, CMainStandIn, OnReinit),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, CMainStandIn, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, CMainStandIn, OnLogNotifyEx),
};
KVN_IMPLEMENT_MESSAGE_MAP(CMainStandIn, CKvnThread, s_mainMap)

// A component manager that owns no thread: its Init makes the shared fake
// thread its destination.
class CFakeMgr : public CBaseMgr {
public:
    CFakeMgr(uint32_t destination, kvn::ThreadId thread) : m_destination(destination), m_thread(thread) {}
    // Runs when the server manager empties its slots and takes the destination away again.
    ~CFakeMgr() override { UnregisterComponentThread(m_destination, m_thread); }
    // Registers the destination before StartComponent posts to it. The state stays at
    // MGR_STATE_RUNNING, and DestroyManagers waits only for managers in MGR_STATE_DISABLED, so it
    // deletes a started fake without waiting for the shared thread, which outlives it.
    bool Init() override
    {
        RegisterComponentThread(m_destination, m_thread);
        m_nState = MGR_STATE_RUNNING;
        return true;
    }

private:
    uint32_t m_destination;
    kvn::ThreadId m_thread;
};

class CFakeFactory : public IServerComponentFactory {
public:
    // Must be set before the chain starts, since each manager created takes a copy of it.
    kvn::ThreadId m_thread = 0;
    int m_logSettingsApplied = 0;
    std::unique_ptr<CBaseMgr> CreateManager(uint32_t kvcid) override
    {
        return std::make_unique<CFakeMgr>(Fake(kvcid).destination, m_thread);
    }
    void ApplyConfiguredLogSettings() override { ++m_logSettingsApplied; }
    std::string GetConfiguredServerName() override { return "KVSERVER1"; }
};

// TRAP comes before HOST here although HOST has the lower slot, which shows that creation order
// and start order are separate.
const std::vector<std::string> kStartOrder = {"INIT CONFIG", "INIT SVRCOMM", "INIT TRAP", "INIT HOST",
                                              "INIT REXX",   "INIT USER",    "INIT NOTF", "INIT APP"};
// Not an exact mirror of the start. APP and NOTF are asked in one pass, in the order of the
// component table, and SVRCOMM stops before HOST although it also started before it.
const std::vector<std::string> kStopOrder = {"SHUT APP",  "SHUT NOTF",    "SHUT USER", "SHUT REXX",
                                             "SHUT TRAP", "SHUT SVRCOMM", "SHUT HOST", "SHUT CONFIG"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The server manager, the fake components and the main thread all run as
// manual threads on the test's thread.
class ServerMgrChain : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        InstallLog(LOGKIND_SERVER, "../logs/chain.log", LOG_STATE);
        RegisterAcpMessages();
        s_harness = &m_h;
        ASSERT_TRUE(m_main.createManual());
        ASSERT_TRUE(m_fakes.createManual());
        RegisterComponentThread(KVDEST_APP, m_main.GetThreadId());
        m_factory.m_thread = m_fakes.GetThreadId();
        m_mgr = std::make_unique<CServerMgr>(m_factory, CComponentMgr::ThreadMode::Manual);
    }
    // The server manager goes first: its destructor deletes fake managers that a test left
    // running, as the one with the failed stop answer does, while the shared thread and the
    // harness still exist.
    void TearDown() override
    {
        m_mgr.reset();
        UnregisterComponentThread(KVDEST_APP, m_main.GetThreadId());
        s_harness = nullptr;
        LogDirTest::TearDown();
    }

    // Fetches the thread after each Init, because Init starts a new one when the server manager is
    // restarted.
    void Start()
    {
        ASSERT_TRUE(m_mgr->Init());
        m_serverThread = m_mgr->GetManualThread();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITSYSTEM, 0, 0));
        Pump();
    }
    void Stop()
    {
        ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTSYSTEM, 0, 0));
        Pump();
    }
    // A message handled on one thread can post to another, so one round is not enough. The loop
    // ends when a full round has handled nothing on all three, which means that the chain is
    // finished or waits for an answer the test holds back.
    void Pump()
    {
        size_t n;
        do {
            n = m_serverThread->runUntilIdle() + m_fakes.runUntilIdle() + m_main.runUntilIdle();
        } while (n != 0);
    }
    // Posts what a held component would have sent itself; the server manager sees no difference.
    bool ReleaseStart(uint32_t kvcid, bool result)
    {
        return ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, kvcid, result);
    }
    std::string Log() { return ReadAll("../logs/chain.log"); }

    Harness m_h;
    CMainStandIn m_main;
    CFakeComponentsThread m_fakes;
    CFakeFactory m_factory;
    std::unique_ptr<CServerMgr> m_mgr;
    CKvnThread* m_serverThread = nullptr;
};

// The REINIT rows come from the component table in stop order: 8 for USER, 10 for REXX, 4 for
// SVRCOMM and 3 for HOST. The other components have row -1 and leave no entry.
const std::vector<std::string> kStopMain = {"REINIT 8", "REINIT 10", "REINIT 4", "REINIT 3", "MESSAGE 1101",
                                            "SHUTNOTIFY 2 1"};

TEST_F(ServerMgrChain, StartAndStopOrderByAnswerScript)
{
    struct Case {
        const char* name;
        std::map<uint32_t, Script> scripts;
        // Failed starts that count. A failed REXX leaves this at 0, while failed USER and APP give
        // 2.
        int errors;
    };
    const Case cases[] = {
        {"all start", {}, 0},
        {"host manager fails, chain goes on", {{KVCID_HOST, {Answer::Fail}}}, 1},
        {"only REXX fails", {{KVCID_REXX, {Answer::Fail}}}, 0},
        {"users and application links fail", {{KVCID_USER, {Answer::Fail}}, {KVCID_APP, {Answer::Fail}}}, 2},
        {"client communications fails", {{KVCID_SVRCOMM, {Answer::Fail}}}, 1},
    };
    // All cases use the same server manager, so each one after the first also tests a restart with
    // the masks and the error count reset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_h.components.clear();
        m_h.main.clear();
        m_h.scripts = c.scripts;
        s_evShutdownWait.reset();
        Start();
        EXPECT_EQ(m_h.components, kStartOrder);
        EXPECT_EQ(m_h.main, (std::vector<std::string>{"NAMENOTIFY", "INITNOTIFY 2 1"}));
        EXPECT_EQ(m_mgr->GetErrorCount(), c.errors);
        // Failed components are included, because the flag records that an answer came and not
        // that it was good. That is also why the stop below asks all eight in every case.
        EXPECT_EQ(m_mgr->GetComponentFlags(), KVCID_ALL);
        EXPECT_EQ(m_mgr->GetServerName(), "KVSERVER1");

        Stop();
        EXPECT_EQ(m_h.components, Concat(kStartOrder, kStopOrder));
        EXPECT_EQ(m_h.main, Concat({"NAMENOTIFY", "INITNOTIFY 2 1"}, kStopMain));
        EXPECT_EQ(m_mgr->GetComponentFlags(), 0u);
        EXPECT_EQ(m_mgr->GetManager(KVCID_HOST), nullptr);
        EXPECT_EQ(GetComponentThread(KVDEST_SVRMGR), 0u);
        EXPECT_TRUE(s_evShutdownWait.isSet());
    }
    // Once for each of the five cases, since CONFIG starts successfully in all of them.
    EXPECT_EQ(m_factory.m_logSettingsApplied, 5);
}

TEST_F(ServerMgrChain, StopLogsEachAnswerAndWhatRemains)
{
    Start();
    Stop();
    const std::string log = Log();
    // This line is logged by the answer that takes away the second of APP and NOTF, and the list
    // of the remaining six follows it, so the next search begins here.
    const size_t other = log.find("KVCID_OTHERMGRS all shut notifications received");
    ASSERT_NE(other, std::string::npos);
    // Two spaces, because the format ends in one and each name other than APP brings its own.
    EXPECT_NE(log.find("Remaining:  USER REXX TRAP SVRCOMM HOST CONFIG", other), std::string::npos);
    // Logged after HOST has answered. The longer lists cannot match, since another name follows
    // the two spaces there. CONFIG's own answer ends the stop before a list is logged.
    EXPECT_NE(log.find("Remaining:  CONFIG"), std::string::npos);
    EXPECT_NE(log.find("KVCID_CONFIG ShutNotify received"), std::string::npos);
    EXPECT_NE(log.find("StdOut handle: 1"), std::string::npos);
    EXPECT_NE(log.find("KV01101    KORVANE Server shutdown completed successfully."), std::string::npos);
}

// No stop is posted: the failed answer alone leads to ConfigFailed and on to the shutdown. There
// is no NAMENOTIFY, because the name is taken only after SVRCOMM has answered, and no REINIT,
// because no component was stopped.
TEST_F(ServerMgrChain, ConfigurationFailureStartsNothingAndShutsDown)
{
    m_h.scripts[KVCID_CONFIG].start = Answer::Fail;
    Start();
    EXPECT_EQ(m_h.components, (std::vector<std::string>{"INIT CONFIG", "DESTROY CONFIG"}));
    EXPECT_EQ(m_h.main, (std::vector<std::string>{"MESSAGE 1101", "SHUTNOTIFY 2 1"}));
    EXPECT_EQ(m_mgr->GetComponentFlags(), 0u);
    EXPECT_EQ(m_factory.m_logSettingsApplied, 0);
    EXPECT_NE(Log().find("An error occurred during Config Manager initialization."), std::string::npos);
}

// A stop while a component is still starting stops nothing until it has
// answered (it may still call on the components started before it): its
// manager is not deleted under its thread; then all stop in order.
TEST_F(ServerMgrChain, StopWhileAComponentStartsWaitsForItsAnswer)
{
    struct Case {
        const char* name;
        uint32_t held;  // the component whose start answer is outstanding
        size_t started; // start posts made before the stop
        // Only components that were started appear. With USER held, NOTF and APP were never asked
        // to start, so the stops begin at USER; with HOST held, USER and REXX are missing too.
        std::vector<std::string> stops;
        std::vector<std::string> main;
    };
    const std::vector<std::string> tail = {"MESSAGE 1101", "SHUTNOTIFY 2 1"};
    const Case cases[] = {
        {"users",
         KVCID_USER,
         6,
         {"SHUT USER", "SHUT REXX", "SHUT TRAP", "SHUT SVRCOMM", "SHUT HOST", "SHUT CONFIG"},
         Concat({"NAMENOTIFY", "REINIT 8", "REINIT 10", "REINIT 4", "REINIT 3"}, tail)},
        {"host sessions: traps, started before, wait too",
         KVCID_HOST,
         4,
         {"SHUT TRAP", "SHUT SVRCOMM", "SHUT HOST", "SHUT CONFIG"},
         Concat({"NAMENOTIFY", "REINIT 4", "REINIT 3"}, tail)},
        {"configuration", KVCID_CONFIG, 1, {"SHUT CONFIG"}, tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_h.components.clear();
        m_h.main.clear();
        // Replaces the whole map, so the component held by the previous case answers normally
        // again.
        m_h.scripts = {{c.held, {Answer::Hold}}};
        s_evShutdownWait.reset();
        Start();
        const auto started = std::vector<std::string>(kStartOrder.begin(), kStartOrder.begin() + c.started);
        ASSERT_EQ(m_h.components, started);

        Stop();
        // The stop has been handled, yet no stop message went out: the held bit in the start-asked
        // mask keeps the chain waiting.
        EXPECT_EQ(m_h.components, started);
        EXPECT_NE(m_mgr->GetManager(c.held), nullptr);
        EXPECT_NE(GetComponentThread(KVDEST_SVRMGR), 0u);
        EXPECT_FALSE(s_evShutdownWait.isSet());

        // The late answer sets the component's running bit, so it is stopped like the others.
        ASSERT_TRUE(ReleaseStart(c.held, true));
        Pump();
        EXPECT_EQ(m_h.components, Concat(started, c.stops));
        EXPECT_EQ(m_h.main, c.main);
        EXPECT_EQ(m_mgr->GetComponentFlags(), 0u);
        EXPECT_EQ(m_mgr->GetManager(c.held), nullptr);
        EXPECT_TRUE(s_evShutdownWait.isSet());
    }
    EXPECT_NE(Log().find("Stop waits for the InitNotify of HOST"), std::string::npos);
}

// The configuration answers its start with a failure after the stop began:
// nothing else ran, so the server manager ends.
TEST_F(ServerMgrChain, ConfigurationFailingAfterStopRequestEndsTheStop)
{
    m_h.scripts[KVCID_CONFIG].start = Answer::Hold;
    Start();
    Stop();
    EXPECT_EQ(m_h.components, (std::vector<std::string>{"INIT CONFIG"}));
    // With this answer both masks are 0, so ContinueStop goes to Shutdown without asking a
    // component to stop.
    ASSERT_TRUE(ReleaseStart(KVCID_CONFIG, false));
    Pump();
    EXPECT_EQ(m_h.components, (std::vector<std::string>{"INIT CONFIG", "DESTROY CONFIG"}));
    EXPECT_EQ(m_h.main, (std::vector<std::string>{"MESSAGE 1101", "SHUTNOTIFY 2 1"}));
    EXPECT_EQ(GetComponentThread(KVDEST_SVRMGR), 0u);
}

TEST_F(ServerMgrChain, LateStartAnswerAfterStopStartsNothingAndIsStopped)
{
    m_h.scripts[KVCID_USER].start = Answer::Hold;
    // Holds the stop chain halfway, so that the state between two stop answers can be examined.
    m_h.scripts[KVCID_REXX].stop = Answer::Hold;
    Start();
    Stop();
    // Drops NOTF and APP, the last two entries, which are started only after USER has answered.
    const auto started = std::vector<std::string>(kStartOrder.begin(), kStartOrder.end() - 2);
    EXPECT_EQ(m_h.components, started);

    ASSERT_TRUE(ReleaseStart(KVCID_USER, true));
    Pump();
    EXPECT_EQ(m_h.components, Concat(started, {"SHUT USER", "SHUT REXX"}));
    EXPECT_EQ(m_mgr->GetComponentFlags() & (KVCID_NOTF | KVCID_APP | KVCID_USER), 0u);

    // Gives the stop answer that REXX held back, and the chain resumes with TRAP.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX, 1));
    Pump();
    EXPECT_EQ(m_h.components, Concat(started, {"SHUT USER", "SHUT REXX", "SHUT TRAP", "SHUT SVRCOMM",
                                               "SHUT HOST", "SHUT CONFIG"}));
    EXPECT_EQ(m_h.main, (std::vector<std::string>{"NAMENOTIFY", "REINIT 8", "REINIT 10", "REINIT 4", "REINIT 3",
                                                   "MESSAGE 1101", "SHUTNOTIFY 2 1"}));
}

// ShutNotify returns on a failed result before it clears the bit. TRAP therefore still counts as
// running, the groups after it are not asked, and the server manager keeps its thread.
TEST_F(ServerMgrChain, FailedStopAnswerHoldsTheChain)
{
    m_h.scripts[KVCID_TRAP].stop = Answer::Fail;
    Start();
    Stop();
    EXPECT_EQ(m_h.components, Concat(kStartOrder, {"SHUT APP", "SHUT NOTF", "SHUT USER", "SHUT REXX", "SHUT TRAP"}));
    EXPECT_EQ(m_mgr->GetComponentFlags(), KVCID_TRAP | KVCID_SVRCOMM | KVCID_HOST | KVCID_CONFIG);
    EXPECT_NE(GetComponentThread(KVDEST_SVRMGR), 0u);
}

// HOST fails on purpose, so that the error count is 1 and not 0: a second InitSystem that got as
// far as its resets would show up in the count.
TEST_F(ServerMgrChain, SecondStartWhileManagersExistChangesNothing)
{
    m_h.scripts[KVCID_HOST].start = Answer::Fail;
    Start();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITSYSTEM, 0, 0));
    Pump();
    EXPECT_EQ(m_mgr->GetErrorCount(), 1);
    EXPECT_EQ(m_h.components, kStartOrder);
    EXPECT_EQ(m_h.main, (std::vector<std::string>{"NAMENOTIFY", "INITNOTIFY 2 1"}));
}

// Works on the same object because Destroy has emptied the slots; managers left in place would
// make InitSystem ignore the second start.
TEST_F(ServerMgrChain, RestartAfterStopRunsTheChainAgain)
{
    Start();
    Stop();
    m_h.components.clear();
    m_h.main.clear();
    Start();
    EXPECT_EQ(m_h.components, kStartOrder);
    EXPECT_EQ(m_h.main, (std::vector<std::string>{"NAMENOTIFY", "INITNOTIFY 2 1"}));
}

// The same chain with the server manager on its own thread and the fakes
// and the main stand-in on theirs; the test waits on events only.
TEST(ServerMgrThreads, ChainRunsOnOwnThreads)
{
    RegisterAcpMessages();
    Harness h;
    s_harness = &h;
    auto* fakes = new CFakeComponentsThread; // threads delete themselves
    auto* main = new CMainStandIn;
    ASSERT_TRUE(fakes->CreateThread());
    ASSERT_TRUE(main->CreateThread());
    // The queue handles are taken now because the thread objects delete themselves at their end;
    // after that only the handles can be used to wait and to ask for the ids.
    const auto fakesQueue = fakes->GetQueueHandle();
    const auto mainQueue = main->GetQueueHandle();
    RegisterComponentThread(KVDEST_APP, main->GetThreadId());
    CFakeFactory factory;
    factory.m_thread = fakes->GetThreadId();
    // Resumed only once the harness, the destination and the factory's thread id are set, since
    // the handlers depend on them.
    fakes->ResumeThread();
    main->ResumeThread();
    {
        CServerMgr mgr(factory);
        ASSERT_TRUE(mgr.Init());
        // Looked up while the thread is still registered, because the stop clears destination 2
        // and the id could no longer be found that way.
        const auto serverQueue = kvn::FindQueue(GetComponentThread(KVDEST_SVRMGR));
        ASSERT_NE(serverQueue, nullptr);
        ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(h.started.wait(10000));
        EXPECT_EQ(mgr.GetErrorCount(), 0);
        ASSERT_TRUE(::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTSYSTEM, 0, 0));
        ASSERT_TRUE(s_evShutdownWait.wait(10000));
        // The server manager is destroyed at the end of this block, so its thread has to end
        // first.
        ASSERT_TRUE(serverQueue->waitEnded(10000));
    }
    kvn::PostQuitToThread(fakesQueue->threadId());
    kvn::PostQuitToThread(mainQueue->threadId());
    // Both threads must have ended before s_harness is cleared, because their handlers use it
    // without a check.
    ASSERT_TRUE(fakesQueue->waitEnded(10000));
    ASSERT_TRUE(mainQueue->waitEnded(10000));
    UnregisterComponentThread(KVDEST_APP, mainQueue->threadId());
    s_harness = nullptr;
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.components, Concat(kStartOrder, kStopOrder));
}

} // namespace
