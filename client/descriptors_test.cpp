// Server, session and user descriptors: look-ups, the user-handle list and
// the user status updates.
#include "client/server_descriptor.h"

#include "acp/acp.h"
#include "acp/acp_msg_user.h"
#include "acp/user_handle_list.h"
#include "basui/test_support.h"

#include <gtest/gtest.h>

namespace {

using kvn_test::LogCapture;

// Checks that a server descriptor's users and sessions stay in step with the process-wide
// user-handle list reached through CAcp. The helpers build user contexts and status messages, and
// the fixture supplies a server named PROD with handle 12. The tests add, update, delete and
// destroy through the descriptor, then look up the same users in the list by id or handle plus
// server handle. Log output is captured, so some cases also check which lines an action wrote.
AcpUserContext User(uint32_t hUser, const std::string& id, const std::string& location = "10.0.0.1")
{
    AcpUserContext context;
    context.hUser = hUser;
    context.userId = id;
    context.connectKind = 3;
    context.clientState = 1;
    context.location = location;
    return context;
}

// Makes unique_ptr give the status back with Release() instead of delete, so a status created
// inside an expression is released when the temporary ends.
struct StatusDeleter {
    void operator()(CAcpUserStatus* status) const { status->Release(); }
};
using Status = std::unique_ptr<CAcpUserStatus, StatusDeleter>;

// The default location differs from the one User() gives, so the location alone shows whether an
// update was applied.
Status UserStatus(uint32_t hUser, uint32_t state, const std::string& location = "moved")
{
    return Status(CAcpUserStatus::Create(4094, hUser, CAcpUserStatus::UPDATEUSR, state, location));
}

class Descriptors : public ::testing::Test {
protected:
    Descriptors()
    {
        // The list outlives a single test and the tests reuse server handle 12, so it is replaced
        // before and after each one. Otherwise an entry left by one test could answer a look-up in
        // the next.
        CAcp::ReplaceUserHandleList(nullptr);
        m_server.m_strName = "PROD";
        m_server.m_hServer = 12;
    }
    ~Descriptors() override { CAcp::ReplaceUserHandleList(nullptr); }

    LogCapture m_log;
    CServerDescriptor m_server;
};

TEST_F(Descriptors, UsersAreListedProcessWideWhileTheyExist)
{
    ASSERT_NE(m_server.AddUser(User(5, "OPER1")), nullptr);
    ASSERT_NE(m_server.AddUser(User(6, "oper2")), nullptr);
    EXPECT_EQ(m_server.m_nUsers, 2);
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 12), 5u);
    EXPECT_EQ(CAcp::FindUserIDGivenHandle(6, 12), "oper2");
    // User() sets no server handle, so the 12 found here comes from the descriptor the user was
    // added to.
    EXPECT_EQ(m_server.GetUsers()[0]->m_hServer, 12u);

    // A handle already listed: none, and the old descriptor stays.
    CUserDescriptor* first = m_server.GetUser(5u);
    EXPECT_EQ(m_server.AddUser(User(5, "IMPOSTOR")), nullptr);
    EXPECT_TRUE(m_log.Has("User entry already exists. hUser: 5 hszUserID: IMPOSTOR"));
    EXPECT_EQ(m_server.GetUser(5u), first);
    EXPECT_EQ(first->m_strUserId, "OPER1");
    EXPECT_EQ(m_server.m_nUsers, 2);
    EXPECT_EQ(CAcp::FindUserIDGivenHandle(5, 12), "OPER1");

    // User ids ignore case; session names do not.
    EXPECT_EQ(m_server.GetUser(std::string("oper1")), first);
    // OPER is only the start of OPER1: the whole id has to match.
    EXPECT_EQ(m_server.GetUser(std::string("OPER")), nullptr);
    m_server.AddSession("TSO1", 40);
    EXPECT_EQ(m_server.GetSession(std::string("tso1")), nullptr);
    ASSERT_NE(m_server.GetSession(std::string("TSO1")), nullptr);
    EXPECT_EQ(m_server.GetSession(40u)->m_pServer, &m_server);
    EXPECT_EQ(m_server.m_nSessions, 1);

    EXPECT_TRUE(m_server.DestroyUsers());
    EXPECT_EQ(m_server.m_nUsers, 0);
    // An id that is not listed gives handle 0.
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 12), 0u);
    // With no users left the call reports false, so true means that there was something to
    // destroy.
    EXPECT_FALSE(m_server.DestroyUsers());
}

TEST_F(Descriptors, UserStateDecidesWhatAnUpdateDoes)
{
    // Each row gives the state sent and the expected outcome. stateAfter and locationAfter count
    // only when the user is kept, and a null line means that no user descriptor line may be
    // logged. States 13 and 0xFFFFFFFF leave the user as added, with state 1 and location
    // 10.0.0.1.
    const struct {
        uint32_t state;
        bool kept;
        uint32_t stateAfter;
        const char* locationAfter;
        const char* line;
    } cases[] = {
        {0, true, 0, "moved", "User descriptor for user OPER1 updated."},
        {8, true, 8, "moved", "updated."},
        {9, false, 0, "", "User descriptor for user OPER1 deleted."},
        {10, false, 0, "", "deleted."},
        {11, true, 11, "moved", "updated."},
        {12, true, 12, "moved", "updated."},
        {13, true, 1, "10.0.0.1", nullptr},
        {0xFFFFFFFF, true, 1, "10.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        CServerDescriptor server;
        server.m_hServer = 3;
        server.AddUser(User(5, "OPER1"));
        // The capture runs through all cases, so only text after this offset is searched.
        // Otherwise the null-line cases would find lines from earlier rows.
        const size_t before = m_log.Text().size();
        // True means that the user was found, not that it changed: the ignored state 13 and the
        // deleting state 9 both return it.
        EXPECT_TRUE(server.UpdateUser(*UserStatus(5, c.state)));
        CUserDescriptor* user = server.GetUser(5u);
        EXPECT_EQ(user != nullptr, c.kept);
        EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 3) != 0, c.kept);
        EXPECT_EQ(server.m_nUsers, c.kept ? 1 : 0);
        if (user) {
            EXPECT_EQ(user->m_nState, c.stateAfter);
            EXPECT_EQ(user->m_strLocation, c.locationAfter);
        }
        const std::string written = m_log.Text().substr(before);
        if (c.line)
            EXPECT_NE(written.find(c.line), std::string::npos) << written;
        else
            EXPECT_EQ(written.find("User descriptor for user"), std::string::npos) << written;
    }
    // An unknown handle: nothing done, false.
    EXPECT_FALSE(m_server.UpdateUser(*UserStatus(99, 9)));
    EXPECT_TRUE(m_log.Has("User for handle 99 not found. Update not peformed."));
    EXPECT_FALSE(m_server.DeleteUser(99));
}

TEST_F(Descriptors, DestroyEndsSessionsConnectionAndUsers)
{
    m_server.SetConnection(std::make_unique<CSvrConIpc>());
    CSessionDescriptor* session = m_server.AddSession("CICS", 7);
    // The address serves merely as a distinct tree item to look the session up by.
    int tree = 0;
    session->m_hTreeItem = &tree;
    EXPECT_EQ(m_server.GetSessionByTreeItem(&tree), session);
    m_server.AddUser(User(1, "A"));
    int destroyed = 0;
    // The deleter counts its own calls through the pointer it receives, which shows exactly when
    // the panel is released.
    m_server.m_statusPanel.Reset(&destroyed, [](void* p) { ++*static_cast<int*>(p); });
    EXPECT_FALSE(m_server.IsBound());
    // A bind object alone is not enough: the server is unbound without one and still unbound with
    // a newly made one.
    m_server.m_pConnectBind = std::make_shared<CServerConnectBind>();
    EXPECT_FALSE(m_server.IsBound());

    EXPECT_TRUE(m_server.Destroy());
    EXPECT_TRUE(m_server.GetSessions().empty());
    EXPECT_EQ(m_server.m_nSessions, 0);
    EXPECT_EQ(m_server.GetConnection(), nullptr);
    EXPECT_EQ(m_server.m_nUsers, 0);
    EXPECT_EQ(CAcp::FindUserHandleGivenID("A", 12), 0u);
    EXPECT_EQ(destroyed, 0); // the panel goes with the descriptor
    // Released here while the local counter still exists. The fixture's server outlives this
    // function, and its deleter would otherwise write to a dead variable.
    m_server.m_statusPanel.Reset();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(Descriptors, AUserWhoseEntryWasRefusedLeavesTheOtherEntryAlone)
{
    // Two servers with the same handle 0 (not yet connected) and the same
    // user handle: the second add is refused by the process-wide list, and
    // deleting that descriptor must not remove the first one's entry.
    CServerDescriptor other;
    // The clash needs equal server handles: both servers use 12, so both users have the key 12 and
    // 5.
    other.m_hServer = 12;
    ASSERT_NE(m_server.AddUser(User(5, "OPER1")), nullptr);
    // Within one server a repeated user handle gives null, but here the second server still gets
    // its own descriptor.
    ASSERT_NE(other.AddUser(User(5, "OPER1")), nullptr);
    EXPECT_TRUE(other.DeleteUser(5));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 12), 5u);
}

} // namespace
