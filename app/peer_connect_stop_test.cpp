// The application component's stop while a script's outbound connect is
// under way: the stop cancels the connect rather than wait for its limit,
// the script's open is answered with the link's end, and the component
// answers the server manager. The connect hangs for real: it goes to a
// loopback listener whose accept queue a first connection already fills,
// so the kernel drops the handshake and retries it for about two minutes.
#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "config/peer_cfg.h"
#include "device/device_ipc.h"
#include "peer/peer_handler_info.h"
#include "platform/message_thread.h"
#include "platform/tcp_socket.h"
#include "rexx/rexx_peer.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Records what reaches it; as a script's thread it confirms the detach a
// peer handler asks for, as a script does.
class Recorder final : public kvn::MessageThread {
public:
    explicit Recorder(bool confirmDetach = false) : m_bConfirmDetach(confirmDetach) { create(false); }
    ~Recorder() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    std::optional<kvn::Message> WaitFor(uint32_t id, std::chrono::milliseconds limit)
    {
        std::optional<kvn::Message> found;
        Eventually(
            [&] {
                std::lock_guard lock(m_lock);
                for (const kvn::Message& m : m_messages)
                    if (m.id == id)
                        found = m;
                return found.has_value();
            },
            limit);
        return found;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        if (m.id == ACP_REXX_DETACHPEERHNDLR && m_bConfirmDetach)
            ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY>(
                acp_typed::FromWord<const void*>(m.wParam), acp_typed::FromWord<CRexx*>(static_cast<uintptr_t>(m.lParam))));
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    const bool m_bConfirmDetach;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
};

class PeerConnectStopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetServerStopping(false);
        m_previousPipes = CDeviceIpc::GetPipeFolder();
        m_pipes = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipes);
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_REXXMGR})
            RegisterComponentThread(dest, managers.threadId());
    }
    void TearDown() override
    {
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            std::cout << text.substr(text.size() > 30000 ? text.size() - 30000 : 0) << std::endl;
        }
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_REXXMGR})
            UnregisterComponentThread(dest, managers.threadId());
        CDeviceIpc::SetPipeFolder(m_previousPipes);
        std::filesystem::remove_all(m_pipes);
    }

    kvn_test::LogCapture log;
    Recorder managers;
    std::string m_pipes;
    std::string m_previousPipes;
};

} // namespace

TEST_F(PeerConnectStopTest, TheStopCancelsAConnectUnderWay)
{
    // A listener whose accept queue (of one) is full: the next connect hangs.
    uint32_t loopback = 0;
    ASSERT_TRUE(kvn::ParseIPv4("127.0.0.1", &loopback));
    kvn::TcpSocket jammed;
    ASSERT_EQ(jammed.Listen(loopback, 0, 0), 0);
    kvn::TcpSocket filler;
    ASSERT_EQ(filler.Create(), 0);
    ASSERT_EQ(filler.Connect(loopback, jammed.LocalPort(), 10000), 0);

    CConfiguredPeers peers;
    peers.m_bEnabled = true;
    CPeerCfg peer;
    peer.m_strHost = "127.0.0.1";
    peers.AddPeer(peer);
    auto mgr = std::make_unique<CAppMgr>();
    mgr->SetPeerPortOverride(0);
    mgr->SetNonZoPortOverride(0);
    // Longer than the kernel's own retries: only a cancel ends it early.
    mgr->SetConnectLimit(600000);
    ASSERT_TRUE(mgr->Init());
    std::shared_ptr<kvn::MessageQueue> appQueue = mgr->GetThread()->GetQueueHandle();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(managers.WaitFor(ACP_SVRMGR_INITNOTIFY, 30s));

    // A script opens a link to the jammed listener.
    Recorder script(true);
    int scriptIdentity = 0;
    auto request = std::make_unique<CPeerHandlerInfo>();
    request->m_nKind = PEER_INFO_SCRIPT;
    request->m_strOwner = "connect.rex";
    request->m_strLinkId = "OUTBOUND";
    request->m_strHostName = "127.0.0.1";
    request->m_dwPort = static_cast<uint32_t>(jammed.LocalPort());
    request->m_pRexx = reinterpret_cast<CRexx*>(&scriptIdentity);
    request->m_pRexxThread = script.queueHandle();
    ASSERT_TRUE(PostPeerOperation(ACP_APPMGR_PEEROPEN, request.get()));
    ASSERT_TRUE(Eventually([&] { return log.Has("connecting to 127.0.0.1:" + std::to_string(jammed.LocalPort())); },
                           30s));

    // The stop: the component answers although the connect has not ended.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0));
    auto stopped = managers.WaitFor(ACP_SVRMGR_SHUTNOTIFY, 60s);
    ASSERT_TRUE(stopped) << "the stop waited for the connect";
    EXPECT_EQ(stopped->wParam, KVCID_APP);
    EXPECT_EQ(stopped->lParam, 1);
    EXPECT_TRUE(appQueue->waitEnded(30000));
    EXPECT_EQ(mgr->PeerHandlerCount(), 0u);
    EXPECT_TRUE(log.Has("Cancelling the connect to 127.0.0.1."));

    // The script's open was answered with the link's end.
    auto open = script.WaitFor(ACP_REXX_PEEROPENNOTIFY, 30s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->wParam, reinterpret_cast<uintptr_t>(request.get()));
    EXPECT_EQ(open->lParam, 0);
    EXPECT_EQ(request->m_nResult, PEER_RESULT_LINK_GONE);
    mgr.reset();
}
