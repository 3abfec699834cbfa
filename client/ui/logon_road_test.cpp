// The main window's connection and logon road over a test link: the logon
// prompt and the new-password confirmation, the logon answers, dial-back,
// duplicate links, cancelling, the end of a link and the server's log level.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/log_level_dlg.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>

#include <memory>
#include <string>
#include <vector>

namespace {

// A test link that also keeps the logon requests it is handed.
class CLogonLink : public CRecordingHandler {
public:
    // Holds copies of the strings, because the message is released as soon as it has been
    // recorded.
    struct Logon {
        uint32_t id;
        uint32_t hAcp;
        std::string userId;
        std::string password;
        std::string newPassword;
    };
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        Logon logon{messageId, message->hAcp, {}, {}, {}};
        // The id decides which class the message is cast to, so each cast must stay under its own
        // id. Messages with other ids are recorded too, with empty strings.
        if (messageId == ACP_REQUEST_LOGINCLIENT) {
            auto* r = static_cast<CAcpLoginRequest*>(message);
            logon.userId = r->GetUserID();
            logon.password = r->GetPassword().value_or("");
        } else if (messageId == ACP_REQUEST_LOGINPSWCLIENT) {
            auto* r = static_cast<CAcpLoginPswRequest*>(message);
            logon.userId = r->GetUserID();
            logon.password = r->GetPassword().value_or("");
            logon.newPassword = r->GetNewPassword().value_or("");
        }
        m_logons.push_back(logon);
        // The link is the end of the message's way, so it releases it; the fields must be copied
        // before this.
        message->Release(1);
        return true;
    }
    std::vector<Logon> m_logons;
};

// Finds a field by the control id that the dialogs set as object name. It gives null for an
// unknown id, which the callers do not check.
QLineEdit* Edit(QWidget* dialog, int id)
{
    return dialog->findChild<QLineEdit*>(QString::number(id));
}

// Runs a real main window against links that only record. Connect and Answer play the server by
// handing responses straight to the window, Type and the dialogs' OnOK play the operator, and
// Drain shows what the window posted to the client manager. The tests need no network and no
// second thread.
class LogonRoadTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        // The time-out length and the cascade belong to the whole process, so values left by an
        // earlier test would carry over into this one.
        CLoginPromptDlg::SetTimeoutMs(0);
        CLoginPromptDlg::Cascade() = {};
        AddTcpIpServers(m_config, {"ALPHA", "BRAVO", "CHARLIE"});
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        // The client manager's queue, drained by the test.
        m_mgrQueue = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_CLIMGR, m_mgrQueue->threadId());
        // Catalogue messages of this thread reach the window at once.
        RegisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        ClientMainThreadHandlers handlers;
        // The handler passes the message on as an integer, the form LogNotifyEx takes.
        handlers.onLogNotifyEx = [this](CAcpLogMessageEx* m) { m_frame->LogNotifyEx(reinterpret_cast<uintptr_t>(m), 0); };
        handlers.onLogNotify = [this](uint32_t hAcp, uint32_t n) { m_frame->UpdateClientUI(hAcp, n, nullptr); };
        SetClientMainThreadHandlers(std::move(handlers));
        Settle();
    }

    void TearDown() override
    {
        // Cleared first, because the handlers capture this fixture and call into m_frame, which is
        // destroyed below.
        SetClientMainThreadHandlers({});
        UnregisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        UnregisterClientThread(KVCLIDEST_CLIMGR, m_mgrQueue->threadId());
        // Frees the connect requests still waiting in the queue, which would otherwise leak.
        Drain();
        m_mgrQueue->close(0);
        m_frame.reset();
        Settle();
        CLoginPromptDlg::SetTimeoutMs(0);
        LogDirTest::TearDown();
    }

    static void Settle()
    {
        // Handling one event can queue others, such as a box opened by a logged message, so a few
        // rounds are run.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // For a connect request wParam is the address of an object that Drain has already freed, so
    // tests read the server name and must not follow the pointer.
    struct MgrPost {
        uint32_t id;
        uintptr_t wParam;
        std::string server; // a connect request's server
    };
    // What reached the client manager; connect requests are freed.
    std::vector<MgrPost> Drain()
    {
        std::vector<MgrPost> posts;
        // Runs on the test's own thread and returns once the queue is empty; the posts keep the
        // order in which they were made.
        m_mgrQueue->runUntilIdle([&](const kvn::Message& m) {
            MgrPost p{m.id, m.wParam, {}};
            if (m.id == ACP_CLIMGR_TCPIPCONNECT || m.id == ACP_CLIMGR_IPCCONNECT ||
                m.id == ACP_CLIMGR_SERIALCONNECT || m.id == ACP_CLIMGR_MODEMCONNECT) {
                // The message carries a bare pointer that the receiver owns, so taking it into a
                // unique_ptr frees it after the name has been copied.
                std::unique_ptr<CClientConnectRequest> request(reinterpret_cast<CClientConnectRequest*>(m.wParam));
                p.server = request->m_strServerName;
            }
            posts.push_back(p);
        });
        return posts;
    }

    // Index 0 is ALPHA, 1 is BRAVO and 2 is CHARLIE, in the order SetUp adds them.
    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // The link has reached the server (as the client manager and the link
    // leave it), then the server's connect response arrives.
    CAcpRequestBind* Connect(CServerDescriptor& server, CCommHandler& link, uint32_t acpVersion,
                             const std::string& trueName, uint32_t result = ACP_CONNECT_ACCEPTED)
    {
        auto bind = std::make_unique<CAcpRequestBind>();
        bind->msgid = ACP_REQUEST_CONNECTCLIENT;
        bind->hRequest = CAcp::CreateRequestHandle();
        bind->hSession = ACP_HSESSION_MAIN;
        bind->object = &server;
        bind->linkHandler = &link;
        bind->state = 2;
        // Taken before the move, since the list owns the binding afterwards. The pointer that
        // Connect returns is good only until the link's end removes the binding.
        CAcpRequestBind* binding = bind.get();
        m_frame->RequestBindList().AddRequest(std::move(bind));
        // Busy is set by hand, as the test skips the step that starts a connect.
        server.m_bBusy = true;
        server.m_pConnectBind = std::make_shared<CServerConnectBind>(CServerConnectBind{&server, &link, nullptr});
        // The handle joins the main session with this binding's request handle, so the response
        // belongs to this connect.
        CAcpConnectResponse* response = CAcpConnectResponse::Create(
            CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, binding->hRequest), result, "Welcome to " + trueName, trueName,
            1000);
        // Create takes no version, so it is written into the finished message before the window
        // sees it.
        response->SetU32(28, acpVersion);
        m_frame->DispatchAcpMessage(ACP_RESPONSE_CONNECTCLIENT, reinterpret_cast<uintptr_t>(response),
                                    reinterpret_cast<intptr_t>(binding));
        Settle();
        return binding;
    }

    void Answer(uint32_t hAcp, uint32_t code, const std::string& dialBack = {})
    {
        // The last argument is the user handle that the server descriptor later holds as m_hUser.
        CAcpLoginResponse* response = CAcpLoginResponse::Create(hAcp, code, dialBack, 30, 77);
        m_frame->DispatchAcpMessage(ACP_RESPONSE_LOGINCLIENT, reinterpret_cast<uintptr_t>(response), 0);
        Settle();
    }

    // Null when the server has no prompt, which several tests use to check that none was opened.
    CLoginPromptDlg* Prompt(const std::string& name) { return m_frame->FindLoginPromptDlg(name); }

    void Type(CLoginPromptDlg* prompt, const std::string& user, const std::string& password,
              const std::string& newPassword = {})
    {
        Edit(prompt, CLoginPromptDlg::IDC_USERID)->setText(QString::fromStdString(user));
        Edit(prompt, CLoginPromptDlg::IDC_PASSWORD)->setText(QString::fromStdString(password));
        // An empty new password leaves the field untouched, so OnOK takes the way of the plain
        // logon.
        if (!newPassword.empty())
            Edit(prompt, CLoginPromptDlg::IDC_NEWPASSWORD)->setText(QString::fromStdString(newPassword));
    }

    bool BoxOpen(uint32_t key) const
    {
        for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes())
            if (box->GetKey() == key)
                return true;
        return false;
    }
    bool BoxShows(const std::string& text) const { return BoxShowing(m_frame->MsgBoxes(), text); }
    // The box with text comes up once the boxes in front are answered.
    bool BoxComesUp(const std::string& text)
    {
        // Ten rounds at most, so a box that does not come makes the check fail instead of hanging
        // the test.
        for (int i = 0; i < 10; ++i) {
            if (BoxComes(m_frame->MsgBoxes(), text))
                return true;
            Settle();
        }
        return false;
    }

    // Declared before m_frame and so destroyed after it, because the window is given the address
    // of this configuration.
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

TEST_F(LogonRoadTest, NewPasswordFieldFollowsTheServersAcpVersion)
{
    const struct {
        // 16 and 17 stand on the two sides of the limit, the prompt's test being greater than 16.
        uint32_t version;
        bool enabled;
    } cases[] = {{16, false}, {17, true}, {18, true}};
    for (const auto& c : cases) {
        // A fresh link for each version; the server itself is the same ALPHA in all three rounds.
        CLogonLink link;
        Connect(Server(0), link, c.version, "TRUE-A");
        CLoginPromptDlg* prompt = Prompt("ALPHA");
        ASSERT_NE(prompt, nullptr) << c.version;
        EXPECT_EQ(Edit(prompt, CLoginPromptDlg::IDC_NEWPASSWORD)->isEnabled(), c.enabled) << c.version;
        EXPECT_EQ(prompt->windowTitle().toStdString(), "KORVANE Logon to Server ALPHA");
        // Wide enough for the title bar to show the whole title.
        EXPECT_GE(prompt->minimumWidth(),
                  QFontMetrics(QApplication::font()).horizontalAdvance(prompt->windowTitle()) + 100);
        EXPECT_GE(prompt->width(), prompt->minimumWidth());
        EXPECT_GE(prompt->width(), prompt->minimumSizeHint().width());
        // Passwords echo the platform's bullets, never the text.
        for (int id : {CLoginPromptDlg::IDC_PASSWORD, CLoginPromptDlg::IDC_NEWPASSWORD})
            EXPECT_EQ(Edit(prompt, id)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Edit(prompt, CLoginPromptDlg::IDC_USERID)->maxLength(), 24);
        // Ending the link removes the prompt, so the next round gets a new one built with its own
        // version.
        m_frame->ShutServerNotify(reinterpret_cast<uintptr_t>(m_frame->RequestBindList().FindRequestByObject(
                                      ACP_REQUEST_CONNECTCLIENT, &Server(0))),
                                  0);
        EXPECT_EQ(m_frame->LoginPromptCount(), 0);
        Settle();
    }
}

TEST_F(LogonRoadTest, PromptLogsOnAndTheServerGetsItsStatusItem)
{
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    EXPECT_TRUE(Server(0).m_bConnected);
    EXPECT_EQ(Server(0).m_strTrueName, "TRUE-A");
    CLoginPromptDlg* prompt = Prompt("ALPHA");
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->isVisible());
    Type(prompt, "oper1", "Secret-77");
    prompt->OnOK();
    Settle();
    ASSERT_EQ(link.m_logons.size(), 1u);
    EXPECT_EQ(link.m_logons[0].id, static_cast<uint32_t>(ACP_REQUEST_LOGINCLIENT));
    EXPECT_EQ(link.m_logons[0].userId, "oper1");
    EXPECT_EQ(link.m_logons[0].password, "Secret-77");
    // The handle in the request is both the key of the in-progress box and what the server's
    // answer must carry to be matched.
    const uint32_t hAcp = link.m_logons[0].hAcp;
    EXPECT_TRUE(BoxOpen(hAcp)) << "logon in progress";

    Answer(hAcp, KV_AUTHORIZED_NODIALBACK);
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
    EXPECT_TRUE(Server(0).m_bLogonAccepted);
    // The 77 is the one Answer puts into each logon response.
    EXPECT_EQ(Server(0).m_hUser, 77u);
    EXPECT_NE(Server(0).m_nViewMenuId, 0u);
    EXPECT_FALSE(BoxOpen(hAcp));
    EXPECT_EQ(m_frame->LoginPromptCount(), 0);
    bool item = false;
    // The menu may hold other entries, so the test looks for one with the server's name instead of
    // a fixed position.
    for (QAction* a : m_frame->ServerStatusMenu()->actions())
        item = item || a->text() == "ALPHA";
    EXPECT_TRUE(item);
    EXPECT_EQ(link.Count(ACP_MESSAGE_SCRSTATUSNOTIFY, 1), 1u);
    // The password went over the link in clear form to the recorder, but must not show up in the
    // log.
    EXPECT_EQ(Log().find("Secret-77"), std::string::npos);
}

TEST_F(LogonRoadTest, LogonCodesFailKeepOrSucceedAsTheirTableSays)
{
    // 5: the message with connection and user id, automatic logon off, the
    // link dropped. 7: nothing shown, the link stays.
    CLogonLink link;
    // Both flags start at 1 so that the refusal can be seen to clear them.
    Server(0).m_nEnableAutoLogon = 1;
    Server(0).m_nRegAutoLogin = 1;
    Connect(Server(0), link, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "wrong-one");
    Prompt("ALPHA")->OnOK();
    Answer(link.m_logons.back().hAcp, KV_NOTAUTHORIZED_PASSWORD);
    EXPECT_TRUE(BoxShows("KORVANE Server ALPHA (User ID oper1) logon unsuccessful.  Invalid password."));
    EXPECT_EQ(Server(0).m_nEnableAutoLogon, 0u);
    EXPECT_EQ(Server(0).m_nRegAutoLogin, 0u);
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTING));
    // Busy stays set while the link is being ended, so no new connect can start on the server
    // meanwhile.
    EXPECT_TRUE(Server(0).m_bBusy);
    // One failure of three: the prompt stays for the count.
    EXPECT_NE(Prompt("ALPHA"), nullptr);

    CLogonLink other;
    Connect(Server(1), other, 18, "TRUE-B");
    // Counted before OK, when the first server's failure box is already there. The in-progress box
    // adds one and the answer takes it away again, so an equal count proves that no message was
    // added.
    const size_t boxes = m_frame->MsgBoxes().OpenCount();
    Type(Prompt("BRAVO"), "oper2", "pw");
    Prompt("BRAVO")->OnOK();
    const uint32_t hAcp = other.m_logons.back().hAcp;
    Answer(hAcp, KV_NOTAUTHORIZED_SERVERNOTSUPPORTED);
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), boxes) << "the in-progress box ended, nothing new";
    EXPECT_TRUE(Server(1).m_bConnected);
    EXPECT_FALSE(Server(1).m_bBusy);
    EXPECT_NE(Server(1).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTING));
}

// Follows a password change from the prompt to the server's answer, and checks at each refused
// step that nothing has gone over the link.
TEST_F(LogonRoadTest, NewPasswordIsConfirmedExactlyBeforeTheChangingLogonGoes)
{
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    CLoginPromptDlg* prompt = Prompt("ALPHA");
    Type(prompt, "oper1", "old-Pass1", "New-Pass2");
    prompt->OnOK();
    Settle();
    CNewPswConfirmDlg* confirm = prompt->ConfirmDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->isVisible());
    EXPECT_FALSE(prompt->isVisible());
    // OK in the prompt has only opened the confirmation; a request here would change the password
    // unconfirmed.
    EXPECT_TRUE(link.m_logons.empty());
    // The old and new passwords show as bullets, as the confirmation does
    // once typed.
    Edit(confirm, CNewPswConfirmDlg::IDC_CONFIRM)->setText("x");
    for (int id : {CNewPswConfirmDlg::IDC_OLDPASSWORD, CNewPswConfirmDlg::IDC_NEWPASSWORD,
                   CNewPswConfirmDlg::IDC_CONFIRM}) {
        QLineEdit* edit = Edit(confirm, id);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << id;
        EXPECT_FALSE(edit->displayText().isEmpty()) << id;
        EXPECT_EQ(edit->displayText().indexOf(edit->text()), -1) << id;
    }

    const struct {
        const char* confirmation;
        const char* text;
    } refused[] = {{"", "Empty confirmation password!"}, {"new-pass2", "The confirmation password does not match!"}};
    // A refusal leaves the dialog open, so one dialog serves for all the cases. The second entry
    // differs from New-Pass2 only in case.
    for (const auto& r : refused) {
        Edit(confirm, CNewPswConfirmDlg::IDC_CONFIRM)->setText(r.confirmation);
        confirm->OnOK();
        EXPECT_EQ(confirm->Text()->text().toStdString(), r.text);
        EXPECT_TRUE(link.m_logons.empty());
    }
    // The confirmation still holds the wrong new-pass2, yet the text names the user ID, which
    // shows that the empty fields are checked before the match.
    Edit(confirm, CNewPswConfirmDlg::IDC_USERID)->setText("");
    confirm->OnOK();
    EXPECT_EQ(confirm->Text()->text().toStdString(), "Empty user ID!");
    Edit(confirm, CNewPswConfirmDlg::IDC_USERID)->setText("oper1");

    Edit(confirm, CNewPswConfirmDlg::IDC_CONFIRM)->setText("New-Pass2");
    confirm->OnOK();
    Settle();
    ASSERT_EQ(link.m_logons.size(), 1u);
    EXPECT_EQ(link.m_logons[0].id, static_cast<uint32_t>(ACP_REQUEST_LOGINPSWCLIENT));
    // The request carries both passwords, the old one to log on and the new one to replace it.
    EXPECT_EQ(link.m_logons[0].password, "old-Pass1");
    EXPECT_EQ(link.m_logons[0].newPassword, "New-Pass2");
    EXPECT_FALSE(confirm->isVisible());
    Answer(link.m_logons[0].hAcp, KV_AUTHORIZED_NODIALBACK);
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
    // What an automatic logon would use next is the password now valid.
    EXPECT_EQ(Server(0).m_strPassword, "New-Pass2");
    const std::string log = Log();
    // The third entry is the mistyped confirmation; a refused entry must stay out of the log too.
    for (const char* secret : {"old-Pass1", "New-Pass2", "new-pass2"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(LogonRoadTest, TypingRestartsTheTimeoutAndSilenceCancels)
{
    // A minute is long enough that the countdown cannot run out during the first half of the test.
    CLoginPromptDlg::SetTimeoutMs(60000);
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    CLoginPromptDlg* prompt = Prompt("ALPHA");
    EXPECT_EQ(prompt->GetTimerId(), CLoginPromptDlg::TIMER_FIRST);
    QElapsedTimer clock;
    clock.start();
    // Lets some 50 ms pass, so the remaining time has fallen below 60000 and a restart shows as a
    // rise.
    while (clock.elapsed() < 50)
        QApplication::processEvents();
    const int before = prompt->TimeoutTimer().remainingTime();
    Edit(prompt, CLoginPromptDlg::IDC_USERID)->setText("o");
    EXPECT_EQ(prompt->GetTimerId(), CLoginPromptDlg::TIMER_RESTARTED);
    EXPECT_GT(prompt->TimeoutTimer().remainingTime(), before);

    // Silence: the prompt cancels itself and the server is disconnected.
    CLoginPromptDlg::SetTimeoutMs(20);
    // The new 20 ms length takes effect only when a timer starts, so one more change of text is
    // needed to restart it.
    Edit(prompt, CLoginPromptDlg::IDC_USERID)->setText("op");
    clock.restart();
    // Waits for the state and not for a fixed time; the 20 seconds only keep a failing test from
    // running on for ever.
    while (Server(0).m_nConnectState != SVRSTATE_DISCONNECTING && clock.elapsed() < 20000)
        QApplication::processEvents();
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTING));
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_NE(Log().find("KORVANE Server ALPHA logon timeout"), std::string::npos);
}

TEST_F(LogonRoadTest, SecondPromptCascadesAndOneLeavingTheScreenIsCentred)
{
    CLogonLink a;
    CLogonLink b;
    Connect(Server(0), a, 18, "TRUE-A");
    Connect(Server(1), b, 18, "TRUE-B");
    CLoginPromptDlg* first = Prompt("ALPHA");
    CLoginPromptDlg* second = Prompt("BRAVO");
    // The first opens over the client's window, not in the screen's middle.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QRect frame = m_frame->frameGeometry();
    // One pixel is allowed for rounding when the difference in widths is odd.
    EXPECT_NEAR(first->frameGeometry().center().x(), frame.center().x(), 1);
    EXPECT_EQ(second->pos(), first->pos() + QPoint(25, 25));

    // The remembered place near the corner: the next one is centred over
    // the window again.
    CLoginPromptDlg::Cascade().last = QRect(QPoint(screen.width() - 30, screen.height() - 30), first->size());
    CLogonLink c;
    Connect(Server(2), c, 18, "TRUE-C");
    CLoginPromptDlg* third = Prompt("CHARLIE");
    // The half is rounded down: a window 700 high and a prompt 201 high give an offset of 249.
    EXPECT_EQ(third->frameGeometry().top(), frame.top() + (frame.height() - third->frameGeometry().height()) / 2);
}

TEST_F(LogonRoadTest, EmptyUserIdIsRefusedAndTheLogonOfferedAgain)
{
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    CLoginPromptDlg* first = Prompt("ALPHA");
    Type(first, "", "pw1");
    // The empty user ID makes Create return null, so OnOK goes on to the refusal and
    // OfferLogonAgain.
    first->OnOK();
    Settle();
    EXPECT_TRUE(link.m_logons.empty());
    // The box is found open after OnOK has returned, so showing it does not block the prompt's
    // code.
    auto* refusal = m_frame->findChild<QMessageBox*>("LogonRefusal");
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->text().toStdString(), "A User ID must be specified.");
    refusal->close();
    // A new prompt stands in the old one's place; the link stays.
    CLoginPromptDlg* again = Prompt("ALPHA");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first);
    EXPECT_TRUE(again->isVisible());
    // The count stays at one because the new prompt replaces the old one and does not stand beside
    // it.
    EXPECT_EQ(m_frame->LoginPromptCount(), 1);
    EXPECT_EQ(Server(0).m_strTrueName, "TRUE-A");
    Type(again, "oper1", "pw1");
    again->OnOK();
    // The same link serves the second try; the first one left no request on it.
    ASSERT_EQ(link.m_logons.size(), 1u);
    Answer(link.m_logons[0].hAcp, KV_AUTHORIZED_NODIALBACK);
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
}

TEST_F(LogonRoadTest, CancelDisconnectsAndRemovesTheInProgressBox)
{
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    CLoginPromptDlg* prompt = Prompt("ALPHA");
    Type(prompt, "oper1", "pw1");
    prompt->OnOK();
    const uint32_t hAcp = link.m_logons.back().hAcp;
    ASSERT_TRUE(BoxOpen(hAcp));
    // Throws away what connecting and logging on have posted, so the count below covers the cancel
    // alone.
    Drain();
    // OnOK has only hidden the prompt, so it can still be cancelled while the logon waits for its
    // answer.
    prompt->OnCancel();
    Settle();
    EXPECT_FALSE(BoxOpen(hAcp));
    const std::vector<MgrPost> posts = Drain();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, static_cast<uint32_t>(ACP_CLIMGR_SHUTSERVER));
    // The post carries the address as a CCommHandler pointer, so the link is converted to that
    // base before the integers are compared.
    EXPECT_EQ(posts[0].wParam, reinterpret_cast<uintptr_t>(static_cast<CCommHandler*>(&link)));
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTING));
    EXPECT_TRUE(Server(0).m_bBusy);
}

TEST_F(LogonRoadTest, AutomaticConnectsAtStartTakeTheCommandLineServerAndAutoConnectOnes)
{
    // ALPHA has all the flags for an automatic connect, BRAVO lacks the enabling one, and CHARLIE
    // has none of them but comes from the command line. That gives two connects, in the order of
    // the list.
    Server(0).m_bRegComplete = true;
    Server(0).m_nRegAutoConnect = 1;
    Server(0).m_nEnableAutoConnect = 1;
    Server(1).m_bRegComplete = true; // Enable Auto Connect not set
    Server(1).m_nRegAutoConnect = 1;
    Server(2).m_bCmdlineServer = true;
    EXPECT_EQ(m_frame->StartAutoConnects(), 2);
    std::vector<MgrPost> posts = Drain();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].id, static_cast<uint32_t>(ACP_CLIMGR_TCPIPCONNECT));
    EXPECT_EQ(posts[0].server, "ALPHA");
    EXPECT_EQ(posts[1].server, "CHARLIE");
    EXPECT_TRUE(Server(0).m_bBusy);
    EXPECT_FALSE(Server(1).m_bBusy);
    // A busy server is skipped.
    EXPECT_FALSE(m_frame->StartAutoConnect(&Server(0)));
    EXPECT_TRUE(Drain().empty());
    // A connect that could not be made hands its binding back.
    CAcpRequestBind* bind = m_frame->RequestBindList().FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, &Server(0));
    ASSERT_NE(bind, nullptr);
    m_frame->DispatchAcpMessage(ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(bind), 0);
    EXPECT_FALSE(Server(0).m_bBusy);
    // The binding must be gone as well as the busy mark, or a later connect would find the old
    // request.
    EXPECT_EQ(m_frame->RequestBindList().FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, &Server(0)), nullptr);
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(Server(0).m_hTreeItem), CSesDlg::STATE_SERVER_DISCONNECTED);
}

TEST_F(LogonRoadTest, ConnectionOfAnUnknownKindPostsNothing)
{
    Server(0).GetConnection()->m_nConnectionType = 5;
    // OnServerConnect works on the current connection, so ALPHA has to be made current first.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection("ALPHA"));
    m_frame->OnServerConnect();
    EXPECT_NE(Log().find("Invalid connection type 5 was specified.  Unable to connect to the server."),
              std::string::npos);
    // A binding or a busy mark left behind would wait for an answer that cannot come, as nothing
    // was posted.
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    EXPECT_FALSE(Server(0).m_bBusy);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(LogonRoadTest, DialBackHoldsTheServerBusyUntilTheAnswer)
{
    CLogonLink link;
    Connect(Server(0), link, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "pw1");
    Prompt("ALPHA")->OnOK();
    // The number in the answer is the one the dial-back box shows.
    Answer(link.m_logons.back().hAcp, KV_AUTHORIZED_DIALBACK, "5551234");
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DIALBACK));
    EXPECT_TRUE(Server(0).m_bBusy);
    ASSERT_EQ(link.Count(ACP_REQUEST_DIALBACKCLIENT, 0), 1u);
    uint32_t hDial = 0;
    // The dial-back request has a handle of its own, different in purpose from the logon's; the
    // box is keyed by it and the answer must carry it.
    for (const auto& [id, hAcp, v] : link.m_posts)
        if (id == ACP_REQUEST_DIALBACKCLIENT)
            hDial = hAcp;
    EXPECT_TRUE(BoxShows("Dialback to 5551234 in progress."));
    // Connect and Disconnect are greyed meanwhile.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection("ALPHA"));
    // Opening the context menu brings the states of its entries up to date before they are read.
    m_frame->SessionsBar()->ContextMenuAt({});
    for (QAction* a : m_frame->SessionsBar()->ServerMenu()->actions())
        if (a->objectName().toInt() == CSesDlg::ID_SERVER_CONNECT ||
            a->objectName().toInt() == CSesDlg::ID_SERVER_DISCONNECT)
            EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();

    // The last argument is the result; 1 takes the server from dial-back to logged on.
    m_frame->DispatchAcpMessage(ACP_RESPONSE_DIALBACKCLIENT, hDial, 1);
    Settle();
    EXPECT_FALSE(BoxOpen(hDial));
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
    EXPECT_FALSE(Server(0).m_bBusy);
    // The view menu entry appears with the completed logon, as it does for a server without
    // dial-back.
    EXPECT_NE(Server(0).m_nViewMenuId, 0u);
}

TEST_F(LogonRoadTest, SecondLinkToTheSameServerIsDroppedAndTheFirstStays)
{
    CLogonLink first;
    Connect(Server(0), first, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "pw1");
    Prompt("ALPHA")->OnOK();
    Answer(first.m_logons.back().hAcp, KV_AUTHORIZED_NODIALBACK);
    CLogonLink second;
    // BRAVO is another entry of the configuration, but its server reports ALPHA's true name. The
    // duplicate is recognised by that name and not by the configured one.
    Connect(Server(1), second, 18, "TRUE-A");
    // Boxes from the first logon may stand in front, so the check gives this one time to come up.
    EXPECT_TRUE(BoxComesUp("Connection to server TRUE-A already exists from this client."));
    EXPECT_EQ(Prompt("BRAVO"), nullptr);
    EXPECT_EQ(Server(1).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTING));
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
    EXPECT_EQ(Server(0).m_strTrueName, "TRUE-A");
}

// Stops in the middle of a dial-back, when the link has the most to clean up: three bindings, an
// open box and a busy server.
TEST_F(LogonRoadTest, EndOfALinkRemovesItsBindingsBoxesAndItems)
{
    CLogonLink link;
    CAcpRequestBind* connect = Connect(Server(0), link, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "pw1");
    Prompt("ALPHA")->OnOK();
    Answer(link.m_logons.back().hAcp, KV_AUTHORIZED_DIALBACK, "100");
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 3u); // connect, logon, dial-back
    // The connect binding stands for the whole link; the notice about it also removes the logon
    // and dial-back bindings.
    m_frame->DispatchAcpMessage(ACP_CLIAPP_SHUTSERVERNOTIFY, reinterpret_cast<uintptr_t>(connect), 0);
    Settle();
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    EXPECT_FALSE(BoxShows("Dialback to 100 in progress."));
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DISCONNECTED));
    EXPECT_FALSE(Server(0).m_bConnected);
    EXPECT_FALSE(Server(0).m_bBusy);
    EXPECT_EQ(Server(0).m_pConnectBind, nullptr);
    // The true name must go too, or a new connection to this server would look like a duplicate of
    // the ended one.
    EXPECT_TRUE(Server(0).m_strTrueName.empty());
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(Server(0).m_hTreeItem), CSesDlg::STATE_SERVER_DISCONNECTED);
    // A late answer to the gone dial-back finds nothing.
    m_frame->DispatchAcpMessage(ACP_RESPONSE_DIALBACKCLIENT, 0x12340000u | ACP_HSESSION_MAIN, 1);
}

TEST_F(LogonRoadTest, LogLevelAnswersApplyOnlyToTheServerThatAsked)
{
    CLogonLink a;
    CLogonLink b;
    Connect(Server(0), a, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "pw1");
    Prompt("ALPHA")->OnOK();
    Answer(a.m_logons.back().hAcp, KV_AUTHORIZED_NODIALBACK);
    Connect(Server(1), b, 18, "TRUE-B");
    Type(Prompt("BRAVO"), "oper1", "pw1");
    Prompt("BRAVO")->OnOK();
    Answer(b.m_logons.back().hAcp, KV_AUTHORIZED_NODIALBACK);

    std::vector<uint32_t> shown;
    uint32_t choose = 0;
    m_frame->SetLogLevelDialog([&](CServerDescriptor*, uint32_t reported) {
        shown.push_back(reported);
        return choose ? choose : reported;
    });
    auto ask = [&](const char* name, CLogonLink& link) {
        // EXPECT is used because this lambda returns a value, and gtest's ASSERT macros work only
        // in functions returning void.
        EXPECT_TRUE(m_frame->SetCurrentServerConnection(name));
        const size_t before = link.Count(ACP_REQUEST_LOGTRACELEVEL, 0);
        m_frame->OnServerChangeLogLevel();
        EXPECT_EQ(link.Count(ACP_REQUEST_LOGTRACELEVEL, 0), before + 1);
        // Searched from the end, so a second question to the same link gives the newest handle and
        // not the first one.
        for (auto it = link.m_posts.rbegin(); it != link.m_posts.rend(); ++it)
            if (std::get<0>(*it) == ACP_REQUEST_LOGTRACELEVEL)
                return std::get<1>(*it);
        return 0u;
    };
    const uint32_t hA = ask("ALPHA", a);
    // The answer of ALPHA arrives while BRAVO is current: ALPHA's.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection("BRAVO"));
    m_frame->DispatchAcpMessage(ACP_RESPONSE_LOGTRACELEVEL, hA, KV_NOTAUTHORIZED_SERVERNOTSUPPORTED);
    Settle();
    EXPECT_FALSE(Server(0).m_bMayChangeLogLevel);
    EXPECT_TRUE(Server(1).m_bMayChangeLogLevel);
    // An answer nobody asked for, or a second one, is dropped.
    m_frame->DispatchAcpMessage(ACP_RESPONSE_LOGTRACELEVEL, hA, 1020);
    // The first answer used up the binding, so the repeated handle opens no dialog, although 1020
    // is a threshold that could be shown.
    EXPECT_TRUE(shown.empty());

    const uint32_t hB = ask("BRAVO", b);
    m_frame->DispatchAcpMessage(ACP_RESPONSE_LOGTRACELEVEL, hB, 1060);
    // The dialog gets the threshold from the answer. It is handed back unchanged, so no update may
    // go to the server.
    EXPECT_EQ(shown, std::vector<uint32_t>{1060});
    EXPECT_EQ(b.Count(ACP_MESSAGE_UPDATESRVRLOGLVL, 1060), 0u) << "no change sends nothing";
    choose = 1100;
    const uint32_t hB2 = ask("BRAVO", b);
    // Each question gets a new handle, which keeps an old answer from being taken for the new
    // question.
    EXPECT_NE(hB2, hB);
    m_frame->DispatchAcpMessage(ACP_RESPONSE_LOGTRACELEVEL, hB2, 1060);
    // Reported 1060 and chosen 1100 differ, so exactly one update goes out, with the chosen value.
    EXPECT_EQ(b.Count(ACP_MESSAGE_UPDATESRVRLOGLVL, 1100), 1u);
}

TEST(LogLevelDlgTest, NamesThresholdsAndTheConfirmation)
{
    TestApp();
    // The names are matched with their case: trace is unknown and gives 0, while Trace gives 5.
    EXPECT_EQ(LogLevelStrToEnum("trace"), 0);
    EXPECT_EQ(LogLevelStrToEnum("Trace"), 5);
    EXPECT_EQ(LogLevelStrToEnum("State"), 6);
    std::string name = "unchanged";
    // An unknown level leaves the string as it was, so callers have to set its starting value
    // themselves.
    LogLevelEnumToStr(9, name);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(LogLevelFromThreshold(1060), 2);
    EXPECT_EQ(LogThresholdOfLevel(0), 1020u);

    CServerDescriptor server;
    server.m_strName = "ALPHA";
    // Three ways through OnOK: nothing picked, so no question; a new level with Yes; a new level
    // with No, which keeps 1060.
    const struct {
        const char* pick;
        bool yes;
        uint32_t threshold;
        bool asked;
    } cases[] = {{nullptr, true, 1060, false}, {"State", true, 1100, true}, {"State", false, 1060, true}};
    for (const auto& c : cases) {
        CLogLevelDlg dialog;
        dialog.SetServer(&server);
        dialog.SetThreshold(1060);
        std::string question;
        dialog.SetAsk([&](const std::string& text) {
            question = text;
            return c.yes;
        });
        dialog.OnInitDialog();
        EXPECT_EQ(dialog.LevelList()->currentText().toStdString(), "Error");
        EXPECT_EQ(dialog.LevelList()->count(), 6);
        if (c.pick)
            dialog.LevelList()->setCurrentText(c.pick);
        // The dialog is never shown here; OnInitDialog was called by hand, so OnOK does not fill
        // the list again and lose the pick.
        dialog.OnOK();
        // Even a No closes the dialog as accepted; only the threshold tells the cases apart.
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.Threshold(), c.threshold);
        EXPECT_EQ(!question.empty(), c.asked);
        if (c.asked)
            EXPECT_EQ(question, "Are you sure you want to change the logging level of server ALPHA from Error to State?");
    }
}

} // namespace

namespace {

// Writes each entry as its id and its text in menu order, so one comparison checks ids, names and
// order together.
QStringList ConfigServerItems(CKvnClientMainframe& frame)
{
    QStringList items;
    for (QAction* a : frame.ServerConfigMenu()->actions())
        items << a->objectName() + "=" + a->text();
    return items;
}

} // namespace

TEST_F(LogonRoadTest, ConfigServerItemsFollowLogonsAndLinkEnds)
{
    EXPECT_FALSE(m_frame->ServerConfigMenu()->isEnabled());
    // Before the first logon the menu is greyed and holds a single placeholder under the first id.
    EXPECT_EQ(ConfigServerItems(*m_frame), QStringList{"32935=placeholder"});
    CLogonLink first;
    Connect(Server(0), first, 18, "TRUE-A");
    Type(Prompt("ALPHA"), "oper1", "pw1");
    Prompt("ALPHA")->OnOK();
    Answer(first.m_logons.back().hAcp, KV_AUTHORIZED_NODIALBACK);
    EXPECT_TRUE(m_frame->ServerConfigMenu()->isEnabled());
    EXPECT_EQ(ConfigServerItems(*m_frame), QStringList{"32935=ALPHA"}); // in place of the placeholder

    CLogonLink second;
    Connect(Server(1), second, 18, "TRUE-B");
    Type(Prompt("BRAVO"), "oper2", "pw2");
    Prompt("BRAVO")->OnOK();
    Answer(second.m_logons.back().hAcp, KV_AUTHORIZED_NODIALBACK);
    // The second server gets the next id, 32936, and is added after the first.
    EXPECT_EQ(ConfigServerItems(*m_frame), (QStringList{"32935=ALPHA", "32936=BRAVO"}));
    for (QAction* a : m_frame->ServerConfigMenu()->actions())
        EXPECT_TRUE(a->isEnabled());

    m_frame->ShutServerNotify(reinterpret_cast<uintptr_t>(m_frame->RequestBindList().FindRequestByObject(
                                  ACP_REQUEST_CONNECTCLIENT, &Server(0))),
                              0);
    // The remaining entry keeps its id of 32936; it does not move up to the free 32935.
    EXPECT_EQ(ConfigServerItems(*m_frame), QStringList{"32936=BRAVO"});
    EXPECT_TRUE(m_frame->ServerConfigMenu()->isEnabled());
    m_frame->ShutServerNotify(reinterpret_cast<uintptr_t>(m_frame->RequestBindList().FindRequestByObject(
                                  ACP_REQUEST_CONNECTCLIENT, &Server(1))),
                              0);
    // The placeholder does not come back, so the menu is now empty and differs from its state at
    // the start.
    EXPECT_TRUE(ConfigServerItems(*m_frame).isEmpty());
    EXPECT_FALSE(m_frame->ServerConfigMenu()->isEnabled()); // greyed again
    // ALPHA's entry went with its link, so a second removal finds nothing and returns false.
    EXPECT_FALSE(m_frame->RemoveCfgSvrMenuItem("ALPHA"));
    Settle();
}
