/*
 * Exercises the binding list with made-up user addresses, which works because the list compares
 * targets and never follows them. The tests cover the search by each selector, the rule that one
 * request is answered once, also with two threads racing, and what remains after a user leaves.
 * Handles are unique within each list, so a handle identifies the binding an expectation means.
 */
#include "acp/acp_request_bind_list.h"

#include "acp/acp_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Distinct non-null addresses for n of 1 and up. No CUser exists behind them, so they must never
// be dereferenced.
CUser* FakeUser(uintptr_t n)
{
    return reinterpret_cast<CUser*>(n * 16);
}

// Builds a script prompt binding; the client's fields keep their defaults because no test here
// reads them.
std::unique_ptr<CAcpRequestBind> Bind(uint16_t hRequest, uint16_t hSession, uint32_t thread, CUser* target,
                                      bool broadcast = false)
{
    auto bind = std::make_unique<CAcpRequestBind>();
    bind->msgid = ACP_REQUEST_KVNPROMPT;
    bind->hRequest = hRequest;
    bind->hSession = hSession;
    bind->threadId = thread;
    bind->target = target;
    bind->broadcast = broadcast;
    return bind;
}

} // namespace

TEST(AcpRequestBindList, FindBySelector)
{
    CAcpRequestBindList list;
    ASSERT_TRUE(list.AddRequest(Bind(201, 5, 900, FakeUser(1))));
    ASSERT_TRUE(list.AddRequest(Bind(202, 6, 901, FakeUser(2))));
    EXPECT_FALSE(list.AddRequest(nullptr));
    // Both bindings carry the same message id, so that search shows the first one added winning.
    // The last two rows use numbers that are no selector: 202 is a valid handle yet finds nothing,
    // and 3 is not taken as a combination of selectors.
    struct Case {
        uint32_t selector;
        uintptr_t key;
        int expected;  // hRequest found, 0 for none
    } cases[] = {
        {CAcpRequestBindList::BY_MSGID, ACP_REQUEST_KVNPROMPT, 201},
        {CAcpRequestBindList::BY_HREQUEST, 202, 202},
        {CAcpRequestBindList::BY_HSESSION, 6, 202},
        {CAcpRequestBindList::BY_THREAD, 900, 201},
        {CAcpRequestBindList::BY_TARGET, reinterpret_cast<uintptr_t>(FakeUser(2)), 202},
        {CAcpRequestBindList::BY_HREQUEST, 203, 0},
        {8, 202, 0},
        {3, 202, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << c.selector << " key " << c.key);
        CAcpRequestBind* bind = list.FindRequest(c.selector, c.key);
        EXPECT_EQ(bind ? bind->hRequest : 0, c.expected);
    }
    ASSERT_NE(list.FindRequest(uint16_t{201}), nullptr);

    CAcpRequestBind* first = list.FindRequest(uint16_t{201});
    EXPECT_TRUE(list.DeleteRequest(first));
    // first dangles from here on, so the check looks up the handle instead of using the pointer.
    EXPECT_EQ(list.FindRequest(uint16_t{201}), nullptr);
    // Lives on the stack and was never added; the list must refuse it without trying to delete it.
    CAcpRequestBind stranger;
    EXPECT_FALSE(list.DeleteRequest(&stranger));
    list.DeleteRequest();
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(AcpRequestBindList, OnlyTheFirstAnswerToAPromptIsRouted)
{
    CAcpRequestBindList list;
    ASSERT_TRUE(list.AddRequest(Bind(300, 4094, 77, FakeUser(1), true)));
    std::vector<uint32_t> postedTo;
    // The first pass takes the binding and records thread 77; the second gets null and records
    // nothing.
    for (int answer = 0; answer < 2; ++answer) {
        if (auto bind = list.TakeRequest(300))
            postedTo.push_back(bind->threadId);
    }
    EXPECT_EQ(postedTo, std::vector<uint32_t>{77});
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(AcpRequestBindList, AnswersOnTwoThreadsTakeTheBindingOnce)
{
    // Repeated with a fresh list each time to give the two threads many chances to overlap.
    for (int round = 0; round < 50; ++round) {
        CAcpRequestBindList list;
        ASSERT_TRUE(list.AddRequest(Bind(301, 4094, 78, FakeUser(1), true)));
        std::atomic<int> routed{0};
        auto answer = [&] {
            if (list.TakeRequest(301))
                ++routed;
        };
        std::thread a(answer), b(answer);
        // Both threads must have ended before the count is read and before the list they use is
        // destroyed.
        a.join();
        b.join();
        EXPECT_EQ(routed.load(), 1);
    }
}

TEST(AcpRequestBindList, LeavingUserKeepsNoBindingPointingAtIt)
{
    CAcpRequestBindList list;
    CUser* leaving = FakeUser(1);
    ASSERT_TRUE(list.AddRequest(Bind(401, 4094, 10, leaving)));         // prompt to that user alone
    ASSERT_TRUE(list.AddRequest(Bind(402, 4094, 11, leaving, true)));   // broadcast, first receiver
    ASSERT_TRUE(list.AddRequest(Bind(403, 4094, 12, FakeUser(2))));     // someone else's
    ASSERT_TRUE(list.AddRequest(Bind(404, 4094, 13, leaving)));         // a second single prompt

    // Of the four bindings, 401 and 404 went to the leaving user alone and come back in list
    // order; 402 is a broadcast and 403 belongs to another user, so both stay.
    const auto removed = list.RemoveTarget(leaving);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0]->hRequest, 401);  // their scripts are told nobody answers
    EXPECT_EQ(removed[1]->hRequest, 404);
    EXPECT_EQ(list.FindRequest(CAcpRequestBindList::BY_TARGET, reinterpret_cast<uintptr_t>(leaving)), nullptr);

    // Looked up by handle, since its target is now null.
    CAcpRequestBind* broadcast = list.FindRequest(uint16_t{402});
    ASSERT_NE(broadcast, nullptr);
    EXPECT_EQ(broadcast->target, nullptr);
    ASSERT_NE(list.FindRequest(uint16_t{403}), nullptr);
    EXPECT_EQ(list.GetCount(), 2u);
    // Binding 402 has a null target by now, yet a null user must not match it.
    EXPECT_TRUE(list.RemoveTarget(nullptr).empty());
}
