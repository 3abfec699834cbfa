// The client manager: its life cycle and shut-down, the choice of address
// and line settings, a connect to a closed port, and a TCP/IP connect, a
// modem connect and a modem dial-back over the simulated telephony to a
// running kvserver (its own base tree with a modem client line and a user
// called back on the client's line, started and stopped by the test).
#include "clicom/client_mgr.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_request_bind_list.h"
#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "clicom/client_telephony.h"
#include "clicom/server_comm_handler.h"
#include "clicom/server_transports.h"
#include "client/client_command_line.h"
#include "client/client_messages.h"
#include "client/modem_kvserver_test_support.h"
#include "client/server_descriptor.h"
#include "config/serial_cfg.h"
#include "device/device_modem.h"
#include "device/device_serial.h"
#include "host/collector/mc_test_support.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "serial/serial_test_support.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Leak reports the sanitizer is to skip: the error text of the modem
// library's failed load (none beside the test program) stays with the
// manager thread's dl state after the thread ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dlerror_run\n";
}

namespace {

CClientCommandLine Parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "kvclient");
    CClientCommandLine line;
    line.ParseCommandLine(static_cast<int>(args.size()), args.data());
    return line;
}

std::unique_ptr<CServerConnection> TcpConnection(const std::string& host, uint32_t port)
{
    auto c = std::make_unique<CSvrConTcpIp>();
    c->m_strHost = host;
    c->m_nPort = port;
    return c;
}

TEST(ClientMgrChoice, TcpipAddressFollowsTheCommandLineOnlyForItsServer)
{
    const CClientCommandLine withPort = Parse({"-Hcmdhost", "-O2000"});
    const CClientCommandLine hostOnly = Parse({"-Hcmdhost"});
    const CClientCommandLine none = Parse({});
    const auto configured = TcpConnection("cfghost", 3000);
    struct Case {
        const char* name;
        const CClientCommandLine* line;
        bool cmdlineServer;
        const CServerConnection* connection;
        std::string host;
        int32_t port;
    };
    const Case cases[] = {
        {"command-line server, -O2000", &withPort, true, configured.get(), "cmdhost", 2000},
        {"command-line server, no -O", &hostOnly, true, configured.get(), "cmdhost", 1035},
        {"another server", &withPort, false, configured.get(), "cfghost", 3000},
        {"no -H", &none, true, configured.get(), "cfghost", 3000},
        {"no connection settings", &withPort, false, nullptr, "cmdhost", 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host;
        int32_t port = 0;
        ChooseTcpipAddress(c.line, c.cmdlineServer, c.connection, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ClientMgrChoice, SerialLineFromTheCommandLineOrTheConfiguration)
{
    auto serial = std::make_unique<CSvrConSerial>();
    serial->m_pSerialCfg->m_nComPort = 5;
    serial->m_pSerialCfg->m_nBaudRate = 9600;
    serial->m_pSerialCfg->m_nDataBits = 7;
    serial->m_pSerialCfg->m_nStopBits = 2;
    const struct {
        uint32_t code;
        char letter;
    } parities[] = {{0, 'N'}, {1, 'N'}, {2, 'E'}, {3, 'O'}, {4, 'M'}, {5, 'S'}, {6, 'N'}};
    for (const auto& p : parities) {
        SCOPED_TRACE(p.code);
        serial->m_pSerialCfg->m_nParity = p.code;
        const ClientSerialLine line = ChooseSerialLine(0, serial.get());
        EXPECT_EQ(line.port, 5);
        EXPECT_EQ(line.baudRate, 9600);
        EXPECT_EQ(line.dataBits, '7');
        EXPECT_EQ(line.stopBits, '2');
        EXPECT_EQ(line.parity, p.letter);
    }
    // -O3: COM3 at 38400 8-N-1 whatever the configuration says.
    serial->m_pSerialCfg->m_nParity = 3;
    const ClientSerialLine line = ChooseSerialLine(3, serial.get());
    EXPECT_EQ(line.port, 3);
    EXPECT_EQ(line.baudRate, 38400);
    EXPECT_EQ(line.dataBits, '8');
    EXPECT_EQ(line.stopBits, '1');
    EXPECT_EQ(line.parity, 'N');
}

struct Seen {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t number = 0;
    std::string text;
};

// The main thread as a queue the test drains, a connect binding in its
// list, and the manager with its thread.
class ClientMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterAcpMessages();
        ClientShutdownEvent().reset();
        m_ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_APP, m_ui->threadId());
        m_server.m_strName = "TESTSVR";
        auto bind = std::make_unique<CAcpRequestBind>();
        bind->msgid = ACP_REQUEST_CONNECTCLIENT;
        bind->hRequest = CAcp::CreateRequestHandle();
        bind->hSession = ACP_HSESSION_MAIN;
        bind->object = &m_server;
        m_bind = bind.get();
        m_binds.AddRequest(std::move(bind));
    }

    void TearDown() override
    {
        if (!m_ui)
            return; // a derived set-up refused before this one ran
        if (m_mgr && m_mgr->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }));
        }
        Pump();
        m_mgr.reset();
        UnregisterClientThread(KVCLIDEST_APP, m_ui->threadId());
        for (const kvn::Message& m : m_ui->close(0))
            Release(m);
    }

    void Start(const CClientCommandLine* line)
    {
        m_mgr = std::make_unique<CClientMgr>(line);
        ASSERT_TRUE(m_mgr->Init());
        ASSERT_EQ(GetClientThread(KVCLIDEST_CLIMGR), m_mgr->GetThread()->GetThreadId());
    }

    static void Release(const kvn::Message& m)
    {
        if ((m.id == ACP_MESSAGE_LOGNOTIFYEX || CAcpBuf::GetMessageClass(m.id) >= 0x2000) && m.wParam)
            reinterpret_cast<CAcpBuf*>(m.wParam)->Release(1);
    }

    void Pump()
    {
        m_ui->runUntilIdle([&](const kvn::Message& m) {
            Seen s{m.id, m.wParam, m.lParam, 0, {}};
            if (m.id == ACP_MESSAGE_LOGNOTIFYEX) {
                auto* msg = reinterpret_cast<CAcpLogMessageEx*>(m.wParam);
                s.number = msg->GetMessageNumber();
                s.text = msg->GetParameterText();
            } else if (m.id == ACP_RESPONSE_LOGINCLIENT && m.wParam) {
                s.number = reinterpret_cast<const CAcpLoginResponse*>(m.wParam)->GetAuthorization();
            }
            m_seen.push_back(s);
            Release(m);
        });
    }

    bool WaitFor(const std::function<bool()>& cond, int seconds = 30)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            Pump();
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    size_t Count(uint32_t id, uintptr_t wParam) const
    {
        size_t n = 0;
        for (const Seen& s : m_seen)
            n += s.id == id && s.wParam == wParam;
        return n;
    }
    bool Saw(uint32_t id) const
    {
        for (const Seen& s : m_seen)
            if (s.id == id)
                return true;
        return false;
    }
    bool SawNumber(uint32_t number) const
    {
        for (const Seen& s : m_seen)
            if (s.id == ACP_MESSAGE_LOGNOTIFYEX && s.number == number)
                return true;
        return false;
    }

    bool Connect(uint32_t id, std::unique_ptr<CServerConnection> connection)
    {
        m_server.SetConnection(std::move(connection));
        std::unique_ptr<CClientConnectRequest> request = MakeConnectRequest(&m_binds, m_bind, m_server);
        if (!::PostAcpMessage(KVCLIDEST_CLIMGR, id, reinterpret_cast<uintptr_t>(request.get()), 0))
            return false;
        request.release(); // the manager's now
        return true;
    }

    // The whole program log, captured until after TearDown: the manager's
    // threads and the modem library write to it until the manager ended.
    kvn_test::LogCapture& CaptureLog()
    {
        if (!m_capture)
            m_capture = std::make_unique<kvn_test::LogCapture>();
        return *m_capture;
    }

    std::unique_ptr<kvn_test::LogCapture> m_capture;
    std::shared_ptr<kvn::MessageQueue> m_ui;
    CServerDescriptor m_server;
    CAcpRequestBindList m_binds;
    CAcpRequestBind* m_bind = nullptr;
    std::unique_ptr<CClientMgr> m_mgr;
    std::vector<Seen> m_seen;
};

TEST_F(ClientMgrTest, StartsReportsAndEndsAtOnceWithoutLinks)
{
    const CClientCommandLine line = Parse({});
    Start(&line);
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_CLIAPP_INITNOTIFY, 64) == 1; }));

    // Two shut-down requests back to back: the second does nothing.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_CLIAPP_SHUTNOTIFY, 64) == 1; }));
    EXPECT_EQ(m_mgr->GetState(), MGR_STATE_DISABLED);
    EXPECT_EQ(GetClientThread(KVCLIDEST_CLIMGR), kvn::ThreadId{});
    EXPECT_FALSE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    EXPECT_EQ(Count(ACP_CLIAPP_SHUTNOTIFY, 64), 1u);
}

TEST_F(ClientMgrTest, ConnectToAClosedPortHandsTheBindingBack)
{
    kvn_test::LogCapture& log = CaptureLog();
    const int port = mctest::FreePort(); // nobody listens there
    const CClientCommandLine line = Parse({});
    Start(&line);
    ASSERT_TRUE(Connect(ACP_CLIMGR_TCPIPCONNECT, TcpConnection("127.0.0.1", static_cast<uint32_t>(port))));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(m_bind)); }));
    EXPECT_TRUE(SawNumber(17101));
    EXPECT_TRUE(SawNumber(17201));
    // The number and the system's reason in words, in the log line and the
    // message the box shows.
    EXPECT_TRUE(log.Has("TCP/IP connect failed. rc: 10061 (Connection refused), hostname = 127.0.0.1")) << log.Text();
    EXPECT_TRUE(log.Has("not available via TCP/IP connection: rc: 10061 (Connection refused)")) << log.Text();
    EXPECT_EQ(Count(ACP_BASUI_MSGBOXDELETE, 17101), 1u);
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);

    // Local pipe with nobody listening, and a modem whose library is not
    // beside the program.
    ASSERT_TRUE(Connect(ACP_CLIMGR_IPCCONNECT, std::make_unique<CSvrConIpc>()));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_BASUI_MSGBOXDELETE, 16101) == 1; }));
    EXPECT_TRUE(SawNumber(16201));
    ASSERT_TRUE(Connect(ACP_CLIMGR_MODEMCONNECT, std::make_unique<CSvrConModem>()));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_BASUI_MSGBOXDELETE, 19101) == 1; }));
    EXPECT_EQ(Count(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(m_bind)), 3u);
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);
}

TEST_F(ClientMgrTest, ModemDeviceMessagesGoThroughTheClientsOwnHandling)
{
    kvn_test::LogCapture& log = CaptureLog();
    const CClientCommandLine line = Parse({});
    Start(&line);
    // No modem library beside the program: the device's 19602 reaches the
    // client's message handling (not the device's own fallback line), which
    // keeps a message for a server's users from the operator.
    ASSERT_TRUE(Connect(ACP_CLIMGR_MODEMCONNECT, std::make_unique<CSvrConModem>()));
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_BASUI_MSGBOXDELETE, 19101) == 1; }));
    EXPECT_TRUE(log.Has("nIDP: 19602 hAcp: fff")) << log.Text();
    EXPECT_FALSE(log.Has("Client message 19602"));
    EXPECT_FALSE(SawNumber(19602));

    // A message for a server's operator (an answering modem's line closed)
    // is only traced in the client.
    // (The connect's last messages may still come in meanwhile.)
    ClientModemMessageReporter().serverMessage(19202, "Client Modem");
    Pump();
    EXPECT_FALSE(SawNumber(19202));
    EXPECT_TRUE(log.Has("Modem message 19202 for a server not shown by the client. Parameter: Client Modem"));
    EXPECT_FALSE(log.Has("LINE_CLOSE Error on Client Modem"));

    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }));
}

// ---- Against a running kvserver ----------------------------------------------

constexpr const char* kPassword = "abcdef";
using climodemtest::kDialBackUser;
using climodemtest::kNowhereUser;

class ClientMgrKvserverTest : public ClientMgrTest {
protected:
    static void SetUpTestSuite()
    {
        s_error = s_server.Start(fs::temp_directory_path() / ("climgr-kvserver-" + std::to_string(::getpid())),
                                 KVSERVER_PATH, KVN_PLUGIN_DIR, kPassword);
    }

    static void TearDownTestSuite() { s_server.Stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_error.empty()) << s_error;
        ClientMgrTest::SetUp();
    }

    void TearDown() override
    {
        ClientMgrTest::TearDown();
        CDeviceModem::SetDelays(ModemDelays{});
    }

    static std::string Log() { return s_server.Log(); }

    // Dials the server's modem line from the client's and waits for the
    // connect response; the link, or none.
    CServerCommHandler* DialServer()
    {
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
        // The server's modem line answers once its file is there.
        if (!WaitFor([] { return fs::exists(s_server.ServerLineFile()); }, 60))
            return nullptr;
        auto modem = std::make_unique<CSvrConModem>();
        modem->m_strModemName = climodemtest::kClientModem;
        modem->m_strPhoneNumber = climodemtest::kServerNumber;
        if (!Connect(ACP_CLIMGR_MODEMCONNECT, std::move(modem)))
            return nullptr;
        // The call, the link check (the answering side's pause included),
        // then CONNECTREADY and the connect exchange.
        if (!WaitFor([&] { return Saw(ACP_RESPONSE_CONNECTCLIENT); }, 60))
            return nullptr;
        return m_mgr->GetServerCommHandlerByName("TESTSVR");
    }

    // The logon, as the main window sends it on the connect response.
    bool LogOn(CServerCommHandler* link, const char* user)
    {
        link->SetServerAcpVersion(CAcp::GetAcpVersion());
        CAcpLoginRequest* logon = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0x0222), user,
                                                           kPassword, "");
        return logon && link->PostExtendedMessageToHandler(ACP_REQUEST_LOGINCLIENT, logon);
    }

    // The authorization code of the logon response; -1 before it came.
    int64_t LogonCode() const
    {
        for (const Seen& s : m_seen)
            if (s.id == ACP_RESPONSE_LOGINCLIENT)
                return s.number;
        return -1;
    }

    static climodemtest::ModemKvserver s_server;
    static std::string s_error;
};

climodemtest::ModemKvserver ClientMgrKvserverTest::s_server;
std::string ClientMgrKvserverTest::s_error;

TEST_F(ClientMgrKvserverTest, TcpipConnectReachesConnectReadyAndShutsDownInOrder)
{
    // The command line's -O names the server's port for the command-line
    // server; its configured port is a closed one.
    const std::string option = "-O" + std::to_string(s_server.ClientPort());
    const CClientCommandLine line = Parse({"-H127.0.0.1", option.c_str()});
    Start(&line);
    m_server.m_bCmdlineServer = true;
    ASSERT_TRUE(Connect(ACP_CLIMGR_TCPIPCONNECT, TcpConnection("127.0.0.1", static_cast<uint32_t>(mctest::FreePort()))));
    ASSERT_TRUE(WaitFor([&] {
        for (const Seen& s : m_seen)
            if (s.id == ACP_RESPONSE_CONNECTCLIENT)
                return true;
        return false;
    })) << Log();
    EXPECT_EQ(m_mgr->GetLinkCount(), 1);
    EXPECT_NE(m_mgr->GetServerCommHandlerByName("TESTSVR"), nullptr);
    EXPECT_EQ(Count(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(m_bind)), 0u);

    // Closing the client: the link goes first, then the manager's thread.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }, 60));
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);
    ASSERT_TRUE(WaitFor([&] { return Count(ACP_CLIAPP_SHUTNOTIFY, 64) == 1; }));
    EXPECT_EQ(Count(ACP_CLIAPP_REGSETSERVER, reinterpret_cast<uintptr_t>(&m_server)), 1u);
}

TEST_F(ClientMgrKvserverTest, ModemConnectDialsTheServersLineAndLogsOn)
{
    const CClientCommandLine line = Parse({});
    Start(&line);
    CServerCommHandler* link = DialServer();
    ASSERT_NE(link, nullptr) << Log();
    EXPECT_FALSE(SawNumber(19201));
    EXPECT_EQ(Count(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(m_bind)), 0u);
    EXPECT_EQ(link->GetLinkKind(), 1);

    ASSERT_TRUE(LogOn(link, kvn::kStarterAdminUser));
    EXPECT_TRUE(WaitFor([&] { return Saw(ACP_RESPONSE_LOGINCLIENT); }, 60)) << Log();
    EXPECT_EQ(LogonCode(), KV_AUTHORIZED_NODIALBACK);
    EXPECT_TRUE(s_server.WaitForLog("UserID ADMINISTRATOR logged on.",
                                         std::chrono::seconds(30)))
        << Log();

    // Closing the client hangs up: the server's line answers again.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }, 60));
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);
    EXPECT_FALSE(CDeviceModem::IsInitialized());
    EXPECT_TRUE(s_server.WaitForLog("Userid ADMINISTRATOR with handle",
                                         std::chrono::seconds(30)))
        << Log();
}

TEST_F(ClientMgrKvserverTest, ModemDialBackCallsTheClientBackAndTheLogonCompletesOnTheNewCall)
{
    kvn_test::LogCapture& log = CaptureLog();
    // The client answers the call back: its side of the link check waits
    // only briefly. The server waits its 10 s before it dials; the client's
    // first answer wait ends before that, the second takes the call.
    ModemDelays delays;
    delays.linkCheckPauseMs = 200;
    CDeviceModem::SetDelays(delays);
    const CClientCommandLine line = Parse({});
    Start(&line);
    CServerCommHandler* link = DialServer();
    ASSERT_NE(link, nullptr) << Log();
    auto* modemLink = dynamic_cast<CServerModemCommHandler*>(link);
    ASSERT_NE(modemLink, nullptr);
    modemLink->SetDialBackAnswerWaitMs(6000);

    // The user is told to ask for the call back; nothing of the logged-on
    // state comes before the call.
    ASSERT_TRUE(LogOn(link, kDialBackUser));
    ASSERT_TRUE(WaitFor([&] { return Saw(ACP_RESPONSE_LOGINCLIENT); }, 60)) << Log();
    ASSERT_EQ(LogonCode(), KV_AUTHORIZED_DIALBACK);
    EXPECT_FALSE(Saw(ACP_MESSAGE_SESSIONLIST));

    // The main window's request on the dial-back code: the server hangs up
    // and calls the user's number, the client answers on its own line.
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, CAcp::CreateRequestHandle());
    ASSERT_TRUE(link->PostImmediateMessageToHandler(ACP_REQUEST_DIALBACKCLIENT, hAcp, 0));
    ASSERT_TRUE(WaitFor([&] { return Saw(ACP_RESPONSE_DIALBACKCLIENT); }, 90))
        << Log() << "\n---- client ----\n"
        << log.Text();
    EXPECT_EQ(Count(ACP_RESPONSE_DIALBACKCLIENT, hAcp), 1u);
    // The reader goes on from the new call's first message.
    EXPECT_TRUE(WaitFor([&] { return Saw(ACP_MESSAGE_SESSIONLIST); }, 60)) << Log();
    EXPECT_TRUE(s_server.WaitForLog("Beginning dialback: 200",
                                         std::chrono::seconds(5)));
    // The server told its users of the logon (state 5) once the call was up.
    EXPECT_TRUE(s_server.WaitForLog("Modem dialback succeeded.",
                                         std::chrono::seconds(30)))
        << Log();
    EXPECT_TRUE(s_server.WaitForLog("User CALLER notified state: 5",
                                         std::chrono::seconds(30)));
    EXPECT_EQ(log.Count("Dialback connect retry count"), 1u) << log.Text();
    EXPECT_TRUE(log.Has("Dialback connect retry count 1"));
    EXPECT_FALSE(SawNumber(6208));
    EXPECT_FALSE(SawNumber(19107));
    EXPECT_EQ(m_mgr->GetLinkCount(), 1);
    EXPECT_EQ(Count(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(m_bind)), 0u);

    // Closing the client hangs the new call up: the server logs the user off
    // and its line answers again.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }, 60));
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);
    EXPECT_FALSE(CDeviceModem::IsInitialized());
    EXPECT_TRUE(s_server.WaitForLog("Userid CALLER with handle",
                                         std::chrono::seconds(30)))
        << Log();
}

TEST_F(ClientMgrKvserverTest, ADialBackThatNeverComesEndsTheLinkAfterThreeAttempts)
{
    kvn_test::LogCapture& log = CaptureLog();
    const CClientCommandLine line = Parse({});
    Start(&line);
    CServerCommHandler* link = DialServer();
    ASSERT_NE(link, nullptr) << Log();
    auto* modemLink = dynamic_cast<CServerModemCommHandler*>(link);
    ASSERT_NE(modemLink, nullptr);
    // Three short answer waits, all over before the server's 10 s: the
    // server's call goes to a number no line answers anyway.
    modemLink->SetDialBackAnswerWaitMs(1500);
    ASSERT_TRUE(LogOn(link, kNowhereUser));
    ASSERT_TRUE(WaitFor([&] { return Saw(ACP_RESPONSE_LOGINCLIENT); }, 60)) << Log();
    ASSERT_EQ(LogonCode(), KV_AUTHORIZED_DIALBACK);

    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, CAcp::CreateRequestHandle());
    ASSERT_TRUE(link->PostImmediateMessageToHandler(ACP_REQUEST_DIALBACKCLIENT, hAcp, 0));
    // 6208 names the server, and the link is closed and handed back.
    ASSERT_TRUE(WaitFor([&] { return SawNumber(6208); }, 60)) << log.Text();
    EXPECT_TRUE(WaitFor([&] { return m_mgr->GetLinkCount() == 0; }, 60));
    EXPECT_TRUE(Saw(ACP_CLIAPP_SHUTSERVERNOTIFY));
    for (const Seen& s : m_seen) {
        if (s.id == ACP_MESSAGE_LOGNOTIFYEX && s.number == 6208) {
            EXPECT_EQ(s.text, "TESTSVR");
        }
    }
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_EQ(log.Count("Dialback connect retry count " + std::to_string(attempt)), 1u) << attempt;
    EXPECT_FALSE(Saw(ACP_RESPONSE_DIALBACKCLIENT));
    EXPECT_FALSE(Saw(ACP_MESSAGE_SESSIONLIST));

    // The server gives up on its side too, and the user never logged on.
    EXPECT_TRUE(s_server.WaitForLog("Modem unable to dial back. Dialback Number: 300",
                                         std::chrono::seconds(60)))
        << Log();
    EXPECT_EQ(Log().find("User NOWHERE notified state: 5"), std::string::npos);

    // The manager ends (the telephony layer with it) while the captured log
    // that the modem library writes to still lives.
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }, 60));
    EXPECT_FALSE(CDeviceModem::IsInitialized());
}

TEST_F(ClientMgrKvserverTest, SerialConnectOnTheCommandLinesPortRunsAt38400AndReachesTheServer)
{
    if (::access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat not installed";
    // COM3 is a socat line carried to the server's client port once the
    // client has opened it.
    const fs::path line = s_server.Base() / "com3";
    const std::string pty = "pty,raw,echo=0,wait-slave,link=" + line.string();
    const std::string tcp = "TCP:127.0.0.1:" + std::to_string(s_server.ClientPort());
    const pid_t socat = ::fork();
    ASSERT_GE(socat, 0);
    if (socat == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("socat", "socat", pty.c_str(), tcp.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(line); })) << "socat made no line";

    CKvnProfile profile;
    profile.m_mapSerialPortDevices[3] = line.string();
    CKvnProfile* previous = s_pProfile;
    s_pProfile = &profile;
    CDeviceSerial::SetLibraryFolder(KVN_PLUGIN_DIR);
    ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_PLUGIN_DIR, nullptr, &profile));

    // The configuration names COM5 at 9600 7-O-2; "-O3" overrides all of it.
    const CClientCommandLine command = Parse({"-O3"});
    Start(&command);
    auto serial = std::make_unique<CSvrConSerial>();
    serial->m_pSerialCfg->m_nComPort = 5;
    serial->m_pSerialCfg->m_nBaudRate = 9600;
    serial->m_pSerialCfg->m_nDataBits = 7;
    serial->m_pSerialCfg->m_nStopBits = 2;
    serial->m_pSerialCfg->m_nParity = 3;
    ASSERT_TRUE(Connect(ACP_CLIMGR_SERIALCONNECT, std::move(serial)));
    EXPECT_TRUE(WaitFor([&] { return Saw(ACP_RESPONSE_CONNECTCLIENT); }, 60)) << Log();
    EXPECT_FALSE(SawNumber(18201));
    // The line's settings are the tty's own: read them from its name.
    const int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);

    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    EXPECT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }, 60));
    EXPECT_EQ(m_mgr->GetLinkCount(), 0);
    kvn_test::PointSerialLibrary(KVN_PLUGIN_DIR, nullptr, nullptr);
    s_pProfile = previous;
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
}

} // namespace
