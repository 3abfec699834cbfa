// Sending to the client: compression, refusals, the purge of a session's
// queued screen updates and the busy answer of the server's own deselect.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "server/kvcid.h"
#include "svrcom/to_client_thread.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace svrcomtest;

namespace {

// Builds an update that has a body behind the 24-byte header. An unknown id counts as 24 and
// anything shorter than 64 is raised to 64, since an extended message of 24 bytes would be refused
// by the sender. The sequence comes out at offset 16 of the wire image, which lets a test tell the
// updates apart.
CAcpBuf* Update(uint32_t msgid, int hSession, uint32_t sequence)
{
    const AcpMessageClass* cls = FindAcpMessageClass(msgid);
    const uint32_t length = std::max<uint32_t>(cls ? cls->fixedPart : 24, 64);
    return CAcpBuf::CreateByMessageId(msgid, length, static_cast<uint32_t>(hSession), sequence, nullptr, 1);
}

// A to-client thread the test drives by hand, on a handler over loopback.
struct ManualSender {
    // The handler is attached before createManual, so the thread has its connection from the
    // start. Queued messages are then handled inside runUntilIdle, on the test's own thread, which
    // makes their order repeatable. Auto-delete is off because the destructor deletes the thread.
    ManualSender()
    {
        LoopbackPair pair = LoopbackPair::Make();
        client = std::make_unique<ClientEnd>(std::move(pair.client));
        handler = std::make_unique<TestTcpipCommHandler>(std::move(pair.server));
        handler->SetClientAcpVersion(18);
        thread = new CToClientThread;
        thread->setAutoDelete(false);
        thread->m_pCommHandler = handler.get();
        thread->createManual();
    }
    // The quit message is queued and then run, so the thread finishes its work while the handler
    // still exists. The handler and the client end are members and are destroyed after this body.
    ~ManualSender()
    {
        thread->queue().quit(0);
        thread->runUntilIdle();
        delete thread;
    }
    std::unique_ptr<ClientEnd> client;
    std::unique_ptr<TestTcpipCommHandler> handler;
    CToClientThread* thread;
};

} // namespace

// Three messages are posted in a row: a long text, one without a body and a header-only one. The
// client must get the first compressed and the third unchanged, with nothing between them.
TEST(ToClient, CompressedBodyAndPlainImmediateMessage)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    std::vector<uint8_t> flags(20, 0);
    flags[12] = ACP_CONNECT_SERVER_COMPRESSES;
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 18, flags)));
    // Waiting for the user to see the connect request ensures that the compression flag has
    // arrived before anything is posted.
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));

    CAcpBuf* message =
        CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, 0x0FFE, 1234, std::string(3000, 'x') + "end");
    // The image is copied before the post, because an accepted message belongs to the sender and
    // may be gone when the comparison is made.
    const std::vector<uint8_t> original = message->Image();
    ASSERT_TRUE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, message));
    // An extended message without a body is refused and not sent.
    CAcpBuf* empty = CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 24, 0x0FFE, 0, nullptr, 1);
    // This post still returns true. The refusal shows in the log line checked at the end, and in
    // the client's second message being the header-only one.
    ASSERT_TRUE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_KVNMSG, empty));
    ASSERT_TRUE(rig.handler->PostImmediateMessageToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, 0x0FFE, 7));

    std::vector<uint8_t> wire;
    ASSERT_TRUE(rig.client->Receive(wire));
    EXPECT_EQ(WireU32(wire, 4), ACP_MESSAGE_LOGNOTIFYCLIENTEX);
    // The length field at offset 8 gives the size as sent, header included, and not the size
    // before compression.
    EXPECT_EQ(WireU32(wire, 8), wire.size());
    EXPECT_LT(wire.size(), original.size());
    EXPECT_EQ(WireU32(wire, 12), 0x0FFEu);
    EXPECT_EQ(WireU32(wire, 20), 0u);
    // Compression covers what follows the 24-byte header; the header stays readable. The buffer
    // has exactly the original body size, so uncompress fails if the data expands to more, and the
    // length check catches less.
    std::vector<uint8_t> body(original.size() - 24);
    uLongf bodyLength = static_cast<uLongf>(body.size());
    ASSERT_EQ(::uncompress(body.data(), &bodyLength, wire.data() + 24, static_cast<uLong>(wire.size() - 24)), Z_OK);
    ASSERT_EQ(bodyLength, body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), original.begin() + 24));

    ASSERT_TRUE(rig.client->Receive(wire));
    // An immediate message is a bare 24-byte header, with its second value, 7, at offset 16.
    ASSERT_EQ(wire.size(), 24u);
    EXPECT_EQ(WireU32(wire, 4), ACP_MESSAGE_SHUTSESSIONNOTIFY);
    EXPECT_EQ(WireU32(wire, 16), 7u);
    EXPECT_TRUE(log.Has("Invalid message length. Message not sent. msgid: 10688 cbAcpBuf: 24"));
}

// Six updates are numbered 1 to 6, and sessions 1 and 2 ask for a purge. Their deltas, 1 and 4,
// disappear; their full screens, 2 and 5, stay, as do session 3's deltas, 3 and 6. The client
// therefore receives 2, 3, 5, 6.
TEST(ToClient, PurgeDropsOnlyTheListedSessionsDeltas)
{
    LogCapture log;
    ManualSender sender;
    RecordingEmul one(1, "ONE"), two(2, "TWO"), three(3, "THREE");
    const struct {
        uint32_t msgid;
        int hSession;
    } queued[] = {
        {ACP_OUTPUT_DELTA, 1}, {ACP_OUTPUT_FULLSCREEN, 1}, {ACP_OUTPUT_DELTA, 3},
        {ACP_OUTPUT_DELTA, 2}, {ACP_OUTPUT_FULLSCREEN, 2}, {ACP_OUTPUT_DELTA, 3},
    };
    uint32_t sequence = 0;
    for (const auto& q : queued)
        ASSERT_TRUE(sender.thread->post(q.msgid, reinterpret_cast<uintptr_t>(Update(q.msgid, q.hSession, ++sequence)), 0));
    // Both requests are made before the queue runs, so they apply to updates that are already
    // waiting, and one run has to serve two sessions.
    sender.thread->EnableToClientQueueCleanup(&one);
    sender.thread->EnableToClientQueueCleanup(&two);
    sender.thread->runUntilIdle();

    // Full screens and the third session's deltas, in their order.
    const std::pair<uint32_t, uint32_t> expected[] = {
        {ACP_OUTPUT_FULLSCREEN, 2}, {ACP_OUTPUT_DELTA, 3}, {ACP_OUTPUT_FULLSCREEN, 5}, {ACP_OUTPUT_DELTA, 6}};
    for (const auto& [msgid, seq] : expected) {
        std::vector<uint8_t> wire;
        ASSERT_TRUE(sender.client->Receive(wire));
        EXPECT_EQ(WireU32(wire, 4), msgid);
        EXPECT_EQ(WireU32(wire, 16), seq);
    }
    for (RecordingEmul* listed : {&one, &two}) {
        Posted notice;
        ASSERT_TRUE(listed->Log().WaitFor(ACP_TOHOST_QUEUEPURGENOTIFY, &notice));
        // The notice carries the handler's parameter, which tells the session whose queue was
        // purged.
        EXPECT_EQ(static_cast<uintptr_t>(notice.lParam), sender.handler->AsParam());
    }
    EXPECT_EQ(three.Log().Count(ACP_TOHOST_QUEUEPURGENOTIFY), 0);

    // A purge asked for while the thread is idle runs on the sink message.
    sender.thread->EnableToClientQueueCleanup(&three);
    // The earlier run emptied the queue, so there is nothing to drop here. The session must still
    // get its notice, exactly once.
    sender.thread->runUntilIdle();
    EXPECT_EQ(three.Log().Count(ACP_TOHOST_QUEUEPURGENOTIFY), 1);
    EXPECT_TRUE(log.Has("No saved ACP messages to process for client"));
}

// Two busy answers differ in the second half of their handle. The one with 0x0FFF goes back to the
// host manager as a new deselect; the one with 0 is an ordinary answer and reaches the client.
TEST(ToClient, BusyAnswerToTheServersDeselectIsRepeatedNotSent)
{
    LogCapture log;
    ComponentStub hostMgr(KVDEST_HOSTMGR);
    ManualSender sender;
    sender.thread->post(ACP_MESSAGE_SESSIONBUSY, CAcp::MakeAcpHandle(0x0FFE, 0x0FFF), 7);
    sender.thread->post(ACP_MESSAGE_SESSIONBUSY, CAcp::MakeAcpHandle(0x0FFE, 0), 7);
    sender.thread->runUntilIdle();

    Posted again;
    ASSERT_TRUE(hostMgr.Log().WaitFor(ACP_MESSAGE_DESELECTSESSION, &again));
    // The busy message's value, 7, becomes the first half of the new handle, in place of 0x0FFE,
    // while 0x0FFF is kept.
    EXPECT_EQ(again.wParam, CAcp::MakeAcpHandle(7, 0x0FFF));
    EXPECT_EQ(static_cast<uintptr_t>(again.lParam), sender.handler->AsParam());
    std::vector<uint8_t> wire;
    ASSERT_TRUE(sender.client->Receive(wire));
    EXPECT_EQ(WireU32(wire, 4), ACP_MESSAGE_SESSIONBUSY);
    EXPECT_EQ(WireU32(wire, 12), CAcp::MakeAcpHandle(0x0FFE, 0));
    // The deselect matched above no longer counts, so zero means that no second one followed once
    // the stub had settled.
    hostMgr.Settle();
    EXPECT_EQ(hostMgr.Log().Count(ACP_MESSAGE_DESELECTSESSION), 0);
}

// The same session context is sent twice, before and after a read-only user is bound. The flag is
// filled in when the message is sent, not when it is created, since both are built with equal
// arguments.
TEST(ToClient, SessionContextCarriesTheUsersReadOnlyFlag)
{
    LogCapture log;
    ManualSender sender;
    FakeUser user;
    user.readOnly = true;
    // Without a user the message goes out unchanged.
    sender.thread->post(ACP_RESPONSE_SELECTSESSION,
                        reinterpret_cast<uintptr_t>(CAcpSessionContext::Create(7, true, 1920, 1)), 0);
    // The first message has to be handled before BindUser, otherwise both would carry the user's
    // flag.
    sender.thread->runUntilIdle();
    sender.handler->BindUser(&user);
    sender.thread->post(ACP_RESPONSE_SELECTSESSION,
                        reinterpret_cast<uintptr_t>(CAcpSessionContext::Create(7, true, 1920, 1)), 0);
    sender.thread->runUntilIdle();
    // The expected flag follows the sending order: 0 for the message without a user, 1 for the one
    // with the read-only user.
    for (uint8_t readOnly : {0, 1}) {
        std::vector<uint8_t> wire;
        ASSERT_TRUE(sender.client->Receive(wire));
        ASSERT_EQ(wire.size(), 52u);
        EXPECT_EQ(wire[44], readOnly);
    }
    EXPECT_TRUE(log.Has("ClientCommHandler not bound to User. ReadOnly status not available"));
}

// Extended ids travel with a message object and immediate ids with two plain values, and the post
// checks that the id fits the call. A plain value such as 0x1234 queued under an extended id would
// otherwise be taken for a message pointer.
TEST(ToClient, PostsWhoseKindDoesNotMatchTheIdAreRefused)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    CAcpBuf* message = CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, 0x0FFE, 1234, "X");
    // A header-only id with a message object, an id the sender has no use
    // for: not taken, the caller keeps the message.
    EXPECT_FALSE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, message));
    EXPECT_FALSE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_LOGNOTIFYEX, message));
    // An extended id with two values.
    EXPECT_FALSE(rig.handler->PostImmediateMessageToHandler(ACP_OUTPUT_DELTA, 0x1234, 5));
    // The two refusals left the buffer with the test, so it can be posted again; this accepted
    // post hands it over. As it is the first message the client receives, none of the refused ones
    // went out.
    EXPECT_TRUE(rig.handler->PostExtendedMessageToHandler(ACP_MESSAGE_LOGNOTIFYCLIENTEX, message));
    std::vector<uint8_t> wire;
    ASSERT_TRUE(rig.client->Receive(wire));
    EXPECT_EQ(WireU32(wire, 4), ACP_MESSAGE_LOGNOTIFYCLIENTEX);
}
