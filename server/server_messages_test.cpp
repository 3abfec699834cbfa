#include "server/server_messages.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/comm_handler.h"
#include "basui/kvn_thread.h"
#include "log/log_test_dir.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/server_app_state.h"

#include <gtest/gtest.h>

namespace {

// What a thread was posted, with any message object and target record read
// and freed.
struct Received {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    bool hasObject = false;
    uint32_t msgid = 0, hAcp = 0, lparam = 0, number = 0;
    std::string text;
    bool hasTarget = false;
    CMsgTarget target;
};

// Plays the receiver of a message object: copies its fields, then gives up the reference. The
// object must not be used after this.
void ReadObject(Received& r, CAcpBuf* msg)
{
    r.hasObject = true;
    r.msgid = msg->msgid;
    r.hAcp = msg->hAcp;
    r.lparam = msg->lparam;
    // The offsets 24 and 28 repeat the layout that MakeLogMessageEx writes. The text is taken up
    // to the object's length, so the closing zero is part of it.
    r.number = msg->GetU32(24);
    const auto bytes = msg->GetBytes(28, msg->cbLength - 28);
    r.text.assign(bytes.begin(), bytes.end());
    msg->Release();
}

// Copies the record before deleting it, as the user manager owns each record it is handed.
void ReadTarget(Received& r, CMsgTarget* target)
{
    r.hasTarget = true;
    r.target = *target;
    delete target;
}

// A thread whose queue is read by the test itself. Messages stay queued until Take, so each test
// can state exactly what was posted.
class CStandIn : public CKvnThread {
public:
    // Tells Take how to read ACP_MESSAGE_LOGNOTIFY: for the user manager wParam is a target
    // record, for the main thread it is the plain handle, and reading 4095 as a pointer would
    // crash.
    bool userManager = false;
    std::vector<Received> Take()
    {
        std::vector<Received> out;
        // The range spans all 32-bit message ids, so an unexpected message shows up in the result
        // instead of being missed.
        for (const kvn::Message& m : queue().takeRange(0, 0xFFFFFFFF)) {
            Received r;
            r.id = m.id;
            r.wParam = m.wParam;
            r.lParam = m.lParam;
            if (m.id == ACP_MESSAGE_LOGNOTIFYEX) {
                ReadObject(r, reinterpret_cast<CAcpBuf*>(m.wParam));
                // The main thread's copy comes with 0 here, as it has no target record.
                if (m.lParam)
                    ReadTarget(r, reinterpret_cast<CMsgTarget*>(m.lParam));
            } else if (m.id == ACP_MESSAGE_LOGNOTIFY && userManager) {
                ReadTarget(r, reinterpret_cast<CMsgTarget*>(m.wParam));
            }
            out.push_back(r);
        }
        return out;
    }

protected:
    bool InitInstance() override { return true; }
};

// Stands for one client connection and keeps what it is given. With accept off it refuses objects
// without touching them, which leaves the caller to release them; plain posts are taken either
// way.
class CRecordingHandler : public CCommHandler {
public:
    std::vector<Received> got;
    bool accept = true;
    bool PostExtendedMessageToHandler(uint32_t id, CAcpBuf* msg) override
    {
        if (!accept)
            return false;
        Received r;
        r.id = id;
        ReadObject(r, msg);
        got.push_back(r);
        return true;
    }
    bool PostImmediateMessageToHandler(uint32_t id, uintptr_t w, uintptr_t l) override
    {
        Received r;
        r.id = id;
        r.wParam = w;
        r.lParam = static_cast<intptr_t>(l);
        got.push_back(r);
        return true;
    }
};

class ServerMessages : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        InstallLog(LOGKIND_SERVER, "../logs/messages.log", LOG_STATE);
        RegisterAcpMessages();
        // Set before anything is posted, so that Take frees the target records.
        m_user.userManager = true;
        ASSERT_TRUE(m_main.createManual());
        ASSERT_TRUE(m_user.createManual());
        RegisterComponentThread(KVDEST_APP, m_main.GetThreadId());
        RegisterComponentThread(KVDEST_USERMGR, m_user.GetThreadId());
    }
    void TearDown() override
    {
        // A test may have set the flag; left on, it would silence the posts of server messages in
        // the tests that follow.
        SetCloseRequested(false);
        UnregisterComponentThread(KVDEST_APP, m_main.GetThreadId());
        UnregisterComponentThread(KVDEST_USERMGR, m_user.GetThreadId());
        LogDirTest::TearDown();
    }
    std::string Log() { return ReadAll("../logs/messages.log"); }

    CStandIn m_main;
    CStandIn m_user;
};

// Covers loading and formatting without any thread: the head and its line ends, the two blanks of
// 101, and numbers without a text.
TEST(MessageCatalogue, TextsCarryTheirNumberAndBlankedLineEnds)
{
    std::string text;
    ASSERT_TRUE(LoadServerMessage(1100, text));
    EXPECT_EQ(text, "KV01100\r\n\r\nKORVANE Server initialization completed successfully.");
    EXPECT_EQ(FormatServerMessage(text, ""), "KV01100    KORVANE Server initialization completed successfully.");
    ASSERT_TRUE(LoadServerMessage(101, text));
    EXPECT_EQ(FormatServerMessage(text, ""), "KV00101  Server log recycle size exceeded. Recycling log.");
    // The parameter itself holds "%1" and "%2" and must come out as given, not be filled in again.
    ASSERT_TRUE(LoadServerMessage(1202, text));
    EXPECT_EQ(FormatServerMessage(text, "%1 and %2"),
              "KV01202    Server profile read error or invalid entry: %1 and %2");
    // The last two rows of the table, which the search must still reach.
    ASSERT_TRUE(LoadServerMessage(32702, text));
    ASSERT_TRUE(LoadServerMessage(32703, text));
    EXPECT_EQ(text, "KV32703\r\n\r\nPassword change not allowed (due to profile setting)");
    // 12200 falls between two rows and 0 lies before the first one.
    EXPECT_FALSE(LoadServerMessage(12200, text));
    EXPECT_FALSE(LoadServerMessage(0, text));
    EXPECT_EQ(FormatServerMessage("plain %1", "x"), "plain x");
}

// A message without a parameter reaches the main thread as two plain values, handle and number,
// and the user manager gets nothing for a number that is not meant for users.
TEST_F(ServerMessages, ServerMessageIsLoggedAndShownNotRelayed)
{
    EXPECT_TRUE(LogServerMessage(1100, KV_HACP_NOSESSION));
    const auto main = m_main.Take();
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].id, ACP_MESSAGE_LOGNOTIFY);
    EXPECT_EQ(main[0].wParam, 4095u);
    EXPECT_EQ(main[0].lParam, 1100);
    EXPECT_TRUE(m_user.Take().empty());
    const std::string log = Log();
    EXPECT_NE(log.find(" P "), std::string::npos); // level 10
    EXPECT_NE(log.find("KV01100    KORVANE Server initialization completed successfully."), std::string::npos);
    EXPECT_NE(log.find("nIDP: 1100 hAcp: fff"), std::string::npos);
}

TEST_F(ServerMessages, ServerMessageWithParameterTravelsAsObject)
{
    EXPECT_TRUE(LogServerMessageEx(1202, KV_HACP_NOSESSION, "\\kvsvrprf.txt"));
    const auto main = m_main.Take();
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].id, ACP_MESSAGE_LOGNOTIFYEX);
    EXPECT_EQ(main[0].lParam, 0);
    EXPECT_EQ(main[0].msgid, ACP_MESSAGE_LOGNOTIFYEX);
    EXPECT_EQ(main[0].hAcp, 4095u);
    EXPECT_EQ(main[0].number, 1202u);
    // The 13 characters of the parameter and the closing zero.
    EXPECT_EQ(main[0].lparam, 14u);
    EXPECT_EQ(main[0].text, std::string("\\kvsvrprf.txt\0", 14));
    EXPECT_TRUE(m_user.Take().empty());
    EXPECT_NE(Log().find("KV01202    Server profile read error or invalid entry: \\kvsvrprf.txt"), std::string::npos);
}

TEST_F(ServerMessages, MessagesForUsersAreRelayedWithAServerTarget)
{
    // 601: component 0, hundreds digit 6 = level 10 and told to the users.
    EXPECT_TRUE(LogServerMessageEx(601, 0, "bob"));
    ASSERT_EQ(m_main.Take().size(), 1u);
    auto user = m_user.Take();
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].id, ACP_MESSAGE_LOGNOTIFYEX);
    EXPECT_EQ(user[0].number, 601u);
    ASSERT_TRUE(user[0].hasTarget);
    EXPECT_EQ(user[0].target.m_nKind, CMsgTarget::KIND_SERVER);

    // The same route without a parameter: the record now travels in wParam and the number in
    // lParam.
    EXPECT_TRUE(LogServerMessage(8701, 9));
    user = m_user.Take();
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].id, ACP_MESSAGE_LOGNOTIFY);
    EXPECT_EQ(user[0].lParam, 8701);
    EXPECT_EQ(user[0].target.m_hAcp, 9u);
    EXPECT_EQ(user[0].target.m_nKind, CMsgTarget::KIND_SERVER);
}

// Each case goes to the user manager alone, with the caller's user id, value and handle in the
// record. The cases also show that logging and relaying are decided separately: 32601 is relayed
// but not logged.
TEST_F(ServerMessages, ClientMessagesGoToUsersOnlyWithTheirTarget)
{
    struct Case {
        const char* name;
        const char* userId;
        uint32_t number;
        const char* parameter;
        int kind;
        bool logged;
    };
    const Case cases[] = {
        {"logon failure for a user, component 32 not logged", "alice", 32601, nullptr, CMsgTarget::KIND_CLIENT_USER,
         false},
        {"no user id", "", 8601, "carol", CMsgTarget::KIND_CLIENT, true},
        {"user id with parameter", "dave", 8801, "erin", CMsgTarget::KIND_CLIENT_USER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null parameter selects the function without one, so both public forms are run by one
        // table.
        const bool ok = c.parameter ? LogClientMessageEx(c.userId, c.number, 5, c.parameter, 7)
                                    : LogClientMessage(c.userId, c.number, 5, 7);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(m_main.Take().empty());
        const auto user = m_user.Take();
        ASSERT_EQ(user.size(), 1u);
        EXPECT_EQ(user[0].id, c.parameter ? ACP_MESSAGE_LOGNOTIFYEX : ACP_MESSAGE_LOGNOTIFY);
        ASSERT_TRUE(user[0].hasTarget);
        EXPECT_EQ(user[0].target.m_nKind, c.kind);
        EXPECT_EQ(user[0].target.m_strUserId, c.userId);
        EXPECT_EQ(user[0].target.m_nValue, 7);
        EXPECT_EQ(user[0].target.m_hAcp, 5u);
        char head[16];
        std::snprintf(head, sizeof head, "KV%05u", c.number);
        // The log grows from case to case, which is harmless as each case has its own number.
        // Searching with "KV" in front keeps the "nIDP:" argument lines from matching.
        EXPECT_EQ(Log().find(head) != std::string::npos, c.logged);
    }
    // Level 40 without the users digit: logged only.
    EXPECT_TRUE(LogClientMessage("alice", 3400, 5, 0));
    EXPECT_TRUE(m_user.Take().empty());
}

TEST_F(ServerMessages, ClientMessageForOneConnectionGoesToItsHandler)
{
    CRecordingHandler handler;
    EXPECT_TRUE(LogClientMessageEx(&handler, 32605, 0x00120003, "mallory"));
    EXPECT_TRUE(LogClientMessageEx(&handler, 32609, 0x00120003, ""));
    ASSERT_EQ(handler.got.size(), 2u);
    EXPECT_EQ(handler.got[0].id, ACP_MESSAGE_LOGNOTIFYCLIENTEX);
    EXPECT_EQ(handler.got[0].msgid, ACP_MESSAGE_LOGNOTIFYCLIENTEX);
    // The low half of the handle is replaced by the application handle, the high half stays.
    EXPECT_EQ(handler.got[0].hAcp, 0x00120000u | KV_HACP_APPLICATION);
    EXPECT_EQ(handler.got[0].number, 32605u);
    EXPECT_EQ(handler.got[1].id, ACP_MESSAGE_LOGNOTIFYCLIENT);
    EXPECT_EQ(handler.got[1].wParam, 0x00120003u);
    EXPECT_EQ(handler.got[1].lParam, 32609);
    EXPECT_TRUE(m_user.Take().empty());
    EXPECT_TRUE(m_main.Take().empty());
    handler.accept = false; // a refused object is released (the leak check watches)
    EXPECT_TRUE(LogClientMessageEx(&handler, 32605, 3, "x"));
}

TEST_F(ServerMessages, UnknownNumbersAndClosingWindow)
{
    // The catalogue has no text for this number, so nothing is posted and the false result is
    // noted in the log.
    EXPECT_FALSE(LogServerMessage(12200, 0));
    EXPECT_FALSE(LogClientMessage("alice", 12200, 0, 0));
    EXPECT_NE(Log().find("Message not fully processed."), std::string::npos);
    EXPECT_TRUE(m_main.Take().empty());

    // From here on a server message still succeeds and is logged with its parameter, but neither
    // thread hears of it, although 8701 is meant for users.
    SetCloseRequested(true);
    EXPECT_TRUE(LogServerMessageEx(8701, 0, "srv"));
    EXPECT_TRUE(m_main.Take().empty());
    EXPECT_TRUE(m_user.Take().empty());
    EXPECT_NE(Log().find("KV08701    You will be disconnected from server srv"), std::string::npos);
}

// With no thread registered for either destination the posts fail, and the sender has to free what
// it made. The calls still return true, as the numbers have texts.
TEST_F(ServerMessages, UndeliverableRecordsAndObjectsAreFreed)
{
    UnregisterComponentThread(KVDEST_USERMGR, m_user.GetThreadId());
    UnregisterComponentThread(KVDEST_APP, m_main.GetThreadId());
    EXPECT_TRUE(LogServerMessageEx(8701, 0, "srv"));
    EXPECT_TRUE(LogServerMessage(8701, 0));
    EXPECT_TRUE(LogClientMessageEx("alice", 8801, 0, "bob", 1));
    // Nothing queued anywhere; the leak check sees nothing left.
    EXPECT_TRUE(m_user.Take().empty());
}

TEST_F(ServerMessages, StatusUpdateReachesTheMainWindowWhenThereIsOne)
{
    // Static because the handler is a plain function pointer, so the lambda cannot capture locals.
    static uint32_t s_hAcp = 0;
    static CCommHandler* s_handler = nullptr;
    // No handler is set yet; the call does nothing and still returns true.
    EXPECT_TRUE(ServerStatusUpdate(1, nullptr));
    SetServerStatusUpdateHandler([](uint32_t hAcp, CCommHandler* h) {
        s_hAcp = hAcp;
        s_handler = h;
    });
    CRecordingHandler handler;
    EXPECT_TRUE(ServerStatusUpdate(42, &handler));
    // The handler is shared by the process, so it is taken out again before other tests run.
    SetServerStatusUpdateHandler(nullptr);
    EXPECT_EQ(s_hAcp, 42u);
    EXPECT_EQ(s_handler, &handler);
}

} // namespace
