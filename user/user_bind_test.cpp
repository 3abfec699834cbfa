// A user's binding to its connection and the connection's first requests:
// the users component counts a user as bound before anything its requests
// make the user post, so a logon gets its lists whatever the threads' pace.
// The test plays the communications manager (the handler messages become
// calls of a loopback connection's handler) and binds each user through a
// stand-in in front of the real one, which holds the user's bind notice for
// as long as the order allows: when the connection already reads before the
// notice goes out, until the client's logon has reached the user.
#include "user/user_test_fixture.h"

#include "svrcom/client_handler_messages.h"

#include <condition_variable>
#include <mutex>

using namespace usertest;

namespace {

// The connection's user as its handler sees it: everything passes on to the
// real user, only the bind notice may wait (see above).
class HoldingUser : public IClientUser {
public:
    HoldingUser(IClientUser& user, CClientCommHandler& handler) : m_user(user), m_handler(handler) {}

    bool PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message) override
    {
        if (message.Id() == ACP_USER_BINDUSERNOTIFY && (m_handler.GetComponentStateFlags() & CLIHNDLR_PART_USER)) {
            // The reader was let go first: the logon goes ahead of the notice.
            std::unique_lock guard(m_lock);
            m_changed.wait_for(guard, kWaitLimit, [&] { return m_logonPassed; });
        }
        const bool posted = m_user.PostAcpMessageToUser(message);
        if (message.Id() == ACP_REQUEST_LOGINCLIENT) {
            {
                std::lock_guard guard(m_lock);
                m_logonPassed = true;
            }
            m_changed.notify_all();
        }
        return posted;
    }
    bool PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override
    {
        return m_user.PostAcpMessageToUser(messageId, wParam, lParam);
    }
    bool IsReadOnly() const override { return m_user.IsReadOnly(); }
    bool HasConfigAuthority() const override { return m_user.HasConfigAuthority(); }
    std::string GetUserID() const override { return m_user.GetUserID(); }
    std::string GetDialbackNumber() const override { return m_user.GetDialbackNumber(); }
    uint32_t GetUserHandle() const override { return m_user.GetUserHandle(); }
    int GetClientState() const override { return m_user.GetClientState(); }
    void SetClientState(int state) override { m_user.SetClientState(state); }
    uint32_t GetSessionListHandle() const override { return m_user.GetSessionListHandle(); }
    uint32_t GetUserListHandle() const override { return m_user.GetUserListHandle(); }
    IHostSessionUser* GetHostSessionUser() override { return m_user.GetHostSessionUser(); }

private:
    IClientUser& m_user;
    CClientCommHandler& m_handler;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_logonPassed = false; // under m_lock
};

class UserBindTest : public UserMgrTest {
protected:
    void TearDown() override
    {
        // The connection ends with its client end (its user detaches), then
        // the managers stop.
        if (m_bConnected) {
            EXPECT_TRUE(m_comm.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY)) << "the connection did not end";
        }
        UserMgrTest::TearDown();
    }

    // A connection on a loopback pair, its handler started as the manager
    // starts it; the client once it has read CONNECTREADY.
    std::unique_ptr<AcpTestClient> Connect()
    {
        LoopbackPair pair = LoopbackPair::Make();
        if (!pair.server || !pair.client)
            return nullptr;
        auto* handler = new TestTcpipCommHandler(std::move(pair.server), m_clock);
        m_bConnected = true;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handler->AsParam(), 0);
        auto client = std::make_unique<AcpTestClient>(std::move(pair.client));
        return client->ReadConnectReady() ? std::move(client) : nullptr;
    }

    void Play(Posted& p)
    {
        CClientCommHandler* handler = CClientCommHandler::FromParam(p.wParam);
        if (p.id == ACP_CLIHNDLR_INITSYSTEM) {
            if (handler->Init())
                handler->InitSystem();
        } else if (p.id == ACP_COMMMGR_SHUTNOTIFY) {
            delete handler; // as the manager: the handler has ended
        } else if (p.id == ACP_CLIHNDLR_BINDUSER && p.lParam) {
            m_user = std::make_unique<HoldingUser>(*reinterpret_cast<IClientUser*>(p.lParam), *handler);
            handler->BindUser(m_user.get());
        } else {
            DispatchClientHandlerMessage(p.id, p.wParam, p.lParam);
        }
    }

    std::unique_ptr<HoldingUser> m_user; // outlives the handler that holds it
    bool m_bConnected = false; // a handler was made (deleted on the manager's thread when it ends)
    ComponentStub m_comm{KVDEST_COMMMGR, [this](Posted& p) { Play(p); }};
};

// The logon of the only user gets both lists, though its request reaches
// the user as early as the connection allows.
TEST_F(UserBindTest, ALogonReadAsSoonAsTheConnectionAllowsGetsBothLists)
{
    StartManagers();
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Connect(18), 1u);
    ASSERT_EQ(client->Login("ADMINISTRATOR", "Adm1n"), 1);
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_SESSIONLIST));
    AcpReceived list;
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST, &list));
    const std::vector<AcpUserContext> entries = ListOf(list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].userId, "ADMINISTRATOR");
    EXPECT_EQ(entries[0].clientState, static_cast<uint32_t>(KV_LOGINRESPONDED_NODIALBACK));
}

} // namespace
