// The modem road: the test build installed by scripts/install-base into a
// fresh base folder, its kvserver answering on a modem client line of the
// simulated telephony. The client's main window and client manager in this
// process (offscreen) dial that line from the client's own modem, log on
// through the prompt as a user the server calls back, and the server hangs
// up and calls the client's line: the logon completes on the new call and
// the server's session list arrives over it; the Message Collector console
// opened over that call shows a collected line. Disconnect hangs the call
// up; no log holds the password and no process the road started is left.
#include "acceptance/installed_server.h"
#include "acceptance/road_common.h"
#include "acp/acp_request_bind_list.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/modem_kvserver_test_support.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/ui/gui_console_starter.h"
#include "device/device_modem.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using acceptance::NoChildLeft;

constexpr const char* kPassword = "Modem-Road-73";
constexpr const char* kServerName = "MODEM";

// The installed kvserver with the modem line, stopped (or killed) on
// destruction, which removes its base folder unless KVN_KEEP_TEST_TREE is
// set.
class ModemServerTree {
public:
    ~ModemServerTree()
    {
        Stop();
        ::unsetenv("KVN_TELSIM_DIR");
    }

    // The configuration (modem line, dial-back users) and the telephony's
    // lines written first, so the installation makes no password of its
    // own; then scripts/install-base and the start. Empty when the server
    // runs, the reason otherwise.
    std::string Start(const fs::path& base)
    {
        m_base = base;
        fs::remove_all(base);
        m_server = std::make_unique<acceptance::InstalledServer>(base);
        m_nCollectorPort = mctest::FreePort();
        int port = mctest::FreePort();
        while (port == m_nCollectorPort)
            port = mctest::FreePort();
        std::string error = climodemtest::WriteModemServerFiles(base, kPassword, m_nCollectorPort, port);
        if (!error.empty())
            return error;
        std::ofstream(base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        error = m_server->Install();
        if (error.empty())
            error = m_server->Launch({"KVN_TELSIM_DIR=" + climodemtest::TelsimDir(base).string()});
        if (error.empty())
            error = m_server->WaitStarted();
        return error;
    }

    // The ordered stop; the exit status, or -1 when it had to be killed.
    int Stop() { return m_server ? m_server->Stop() : -1; }

    std::string Log() const { return m_server ? m_server->Log() : std::string(); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const
    {
        return m_server && m_server->WaitForLog(text, limit);
    }
    const fs::path& Base() const { return m_base; }
    int CollectorPort() const { return m_nCollectorPort; }

private:
    fs::path m_base;
    std::unique_ptr<acceptance::InstalledServer> m_server;
    int m_nCollectorPort = 0;
};

class ModemRoadTest : public LogDirTest, protected ClientWindowHarness {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        StartConsoles();
    }

    // The client's objects with one modem connection, MODEM, that dials the
    // server's line from the client's modem; the modem library is the
    // installation's.
    void StartClient(const fs::path& bin)
    {
        CDeviceModem::SetLibraryFolder(bin.string());
        auto modem = std::make_unique<CSvrConModem>();
        modem->m_strModemName = climodemtest::kClientModem;
        modem->m_strPhoneNumber = climodemtest::kServerNumber;
        AddServer(kServerName, std::move(modem));
        ClientWindowHarness::StartClient((m_root / "kvclient.ini").string());
    }

    // The client goes before the server it dials.
    void TearDown() override
    {
        StopClient();
        m_server.reset();
        // The consoles end with their links.
        EXPECT_TRUE(PumpUntil([] { QApplication::processEvents(); }, [&] { return ConsolesGone(); }, 30));
        EndConsoles();
        CDeviceModem::SetDelays(ModemDelays{});
        LogDirTest::TearDown();
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    std::unique_ptr<ModemServerTree> m_server = std::make_unique<ModemServerTree>();
};

TEST_F(ModemRoadTest, DialBackUserIsCalledBackAndTheSessionListArrivesOnTheNewCall)
{
    ModemServerTree& server = *m_server;
    const std::string error =
        server.Start(fs::temp_directory_path() / ("kvn-modem-road-" + std::to_string(::getpid())));
    ASSERT_TRUE(error.empty()) << error;
    // The client answers the call back: its side of the link check
    // pauses only briefly.
    ModemDelays delays;
    delays.linkCheckPauseMs = 200;
    CDeviceModem::SetDelays(delays);
    StartClient(server.Base() / "bin");
    ASSERT_FALSE(HasFatalFailure());
    // The server's line answers once its file is there.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(climodemtest::ServerLineFileOf(server.Base())); }))
        << server.Log();
    auto logs = [&] { return Log() + "\n---- server ----\n" + server.Log(); };

    // The call reaches the server's line and the user logs on: the
    // server is to call back, and nothing of the server's sessions has
    // come before the new call.
    ASSERT_TRUE(ConnectAndLogOn(kServerName, climodemtest::kDialBackUser, kPassword)) << logs();
    ASSERT_TRUE(WaitFor([&] { return Server().m_nConnectState == SVRSTATE_DIALBACK; })) << logs();
    EXPECT_TRUE(WaitFor([&] { return BoxShows("Logon successful. Dialback to 200 in progress."); })) << Log();
    EXPECT_TRUE(Server().GetSessions().empty());
    EXPECT_TRUE(TreeChildren(Server()).empty());
    EXPECT_EQ(Log().find("Received ACP_MESSAGE_SESSIONLIST"), std::string::npos);

    // The server hangs up and calls the client modem's line; the logon
    // completes on that call.
    ASSERT_TRUE(WaitForState(0, SVRSTATE_LOGGEDON, 90)) << logs();
    EXPECT_TRUE(Server().m_bConnected);
    EXPECT_TRUE(Server().m_bLogonAccepted);
    EXPECT_FALSE(BoxShows("Dialback to 200 in progress."));
    EXPECT_TRUE(server.WaitForLog("Beginning dialback: 200", std::chrono::seconds(5))) << server.Log();
    EXPECT_TRUE(server.WaitForLog("Modem dialback succeeded.", std::chrono::seconds(30))) << server.Log();
    EXPECT_TRUE(server.WaitForLog("User CALLER notified state: 5", std::chrono::seconds(30))) << server.Log();

    // The session list came over the new call: the tree shows the
    // server's Message Collector session under the server.
    CSessionDescriptor* collector = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        collector = Server().GetSession(kvn::kStarterCollectorSession);
        return collector && collector->m_hTreeItem;
    })) << logs();
    EXPECT_EQ(TreeChildren(Server()), std::vector<std::string>{kvn::kStarterCollectorSession});
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(Server().m_hTreeItem), CSesDlg::STATE_SERVER_CONNECTED);
    EXPECT_NE(Log().find("Received ACP_MESSAGE_SESSIONLIST"), std::string::npos) << Log();
    EXPECT_EQ(m_mgr->GetLinkCount(), 1);

    // The operator opens the session over the new call: its console
    // shows a line the collector takes in.
    ASSERT_TRUE(m_frame->SessionsBar()->SetCurrent(collector->m_hTreeItem));
    m_frame->OnSessionTreeLDblClk();
    ASSERT_TRUE(WaitFor([&] { return collector->m_bConsoleOpen && m_starter->Count() == 1; })) << logs();
    auto line = mctest::Connect(server.CollectorPort());
    ASSERT_TRUE(line);
    mctest::SendAll(*line, "IEF404I MODEM ROAD ENDED\r\n");
    EXPECT_TRUE(WaitFor([&] { return ConsoleText(0).find("IEF404I MODEM ROAD ENDED") != std::string::npos; }))
        << ConsoleText(0) << logs();
    line.reset();

    // Disconnect hangs the call up and closes the console: the server
    // logs the user off.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection(kServerName));
    m_frame->OnServerDisconnect();
    ASSERT_TRUE(WaitForState(0, SVRSTATE_DISCONNECTED)) << logs();
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    EXPECT_TRUE(TreeChildren(Server()).empty());
    EXPECT_TRUE(WaitFor([&] { return m_starter->Count() == 0; })) << Log();
    EXPECT_TRUE(server.WaitForLog("Userid CALLER with handle", std::chrono::seconds(30))) << server.Log();

    StopClient();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    // The password reaches no log.
    std::vector<fs::path> files{m_root / "logs/kvclient.log"};
    for (const auto& entry : fs::recursive_directory_iterator(server.Base() / "logs"))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    for (const fs::path& file : files)
        EXPECT_EQ(kvntest::ReadWholeFile(file).find(kPassword), std::string::npos) << file;
    // Every process the road started has ended and been waited for.
    EXPECT_TRUE(NoChildLeft());
}

} // namespace
