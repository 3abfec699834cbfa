// What others send a user who reads slowly waits in a bound of its own and
// never has the user's connection closed: a user without authority floods
// the administrator with message boxes, a script broadcasts to everyone;
// beyond the bound the flooder's answer counts the administrator as not
// reached and the script's message is dropped for it with one line, while a
// user who reads is served throughout.
// Once the administrator reads, it has every message counted as reached.
// One sender holds a quarter of the room at most, and scripts' prompts and
// the server's own notices have rooms of their own: a flood from one user
// leaves the others, the scripts' prompts and the server's notices theirs.
#include "user/user_request_fixture.h"

#include "device/device_tcpip.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"

using namespace usertest;

namespace {

constexpr int32_t kBoundKb = 256;
constexpr size_t kBound = size_t{kBoundKb} * 1024;
constexpr size_t kNotices = NoticeLimits{}.count;
// What one sender may hold of a connection's room.
constexpr size_t kShare = NoticeLimits{}.count / NoticeLimits{}.senderShare;

class NoticeTest : public UserRequestTest {
protected:
    void SetUp() override
    {
        UserRequestTest::SetUp();
        // Small enough that, without the notices' bound, a flood takes the
        // connection past twice it within a few dozen messages.
        m_profile.m_nMaxClientSendQueueKb = kBoundKb;
    }

    // The administrator logged on, reading nothing from here on: its
    // connection's socket takes little before the queue fills.
    std::unique_ptr<AcpTestClient> SlowAdministrator()
    {
        auto admin = LogOn("ADMINISTRATOR");
        if (!admin)
            return nullptr;
        m_admin = CClientCommHandler::FromParam(m_userMgr->FindUser("ADMINISTRATOR")->GetHandlerParam());
        const int size = 16 * 1024;
        ::setsockopt(dynamic_cast<CDeviceTcpip*>(m_admin->GetDevice())->GetSocket().Fd(), SOL_SOCKET, SO_SNDBUF,
                     &size, sizeof size);
        return admin;
    }

    // Whatever happened, the administrator's connection is as it was (its
    // handler is looked at only while it has not been closed).
    void ExpectAdministratorServed()
    {
        ASSERT_FALSE(m_log.Has(") closed: "));
        ASSERT_NE(m_userMgr->FindUser("ADMINISTRATOR"), nullptr);
        EXPECT_FALSE(m_log.Has("Reading from 127.0.0.1 waits"));
        EXPECT_LE(m_admin->GetNoticeCount(), kNotices);
        EXPECT_LT(m_admin->GetSendQueueBytes(), kBound);
    }

    CClientCommHandler* m_admin = nullptr;
};

TEST_F(NoticeTest, MessagesFloodingAUserWhoDoesNotReadAreRefusedBeyondItsBoundAndItStaysConnected)
{
    Start();
    auto admin = SlowAdministrator();
    auto flooder = LogOn("OPER1");
    ASSERT_TRUE(admin && flooder);
    const uint32_t targets[] = {HandleOf("ADMINISTRATOR")};
    // Requests paced by their answers until one counts the administrator as
    // not reached (the flood stops at 300 either way; the flooder's share of
    // these texts stays well below the connection's bound, 300 pass twice
    // it).
    int reached = 0;
    int refused = 0;
    for (int i = 0; i < 300 && refused == 0; ++i) {
        ASSERT_TRUE(SendMessageObject(*flooder, CAcpUserOperationRequest::Create(
                                                    CAcp::MakeAcpHandle(4094, 3), 5, HandleOf("OPER1"), targets,
                                                    std::string(4000, 'M'), 0, 0)));
        std::string text;
        ASSERT_TRUE(WaitForCatalogue(*flooder, 8801, &text));
        if (text == "1 user(s) on server TESTSRV.")
            ++reached;
        else if (text == "0 user(s) on server TESTSRV.")
            ++refused;
        else
            FAIL() << text;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GE(reached, static_cast<int>(kShare));
    EXPECT_TRUE(m_log.Has("Unable to send message from user: OPER1 to user: ADMINISTRATOR"));
    ASSERT_NO_FATAL_FAILURE(ExpectAdministratorServed());
    EXPECT_LE(m_admin->GetNoticeCount(), kShare);
    const std::string sender = m_userMgr->FindUser("OPER1")->NoticeSenderKey();
    EXPECT_EQ(m_userMgr->NoticeSenders().Queued(sender), m_admin->GetNoticeCount());

    // Once it reads, the administrator has every message that reached it,
    // and the room they took is free again.
    for (int i = 0; i < reached; ++i) {
        AcpReceived delivered;
        ASSERT_TRUE(admin->WaitFor(ACP_RESPONSE_USEROPERATION, &delivered)) << i;
        Rebuilt r(delivered.image);
        ASSERT_TRUE(r.buf);
        EXPECT_EQ(r.As<CAcpUserOperationResponse>()->GetSendMessageText().size(), 4000u);
    }
    EXPECT_TRUE(Eventually([&] { return m_admin->GetNoticeCount() == 0; }));
    EXPECT_EQ(m_userMgr->NoticeSenders().Queued(sender), 0u);
    // A message to itself is the flooder's own answer, outside the bound.
    const uint32_t self[] = {HandleOf("OPER1")};
    ASSERT_TRUE(SendMessageObject(*flooder, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5,
                                                                            HandleOf("OPER1"), self, "Me", 0, 0)));
    ASSERT_TRUE(flooder->WaitFor(ACP_RESPONSE_USEROPERATION));
    std::string text;
    ASSERT_TRUE(WaitForCatalogue(*flooder, 8801, &text));
    EXPECT_EQ(text, "1 user(s) on server TESTSRV.");
}

TEST_F(NoticeTest, AScriptBroadcastingToAUserWhoDoesNotReadDropsItsMessagesForThatUserOnlyAndItsPromptStillReachesIt)
{
    Start();
    auto admin = SlowAdministrator();
    auto reader = LogOn("OPER2");
    ASSERT_TRUE(admin && reader);
    // Each message goes to everyone; the reader reads each before the next.
    // 32 of them stay well below the connection's bound, 300 pass twice it
    // (the text is near the most the users manager's pool takes).
    const int messages = 300;
    for (int i = 0; i < messages; ++i) {
        CAcpKvnMessage* message = CAcpKvnMessage::Create(CAcpKvnMessage::TO_ALL, std::string(1800, 'B'), 0,
                                                         "SCRIPT1", "", ACP_HSESSION_MAIN, ScriptThread());
        ASSERT_TRUE(message);
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_KVNMSG>(message, 0u)));
        Posted notify;
        ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXX_KVNMSGNOTIFY, &notify));
        EXPECT_EQ(notify.wParam, 1u) << i;
        ASSERT_TRUE(reader->WaitFor(ACP_MESSAGE_KVNMSG)) << i;
    }
    EXPECT_TRUE(m_log.Has("Script message not sent to user ADMINISTRATOR"));
    EXPECT_FALSE(m_log.Has("Script message not sent to user OPER2"));
    ASSERT_NO_FATAL_FAILURE(ExpectAdministratorServed());

    // A prompt for the administrator alone waits in a room of its own,
    // which the script's messages have not taken.
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "ADMINISTRATOR"));
    // It is put to the administrator (waiting in that room, or already in
    // the socket when the socket had room) and kept as pending.
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetPendingPromptCount() == 1u; }));
    EXPECT_LE(m_admin->GetNoticeCount(NoticeRoom::Prompts), 1u);
    EXPECT_FALSE(m_log.Has("Prompt not sent to user ADMINISTRATOR"));
    uint32_t kind = 0;
    std::string text;
    // One to all responders goes to the reader, who answers it.
    uint32_t hAcp = 0;
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_ALL_RESPONDERS, "", &hAcp));
    ASSERT_TRUE(reader->WaitFor(ACP_REQUEST_KVNPROMPT));
    ASSERT_TRUE(Answer(*reader, hAcp, "Yes"));
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(text, "Yes");
    ExpectAdministratorServed();
}

// The flood: one user sends the administrator, whose client does not
// read (small socket buffers at both ends), 32,000-byte message boxes until
// one is refused. The flooder holds a quarter of the administrator's room:
// a second user's message box still reaches it, a script's broadcast too,
// and a script's prompt and the server's own notice wait in rooms of their
// own, each a quarter of its room per script owner.
TEST_F(NoticeTest, OneSenderHoldsAShareAndPromptsAndServerNoticesHaveRoomsOfTheirOwn)
{
    // The connection's own send bound as it is by default: far above the
    // rooms, which alone decide here.
    m_profile.m_nMaxClientSendQueueKb = 8192;
    Start();
    auto admin = SlowAdministrator();
    auto flooder = LogOn("OPER1");
    auto second = LogOn("OPER2");
    ASSERT_TRUE(admin && flooder && second);
    const int size = 16 * 1024;
    ::setsockopt(dynamic_cast<CDeviceTcpip*>(&admin->Device())->GetSocket().Fd(), SOL_SOCKET, SO_RCVBUF, &size,
                 sizeof size);
    const uint32_t targets[] = {HandleOf("ADMINISTRATOR")};
    const auto sendBox = [&](AcpTestClient& from, const char* id, std::string& answer) {
        return SendMessageObject(from, CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5, HandleOf(id),
                                                                       targets, std::string(32000, 'M'), 0, 0)) &&
               WaitForCatalogue(from, 8801, &answer);
    };
    int reached = 0;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(sendBox(*flooder, "OPER1", text));
        if (text != "1 user(s) on server TESTSRV.")
            break;
        ++reached;
    }
    ASSERT_EQ(text, "0 user(s) on server TESTSRV.");
    EXPECT_GE(reached, static_cast<int>(kShare));
    // The share at most waits (the socket may have taken one of them).
    EXPECT_LE(m_admin->GetNoticeCount(), kShare);
    EXPECT_TRUE(m_log.Has("Unable to send message from user: OPER1 to user: ADMINISTRATOR"));

    // The second sender has its room.
    ASSERT_TRUE(sendBox(*second, "OPER2", text));
    EXPECT_EQ(text, "1 user(s) on server TESTSRV.");
    // So has a script's broadcast, its owner a sender of its own.
    CAcpKvnMessage* message = CAcpKvnMessage::Create(CAcpKvnMessage::TO_ALL, "Broadcast", 0, "SCRIPT1", "AUTO1",
                                                     ACP_HSESSION_MAIN, ScriptThread());
    ASSERT_TRUE(message);
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_KVNMSG>(message, 0u)));
    Posted notify;
    ASSERT_TRUE(m_rexx.Log().WaitFor(ACP_REXX_KVNMSGNOTIFY, &notify));
    EXPECT_EQ(notify.wParam, 1u);
    EXPECT_FALSE(m_log.Has("Script message not sent to user ADMINISTRATOR"));
    // Both wait beside the flooder's share (the socket may have taken one
    // of the waiting notices meanwhile).
    EXPECT_LE(m_admin->GetNoticeCount(), kShare + 2);

    // A prompt for the administrator is put to it, in the prompts' room,
    // where one script owner holds a quarter: two of this script's wait,
    // the third is answered at once.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "ADMINISTRATOR"));
        EXPECT_TRUE(Eventually([&] { return m_admin->GetNoticeCount(NoticeRoom::Prompts) == size_t(i) + 1; })) << i;
    }
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetPendingPromptCount() == 2u; }));
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "ADMINISTRATOR"));
    uint32_t kind = 0;
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_NOUSER);
    EXPECT_TRUE(m_log.Has("Prompt not sent to user ADMINISTRATOR (handle"));
    // The server's own notice to the responders waits in the server's room.
    ASSERT_TRUE(::LogServerMessageEx(8801, KV_HACP_APPLICATION, "SOMEONE"));
    EXPECT_TRUE(Eventually([&] { return m_admin->GetNoticeCount(NoticeRoom::Server) == 1; }));
    EXPECT_FALSE(m_log.Has("Log notice not sent to user ADMINISTRATOR"));
    EXPECT_FALSE(m_log.Has(") closed: "));
    EXPECT_NE(m_userMgr->FindUser("ADMINISTRATOR"), nullptr);
}

} // namespace

