// What waits to be sent to a client, bounded: the count with its wake-up and
// its ceiling, and over loopback a client that stops reading while the
// server has much to send: the reader waits while the queue is over its
// bound and reads on once the client has drained it; a connection over its
// bound before logon ends at once, one over it past its time limit, one
// past twice its bound and one whose send makes no progress end too, each
// with one warning line naming its address and user id. What others send a
// connection is counted only below its bound, within bounds of its own.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "svrcom/notice_bound.h"
#include "svrcom/send_queue_bound.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

using namespace svrcomtest;

namespace {

constexpr size_t kBound = 512 * 1024;

// About 16 KB for the client.
CAcpBuf* Bulk()
{
    return CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 16024, 0, 0, nullptr, 1);
}

// Small socket buffers on both ends, so that what the sockets take beside
// the queue stays well under the margins below.
void ShrinkSocketBuffers(ConnectionRig& rig)
{
    const int size = 16 * 1024;
    auto* server = dynamic_cast<CDeviceTcpip*>(rig.handler->GetDevice());
    auto* client = dynamic_cast<CDeviceTcpip*>(&rig.client->Device());
    ::setsockopt(server->GetSocket().Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(client->GetSocket().Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Posts bulk messages for the client (which reads nothing) until the queue
// holds at least bytes; the number posted, or -1 when a post was refused.
int FillQueue(ConnectionRig& rig, size_t bytes)
{
    int posted = 0;
    while (rig.handler->GetSendQueueBytes() < bytes) {
        CAcpBuf* message = Bulk();
        if (!rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_KVNMSG, message)) {
            message->Release();
            return -1;
        }
        ++posted;
    }
    return posted;
}

// Over the bound by more than the sockets can still take: the queue stays
// over it while the client reads nothing.
int FillOverBound(ConnectionRig& rig)
{
    return FillQueue(rig, kBound + kBound / 2);
}

} // namespace

TEST(SendQueueBound, CountsOverTheBoundWakesTheWaiterAndRefusesPastTwiceIt)
{
    kvn::ManualClock clock;
    CSendQueueBound queue(clock);
    queue.SetBound(1000);
    EXPECT_EQ(queue.Add(999), CSendQueueBound::Admit::Counted);
    EXPECT_FALSE(queue.IsOver());
    EXPECT_TRUE(queue.WaitForRoom()); // below the bound: at once
    EXPECT_EQ(queue.Add(1), CSendQueueBound::Admit::Counted);
    ASSERT_TRUE(queue.OverSince());
    EXPECT_EQ(*queue.OverSince(), clock.now());

    // A reader waiting goes on once the count falls below the bound,
    // whether it began to wait before the fall or after.
    std::atomic<int> woken{-1};
    std::thread reader([&] { woken = queue.WaitForRoom() ? 1 : 0; });
    queue.Remove(1);
    reader.join();
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(queue.OverSince());

    // Past twice the bound nothing with bytes is counted any more.
    EXPECT_EQ(queue.Add(1002), CSendQueueBound::Admit::PastCeiling);
    EXPECT_EQ(queue.Add(1), CSendQueueBound::Admit::Refused);
    EXPECT_EQ(queue.Add(0), CSendQueueBound::Admit::Counted);
    EXPECT_EQ(queue.Queued(), 999u);
    queue.Remove(5000); // more than was counted: nothing left, no wrap
    EXPECT_EQ(queue.Queued(), 0u);

    // A stop ends a wait that nothing else would end.
    CSendQueueBound stuck(clock);
    stuck.SetBound(10);
    stuck.Add(10);
    std::thread waiter([&] { woken = stuck.WaitForRoom() ? 1 : 0; });
    stuck.Stop();
    waiter.join();
    EXPECT_EQ(woken, 0);
}

TEST(SendQueueBound, WhatOthersSendIsCountedOnlyBelowTheBoundAndNeverCloses)
{
    kvn::ManualClock clock;
    CSendQueueBound queue(clock);
    queue.SetBound(1000);
    EXPECT_EQ(queue.AddBelowBound(1000), CSendQueueBound::Admit::Full); // it would reach the bound
    EXPECT_EQ(queue.AddBelowBound(999), CSendQueueBound::Admit::Counted);
    EXPECT_EQ(queue.AddBelowBound(1), CSendQueueBound::Admit::Full);
    EXPECT_FALSE(queue.IsOver());
    EXPECT_FALSE(queue.IsClosed());
    queue.Close();
    EXPECT_EQ(queue.AddBelowBound(1), CSendQueueBound::Admit::Refused);
}

TEST(NoticeBound, TheConnectionsAndTheSendersBoundsHoldAndTicketsGiveTheirRoomBack)
{
    auto senders = std::make_shared<CNoticeSenders>(3);
    // One sender may take the whole room here (its share is the next test's).
    const NoticeLimits limits{2, 1000, 3, 1};
    auto a = std::make_shared<CNoticeBound>(limits);
    auto b = std::make_shared<CNoticeBound>(limits);
    const NoticeSender one{senders, "user 1"};
    CNoticeBound::Refusal why = CNoticeBound::Refusal::None;

    // Two for a, then a is full; the sender's count is left as it was.
    auto a1 = a->Reserve(100, one, why);
    auto a2 = a->Reserve(100, one, why);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(a->Reserve(1, one, why));
    EXPECT_EQ(why, CNoticeBound::Refusal::TargetFull);
    EXPECT_EQ(senders->Queued("user 1"), 2u);
    // The sender's third anywhere is its last; another sender goes on.
    auto b1 = b->Reserve(100, one, why);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(b->Reserve(100, one, why));
    EXPECT_EQ(why, CNoticeBound::Refusal::SenderFull);
    EXPECT_EQ(b->Count(), 1u);
    auto b2 = b->Reserve(100, NoticeSender{senders, "user 2"}, why);
    ASSERT_TRUE(b2);
    b2.reset();
    // The bytes bound; a notice without a sender has no sender bound.
    EXPECT_FALSE(b->Reserve(901, {}, why));
    EXPECT_EQ(why, CNoticeBound::Refusal::TargetFull);
    auto b3 = b->Reserve(900, {}, why);
    ASSERT_TRUE(b3);
    EXPECT_EQ(b->Bytes(), 1000u);

    // Tickets give back, the last ones after their connection has gone.
    a1.reset();
    EXPECT_EQ(a->Count(), 1u);
    EXPECT_EQ(senders->Queued("user 1"), 2u);
    a.reset();
    a2.reset();
    b1.reset();
    b3.reset();
    EXPECT_EQ(b->Count(), 0u);
    EXPECT_EQ(b->Bytes(), 0u);
    EXPECT_EQ(senders->SenderCount(), 0u);
}

// One sender holds at most a quarter of a connection's count and bytes, its
// first notice whatever its size; what it gives back is its own again; a
// notice without a key (the server's own) has no share.
TEST(NoticeBound, OneSenderHoldsAQuarterOfTheRoom)
{
    auto senders = std::make_shared<CNoticeSenders>(100);
    auto room = std::make_shared<CNoticeBound>(NoticeLimits{8, 4000, 100, 4});
    const NoticeSender one{senders, "user ONE"};
    const NoticeSender two{senders, "user TWO"};
    CNoticeBound::Refusal why = CNoticeBound::Refusal::None;

    auto a1 = room->Reserve(100, one, why);
    auto a2 = room->Reserve(100, one, why);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(room->Reserve(1, one, why)); // 2 of 8
    EXPECT_EQ(why, CNoticeBound::Refusal::SenderShare);
    EXPECT_EQ(senders->Queued("user ONE"), 2u);
    // Bytes: a quarter of 4000; a first notice passes whatever its size.
    auto b1 = room->Reserve(1500, two, why);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(room->Reserve(1, two, why));
    EXPECT_EQ(why, CNoticeBound::Refusal::SenderShare);
    EXPECT_EQ(room->SenderCount("user TWO"), 1u);
    // Given back, the share is there again.
    a1.reset();
    auto a3 = room->Reserve(100, one, why);
    EXPECT_TRUE(a3);
    // Notices without a key fill the room up to its own bound.
    std::vector<std::unique_ptr<CNoticeTicket>> server;
    while (auto ticket = room->Reserve(10, {}, why))
        server.push_back(std::move(ticket));
    EXPECT_EQ(why, CNoticeBound::Refusal::TargetFull);
    EXPECT_EQ(room->Count(), 8u);
    b1.reset();
    a2.reset();
    a3.reset();
    server.clear();
    EXPECT_EQ(room->Count(), 0u);
    EXPECT_EQ(room->Bytes(), 0u);
    EXPECT_EQ(room->SenderCount("user ONE"), 0u);
}

TEST(ClientSendQueue, ReaderWaitsWhileTheQueueIsOverItsBoundAndReadsOnOnceTheClientDrainsIt)
{
    LogCapture log;
    ConnectionRig rig;
    rig.sendLimits.queueBytes = kBound;
    ASSERT_TRUE(rig.Start());
    rig.handler->LoggedOn();
    ShrinkSocketBuffers(rig);
    const int posted = FillOverBound(rig);
    ASSERT_GT(posted, 0);

    // The reader hands on at most the message it is reading now, then waits.
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1)));
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 2)));
    ASSERT_TRUE(Eventually([&] { return log.Has("Reading from 127.0.0.1 waits"); }));
    const auto handed = [&](intptr_t lParam) {
        for (const Posted& p : rig.user->Log().All())
            if (p.id == ACP_REQUEST_LOGTRACELEVEL && p.lParam == lParam)
                return true;
        return false;
    };
    EXPECT_FALSE(handed(2));

    // The client reads everything: the reader goes on with the held message.
    std::vector<uint8_t> wire;
    for (int i = 0; i < posted; ++i) {
        ASSERT_TRUE(rig.client->Receive(wire)) << i;
        ASSERT_EQ(WireU32(wire, 4), ACP_MESSAGE_KVNMSG);
    }
    EXPECT_TRUE(Eventually([&] { return handed(1) && handed(2); }));
    EXPECT_TRUE(log.Has("Reading from 127.0.0.1 goes on"));
    // What was counted has all been taken off again.
    EXPECT_TRUE(Eventually([&] { return rig.handler->GetSendQueueBytes() == 0; }));
    EXPECT_FALSE(log.Has(") closed: "));
}

TEST(ClientSendQueue, OverItsBoundPastTheTimeLimitTheConnectionEndsWithOneWarning)
{
    LogCapture log;
    kvn::ManualClock clock;
    ConnectionRig rig(clock);
    rig.sendLimits = {kBound, 60, 120};
    ASSERT_TRUE(rig.Start());
    rig.handler->SetClientUserID("OPER1");
    rig.handler->LoggedOn();
    ShrinkSocketBuffers(rig);
    ASSERT_GT(FillOverBound(rig), 0);

    clock.advance(std::chrono::seconds(59));
    EXPECT_FALSE(rig.handler->CheckSendHealth());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(rig.handler->CheckSendHealth());
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_EQ(log.Count("Connection from 127.0.0.1 (user id OPER1) closed: more than its bound of 512 KB has waited "
                        "to be sent for 60 seconds"),
              1u)
        << log.Text();
    EXPECT_EQ(log.Count(") closed: "), 1u);
}

TEST(ClientSendQueue, OverItsBoundBeforeLogonTheConnectionEndsAtTheNextRead)
{
    LogCapture log;
    ConnectionRig rig;
    rig.sendLimits.queueBytes = kBound;
    ASSERT_TRUE(rig.Start());
    ShrinkSocketBuffers(rig);
    // The reader's next read is the client's request, or, when the reader
    // thread reached its first read only after the queue was filled, that
    // first read: the connection ends there and the fill's last post is
    // refused.
    if (FillOverBound(rig) > 0)
        ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1)));
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_TRUE(log.Has("Connection from 127.0.0.1 (user id none) closed: "));
    EXPECT_TRUE(log.Has("KB wait to be sent before logon, over its bound of 512 KB"));
    EXPECT_EQ(log.Count(") closed: "), 1u);
}

TEST(ClientSendQueue, PostsPastTwiceTheBoundAreRefusedAndTheConnectionEnds)
{
    LogCapture log;
    ConnectionRig rig;
    rig.sendLimits.queueBytes = kBound;
    ASSERT_TRUE(rig.Start());
    rig.handler->LoggedOn();
    ShrinkSocketBuffers(rig);
    // Posted from here, as another user's messages would be: the reader's
    // wait holds nothing back.
    EXPECT_EQ(FillQueue(rig, 3 * kBound), -1);
    EXPECT_LE(rig.handler->GetSendQueueBytes(), 2 * kBound);
    CAcpBuf* later = CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 100, 0, 0, nullptr, 1);
    EXPECT_FALSE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_KVNMSG, later));
    later->Release();
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_EQ(log.Count("closed: more than twice its bound of 512 KB was to wait to be sent"), 1u);
}

TEST(ClientSendQueue, ASendThatMakesNoProgressEndsTheConnection)
{
    LogCapture log;
    kvn::ManualClock clock;
    ConnectionRig rig(clock);
    rig.sendLimits = {64u << 20, 60, 120};
    ASSERT_TRUE(rig.Start());
    rig.handler->LoggedOn();
    ShrinkSocketBuffers(rig);
    ASSERT_GT(FillQueue(rig, 1u << 20), 0);
    // Once the sockets are full the write waits for a reader that never
    // comes; each check finds it older until it reaches the limit.
    EXPECT_TRUE(Eventually([&] {
        clock.advance(std::chrono::seconds(10));
        return rig.handler->CheckSendHealth();
    }));
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_EQ(log.Count("Connection from 127.0.0.1 (user id none) closed: nothing could be sent to it for 120 seconds"),
              1u);
}
