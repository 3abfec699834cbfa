// The script request: answers reach only the wait they are meant for, a
// halt ends every non-peer wait (also one begun just after it), and under
// load with late answers and halts no wait takes another's answer.
#include "rexx/rexx_script_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

ScriptRequestAnswer Answer(uint32_t kind, uint32_t result, intptr_t value, int64_t handle = -1)
{
    ScriptRequestAnswer a;
    a.kind = kind;
    a.result = result;
    a.value = value;
    a.handle = handle;
    return a;
}

TEST(ScriptRequest, FreshRequestAndCodes)
{
    CScriptRequest r;
    EXPECT_EQ(r.GetRequestCode(), REQ_NONE);
    EXPECT_EQ(r.GetResult(), REQ_RESULT_FAILED);
    EXPECT_EQ(r.PendingSequence(), 0u);
    for (uint32_t code = REQ_NONE; code <= REQ_DESELECT; ++code)
        EXPECT_EQ(CScriptRequest::IsPeerCode(code), code >= 9 && code <= 14) << code;
    // A code-less wait keeps the code the last function set.
    r.BeginRequest(REQ_PEER_RCV);
    r.EndRequest();
    r.BeginRequest(REQ_WAIT_CLS);
    EXPECT_EQ(r.GetRequestCode(), REQ_PEER_RCV);
    EXPECT_TRUE(r.IsPeerRequest());
    r.EndRequest();
}

// Answers that must be dropped: nobody waits, another kind waits, another
// handle or sequence is named. Each then leaves the next wait untouched.
TEST(ScriptRequest, AnswersOnlyReachTheirOwnPendingWait)
{
    CScriptRequest r;
    EXPECT_FALSE(r.SignalRequestor(REQ_SELECT)) << "nobody waits";
    EXPECT_FALSE(r.CancelBlockingRequest()) << "nothing to cancel";

    const uint64_t seq = r.BeginRequest(REQ_SELECT, 0, 7);
    EXPECT_FALSE(r.SignalRequestor(REQ_ADD_TRAP)) << "another kind";
    EXPECT_FALSE(r.SignalRequestor(Answer(REQ_SELECT, REQ_RESULT_SUCCESS, 1, 8))) << "another handle";
    ScriptRequestAnswer stale = Answer(REQ_SELECT, REQ_RESULT_SUCCESS, 2);
    stale.sequence = seq + 100;
    EXPECT_FALSE(r.SignalRequestor(stale)) << "another sequence";
    EXPECT_FALSE(r.WaitOnRequest(0)) << "nothing reached the wait";

    // A prompt answered twice: the second answer finds no wait.
    r.BeginRequest(REQ_WAIT_PROMPT);
    ScriptRequestAnswer first = Answer(REQ_WAIT_PROMPT, REQ_RESULT_SUCCESS, 11);
    first.hint = 5;
    first.text = "answer";
    EXPECT_TRUE(r.SignalRequestor(first));
    EXPECT_FALSE(r.SignalRequestor(Answer(REQ_WAIT_PROMPT, REQ_RESULT_FAILED, 12))) << "already answered";
    EXPECT_TRUE(r.WaitOnRequest(0));
    EXPECT_EQ(r.GetResult(), REQ_RESULT_SUCCESS);
    EXPECT_EQ(r.GetValue(), 11);
    EXPECT_EQ(r.GetHint(), 5u);
    EXPECT_EQ(r.TakeText(), "answer");
    EXPECT_EQ(r.TakeText(), "");
    EXPECT_FALSE(r.SignalRequestor(Answer(REQ_WAIT_PROMPT, REQ_RESULT_FAILED, 13))) << "late";
    r.BeginRequest(REQ_WAIT_PROMPT);
    EXPECT_FALSE(r.WaitOnRequest(0)) << "the late answer stayed out of the next wait";
    EXPECT_EQ(r.GetResult(), REQ_RESULT_FAILED);
}

TEST(ScriptRequest, HaltCancelsNonPeerWaitsAndIsKeptUntilTheNextOne)
{
    CScriptRequest r;
    // During a wait.
    r.BeginRequest(REQ_SUSPEND);
    std::thread halter([&] {
        while (r.PendingSequence() == 0)
            std::this_thread::yield();
        r.CancelForHalt();
    });
    EXPECT_TRUE(r.WaitOnRequest(CScriptRequest::kInfinite));
    halter.join();
    EXPECT_EQ(r.GetResult(), REQ_RESULT_CANCELLED);

    // A peer request's wait is not ended; the halt is not kept for later.
    r.BeginRequest(REQ_PEER_RCV);
    r.CancelForHalt();
    EXPECT_FALSE(r.WaitOnRequest(0));
    r.BeginRequest(REQ_SELECT);
    EXPECT_FALSE(r.WaitOnRequest(0));

    // Before the wait begins: the next non-peer wait ends at once, once.
    r.CancelForHalt();
    r.BeginRequest(REQ_WAIT_CLS);
    EXPECT_TRUE(r.WaitOnRequest(CScriptRequest::kInfinite));
    EXPECT_EQ(r.GetResult(), REQ_RESULT_CANCELLED);
    r.BeginRequest(REQ_WAIT_CLS);
    EXPECT_FALSE(r.WaitOnRequest(0));
    EXPECT_EQ(r.HaltCount(), 3u);
}

TEST(ScriptRequest, CheckTrapWaitAndCleanupPair)
{
    CScriptRequest r;
    r.BeginRequest(REQ_CHECK_TRAP);
    EXPECT_EQ(r.WaitOnCheckTrapRequest(0), REQ_WAIT_TIMEOUT);
    r.SignalTrapFired();
    r.BeginRequest(REQ_CHECK_TRAP);
    EXPECT_EQ(r.WaitOnCheckTrapRequest(CScriptRequest::kInfinite), REQ_WAIT_TRAP_FIRED);
    r.BeginRequest(REQ_CHECK_TRAP);
    EXPECT_EQ(r.WaitOnCheckTrapRequest(0), REQ_WAIT_TIMEOUT) << "the fired mark was taken";
    r.SignalTrapFired();
    r.ResetTrapFired();
    r.BeginRequest(REQ_CHECK_TRAP);
    EXPECT_TRUE(r.SignalRequestor(REQ_CHECK_TRAP));
    EXPECT_EQ(r.WaitOnCheckTrapRequest(CScriptRequest::kInfinite), REQ_WAIT_DONE);

    EXPECT_FALSE(r.WaitOnRequestCleanup(0));
    r.CancelBlockingRequestCleanup();
    EXPECT_TRUE(r.WaitOnRequestCleanup());
    EXPECT_EQ(r.GetResult(), REQ_RESULT_CLEANUP_CANCELLED);
}

// An answering thread with its own queue of delayed work.
class Answerer {
public:
    Answerer() : m_thread([this] { Run(); }) {}
    ~Answerer()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Post(std::chrono::microseconds delay, std::function<void()> work)
    {
        {
            std::lock_guard lock(m_lock);
            m_work.push_back({std::chrono::steady_clock::now() + delay, std::move(work)});
        }
        m_cv.notify_all();
    }

private:
    struct Item {
        std::chrono::steady_clock::time_point at;
        std::function<void()> work;
    };
    void Run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            if (m_stop && m_work.empty())
                return;
            if (m_work.empty()) {
                m_cv.wait(lock);
                continue;
            }
            auto next = std::min_element(m_work.begin(), m_work.end(),
                                         [](const Item& a, const Item& b) { return a.at < b.at; });
            if (next->at > std::chrono::steady_clock::now() && !m_stop) {
                m_cv.wait_until(lock, next->at);
                continue;
            }
            Item item = std::move(*next);
            m_work.erase(next);
            lock.unlock();
            item.work();
            lock.lock();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Item> m_work;
    bool m_stop = false;
    std::thread m_thread;
};

// 1,000 requests in a row, each answered from another thread after a random
// delay, with late and repeated answers of earlier requests and halts
// injected. Every request uses the kind after its predecessor's (so a late
// answer of request i finds request i+1 of another kind) and carries its
// index as handle; a wait must end with its own answer (or a halt's cancel
// for a non-peer wait), never another request's value.
TEST(ScriptRequestThreads, NoWaitTakesAnotherRequestsAnswer)
{
    constexpr int kRequests = 1000;
    const uint32_t kinds[] = {REQ_SELECT, REQ_ADD_TRAP, REQ_SUSPEND, REQ_WAIT_PROMPT, REQ_PEER_RCV, REQ_WAIT_CLS};
    CScriptRequest r;
    Answerer answerer;
    Answerer lateAnswerer;
    std::mt19937 rng(20261215);
    int cancelled = 0;
    int peerHaltsIgnored = 0;
    for (int i = 0; i < kRequests; ++i) {
        const uint32_t kind = kinds[i % std::size(kinds)];
        const bool peer = CScriptRequest::IsPeerCode(kind);
        const int mode = static_cast<int>(rng() % 4); // 0: answer; 1: answer and repeat; 2: halt only; 3: halt and answer
        const auto delay = std::chrono::microseconds(rng() % 300);
        const int64_t handle = i;
        r.BeginRequest(kind, 0, handle);
        if (mode != 2 || peer)
            answerer.Post(delay, [&r, kind, i] { r.SignalRequestor(Answer(kind, REQ_RESULT_SUCCESS, i, i)); });
        if (mode >= 2)
            answerer.Post(delay / 2, [&r] { r.CancelForHalt(); });
        const bool ended = r.WaitOnRequest(20000);
        ASSERT_TRUE(ended) << "request " << i << " of kind " << kind << " never ended";
        const uint32_t result = r.GetResult();
        if (result == REQ_RESULT_CANCELLED) {
            ASSERT_FALSE(peer) << "a halt ended peer request " << i;
            ++cancelled;
        } else {
            ASSERT_EQ(result, REQ_RESULT_SUCCESS) << "request " << i << " took a repeated answer";
            ASSERT_EQ(r.GetValue(), i) << "request " << i << " took another request's answer";
            if (peer && mode >= 2)
                ++peerHaltsIgnored;
        }
        if (mode == 1) {
            // A repeat after the wait ended lands in later requests' waits.
            lateAnswerer.Post(std::chrono::microseconds(rng() % 1000),
                              [&r, kind, i] { r.SignalRequestor(Answer(kind, REQ_RESULT_FAILED, i, i)); });
        }
        // A halt kept for no wait must not end a later request: drain it
        // here, as the program's end does.
        r.ClearKeptHalt();
    }
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(peerHaltsIgnored, 0);
}

} // namespace
