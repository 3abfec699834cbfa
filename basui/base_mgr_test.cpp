/*
 * Tests the states of a component manager and the life of its thread. The table tests build a
 * manager in a given state for each row, take one step, and compare result, state and status. The
 * life-cycle tests run a manager on its own thread: the test posts a message, the thread's handler
 * calls the manager, and the manager's answer returns through that thread to the test's queue.
 * Shutdown makes the manager forget its thread, so the tests take the queue handle or thread id
 * beforehand and use it to wait for the end.
 */
#include "basui/base_mgr.h"
#include "basui/base_mgr_thread.h"
#include "basui/server_state.h"
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Life-cycle ids of a test component and of its answers.
constexpr uint32_t ACP_TESTMGR_INITSYSTEM = 0x1FF0;
constexpr uint32_t ACP_TESTMGR_SHUTSYSTEM = 0x1FF1;
constexpr uint32_t ACP_TESTMGR_DESTROY = 0x1FF2;
constexpr uint32_t ACP_TESTMGR_INITNOTIFY = 0x1FF3;
constexpr uint32_t ACP_TESTMGR_SHUTNOTIFY = 0x1FF4;
constexpr uint32_t ACP_TESTER_INITNOTIFY = 0x1FF8;
constexpr uint32_t ACP_TESTER_SHUTNOTIFY = 0x1FF9;
constexpr uint32_t kTestComponentId = 0x8;

class CTestMgr;
// The handlers use this pointer without testing it, so it must be set before an INITSYSTEM,
// SHUTSYSTEM or notify message is posted and must stay set until the thread has ended. OnDestroy
// does not touch it, so a test that only starts and shuts down a manager can leave it null.
CTestMgr* g_pTestMgr = nullptr; // the component's one manager

class CTestMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CTestMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t) { kvn::PostQuitMessage(0); }
    void OnInitNotify(uintptr_t w, intptr_t l);
    void OnShutNotify(uintptr_t w, intptr_t l);
};

// A manager that answers its starter (the test's own queue) the way the
// server's managers answer the server manager.
class CTestMgr : public CBaseMgr {
public:
    // Thread whose queue gets the answers; set it before the first life-cycle message is posted.
    kvn::ThreadId m_starter = 0;
    // Written on the manager's thread before the answer is posted. The test reads it after that
    // answer has arrived, so the order of messages replaces a lock.
    bool m_bInitSystemOnOwnThread = false;

    // Run is skipped when Enable fails. The result comes from the state reached, so a failed Run
    // also gives false.
    bool Init() override
    {
        if (Enable(CTestMgrThread::ThreadClass()))
            Run();
        return GetState() == MGR_STATE_RUNNING;
    }
    // The result is not sent to the starter directly. It is posted to the manager's own thread,
    // whose OnInitNotify calls InitNotify, which posts ACP_TESTER_INITNOTIFY to the starter.
    bool InitSystem() override
    {
        m_bInitSystemOnOwnThread = m_pThread && m_pThread->isCurrent();
        const bool ok = CBaseMgr::InitSystem();
        // A component whose parts start answers itself when they have.
        m_pThread->PostAcpMessage(ACP_TESTMGR_INITNOTIFY, kTestComponentId, ok);
        return ok;
    }
    bool ShutSystem() override
    {
        const bool ok = CBaseMgr::ShutSystem();
        m_pThread->PostAcpMessage(ACP_TESTMGR_SHUTNOTIFY, kTestComponentId, ok);
        return ok;
    }
    // DESTROY has to be posted before the base step, because that step clears the thread pointer.
    // A suspended manager is left out: the base refuses to disable it and it keeps its thread. On
    // a second call the pointer is already null and nothing is posted.
    bool Disable() override
    {
        if (m_pThread && GetState() != MGR_STATE_SUSPENDED)
            m_pThread->PostAcpMessage(ACP_TESTMGR_DESTROY, 0, 0);
        return CBaseMgr::Disable();
    }
    void InitNotify(uintptr_t part, intptr_t ok) { kvn::PostToThread(m_starter, ACP_TESTER_INITNOTIFY, part, ok); }
    void ShutNotify(uintptr_t part, intptr_t ok) { kvn::PostToThread(m_starter, ACP_TESTER_SHUTNOTIFY, part, ok); }
};

KVN_IMPLEMENT_THREAD_CLASS(CTestMgrThread)
const AcpMessageEntry s_testMgrMap[] = {
    KVN_ON_MESSAGE(ACP_TESTMGR_INITSYSTEM, CTestMgrThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TESTMGR_SHUTSYSTEM, CTestMgrThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TESTMGR_DESTROY, CTestMgrThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_TESTMGR_INITNOTIFY, CTestMgrThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TESTMGR_SHUTNOTIFY, CTestMgrThread, OnShutNotify),
};
KVN_IMPLEMENT_MESSAGE_MAP(CTestMgrThread, CBaseMgrThread, s_testMgrMap)

void CTestMgrThread::OnInitSystem(uintptr_t, intptr_t) { g_pTestMgr->InitSystem(); }
void CTestMgrThread::OnShutSystem(uintptr_t, intptr_t) { g_pTestMgr->ShutSystem(); }
void CTestMgrThread::OnInitNotify(uintptr_t w, intptr_t l) { g_pTestMgr->InitNotify(w, l); }
void CTestMgrThread::OnShutNotify(uintptr_t w, intptr_t l) { g_pTestMgr->ShutNotify(w, l); }

// A manager's thread whose end takes a while, as one writing its last lines
// does.
std::atomic<bool> g_slowEndDone{false};

// Has no message map of its own, so the entries of CTestMgrThread, DESTROY among them, serve it
// too. Only its end differs.
class CSlowEndMgrThread : public CTestMgrThread {
    KVN_DECLARE_THREAD_CLASS(CSlowEndMgrThread)

public:
    int ExitInstance() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set after the sleep, so a wait that returned too early would still find it false.
        g_slowEndDone = true;
        return CTestMgrThread::ExitInstance();
    }
};
KVN_IMPLEMENT_THREAD_CLASS(CSlowEndMgrThread)

class CSlowEndMgr : public CTestMgr {
public:
    bool Init() override
    {
        if (Enable(CSlowEndMgrThread::ThreadClass()))
            Run();
        return GetState() == MGR_STATE_RUNNING;
    }
};

// Brings a plain manager into a state with the base steps, and ends its
// thread afterwards, whatever the test did to it.
class ManagerInState {
public:
    // Uses the same steps as the tests, starting from a new manager. The check at the end catches
    // a step that went wrong as well as a state the switch does not know, which would leave the
    // manager created.
    explicit ManagerInState(int state)
    {
        switch (state) {
        case MGR_STATE_CREATED:
            break;
        case MGR_STATE_ENABLED:
            Enable();
            break;
        case MGR_STATE_RUNNING:
            Enable();
            mgr.Run();
            break;
        case MGR_STATE_SUSPENDED:
            Enable();
            mgr.Run();
            mgr.Suspend();
            break;
        case MGR_STATE_DISABLED:
            mgr.Disable();
            break;
        // The suspend count goes from 1 after Enable to 2 after Suspend, and the single resume in
        // Run brings it back to 1. The thread still does not run, and the manager ends in the
        // error state.
        case MGR_STATE_ERROR:
            Enable();
            mgr.Suspend(); // suspended twice: the resume leaves it suspended
            mgr.Run();
            break;
        }
        EXPECT_EQ(mgr.GetState(), state);
    }
    // The quit is given first, so that a thread which has never run ends as soon as it is let go.
    // The resume is repeated because a thread may be suspended more than once, as in the error
    // state; one left suspended would never see the quit, and the wait would time out.
    ~ManagerInState()
    {
        for (auto& q : queues) {
            q->quit(0);
            while (q->resume() > 0) {
            }
            EXPECT_TRUE(q->waitEnded(10000));
        }
    }
    // A failed ASSERT leaves only this method, not the constructor that called it; the
    // constructor's final state check then reports the failure as well.
    void Enable()
    {
        ASSERT_TRUE(mgr.Enable(CBaseMgrThread::ThreadClass()));
        queues.push_back(mgr.GetThread()->GetQueueHandle());
    }
    CBaseMgr mgr;
    // Shared handles to every thread started here. They outlast the manager's pointer, which
    // Disable clears, and the thread object, which deletes itself.
    std::vector<std::shared_ptr<kvn::MessageQueue>> queues;
};

// One row of a table: the state to start from and what the step must leave. A statusAfter of 0
// means that the status must stay as it was before the step.
struct StepCase {
    int state;
    bool result;
    int stateAfter;
    int statusAfter;
};

// Each row gets its own manager, so no row depends on an earlier one. The status is read before
// the step so that rows with 0 have something to compare with.
void CheckStep(const char* step, const std::function<bool(ManagerInState&)>& run, std::initializer_list<StepCase> cases)
{
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::string(step) + " in state " + std::to_string(c.state));
        ManagerInState m(c.state);
        const int statusBefore = m.mgr.GetStatus();
        const bool result = run(m);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(m.mgr.GetState(), c.stateAfter);
        EXPECT_EQ(m.mgr.GetStatus(), c.statusAfter ? c.statusAfter : statusBefore);
    }
}

TEST(BaseMgr, EnableByState)
{
    auto enable = [](ManagerInState& m) {
        CKvnThread* before = m.mgr.GetThread();
        const bool ok = m.mgr.Enable(CBaseMgrThread::ThreadClass());
        // In the created and disabled rows Enable starts a new thread, and its queue must be added
        // or the destructor would not end it. In the enabled row the pointer is unchanged, so the
        // queue is not added twice.
        if (m.mgr.GetThread() && m.mgr.GetThread() != before)
            m.queues.push_back(m.mgr.GetThread()->GetQueueHandle());
        if (before && m.mgr.GetState() == MGR_STATE_ENABLED) {
            EXPECT_EQ(m.mgr.GetThread(), before); // no second thread
        }
        return ok;
    };
    CheckStep("Enable", enable,
              {
                  {MGR_STATE_CREATED, true, MGR_STATE_ENABLED, MGR_STATUS_CREATED},
                  {MGR_STATE_ENABLED, true, MGR_STATE_ENABLED, 0}, // twice: nothing changes
                  {MGR_STATE_RUNNING, false, MGR_STATE_RUNNING, 0},
                  {MGR_STATE_SUSPENDED, false, MGR_STATE_SUSPENDED, 0},
                  {MGR_STATE_DISABLED, true, MGR_STATE_ENABLED, MGR_STATUS_CREATED},
                  {MGR_STATE_ERROR, false, MGR_STATE_ERROR, 0},
              });
}

TEST(BaseMgr, DisableByState)
{
    auto disable = [](ManagerInState& m) {
        CKvnThread* before = m.mgr.GetThread();
        const bool ok = m.mgr.Disable();
        // Tells a refusal from a success by the state afterwards: a suspended manager keeps its
        // thread, while every other row ends disabled with a null pointer.
        if (m.mgr.GetState() == MGR_STATE_SUSPENDED) {
            EXPECT_EQ(m.mgr.GetThread(), before); // keeps the thread
        } else {
            EXPECT_EQ(m.mgr.GetThread(), nullptr);
        }
        return ok;
    };
    CheckStep("Disable", disable,
              {
                  {MGR_STATE_CREATED, true, MGR_STATE_DISABLED, MGR_STATUS_DISABLED},
                  {MGR_STATE_ENABLED, true, MGR_STATE_DISABLED, MGR_STATUS_DISABLED},
                  {MGR_STATE_RUNNING, true, MGR_STATE_DISABLED, MGR_STATUS_DISABLED},
                  {MGR_STATE_SUSPENDED, false, MGR_STATE_SUSPENDED, 0},
                  {MGR_STATE_DISABLED, true, MGR_STATE_DISABLED, 0}, // twice: nothing changes
                  {MGR_STATE_ERROR, true, MGR_STATE_DISABLED, MGR_STATUS_DISABLED},
              });
}

// ShutSystem succeeds with a thread that is enabled or running, while InitSystem needs a running
// one. Neither changes state or status, even when refused.
TEST(BaseMgr, ShutSystemAndInitSystemByState)
{
    auto shut = [](ManagerInState& m) { return m.mgr.ShutSystem(); };
    CheckStep("ShutSystem", shut,
              {
                  {MGR_STATE_CREATED, false, MGR_STATE_CREATED, 0},
                  {MGR_STATE_ENABLED, true, MGR_STATE_ENABLED, 0},
                  {MGR_STATE_RUNNING, true, MGR_STATE_RUNNING, 0},
                  {MGR_STATE_SUSPENDED, false, MGR_STATE_SUSPENDED, 0},
                  {MGR_STATE_DISABLED, false, MGR_STATE_DISABLED, 0},
                  {MGR_STATE_ERROR, false, MGR_STATE_ERROR, 0},
              });
    auto init = [](ManagerInState& m) { return m.mgr.InitSystem(); };
    CheckStep("InitSystem", init,
              {
                  {MGR_STATE_ENABLED, false, MGR_STATE_ENABLED, 0}, // before Run
                  {MGR_STATE_RUNNING, true, MGR_STATE_RUNNING, 0},
              });
}

// Without a thread, Run and Suspend do more than return false: they move the manager to the error
// state, and the status tells which of the two failed. Run on a running manager succeeds and
// changes nothing.
TEST(BaseMgr, RunAndSuspendResults)
{
    auto run = [](ManagerInState& m) { return m.mgr.Run(); };
    CheckStep("Run", run,
              {
                  {MGR_STATE_CREATED, false, MGR_STATE_ERROR, MGR_STATUS_RESUME_FAILED}, // no thread
                  {MGR_STATE_ENABLED, true, MGR_STATE_RUNNING, MGR_STATUS_RESUMED},
                  {MGR_STATE_RUNNING, true, MGR_STATE_RUNNING, MGR_STATUS_RESUMED},
                  {MGR_STATE_SUSPENDED, true, MGR_STATE_RUNNING, MGR_STATUS_RESUMED},
              });
    auto suspend = [](ManagerInState& m) { return m.mgr.Suspend(); };
    CheckStep("Suspend", suspend,
              {
                  {MGR_STATE_CREATED, false, MGR_STATE_ERROR, MGR_STATUS_SUSPEND_FAILED}, // no thread
                  {MGR_STATE_RUNNING, true, MGR_STATE_SUSPENDED, MGR_STATUS_SUSPENDED},
                  {MGR_STATE_DISABLED, false, MGR_STATE_ERROR, MGR_STATUS_SUSPEND_FAILED},
              });
}

TEST(BaseMgr, ConstructedState)
{
    CBaseMgr mgr;
    EXPECT_EQ(mgr.GetState(), MGR_STATE_CREATED);
    EXPECT_EQ(mgr.GetStatus(), MGR_STATUS_CONSTRUCTED);
    EXPECT_EQ(mgr.GetThread(), nullptr);
}

TEST(BaseMgr, InitRunsTheBaseThread)
{
    CBaseMgr mgr;
    ASSERT_TRUE(mgr.Init());
    EXPECT_EQ(mgr.GetStatus(), MGR_STATUS_RESUMED);
    // Taken before Shutdown, after which GetThread gives null. The test then ends the thread
    // itself through this handle.
    auto q = mgr.GetThread()->GetQueueHandle();
    EXPECT_TRUE(mgr.Shutdown());
    EXPECT_EQ(mgr.GetState(), MGR_STATE_DISABLED);
    q->quit(0);
    ASSERT_TRUE(q->waitEnded(10000));
    EXPECT_EQ(q->exitCode(), 0);
}

// Follows one component from start to end and through a second start. Each request is answered
// before the next is posted, so the order of the messages is fixed.
TEST(BaseMgr, ComponentLifeCycleThroughMessages)
{
    kvn::AttachedQueue starter; // the test stands in for the server manager
    CTestMgr mgr;
    g_pTestMgr = &mgr;
    mgr.m_starter = starter->threadId();

    ASSERT_TRUE(mgr.Init());
    EXPECT_EQ(mgr.GetState(), MGR_STATE_RUNNING);
    // Pointer, queue and id are read while the manager still has its thread. After Shutdown the
    // pointer must not be used, since the object deletes itself.
    CKvnThread* thread = mgr.GetThread();
    auto q = thread->GetQueueHandle();
    const kvn::ThreadId id = thread->GetThreadId();

    kvn::Message m;
    ASSERT_TRUE(thread->PostAcpMessage(ACP_TESTMGR_INITSYSTEM, 0, 0));
    // Waits for an answer that took two passes through the manager's loop, first INITSYSTEM and
    // then INITNOTIFY. The lParam of 1 is the bool result true, passed on as a number.
    ASSERT_TRUE(starter->getMessage(m));
    EXPECT_EQ(m.id, ACP_TESTER_INITNOTIFY);
    EXPECT_EQ(m.wParam, kTestComponentId);
    EXPECT_EQ(m.lParam, 1);
    EXPECT_TRUE(mgr.m_bInitSystemOnOwnThread);

    ASSERT_TRUE(thread->PostAcpMessage(ACP_TESTMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(starter->getMessage(m));
    EXPECT_EQ(m.id, ACP_TESTER_SHUTNOTIFY);
    EXPECT_EQ(m.lParam, 1);

    EXPECT_TRUE(mgr.Shutdown()); // posts DESTROY, forgets the thread
    EXPECT_EQ(mgr.GetState(), MGR_STATE_DISABLED);
    EXPECT_EQ(mgr.GetStatus(), MGR_STATUS_DISABLED);
    EXPECT_EQ(mgr.GetThread(), nullptr);
    ASSERT_TRUE(q->waitEnded(10000)); // the thread object deleted itself
    EXPECT_EQ(q->exitCode(), 0);
    // An ended thread takes no more messages, so posting to its old id must fail. This holds only
    // after the wait above.
    EXPECT_FALSE(kvn::PostToThread(id, ACP_TESTMGR_INITSYSTEM));
    EXPECT_TRUE(mgr.Disable()); // a second Disable changes nothing

    // Enable may start a thread again after Disable.
    ASSERT_TRUE(mgr.Init());
    EXPECT_NE(mgr.GetThread()->GetThreadId(), id);
    q = mgr.GetThread()->GetQueueHandle();
    EXPECT_TRUE(mgr.Shutdown());
    ASSERT_TRUE(q->waitEnded(10000));
    // Cleared only once the second thread has ended, as its handlers could still use the pointer
    // before that.
    g_pTestMgr = nullptr;
}

// The manager can still wait for a thread whose pointer it has dropped. The thread needs at least
// 200 ms to end, so a wait that merely looked at the null pointer would return before the flag is
// set.
TEST(BaseMgr, WaitThreadEndedWaitsForTheEndOfAThreadGivenUp)
{
    CSlowEndMgr mgr;
    EXPECT_TRUE(mgr.WaitThreadEnded(0)); // no thread yet
    ASSERT_TRUE(mgr.Init());
    // A timeout of 0 only asks: false while the thread runs, true when there is none.
    EXPECT_FALSE(mgr.WaitThreadEnded(0)); // running
    EXPECT_TRUE(mgr.Shutdown()); // tells the thread to end and gives it up
    EXPECT_EQ(mgr.GetThread(), nullptr);
    EXPECT_TRUE(mgr.WaitThreadEnded(10000));
    EXPECT_TRUE(g_slowEndDone);
}

// The event and the start time are global, so the first checks rely on nothing having set them
// earlier in the process. The event is reset at once; the start time keeps its new value.
TEST(ServerState, InitializedEventAndStartTime)
{
    EXPECT_FALSE(s_evServerInitialized.isSet());
    s_evServerInitialized.set();
    EXPECT_TRUE(s_evServerInitialized.wait(0));
    EXPECT_TRUE(s_evServerInitialized.wait(0)); // manual reset: every waiter passes
    s_evServerInitialized.reset();
    EXPECT_EQ(GetServerStartTime(), 0);
    SetServerStartTime(1700000000);
    EXPECT_EQ(GetServerStartTime(), 1700000000);
}

} // namespace
