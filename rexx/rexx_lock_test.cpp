// Session and port locks: the pool's ports, the manager's lists, and
// scripts contending for locks on threads of their own (their claims,
// time-outs, halts, ends and releases), with the two lock functions.
#include "rexx/rexx_lock_lists.h"
#include "rexx/rexx_pool_info.h"
#include "rexx/rexx_script_locks.h"
#include "rexx/testdata/lock_queue_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RexxPoolInfo, PortsGoInOrderComeBackAfterReleaseAndOutOfRangeChangesNothing)
{
    // The list is out of order on purpose, and 40 lies beyond the last usable port, 32. Four
    // requests therefore give 3, 7, 12 and then 0, which means no port is left.
    CRexxPoolInfo pool({12, 3, 7, 40});
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(pool.GetNextAvailablePort());
    EXPECT_EQ(got, (std::vector<uint32_t>{3, 7, 12, 0}));
    // With all three ports taken, the one just released is the only one the next request can
    // return.
    pool.ReleasePort(7);
    EXPECT_EQ(pool.GetNextAvailablePort(), 7u);
    // 0 and 33 sit just outside the range 1 to 32 on either side. Both calls must ignore them, so
    // the port does not count as in use even after AllocatePort.
    for (uint32_t port : {0u, 33u}) {
        pool.ReleasePort(port);
        pool.AllocatePort(port);
        EXPECT_FALSE(pool.IsInUse(port));
    }
    // Port 3 is freed and taken again by number while 7 and 12 are still out, so the next request
    // finds nothing and gets 0.
    pool.ReleasePort(3);
    pool.AllocatePort(3); // a port opened by number
    EXPECT_EQ(pool.GetNextAvailablePort(), 0u);
}

TEST(RexxPoolInfo, ThreadsAskingAtOnceGetDistinctPorts)
{
    std::vector<uint32_t> ports;
    // p * 3 % 32 + 1 runs 4, 7, 10 and so on to 31 for p = 1 to 10: ten different ports, all in
    // range.
    for (uint32_t p = 1; p <= 10; ++p)
        ports.push_back(p * 3 % 32 + 1);
    CRexxPoolInfo pool(ports);
    // Eight threads share ten ports, so a 0 in the results would be an error and not a shortage.
    // Each thread writes an element of its own, which is why the vector needs no lock.
    std::vector<uint32_t> got(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            // Threads start one by one; holding them at this gate until the last exists makes
            // their requests overlap.
            while (!go)
                std::this_thread::yield();
            got[i] = pool.GetNextAvailablePort();
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    const std::set<uint32_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    EXPECT_EQ(distinct.count(0), 0u);
}

TEST(RexxLockLists, NamesDuplicatesAndDisabledSessions)
{
    struct Case {
        uint32_t port;
        const char* name;
    } cases[] = {{1, "REXXPOOL01"}, {5, "REXXPOOL05"}, {12, "REXXPOOL12"}, {32, "REXXPOOL32"}};
    // The number is padded to two digits, so port 1 is REXXPOOL01 and a claim for REXXPOOL3 finds
    // nothing.
    for (const Case& c : cases)
        EXPECT_EQ(CRexxLockLists::PortLockName(c.port), c.name);

    CRexxLockLists lists;
    EXPECT_TRUE(lists.AddSessionLock("sysa"));
    EXPECT_FALSE(lists.AddSessionLock("SYSA"));
    EXPECT_FALSE(lists.AddSessionLock(""));
    EXPECT_TRUE(lists.AddPortLock(3));
    EXPECT_FALSE(lists.AddPortLock(3));
    EXPECT_FALSE(lists.AddPortLock(0));
    // Starts at a value that is not an expected result, so the 0 checked below must have been
    // written by the call.
    int code = -1;
    auto entry = lists.AcquireSessionLock("Sysa", code);
    ASSERT_TRUE(entry);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(entry->waiterCount, 1);
    EXPECT_FALSE(lists.AcquireSessionLock("SYSB", code));
    EXPECT_EQ(code, 4);
    // Releasing does not end the claim counted by AcquireSessionLock; that takes UpdateSessionLock
    // with false, further down. This is why the entry still stays listed after it is disabled.
    EXPECT_EQ(lists.ReleaseSessionLock(entry), 0);

    // Shutting down: not found, not claimable, not releasable.
    EXPECT_TRUE(lists.DisableSessionLock("sysa"));
    EXPECT_FALSE(lists.FindSessionLock("SYSA"));
    EXPECT_FALSE(lists.AcquireSessionLock("SYSA", code));
    EXPECT_EQ(lists.ReleaseSessionLock(entry), 4);
    // The session starts again while the old lock is still claimed.
    EXPECT_TRUE(lists.AddSessionLock("SYSA"));
    // Two entries carry the name SYSA now, the disabled one with its claim and the new one.
    // Lookups by name skip the first.
    EXPECT_EQ(lists.GetSessionLockCount(), 2);
    // The old claim ends: its entry leaves the list, the new one stays.
    lists.UpdateSessionLock(entry, false, 0);
    EXPECT_EQ(lists.GetSessionLockCount(), 1);
    EXPECT_TRUE(lists.FindSessionLock("SYSA"));
    // entry still owns the old object, so its address cannot have been reused and comparing the
    // pointers is meaningful.
    EXPECT_NE(lists.FindSessionLock("SYSA"), entry);

    // A port lock with a claim stays.
    auto port = lists.AcquirePortLock("rexxpool03", code);
    ASSERT_TRUE(port);
    // The refusal depends on the open claim alone: the same call succeeds once UpdatePortLock has
    // ended it.
    EXPECT_FALSE(lists.RemovePortLock("REXXPOOL03"));
    lists.UpdatePortLock(port, false, 0);
    EXPECT_TRUE(lists.RemovePortLock("REXXPOOL03"));
    EXPECT_EQ(lists.GetPortLockCount(), 0);
}

// Two scripts on the same lists; each claim runs on a thread of its own
// where it waits.
class RexxScriptLocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        lists->AddSessionLock("SYSA");
        lists->AddSessionLock("SYSB");
        lists->AddPortLock(3);
    }

    // A claim started on another thread; returns once it is counted (it
    // waits then, or is about to).
    std::future<int> ClaimInBackground(CRexxScriptLocks& locks, const std::string& name, int32_t timeout)
    {
        // An unknown name gives no entry and so no count to watch; the helper then returns without
        // waiting for anything.
        auto entry = lists->FindSessionLock(name);
        const int32_t before = entry ? WaiterCount(entry) : 0;
        // The async policy is essential: a deferred task would not run until get(), and the loop
        // below would spin forever. The name is copied because the caller's string may be gone by
        // then, while locks is held by reference and must outlive the future.
        auto result = std::async(std::launch::async, [&locks, name, timeout] { return locks.KvnLock(name, timeout); });
        // The claim is counted before it waits.
        while (entry && WaiterCount(entry) == before)
            std::this_thread::sleep_for(1ms);
        return result;
    }
    static int32_t WaiterCount(const std::shared_ptr<ScriptLockInfo>& entry) { return entry->waiterCount; }
    // Claims without waiting and gives the lock straight back, so the probe changes nothing. Pass
    // a script that does not hold the lock: a holder may claim again and would see it as free.
    bool FreeFor(CRexxScriptLocks& locks, const std::string& name)
    {
        if (locks.KvnLock(name, 0) != 0)
            return false;
        return locks.KvnUnLock(name) == 0;
    }

    // Has to stay ahead of a, b and c, as members are initialised in the order of declaration and
    // the three take this pointer.
    std::shared_ptr<CRexxLockLists> lists = std::make_shared<CRexxLockLists>();
    CRexxScriptLocks a{lists, "a.rex (1)"};
    CRexxScriptLocks b{lists, "b.rex (2)"};
    CRexxScriptLocks c{lists, "c.rex (3)"};
};

TEST_F(RexxScriptLocks, TheSecondClaimTimesOutOrGetsTheLockWhenTheFirstUnlocks)
{
    ASSERT_EQ(a.KvnLock("sysa", 1000), 0);
    // A claim that times out leaves nothing behind: b gets 1 and its own count of locks stays 0.
    EXPECT_EQ(b.KvnLock("SYSA", 20), 1);
    EXPECT_EQ(b.GetSessionLockCount(), 0);
    auto waiting = ClaimInBackground(b, "SYSA", -1);
    // Shows that b is really still waiting before a unlocks; otherwise the 0 below could come from
    // a lock that was free all along.
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(a.KvnUnLock("Sysa"), 0);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(b.GetSessionLockCount(), 1);
    // a gave its claim back, so a second unlock is answered with 4 and does not disturb b, who
    // holds the lock now.
    EXPECT_EQ(a.KvnUnLock("SYSA"), 4);
    EXPECT_FALSE(FreeFor(c, "SYSA"));
    EXPECT_EQ(b.KvnUnLock("SYSA"), 0);
    EXPECT_TRUE(FreeFor(c, "SYSA"));
}

TEST_F(RexxScriptLocks, TheProgramsEndPassesItsLocksToTheWaiter)
{
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0);
    ASSERT_EQ(a.KvnLock("rexxpool03", 0), 0);
    auto waiting = ClaimInBackground(b, "SYSA", -1);
    // The end runs on the script's message thread, not the one that claimed.
    std::thread([&] { a.EndLocks(); }).join();
    EXPECT_EQ(waiting.get(), 0); // an abandoned hold counts as held
    EXPECT_TRUE(FreeFor(c, "REXXPOOL03"));
    EXPECT_EQ(a.GetSessionLockCount() + a.GetPortLockCount(), 0);
    // A claim after the end is refused at once.
    EXPECT_EQ(a.KvnLock("SYSB", -1), 1);
}

TEST_F(RexxScriptLocks, AHaltEndsTheWaitAndLaterClaimsDoNotWait)
{
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0);
    auto waiting = ClaimInBackground(b, "SYSA", -1);
    // b has been counted but may not have begun to block yet; the cancel has to take effect in
    // both situations.
    b.CancelLocks();
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_EQ(b.GetSessionLockCount(), 0);
    // The cancel stays in force: even a free lock is refused from here on, without waiting.
    EXPECT_EQ(b.KvnLock("SYSB", -1), 1);
    // The holder keeps its lock.
    EXPECT_FALSE(FreeFor(c, "SYSA"));
}

TEST_F(RexxScriptLocks, UnlockAllRecursionAndUnknownNames)
{
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0);
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0); // again, while held
    ASSERT_EQ(a.KvnLock("REXXPOOL03", 0), 0);
    // Claims by one script are counted. Two claims minus one unlock leaves one, so c is still shut
    // out until 'all' drops the rest.
    EXPECT_EQ(a.KvnUnLock("SYSA"), 0);
    EXPECT_FALSE(FreeFor(c, "SYSA")); // one claim left
    EXPECT_EQ(a.KvnUnLock("all"), 0);
    EXPECT_TRUE(FreeFor(c, "SYSA"));
    EXPECT_TRUE(FreeFor(c, "REXXPOOL03"));
    EXPECT_EQ(a.KvnUnLock("SYSA"), 4);

    // SYSA is free at this point, so its 1 is due to the timeout: -1 means no limit, but -2 is
    // refused. REXXPOOL05 gives 4 at once despite its 1000, since there is no such lock to wait
    // for.
    struct Case {
        const char* name;
        int32_t timeout;
        int expected;
    } cases[] = {
        {"", 0, 4},           {"SYSZ", 0, 4}, {"REXXPOOL05", 1000, 4}, {"REXXPOOL3", 0, 4},
        {"SYSA", -2, 1},      {"SYSB", 0, 0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(b.KvnLock(cs.name, cs.timeout), cs.expected);
    }
    // The lists are searched at each claim, so the name refused a moment ago works as soon as the
    // port is added.
    lists->AddPortLock(5);
    EXPECT_EQ(b.KvnLock("rexxpool05", 1000), 0);
}

TEST_F(RexxScriptLocks, AClaimStillWaitingAtTheEndIsLeftToItsThreadAndTakesNothing)
{
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0);
    auto waiting = ClaimInBackground(b, "SYSA", -1);
    // b's program ended (a slow stop) while its thread still waits.
    b.EndLocks();
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_FALSE(FreeFor(c, "SYSA")); // a's hold untouched
    EXPECT_EQ(a.KvnUnLock("SYSA"), 0);
    EXPECT_TRUE(FreeFor(c, "SYSA"));
    auto entry = lists->FindSessionLock("SYSA");
    ASSERT_TRUE(entry);
    // a has unlocked, c's probe is over and b's thread has withdrawn its own claim, so a leftover
    // count would mean EndLocks and that thread had not settled it between them.
    EXPECT_EQ(WaiterCount(entry), 0);
}

TEST_F(RexxScriptLocks, ASessionRemovedWhileHeldAndWaitedOnLivesUntilItsLastClaim)
{
    ASSERT_EQ(a.KvnLock("SYSA", 0), 0);
    auto waiting = ClaimInBackground(b, "SYSA", -1);
    EXPECT_TRUE(lists->DisableSessionLock("SYSA"));
    EXPECT_TRUE(lists->RemoveSessionLock("SYSA"));
    // The name is gone for newcomers at once, while a and b go on with the entry they already
    // hold.
    EXPECT_EQ(c.KvnLock("SYSA", 0), 4);
    EXPECT_EQ(a.KvnUnLock("SYSA"), 0);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(b.KvnUnLock("SYSA"), 0);
    // SetUp added two sessions; after b's unlock only SYSB is left.
    EXPECT_EQ(lists->GetSessionLockCount(), 1);
}

class RexxLockFunctions : public ::testing::Test {
protected:
    std::shared_ptr<CRexxLockLists> lists = std::make_shared<CRexxLockLists>();
    // Shares the lists with the test, so a session added there can be claimed through the
    // functions.
    LockQueueScript script{lists, nullptr};
    LockQueueScope scope{script};
};

TEST_F(RexxLockFunctions, ResultsAndRefusedCalls)
{
    lists->AddSessionLock("SYSA");
    // The steps share one script and depend on their order: the first claims sysa and the fifth
    // gives it back. Refused calls show as "error" with the Rexx error number, for example 40 for
    // a wrong number of arguments, whereas an unknown lock is an ordinary result, 4.
    struct Step {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        std::string expected;
    } steps[] = {
        {KvnLock, {"sysa", "1000"}, "0"},
        {KvnLock, {"sysb", "1000"}, "4"},
        {KvnLock, {"sysa", "-5"}, "1"},
        {KvnUnLock, {"SYSB"}, "4"},
        {KvnUnLock, {"sysa"}, "0"},
        {KvnUnLock, {"All"}, "0"},
        {KvnLock, {"", "10"}, "error 22:1"},
        {KvnLock, {"sysa", ""}, "error 26:1"},
        {KvnLock, {"sysa"}, "error 40:"},
        {KvnUnLock, {""}, "error 22:1"},
        {KvnUnLock, {"a", "b"}, "error 40:"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args.empty() ? std::string("()") : s.args[0]);
        EXPECT_EQ(Call(s.handler, s.args), s.expected);
    }
}

} // namespace
