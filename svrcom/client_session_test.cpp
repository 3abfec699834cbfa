// A connection and a real host session (on the test plug-in) meeting as in
// the server: bind, session context and screen updates to the client, the
// deselect's purge and the three-step detach. The test plays the session's
// routing and its to-host thread.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_ids.h"
#include "host/emul_test_support.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <thread>

using namespace svrcomtest;

namespace {

// Hands what the session posted to its router on to the real destinations.
void Forward(hosttest::FakeRouter& router, uint32_t id)
{
    const hosttest::Posted p = router.WaitFor(id);
    ::PostAcpMessage(p.destination, p.id, p.wParam, p.lParam);
}

// Reads messages until one of the id arrives (at most limit messages).
bool ReceiveUntil(ClientEnd& client, uint32_t id, std::vector<uint8_t>& message, int limit = 10)
{
    for (int i = 0; i < limit; ++i) {
        if (!client.Receive(message))
            return false;
        if (WireU32(message, 4) == id)
            return true;
    }
    return false;
}

} // namespace

TEST(ClientWithSession, BindUpdatesDeselectAndThreeStepDetach)
{
    LogCapture log;
    hosttest::SessionRig session(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(session.Init());
    session.Settle();
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 18, std::vector<uint8_t>(20, 0))));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    IEmulClient* client = rig.handler;

    // Select: the session asks client communications to bind it, the
    // handler tells the host side, the session binds the connection.
    auto request = std::make_unique<CEmulSelectRequest>();
    request->pHandler = client;
    request->hAcp = 7;
    ASSERT_TRUE(session.session.SelectSession(std::move(request)));
    Forward(session.router, ACP_CLIHNDLR_BINDEMUL);
    Posted bound;
    ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_BINDEMULNOTIFY, &bound));
    EXPECT_EQ(bound.wParam, reinterpret_cast<uintptr_t>(&session.session));
    ASSERT_TRUE(session.session.BindEmulNotify(0, reinterpret_cast<CEmulBinder*>(bound.lParam)));
    EXPECT_EQ(rig.handler->GetEmulRefCnt(), 1);

    std::vector<uint8_t> message;
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_RESPONSE_SELECTSESSION, message));
    ASSERT_EQ(message.size(), 52u);
    EXPECT_EQ(message[44], 0); // the user may type
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_OUTPUT_DELTA, message));

    // Host data becomes one update that reaches the client.
    session.Feed("hello");
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_OUTPUT_DELTA, message));
    EXPECT_EQ(WireU32(message, 12) & 0xFFFF, 7u);

    // Deselect: the connection drops what it still holds of the session,
    // then (as the to-host thread would) the session detaches it.
    ASSERT_TRUE(session.session.DeselectSession(7, client));
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!log.Has("releasing ACP messages from session: HOST1") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(session.session.QueuePurgeNotify(client));
    Forward(session.router, ACP_CLIHNDLR_DETACHEMUL);
    Posted detached;
    ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_DETACHEMULNOTIFY, &detached));
    EXPECT_EQ(detached.wParam, reinterpret_cast<uintptr_t>(&session.session));
    EXPECT_EQ(detached.lParam, EMUL_PART_CLIENT);
    EXPECT_TRUE(session.session.DetachEmulNotify(static_cast<uint32_t>(detached.lParam)));
    rig.commMgr.Settle();
    EXPECT_EQ(rig.handler->GetEmulRefCnt(), 0);
    EXPECT_EQ(rig.handler->GetBoundEmulCount(), 0);
    EXPECT_EQ(rig.handler->GetComponentStateFlags() & CLIHNDLR_PART_EMUL, 0u);
    EXPECT_EQ(session.session.GetBoundClients(), 0);
}
