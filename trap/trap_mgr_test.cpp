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

#include <chrono>
#include <condition_variable>
#include <mutex>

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

    CEmul* session = nullptr;
    std::vector<kvn::Message> taken; // freed at the end

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        if (session && m.id == ACP_EMUL_BINDTRAPHANDLER)
            session->BindTrapHandler(reinterpret_cast<IEmulTrapHandler*>(m.lParam));
        if (session && m.id == ACP_EMUL_DETACHTRAPHANDLER)
            session->DetachTrapHandler();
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
    Recorder host;
    Recorder svrmgr;
    Recorder requestor;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.threadId()));
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));

    hosttest::FakeRouter router;
    CEmul session(CEmulContext{nullptr, &router});
    session.m_strSessionName = "Host1";
    session.m_nSessionHandle = 7;
    Show(session, {});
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
