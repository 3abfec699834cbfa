// The client's message names, destinations and catalogue messages: what is
// logged, what reaches the main thread, and what is dropped.
#include "client/client_catalogue.h"
#include "client/client_messages.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "basui/kvn_thread.h"
#include "basui/test_support.h"
#include "log/trace.h"
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kvn_test::LogCapture;

// The test thread plays the main thread (destination 1) with a queue of its
// own; messages are raised from another thread unless a test says otherwise.
class ClientMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterAcpMessages();
        RegisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
    }
    void TearDown() override
    {
        for (const kvn::Message& m : m_queue->takeRange(0, 0xFFFFFFFF))
            if (m.id == ACP_MESSAGE_LOGNOTIFYEX)
                reinterpret_cast<CAcpBuf*>(m.wParam)->Release();
        UnregisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
        SetClientClosing(false);
        SetClientMainThreadHandlers({});
        CKvnThread::SetAcpNameLookup(nullptr);
    }
    template <class F>
    auto OnOtherThread(F f)
    {
        decltype(f()) result{};
        std::thread([&] { result = f(); }).join();
        return result;
    }
    std::vector<kvn::Message> Received() { return m_queue->takeRange(0, 0xFFFFFFFF); }

    LogCapture m_log;
    kvn::AttachedQueue m_queue;
};

TEST_F(ClientMessages, NamesAreTheClientsOwn)
{
    EXPECT_EQ(GetAcpMessageNameCount(), 100u);
    EXPECT_STREQ(GetAcpMessageName(0x1C40), "ACP_CLIAPP_INITNOTIFY");
    EXPECT_STREQ(GetAcpMessageName(0x1C83), "ACP_CLIMGR_INITNOTIFY");
    EXPECT_STREQ(GetAcpMessageName(0x29C0), "ACP_MESSAGE_KVNMSG");
    for (uint32_t id : {0x2406u, 0x1C60u, 0x0u, 0x2A00u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        ASSERT_NE(GetAcpMessageName(id), nullptr);
        EXPECT_STREQ(GetAcpMessageName(id), "");
    }
    EXPECT_STREQ(CKvnThread::AcpMessageName(0x1C4B), "ACP_CLIAPP_MOVEWINDOW");
}

TEST_F(ClientMessages, MessageWithTextIsLoggedAndReachesTheMainThread)
{
    const uint32_t hAcp = (4095u << 16) | 4094u;
    EXPECT_TRUE(OnOtherThread([&] { return LogClientMessageEx(nullptr, 6217, hAcp, "\\kvcliprf.txt"); }));
    EXPECT_TRUE(m_log.Has(" E ") && m_log.Has("KV06217    Client profile read error or invalid entry: \\kvcliprf.txt"))
        << m_log.Text();
    EXPECT_TRUE(m_log.Has("nIDP: 6217"));
    EXPECT_FALSE(m_log.Has("Message not fully processed."));

    const std::vector<kvn::Message> received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, ACP_MESSAGE_LOGNOTIFYEX);
    EXPECT_EQ(received[0].lParam, 0);
    auto* msg = reinterpret_cast<CAcpLogMessageEx*>(received[0].wParam);
    EXPECT_EQ(msg->GetMessageNumber(), 6217u);
    EXPECT_EQ(msg->GetParameterText(), "\\kvcliprf.txt"); // the parameter, not the formatted text
    EXPECT_EQ(msg->hAcp, hAcp);
    EXPECT_EQ(msg->lparam, 14u);
    EXPECT_EQ(msg->cbLength, 28u + 13 + 1);
    msg->Release();

    // Without text: the number and hAcp in the thread message itself.
    EXPECT_TRUE(OnOtherThread([&] { return ProcessClientMessage(6215, 9, ""); }));
    const std::vector<kvn::Message> plain = Received();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].id, ACP_MESSAGE_LOGNOTIFY);
    EXPECT_EQ(plain[0].wParam, 9u);
    EXPECT_EQ(plain[0].lParam, 6215);

    // The number form passes the value in decimal.
    EXPECT_TRUE(OnOtherThread([&] { return LogClientMessageEx(nullptr, 6215, 0, int32_t{-5}); }));
    EXPECT_TRUE(m_log.Has("nParm: -5"));
    EXPECT_TRUE(m_log.Has("Registry error: -5"));
    for (const kvn::Message& m : Received())
        reinterpret_cast<CAcpBuf*>(m.wParam)->Release();
}

TEST_F(ClientMessages, ClosingClientStillLogsButShowsNothing)
{
    SetClientClosing(true);
    EXPECT_TRUE(OnOtherThread([] { return LogClientMessageEx(std::string("oper1"), 6217, 0, "x"); }));
    EXPECT_TRUE(m_log.Has("lpszUserID: oper1 nIDP: 6217"));
    EXPECT_TRUE(m_log.Has("Client profile read error or invalid entry: x"));
    EXPECT_TRUE(Received().empty());
}

TEST_F(ClientMessages, NumbersTheClientDoesNotHandleAreDropped)
{
    const struct {
        uint32_t number;
        const char* why;
    } cases[] = {
        {6617, "hundreds digit 6: meant for a server's users"},
        {19602, "a device message meant for users"},
        {6917, "hundreds digit 9"},
        {6017, "level 0"},
        {6214, "no text"},
        {99999, "no text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const size_t before = m_log.Count("Message not fully processed.");
        EXPECT_FALSE(OnOtherThread([&] { return LogClientMessageEx(nullptr, c.number, 0, "p"); }));
        EXPECT_EQ(m_log.Count("Message not fully processed."), before + 1);
        EXPECT_TRUE(Received().empty());
    }
    std::string text;
    EXPECT_TRUE(LoadClientMessage(19202, text));
    EXPECT_EQ(text.substr(0, 9), "KV19202\n\n");
}

// Messages a server sends its users by number show the server's own texts,
// headed as the client's are, instead of the "Invalid operation." stand-in.
TEST(ClientCatalogue, ServerMessagesSentToUsersHaveTheirTexts)
{
    const struct {
        uint32_t number;
        const char* text;
    } cases[] = {
        {32701, "KV32701\n\nThe password for the \"Administrator\" user ID should be changed."},
        {8701, "KV08701\n\nYou will be disconnected from server %1"},
        {32601, "KV32601\n\nInvalid password entered by %1"},
        {6101, "KV06101\n\nKORVANE Server %1 logon in progress"}, // the client's own
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_TRUE(LoadClientMessage(c.number, text)) << c.number;
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    EXPECT_FALSE(LoadClientMessage(6214, text));
    EXPECT_FALSE(LoadClientMessage(99999, text));
}

TEST_F(ClientMessages, MainThreadUsesItsHandlersOrPostsToItself)
{
    // Without handlers the main thread posts like any other thread.
    EXPECT_TRUE(ProcessClientMessage(6215, 3, ""));
    ASSERT_EQ(Received().size(), 1u);

    std::vector<uint32_t> plain;
    std::vector<std::string> texts;
    SetClientMainThreadHandlers({
        [&](CAcpLogMessageEx* msg) {
            texts.push_back(msg->GetParameterText());
            msg->Release();
        },
        [&](uint32_t hAcp, uint32_t number) { plain.push_back(hAcp * 100000 + number); },
    });
    EXPECT_TRUE(ProcessClientMessage(6217, 0, "a"));
    EXPECT_TRUE(ProcessClientMessage(6215, 3, ""));
    EXPECT_EQ(texts, std::vector<std::string>{"a"});
    EXPECT_EQ(plain, std::vector<uint32_t>{306215});
    EXPECT_TRUE(Received().empty());

    // Another thread still posts.
    EXPECT_TRUE(OnOtherThread([] { return ProcessClientMessage(6215, 0, ""); }));
    EXPECT_EQ(Received().size(), 1u);
}

TEST_F(ClientMessages, DestinationsWithoutARunningThreadDropTheMessage)
{
    EXPECT_FALSE(PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITSYSTEM, 0, 0));
    EXPECT_TRUE(m_log.Has("Target thread 2 not running. Message 7296 not sent: ACP_CLIMGR_INITSYSTEM."))
        << m_log.Text();
    EXPECT_FALSE(PostAcpMessage(4, ACP_CLIMGR_INITSYSTEM, 0, 0));
    EXPECT_FALSE(RegisterClientThread(4, kvn::CurrentThreadId()));

    // A manager thread that runs gets the message; once it has ended (its
    // registration left behind) the post fails instead of reaching it.
    kvn::ThreadId manager = 0;
    {
        std::thread([&] {
            kvn::AttachedQueue queue;
            manager = kvn::CurrentThreadId();
            RegisterClientThread(KVCLIDEST_CLIMGR, manager);
            EXPECT_TRUE(PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 1, 2));
            EXPECT_EQ(queue->takeRange(ACP_CLIMGR_SHUTSYSTEM, ACP_CLIMGR_SHUTSYSTEM).size(), 1u);
        }).join();
    }
    EXPECT_TRUE(m_log.Has("msgid: ACP_CLIMGR_SHUTSYSTEM"));
    EXPECT_FALSE(PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0));
    UnregisterClientThread(KVCLIDEST_CLIMGR, manager + 1); // another's: no effect
    EXPECT_EQ(GetClientThread(KVCLIDEST_CLIMGR), manager);
    UnregisterClientThread(KVCLIDEST_CLIMGR, manager);
    EXPECT_EQ(GetClientThread(KVCLIDEST_CLIMGR), 0u);
}

TEST_F(ClientMessages, FailedPostOfATextMessageFreesIt)
{
    // No main thread: the message object is released (the leak checker of
    // the sanitizer build would see it otherwise).
    UnregisterClientThread(KVCLIDEST_APP, kvn::CurrentThreadId());
    EXPECT_TRUE(OnOtherThread([] { return ProcessClientMessage(6217, 0, "lost"); }));
    EXPECT_TRUE(m_log.Has("Target thread 1 not running. Message 10240 not sent: ACP_MESSAGE_LOGNOTIFYEX."));
}

TEST_F(ClientMessages, ResourceLinesAndDeviceMessagesUseTheClientCatalogue)
{
    InstallClientCatalogue();
    {
        KVN_TRACE(TRACE_MASK_CLIENT, "CTest::Resource");
        trace.FormatResource(__LINE__, LOG_ERROR, 6215, {"5"});
    }
    CTrace::SetResourceLookup(nullptr);
    EXPECT_TRUE(m_log.Has("Session defaults unavailable due to Registry error: 5"));

    // 19202 is an error of the component; the modem messages of hundreds
    // digit 6 are meant for a server's users and the client drops them.
    EXPECT_TRUE(OnOtherThread([] { return ReportClientDeviceMessage(19202, "COM3"); }));
    EXPECT_TRUE(m_log.Has("KV19202    LINE_CLOSE Error on COM3 modem."));
    EXPECT_FALSE(OnOtherThread([] { return ReportClientDeviceMessage(19604, "COM3"); }));
    const std::vector<kvn::Message> received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(reinterpret_cast<CAcpLogMessageEx*>(received[0].wParam)->hAcp, 4095u);
    reinterpret_cast<CAcpBuf*>(received[0].wParam)->Release();
}

TEST_F(ClientMessages, ServerHooksAreInertInTheClient)
{
    EXPECT_TRUE(ServerStatusUpdate(0, nullptr));
    EXPECT_FALSE(LogServerMessage(1100, 0));
    EXPECT_FALSE(LogServerMessageEx(1202, 0, "x"));
    EXPECT_TRUE(Received().empty());
}

} // namespace
