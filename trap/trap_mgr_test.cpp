// The trap component with its threads: the manager binds a handler to a
// session through a stand-in host manager, routes adds by session handle,
// a trap fires on a published screen, and the stop ends every handler
// before the manager answers.
#include "trap/trap_handler_ref.h"
#include "trap/trap_mgr.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_test_support.h"

#include "platform/message_thread.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace traptest;

namespace {

// A thread that keeps what it is posted until the test takes it; a session
// given to it plays the host manager for that session's trap messages.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    ~Recorder() override
    {
        post(kQuit);
        queue().waitEnded(30000);
        for (const kvn::Message& m : taken)
            Free(m);
        for (const kvn::Message& m : m_messages)
            Free(m);
    }

    // Waits (bounded) for a message of the id and returns it.
    std::optional<kvn::Message> WaitFor(uint32_t id)
    {
        std::unique_lock lock(m_lock);
        std::optional<kvn::Message> found;
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
                if (it->id == id) {
                    found = *it;
                    m_messages.erase(it);
                    return true;
                }
            }
            return false;
        });
        if (found)
            taken.push_back(*found);
        return found;
    }

    // Whether a message of the id has come (it stays to be waited for).
    bool Has(uint32_t id)
    {
        std::lock_guard lock(m_lock);
        return std::any_of(m_messages.begin(), m_messages.end(), [id](const kvn::Message& m) { return m.id == id; });
    }

    CEmul* session = nullptr;
    std::vector<kvn::Message> taken; // freed at the end

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        // As the host manager, for whichever session the message names.
        if (session && m.id == ACP_EMUL_BINDTRAPHANDLER)
            reinterpret_cast<CEmul*>(m.wParam)->BindTrapHandler(reinterpret_cast<IEmulTrapHandler*>(m.lParam));
        if (session && m.id == ACP_EMUL_DETACHTRAPHANDLER)
            reinterpret_cast<CEmul*>(m.wParam)->DetachTrapHandler();
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    static void Free(const kvn::Message& m)
    {
        if (m.id == ACP_REQUESTOR_TRAPFIRED)
            delete reinterpret_cast<CTrapResponse*>(m.wParam);
        if (m.id == ACP_REQUESTOR_BINDREQUESTORNOTIFY)
            delete reinterpret_cast<CTrapHandlerRef*>(m.wParam);
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<kvn::Message> m_messages;
};

} // namespace

TEST(TrapMgr, BindsAddsFiresAndStopsEveryHandlerBeforeItAnswers)
{
    hosttest::FakeRouter router;
    CEmul session(CEmulContext{nullptr, &router});
    session.m_strSessionName = "Host1";
    session.m_nSessionHandle = 7;
    Show(session, {});
    // The sessions outlive the host's thread, which may still be in a
    // session's detach when the manager answers.
    Recorder host;
    Recorder svrmgr;
    Recorder requestor;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
    host.session = &session;

    auto mgr = std::make_unique<CTrapMgr>();
    ASSERT_TRUE(mgr->Init());
    const auto mgrQueue = mgr->GetThread()->GetQueueHandle();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
    auto started = svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->wParam, KVCID_TRAP);

    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(&session), 0));
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDEMULNOTIFY));
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDTRAPHANDLER));
    ASSERT_NE(session.GetTrapHandler(), nullptr);

    // A bind by name ignores case; the answer carries the handler.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDREQUESTOR,
                                 static_cast<uintptr_t>(MakeRequestorParam(requestor.queueHandle())),
                                 reinterpret_cast<intptr_t>(new std::string("HOST1"))));
    auto bound = requestor.WaitFor(ACP_REQUESTOR_BINDREQUESTORNOTIFY);
    ASSERT_TRUE(bound);
    ASSERT_NE(bound->wParam, 0u);
    EXPECT_EQ(reinterpret_cast<CTrapHandlerRef*>(bound->wParam)->Handler(),
              dynamic_cast<CTrapHandler*>(session.GetTrapHandler()));

    auto request = Request(TRAP_FULLSCREEN, "DISK FULL");
    request->m_nSearchStop = 1919;
    request->m_nReturnLength = 9;
    request->m_pRequestor = requestor.queueHandle();
    const int32_t hTrap = request->m_hTrap;
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(request.release()), 7));
    auto added = requestor.WaitFor(ACP_REQUESTOR_ADDTRAPNOTIFY);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->wParam, static_cast<uintptr_t>(hTrap));
    EXPECT_EQ(added->lParam, 1);

    auto lost = Request(TRAP_FULLSCREEN, "X");
    lost->m_pRequestor = requestor.queueHandle();
    const int32_t hLost = lost->m_hTrap;
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(lost.release()), 99));
    auto refused = requestor.WaitFor(ACP_REQUESTOR_ADDTRAPNOTIFY);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->wParam, static_cast<uintptr_t>(hLost));
    EXPECT_EQ(refused->lParam, 0);

    // The reader publishes the line: the scan runs before it goes on.
    // (Under the emulator lock, as a plug-in writes: the new trap's first
    // scan may still be reading on the handler's thread.)
    const std::string text = "DISK FULL";
    {
        std::lock_guard emul(session.GetEmulLock());
        for (size_t i = 0; i < text.size(); ++i)
            session.m_arrCells[80 * 4 + i] = static_cast<unsigned char>(text[i]);
    }
    session.NewScreen(EMUL_NEWSCREEN_SPAN);
    auto fired = requestor.WaitFor(ACP_REQUESTOR_TRAPFIRED);
    ASSERT_TRUE(fired);
    EXPECT_EQ(Narrow(reinterpret_cast<CTrapResponse*>(fired->wParam)->m_wcReturnText.get()), "DISK FULL");

    // Stop: the handler lets the session go, ends its scanner and thread,
    // and only then does the manager answer.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_DETACHTRAPHANDLER));
    auto stopped = svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wParam, KVCID_TRAP);
    EXPECT_EQ(session.GetTrapHandler(), nullptr);
    EXPECT_EQ(mgr->GetHandlerCount(), 0);
    session.NewScreen(EMUL_NEWSCREEN_SPAN); // no handler: the reader passes

    // The requestor's reference outlives the handler's thread: its posts
    // fail and what it posted stays its own.
    auto* ref = reinterpret_cast<CTrapHandlerRef*>(bound->wParam);
    EXPECT_FALSE(ref->Handler()->FindTrap(hTrap).has_value());
    auto* orphan = new CTrapRequest;
    if (!ref->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_ADDTRAP, reinterpret_cast<uintptr_t>(orphan), 0))
        delete orphan;

    EXPECT_TRUE(mgrQueue->waitEnded(30000));
    mgr.reset();
    UnregisterComponentThread(KVDEST_HOSTMGR, host.threadId());
    UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
}

// A REXX console whose script has finished stops its own handler: the
// handler lets the session go and leaves the manager, whose other sessions
// keep theirs; adds for the finished console are then refused.
TEST(TrapMgr, FinishedConsoleEndsItsHandlerButNotTheManager)
{
    hosttest::FakeRouter router;
    CEmul console(CEmulContext{nullptr, &router});
    console.m_strSessionName = "Rexx1";
    console.m_nSessionHandle = 7;
    Show(console, {});
    CEmul other(CEmulContext{nullptr, &router});
    other.m_strSessionName = "Host2";
    other.m_nSessionHandle = 8;
    Show(other, {});
    // The sessions outlive the host's thread, which may still be in a
    // session's detach when the manager answers.
    Recorder host;
    Recorder svrmgr;
    Recorder requestor;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
    host.session = &console;

    auto mgr = std::make_unique<CTrapMgr>();
    ASSERT_TRUE(mgr->Init());
    const auto mgrQueue = mgr->GetThread()->GetQueueHandle();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY));
    for (CEmul* session : {&console, &other}) {
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(session), 0));
        ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDTRAPHANDLER));
    }
    ASSERT_NE(console.GetTrapHandler(), nullptr);
    ASSERT_NE(other.GetTrapHandler(), nullptr);

    const auto add = [&](int32_t sessionHandle) {
        auto request = Request(TRAP_FULLSCREEN, "DONE");
        request->m_pRequestor = requestor.queueHandle();
        const int32_t hTrap = request->m_hTrap;
        EXPECT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(request.release()),
                                     sessionHandle));
        auto answer = requestor.WaitFor(ACP_REQUESTOR_ADDTRAPNOTIFY);
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer ? answer->wParam : 0u, static_cast<uintptr_t>(hTrap));
        return answer ? answer->lParam : -1;
    };
    EXPECT_EQ(add(7), 1);

    // What the console posts when its script ends.
    console.GetTrapHandler()->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_SHUTSYSTEM,
                                                          reinterpret_cast<uintptr_t>(&console), 0);
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_DETACHTRAPHANDLER));
    EXPECT_EQ(console.GetTrapHandler(), nullptr);
    console.NewScreen(EMUL_NEWSCREEN_SPAN); // no handler: the reader passes
    EXPECT_FALSE(CTrapMgr::IsShuttingDown());

    // Refused whether the add meets the ending handler or finds none.
    EXPECT_EQ(add(7), 0);
    EXPECT_EQ(add(7), 0);
    EXPECT_EQ(add(8), 1);
    EXPECT_NE(other.GetTrapHandler(), nullptr);

    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0));
    auto stopped = svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wParam, KVCID_TRAP);
    EXPECT_EQ(other.GetTrapHandler(), nullptr);
    EXPECT_EQ(mgr->GetHandlerCount(), 0);
    EXPECT_TRUE(mgrQueue->waitEnded(30000));
    mgr.reset();
    UnregisterComponentThread(KVDEST_HOSTMGR, host.threadId());
    UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
}

// The stop with traps on two sessions (one of them a message trap that has
// reported, so it holds a history): every handler lets its session go and
// ends its scanner, every trap and history is gone, and only then does the
// manager answer. The requestor's references show what each handler kept.
TEST(TrapMgr, StopWithTrapsOnTwoSessionsEmptiesEveryHandlerFirst)
{
    hosttest::FakeRouter router;
    CEmul first(CEmulContext{nullptr, &router});
    first.m_strSessionName = "Host1";
    first.m_nSessionHandle = 7;
    Show(first, {});
    CEmul second(CEmulContext{nullptr, &router});
    second.m_strSessionName = "Host2";
    second.m_nSessionHandle = 8;
    Show(second, {"", "", "", "MSG00001 IEA FIRST"});
    // The sessions outlive the host's thread, which may still be in a
    // session's detach when the manager answers.
    Recorder host;
    Recorder svrmgr;
    Recorder requestor;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
    host.session = &first;

    auto mgr = std::make_unique<CTrapMgr>();
    ASSERT_TRUE(mgr->Init());
    const auto mgrQueue = mgr->GetThread()->GetQueueHandle();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY));

    std::vector<CTrapHandlerRef*> refs;
    for (CEmul* session : {&first, &second}) {
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(session), 0));
        ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDTRAPHANDLER));
        ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDREQUESTOR,
                                     static_cast<uintptr_t>(MakeRequestorParam(requestor.queueHandle())),
                                     reinterpret_cast<intptr_t>(new std::string(session->m_strSessionName))));
        auto bound = requestor.WaitFor(ACP_REQUESTOR_BINDREQUESTORNOTIFY);
        ASSERT_TRUE(bound);
        ASSERT_NE(bound->wParam, 0u);
        refs.push_back(reinterpret_cast<CTrapHandlerRef*>(bound->wParam)); // freed by the recorder
    }

    auto full = Request(TRAP_FULLSCREEN, "DISK FULL");
    full->m_nSearchStop = 1919;
    full->m_pRequestor = requestor.queueHandle();
    auto message = Request(TRAP_MESSAGE, "IEA");
    message->m_nSearchStart = 1;
    message->m_nSearchStop = 24;
    message->m_nBeginCol1 = 9;
    message->m_nKeyLength = 8;
    message->m_nTrapRequestorID = 77;
    message->m_nTrapHistoryID = 1;
    message->m_pRequestor = requestor.queueHandle();
    const int32_t hFull = full->m_hTrap;
    const int32_t hMessage = message->m_hTrap;
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(full.release()), 7));
    ASSERT_TRUE(requestor.WaitFor(ACP_REQUESTOR_ADDTRAPNOTIFY));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(message.release()), 8));
    ASSERT_TRUE(requestor.WaitFor(ACP_REQUESTOR_ADDTRAPNOTIFY));
    ASSERT_TRUE(requestor.WaitFor(ACP_REQUESTOR_TRAPFIRED)); // the first scan reports the messages shown
    ASSERT_TRUE(refs[0]->Handler()->FindTrap(hFull).has_value());
    ASSERT_TRUE(refs[1]->Handler()->FindTrap(hMessage).has_value());

    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0));
    auto stopped = svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wParam, KVCID_TRAP);
    EXPECT_EQ(stopped->lParam, 1);
    EXPECT_TRUE(mgrQueue->waitEnded(30000));
    EXPECT_EQ(mgr->GetHandlerCount(), 0);
    for (CEmul* session : {&first, &second})
        EXPECT_EQ(session->GetTrapHandler(), nullptr) << session->m_strSessionName;
    for (CTrapHandlerRef* ref : refs) {
        EXPECT_EQ(ref->Handler()->GetScanner(), nullptr);
        EXPECT_EQ(ref->Handler()->GetTrapCount(), 0);
        EXPECT_EQ(ref->Handler()->GetHistoryCount(), 0);
    }
    first.NewScreen(EMUL_NEWSCREEN_SPAN); // no handler: the readers pass
    second.NewScreen(EMUL_NEWSCREEN_SPAN);
    mgr.reset();
    UnregisterComponentThread(KVDEST_HOSTMGR, host.threadId());
    UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
}

// A session that starts while the component stops (its stop request is
// already handled when the session's bind arrives): its handler binds and
// lets the session go again at once, so the manager still answers.
TEST(TrapMgr, SessionBoundDuringTheStopIsLetGoAndTheManagerStillAnswers)
{
    hosttest::FakeRouter router;
    CEmul first(CEmulContext{nullptr, &router});
    first.m_strSessionName = "Host1";
    first.m_nSessionHandle = 7;
    Show(first, {});
    CEmul late(CEmulContext{nullptr, &router});
    late.m_strSessionName = "Rexx1";
    late.m_nSessionHandle = 8;
    Show(late, {});
    Recorder host;
    Recorder svrmgr;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
    host.session = &first;

    // The manager's messages are handed out here, so that the stop and the
    // late bind are taken one after the other.
    auto mgr = std::make_unique<CTrapMgr>(CComponentMgr::ThreadMode::Manual);
    ASSERT_TRUE(mgr->Init());
    CKvnThread* thread = mgr->GetManualThread();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(&first), 0));
    thread->runUntilIdle();
    ASSERT_TRUE(svrmgr.WaitFor(ACP_SVRMGR_INITNOTIFY));
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDTRAPHANDLER));
    ASSERT_NE(first.GetTrapHandler(), nullptr);

    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(&late), 0));
    thread->runUntilIdle();
    // Bounded: the handlers report their ends to the manager's queue.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!svrmgr.Has(ACP_SVRMGR_SHUTNOTIFY) && std::chrono::steady_clock::now() < end) {
        thread->runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto stopped = svrmgr.WaitFor(ACP_SVRMGR_SHUTNOTIFY);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wParam, KVCID_TRAP);
    EXPECT_EQ(mgr->GetHandlerCount(), 0);
    // The late session had its handler and let it go.
    ASSERT_TRUE(host.WaitFor(ACP_EMUL_BINDTRAPHANDLER));
    EXPECT_TRUE(host.WaitFor(ACP_EMUL_DETACHTRAPHANDLER));
    EXPECT_TRUE(host.WaitFor(ACP_EMUL_DETACHTRAPHANDLER));
    EXPECT_EQ(first.GetTrapHandler(), nullptr);
    EXPECT_EQ(late.GetTrapHandler(), nullptr);
    thread->runUntilIdle();
    mgr.reset();
    UnregisterComponentThread(KVDEST_HOSTMGR, host.threadId());
    UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
}
