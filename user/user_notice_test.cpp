// What others send a user who reads slowly waits in a bound of its own and
// never has the user's connection closed: a user without authority floods
// the administrator with message boxes, a script broadcasts to everyone;
// beyond the bound the flooder's answer counts the administrator as not
// reached, the script's message is dropped for it with one line and its
// prompt is answered at once, while a user who reads is served throughout.
// Once the administrator reads, it has every message counted as reached.
#include "user/user_request_fixture.h"

#include "device/device_tcpip.h"
#include "svrcom/client_comm_handler.h"

using namespace usertest;

namespace {

constexpr int32_t kBoundKb = 256;
constexpr size_t kBound = size_t{kBoundKb} * 1024;
constexpr size_t kNotices = NoticeLimits{}.count;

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
    // not reached (the flood stops at 300 either way; 32 of these texts stay
    // well below the connection's bound, 300 pass twice it).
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
    EXPECT_GE(reached, static_cast<int>(kNotices));
    EXPECT_TRUE(m_log.Has("Unable to send message from user: OPER1 to user: ADMINISTRATOR"));
    ASSERT_NO_FATAL_FAILURE(ExpectAdministratorServed());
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

TEST_F(NoticeTest, AScriptBroadcastingToAUserWhoDoesNotReadDropsItsMessagesForThatUserOnlyAndItsPromptIsAnsweredAtOnce)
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

    // A prompt for the administrator alone finds nobody to take it.
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "ADMINISTRATOR"));
    uint32_t kind = 0;
    std::string text;
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(kind, ACP_PROMPT_NOUSER);
    EXPECT_EQ(m_userMgr->GetPendingPromptCount(), 0u);
    // One to all responders goes to the reader, who answers it.
    uint32_t hAcp = 0;
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_ALL_RESPONDERS, "", &hAcp));
    ASSERT_TRUE(reader->WaitFor(ACP_REQUEST_KVNPROMPT));
    ASSERT_TRUE(Answer(*reader, hAcp, "Yes"));
    ASSERT_TRUE(ScriptAnswer(kind, text));
    EXPECT_EQ(text, "Yes");
    ExpectAdministratorServed();
}

} // namespace
