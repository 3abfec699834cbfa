// Script prompts and script message boxes over a test link: the caption,
// the one answer per prompt (OK, Cancel, the time-out on a timer the test
// moves), a prompt whose link ends, the boxes by kind and value, and a
// stream of messages under the bound of open boxes.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "basui/ui/kvn_msg_box.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_msg_boxes.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/rexx_msg_box.h"
#include "client/ui/rexx_prompt_dlg.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

namespace {

// A link that keeps the prompt answers it is handed.
class CPromptLink : public CRecordingHandler {
public:
    // Holds copies of the response's fields, because the response itself is released before the
    // post returns.
    struct Answer {
        uint32_t hAcp;
        uint32_t code;
        uint32_t length;
        std::string text;
    };
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        if (messageId == ACP_RESPONSE_KVNPROMPT) {
            // The cast rests on the message id alone, so it has to stay inside this check.
            auto* r = static_cast<CAcpPromptResponse*>(message);
            m_answers.push_back({r->hAcp, r->GetReplyKind(), r->lparam, r->GetAnswer()});
        }
        // Every message is released, recorded or not, since the link is the last to use it here.
        message->Release(1);
        // Reports the post as accepted, so End takes its success path in these tests.
        return true;
    }
    std::vector<Answer> m_answers;
};

// Prompt timers on a clock the test moves.
struct FakeTimers {
    // Each timer is on its owner's list from creation until its destructor removes it, so the list
    // never holds a destroyed timer. The FakeTimers object must therefore outlive the timers it
    // made.
    struct Timer final : CRexxPromptDlg::Timer {
        FakeTimers* owner;
        std::function<void()> fire;
        bool running = false;
        int64_t deadline = 0;
        void Start(int64_t ms) override
        {
            running = true;
            // An absolute time on the fake clock, so starting again replaces the old deadline
            // instead of adding to it.
            deadline = owner->now + ms;
        }
        void Stop() override { running = false; }
        bool IsRunning() const override { return running; }
        ~Timer() override { std::erase(owner->timers, this); }
    };
    int64_t now = 0;
    // Pointers only; each timer belongs to the dialog that asked the factory for it.
    std::vector<Timer*> timers;

    CRexxPromptDlg::TimerFactory Factory()
    {
        // The factory captures this object by pointer, so it has to be taken out of CRexxPromptDlg
        // before this object goes; TearDown does that.
        return [this](std::function<void()> fire) {
            auto t = std::make_unique<Timer>();
            t->owner = this;
            t->fire = std::move(fire);
            // Listed before ownership moves to the caller, as the local pointer is empty after the
            // return statement's move.
            timers.push_back(t.get());
            return std::unique_ptr<CRexxPromptDlg::Timer>(std::move(t));
        };
    }
    // Moves to now + ms, firing every timer whose deadline passes.
    void Advance(int64_t ms)
    {
        // The clock jumps in one step, so a timer started from a callback counts from the end of
        // the jump, not from the deadline that fired it.
        now += ms;
        // Walks a copy because fire can destroy prompts and their timers, or create new ones. The
        // find skips a timer that an earlier callback has already destroyed, before its pointer is
        // followed. A deadline reached exactly counts as passed.
        for (Timer* t : std::vector<Timer*>(timers))
            if (std::find(timers.begin(), timers.end(), t) != timers.end() && t->running && t->deadline <= now) {
                // Cleared before the callback, as with a single-shot timer, so that a Start made
                // inside fire is not undone afterwards.
                t->running = false;
                t->fire();
            }
    }
};

// Gives each test a logged-on server called ALPHA, a main window on screen and a link that records
// answers. Tests feed messages in through DispatchAcpMessage and look at the prompts, boxes and
// answers that result.
class ScriptPromptTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        // Installed before any prompt exists, because a dialog picks its timer in its constructor.
        CRexxPromptDlg::SetTimerFactory(m_timers.Factory());
        AddTcpIpServers(m_config, {"ALPHA"});
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        CServerDescriptor& s = *m_config.GetServers()[0];
        LogOn(s, m_link, 3);
        // Stands for the open connection. Its address is what Ask and Message pass with each
        // message, and what ShutServerNotify is given to end the link.
        auto connect = std::make_unique<CAcpRequestBind>();
        connect->msgid = ACP_REQUEST_CONNECTCLIENT;
        connect->hRequest = CAcp::CreateRequestHandle();
        connect->hSession = ACP_HSESSION_MAIN;
        connect->object = &s;
        connect->linkHandler = &m_link;
        // The plain pointer is taken before the bind moves into the frame's list, which owns it
        // from then on.
        m_connect = connect.get();
        m_frame->RequestBindList().AddRequest(std::move(connect));
    }

    void TearDown() override
    {
        // The window goes first, while the link, the configuration and the fake timers it uses
        // still exist. Settle then runs the deletions this has posted, and only after that is the
        // Qt timer restored.
        m_frame.reset();
        Settle();
        CRexxPromptDlg::SetTimerFactory({});
        LogDirTest::TearDown();
    }

    // Deletions asked for with deleteLater are not carried out by processEvents outside an event
    // loop, so they are sent explicitly. Further rounds handle what the earlier ones have posted.
    static void Settle()
    {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // A script's question arrives; the prompt it opened.
    CRexxPromptDlg* Ask(const std::string& question, uint32_t timeout, bool operators = false,
                        const std::string& user = "JANE", const std::string& script = "CHECK.REX")
    {
        CAcpPromptRequest* request = CAcpPromptRequest::CreateAcpPromptRequest(
            77, script, question, timeout, operators ? ACP_PROMPT_ALL_RESPONDERS : ACP_PROMPT_NAMED_USER, user);
        // Read before the dispatch, after which the test no longer touches the request.
        m_lastHAcp = request->hAcp;
        const size_t before = m_frame->RexxPrompts().size();
        m_frame->DispatchAcpMessage(ACP_REQUEST_KVNPROMPT, reinterpret_cast<uintptr_t>(request),
                                    reinterpret_cast<intptr_t>(m_connect));
        // A longer list is the sign that a prompt was opened; if the question was turned away the
        // result is null rather than an older prompt.
        return m_frame->RexxPrompts().size() > before ? m_frame->RexxPrompts().back() : nullptr;
    }

    // The kind selects the caption and the value selects the colour and icon. The message is not
    // used here after the dispatch.
    void Message(uint32_t kind, uint32_t value, const std::string& text, const std::string& script = "NOTE.REX")
    {
        CAcpKvnMessage* message = CAcpKvnMessage::Create(kind, text, value, script, "JANE");
        m_frame->DispatchAcpMessage(ACP_MESSAGE_KVNMSG, reinterpret_cast<uintptr_t>(message),
                                    reinterpret_cast<intptr_t>(m_connect));
    }

    // A missing label yields a marker text, so it cannot be mistaken for a label that is present
    // but empty.
    static std::string LabelText(QWidget* w, int id)
    {
        auto* label = w->findChild<QLabel*>(QString::number(id));
        return label ? label->text().toStdString() : "<none>";
    }

    // The frame is declared after the timers, link and configuration, so it is destroyed before
    // them even when TearDown has not reset it.
    FakeTimers m_timers;
    CPromptLink m_link;
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    CAcpRequestBind* m_connect = nullptr;
    uint32_t m_lastHAcp = 0;
};

TEST_F(ScriptPromptTest, PromptShowsTheQuestionPlainlyAndOkReturnsTheAnswer)
{
    // The second case passes an empty user, so its caption can only come from the operator flag.
    const struct {
        bool operators;
        const char* user;
        const char* caption;
    } cases[] = {{false, "JANE", "KVN_PROMPT Input Request for JANE"},
                 {true, "", "KVN_PROMPT Input Request for OPERATOR"}};
    for (const auto& c : cases) {
        // A QPointer turns null when its object is deleted, which lets the check after Settle
        // prove that the dialog was really destroyed.
        QPointer<CRexxPromptDlg> prompt = Ask("Continue? <b>now</b>", 30, c.operators, c.user);
        ASSERT_TRUE(prompt) << c.caption;
        EXPECT_EQ(prompt->windowTitle().toStdString(), c.caption);
        EXPECT_TRUE(prompt->isVisible());
        EXPECT_FALSE(prompt->isModal());
        auto* question = prompt->findChild<QLabel*>(QString::number(CRexxPromptDlg::IDC_QUESTION));
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->textFormat(), Qt::PlainText);
        // The tags must come back unchanged, as part of the text.
        EXPECT_EQ(question->text().toStdString(), "Continue? <b>now</b>");
        EXPECT_EQ(LabelText(prompt, CRexxPromptDlg::IDC_SCRIPT), "CHECK.REX");
        EXPECT_EQ(LabelText(prompt, CRexxPromptDlg::IDC_SERVER), "ALPHA");
        EXPECT_EQ(prompt->AnswerEdit()->maxLength(), 240);

        prompt->AnswerEdit()->setText("Yes-please");
        // The call is repeated on the same object, so ending a prompt must leave the dialog alive
        // until events are processed.
        prompt->OnOK();
        // One answer per prompt.
        prompt->OnOK();
        Settle();
        EXPECT_FALSE(prompt);
        EXPECT_TRUE(m_frame->RexxPrompts().empty());
        ASSERT_EQ(m_link.m_answers.size(), 1u);
        EXPECT_EQ(m_link.m_answers[0].hAcp, m_lastHAcp);
        EXPECT_EQ(m_link.m_answers[0].code, static_cast<uint32_t>(ACP_PROMPT_ANSWERED));
        EXPECT_EQ(m_link.m_answers[0].text, "Yes-please");
        // Emptied so that the count of one holds for the next case as well.
        m_link.m_answers.clear();
    }
    // The answer never reaches the log.
    EXPECT_EQ(Log().find("Yes-please"), std::string::npos);
}

TEST_F(ScriptPromptTest, EveryKeyRestartsTheTimeOutWhichSendsTheTypedText)
{
    QPointer<CRexxPromptDlg> prompt = Ask("Continue?", 30);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->IsTimerRunning());
    // The first deadline is 30,000 ms. The key at 25,000 moves it to 55,000, so the next step to
    // 54,999 sends nothing and one more millisecond does.
    m_timers.Advance(25000);
    prompt->AnswerEdit()->setText("Y");
    m_timers.Advance(29999); // 54.999 s after the question
    EXPECT_TRUE(m_link.m_answers.empty());
    ASSERT_TRUE(prompt);
    m_timers.Advance(1); // 30 s after the key
    Settle();
    EXPECT_FALSE(prompt);
    ASSERT_EQ(m_link.m_answers.size(), 1u);
    EXPECT_EQ(m_link.m_answers[0].code, static_cast<uint32_t>(ACP_PROMPT_TIMEDOUT));
    EXPECT_EQ(m_link.m_answers[0].text, "Y");

    // Time-out 0 waits without limit.
    QPointer<CRexxPromptDlg> patient = Ask("Wait?", 0);
    ASSERT_TRUE(patient);
    // With no timer running, the later key must not start one either: OnRexxKeyin restarts only a
    // timer that is already running.
    EXPECT_FALSE(patient->IsTimerRunning());
    m_timers.Advance(int64_t{24} * 3600 * 1000);
    patient->AnswerEdit()->setText("x");
    m_timers.Advance(int64_t{24} * 3600 * 1000);
    Settle();
    EXPECT_TRUE(patient);
    // Still the one answer from the first prompt; two days on the fake clock have added none.
    EXPECT_EQ(m_link.m_answers.size(), 1u);
}

TEST_F(ScriptPromptTest, CancelSendsNoTextEvenWhenTextWasTyped)
{
    QPointer<CRexxPromptDlg> prompt = Ask("Continue?", 30);
    ASSERT_TRUE(prompt);
    prompt->AnswerEdit()->setText("typed");
    // The dialog narrows reject to protected, so the call goes through QDialog, where it is
    // public; being virtual, it still reaches OnCancel.
    static_cast<QDialog*>(prompt.data())->reject(); // Escape or the close button
    Settle();
    EXPECT_FALSE(prompt);
    ASSERT_EQ(m_link.m_answers.size(), 1u);
    EXPECT_EQ(m_link.m_answers[0].code, static_cast<uint32_t>(ACP_PROMPT_CANCELLED));
    // The length is checked apart from the text, because the response carries it in a field of its
    // own.
    EXPECT_EQ(m_link.m_answers[0].length, 0u);
    EXPECT_EQ(m_link.m_answers[0].text, "");
    // The cancelled prompt's timer does not fire afterwards.
    m_timers.Advance(60000);
    // The timer was destroyed with the dialog and has left the list, so advancing past the old 30
    // s deadline finds nothing to fire.
    EXPECT_EQ(m_link.m_answers.size(), 1u);
}

TEST_F(ScriptPromptTest, PromptsOfALinkThatEndsCloseWithoutAnAnswer)
{
    // One prompt with a running time-out and one without, so both kinds are seen to close.
    QPointer<CRexxPromptDlg> first = Ask("One?", 30);
    QPointer<CRexxPromptDlg> second = Ask("Two?", 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(m_frame->RexxPrompts().size(), 2u);
    // Leaves typed text in the box, which must not be sent when the link ends.
    first->AnswerEdit()->setText("half");
    m_frame->ShutServerNotify(reinterpret_cast<uintptr_t>(m_connect), 0);
    Settle();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(m_frame->RexxPrompts().empty());
    // Goes past the first prompt's 30 s, to show that no time-out answer follows the closing.
    m_timers.Advance(60000);
    EXPECT_TRUE(m_link.m_answers.empty());
    // A question over a link that has gone opens nothing.
    EXPECT_EQ(Ask("Three?", 30), nullptr);
}

TEST_F(ScriptPromptTest, ScriptMessageBoxesByKindAndValue)
{
    // Kind 7 shows that an unlisted kind gets the broadcast caption, and value 5 that an unlisted
    // value gives box kind 4 and the yellow icon. The pairs mix kinds and values, so a caption
    // taken from the value would fail.
    const struct {
        uint32_t kind;
        uint32_t value;
        const char* caption;
        int boxKind;
        int iconId;
    } cases[] = {
        {2, 1, "KVN_BROADCAST Message", 3, CRexxMsgBox::IDI_TEMPLATE},
        {1, 0, "KVN_ERROR Message", 2, CRexxMsgBox::IDI_OTHER},
        {0, 5, "KVN_OP_ERROR Message", 4, CRexxMsgBox::IDI_YELLOW},
        {7, 1, "KVN_BROADCAST Message", 3, CRexxMsgBox::IDI_TEMPLATE},
    };
    for (const auto& c : cases) {
        Message(c.kind, c.value, "hello <i>there</i>");
        std::vector<CKvnMsgBox*> boxes = m_frame->MsgBoxes().OpenBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.caption;
        // Proves that a script message opens this class and not a plain CKvnMsgBox, which has no
        // script or server label.
        auto* box = dynamic_cast<CRexxMsgBox*>(boxes[0]);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(box->m_nColourKind, c.boxKind);
        EXPECT_EQ(box->GetIconId(), c.iconId);
        EXPECT_EQ(LabelText(box, 3020), "hello <i>there</i>");
        EXPECT_EQ(box->findChild<QLabel*>("3020")->textFormat(), Qt::PlainText);
        EXPECT_EQ(LabelText(box, CRexxMsgBox::IDC_SCRIPT), "NOTE.REX");
        EXPECT_EQ(LabelText(box, CRexxMsgBox::IDC_SERVER), "ALPHA");
        // Closes the box so that the next case again finds exactly one open.
        box->OnOK();
        Settle();
        EXPECT_TRUE(m_frame->MsgBoxes().OpenBoxes().empty());
    }
}

TEST_F(ScriptPromptTest, AThousandMessagesKeepTheWindowResponsive)
{
    constexpr int kMessages = 1000;
    for (int i = 0; i < kMessages; ++i) {
        // Each handler returns at once: no box runs a loop of its own.
        Message(2, 1, "message " + std::to_string(i));
        QApplication::processEvents();
        // Checked after every message, so a bound exceeded only for a moment fails as well.
        ASSERT_LE(m_frame->MsgBoxes().OpenCount(), CClientMsgBoxes::kMaxOpen);
    }
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), CClientMsgBoxes::kMaxOpen);
    // Nothing has been closed yet, so each message is either open or waiting; the sum shows that
    // none was dropped.
    EXPECT_EQ(m_frame->MsgBoxes().WaitingCount(), kMessages - CClientMsgBoxes::kMaxOpen);
    // Closing a box shows the next message in order.
    m_frame->MsgBoxes().OpenBoxes().front()->OnOK();
    Settle();
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), CClientMsgBoxes::kMaxOpen);
    // One waiting message has moved into the freed place, so the open count is back at the bound
    // and the queue is one shorter.
    EXPECT_EQ(m_frame->MsgBoxes().WaitingCount(), kMessages - CClientMsgBoxes::kMaxOpen - 1);
    // Numbering starts at 0, so the first boxes hold messages 0 to kMaxOpen - 1 and the next in
    // order is number kMaxOpen. With a bound of 8, for example, that would be "message 8".
    EXPECT_EQ(m_frame->MsgBoxes().OpenBoxes().back()->GetText(),
              "message " + std::to_string(CClientMsgBoxes::kMaxOpen));
}

} // namespace
