// The communications manager on its own thread with a manual clock: its
// start and stop reports, the TCP/IP and local-pipe listeners behind the
// server's start, the connections they hand over (CONNECTREADY, location),
// the read-health timer, refusals while the server stops, and assistants
// whose reports fail. The users component is the stand-in that binds a fake
// user to every connection handed over, and the logon service a stand-in
// that accepts every logon.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "platform/bytes.h"
#include "svrcom/prelogon/accepted_logon.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "platform/testing/descriptor_shortage.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_ipc_asst.h"
#include "svrcom/comm_asst.h"
#include "svrcom/comm_mgr.h"
#include "platform/testing/free_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using namespace svrcomtest;

namespace {

// A port the system has just handed out and taken back.
using kvntest::FreePort;

// A logon request of an id and a password of five bytes each.
std::vector<uint8_t> LogonImage()
{
    kvn::ByteWriter out;
    AcpHeader{ACP_REQUEST_LOGINCLIENT, static_cast<uint32_t>(CAcpBuf::kHeaderSize + 12 + 10), 0x10001, 0}.Write(out);
    out.u32le(5);
    out.u32le(5);
    out.u32le(0);
    out.bytes(std::vector<uint8_t>(10, 'A'));
    return out.take();
}

// The logon service's stand-in: every logon is accepted at once.
class AcceptingService final : public IPreLogonService {
public:
    CAcpBuf* Connect(PreLogonClient&, const CAcpBuf&) override { return nullptr; }
    std::unique_ptr<IPreLogonTry> BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t, CAcpBuf* request) override
    {
        request->Release();
        PreLogonOutcome outcome;
        outcome.hAcpLogin = 0x10001;
        outcome.code = 1;
        outcome.accepted = std::make_unique<CAcceptedLogon>();
        outcome.accepted->userId = "OPER1";
        client->done(std::move(outcome));
        return std::make_unique<Try>();
    }
    CAcpBuf* RefuseBeforeLogon(PreLogonClient&, uint32_t, const CAcpBuf&) override { return nullptr; }

private:
    class Try final : public IPreLogonTry {
    public:
        Step First() override { return {Next::Checking, std::nullopt}; }
        Step Advance() override { return {Next::Checking, std::nullopt}; }
        void Leave() override {}
    };
};

std::unique_ptr<ClientEnd> ConnectTcpip(int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    if (!device->Init() || !device->Open() || !device->Connect())
        return nullptr;
    return std::make_unique<ClientEnd>(std::move(device));
}

std::unique_ptr<ClientEnd> ConnectPipe()
{
    auto device = std::make_unique<CDeviceIpc>();
    if (!device->SetConfig(DEVICE_MODE_CLIENT, KV_IPC_PIPE_NAME) || !device->Open())
        return nullptr;
    return std::make_unique<ClientEnd>(std::move(device));
}

// Nothing arrives from the server within a short look.
bool NothingToRead(CDevice& device)
{
    auto* tcpip = dynamic_cast<CDeviceTcpip*>(&device);
    if (!tcpip)
        return true;
    uint8_t byte = 0;
    const kvn::IoResult r = tcpip->GetSocket().ReceiveWaiting(&byte, 1);
    return r.bytes == 0 && r.error == EAGAIN;
}

// Finds text then later in the log; false when either is missing or out of
// order.
bool InOrder(const std::string& log, const std::string& first, const std::string& then)
{
    const size_t a = log.find(first);
    return a != std::string::npos && log.find(then, a) != std::string::npos;
}

// A manager whose serial assistant is a stand-in: it reports its start at
// once, and its stop with the result the test chose.
class StandInAsst : public CCommAsst {
public:
    explicit StandInAsst(bool stopResult) : m_stopResult(stopResult) {}
    bool Init() override { return true; }
    bool InitSystem() override
    {
        return ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, KV_COMMASST_SERIAL, 1);
    }
    bool InitNotify(uintptr_t, bool) override { return true; }
    bool ShutSystem() override
    {
        return ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_SERIAL, m_stopResult ? 1 : 0);
    }
    bool ShutNotify(uintptr_t, bool) override { return true; }
    bool Shutdown() override { return true; }
    bool StartCommHandler(CDevice* device, bool) override
    {
        delete device;
        return false;
    }

private:
    bool m_stopResult;
};

class StandInSerialCommMgr : public CCommMgr {
public:
    explicit StandInSerialCommMgr(bool stopResult) : m_stopResult(stopResult) {}

protected:
    std::unique_ptr<CCommAsst> CreateAssistant(CommTransport transport) override
    {
        if (transport == COMM_TRANSPORT_SERIAL)
            return std::make_unique<StandInAsst>(m_stopResult);
        return CCommMgr::CreateAssistant(transport);
    }

private:
    bool m_stopResult;
};

// The manager with what surrounds it in the server: a configuration, the
// server manager and the application as recorders, the users stand-in, a
// pipe folder of its own and a manual clock.
class CommMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_evServerInitialized.reset();
        SetServerStopping(false);
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        SetPreLogonService(m_service);
    }

    void TearDown() override
    {
        if (m_mgr)
            Stop();
        s_evServerInitialized.reset();
        SetServerStopping(false);
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_pipeFolder);
        SetPreLogonService(nullptr);
    }

    // The configuration the manager reads: TCP/IP on a free port when
    // enabled; the pipe is always there.
    void Configure(bool tcpip)
    {
        m_clients = std::make_unique<CConfiguredClients>();
        ASSERT_EQ(CConfiguredClients::GetRegistered(), m_clients.get());
        CClientTcpipCfg cfg;
        m_nPort = FreePort();
        ASSERT_NE(m_nPort, 0);
        cfg.m_nPort = static_cast<uint32_t>(m_nPort);
        cfg.m_bEnabled = tcpip;
        m_clients->SetTcpipCfg(cfg);
    }

    // Starts the manager with TCP/IP and telnet ports, both free, and lets
    // the server's start complete.
    void StartWithTelnet(CKvnServerProfile& profile)
    {
        profile.m_nTelnetClientConnections = 1;
        profile.m_nTelnetListeningPort = FreePort();
        Configure(true);
        Start();
        s_evServerInitialized.set();
    }

    // Starts the manager; the server manager's record of its start answer.
    Posted Start(std::unique_ptr<CCommMgr> mgr = std::make_unique<CCommMgr>())
    {
        m_mgr = std::move(mgr);
        m_mgr->SetThreadClock(&m_clock);
        EXPECT_TRUE(m_mgr->Init());
        m_mgrQueue = m_mgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &answer));
        return answer;
    }

    // Stops the manager and waits until its thread has ended.
    Posted Stop()
    {
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_SHUTNOTIFY, &answer));
        EXPECT_TRUE(m_mgrQueue->waitEnded(20000));
        m_mgr.reset();
        return answer;
    }

    // The handler of the n-th connection the users component heard of
    // (a terminal's first word, or a logon the port's loop accepted).
    CClientCommHandler* HandlerOfConnection(int n, uint32_t id = ACP_USERMGR_CONNECTNOTIFY)
    {
        if (!m_users.Log().WaitForCount(id, n))
            return nullptr;
        int seen = 0;
        for (const Posted& p : m_users.Log().All())
            if (p.id == id && ++seen == n)
                return CClientCommHandler::FromParam(p.wParam);
        return nullptr;
    }
    // The handler of the n-th logon accepted on the client port or the pipe.
    CClientCommHandler* HandlerOfLogon(int n) { return HandlerOfConnection(n, ACP_USERMGR_LOGONACCEPTED); }

    LogCapture m_log;
    kvn::ManualClock m_clock;
    std::string m_pipeFolder;
    std::unique_ptr<CConfiguredClients> m_clients;
    int m_nPort = 0;
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    UsersStub m_users;
    std::shared_ptr<AcceptingService> m_service = std::make_shared<AcceptingService>();
    std::unique_ptr<CCommMgr> m_mgr;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

TEST_F(CommMgrTest, ClientsWaitForTheServersStartThenGetConnectReady)
{
    struct Case {
        const char* name;
        bool pipe;
        bool profileSwitch;
        uint32_t hAcp;
        const char* location;
    };
    const Case cases[] = {
        {"TCP/IP, switch off", false, false, 0x00000FFD, "127.0.0.1"},
        {"TCP/IP, switch on", false, true, 0x00020FFD, "127.0.0.1"},
        {"pipe, switch on", true, true, 0x00000FFD, "Local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_evServerInitialized.reset();
        CKvnServerProfile profile;
        profile.m_bCompressTcpipClients = c.profileSwitch;
        Configure(true);
        const Posted started = Start();
        EXPECT_EQ(started.wParam, KVCID_SVRCOMM);
        EXPECT_EQ(started.lParam, 1);

        std::unique_ptr<ClientEnd> client = c.pipe ? ConnectPipe() : ConnectTcpip(m_nPort);
        ASSERT_TRUE(client);
        // The connect is complete (the backlog took it), but nobody serves it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(NothingToRead(client->Device()));
        EXPECT_EQ(m_mgr->GetHandlerCount(), 0);
        EXPECT_EQ(m_users.Log().Count(ACP_USERMGR_CONNECTNOTIFY), 0);

        s_evServerInitialized.set();
        std::vector<uint8_t> ready;
        ASSERT_TRUE(client->Receive(ready));
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
        EXPECT_EQ(WireU32(ready, 8), 24u);
        EXPECT_EQ(WireU32(ready, 12), c.hAcp);
        EXPECT_EQ(WireU32(ready, 16), 18u);
        // The greeting goes before any handler or user: a stranger's words
        // make none; its accepted logon makes both.
        ASSERT_TRUE(SpeakFirst(*client));
        EXPECT_EQ(m_users.Log().Count(ACP_USERMGR_CONNECTNOTIFY), 0);
        EXPECT_EQ(m_mgr->GetHandlerCount(), 0);
        ASSERT_TRUE(client->Send(LogonImage()));
        CClientCommHandler* handler = HandlerOfLogon(1);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->GetClientLocation(), c.location);
        EXPECT_EQ(handler->GetConnectionType(), c.pipe ? KV_CLIENT_TYPE_LOCAL : KV_CLIENT_TYPE_TCPIP);
        EXPECT_EQ(m_mgr->GetHandlerCount(), 1);

        // The stop ends the connection too.
        const Posted stopped = Stop();
        EXPECT_EQ(stopped.wParam, KVCID_SVRCOMM);
        EXPECT_EQ(stopped.lParam, 1);
        std::vector<uint8_t> more;
        EXPECT_FALSE(client->Receive(more));
        EXPECT_TRUE(Eventually([&] { return m_log.Has("Deleting ClientCommHandler object"); }));
        m_users.Log().WaitFor(ACP_USERMGR_LOGONACCEPTED); // next case counts afresh
        m_svrMgr.Settle();
        m_clients.reset();
    }
}

TEST_F(CommMgrTest, StartAndStopReportsWithoutClients)
{
    Configure(true);
    const Posted started = Start();
    EXPECT_EQ(started.lParam, 1);
    const std::string startLog = m_log.Text();
    for (const char* line : {"IPC client connection is enabled", "TCPIP client connections are enabled",
                             "Serial client connections not enabled", "Modem client connections not enabled",
                             "Local Communications initialization successful.",
                             "Client TCP/IP Communications initialization successful.",
                             "Listening for KORVANE clients on port"})
        EXPECT_NE(startLog.find(line), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(CDeviceIpc::PipePath(KV_IPC_PIPE_NAME)));

    // A message for a handler the manager does not hold is dropped unread.
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, 0x1234560, 0);
    EXPECT_TRUE(Eventually([&] { return m_log.Has("for a ClientCommHandler not in the list dropped"); }));
    // Only a user letting go of a connection that has gone hears back: it
    // waits for that answer before it may end.
    FakeUser leaving;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHUSER, 0x1234560,
                     reinterpret_cast<intptr_t>(static_cast<IClientUser*>(&leaving)));
    Posted answer;
    ASSERT_TRUE(leaving.Log().WaitFor(ACP_USER_DETACHUSERNOTIFY, &answer));
    EXPECT_EQ(answer.lParam, reinterpret_cast<intptr_t>(static_cast<IClientUser*>(&leaving)));

    // Listeners still waiting for the server's start end with the stop.
    const Posted stopped = Stop();
    EXPECT_EQ(stopped.lParam, 1);
    const std::string log = m_log.Text();
    EXPECT_TRUE(InOrder(log, "No Client Comm Handlers defined to ShutSystem. Sending ShutNotify",
                        "No ClientCommHandlers defined to ShutNotify."));
    EXPECT_TRUE(InOrder(log, "Client IPC Assistant ShutNotify successful.", "CCommMgr shutdown successful"));
    EXPECT_TRUE(InOrder(log, "Client TCP/IP Assistant ShutNotify successful.", "CCommMgr shutdown successful"));
    EXPECT_FALSE(std::filesystem::exists(CDeviceIpc::PipePath(KV_IPC_PIPE_NAME)));
    // The application resets the status of both transports.
    ASSERT_TRUE(m_app.Log().WaitForCount(ACP_SVRAPP_REINITSVRSTATUS, 2));
    std::vector<uintptr_t> rows;
    for (const Posted& p : m_app.Log().All())
        if (p.id == ACP_SVRAPP_REINITSVRSTATUS)
            rows.push_back(p.wParam);
    std::sort(rows.begin(), rows.end()); // the two listeners end in any order
    EXPECT_EQ(rows, (std::vector<uintptr_t>{16, 17}));
}

TEST_F(CommMgrTest, OnlyThePipeStartsAfterItsReportFailedOrNot)
{
    struct Case {
        const char* name;
        bool pipeNameTaken;
        const char* assistantLine;
        const char* message;
    };
    for (const Case& c : {Case{"pipe listens", false, "Client IPC Assistant InitNotify successful.",
                               "Local Communications initialization successful."},
                          Case{"a file holds the pipe's name", true, "Client IPC Assistant InitNotify failed.",
                               "Ipc functions are not available on this system."}}) {
        SCOPED_TRACE(c.name);
        const std::string pipePath = CDeviceIpc::PipePath(KV_IPC_PIPE_NAME);
        if (c.pipeNameTaken)
            kvn_test::WriteFile(pipePath, "not a pipe");
        Configure(false);
        const size_t before = m_log.Text().size();
        const Posted started = Start();
        EXPECT_EQ(started.lParam, 1);
        const std::string log = m_log.Text().substr(before);
        EXPECT_NE(log.find("TCPIP client connections not enabled"), std::string::npos);
        EXPECT_TRUE(InOrder(log, c.assistantLine, "CCommMgr InitSystem successful.")) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        Stop();
        // A file the server did not make is left alone.
        EXPECT_EQ(std::filesystem::exists(pipePath), c.pipeNameTaken);
        std::filesystem::remove(pipePath);
        m_svrMgr.Settle();
        m_clients.reset();
    }
}

TEST_F(CommMgrTest, WithoutAnyTransportTheStartIsReportedAtOnce)
{
    // No configuration at all: neither the pipe nor TCP/IP settings can be
    // read, no assistant exists to report.
    ASSERT_EQ(CConfiguredClients::GetRegistered(), nullptr);
    const Posted started = Start();
    EXPECT_EQ(started.lParam, 1);
    EXPECT_TRUE(m_log.Has("Client IPC configuration retrieval failed"));
    EXPECT_TRUE(m_log.Has("Client TCPIP configuration retrieval failed"));
    EXPECT_EQ(Stop().lParam, 1);
}

TEST_F(CommMgrTest, SerialAndModemLinesWithoutAssistantsAreLeftOut)
{
    CKvnServerProfile profile;
    profile.m_nTelnetClientConnections = 1; // YES, without a port
    Configure(false);
    CClientSerialCfg line;
    m_clients->AddSerial(line);
    CClientModemCfg modem;
    modem.m_strModemName = "MODEM1";
    m_clients->AddModem(modem);
    EXPECT_EQ(Start().lParam, 1);
    const std::string log = m_log.Text();
    for (const char* text : {"Serial client connections are enabled", "Client serial assistant initialization failed",
                             "Serial functions are not available on this system.",
                             "Modem client connections are enabled", "Client modem assistant initialization failed",
                             "Modem functions are not available on this system.",
                             "TELNET_SERVER_LISTENING_PORT server profile parameter was not assigned a valid port number",
                             "Telnet client connections not enabled"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(Stop().lParam, 1);
}

TEST_F(CommMgrTest, AnAssistantWhoseStopFailsIsNotWaitedFor)
{
    for (bool stopResult : {true, false}) {
        SCOPED_TRACE(stopResult ? "stop reported" : "stop failed");
        Configure(false);
        CClientSerialCfg line;
        m_clients->AddSerial(line);
        const size_t before = m_log.Text().size();
        EXPECT_EQ(Start(std::make_unique<StandInSerialCommMgr>(stopResult)).lParam, 1);
        EXPECT_EQ(Stop().lParam, 1);
        const std::string log = m_log.Text().substr(before);
        EXPECT_NE(log.find("Client Serial Assistant InitNotify successful. m_nFailedInitNotify: 0"), std::string::npos);
        EXPECT_NE(log.find("Serial Communications initialization successful."), std::string::npos);
        EXPECT_TRUE(InOrder(log,
                            stopResult ? "Client Serial Assistant ShutNotify successful."
                                       : "Client Serial Assistant ShutNotify failed.",
                            "CCommMgr shutdown successful"))
            << log;
        m_svrMgr.Settle();
        m_clients.reset();
    }
}

TEST_F(CommMgrTest, ReadHealthTimerRunsWhileHandlersExist)
{
    Configure(true);
    Start();
    s_evServerInitialized.set();
    EXPECT_FALSE(m_mgr->IsReadHealthTimerRunning());
    const std::vector<uint8_t> header = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1050);
    std::vector<uint8_t> ready;

    // A stranger has no handler: it starts no timer, and stopping in
    // mid-header is cut off by the port's loop once 20 s pass on the
    // manager's clock.
    std::unique_ptr<ClientEnd> stranger = ConnectTcpip(m_nPort);
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(stranger->Receive(ready));
    EXPECT_FALSE(m_mgr->IsReadHealthTimerRunning());
    ASSERT_TRUE(stranger->Send(std::vector<uint8_t>(header.begin(), header.begin() + 10)));
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_log.Has("Client read operation from 127.0.0.1 timed out.");
    }));
    std::vector<uint8_t> more;
    EXPECT_FALSE(stranger->Receive(more));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 0);
    EXPECT_EQ(m_log.Count("Starting ReadThreadHealth timer"), 0u);

    // A logged-on client's handler starts it; the same stop in mid-header
    // is cut off by the 10 s check, and the timer stops with the handler.
    std::unique_ptr<ClientEnd> first = ConnectTcpip(m_nPort);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Receive(ready));
    ASSERT_TRUE(first->Send(LogonImage()));
    ASSERT_NE(HandlerOfLogon(1), nullptr);
    EXPECT_TRUE(m_mgr->IsReadHealthTimerRunning());
    EXPECT_EQ(m_log.Count("Starting ReadThreadHealth timer"), 1u);
    const size_t timedOut = m_log.Count("Client read operation from 127.0.0.1 timed out.");
    ASSERT_TRUE(first->Send(std::vector<uint8_t>(header.begin(), header.begin() + 10)));
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_mgr->GetHandlerCount() == 0;
    }));
    EXPECT_EQ(m_log.Count("Client read operation from 127.0.0.1 timed out."), timedOut + 1);
    EXPECT_TRUE(Eventually([&] { return !m_mgr->IsReadHealthTimerRunning(); }));
    EXPECT_FALSE(first->Receive(more));

    // The next handler starts it again.
    std::unique_ptr<ClientEnd> second = ConnectTcpip(m_nPort);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Receive(ready));
    ASSERT_TRUE(second->Send(LogonImage()));
    ASSERT_NE(HandlerOfLogon(2), nullptr);
    EXPECT_TRUE(m_mgr->IsReadHealthTimerRunning());
    EXPECT_EQ(m_log.Count("Starting ReadThreadHealth timer"), 2u);
}

// LOGON_TIMEOUT times a connection until its logon is accepted, on the
// port's loop; the handler made from the hand-over is never timed by it.
TEST_F(CommMgrTest, TheLogonTimeOutEndsAStrangerButNeverAConnectionHandedOver)
{
    CKvnServerProfile profile;
    profile.m_nLogonTimeout = 30;
    Configure(true);
    Start();
    s_evServerInitialized.set();
    std::vector<uint8_t> ready;
    std::unique_ptr<ClientEnd> oper = ConnectTcpip(m_nPort);
    ASSERT_TRUE(oper);
    ASSERT_TRUE(oper->Receive(ready));
    ASSERT_TRUE(oper->Send(LogonImage()));
    ASSERT_NE(HandlerOfLogon(1), nullptr);
    std::unique_ptr<ClientEnd> stranger = ConnectTcpip(m_nPort);
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(stranger->Receive(ready));

    // Well past the time-out on the manager's clock, its 10 s check among
    // the rest.
    for (int i = 0; i < 12; ++i) {
        m_clock.advance(std::chrono::seconds(10));
        // The manager's turn: a message for no handler, dropped with a line,
        // comes after the checks the clock has made due.
        const size_t dropped = m_log.Count("for a ClientCommHandler not in the list dropped");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, 0x1234560, 0);
        ASSERT_TRUE(Eventually(
            [&] { return m_log.Count("for a ClientCommHandler not in the list dropped") > dropped; }));
    }
    std::vector<uint8_t> more;
    EXPECT_FALSE(stranger->Receive(more));
    EXPECT_EQ(m_log.Count("closed: no logon within 30 seconds"), 1u);
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);
}

TEST_F(CommMgrTest, AConnectionDuringTheServersStopIsRefusedAndTheListenerEnds)
{
    Configure(true);
    Start();
    SetServerStopping(true);
    s_evServerInitialized.set();
    std::unique_ptr<ClientEnd> client = ConnectTcpip(m_nPort);
    ASSERT_TRUE(client);
    std::vector<uint8_t> message;
    EXPECT_FALSE(client->Receive(message));
    EXPECT_TRUE(Eventually([&] {
        return m_log.Has("Server shutdown in progress. Unable to service connection from TCP/IP client at 127.0.0.1");
    }));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Ending ** CPreLogonLoopThread."); }));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Removed Listen thread at"); }));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 0);
    // The assistant has no listener left: its stop is reported at once.
    EXPECT_EQ(Stop().lParam, 1);
    EXPECT_TRUE(m_log.Has("No TCPIP listening threads active. Only driving ShutNotify"));
}

// A client's and a telnet terminal's connection send small writes at once:
// the accept loops switch off the coalescing of small segments.
TEST_F(CommMgrTest, ClientAndTerminalConnectionsSendWithoutDelay)
{
    CKvnServerProfile profile;
    StartWithTelnet(profile);
    std::unique_ptr<ClientEnd> client = ConnectTcpip(m_nPort);
    ASSERT_TRUE(client);
    std::unique_ptr<ClientEnd> terminal = ConnectTcpip(profile.m_nTelnetListeningPort);
    ASSERT_TRUE(terminal);
    // Both ends have what the server sends first, so nothing is being
    // written to them as they close. The terminal's welcome comes from the
    // telnet port's loop; each gets its handler once its logon is accepted
    // (the terminal's, a telnet terminal's, from the hand-over).
    std::vector<uint8_t> ready;
    ASSERT_TRUE(client->Receive(ready));
    EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
    ASSERT_TRUE(client->Send(LogonImage()));
    ASSERT_NE(HandlerOfLogon(1), nullptr);
    std::string shown;
    EXPECT_TRUE(Eventually([&] {
        char buffer[512];
        const kvn::IoResult r =
            dynamic_cast<CDeviceTcpip&>(terminal->Device()).GetSocket().ReceiveWaiting(buffer, sizeof buffer);
        shown.append(buffer, r.bytes);
        return shown.find("Korvane ID ? ") != std::string::npos;
    }));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);
    const std::string logon = "oper1\rpw\r";
    ASSERT_TRUE(terminal->Send(std::vector<uint8_t>(logon.begin(), logon.end())));
    ASSERT_NE(HandlerOfLogon(2), nullptr);
    EXPECT_EQ(HandlerOfLogon(2)->GetConnectionType(), KV_CLIENT_TYPE_TELNET);
    EXPECT_EQ(m_users.Log().Count(ACP_USERMGR_CONNECTNOTIFY), 0);
    for (bool acp : {true, false}) {
        SCOPED_TRACE(acp ? "client" : "terminal");
        CClientCommHandler* handler = HandlerOfLogon(acp ? 1 : 2);
        ASSERT_NE(handler, nullptr);
        auto* device = dynamic_cast<CDeviceTcpip*>(handler->GetDevice());
        ASSERT_NE(device, nullptr);
        bool noDelay = false;
        ASSERT_EQ(device->GetSocket().GetNoDelay(&noDelay), 0);
        EXPECT_TRUE(noDelay);
    }
    bool clientSide = true;
    ASSERT_EQ(dynamic_cast<CDeviceTcpip&>(client->Device()).GetSocket().GetNoDelay(&clientSide), 0);
    EXPECT_FALSE(clientSide); // the socket class itself leaves it alone
}

TEST_F(CommMgrTest, ClientAndTelnetPortsAcceptAgainOnceDescriptorsAreFree)
{
    CKvnServerProfile profile;
    StartWithTelnet(profile);
    // The clients' sockets exist before the descriptors run out; connecting
    // them takes none.
    const auto makeClient = [](int port) {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
        EXPECT_TRUE(device->Init() && device->Open());
        return device;
    };
    // Each port's loop serves one connection, kept open until the shortage
    // has passed, before the descriptors run out: the sanitizer checks a
    // call's dynamic type on its first sight with a pipe, which it cannot
    // open while the process has no descriptor left.
    std::unique_ptr<ClientEnd> first = ConnectTcpip(m_nPort);
    std::vector<uint8_t> greeting;
    ASSERT_TRUE(first && first->Receive(greeting));
    std::unique_ptr<CDeviceTcpip> terminal = makeClient(profile.m_nTelnetListeningPort);
    ASSERT_TRUE(terminal->Connect());
    std::string prompt;
    ASSERT_TRUE(Eventually([&] {
        char buffer[512];
        const kvn::IoResult r = terminal->GetSocket().ReceiveWaiting(buffer, sizeof buffer);
        prompt.append(buffer, r.bytes);
        return prompt.find("Korvane ID ? ") != std::string::npos;
    }));
    std::unique_ptr<CDeviceTcpip> acp = makeClient(m_nPort);
    std::unique_ptr<CDeviceTcpip> telnet = makeClient(profile.m_nTelnetListeningPort);
    const std::string acpShort =
        "Accept on the client port " + std::to_string(m_nPort) + " failed for lack of descriptors";
    const std::string telnetShort = "Accept on the telnet port " + std::to_string(profile.m_nTelnetListeningPort) +
                                    " failed for lack of descriptors";
    {
        kvn_test::DescriptorShortage shortage;
        ASSERT_TRUE(shortage.Exhaust());
        ASSERT_TRUE(acp->Connect());
        ASSERT_TRUE(telnet->Connect());
        EXPECT_TRUE(Eventually([&] {
            return m_log.HasWithoutOpening(acpShort) && m_log.HasWithoutOpening(telnetShort);
        }));
    }
    // The connections that waited in the queue are served now: the client
    // port's loop watches its listener again once its pause has passed on
    // the manager's clock.
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::milliseconds(100));
        return m_log.Has("Accept on the client port " + std::to_string(m_nPort) + " works again");
    }));
    ClientEnd acpEnd(std::move(acp));
    std::vector<uint8_t> ready;
    ASSERT_TRUE(acpEnd.Receive(ready));
    EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
    std::string shown;
    EXPECT_TRUE(Eventually([&] {
        char buffer[512];
        const kvn::IoResult r = telnet->GetSocket().ReceiveWaiting(buffer, sizeof buffer);
        shown.append(buffer, r.bytes);
        return shown.find("Korvane ID ? ") != std::string::npos;
    }));
    // One line per spell of shortage, and one when it passed.
    EXPECT_EQ(m_log.Count(acpShort), 1u);
    EXPECT_EQ(m_log.Count(telnetShort), 1u);
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Accept on the client port " + std::to_string(m_nPort) + " works again"); }));
    // And the port goes on serving.
    std::unique_ptr<ClientEnd> next = ConnectTcpip(m_nPort);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->Receive(ready));
    EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
}

} // namespace

TEST_F(CommMgrTest, ALoopAdmitsAtAcceptOnItsOwnThreadWithinTheGatesBounds)
{
    LogCapture log;
    CKvnServerProfile profile;
    profile.m_nMaxPendingLogonsPerAddress = 1;
    Configure(false);
    Start();
    LoopbackPair first = LoopbackPair::Make();
    LoopbackPair second = LoopbackPair::Make();
    ASSERT_TRUE(first.server && second.server);
    std::unique_ptr<CLogonWaitGate::Place> admitted;
    std::unique_ptr<CLogonWaitGate::Place> refused;
    // As a connections' loop does, on a thread of its own.
    std::thread loop([&] {
        admitted = m_mgr->AdmitAtAccept(*first.server);
        refused = m_mgr->AdmitAtAccept(*second.server);
    });
    loop.join();
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(first.server->IsOpen());
    EXPECT_FALSE(refused);
    EXPECT_FALSE(second.server->IsOpen());
    EXPECT_EQ(m_mgr->GetLogonWaitGate().WaitingFrom("ip 127.0.0.1"), 1);
    EXPECT_TRUE(log.Has("Connection from 127.0.0.1 refused and closed: 1 connections from the address wait for "
                        "logon already"));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 0);
    admitted.reset();
    EXPECT_EQ(m_mgr->GetLogonWaitGate().Alive(), 0);
}
