// Client modems through the communications manager over the simulated
// telephony layer: a caller dials the server's modem, passes the link check
// and reads CONNECTREADY; the line answers one caller after another, also
// after a foreign caller; a user answered with the dial-back code is called
// back on the number it was given (anyone else is not); a script's telephony
// stop and start end and re-arm the listener.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "device/device_ipc.h"
#include "device/device_modem.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_thread.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_modem_comm_handler.h"
#include "svrcom/comm_mgr.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace svrcomtest;

namespace {

// The simulated layer's lines: 100 is the server's modem, 200 the caller's and 300 the one called
// back. The names must match those given to SetConfig and to the configured modem.
constexpr const char* kLines = "line 100 0x1 0x10 0x8 Server Modem\n"
                               "line 200 0x1 0x10 0x8 Client Modem\n"
                               "line 300 0x1 0x10 0x8 Callback Modem\n";

// A thread that waits for the manager's answers, as a script's thread does.
class ReplyThread : public kvn::MessageThread {
public:
    PostLog& Log() { return m_log; }

protected:
    // Records the message without acting on it, so a test can wait for an answer addressed to this
    // thread.
    void dispatch(const kvn::Message& msg) override { m_log.Add({msg.id, msg.wParam, msg.lParam, {}, {}}); }

private:
    PostLog m_log;
};

class ClientModemTest : public ::testing::Test {
protected:
    // Prepares a configuration with one modem and no TCP/IP, plus a telephony folder of its own
    // for the test. The event, the stopping flag, the folders and the delays are process-wide, so
    // they are set here and put back in TearDown.
    void SetUp() override
    {
        s_evServerInitialized.reset();
        SetServerStopping(false);
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        m_dir = kvn_test::MakeTempFolder();
        ::setenv("KVN_TELSIM_DIR", m_dir.c_str(), 1);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the telephony layer can read it. A test that changes the file does so before Start.
        std::ofstream(m_dir + "/lines.txt") << kLines;
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
        ModemDelays delays;
        delays.linkCheckPauseMs = 20;
        delays.openRetryMs = 20;
        delays.replyStepMs = 50;
        delays.replyBoundMs = 2000;
        CDeviceModem::SetDelays(delays);
        // Has to happen before a call is answered, since the handler copies the delays when it is
        // constructed. 50 ms replaces the 10 and 3 second defaults.
        CClientModemCommHandler::SetDialBackDelays({50, 50});

        m_clients = std::make_unique<CConfiguredClients>();
        CClientTcpipCfg tcpip;
        tcpip.m_bEnabled = false;
        m_clients->SetTcpipCfg(tcpip);
        CClientModemCfg modem;
        modem.m_strModemName = "Server Modem";
        modem.m_nComPort = 3;
        ASSERT_TRUE(m_clients->AddModem(modem));
        m_replies.create(false);
    }
    void TearDown() override
    {
        // Stop resets m_mgr, so a test that already stopped the manager is not stopped again. The
        // manager goes first because its listener still uses the modem layer and the folders
        // removed below.
        if (m_mgr)
            Stop();
        CDeviceModem::Shutdown();
        s_evServerInitialized.reset();
        SetServerStopping(false);
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_pipeFolder);
        std::filesystem::remove_all(m_dir);
        CDeviceModem::SetDelays(ModemDelays{});
        CClientModemCommHandler::SetDialBackDelays(ModemDialBackDelays{});
        kvn::PostQuitToThread(static_cast<intptr_t>(m_replies.threadId()));
        // Waits for the reply thread to finish before the fixture, and m_replies with it, is
        // destroyed.
        m_replies.queueHandle()->waitEnded(20000);
    }
    // Starts the manager and returns its start report, whose lParam is 1 for success. The
    // server-initialised event stays unset; a test sets it afterwards, and until then the listener
    // does not answer calls.
    Posted Start()
    {
        m_mgr = std::make_unique<CCommMgr>();
        m_mgr->SetThreadClock(&m_clock);
        EXPECT_TRUE(m_mgr->Init());
        // Kept apart from the thread so that Stop can wait on the queue until the manager's thread
        // has ended.
        m_mgrQueue = m_mgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &answer));
        return answer;
    }
    Posted Stop()
    {
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_SHUTNOTIFY, &answer));
        // The shutdown report is posted while the manager's thread still runs, so its end is
        // awaited before the object is deleted.
        EXPECT_TRUE(m_mgrQueue->waitEnded(20000));
        m_mgr.reset();
        return answer;
    }
    // Counts from 1: n = 2 waits for two connect notices and returns the handler named in the
    // second. Returns null when they do not arrive in time. The manager's side owns the handler,
    // so use the pointer only while that call is up.
    CClientCommHandler* HandlerOfConnection(int n)
    {
        if (!m_users.Log().WaitForCount(ACP_USERMGR_CONNECTNOTIFY, n))
            return nullptr;
        int seen = 0;
        for (const Posted& p : m_users.Log().All())
            if (p.id == ACP_USERMGR_CONNECTNOTIFY && ++seen == n)
                return CClientCommHandler::FromParam(p.wParam);
        return nullptr;
    }
    size_t Occurrences(const std::string& text)
    {
        // Searches one copy of the log, so lines added by other threads meanwhile do not disturb
        // the count.
        const std::string log = m_log.Text();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // A caller on the client modem dials the server's number and reads
    // CONNECTREADY; null when the call or the message failed.
    std::unique_ptr<ClientEnd> Dial()
    {
        auto device = std::make_unique<CDeviceModem>();
        if (!device->SetConfig("Client Modem", DEVICE_MODE_CLIENT, "100") || !device->Open() || !device->Connect())
            return nullptr;
        auto caller = std::make_unique<ClientEnd>(std::move(device));
        std::vector<uint8_t> ready;
        // The message is 24 bytes long with its id at offset 4. A failed receive ends the
        // condition before the buffer is read.
        if (!caller->Receive(ready) || ready.size() != 24 || WireU32(ready, 4) != ACP_MESSAGE_CONNECTREADY)
            return nullptr;
        // The upper 16 bits of the value at offset 12 carry the proposal: 0x00020000 >> 16 gives
        // 2.
        EXPECT_EQ(WireU32(ready, 12) >> 16, 2u); // compression proposed
        if (!SpeakFirst(*caller))
            return nullptr;
        return caller;
    }
    // The simulated line's socket file is there while the line can be called. The foreign caller
    // connects to the same path.
    bool Listening() { return std::filesystem::exists(m_dir + "/100.line"); }

    LogCapture m_log;
    // Nothing here advances this clock, so time measured by it stands still during a test. It is
    // declared before m_mgr, which is given its address, and so outlives it.
    kvn::ManualClock m_clock;
    std::string m_pipeFolder;
    std::string m_dir;
    std::unique_ptr<CConfiguredClients> m_clients;
    // These stubs stand in for the components the manager posts to and keep the messages for the
    // tests to check.
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    ComponentStub m_hostMgr{KVDEST_HOSTMGR};
    UsersStub m_users;
    ReplyThread m_replies;
    std::unique_ptr<CCommMgr> m_mgr;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

// Takes the line through three calls, the middle one foreign, to show that neither a normal
// hang-up nor a failed link check stops the listener from answering again.
TEST_F(ClientModemTest, TheLineAnswersOneCallerAfterAnotherAndFlagsAForeignOne)
{
    EXPECT_EQ(Start().lParam, 1);
    EXPECT_TRUE(m_log.Has("Installed modem: Server Modem at COM"));
    EXPECT_TRUE(m_log.Has("Retrieved modem client 0. Name: Server Modem Port: 3"));
    EXPECT_TRUE(m_log.Has("Client Modem Assistant InitNotify successful. m_nFailedInitNotify: 0"));
    s_evServerInitialized.set();

    std::unique_ptr<ClientEnd> caller = Dial();
    ASSERT_NE(caller, nullptr);
    CClientCommHandler* first = HandlerOfConnection(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetConnectionType(), KV_CLIENT_TYPE_MODEM);
    EXPECT_TRUE(first->IsCompressionProposed());

    // The caller hangs up: the handler ends and the line answers again.
    caller.reset();
    // Both conditions matter: the old handler is gone and the line was opened again. The opening
    // at start does not add to this count, so it is 1 after the first call and 2 after the second.
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0 && Occurrences("Device open succeeded") == 1; }));

    // A caller that is no modem of ours: it reads the text, sends nothing
    // and hangs up.
    ASSERT_TRUE(Eventually([&] { return Listening(); }));
    {
        // A plain socket is used because a CDeviceModem would answer the link check and not count
        // as foreign.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = m_dir + "/100.line";
        // The + 1 copies the terminating zero too. Path and zero must fit into sun_path, so the
        // temporary folder's path has to be short.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        char bytes[1 + kModemLinkCheckSize];
        // Waits for the whole text, one byte plus the link check, so the hang-up comes after the
        // check was sent and not in the middle of it.
        ASSERT_EQ(::recv(fd, bytes, sizeof bytes, MSG_WAITALL), static_cast<ssize_t>(sizeof bytes));
        ::close(fd);
    }
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Foreign modem connection detected!"); }));
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0 && Occurrences("Device open succeeded") == 2; }));

    caller = Dial();
    ASSERT_NE(caller, nullptr);
    // The hang-up waits until the handler is registered. Stop then follows directly, so the
    // shutdown has to cope with a call that may still be ending.
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 1; }));
    caller.reset();

    EXPECT_EQ(Stop().lParam, 1);
    EXPECT_TRUE(m_log.Has("Client Modem Assistant ShutNotify successful."));
    // The status panel's modem row is reset.
    EXPECT_TRUE(m_app.Log().WaitFor(ACP_SVRAPP_REINITSVRSTATUS));
}

// Sends the same request in three client states: 7 is refused, 6 is carried out and 5, which the
// dial-back itself sets, is refused again. The handles ending in 5, 6 and 7 tell the requests
// apart.
TEST_F(ClientModemTest, DialBackOnlyForAUserAnsweredWithTheDialBackCode)
{
    EXPECT_EQ(Start().lParam, 1);
    s_evServerInitialized.set();
    std::unique_ptr<ClientEnd> caller = Dial();
    ASSERT_NE(caller, nullptr);
    CClientCommHandler* handler = HandlerOfConnection(1);
    ASSERT_NE(handler, nullptr);
    FakeUser* user = m_users.UserFor(handler->AsParam());
    ASSERT_NE(user, nullptr);
    user->SetDialbackNumber("300");

    // A caller refused at the password (state 7) asks for the dial-back:
    // dropped, the call stays as it is.
    user->clientState = 7;
    ASSERT_TRUE(caller->Send(WireMessage(ACP_REQUEST_DIALBACKCLIENT, 0x00010005, 0)));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Dial-back request in client state 7 dropped. User ID: USER1"); }));
    EXPECT_FALSE(m_log.Has("Beginning dialback"));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);

    // Answered with the dial-back code: the server hangs up and calls the
    // user's number, where the client answers.
    auto callback = std::make_unique<CDeviceModem>();
    ASSERT_TRUE(callback->SetConfig("Callback Modem", DEVICE_MODE_SERVER, nullptr));
    // The callback line is opened before the request goes out, so the first dial finds it. That is
    // why the log is expected to show retry count 0.
    ASSERT_TRUE(callback->Open());
    user->clientState = CClientModemCommHandler::kStateDialBackAnswer;
    ASSERT_TRUE(caller->Send(WireMessage(ACP_REQUEST_DIALBACKCLIENT, 0x00010006, 0)));
    // The cast holds because Dial builds the caller's end on a CDeviceModem.
    auto* first = static_cast<CDeviceModem*>(&caller->Device());
    // Returns when the server has hung up the first call, which must come before it dials out on
    // the same device.
    EXPECT_TRUE(first->WaitForDisconnect());
    ASSERT_EQ(callback->AcceptCall(20000), callback.get());
    EXPECT_FALSE(callback->IsForeignConnection());
    caller.reset();
    ClientEnd called(std::move(callback));
    std::vector<uint8_t> response;
    ASSERT_TRUE(called.Receive(response));
    EXPECT_EQ(WireU32(response, 4), static_cast<uint32_t>(ACP_RESPONSE_DIALBACKCLIENT));
    // The handle of the accepted request comes back at offset 12. The refused one, 0x00010005, got
    // no such answer.
    EXPECT_EQ(WireU32(response, 12), 0x00010006u);
    EXPECT_TRUE(m_log.Has("Beginning dialback: 300"));
    EXPECT_TRUE(m_log.Has("Modem dialback succeeded. Retry count: 0 Number: 300"));
    EXPECT_EQ(user->clientState.load(), CClientModemCommHandler::kStateLoggedOn);
    Posted notify;
    ASSERT_TRUE(m_users.Log().WaitFor(ACP_USERMGR_NOTIFYUSERS, &notify));
    // The message carries an IClientUser pointer, so the cast to that base comes first; its
    // address may differ from that of the FakeUser.
    EXPECT_EQ(notify.wParam, reinterpret_cast<uintptr_t>(static_cast<IClientUser*>(user)));
    EXPECT_EQ(notify.lParam, CClientModemCommHandler::kStateLoggedOn);
    Posted sessions;
    ASSERT_TRUE(m_hostMgr.Log().WaitFor(ACP_HOSTMGR_SENDSESSIONLIST, &sessions));
    EXPECT_EQ(sessions.wParam, 0x00010101u);
    ASSERT_TRUE(m_users.Log().WaitFor(ACP_USERMGR_SENDUSERLIST));

    // The reader goes on on the new call: a second request, now refused in
    // state 5, is read from it.
    ASSERT_TRUE(called.Send(WireMessage(ACP_REQUEST_DIALBACKCLIENT, 0x00010007, 0)));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Dial-back request in client state 5 dropped"); }));
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);

    // The called client hangs up: the line answers the next caller.
    called.Device().Close();
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0 && m_log.Has("Device open succeeded"); }));
    // The server's device last worked as a dialling client. This call shows that it was configured
    // for answering again.
    caller = Dial();
    ASSERT_NE(caller, nullptr);
    caller.reset();
}

// The number exists but does not answer, so the dial-back uses up its attempts and the user
// manager is told of state 9 instead of 5.
TEST_F(ClientModemTest, ADialBackThatNobodyAnswersDisconnectsTheUser)
{
    // Appended before Start, because the manager's start brings up the telephony layer.
    std::ofstream(m_dir + "/lines.txt", std::ios::app) << "noanswer 300\n";
    EXPECT_EQ(Start().lParam, 1);
    s_evServerInitialized.set();
    std::unique_ptr<ClientEnd> caller = Dial();
    ASSERT_NE(caller, nullptr);
    CClientCommHandler* handler = HandlerOfConnection(1);
    ASSERT_NE(handler, nullptr);
    FakeUser* user = m_users.UserFor(handler->AsParam());
    ASSERT_NE(user, nullptr);
    user->SetDialbackNumber("300"); // nobody answers there
    user->clientState = CClientModemCommHandler::kStateDialBackAnswer;
    ASSERT_TRUE(caller->Send(WireMessage(ACP_REQUEST_DIALBACKCLIENT, 0x00010006, 0)));
    Posted notify;
    ASSERT_TRUE(m_users.Log().WaitFor(ACP_USERMGR_NOTIFYUSERS, &notify));
    EXPECT_EQ(notify.lParam, CClientModemCommHandler::kStateDisconnected);
    // The notice is posted after the last attempt, so the three failures, retry counts 0 to 2, are
    // already in the log.
    EXPECT_EQ(Occurrences("Modem dialback failed. Retry count:"), 3u);
    EXPECT_TRUE(m_log.Has("Modem unable to dial back. Dialback Number: 300"));
    // The connection ends with the call; the listener answers again.
    caller.reset();
    // Either the dial-back's end or the handler's cancel sends it back.
    ASSERT_TRUE(Eventually([&] { return m_log.Has("going back to listen mode..."); }));
    // The handler count alone would not show that the line can be called again, so the socket file
    // is checked as well.
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0 && Listening(); }));
}

// Runs the telephony commands against a started, a stopped and a restarted assistant while the
// manager itself keeps running. Each command names the reply thread in lParam, which is where the
// answer goes.
TEST_F(ClientModemTest, TelephonyStopAndStartFromAScript)
{
    EXPECT_EQ(Start().lParam, 1);
    s_evServerInitialized.set();
    // Waits for an open line, so that the stop below has a waiting listener to end.
    ASSERT_TRUE(Eventually([&] { return Listening(); }));

    // Start while started is ignored, and answered.
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_CNTLTAPI, CNTLTAPI_START, static_cast<intptr_t>(m_replies.threadId()));
    ASSERT_TRUE(m_replies.Log().WaitFor(ACP_REXX_CNTLTAPINOTIFY));
    EXPECT_TRUE(m_log.Has("KVN_CNTL_TAPI_START ignored in modem assistant state 2."));

    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_CNTLTAPI, CNTLTAPI_STOP, static_cast<intptr_t>(m_replies.threadId()));
    ASSERT_TRUE(m_replies.Log().WaitFor(ACP_REXX_CNTLTAPINOTIFY));
    // Polled because the answer to the script does not show that the listener has already ended.
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Client Modem Assistant ShutNotify successful."); }));
    EXPECT_FALSE(Listening());
    // A call to the number finds nobody.
    {
        CDeviceModem device;
        // The stop dropped the last device and with it the telephony layer, so this device has to
        // start the layer itself. Dial needs no Init because the server keeps the layer up.
        ASSERT_TRUE(device.Init());
        ASSERT_TRUE(device.SetConfig("Client Modem", DEVICE_MODE_CLIENT, "100"));
        ASSERT_TRUE(device.Open());
        // Opening the caller's own line works; it is the call to 100 that fails, with the
        // connection-closed error checked below.
        EXPECT_FALSE(device.Connect());
        EXPECT_EQ(device.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    }

    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_CNTLTAPI, CNTLTAPI_START, static_cast<intptr_t>(m_replies.threadId()));
    ASSERT_TRUE(m_replies.Log().WaitFor(ACP_REXX_CNTLTAPINOTIFY));
    ASSERT_TRUE(Eventually([&] { return Listening(); }));
    std::unique_ptr<ClientEnd> caller = Dial();
    ASSERT_NE(caller, nullptr);
    caller.reset();
    // Lets the call end completely, so the stop below meets an idle line.
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0; }));

    // The server's stop still completes.
    EXPECT_EQ(Stop().lParam, 1);
}

TEST_F(ClientModemTest, WithoutTelephonyTheModemLineReportsAFailedStart)
{
    // Leaves the layer without line devices, so the configured modem name finds no match.
    std::ofstream(m_dir + "/lines.txt", std::ios::trunc) << "# no line devices\n";
    const Posted started = Start();
    // The modem's failure stays in the assistant's log: the manager still reports 1, so a missing
    // modem does not make the server's start fail.
    EXPECT_EQ(started.lParam, 1);
    EXPECT_TRUE(m_log.Has("Failed to configure modem 0. Name: Server Modem"));
    EXPECT_TRUE(m_log.Has("Client Modem Assistant InitNotify failed."));
    EXPECT_EQ(Stop().lParam, 1);
}

} // namespace
