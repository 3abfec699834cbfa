// Queues: a queue's lines and waiting pulls, the shared list's names, and
// the seven queue functions on a script of their own.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_queue.h"
#include "rexx/rexx_queue_list.h"
#include "rexx/testdata/lock_queue_script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The line starts as x to show that a failed pull clears it. The third push goes to the head, so
// first comes out before one and two. An empty string counts as a line, which makes two lines
// before the refused purge.
TEST(RexxQueue, LinesComeInOrderALifoPushFirstAndPurgeEmptiesOnlyAll)
{
    CRexxQueue q("Q");
    std::string line = "x";
    EXPECT_FALSE(q.PullLineRexxQueue(line, false));
    EXPECT_EQ(line, "");
    q.PushLineRexxQueue("one", false);
    q.PushLineRexxQueue("two", false);
    q.PushLineRexxQueue("first", true);
    EXPECT_EQ(q.GetLineCount(), 3);
    for (const char* expected : {"first", "one", "two"}) {
        ASSERT_TRUE(q.PullLineRexxQueue(line, false));
        EXPECT_EQ(line, expected);
    }
    q.PushLineRexxQueue("a", false);
    q.PushLineRexxQueue("", false);
    EXPECT_FALSE(q.PurgeRexxQueue(1, false));
    EXPECT_EQ(q.GetLineCount(), 2);
    EXPECT_TRUE(q.PurgeRexxQueue(0, true));
    EXPECT_EQ(q.GetLineCount(), 0);
}

// Each thread starts only once the one before it is counted as waiting, which fixes the order of
// the waiters. Joining the first before the second push makes sure that a has been taken before b
// arrives.
TEST(RexxQueue, WaitingPullsWakeOnPushesInTheirOrderAndACancelEndsThem)
{
    CRexxQueue q("Q");
    std::vector<std::string> got(2);
    std::thread first([&] { EXPECT_TRUE(q.PullLineRexxQueue(got[0], true)); });
    while (q.GetWaitingCount() < 1)
        std::this_thread::yield();
    std::thread second([&] { EXPECT_TRUE(q.PullLineRexxQueue(got[1], true)); });
    while (q.GetWaitingCount() < 2)
        std::this_thread::yield();
    q.PushLineRexxQueue("a", false);
    first.join();
    q.PushLineRexxQueue("b", false);
    second.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

    // The value -1 stands for a pull that has not returned, so the 0 checked below can only come
    // from the cancelled pull.
    std::atomic<int> ended{-1};
    std::thread waiter([&] {
        std::string line;
        ended = q.PullLineRexxQueue(line, true) ? 1 : 0;
    });
    while (q.GetWaitingCount() < 1)
        std::this_thread::yield();
    q.CancelWaiters();
    waiter.join();
    EXPECT_EQ(ended.load(), 0);
}

TEST(RexxQueueList, GeneratedNamesAndATakenNameGetsOne)
{
    struct Case {
        int32_t tick;
        int attempt;
        const char* expected;
    } cases[] = {{1234, 0, "QUEUE_123400"}, {5, 4, "QUEUE_504"}, {-7, 1, "QUEUE_-701"}};
    for (const Case& c : cases)
        EXPECT_EQ(CRexxQueueList::GeneratedName(c.tick, c.attempt), c.expected);

    CRexxQueueList list;
    std::string actual;
    ASSERT_TRUE(list.CreateRexxQueue("work", actual));
    EXPECT_EQ(actual, "WORK");
    auto again = list.CreateRexxQueue("Work", actual);
    // The real clock supplies the digits here, so only the prefix can be checked.
    EXPECT_EQ(actual.rfind("QUEUE_", 0), 0u) << actual;
    EXPECT_EQ(again->GetName(), actual);
    EXPECT_EQ(list.GetCount(), 2);

    // A clock that stands still: every generated name is taken after the
    // first, and the last one's queue comes back with no name.
    list.SetTickSource([] { return int32_t{77}; }, 0);
    // Takes all five names that the fixed tick can produce, from QUEUE_7700 to QUEUE_7704, so that
    // the next creation runs out of tries. The pause of 0 set above keeps those tries from
    // sleeping.
    for (int attempt = 0; attempt < 5; ++attempt)
        list.GetRexxQueue(CRexxQueueList::GeneratedName(77, attempt));
    const int32_t before = list.GetCount();
    // WORK is taken since the first creation, so this call goes through the generated names and
    // ends with the queue of the fifth.
    auto last = list.CreateRexxQueue("WORK", actual);
    EXPECT_EQ(actual, "");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetName(), "QUEUE_7704");
    EXPECT_EQ(list.GetCount(), before);
}

TEST(RexxQueueList, ExternalNamesAndOperationsOnQueuesNotListed)
{
    CRexxQueueList list;
    auto listed = list.GetRexxQueue("q");
    EXPECT_EQ(list.ExternalRexxQueue("session"), 1);
    EXPECT_EQ(list.ExternalRexxQueue("Q"), 2);
    EXPECT_EQ(list.ExternalRexxQueue("ext"), 0);
    EXPECT_EQ(list.ExternalRexxQueue("EXT"), 0);
    EXPECT_TRUE(list.FindExternalRexxQueueName("Ext"));
    list.DropExternalNames();
    EXPECT_FALSE(list.FindExternalRexxQueueName("EXT"));

    // Has the same name as the listed queue, which shows that these operations go by the object's
    // address and not by its name.
    CRexxQueue stranger("Q");
    int32_t count = -1;
    std::string line;
    EXPECT_FALSE(list.PushLineRexxQueue(&stranger, "x", false));
    EXPECT_FALSE(list.PushLineRexxQueue(nullptr, "x", false));
    EXPECT_FALSE(list.GetLineCountRexxQueue(&stranger, count));
    EXPECT_TRUE(list.PushLineRexxQueue(listed.get(), "x", false));
    EXPECT_TRUE(list.GetLineCountRexxQueue(listed.get(), count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(list.PullLineRexxQueue(listed.get(), line, false));
    EXPECT_EQ(line, "x");
    list.DestroyRexxQueue(nullptr);
    EXPECT_EQ(list.GetCount(), 0);
    // The local reference still keeps the queue alive, so the refusal comes from its absence from
    // the list.
    EXPECT_FALSE(list.PushLineRexxQueue(listed.get(), "x", false));
}

// Members are built in the order they are declared, so the list and otherUser exist before the
// script that uses them, and the scope is the first to go. The callback reads otherUser at the
// time of the call, so a test can change who uses SHARED after the script is built.
class RexxQueueFunctions : public ::testing::Test {
protected:
    std::shared_ptr<CRexxQueueList> list = std::make_shared<CRexxQueueList>();
    std::string otherUser;
    LockQueueScript script{nullptr, list,
                           [this](const CRexxQueue& q) { return q.GetName() == "SHARED" ? otherUser : std::string(); }};
    LockQueueScope scope{script};
};

// The steps share one script and one list, so each depends on those before it. Setting a queue
// returns the name of the one that was current. Deleting work gives 10 while it is the script's
// current queue, though the fixture's callback names no user for it, and 0 after the switch back
// to session.
TEST_F(RexxQueueFunctions, TheSevenFunctionsOnTheDefaultAndNamedQueues)
{
    struct Step {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        std::string expected;
    } steps[] = {
        {KvnRxqueueGet, {}, "SESSION"},
        {KvnRxqueueCreate, {"work"}, "WORK"},
        {KvnRxqueueCreate, {"session"}, "SESSION"},
        {KvnRxqueueExists, {"Work"}, "0"},
        {KvnRxqueueExists, {"session"}, "0"},
        {KvnRxqueueExists, {"nothing"}, "1"},
        // Making a missing queue current creates it.
        {KvnRxqueueSet, {"other"}, "SESSION"},
        {KvnRxqueueExists, {"OTHER"}, "0"},
        {KvnRxqueueSet, {"work"}, "OTHER"},
        {KvnRxqueueGet, {}, "WORK"},
        {KvnRxqueueDelete, {"work"}, "10"},
        {KvnRxqueueDelete, {"other"}, "0"},
        {KvnRxqueueDelete, {"other"}, "9"},
        {KvnRxqueueDelete, {"SESSION"}, "5"},
        // "session" in any case is the script's own queue.
        {KvnRxqueueSet, {"session"}, "WORK"},
        {KvnRxqueueGet, {}, "SESSION"},
        {KvnRxqueueDelete, {"work"}, "0"},
        {KvnRxqueuePurge, {"session"}, "0"},
        {KvnRxqueuePurge, {"missing"}, "0"},
        {KvnRxqueueExternal, {"session"}, "0"},
        {KvnRxqueueExternal, {"ext"}, "0"},
    };
    for (const Step& s : steps) {
        // Names the step's first argument in a failure message, since the loop gives all steps the
        // same source line.
        SCOPED_TRACE(s.args.empty() ? std::string("()") : s.args[0]);
        EXPECT_EQ(Call(s.handler, s.args), s.expected);
    }
    // The function answers 0 for session as well as for ext, though the list itself returns 1 for
    // session, so the registration is checked in the list.
    EXPECT_TRUE(list->FindExternalRexxQueueName("EXT"));
}

// Both purges return 0, so only the line counts tell them apart: the default queue keeps its line
// while WORK loses its own.
TEST_F(RexxQueueFunctions, PurgeEmptiesANamedQueueButNeverTheDefaultOne)
{
    script.Queues().DefaultQueue()->PushLineRexxQueue("mine", false);
    auto work = list->GetRexxQueue("WORK");
    work->PushLineRexxQueue("line", false);
    EXPECT_EQ(Call(KvnRxqueuePurge, {"session"}), "0");
    EXPECT_EQ(Call(KvnRxqueuePurge, {"work"}), "0");
    EXPECT_EQ(script.Queues().DefaultQueue()->GetLineCount(), 1);
    EXPECT_EQ(work->GetLineCount(), 0);
}

// SHARED is not this script's current queue, so the 10 comes from the callback alone; once it
// names nobody, the same call deletes the queue.
TEST_F(RexxQueueFunctions, AnotherScriptsCurrentQueueIsInUse)
{
    list->GetRexxQueue("SHARED");
    otherUser = "other.rex (2)";
    EXPECT_EQ(Call(KvnRxqueueDelete, {"shared"}), "10");
    otherUser.clear();
    EXPECT_EQ(Call(KvnRxqueueDelete, {"shared"}), "0");
}

// An empty name and a wrong number of arguments give different errors. The count of 0 at the end
// shows that no refused call left a queue behind, which matters for set and create, as both can
// add one.
TEST_F(RexxQueueFunctions, EmptyNamesAndWrongCountsAreRefused)
{
    for (RexxFunctionHandler* handler : {KvnRxqueueSet, KvnRxqueueCreate, KvnRxqueueDelete, KvnRxqueueExists,
                                         KvnRxqueuePurge, KvnRxqueueExternal}) {
        EXPECT_EQ(Call(handler, {""}), "error 22:1");
        EXPECT_EQ(Call(handler, {}), "error 40:");
        EXPECT_EQ(Call(handler, {"a", "b"}), "error 40:");
    }
    EXPECT_EQ(Call(KvnRxqueueGet, {"x"}), "error 40:");
    EXPECT_EQ(list->GetCount(), 0);
}

} // namespace
