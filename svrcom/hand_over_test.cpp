// A connection handler started from a hand-over (its client greeted and its
// logon accepted before it had a handler), over loopback with the stand-ins
// of the manager and the users: no greeting, its user asked for at once,
// the bytes read past the logon first, the agreed version and compression
// from the first message; a telnet terminal goes on where its input was.
#include "svrcom/prelogon/hand_over.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_status.h"
#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_ipc_comm_handler.h"
#include "svrcom/client_tcpip_comm_handler.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "svrcom/svrcom_test_support.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/telnet/telnet_test_clients.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace svrcomtest;

namespace {

// The stand-ins, and the handler until it ended.
struct HandOverRig {
    CommMgrStub commMgr;
    UsersStub users;
    ComponentStub hostMgr{KVDEST_HOSTMGR};
    CClientCommHandler* handler = nullptr; // deleted on the manager's thread when it ends
    uintptr_t handlerParam = 0;
    FakeUser* user = nullptr;

    ~HandOverRig()
    {
        if (!handler)
            return;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, handlerParam, 0);
        for (;;) {
            Posted p;
            if (!commMgr.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY, &p) || p.wParam == handlerParam)
                break;
        }
    }

    // Starts the handler as the manager would and waits for the user the
    // users stand-in binds.
    bool Start(CClientCommHandler* started)
    {
        handler = started;
        handlerParam = handler->AsParam();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handlerParam, 0);
        user = users.UserFor(handlerParam);
        return user != nullptr && WaitUserBound(*handler);
    }
};

// A client connection of protocol version 18 whose logon was accepted.
CHandOver AcceptedHandOver(std::unique_ptr<CDevice> device, int kind)
{
    CHandOver handOver;
    handOver.device = std::move(device);
    handOver.kind = kind;
    handOver.location = kind == KV_CLIENT_TYPE_LOCAL ? "Local" : "127.0.0.1";
    handOver.version = 18;
    handOver.accepted = std::make_unique<CAcceptedLogon>();
    return handOver;
}

// A connected pipe in a folder of its own, both ends.
struct PipePair {
    PipePair()
    {
        CDeviceIpc::SetPipeFolder(m_folder);
        CDeviceIpc listener;
        if (!listener.SetConfig(DEVICE_MODE_SERVER, "handover") || !listener.Open())
            return;
        auto end = std::make_unique<CDeviceIpc>();
        if (!end->SetConfig(DEVICE_MODE_CLIENT, "handover") || !end->Open())
            return;
        server = listener.Accept();
        client = std::move(end);
        listener.Close();
    }
    ~PipePair()
    {
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_folder);
    }
    std::string m_folder = kvn_test::MakeTempFolder();
    std::unique_ptr<CDeviceIpc> server;
    std::unique_ptr<CDeviceIpc> client;
};

} // namespace

TEST(HandOver, AHandedOverConnectionGreetsNobodyAndAsksForItsUserAtOnce)
{
    for (int kind : {KV_CLIENT_TYPE_TCPIP, KV_CLIENT_TYPE_LOCAL}) {
        SCOPED_TRACE(kind == KV_CLIENT_TYPE_LOCAL ? "pipe" : "TCP/IP");
        LogCapture log;
        // The client ends after the rig stopped the handler (the manager's
        // stand-in does not look a handler up before it acts on it).
        PipePair pipe;
        std::unique_ptr<ClientEnd> clientEnd;
        HandOverRig rig;
        LoopbackPair pair;
        CHandOver handOver;
        if (kind == KV_CLIENT_TYPE_TCPIP) {
            pair = LoopbackPair::Make();
            ASSERT_TRUE(pair.server && pair.client);
            clientEnd = std::make_unique<ClientEnd>(std::move(pair.client));
            handOver = AcceptedHandOver(std::move(pair.server), kind);
        } else {
            ASSERT_TRUE(pipe.server && pipe.client);
            clientEnd = std::make_unique<ClientEnd>(std::move(pipe.client));
            handOver = AcceptedHandOver(std::move(pipe.server), kind);
        }
        ClientEnd& client = *clientEnd;
        // The client says nothing: its user is asked for all the same.
        CClientCommHandler* handler = nullptr;
        if (kind == KV_CLIENT_TYPE_TCPIP)
            handler = new CClientTcpipCommHandler(handOver);
        else
            handler = new CClientIpcCommHandler(handOver);
        EXPECT_EQ(handler->GetConnectionType(), kind);
        ASSERT_TRUE(rig.Start(handler));
        EXPECT_FALSE(handOver.device);
        EXPECT_FALSE(handOver.accepted);
        EXPECT_TRUE(rig.users.Log().WaitFor(ACP_USERMGR_LOGONACCEPTED, nullptr, false));
        EXPECT_EQ(rig.users.Log().Count(ACP_USERMGR_CONNECTNOTIFY), 0);
        EXPECT_EQ(rig.users.acceptedLogons.load(), 1);
        EXPECT_TRUE(rig.commMgr.Log().WaitFor(ACP_COMMMGR_INITNOTIFY));
        EXPECT_TRUE(rig.user->Log().WaitFor(ACP_USER_BINDUSERNOTIFY));
        EXPECT_EQ(rig.handler->GetClientAcpVersion(), 18);
        EXPECT_EQ(rig.handler->GetClientLocation(), kind == KV_CLIENT_TYPE_LOCAL ? "Local" : "127.0.0.1");

        // The first thing the client reads is what it is sent now: no
        // CONNECTREADY came before it.
        ASSERT_TRUE(rig.handler->PostImmediateMessageToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, 0x0FFE, 7));
        std::vector<uint8_t> first;
        ASSERT_TRUE(client.Receive(first));
        EXPECT_EQ(first, WireMessage(ACP_MESSAGE_SHUTSESSIONNOTIFY, 0x0FFE, 7));
        EXPECT_FALSE(log.Has("SVRTOCLI compression"));

        // The connect request was answered before the hand-over: another one
        // is dropped.
        std::vector<uint8_t> flags(20, 0);
        ASSERT_TRUE(client.Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 12, flags)));
        ASSERT_TRUE(SpeakFirst(client));
        ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_LOGTRACELEVEL));
        EXPECT_TRUE(log.Has("Connect request repeated on this connection. Message dropped."));
        EXPECT_EQ(rig.user->Log().Count(ACP_REQUEST_CONNECTCLIENT), 0);
        EXPECT_EQ(rig.handler->GetClientAcpVersion(), 18);
    }
}

TEST(HandOver, BytesReadPastTheLogonReachTheUserBeforeLaterBytes)
{
    LoopbackPair pair = LoopbackPair::Make();
    ASSERT_TRUE(pair.server && pair.client);
    ClientEnd client(std::move(pair.client));
    HandOverRig rig;
    CHandOver handOver = AcceptedHandOver(std::move(pair.server), KV_CLIENT_TYPE_TCPIP);
    // A session select pipelined behind the logon, and the first 10 bytes of
    // the message after it: its other 14 come from the device.
    const std::vector<uint8_t> select = WireMessage(ACP_REQUEST_SELECTSESSION, 3, 0);
    const std::vector<uint8_t> split = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 5);
    handOver.readAhead = select;
    handOver.readAhead.insert(handOver.readAhead.end(), split.begin(), split.begin() + 10);
    ASSERT_TRUE(rig.Start(new CClientTcpipCommHandler(handOver)));
    std::vector<uint8_t> later(split.begin() + 10, split.end());
    const std::vector<uint8_t> last = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 6);
    later.insert(later.end(), last.begin(), last.end());
    ASSERT_TRUE(client.Send(later));

    ASSERT_TRUE(rig.user->Log().WaitForCount(ACP_REQUEST_LOGTRACELEVEL, 2));
    std::vector<std::pair<uint32_t, uint32_t>> got; // id, lParam (or hAcp for the select)
    for (const Posted& p : rig.user->Log().All())
        if (p.id == ACP_REQUEST_SELECTSESSION)
            got.emplace_back(p.id, static_cast<uint32_t>(p.wParam));
        else if (p.id == ACP_REQUEST_LOGTRACELEVEL)
            got.emplace_back(p.id, static_cast<uint32_t>(p.lParam));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {ACP_REQUEST_SELECTSESSION, 3}, {ACP_REQUEST_LOGTRACELEVEL, 5}, {ACP_REQUEST_LOGTRACELEVEL, 6}};
    EXPECT_EQ(got, expected);
}

TEST(HandOver, AgreedCompressionHoldsFromTheFirstMessage)
{
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        LoopbackPair pair = LoopbackPair::Make();
        ASSERT_TRUE(pair.server && pair.client);
        ClientEnd client(std::move(pair.client));
        HandOverRig rig;
        CHandOver handOver = AcceptedHandOver(std::move(pair.server), KV_CLIENT_TYPE_TCPIP);
        handOver.compressionProposed = compress;
        handOver.compress = compress;
        ASSERT_TRUE(rig.Start(new CClientTcpipCommHandler(handOver)));
        EXPECT_EQ(rig.handler->IsCompressionProposed(), compress);
        CAcpBuf* message =
            CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, 0x0FFE, 1234, std::string(3000, 'x') + "end");
        const std::vector<uint8_t> original = message->Image();
        ASSERT_TRUE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, message));
        std::vector<uint8_t> wire;
        ASSERT_TRUE(client.Receive(wire));
        ASSERT_EQ(WireU32(wire, 4), ACP_MESSAGE_LOGNOTIFYCLIENTEX);
        if (!compress) {
            EXPECT_EQ(wire, original);
            continue;
        }
        ASSERT_LT(wire.size(), original.size());
        EXPECT_EQ(InflatedBody(wire, original.size() - 24),
                  std::vector<uint8_t>(original.begin() + 24, original.end()));
    }
}

TEST(HandOver, ATelnetTerminalGoesOnFromItsPasswordWithoutAWelcome)
{
    LogCapture log;
    FakeSessions sessions;
    CDeviceTcpip listener;
    uint32_t loopback = 0;
    kvn::ParseIPv4("127.0.0.1", &loopback);
    listener.SetListenAddress(loopback);
    listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
    ASSERT_TRUE(listener.Init());
    ASSERT_TRUE(listener.Open());
    RawClient client(listener.GetLocalPort());
    ASSERT_TRUE(client.Connected());
    std::unique_ptr<CDeviceTcpip> accepted = listener.Accept();
    ASSERT_TRUE(accepted);
    HandOverRig rig;

    CHandOver handOver = AcceptedHandOver(std::move(accepted), KV_CLIENT_TYPE_TELNET);
    handOver.version = 0; // a terminal sends no connect request
    handOver.telnetInput.emplace();
    handOver.telnetInput->inputState = TELNET_STATE_PASSWORD;
    handOver.telnetInput->userId = "admin";
    handOver.telnetInput->passwordTaken = true;
    auto* handler = new CClientTelnetCommHandler(handOver);
    handler->SetSessionDirectory(&sessions);
    ASSERT_TRUE(rig.Start(handler));
    EXPECT_EQ(rig.users.acceptedLogons.load(), 1);
    EXPECT_EQ(handler->GetClientAcpVersion(), CClientTelnetCommHandler::kTelnetAcpVersion);
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_PASSWORD);

    // What the terminal types while the answer is on its way is not taken
    // as a password; the answer comes from the users component.
    ASSERT_TRUE(client.Send("late\r"));
    ASSERT_TRUE(Eventually([&] { return log.Has("Number of characters read: 5"); }));
    CAcpLoginResponse* response = CAcpLoginResponse::Create(0, KV_AUTHORIZED_NODIALBACK, "", 0, 7);
    ASSERT_NE(response, nullptr);
    handler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, response);
    ASSERT_TRUE(client.ReadUntilHolds("Password verified."));
    // No welcome, no prompt: the first bytes are the acceptance.
    EXPECT_EQ(client.Received().rfind("\n\r\n\rPassword verified.", 0), 0u)
        << testing::PrintToString(client.Received());
    EXPECT_EQ(client.Received().find("Korvane ID ? "), std::string::npos);
    EXPECT_EQ(rig.user->Log().Count(ACP_REQUEST_LOGINCLIENT), 0);
    EXPECT_TRUE(Eventually([&] { return handler->GetInputState() == TELNET_STATE_NORMAL; }));
    listener.Close();
}
