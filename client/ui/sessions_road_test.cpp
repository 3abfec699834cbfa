// The main window's handling of a logged-on server's sessions and users over
// a test link: the session list's order, opening and closing consoles
// through select bindings, sessions the server ends meanwhile, the -S
// session, session and server status updates and the user list.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/server_status_dlg.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/ses_dlg.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Entry {
    uint32_t hSession;
    const char* name;
    uint32_t type;
};

// Drives a real main window from both of its neighbours' sides. What a server would send goes
// straight into DispatchAcpMessage, while a queue registered as KVCLIDEST_CLIMGR catches what the
// window posts to the client manager. The deselect target just records, so a request to close a
// console shows up in m_deselects and the test itself has to send the close notice that would
// follow.
class SessionsRoadTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        // Qt needs its application object before the first widget exists, so this has to precede
        // the creation of the frame.
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        // Log() reads logs/kvclient.log below m_root, so this relative path has to lead to that
        // same file or the checks on logged text find nothing.
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        AddTcpIpServers(m_config, {"ALPHA", "BRAVO"});
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        // Resolves the server handle carried by a message. Asking for m_bConnected as well keeps
        // out a descriptor that still holds a handle but is not connected. A handle that matches
        // no server gives null, the case LockedSessionIsDeselected tries with 6 while its server
        // has 5.
        m_frame->SetServerLookup([this](uint16_t h) -> CServerDescriptor* {
            for (const auto& s : m_config.GetServers())
                if (s->m_bConnected && s->m_hServer == h)
                    return s.get();
            return nullptr;
        });
        m_frame->SetDeselectTarget(
            [this](CCommHandler* link, uint16_t hSession) { m_deselects.emplace_back(link, hSession); });
        // The reserved thread id lets the test play the client manager within its own thread:
        // posts wait in the queue until Drain collects them.
        m_mgrQueue = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_CLIMGR, m_mgrQueue->threadId());
        Settle();
    }

    void TearDown() override
    {
        // The registration goes before the queue is closed, so that posts made while the frame is
        // torn down are not sent to a closed queue. The frame goes while m_config, whose address
        // Create received, still exists.
        UnregisterClientThread(KVCLIDEST_CLIMGR, m_mgrQueue->threadId());
        Drain();
        m_mgrQueue->close(0);
        m_frame.reset();
        Settle();
        LogDirTest::TearDown();
    }

    // Runs several passes because handling one event may post another. processEvents returns when
    // nothing is pending, so this does not wait for timers or for later work.
    static void Settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // What reached the client manager: (message id, wParam).
    std::vector<std::pair<uint32_t, uintptr_t>> Drain()
    {
        // Reading empties the queue, so a post is reported once and a second call returns just
        // what arrived since the first.
        std::vector<std::pair<uint32_t, uintptr_t>> posts;
        m_mgrQueue->runUntilIdle([&](const kvn::Message& m) { posts.emplace_back(m.id, m.wParam); });
        return posts;
    }

    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }
    CSesDlg& Bar() { return *m_frame->SessionsBar(); }

    // The server logged on over link with server handle hServer: its
    // connect binding, and the logon binding the session list answers.
    CAcpRequestBind* LogOnServer(CServerDescriptor& server, CCommHandler& link, uint16_t hServer)
    {
        // Leaves two bindings in the frame's list. The connect binding is the one that status and
        // user messages carry in lParam, which is why it is returned. The logon binding is found
        // through its request handle, kept in m_logonRequest for SendSessionList.
        LogOn(server, link, hServer);
        auto connect = std::make_unique<CAcpRequestBind>();
        connect->msgid = ACP_REQUEST_CONNECTCLIENT;
        connect->hRequest = CAcp::CreateRequestHandle();
        connect->hSession = ACP_HSESSION_MAIN;
        connect->object = &server;
        connect->linkHandler = &link;
        connect->state = 7;
        // Taken before the move below empties the unique_ptr. The list owns the binding from then
        // on, and the address holds until the list drops it.
        CAcpRequestBind* binding = connect.get();
        m_frame->RequestBindList().AddRequest(std::move(connect));
        auto logon = std::make_unique<CAcpRequestBind>();
        logon->msgid = ACP_REQUEST_LOGINCLIENT;
        logon->hRequest = CAcp::CreateRequestHandle();
        logon->hSession = ACP_HSESSION_MAIN;
        logon->object = &server;
        logon->linkHandler = &link;
        // A further logon of the same server overwrites the handle, so SendSessionList answers the
        // latest logon; the auto-select test logs on twice and depends on this.
        m_logonRequest[&server] = logon->hRequest;
        m_frame->RequestBindList().AddRequest(std::move(logon));
        return binding;
    }

    void SendSessionList(CServerDescriptor& server, const std::vector<Entry>& entries)
    {
        // The handle joins the main session with the logon's request handle, and that is how the
        // frame finds the logon this list belongs to. A second call without a new logon therefore
        // sends a list whose binding is used up.
        CAcpSessionList* list = CAcpSessionList::Create(
            CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, m_logonRequest[&server]), static_cast<uint32_t>(entries.size()));
        // A failed ASSERT leaves just this helper: the list is then not dispatched, and the
        // calling test runs on into its own checks.
        for (const Entry& e : entries)
            ASSERT_TRUE(list->AddSession(e.hSession, e.name, e.type));
        m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSIONLIST, reinterpret_cast<uintptr_t>(list), 0);
    }

    // Reads the names in the order the tree shows them. A server without a tree item gives an
    // empty vector through the loop condition.
    std::vector<std::string> Children(CServerDescriptor& server)
    {
        std::vector<std::string> names;
        auto* item = static_cast<QTreeWidgetItem*>(server.m_hTreeItem);
        for (int i = 0; item && i < item->childCount(); ++i)
            names.push_back(item->child(i)->text(0).toStdString());
        return names;
    }

    // The session made current and selected from its popup.
    void Select(CSessionDescriptor* session)
    {
        // The command carries no session, so the bar's current item decides which one is meant. It
        // stays current afterwards, and the tests rely on that when they send ID_SESSION_DESELECT
        // without choosing again.
        ASSERT_TRUE(Bar().SetCurrent(session->m_hTreeItem));
        m_frame->OnBarCommand(CSesDlg::ID_SESSION_SELECT);
    }

    // The select bindings the client manager was asked to start consoles for.
    std::vector<CAcpRequestBind*> SelectsPosted()
    {
        // Empties the queue too, so posts of other kinds are discarded and a repeated call returns
        // the selects made in between. An empty result thus proves that the last action started no
        // console.
        std::vector<CAcpRequestBind*> bindings;
        for (const auto& [id, wParam] : Drain())
            if (id == ACP_CLIMGR_SELECTSESSION)
                bindings.push_back(reinterpret_cast<CAcpRequestBind*>(wParam));
        return bindings;
    }

    void ShutSession(uint16_t hServer, uint32_t hSession)
    {
        // The two numbers travel apart: the server handle inside the ACP handle in wParam, the
        // session handle in lParam. ShutSession(4, 21) means session 21 of the server logged on as
        // 4.
        m_frame->DispatchAcpMessage(ACP_MESSAGE_SHUTSESSIONNOTIFY, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, hServer),
                                    static_cast<intptr_t>(hSession));
    }

    // Declared ahead of m_frame and so destroyed after it, because the frame works with a pointer
    // to it.
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    // Grows over the whole test, so the checks compare running totals and not the requests of the
    // last step.
    std::vector<std::pair<CCommHandler*, uint16_t>> m_deselects;
    std::map<CServerDescriptor*, uint16_t> m_logonRequest;
};

// Types 1, 2 and 10 come sorted by name: ALPHA, CICS, MIKE, ZULU. Types 6 and 0 follow in the
// order of the list: REXX-B (12), REXX-A (15), CONSOLE (16). Sending REXX-B ahead of REXX-A is
// what tells arrival order from a sort.
TEST_F(SessionsRoadTest, SessionListIsSortedWithConsolesAppendedInArrivalOrder)
{
    CRecordingHandler link;
    LogOnServer(Server(0), link, 3);
    SendSessionList(Server(0), {{11, "ZULU", 1},
                                {12, "REXX-B", 6},
                                {13, "CICS", 2},
                                {14, "MIKE", 10},
                                {15, "REXX-A", 6},
                                {16, "CONSOLE", 0},
                                {17, "ALPHA", 1}});
    EXPECT_EQ(Children(Server(0)),
              (std::vector<std::string>{"ALPHA", "CICS", "MIKE", "ZULU", "REXX-B", "REXX-A", "CONSOLE"}));
    EXPECT_TRUE(static_cast<QTreeWidgetItem*>(Server(0).m_hTreeItem)->isExpanded());
    EXPECT_EQ(Server(0).GetSessions().size(), 7u);
    // The logon binding is used up: a second list with its handle is dropped.
    EXPECT_EQ(m_frame->RequestBindList().FindRequest(m_logonRequest[&Server(0)]), nullptr);
    SendSessionList(Server(0), {{20, "LATE", 1}});
    EXPECT_EQ(Server(0).GetSession("LATE"), nullptr);
    EXPECT_NE(Log().find("Session list without its logon binding dropped."), std::string::npos);

    // A session started at the server is appended unsorted; other
    // statuses change nothing.
    const struct {
        uint32_t status;
        const char* name;
        bool added;
    } updates[] = {{1, "AARDVARK", true}, {2, "BETA", false}, {0, "GAMMA", false}};
    auto* connect = m_frame->RequestBindList().FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, &Server(0));
    for (const auto& u : updates) {
        // The handles come out as 31, 32 and 30, clear of 11 to 17 from the list, so a session
        // that is not added was refused for its status and not for a handle in use.
        CAcpSessionStatus* status =
            CAcpSessionStatus::Create(ACP_HSESSION_MAIN, 30 + u.status, u.name, u.status);
        m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSTATUSUPDATE, reinterpret_cast<uintptr_t>(status),
                                    reinterpret_cast<intptr_t>(connect));
        EXPECT_EQ(Server(0).GetSession(u.name) != nullptr, u.added) << u.name;
    }
    EXPECT_EQ(Children(Server(0)).back(), "AARDVARK");
    // The server item sorts again when another server is added: the
    // sessions keep their order.
    CServerDescriptor* alpha = &Server(0);
    // The name AAA sorts before ALPHA. The first server is held by pointer from here on, so the
    // check below does not depend on its index in the config after the insert.
    auto extra = std::make_unique<CServerDescriptor>();
    extra->m_strName = "AAA";
    CServerDescriptor* added = extra.get();
    m_config.AddServer(std::move(extra));
    m_frame->AddServer(added);
    EXPECT_EQ(Children(*alpha),
              (std::vector<std::string>{"ALPHA", "CICS", "MIKE", "ZULU", "REXX-B", "REXX-A", "CONSOLE", "AARDVARK"}));
}

// Follows one select binding through its life: posted to the client manager, turned into an open
// console by the create notice, dropped at the close notice. m_bSelectPending covers the first
// stretch and m_bConsoleOpen the second.
TEST_F(SessionsRoadTest, SelectOpensAndDeselectClosesTheConsole)
{
    CRecordingHandler link;
    LogOnServer(Server(0), link, 3);
    SendSessionList(Server(0), {{11, "TSO", 1}, {12, "CICS", 1}});
    CSessionDescriptor* tso = Server(0).GetSession("TSO");
    ASSERT_NE(tso, nullptr);

    Select(tso);
    EXPECT_TRUE(tso->m_bSelectPending);
    std::vector<CAcpRequestBind*> selects = SelectsPosted();
    ASSERT_EQ(selects.size(), 1u);
    // Used once more at the end of the test, when the binding has left the frame's list. By then
    // it is a mere address, which the frame has to look up before reading through it.
    CAcpRequestBind* binding = selects[0];
    EXPECT_EQ(m_frame->FindSelectRequestBinding(tso), binding);
    EXPECT_EQ(binding->msgid, static_cast<uint32_t>(ACP_REQUEST_SELECTSESSION));
    EXPECT_EQ(binding->hSession, 11);
    EXPECT_GE(binding->hRequest, 200);
    EXPECT_EQ(binding->linkHandler, &link);
    EXPECT_EQ(binding->object, tso);
    // A second select of the same session while its console comes starts
    // no second console.
    Select(tso);
    EXPECT_TRUE(SelectsPosted().empty());

    m_frame->DispatchAcpMessage(ACP_CLIAPP_CREATESESSIONNOTIFY, reinterpret_cast<uintptr_t>(binding), 0);
    EXPECT_FALSE(tso->m_bSelectPending);
    EXPECT_TRUE(tso->m_bConsoleOpen);
    EXPECT_EQ(Bar().GetItemState(tso->m_hTreeItem), CSesDlg::STATE_SESSION_OPEN);
    // An ordinary opening asks for no close. That happens when a shutdown arrived while the
    // console was coming, as the next test shows.
    EXPECT_TRUE(m_deselects.empty());

    m_frame->OnBarCommand(CSesDlg::ID_SESSION_DESELECT);
    ASSERT_EQ(m_deselects.size(), 1u);
    EXPECT_EQ(m_deselects[0], std::make_pair(static_cast<CCommHandler*>(&link), uint16_t{11}));

    m_frame->DispatchAcpMessage(ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(tso), 0);
    EXPECT_FALSE(tso->m_bConsoleOpen);
    EXPECT_EQ(m_frame->FindSelectRequestBinding(tso), nullptr);
    EXPECT_EQ(Bar().GetItemState(tso->m_hTreeItem), CSesDlg::STATE_SESSION_CLOSED);
    // Without a binding a close notice and a deselect do nothing.
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(tso), 0);
    m_frame->OnBarCommand(CSesDlg::ID_SESSION_DESELECT);
    EXPECT_EQ(m_deselects.size(), 1u);
    // Closing the console leaves the session listed, with the same descriptor, ready to be
    // selected again.
    EXPECT_EQ(Server(0).GetSession("TSO"), tso);
    // A console created for a binding that has gone changes nothing.
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CREATESESSIONNOTIFY, reinterpret_cast<uintptr_t>(binding), 0);
    EXPECT_FALSE(tso->m_bConsoleOpen);
}

// A shutdown can find a session in three states: console on its way (TSO, 21), console open (IMS,
// 22) or merely listed (CICS, 23). In the first two the descriptor has to outlive the console,
// since the close notice carries its address.
TEST_F(SessionsRoadTest, SessionShutDownWhileItsConsoleComesLeavesOnceTheConsoleHasClosed)
{
    CRecordingHandler link;
    LogOnServer(Server(0), link, 4);
    SendSessionList(Server(0), {{21, "TSO", 1}, {22, "IMS", 1}, {23, "CICS", 1}});
    CSessionDescriptor* tso = Server(0).GetSession("TSO");
    CSessionDescriptor* ims = Server(0).GetSession("IMS");
    Select(tso);
    std::vector<CAcpRequestBind*> selects = SelectsPosted();
    ASSERT_EQ(selects.size(), 1u);

    // Shut down while its console is being created: nothing closes yet.
    ShutSession(4, 21);
    // With no console there is nothing to deselect yet, so the shutdown is remembered in these
    // flags until the create notice arrives.
    EXPECT_TRUE(tso->m_bShutdown);
    EXPECT_TRUE(tso->m_bRemovePending);
    EXPECT_TRUE(m_deselects.empty());
    // The console opens and is closed at once.
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CREATESESSIONNOTIFY, reinterpret_cast<uintptr_t>(selects[0]), 0);
    ASSERT_EQ(m_deselects.size(), 1u);
    EXPECT_EQ(m_deselects[0].second, 21);
    EXPECT_NE(Server(0).GetSession("TSO"), nullptr);
    // Selecting it meanwhile only logs and posts nothing.
    Select(tso);
    EXPECT_TRUE(SelectsPosted().empty());
    EXPECT_NE(Log().find("Session shutting down. Selection not done: TSO"), std::string::npos);
    // Its item goes when the console has closed.
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(tso), 0);
    // tso no longer points at a session from here on, which is why the checks go by name.
    EXPECT_EQ(Server(0).GetSession("TSO"), nullptr);
    // Sorted by name, although the list sent IMS ahead of CICS.
    EXPECT_EQ(Children(Server(0)), (std::vector<std::string>{"CICS", "IMS"}));

    // An open session shut down is deselected and goes with its console.
    Select(ims);
    selects = SelectsPosted();
    ASSERT_EQ(selects.size(), 1u);
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CREATESESSIONNOTIFY, reinterpret_cast<uintptr_t>(selects[0]), 0);
    ShutSession(4, 22);
    // The first entry is the one recorded for TSO, so the request for IMS is at index 1.
    ASSERT_EQ(m_deselects.size(), 2u);
    EXPECT_EQ(m_deselects[1].second, 22);
    // A second notice for it is left alone.
    ShutSession(4, 22);
    EXPECT_EQ(m_deselects.size(), 2u);
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(ims), 0);
    EXPECT_EQ(Children(Server(0)), (std::vector<std::string>{"CICS"}));

    // A listed session goes at once; an unknown handle is only logged.
    ShutSession(4, 23);
    EXPECT_TRUE(Children(Server(0)).empty());
    ShutSession(4, 99);
    EXPECT_NE(Log().find("Inconsistency detected.  Session handle: 99 could not be located."), std::string::npos);
}

// Session handles are looked up within a server: 31 under server 5 closes TSO, while the same 31
// under server 6 must not touch it.
TEST_F(SessionsRoadTest, LockedSessionIsDeselected)
{
    CRecordingHandler link;
    LogOnServer(Server(0), link, 5);
    SendSessionList(Server(0), {{31, "TSO", 1}});
    m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSIONLOCKED, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 5), 31);
    ASSERT_EQ(m_deselects.size(), 1u);
    EXPECT_EQ(m_deselects[0].second, 31);
    // Of another server's handle nothing.
    m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSIONLOCKED, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 6), 31);
    EXPECT_EQ(m_deselects.size(), 1u);
}

// The name follows the switch directly, so -STSO asks for TSO. The request outlives a server that
// does not offer the session and is used up by the first one that does.
TEST_F(SessionsRoadTest, CommandLineSessionOpensOnceOrIsReported)
{
    const char* args[] = {"kvclient", "-STSO"};
    CClientCommandLine line;
    line.ParseCommandLine(2, args);
    m_frame->SetCommandLine(&line, false);
    ASSERT_TRUE(m_frame->IsSessionOnCommandLinePending());

    // A server that lacks it: logged, nothing opens, the name still waits.
    CRecordingHandler first;
    LogOnServer(Server(1), first, 7);
    SendSessionList(Server(1), {{41, "CICS", 1}});
    EXPECT_TRUE(SelectsPosted().empty());
    EXPECT_NE(Log().find("Session name on command line not found: TSO"), std::string::npos);
    EXPECT_TRUE(m_frame->IsSessionOnCommandLinePending());

    // The server that offers it: selected once.
    CRecordingHandler second;
    LogOnServer(Server(0), second, 8);
    SendSessionList(Server(0), {{51, "CICS", 1}, {52, "TSO", 1}});
    std::vector<CAcpRequestBind*> selects = SelectsPosted();
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0]->object, Server(0).GetSession("TSO"));
    EXPECT_FALSE(m_frame->IsSessionOnCommandLinePending());
    EXPECT_EQ(m_frame->SessionsBar()->GetCurrentSession(), Server(0).GetSession("TSO"));
}

// Two rounds over the same server show that both switches must be on. With m_nEnableAutoSelect 0
// the flag of B opens nothing; with 1, B opens and A, whose flag is 0, stays closed.
TEST_F(SessionsRoadTest, AutoSelectOpensTheRegistrysSessionsWhenTheServerAllowsIt)
{
    for (uint32_t enable : {0u, 1u}) {
        CRecordingHandler link;
        CServerDescriptor& server = Server(0);
        server.m_nEnableAutoSelect = enable;
        LogOnServer(server, link, 9);
        // The registry's AutoSelect arrives with the descriptors the list
        // makes; here set before the list reaches the window.
        server.AddSession("B", 62)->m_nRegAutoSelect = 1;
        server.AddSession("A", 61)->m_nRegAutoSelect = 0;
        SendSessionList(server, {{61, "A", 1}, {62, "B", 1}});
        std::vector<CAcpRequestBind*> selects = SelectsPosted();
        if (enable == 0) {
            EXPECT_TRUE(selects.empty());
        } else {
            ASSERT_EQ(selects.size(), 1u) << Log();
            EXPECT_EQ(selects[0]->object, server.GetSession("B"));
        }
        // Ends the round by removing the server's sessions, so the next logon starts without them
        // and with a link of its own; this round's link goes out of scope here.
        m_frame->ShutServerNotify(reinterpret_cast<uintptr_t>(m_frame->RequestBindList().FindRequestByObject(
                                      ACP_REQUEST_CONNECTCLIENT, &server)),
                                  0);
        EXPECT_TRUE(server.GetSessions().empty());
    }
}

// The update has status 1, which adds a session in the first test. The connect state set by hand
// is what makes the difference here.
TEST_F(SessionsRoadTest, StatusUpdatesWhileDisconnectingAreOnlyLogged)
{
    CRecordingHandler link;
    CAcpRequestBind* connect = LogOnServer(Server(0), link, 10);
    SendSessionList(Server(0), {{71, "TSO", 1}});
    Server(0).m_nConnectState = SVRSTATE_DISCONNECTING;
    CAcpSessionStatus* status = CAcpSessionStatus::Create(ACP_HSESSION_MAIN, 72, "NEW", 1);
    m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSTATUSUPDATE, reinterpret_cast<uintptr_t>(status),
                                reinterpret_cast<intptr_t>(connect));
    EXPECT_EQ(Server(0).GetSession("NEW"), nullptr);
    EXPECT_NE(Log().find("Ignoring SessionStatusUpdate because client is disconnecting..."), std::string::npos);
}

TEST_F(SessionsRoadTest, ServerStatusSetsThePanelsRows)
{
    CRecordingHandler link;
    CAcpRequestBind* connect = LogOnServer(Server(0), link, 11);
    const uint32_t id = m_frame->AddServerStatusItem(&Server(0));
    // An id of 0 would mean that no status item was made. The id is then used to open the server's
    // panel, which has to exist before its rows can be read.
    ASSERT_NE(id, 0u);
    m_frame->OnServerStatus(id);
    CServerStatusDlg* panel = CKvnClientMainframe::StatusPanelOf(&Server(0));
    ASSERT_NE(panel, nullptr);
    // Neighbouring areas get different values, so rows that are shifted by one or swapped with a
    // neighbour show up.
    const std::array<uint32_t, CAcpSvrStatus::kAreas> values{1, 2, 3, 1, 2, 3, 1, 2};
    m_frame->DispatchAcpMessage(ACP_MESSAGE_SVRSTATUSUPDATE,
                                reinterpret_cast<uintptr_t>(CAcpSvrStatus::Create(ACP_HSESSION_MAIN, values)),
                                reinterpret_cast<intptr_t>(connect));
    for (size_t row = 0; row < values.size(); ++row)
        EXPECT_EQ(panel->Rows().GetState(static_cast<int>(row)), static_cast<int32_t>(values[row])) << row;
    // Of a binding that has gone, nothing (the message is still released).
    const std::array<uint32_t, CAcpSvrStatus::kAreas> other{3, 3, 3, 3, 3, 3, 3, 3};
    // The address of link matches no binding, so the frame has to compare lParam with its list
    // before using it. Had the update been taken, row 0 would have gone from 1 to 3.
    m_frame->DispatchAcpMessage(ACP_MESSAGE_SVRSTATUSUPDATE,
                                reinterpret_cast<uintptr_t>(CAcpSvrStatus::Create(ACP_HSESSION_MAIN, other)),
                                reinterpret_cast<intptr_t>(&link));
    EXPECT_EQ(panel->Rows().GetState(0), 1);
}

// Lists add up: the second one names just user 2, yet user 1 stays and the count remains 2. The
// handle decides and not the id, so handle 2 with a new id turns oper2 into oper2b.
TEST_F(SessionsRoadTest, UserListReplacesAUserWithTheSameHandle)
{
    CRecordingHandler link;
    CAcpRequestBind* connect = LogOnServer(Server(0), link, 12);
    auto send = [&](const std::vector<std::pair<uint32_t, std::string>>& users) {
        CAcpUserList* list = CAcpUserList::Create(ACP_HSESSION_MAIN, static_cast<uint32_t>(users.size()));
        for (const auto& [h, id] : users) {
            AcpUserContext c;
            c.hUser = h;
            c.userId = id;
            ASSERT_TRUE(list->AddUserContext(c));
        }
        m_frame->DispatchAcpMessage(ACP_MESSAGE_USERLIST, reinterpret_cast<uintptr_t>(list),
                                    reinterpret_cast<intptr_t>(connect));
    };
    send({{1, "oper1"}, {2, "oper2"}});
    send({{2, "oper2b"}});
    ASSERT_EQ(Server(0).GetUsers().size(), 2u);
    EXPECT_EQ(Server(0).GetUser(2)->m_strUserId, "oper2b");
    EXPECT_EQ(Server(0).GetUser(1)->m_strUserId, "oper1");
}

} // namespace
