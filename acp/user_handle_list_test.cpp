/*
 * Exercises the CAcp user-handle members against the real process-wide list, which the fixture
 * empties around each test. The tests cover conversion between IDs and handles, entries without an
 * ID, the separation of servers, replacement of the list, and use from several threads.
 */
#include "acp/acp.h"
#include "acp/user_handle_list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class UserHandleList : public ::testing::Test {
protected:
    // The list outlives a test, so it is reset both before and after; otherwise handles left by
    // one test could answer another's lookups.
    void SetUp() override { CAcp::ReplaceUserHandleList(nullptr); }
    void TearDown() override { CAcp::ReplaceUserHandleList(nullptr); }
};

} // namespace

TEST_F(UserHandleList, CountOfUserIdList)
{
    EXPECT_EQ(CAcp::GetCountUserIDList("A;B;C"), 3);
    EXPECT_EQ(CAcp::GetCountUserIDList("A"), 1);
    EXPECT_EQ(CAcp::GetCountUserIDList(""), 0);
}

TEST_F(UserHandleList, BuildUserHandleListSkipsUnknownIds)
{
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("ALPHA", 11, 0, "10.0.0.1", "TCP/IP"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("GAMMA", 13, 0, "10.0.0.3", "TCP/IP"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("BETA", 12, 1, "10.0.0.2", "TCP/IP"));  // another server's

    uint32_t handles[3] = {};
    EXPECT_EQ(CAcp::BuildUserHandleList("ALPHA;BETA;GAMMA", handles, 0), 2);
    EXPECT_EQ(handles[0], 11u);
    EXPECT_EQ(handles[1], 13u);
    EXPECT_EQ(CAcp::BuildUserHandleList("", handles, 0), 0);
    // The array is never overrun, and empty ids name nobody.
    uint32_t one[1] = {};
    EXPECT_EQ(CAcp::BuildUserHandleList("ALPHA;GAMMA", one, 0), 1);
    // With an entry that has no ID in the list, ";;" would find handle 14 if empty IDs were
    // compared like others.
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("", 14, 0, "10.0.0.4", "Telnet"));
    EXPECT_EQ(CAcp::BuildUserHandleList(";;", handles, 0), 0);

    const uint32_t back[] = {13, 99, 11};
    // 99 has no entry and is skipped without leaving an empty place between the semicolons.
    EXPECT_EQ(CAcp::BuildUserIDList(back, 0), "GAMMA;ALPHA");
    EXPECT_EQ(CAcp::GetTargetUserHandle(back, 2), 11u);
    EXPECT_EQ(CAcp::GetTargetUserHandle(back, 3), 0u);
}

TEST_F(UserHandleList, SecondEntryRefusedOnlyOnceTheFirstHasAnId)
{
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("", 5, 0, "pipe", "Local"));
    EXPECT_TRUE(CAcp::AddUserHandleListEntry("", 5, 0, "pipe", "Local"));
    // Removes one of the two entries for handle 5; the other remains, and the next line gives it
    // its ID.
    ASSERT_TRUE(CAcp::RemoveUserHandleListEntry(5, 0));
    ASSERT_TRUE(CAcp::SetUserHandleListEntryUserID(5, 0, "OPER1"));
    EXPECT_FALSE(CAcp::AddUserHandleListEntry("OPER1", 5, 0, "pipe", "Local"));
    EXPECT_TRUE(CAcp::AddUserHandleListEntry("OPER1", 5, 1, "pipe", "Local"));  // another server
    EXPECT_EQ(CAcp::FindUserIDGivenHandle(5, 0), "OPER1");
}

TEST_F(UserHandleList, LookupsIgnoreCaseAndKeepServersApart)
{
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 0), 0u);  // no list yet
    EXPECT_FALSE(CAcp::SetUserHandleListEntryUserID(1, 0, "X"));
    EXPECT_FALSE(CAcp::RemoveUserHandleListEntry(1, 0));

    ASSERT_TRUE(CAcp::AddUserHandleListEntry("Oper1", 21, 0, "10.0.0.1", "TCP/IP"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("Oper1", 22, 0, "pipe", "Local"));
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("Oper1", 23, 7, "pipe", "Local"));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 0), 21u);
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 7), 23u);
    EXPECT_EQ(CAcp::FindUserHandleGivenIDLocationType("oper1", "PIPE", "local", 0), 22u);
    // Handle 21 has the type but not the location, handle 22 the location but not the type, so
    // neither fits.
    EXPECT_EQ(CAcp::FindUserHandleGivenIDLocationType("oper1", "pipe", "TCP/IP", 0), 0u);
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER", 0), 0u);
    EXPECT_EQ(CAcp::FindUserIDGivenHandle(24, 0), "");

    // Handle 21 belongs to server 0, so asking with server 7 must leave it in place.
    EXPECT_FALSE(CAcp::RemoveUserHandleListEntry(21, 7));
    EXPECT_TRUE(CAcp::RemoveUserHandleListEntry(21, 0));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 0), 22u);
    EXPECT_TRUE(CAcp::ValidateUserHandleList("after removal"));
}

TEST_F(UserHandleList, ReplaceInstallsANewList)
{
    ASSERT_TRUE(CAcp::AddUserHandleListEntry("OLD", 1, 0, "pipe", "Local"));
    auto list = std::make_unique<CUserHandleList>();
    // The order is ID, location, type, hUser, hServer: handle 2 on server 0.
    list->entries.push_back({"NEW", "pipe", "Local", 2, 0});
    CAcp::ReplaceUserHandleList(std::move(list));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OLD", 0), 0u);
    EXPECT_EQ(CAcp::FindUserHandleGivenID("NEW", 0), 2u);
    CAcp::ReplaceUserHandleList(nullptr);
    EXPECT_TRUE(CAcp::ValidateUserHandleList("ended"));
}

TEST_F(UserHandleList, ThreadsAddAndLookUpTogether)
{
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 50; ++i) {
                // Each thread has its own range, so no add is refused: thread 0 uses 1 to 50,
                // thread 3 uses 301 to 350.
                const uint32_t hUser = t * 100 + i + 1;
                const std::string id = "U" + std::to_string(hUser);
                CAcp::AddUserHandleListEntry(id, hUser, 0, "pipe", "Local");
                const uint32_t mine[] = {hUser};
                CAcp::BuildUserIDList(mine, 0);
                CAcp::FindUserHandleGivenID(id, 0);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    uint32_t handles[2] = {};
    // U1 is the first entry of thread 0 and U350 the last of thread 3 (3 * 100 + 49 + 1); finding
    // both shows that neither was lost among the concurrent adds.
    EXPECT_EQ(CAcp::BuildUserHandleList("U1;U350", handles, 0), 2);
    EXPECT_EQ(handles[1], 350u);
}
