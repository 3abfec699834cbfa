// What reaches the users and what they ask for, with two or three clients:
// script prompts and script messages with their receivers, session and
// script status by authority, the server status subscription, session
// selection, log-offs and messages between users, the configuration-file
// transfers with their locks and refusals, and script starts. The REXX
// manager's place (destination 128) is taken by a stand-in that also plays
// the waiting script's thread.
#include "user/user_request_fixture.h"

#include "acp/acp_msg_file.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"
#include "config/server_config_files.h"
#include "host/emul.h"
#include "host/emul_config.h"
#include "host/emul_host_session.h"
#include "server/rexx_script_info.h"

#include <fstream>
#include <iterator>
#include <sstream>

using namespace usertest;

namespace {

// Reads in binary mode so that two files can be compared byte for byte. A file that cannot be
// opened gives an empty string instead of an error, so two missing files would compare as equal.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// Prompts and script messages

TEST_F(UserRequestTest, BroadcastPromptIsAnsweredOnceAndWithoutRespondersAtOnceWithStatusThree)
{
    Start();
    // Nobody logged on: the script hears at once that nobody answers.
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_ALL_RESPONDERS, ""));
    uint32_t kind = 0;
    std::string text;
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_NOUSER);

    auto a = LogOn("OPER1");
    auto b = LogOn("OPER2");
    auto plain = LogOn("PLAIN1");
    ASSERT_TRUE(a && b && plain);
    uint32_t hAcp = 0;
    // The handle of the posted prompt is kept because the clients must see the same one in their
    // copy of the request: a client's answer carries it back, and that is how the answer finds its
    // prompt.
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_ALL_RESPONDERS, "", &hAcp));
    AcpReceived pa;
    AcpReceived pb;
    ASSERT_TRUE(a->WaitFor(ACP_REQUEST_KVNPROMPT, &pa));
    ASSERT_TRUE(b->WaitFor(ACP_REQUEST_KVNPROMPT, &pb));
    EXPECT_EQ(pa.hAcp, hAcp);
    // The answer comes from the second user while the first has not answered yet. One answer
    // settles a broadcast prompt, whoever gives it, and its text goes to the waiting script.
    ASSERT_TRUE(Answer(*b, pb.hAcp, "second-first"));
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_ANSWERED);
    EXPECT_EQ(text, "second-first");
    // The prompt is settled by now, so this answer carries a handle that no pending prompt has.
    // The log line is the sign that it was processed and dropped, and not merely still on its way.
    ASSERT_TRUE(Answer(*a, pa.hAcp, "late"));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Unable to locate KVN_PROMPT request object"); }));
    // Gives a wrongly forwarded second answer time to arrive before the count is taken. The two
    // answers read above are already out of the log, so 0 means that the late one was not passed
    // on.
    m_rexx.Settle();
    EXPECT_EQ(m_rexx.Log().Count(ACP_RESPONSE_KVNPROMPT), 0);
    // The user without the respond authority was not asked.
    EXPECT_FALSE(plain->HasReceived(ACP_REQUEST_KVNPROMPT));
    // A settled prompt must leave the pending list although one of its receivers answered late. An
    // entry left behind would stay there with no script waiting for it.
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 0u);
}

TEST_F(UserRequestTest, AnswersFromUsersWhoWereNotAskedOrNotLoggedOnAreIgnored)
{
    Start();
    auto asked = LogOn("OPER1");
    auto other = LogOn("OPER2");
    auto stranger = Tcpip();
    ASSERT_TRUE(asked && other && stranger);
    ASSERT_TRUE(stranger->ReadConnectReady());
    ASSERT_EQ(stranger->Connect(), 1u);
    uint32_t hAcp = 0;
    // The name is given in lower case and still has to find OPER1, so the named user is matched
    // without regard to case.
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "oper1", &hAcp));
    AcpReceived prompt;
    ASSERT_TRUE(asked->WaitFor(ACP_REQUEST_KVNPROMPT, &prompt));

    // Both foreign answers carry the correct prompt handle. The sender is thus the one thing that
    // can make them fail: OPER2 is logged on but was not asked, and the stranger has connected
    // without logging on.
    ASSERT_TRUE(Answer(*other, prompt.hAcp, "not yours"));
    ASSERT_TRUE(Answer(*stranger, prompt.hAcp, "nor yours"));
    EXPECT_TRUE(Eventually([&] { return m_log.Count("who was not asked, ignored") >= 1; }));
    // A connection before logon has no user to answer for: its answer is
    // dropped before it reaches the users.
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Message before logon dropped. msgid: 0x2603"); }));
    // The ignored answers must not use the prompt up. It has to be still pending, with nothing
    // sent to the script, or the answer of the user who was asked would come too late.
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 1u);
    EXPECT_EQ(m_rexx.Log().Count(ACP_RESPONSE_KVNPROMPT), 0);

    ASSERT_TRUE(Answer(*asked, prompt.hAcp, "mine"));
    uint32_t kind = 9;
    std::string text;
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_ANSWERED);
    EXPECT_EQ(text, "mine");
}

TEST_F(UserRequestTest, NamedPromptOrMessageForAListedUserNotLoggedOnIsAnsweredAtOnce)
{
    Start();
    auto refused = Tcpip();
    ASSERT_TRUE(refused);
    // The wrong password leaves a connection without a logged-on user, although OPER3 is a listed
    // user. The client object is kept to the end so that the test can check that no message went
    // to this connection.
    ASSERT_EQ(refused->ConnectAndLogin("OPER3", "wrong"), 5);
    auto oper = LogOn("OPER1");
    ASSERT_TRUE(oper);

    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "OPER3"));
    uint32_t kind = 0;
    std::string text;
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_NOUSER);
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 0u);

    struct Case {
        const char* target;
        uintptr_t delivered;
    };
    // The three targets are a listed user who is not logged on, a name nobody has, and a logged-on
    // user written in lower case. The notification's wParam is expected to be the number of users
    // reached: 0, 0 and 1.
    for (const Case c : {Case{"OPER3", 0}, Case{"NOBODY", 0}, Case{"oper1", 1}}) {
        SCOPED_TRACE(c.target);
        CAcpKvnMessage* message =
            CAcpKvnMessage::Create(CAcpKvnMessage::TO_USER, "Disk full", 0, "SCRIPT1", c.target, ACP_HSESSION_MAIN,
                                   ScriptThread());
        ASSERT_TRUE(message);
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_KVNMSG>(message, 0u)));
        Posted notify;
        // Each round takes its own notification before the next message is posted. Without this
        // wait a count could not be tied to its target. It also shows that the script hears of a
        // message that reached nobody.
        ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXX_KVNMSGNOTIFY, &notify));
        EXPECT_EQ(notify.wParam, c.delivered);
    }
    AcpReceived message;
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_KVNMSG, &message));
    // Rebuilt turns the received bytes back into a message object. Its buf has to be checked
    // before As is used, since there is nothing to look at when the bytes could not be rebuilt.
    Rebuilt r(message.image);
    ASSERT_TRUE(r.buf);
    EXPECT_EQ(r.As<CAcpKvnMessage>()->GetMessageText(), "Disk full");
    EXPECT_FALSE(refused->HasReceived(ACP_MESSAGE_KVNMSG));
}

TEST_F(UserRequestTest, APromptWhoseBoundReceiverLeavesMovesOnOrEnds)
{
    Start();
    auto a = LogOn("OPER1");
    auto b = LogOn("OPER2");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_ALL_RESPONDERS, ""));
    AcpReceived pa;
    AcpReceived pb;
    ASSERT_TRUE(a->WaitFor(ACP_REQUEST_KVNPROMPT, &pa));
    ASSERT_TRUE(b->WaitFor(ACP_REQUEST_KVNPROMPT, &pb));
    // Both leave, one after the other: the prompt is then answered as
    // cancelled, without text, instead of waiting for ever.
    a.reset();
    // The departure has to be handled before the pending count is looked at. Checked too early, a
    // count of 1 would say nothing about whether the prompt survives the loss of its first
    // receiver.
    ASSERT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 1; }));
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 1u);
    b.reset();
    uint32_t kind = 0;
    // Starts with a text other than the expected one, so that the empty string below can only come
    // from the cancelled answer and not from a variable left as it was.
    std::string text = "?";
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_CANCELLED);
    EXPECT_EQ(text, "");
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 0u);

    // The one user a named prompt asked leaves: cancelled as well.
    auto c = LogOn("OPER1");
    // OPER1 can log on again because its earlier connection is gone. This time the prompt is bound
    // to one user by name, so a single departure is enough to end it, where the broadcast prompt
    // above needed two.
    ASSERT_TRUE(c);
    uint32_t hAcp = 0;
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "oper1", &hAcp));
    AcpReceived pc;
    ASSERT_TRUE(c->WaitFor(ACP_REQUEST_KVNPROMPT, &pc));
    c.reset();
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_CANCELLED);
    EXPECT_EQ(text, "");
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 0u);
}

// ---------------------------------------------------------------------------
// Session, script and server status

TEST_F(UserRequestTest, SessionStatusReachesOnlyUsersAuthorizedForTheSession)
{
    Start();
    auto oper = LogOn("OPER1");
    auto mgr = LogOn("MGR1");
    ASSERT_TRUE(oper && mgr);
    auto prod = std::make_shared<FakeSession>("PRODSYS", 3, "Prod");
    auto pub = std::make_shared<FakeSession>("PUBLIC", 3, "<none>");
    m_hostMgr->AddSession(prod);
    m_hostMgr->AddSession(pub);
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*prod, CAcpSessionStatus::kStarted));
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*pub, CAcpSessionStatus::kStarted));

    AcpReceived status;
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status));
    // The payload of a received image begins at byte 24, and in a session status its first value
    // is the session's handle. The manager's two notices are read in the order in which they were
    // posted.
    EXPECT_EQ(status.U32(24), static_cast<uint32_t>(prod->GetSessionHandle()));
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status));
    EXPECT_EQ(status.U32(24), static_cast<uint32_t>(pub->GetSessionHandle()));
    // The operator gets the public session's only (it would come first).
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status));
    EXPECT_EQ(status.U32(24), static_cast<uint32_t>(pub->GetSessionHandle()));
    // Both users keep a record of each session they were told of.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("OPER1")->GetSessionInfoCount() == 2; }));

    // Selection: the authorized session gets the request, the other one is
    // answered with an empty context.
    const uint32_t hSelect = CAcp::MakeAcpHandle(static_cast<uint32_t>(pub->GetSessionHandle()), 7);
    ASSERT_TRUE(oper->SendRaw(Immediate(ACP_REQUEST_SELECTSESSION, hSelect, 0)));
    ASSERT_TRUE(Eventually([&] { return pub->selected.load() != 0; }));
    // The session keeps the whole handle it was selected with. Comparing it with hSelect shows
    // that the request number 7 arrived along with the session's part of the handle.
    EXPECT_EQ(pub->selected.load(), hSelect);
    // A session hidden by its class and the handle 999, which no session has, must get the same
    // kind of answer. A client can therefore not find out by trying handles that a hidden session
    // exists. The echoed handle lets the client match the answer to its request.
    for (uint32_t h : {static_cast<uint32_t>(prod->GetSessionHandle()), 999u}) {
        SCOPED_TRACE(h);
        ASSERT_TRUE(oper->SendRaw(Immediate(ACP_REQUEST_SELECTSESSION, CAcp::MakeAcpHandle(h, 8), 0)));
        AcpReceived context;
        ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_SELECTSESSION, &context));
        Rebuilt r(context.image);
        ASSERT_TRUE(r.buf);
        EXPECT_FALSE(r.As<CAcpSessionContext>()->IsAvailable());
        EXPECT_EQ(context.hAcp, CAcp::MakeAcpHandle(h, 8));
    }
    EXPECT_EQ(prod->selected.load(), 0u);
    // The host manager is given a plain pointer here, so the session must still be held by the
    // local shared pointer when it is removed.
    m_hostMgr->RemoveSession(prod.get());
    m_hostMgr->RemoveSession(pub.get());
}

// The same with sessions as the host's starters build them from the
// configuration: the class configured for a host session keeps it out of
// the session list and the status of a user whose groups lack the class,
// and its selection is refused; an unclassed session stays public.
TEST_F(UserRequestTest, AConfiguredSessionClassHidesTheSessionFromUsersWithoutIt)
{
    Start();
    // Takes the class the way a real session gets it: from the host entry through
    // MakeEmulSessionConfig into the emulation's configuration, and from there to the session. The
    // emulation's fields have to be filled before it is moved into the session, since the local
    // pointer is empty afterwards.
    auto configured = [](const std::string& name, const std::string& className) {
        CHostCfg host;
        host.m_strName = name;
        host.m_strClass = className;
        auto emul = std::make_unique<CEmul>(CEmulContext{});
        emul->m_config = MakeEmulSessionConfig(host);
        emul->m_strSessionName = name;
        emul->m_nSessionKind = 3;
        auto session = std::make_shared<CEmulHostSession>(std::move(emul));
        session->SetSessionState(HOST_SESSION_RUNNING); // listed once started
        return session;
    };
    auto prod = configured("PRODSYS", "Prod");
    auto pub = configured("PUBLIC", "");
    // Makes sure that the class survived the way from the host entry to the session. Had it been
    // lost, PRODSYS would be public, and the failures further down would not point to the cause.
    ASSERT_EQ(prod->GetSessionClassName(), "Prod");
    // Both sessions are added before anybody logs on, so the first session list a client reads can
    // already contain them. The difference between the two lists then comes from the class and not
    // from timing.
    m_hostMgr->AddSession(prod);
    m_hostMgr->AddSession(pub);

    auto oper = LogOn("OPER1");
    auto mgr = LogOn("MGR1");
    ASSERT_TRUE(oper && mgr);
    EXPECT_EQ(NextSessionList(*oper), std::vector<std::string>{"PUBLIC"});
    EXPECT_EQ(NextSessionList(*mgr), (std::vector<std::string>{"PRODSYS", "PUBLIC"}));

    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*prod, CAcpSessionStatus::kStarted));
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*pub, CAcpSessionStatus::kStarted));
    AcpReceived status;
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status));
    EXPECT_EQ(status.U32(24), static_cast<uint32_t>(prod->GetSessionHandle()));
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE, &status));
    EXPECT_EQ(status.U32(24), static_cast<uint32_t>(pub->GetSessionHandle()));

    const uint32_t hSelect = CAcp::MakeAcpHandle(static_cast<uint32_t>(prod->GetSessionHandle()), 9);
    // The operator was never shown this session, but a client can send any handle it likes.
    // Leaving the session out of the list is therefore not enough, and the selection has to check
    // the class again.
    ASSERT_TRUE(oper->SendRaw(Immediate(ACP_REQUEST_SELECTSESSION, hSelect, 0)));
    AcpReceived context;
    ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_SELECTSESSION, &context));
    Rebuilt r(context.image);
    ASSERT_TRUE(r.buf);
    EXPECT_FALSE(r.As<CAcpSessionContext>()->IsAvailable());
    EXPECT_EQ(context.hAcp, hSelect);
    m_hostMgr->RemoveSession(prod.get());
    m_hostMgr->RemoveSession(pub.get());
}

TEST_F(UserRequestTest, ScriptStatusReachesAUserWithoutManageAuthorityOnlyForItsOwnScriptsAfterItSubscribed)
{
    Start();
    auto user = LogOn("USE1");
    auto mgr = LogOn("MGR1");
    ASSERT_TRUE(user && mgr);
    // The session handle serves as a mark by which the statuses are told apart: 5, 6 and 7. An
    // assertion that fails in here leaves the lambda only, and the test goes on after the call.
    const auto post = [](const char* owner, uint32_t hSession) {
        CAcpScriptStatus* status = CAcpScriptStatus::Create(CAcp::MakeAcpHandle(4094, 1), hSession, "JOB.REX", owner,
                                                            "", 0, CAcpScriptStatus::RUNNING, 0, 0);
        ASSERT_TRUE(status);
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SCRSTATUSUPDATE>(status, 0u)));
    };
    ASSERT_TRUE(mgr->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    // Two things depend on this wait. The manager's subscription has been handled before the first
    // status is posted, and its request is taken out of the log, so that the next wait for the
    // same message finds the one of USE1.
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXXMGR_UPDATESCRSTATUS));
    post("USE1", 5); // before USE1 subscribed
    AcpReceived status;
    // Once the manager has status 5, it has been handed out. USE1 subscribes only after that,
    // which makes 5 a status from before its subscription.
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE, &status));

    ASSERT_TRUE(user->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    Posted asked;
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXXMGR_UPDATESCRSTATUS, &asked));
    EXPECT_EQ(asked.wParam, 4094u);
    EXPECT_NE(asked.lParam, 0);
    post("MGR1", 6);
    post("USE1", 7);
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE, &status));
    ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE, &status));
    ASSERT_TRUE(user->WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE, &status));
    // The first status USE1 gets must be 7. Status 5 was its own but came before it subscribed,
    // and 6 belongs to MGR1. Either of them, if sent, would have arrived earlier and been read
    // here instead.
    EXPECT_EQ(status.U32(24), 7u);
    // A client that is not logged on cannot subscribe.
    auto stranger = Tcpip();
    ASSERT_TRUE(stranger && stranger->ReadConnectReady() && stranger->Connect() == 1u);
    ASSERT_TRUE(stranger->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Script status subscription from a user not logged on ignored"); }));
    m_rexx.Settle();
    EXPECT_EQ(m_rexx.Log().Count(ACP_REXXMGR_UPDATESCRSTATUS), 0);
}

TEST_F(UserRequestTest, ScriptOperationsAndSessionShutDownsFollowTheScriptAuthority)
{
    Start();
    auto owner = LogOn("USE1");
    auto mgr = LogOn("MGR1");
    auto oper = LogOn("OPER1");
    ASSERT_TRUE(owner && mgr && oper);
    // The last argument is the console's owner, written in lower case while the user is USE1. The
    // owner must still be recognised, as the status notice and the halt below depend on it.
    auto console = std::make_shared<FakeSession>("JOBCONSOLE", 4, "", "use1");
    const uint32_t h = static_cast<uint32_t>(m_hostMgr->AddSession(console));
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*console, CAcpSessionStatus::kStarted));
    ASSERT_TRUE(owner->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE));
    ASSERT_TRUE(owner->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXXMGR_UPDATESCRSTATUS));
    // The script status names the console's session handle h. The same handle later addresses the
    // operations to the script, so both must refer to the same session.
    CAcpScriptStatus* status = CAcpScriptStatus::Create(CAcp::MakeAcpHandle(4094, 1), h, "JOB.REX", "USE1", "", 0,
                                                        CAcpScriptStatus::RUNNING, 0, 0);
    ASSERT_TRUE(status);
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SCRSTATUSUPDATE>(status, 0u)));
    ASSERT_TRUE(owner->WaitFor(ACP_MESSAGE_SCRSTATUSUPDATE));
    EXPECT_FALSE(oper->HasReceived(ACP_MESSAGE_SESSTATUSUPDATE));

    // The owner may halt its script; an operator may not.
    ASSERT_TRUE(owner->SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, h, 0x103)));
    Posted operation;
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_MESSAGE_SCRIPTOPERATION, &operation));
    EXPECT_EQ(operation.wParam, h);
    // The posted value is put together anew: the low part is the operation and the upper 16 bits
    // are the sender's handle. Of the client's 0x103 only the 3 goes on. For a user with handle
    // 0x12 the result would be 0x00120003.
    EXPECT_EQ(static_cast<uint32_t>(operation.lParam), (HandleOf("USE1") << 16) | 3u);
    // The operator's refusals name only sessions its list shows: another
    // user's console and a session of a class it lacks are dropped as a
    // session never seen is, so the first refusal it gets names the public
    // session it sent last.
    auto prod = std::make_shared<FakeSession>("PRODSYS", 3, "Prod");
    auto pub = std::make_shared<FakeSession>("PUBLIC", 3, "<none>");
    const uint32_t hProd = static_cast<uint32_t>(m_hostMgr->AddSession(prod));
    const uint32_t hPub = static_cast<uint32_t>(m_hostMgr->AddSession(pub));
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*prod, CAcpSessionStatus::kStarted));
    ASSERT_TRUE(m_hostMgr->SessionStatusNotify(*pub, CAcpSessionStatus::kStarted));
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_SESSTATUSUPDATE));
    // All three sessions must be on the operator's record before it sends its operations, the two
    // hidden ones included. Otherwise they might be dropped merely because they are not known yet,
    // and the test would prove nothing about authority.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("OPER1")->GetSessionInfoCount() == 3; }));
    for (uint32_t hidden : {h, hProd})
        ASSERT_TRUE(oper->SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, hidden, 3)));
    ASSERT_TRUE(oper->SendRaw(Immediate(ACP_MESSAGE_SCRIPTOPERATION, hPub, 3)));
    std::string text;
    ASSERT_TRUE(WaitForCatalogue(*oper, 31604, &text));
    EXPECT_EQ(text, "PUBLIC");
    // None of the operator's three operations may have reached the script manager, neither the two
    // dropped silently nor the one refused with a message.
    EXPECT_EQ(m_rexx.Log().Count(ACP_MESSAGE_SCRIPTOPERATION), 0);
    // Those two end first: the script manager hears of each.
    for (uint32_t ended : {hProd, hPub})
        ASSERT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_MESSAGE_SHUTSESSIONNOTIFY, 0, static_cast<intptr_t>(ended)));
    // Reading both notices here also clears them out of the manager's way. The next shutdown
    // notice it receives is then the one for the console, as the loop further down expects.
    for (uint32_t ended : {hProd, hPub}) {
        AcpReceived notice;
        ASSERT_TRUE(mgr->WaitFor(ACP_MESSAGE_SHUTSESSIONNOTIFY, &notice));
        EXPECT_EQ(notice.lparam, ended);
    }
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("USE1")->GetSessionInfoCount() == 1; }));
    m_hostMgr->RemoveSession(prod.get());
    m_hostMgr->RemoveSession(pub.get());

    // The session ends: the owner and the script manager hear of it, then
    // everybody of a general notice (handle 0).
    ASSERT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_MESSAGE_SHUTSESSIONNOTIFY, 0, static_cast<intptr_t>(h)));
    // The general notice is posted last and so marks the end. A client whose first shutdown notice
    // has handle 0 was told of none of the sessions that ended before.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_MESSAGE_SHUTSESSIONNOTIFY, 0, 0));
    for (AcpTestClient* told : {owner.get(), mgr.get()}) {
        AcpReceived notice;
        ASSERT_TRUE(told->WaitFor(ACP_MESSAGE_SHUTSESSIONNOTIFY, &notice));
        EXPECT_EQ(notice.lparam, h);
    }
    AcpReceived notice;
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_SHUTSESSIONNOTIFY, &notice));
    EXPECT_EQ(notice.lparam, 0u);
    // The record goes with the session: USE1 had one entry left after the first two sessions
    // ended, and none after its console has ended too.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("USE1")->GetSessionInfoCount() == 0; }));
    m_hostMgr->RemoveSession(console.get());
}

TEST_F(UserRequestTest, ServerStatusGoesToTheAskingConnectionAndThenToSubscribers)
{
    Start();
    auto subscriber = LogOn("OPER1");
    auto other = LogOn("OPER2");
    ASSERT_TRUE(subscriber && other);
    ASSERT_TRUE(subscriber->SendRaw(Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, 4094, 1)));
    Posted asked;
    ASSERT_TRUE(m_app.Log().WaitFor(ACP_SVRAPP_UPDATESVRSTATUS, &asked));
    // The main thread answers that connection, then everybody subscribed.
    const std::array<uint32_t, CAcpSvrStatus::kAreas> values{1, 2, 3, 4, 1, 2, 3, 4};
    // The test plays the main thread and posts one status for each kind of target: the handle that
    // came with the request, 0 for all subscribers, and 12345, which no user has. The subscriber
    // gets the first two, and the third ends in a log line.
    for (intptr_t hUser : {asked.lParam, intptr_t{0}, intptr_t{12345}}) {
        CAcpBuf* status = CAcpSvrStatus::Create(static_cast<uint32_t>(asked.wParam), values);
        ASSERT_TRUE(status);
        ASSERT_TRUE(
            ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SVRSTATUSUPDATE>(status, static_cast<uint32_t>(hUser))));
    }
    for (int i = 0; i < 2; ++i) {
        AcpReceived status;
        ASSERT_TRUE(subscriber->WaitFor(ACP_MESSAGE_SVRSTATUSUPDATE, &status));
        // The size follows from the layout: 24 bytes before the payload and eight values of 4
        // bytes, 24 + 32 = 56. The value at 24 + 12 is the fourth one, which was set to 4.
        ASSERT_EQ(status.image.size(), 56u);
        EXPECT_EQ(status.U32(24 + 12), 4u);
    }
    // The status for 12345 was posted last, so its log line also tells that the two before it have
    // been handled. Only then does it mean something that OPER2, who did not subscribe, has
    // received nothing.
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Connection of a server status request is gone"); }));
    EXPECT_FALSE(other->HasReceived(ACP_MESSAGE_SVRSTATUSUPDATE));
}

// The asking connection is named by its user's handle, which no later
// connection gets: an answer that comes after the connection went (the
// main thread may be slow) reaches nobody, not a connection that came since.
TEST_F(UserRequestTest, ServerStatusForAConnectionThatWentReachesNoLaterConnection)
{
    Start();
    auto subscriber = LogOn("OPER1");
    ASSERT_TRUE(subscriber);
    // The handle has to be read while OPER1 is still logged on, because it is looked up by the
    // user's name and there is no such user after the connection closes.
    const uint32_t hUser = HandleOf("OPER1");
    ASSERT_TRUE(subscriber->SendRaw(Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, 4094, 1)));
    Posted asked;
    ASSERT_TRUE(m_app.Log().WaitFor(ACP_SVRAPP_UPDATESVRSTATUS, &asked));
    EXPECT_EQ(asked.lParam, static_cast<intptr_t>(hUser));

    subscriber->Device().Close();
    ASSERT_TRUE(Eventually([&] { return !m_userMgr->FindUser("OPER1"); }));
    auto later = LogOn("OPER2");
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->SendRaw(Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(m_app.Log().WaitFor(ACP_SVRAPP_UPDATESVRSTATUS, &asked));
    // The later connection must have a different handle. If handles were used again, the late
    // answer for OPER1 would be delivered to OPER2, who has asked for the same kind of status.
    EXPECT_NE(asked.lParam, static_cast<intptr_t>(hUser));

    const std::array<uint32_t, CAcpSvrStatus::kAreas> values{1, 2, 3, 4, 1, 2, 3, 4};
    CAcpBuf* status = CAcpSvrStatus::Create(4094, values);
    ASSERT_TRUE(status);
    // Counts the line beforehand and waits for one more, so that an earlier line with the same
    // text cannot be taken for the one this late answer causes.
    const size_t goneBefore = m_log.Count("Connection of a server status request is gone");
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SVRSTATUSUPDATE>(status, hUser)));
    EXPECT_TRUE(Eventually([&] { return m_log.Count("Connection of a server status request is gone") > goneBefore; }));
    EXPECT_FALSE(later->HasReceived(ACP_MESSAGE_SVRSTATUSUPDATE));
}

// ---------------------------------------------------------------------------
// Users' requests

TEST_F(UserRequestTest, AUserWithoutLogoffAuthorityLogsItselfOffButNotAnother)
{
    Start();
    auto oper = LogOn("OPER1");
    auto victim = LogOn("OPER2");
    ASSERT_TRUE(oper && victim);
    // Operation 1 asks for a log-off; the message tests below use operation 5 in the same place.
    // The requesting user is OPER1 in both calls, so only the target decides whether the request
    // is allowed.
    const auto logoff = [&](uint32_t target) {
        const uint32_t targets[] = {target};
        return SendMessageObject(*oper, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 1,
                                                                        HandleOf("OPER1"), targets, "", 0, 0));
    };
    ASSERT_TRUE(logoff(HandleOf("OPER2")));
    std::string text;
    // The refusal goes to the user who asked and carries that user's own name. The target stays
    // logged on, which the user count of 2 confirms.
    ASSERT_TRUE(WaitForCatalogue(*oper, 8601, &text));
    EXPECT_EQ(text, "OPER1");
    EXPECT_EQ(CUserMgr::GetUserCount(), 2);

    // This plain pointer is good only while OPER1 is logged on. It is used for the last time when
    // the timer is seen, before the clock is moved and the user goes.
    CUser* self = m_userMgr->FindUser("OPER1");
    ASSERT_TRUE(logoff(HandleOf("OPER1")));
    ASSERT_TRUE(WaitForCatalogue(*oper, 8701));
    // The clock may be moved only after the warning timer exists. A timer set after the jump would
    // count its 15 seconds from the new time, and as nothing moves the clock again, the log-off
    // would not come.
    ASSERT_TRUE(Eventually([&] { return self->GetTimerId() != 0; }));
    m_clock.advance(std::chrono::seconds(15));
    EXPECT_TRUE(oper->WaitClosed());
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 1; }));
    EXPECT_TRUE(m_userMgr->FindUser("OPER2"));
}

TEST_F(UserRequestTest, AStopDuringADisconnectWarningDoesNotWaitForTheWarningToEnd)
{
    Start();
    auto oper = LogOn("OPER1");
    ASSERT_TRUE(oper);
    CUser* user = m_userMgr->FindUser("OPER1");
    // Starts the disconnect warning for this one user. The timer id shows that it is running, so
    // the general stop that follows is sure to arrive in the middle of it.
    ASSERT_TRUE(user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(Eventually([&] { return user->GetTimerId() != 0; }));
    // The warning's 15 s never pass on this clock: the stop ends anyway.
    ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0);
    EXPECT_TRUE(m_userQueue->waitEnded(20000));
    EXPECT_TRUE(m_log.Has("General system shutdown during the disconnect warning of userid: OPER1"));
}

TEST_F(UserRequestTest, AnAdministratorLogsOthersOffAndHearsOfEachCompletion)
{
    // With a warning time of 0 the log-offs finish at once. This test does not move the clock, so
    // with a warning the connections would stay open and the waits for their closing would fail.
    m_profile.m_nUserDisconnectWarningTimeout = 0;
    Start();
    auto admin = LogOn("ADMINISTRATOR");
    auto a = LogOn("OPER1");
    auto b = LogOn("OPER2");
    ASSERT_TRUE(admin && a && b);
    // The handle 4711, which no user has, stands between two real ones. It must neither keep OPER2
    // from being logged off nor bring a completion of its own, so two completions are awaited for
    // three targets.
    const uint32_t targets[] = {HandleOf("OPER1"), 4711, HandleOf("OPER2")};
    ASSERT_TRUE(SendMessageObject(*admin, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 1,
                                                                          HandleOf("ADMINISTRATOR"), targets, "", 0, 0)));
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(b->WaitClosed());
    for (int i = 0; i < 2; ++i) {
        AcpReceived done;
        ASSERT_TRUE(admin->WaitFor(ACP_RESPONSE_USEROPERATION, &done));
        EXPECT_EQ(done.U32(24), 1u);
    }
}

TEST_F(UserRequestTest, MessageToTwoUsersOfWhomOneIsNotLoggedOnReachesOne)
{
    Start();
    auto refused = Tcpip();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->ConnectAndLogin("OPER3", "wrong"), 5);
    auto from = LogOn("OPER1");
    auto to = LogOn("OPER2");
    ASSERT_TRUE(from && to);
    // The refused connection's handle, as its answer carries it: no user
    // holds it.
    const auto answer = std::find_if(refused->Received().begin(), refused->Received().end(),
                                     [](const AcpReceived& m) { return m.msgid == ACP_RESPONSE_LOGINCLIENT; });
    ASSERT_NE(answer, refused->Received().end());
    // The server gave the refused connection a handle, which its login answer carries at byte 32.
    // Using it as a target tests a handle that was really given out, not a made-up one; 0 would
    // not do for that.
    const uint32_t notLoggedOn = answer->U32(32);
    ASSERT_NE(notLoggedOn, 0u);
    const uint32_t targets[] = {HandleOf("OPER2"), notLoggedOn};
    ASSERT_TRUE(SendMessageObject(*from, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5,
                                                                         HandleOf("OPER1"), targets, "Lunch?", 0, 0)));
    AcpReceived delivered;
    ASSERT_TRUE(to->WaitFor(ACP_RESPONSE_USEROPERATION, &delivered));
    Rebuilt r(delivered.image);
    ASSERT_TRUE(r.buf);
    EXPECT_EQ(r.As<CAcpUserOperationResponse>()->GetSendMessageText(), "Lunch?");
    EXPECT_EQ(r.As<CAcpUserOperationResponse>()->GetRequestingUser(), HandleOf("OPER1"));
    std::string text;
    ASSERT_TRUE(WaitForCatalogue(*from, 8801, &text));
    // The sender is told how many users were reached, not how many it named: one of the two
    // targets.
    EXPECT_EQ(text, "1 user(s) on server TESTSRV.");
    EXPECT_FALSE(refused->HasReceived(ACP_RESPONSE_USEROPERATION));
}

TEST_F(UserRequestTest, ATargetNamedAThousandTimesGetsOneMessageAndUnknownTargetsStopAtTheUsersListed)
{
    Start();
    auto from = LogOn("OPER1");
    auto to = LogOn("OPER2");
    ASSERT_TRUE(from && to);
    // OPER2 a thousand times, then 3,000 handles nobody has, then OPER2 again.
    std::vector<uint32_t> targets(1000, HandleOf("OPER2"));
    // Makes 4,001 targets in all with the thousand before and the one after. The single message to
    // OPER2 must depend neither on the repeated handle nor on the unknown ones in between.
    for (uint32_t h = 0x00A00000; h < 0x00A00000 + 3000; ++h)
        targets.push_back(h);
    targets.push_back(HandleOf("OPER2"));
    ASSERT_TRUE(SendMessageObject(*from, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5,
                                                                         HandleOf("OPER1"), targets, "Once", 0, 0)));
    std::string text;
    ASSERT_TRUE(WaitForCatalogue(*from, 8801, &text));
    EXPECT_EQ(text, "1 user(s) on server TESTSRV.");
    // A second message goes to OPER2 behind everything the first sent it.
    const uint32_t once[] = {HandleOf("OPER2")};
    ASSERT_TRUE(SendMessageObject(*from, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 4), 5,
                                                                         HandleOf("OPER1"), once, "Twice", 0, 0)));
    std::vector<std::string> texts;
    // Collects what OPER2 gets until the second message shows up. As that one comes behind the
    // deliveries of the first, every extra copy of "Once" would be in the list by then. The test
    // for an empty list must come first because back() needs an element.
    while (texts.empty() || texts.back() != "Twice") {
        AcpReceived delivered;
        ASSERT_TRUE(to->WaitFor(ACP_RESPONSE_USEROPERATION, &delivered));
        Rebuilt r(delivered.image);
        ASSERT_TRUE(r.buf);
        texts.push_back(r.As<CAcpUserOperationResponse>()->GetSendMessageText());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Once", "Twice"}));
    // Of the unknown handles no more are looked up than users are listed.
    EXPECT_LE(m_log.Count("Target user not found for handle"), 2u);
}

// ---------------------------------------------------------------------------
// Configuration files

class ConfigFileTest : public UserRequestTest {
protected:
    // The directories are pointed at a temporary folder before any file name is asked for, so the
    // tests do not touch the files of a real installation. Both files are written here and thus
    // exist before a test starts the server.
    void SetUp() override
    {
        UserRequestTest::SetUp();
        m_folder = kvn_test::MakeTempFolder();
        CUserCfg::SetDirectories(m_folder);
        CSysCfg::SetDirectories(m_folder, m_folder);
        m_userFile = ConfigFileOfKind(ACP_FILE_USERCFG);
        ASSERT_TRUE(kvn::SaveUserConfigFile(m_userFile, m_users).ok());
        ASSERT_TRUE(kvn::SaveServerConfigFile(ConfigFileOfKind(ACP_FILE_SYSCFG), m_sys).ok());
    }

    void TearDown() override
    {
        // The base class is torn down first and the folder is deleted after it, so that nothing
        // which still uses the files loses them while it is being ended.
        UserRequestTest::TearDown();
        std::filesystem::remove_all(m_folder);
    }

    // The paths in the request are the client's own and do not decide which file is sent; the kind
    // does. The handle is read before the request is passed on, because the object is not to be
    // touched after it has been handed over.
    static bool Fetch(AcpTestClient& client, uint32_t kind, uint32_t* hAcp = nullptr)
    {
        CAcpFileRequest* request =
            CAcpFileRequest::Create(CAcp::MakeAcpHandle(4094, client.NextRequestHandle()), kind, "C:\\any\\kvuser.dat",
                                    "C:\\temp\\kvuser.dat");
        if (hAcp && request)
            *hAcp = request->hAcp;
        return SendMessageObject(client, request);
    }

    // The client sends back the file at local (status 2).
    static bool Return(AcpTestClient& client, uint32_t kind, const std::string& local)
    {
        // The response names /etc/passwd as its destination on purpose. The server has to choose
        // the file to write by its kind and pay no attention to this name.
        return SendMessageObject(client, CAcpFileResponse::Create(CAcp::MakeAcpHandle(4094, 9), kind, 0,
                                                                  "C:\\temp\\kvuser.dat", "/etc/passwd", "",
                                                                  ACP_FILEMODE_READ_SOURCE, ACP_FILEMODE_WRITE_DEST,
                                                                  local));
    }

    std::string m_folder;
    std::string m_userFile;
};

TEST_F(ConfigFileTest, TheSecondEditorGetsSixOncePerPairAndAnOldClientSeven)
{
    Start();
    auto first = LogOn("CFG1");
    auto second = LogOn("CFG2");
    // The second argument makes this a client of an older version. CFG3 is refused for that
    // reason, while OPER1 is refused without it.
    auto old = LogOn("CFG3", 15);
    auto plain = LogOn("OPER1");
    ASSERT_TRUE(first && second && old && plain);

    // The first editor fetches both files.
    for (uint32_t kind : {ACP_FILE_USERCFG, ACP_FILE_SYSCFG}) {
        ASSERT_TRUE(Fetch(*first, kind));
        AcpReceived granted;
        ASSERT_TRUE(first->WaitFor(ACP_RESPONSE_FILETRANSFER, &granted));
        EXPECT_EQ(granted.U32(24), ACP_FILE_FOLLOWS);
        EXPECT_GT(granted.U32(36), 0u); // the file's length
    }
    // The state shows that the server counts CFG1 as editing. The requests of the other users are
    // sent after this, so they meet files that are already locked.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("CFG1")->GetClientState() == KV_EDITINGSERVERCONFIG; }));

    // The pair of requests of the second editor: one refusal reaches it.
    uint32_t third = 0;
    ASSERT_TRUE(Fetch(*second, ACP_FILE_USERCFG));
    ASSERT_TRUE(Fetch(*second, ACP_FILE_SYSCFG));
    // Three requests bring two refusals. The first two form a pair, one for each file, and get one
    // answer. The third begins a new pair and is answered again, so its handle is kept to
    // recognise that second refusal.
    ASSERT_TRUE(Fetch(*second, ACP_FILE_USERCFG, &third));
    AcpReceived refusal;
    ASSERT_TRUE(second->WaitFor(ACP_RESPONSE_FILETRANSFER, &refusal));
    EXPECT_EQ(refusal.U32(24), ACP_FILE_LOCKED);
    Rebuilt r(refusal.image);
    ASSERT_TRUE(r.buf);
    EXPECT_EQ(r.As<CAcpFileResponse>()->GetReasonText(), "CFG1");
    ASSERT_TRUE(second->WaitFor(ACP_RESPONSE_FILETRANSFER, &refusal));
    // Had the request for the system file been answered as well, its refusal would have come
    // second, with a different handle. Finding the third request's handle here proves that the
    // pair was answered once.
    EXPECT_EQ(refusal.hAcp, third);

    // CFG1 still holds the lock, yet these two get a refusal and not the answer for a locked file.
    // Whether a client may edit at all thus counts before the question of who holds the lock.
    for (AcpTestClient* refused : {old.get(), plain.get()}) {
        ASSERT_TRUE(Fetch(*refused, ACP_FILE_SYSCFG));
        AcpReceived seven;
        ASSERT_TRUE(refused->WaitFor(ACP_RESPONSE_FILETRANSFER, &seven));
        EXPECT_EQ(seven.U32(24), ACP_FILE_REFUSED);
    }
}

TEST_F(ConfigFileTest, AReturnedFileIsWrittenOnlyFromTheLockHolderAndOnlyWhenItLoads)
{
    Start();
    auto holder = LogOn("CFG1");
    auto other = LogOn("CFG2");
    ASSERT_TRUE(holder && other);
    const std::string before = FileBytes(m_userFile);

    // A changed user file, made where the client keeps its copy.
    CUserCfg edited;
    edited.AddGroup(Group("OPERATORS", false));
    edited.AddUser(User("NEWUSER", "pw", "OPERATORS"));
    const std::string local = m_folder + "/client-copy.dat";
    ASSERT_TRUE(kvn::SaveUserConfigFile(local, edited).ok());
    const std::string garbage = m_folder + "/garbage.dat";
    std::ofstream(garbage) << "not a configuration";

    ASSERT_TRUE(Fetch(*holder, ACP_FILE_USERCFG));
    ASSERT_TRUE(holder->WaitFor(ACP_RESPONSE_FILETRANSFER));
    // This is a file that loads, sent by a user who lacks the lock. The missing lock is then the
    // one reason for turning it down, as the bad content is the one reason in the next step.
    ASSERT_TRUE(Return(*other, ACP_FILE_USERCFG, local));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("who does not hold its lock, not written"); }));
    EXPECT_EQ(FileBytes(m_userFile), before);

    ASSERT_TRUE(Return(*holder, ACP_FILE_USERCFG, garbage));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("does not load and is refused"); }));
    EXPECT_EQ(FileBytes(m_userFile), before);
    // The refused copy is removed right after its log line.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(m_userFile + ".new"); }));
    // The lock went with the refused file: fetch again and send a good one.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser("CFG1")->GetClientState() == KV_LOGINRESPONDED_NODIALBACK; }));
    // CFG1 has to fetch the file again to get a new lock, as the refused return ended the first
    // one. Without this step even the good file would be turned down.
    ASSERT_TRUE(Fetch(*holder, ACP_FILE_USERCFG));
    ASSERT_TRUE(holder->WaitFor(ACP_RESPONSE_FILETRANSFER));
    ASSERT_TRUE(Return(*holder, ACP_FILE_USERCFG, local));
    // The server's file must end up equal, byte for byte, to the copy the client sent. The
    // comparison is repeated because the file is written some time after the transfer has been
    // sent.
    EXPECT_TRUE(Eventually([&] { return FileBytes(m_userFile) == FileBytes(local); }));
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd")); // the named destination was never the target
}

// An administrator returns the user file with a user added and another
// removed; the users are not reloaded yet. A user's password change at its
// logon then changes that user's record in the file as it is on disk: the
// administrator's edit stays. The removed user's change is refused with
// 32615 and the file is kept; so is a change while the file is damaged.
TEST_F(ConfigFileTest, APasswordChangeAtLogonKeepsAReturnedFilesEdit)
{
    Start();
    auto admin = LogOn("CFG1");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(Fetch(*admin, ACP_FILE_USERCFG));
    ASSERT_TRUE(admin->WaitFor(ACP_RESPONSE_FILETRANSFER));
    kvn::ConfigLoadResult fetched = kvn::LoadUserConfigFile(m_userFile);
    // The cast gives null both when nothing was loaded and when something other than a user
    // configuration was, so one check covers both. The object belongs to fetched, which must
    // therefore live as long as edited is used.
    auto* edited = dynamic_cast<CUserCfg*>(fetched.root.get());
    ASSERT_TRUE(edited);
    edited->AddUser(User("EDITKEPT", "ek-pw", "OPERATORS"));
    // This relies on OPER2 being in the file. FindUserById returns a negative index for an unknown
    // user, and begin() plus such an index would not be a valid position to erase.
    edited->m_arrUsers.erase(edited->m_arrUsers.begin() + edited->FindUserById("OPER2"));
    const std::string local = m_folder + "/client-copy.dat";
    ASSERT_TRUE(kvn::SaveUserConfigFile(local, *edited).ok());
    ASSERT_TRUE(Return(*admin, ACP_FILE_USERCFG, local));
    ASSERT_TRUE(Eventually([&] { return FileBytes(m_userFile) == FileBytes(local); }));

    // The file's users as id=password, or why it could not be read.
    const auto onDisk = [this](const std::string& id) {
        // Loads the file anew at each call, so the test sees what is on disk at that moment. The
        // two texts in angle brackets make a failed comparison tell a missing user from an
        // unreadable file.
        const kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(m_userFile);
        const auto* users = dynamic_cast<const CUserCfg*>(loaded.root.get());
        if (!users)
            return std::string("<unreadable>");
        const int index = users->FindUserById(id);
        return index < 0 ? std::string("<none>") : users->m_arrUsers[static_cast<size_t>(index)].m_strPassword;
    };
    // Looks at the users held in memory, which still include OPER2 and lack EDITKEPT, because the
    // returned file has not been loaded into them.
    const auto inMemory = [this](const std::string& id) {
        const int index = m_users.FindUserById(id);
        return index < 0 ? std::string("<none>") : m_users.m_arrUsers[static_cast<size_t>(index)].m_strPassword;
    };
    // A logon of id with a new password: the code of the answer; message
    // and text: the change's outcome (32616 or 32615) and its text.
    const auto changeAtLogon = [this](const std::string& id, uint32_t& message, std::string& text) {
        auto client = Tcpip();
        // The negative results are this helper's own and stand for steps that failed: -1 for the
        // connection, -2 for an outcome message that did not come. They cannot be mistaken for the
        // 1 that the tests expect.
        if (!client || !client->ReadConnectReady() || client->Connect(18) != 1)
            return -1;
        const int code = LoginWithNewPassword(*client, id, "secret", "fresh-pw");
        // Sets message to 0 first so that the outcome of an earlier call does not end the loop at
        // once. Other notices that arrive in between are read and skipped until one of the two
        // outcomes is found.
        for (message = 0; message != 32615 && message != 32616;) {
            AcpReceived m;
            if (!client->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &m))
                return -2;
            message = m.U32(24);
            text = std::string(m.image.begin() + 28, m.image.end());
            // The text follows the message number, 24 + 4 = 28, and is cut at its first zero byte.
            // Without a zero byte find returns npos, the largest value, and min keeps the full
            // length.
            text.resize(std::min(text.size(), text.find('\0')));
        }
        return code;
    };

    uint32_t outcome = 0;
    std::string text;
    EXPECT_EQ(changeAtLogon("OPER1", outcome, text), 1);
    EXPECT_EQ(outcome, 32616u);
    EXPECT_EQ(text, "KVN");
    EXPECT_EQ(onDisk("OPER1"), "fresh-pw");
    EXPECT_EQ(onDisk("EDITKEPT"), "ek-pw");
    EXPECT_EQ(onDisk("OPER2"), "<none>");
    EXPECT_EQ(inMemory("OPER1"), "fresh-pw");

    const std::string kept = FileBytes(m_userFile);
    // The logon itself succeeds with code 1, because OPER2 is still among the users in memory.
    // Only the change of password is refused, and the old one stays valid.
    EXPECT_EQ(changeAtLogon("OPER2", outcome, text), 1);
    EXPECT_EQ(outcome, 32615u);
    EXPECT_EQ(text, "user no longer in the user file");
    EXPECT_EQ(FileBytes(m_userFile), kept);
    EXPECT_EQ(inMemory("OPER2"), "secret");

    // The temporary stream is closed at the end of this statement, so the damaged content is
    // complete on disk before the next logon begins. The failed change must leave it as it is and
    // not replace it with the users in memory.
    std::ofstream(m_userFile, std::ios::trunc) << "damaged";
    EXPECT_EQ(changeAtLogon("OPER3", outcome, text), 1);
    EXPECT_EQ(outcome, 32615u);
    EXPECT_EQ(text, "user file unreadable");
    EXPECT_EQ(FileBytes(m_userFile), "damaged");
    EXPECT_EQ(inMemory("OPER3"), "secret");
    // The new password was used in three logons, one successful change and two refused ones. It
    // must not appear in the log in any of these cases.
    EXPECT_FALSE(m_log.Has("fresh-pw"));
}

// ---------------------------------------------------------------------------
// Scripts

TEST(ScriptStartSplit, NameAndParameters)
{
    struct Case {
        const char* text;
        const char* name;
        const char* parameters;
    };
    // A quoted name may contain blanks, and the closing quote ends it. A name without an extension
    // gets .rex, while job.cmd keeps its own. With the closing quote missing, the opening one is
    // dropped and the first blank ends the name: unclosed.rex with the parameter name.
    const Case cases[] = {
        {"\"my script\" one two", "my script.rex", "one two"},
        {"job.cmd parm", "job.cmd", "parm"},
        {"lone", "lone.rex", ""},
        {"  spaced  ", "spaced.rex", ""},
        {"\"unclosed name", "unclosed.rex", "name"},
        {"\"quoted\"", "quoted.rex", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string name;
        std::string parameters;
        SplitScriptText(c.text, name, parameters);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(parameters, c.parameters);
    }
}

TEST_F(UserRequestTest, AScriptStartIsPostedToTheRexxManagerOnlyWithAuthorityAManagerAndABareName)
{
    Start();
    auto user = LogOn("USE1");
    auto plain = LogOn("PLAIN1");
    ASSERT_TRUE(user && plain);
    const auto start = [](AcpTestClient& client, const char* text) {
        return SendMessageObject(client, CAcpScriptRequest::Create(CAcp::MakeAcpHandle(4094, 5), text));
    };
    // No REXX manager in this server yet.
    ASSERT_TRUE(start(*user, "\"my script\" one two"));
    ASSERT_TRUE(WaitForCatalogue(*user, 31602));

    // With this state the server takes script starts, so the refusals that follow come from the
    // user's authority and from the name, no longer from the missing manager.
    SetRexxMgrState(3);
    ASSERT_TRUE(start(*plain, "job"));
    ASSERT_TRUE(WaitForCatalogue(*plain, 31603));
    // USE1 may start scripts, so the path in the name is the reason for this refusal. The answer
    // has the same number as the one for missing authority and returns the text as it was sent.
    ASSERT_TRUE(start(*user, "../../bin/evil one"));
    std::string text;
    ASSERT_TRUE(WaitForCatalogue(*user, 31603, &text));
    EXPECT_EQ(text, "../../bin/evil one");
    ASSERT_TRUE(start(*user, "\"my script\" one two"));
    Posted started;
    // The start reaches the manager as script name, parameters and requesting user. The name has
    // been split and completed by then: "my script" one two becomes my script.rex with the
    // parameters one two.
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXXMGR_STARTSCRIPT, &started));
    EXPECT_EQ(started.text, "my script.rex|one two|USE1");
    // One start was read just now and none may be left. The requests refused before it were thus
    // not passed to the manager.
    EXPECT_EQ(m_rexx.Log().Count(ACP_REXXMGR_STARTSCRIPT), 0);

    // A manager in this state counts as no manager at all: a user with authority and a plain
    // script name gets the same message, 31602, as before the manager was there.
    SetRexxMgrState(6); // the manager's error state
    ASSERT_TRUE(start(*user, "job"));
    ASSERT_TRUE(WaitForCatalogue(*user, 31602));
}

} // namespace
