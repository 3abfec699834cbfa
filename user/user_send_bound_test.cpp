// What waits to be sent to one connection is bounded, with the users
// component in-process on the manual clock: a telnet terminal that sends CR
// at the user id prompt and reads nothing is no longer read once its answers
// pile up, stays far under the bound and is closed at the logon time-out; a
// logged-on user who reads nothing and keeps
// asking for messages to itself stops being read at the bound, while
// another operator goes on, and is closed once it has stayed over it past
// its time limit.
#include "user/user_test_fixture.h"

#include "acp/acp.h"
#include "acp/acp_msg_user.h"
#include "svrcom/client_comm_handler.h"

#include <atomic>
#include <thread>

using namespace usertest;

namespace {

constexpr int32_t kBoundKb = 256;
constexpr size_t kBound = size_t{kBoundKb} * 1024;

} // namespace

TEST_F(UserMgrTest, ATerminalSendingCarriageReturnsWithoutReadingIsNoLongerReadAndClosedAtTheLogonTimeOut)
{
    m_profile.m_nMaxClientSendQueueKb = 1024;
    m_profile.m_nLogonTimeout = 30;
    EnableTelnet();
    // Thousands of prompts are written: only warnings are kept.
    m_log.Log().SetThreshold(LOG_WARNING);
    Start();
    auto terminal = Telnet();
    ASSERT_TRUE(terminal);
    // Each CR at the prompt is answered with the prompt again; the terminal
    // reads none of it.
    std::atomic<size_t> sent{0};
    std::thread flood([&] {
        const std::string returns(4096, '\r');
        while (terminal->Send(returns))
            sent += returns.size();
    });
    // The server stops reading: the terminal's sends stall.
    bool stalled = false;
    for (size_t last = 0; !stalled && sent.load() < size_t{64} * 1024 * 1024;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t now = sent.load();
        stalled = now != 0 && now == last;
        last = now;
    }
    EXPECT_TRUE(stalled) << sent.load() << " bytes sent";
    EXPECT_FALSE(m_log.Has("KB wait to be sent before logon"));
    m_clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Connection from 127.0.0.1 closed: no logon within 30 seconds"); }));
    terminal->Shutdown();
    flood.join();
    EXPECT_FALSE(m_log.Has("KB wait to be sent before logon"));
}

TEST_F(UserMgrTest, AUserWhoReadsNothingWhileAskingForMessagesIsNoLongerReadThenClosed)
{
    m_profile.m_nMaxClientSendQueueKb = kBoundKb;
    m_profile.m_nClientSendQueueTimeout = 60;
    Start();
    auto other = Tcpip();
    ASSERT_TRUE(other);
    ASSERT_EQ(other->ConnectAndLogin("OPER2", "secret"), 1);
    auto flooder = Tcpip();
    ASSERT_TRUE(flooder);
    ASSERT_EQ(flooder->ConnectAndLogin("OPER1", "secret"), 1);
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    const uint32_t self = user->GetUserHandle();
    auto* handler = CClientCommHandler::FromParam(user->GetHandlerParam());
    ASSERT_TRUE(handler);
    // A small send buffer on the server's side: the queue fills after a few
    // answers. The flooder's receive buffer stays as it was: shrunk below
    // the window it has already offered, it drops what arrives, the server
    // backs its resends off for minutes, and the window update the flooder
    // needs to go on sending is lost with them.
    const int size = 16 * 1024;
    ::setsockopt(dynamic_cast<CDeviceTcpip*>(handler->GetDevice())->GetSocket().Fd(), SOL_SOCKET, SO_SNDBUF, &size,
                 sizeof size);

    // Its own handle a hundred times and 16,000 bytes of text, over and
    // over, reading nothing.
    const std::vector<uint32_t> targets(100, self);
    CAcpBuf* request = CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5, self, targets,
                                                        std::string(16000, 'M'), 0, 0);
    ASSERT_TRUE(request);
    const std::vector<uint8_t> image = request->Image();
    request->Release();
    std::atomic<int> sent{0};
    std::thread flood([&] {
        while (flooder->SendRaw(image))
            ++sent;
    });

    // At the bound the server stops reading it; what waits for it stays
    // under twice the bound, and another operator is served meanwhile.
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Reading from 127.0.0.1 waits"); }));
    const size_t waiting = handler->GetSendQueueBytes();
    EXPECT_GE(waiting, kBound);
    EXPECT_LE(waiting, 2 * kBound);
    EXPECT_TRUE(other->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)) &&
                other->WaitFor(ACP_RESPONSE_LOGTRACELEVEL));

    // Past CLIENT_SEND_QUEUE_TIMEOUT over the bound the connection ends.
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_log.Has("(user id OPER1) closed: more than its bound of 256 KB has waited to be sent for 60 seconds");
    }));
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("OPER1") == nullptr; }));
    // Its sends fail once the server has closed; a flood still blocked is
    // released here (and the test has failed above).
    if (!Eventually([&] { return m_commMgr->GetHandlerCount() == 1; }))
        flooder->Device().CancelBlocking();
    flood.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(m_log.Count(") closed: "), 1u);
}
