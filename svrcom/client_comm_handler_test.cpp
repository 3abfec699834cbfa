// A connection's life over loopback TCP/IP: start and CONNECTREADY, the
// reader's framing and read-health check, routing of what the client sends,
// and the ordered shut-down.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_server_profile.h"
#include "config/class_registry.h"
#include "config/keyboard_maps.h"
#include "platform/fake/manual_clock.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace svrcomtest;

namespace {

// A message the user receives, sent after a case so the case's own message
// has been handled when it arrives (the reader handles one at a time).
const std::vector<uint8_t> kSentinel = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1050);

// Sends the bytes, then the sentinel, and returns true once the sentinel is in the user's log.
// Waiting takes the sentinel out of that log, so the next call waits for a fresh one and counts of
// the user's messages stay unaffected. With empty bytes it only shows that the connection still
// reads and routes. False means a send failed or the sentinel did not arrive.
bool SendAndSync(ConnectionRig& rig, const std::vector<uint8_t>& bytes)
{
    return rig.client->Send(bytes) && rig.client->Send(kSentinel) &&
           rig.user->Log().WaitFor(ACP_REQUEST_LOGTRACELEVEL);
}

} // namespace

// The two handles differ in one bit, 0x00020000: the profile switch adds it to 0x00000FFD, and it
// is how the proposal of compression travels in the handle word of CONNECTREADY.
TEST(ClientConnection, ConnectReadyBytesAndCompressionProposal)
{
    struct Case {
        const char* name;
        bool profileSwitch;
        uint32_t hAcp;
    };
    for (const Case& c : {Case{"switch off", false, 0x00000FFD}, Case{"switch on", true, 0x00020FFD}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CKvnServerProfile profile;
        // The switch has to be set before the connection starts, because CONNECTREADY goes out
        // during the start and is not sent again.
        profile.m_bCompressTcpipClients = c.profileSwitch;
        ConnectionRig rig;
        std::vector<uint8_t> ready;
        ASSERT_TRUE(rig.Start(&ready));
        // CONNECTREADY is a bare header of six little-endian 32-bit words. The id stands at offset
        // 4, the total length at 8, the handle at 12 and lparam at 16, which is why the length
        // word also reads 24.
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(WireU32(ready, 0), 0u);
        EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
        EXPECT_EQ(WireU32(ready, 8), 24u);
        EXPECT_EQ(WireU32(ready, 12), c.hAcp);
        EXPECT_EQ(WireU32(ready, 16), 18u);
        EXPECT_EQ(WireU32(ready, 20), 0u);
        EXPECT_TRUE(rig.commMgr.Log().WaitFor(ACP_COMMMGR_INITNOTIFY));
        EXPECT_TRUE(rig.user->Log().WaitFor(ACP_USER_BINDUSERNOTIFY));
        // The flags are read only after both notices above have been waited for, so the value
        // belongs to the end of the start and not to a moment in the middle of it.
        EXPECT_EQ(rig.handler->GetComponentStateFlags(), 0x38u);
        EXPECT_TRUE(log.Has(c.profileSwitch ? "SVRTOCLI compression proposed in CONNECTREADY message"
                                            : "SVRTOCLI compression disabled"));
    }
}

// Pins both edges of what the reader accepts. Lengths 24 and 100000 pass while 23 and 100001 end
// the connection; id 0x29FF passes while 0x13FF and 0x2A00 end it. An id inside the range that a
// client may not send is merely dropped. The log shows bad ids in decimal: 0x13FF is 5119 and
// 0x2A00 is 10752.
TEST(ClientConnection, BadHeadersEndTheConnectionGoodLimitsPass)
{
    struct Case {
        const char* name;
        uint32_t msgid;
        uint32_t cbLength;
        // True when the header alone must end the connection, false when the reader has to go on
        // to the next message.
        bool ends;
        const char* logged;
    };
    const Case cases[] = {
        {"length 23", ACP_REQUEST_LOGTRACELEVEL, 23, true, "Invalid ACP message length: 23"},
        {"length 100001", ACP_MESSAGE_TELNETOPERATION, 100001, true, "Invalid ACP message length: 100001"},
        {"id 0x13FF", 0x13FF, 24, true, "Invalid ACP message ID: 5119"},
        {"id 0x2A00", 0x2A00, 24, true, "Invalid ACP message ID: 10752"},
        // Taken whole, and routed (to no session here).
        {"length 100000", ACP_MESSAGE_TELNETOPERATION, 100000, false,
         "Unable to locate CEmul object associated with Acp handle: 1. User ID:"},
        {"id 0x29FF", 0x29FF, 24, false, "Message a client may not send dropped. msgid: 0x29ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConnectionRig rig;
        ASSERT_TRUE(rig.Start());
        // Only a length the reader accepts gets a body: 100000 gives 99976 bytes after the header.
        // For 23 the subtraction would wrap round to a huge unsigned size, and for 100001 the
        // header alone has to be enough to end the connection.
        std::vector<uint8_t> body(c.cbLength > 24 && c.cbLength <= 100000 ? c.cbLength - 24 : 0, 0x5A);
        // The last argument is the length written into the header, whatever the body really holds;
        // that is how 23 and 100001 get onto the wire.
        ASSERT_TRUE(rig.client->Send(WireMessage(c.msgid, 1, 0, body, c.cbLength)));
        if (c.ends) {
            // No sentinel is used here: after a bad header the reader takes nothing more, so the
            // end of the handler is what can be waited for.
            EXPECT_TRUE(rig.WaitHandlerEnded());
            EXPECT_TRUE(log.Has("Bad header detected. Initiating CommHandler shutdown"));
            EXPECT_TRUE(log.Has("Bad ACP header. Bytes 0-7:"));
        } else {
            // The connection goes on: the next message is routed.
            EXPECT_TRUE(SendAndSync(rig, {}));
            EXPECT_FALSE(log.Has("Bad header detected"));
        }
        EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    }
}

// A message that finds no pool element is read off the wire and dropped, and the connection lives
// on. Three such messages give three allocation failures in the log but a single line naming the
// client, so a flood does not fill the log.
TEST(ClientConnection, MessagesWithoutPoolRoomAreDroppedAndToldOnce)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    // Every element that takes a message of the wire's largest size is held.
    const std::vector<uint8_t> largest = WireMessage(ACP_MESSAGE_TELNETOPERATION, 1, 0,
                                                     std::vector<uint8_t>(AcpHeader::kMaxLength - 24, 0x5A));
    std::vector<CAcpBuf*> held;
    // Takes elements from the handler's own queue set until CreateFromImage returns null. The test
    // then owns each of them and has to release it, or the last step below would find no room
    // either.
    while (CAcpBuf* buf = CAcpBuf::CreateFromImage(rig.handler->GetFromClientQueueSet(), largest, 1, CAcp::kAcpVersion))
        held.push_back(buf);
    // With nothing held, the loop would have ended for some reason other than a full pool, and the
    // drops below would prove nothing.
    EXPECT_FALSE(held.empty());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig.client->Send(largest));
    // The sentinel is a small message and still finds an element, although those for the largest
    // size are taken. Its arrival shows that the three large messages were read to their last
    // byte, so the framing is intact.
    ASSERT_TRUE(SendAndSync(rig, {}));
    EXPECT_EQ(log.Count("Message from 127.0.0.1 (user id none) dropped: no room for its 100000 bytes. msgid: 0x2806"), 1u)
        << log.Text();
    // One failure for each message on the wire; the call that ended the filling loop adds none to
    // this count.
    EXPECT_EQ(log.Count("ACP Queue element allocation failed."), 3u);
    for (CAcpBuf* buf : held)
        buf->Release();
    // With room again the message is taken.
    ASSERT_TRUE(SendAndSync(rig, largest));
    // This line comes from routing, which a dropped message does not reach, so it shows that the
    // message got its element this time.
    EXPECT_TRUE(log.Has("Unable to locate CEmul object associated with Acp handle: 1. User ID:"));
}

// A client that has sent no part of a message may stay silent for as long as it likes. Thirty
// steps of 10 seconds make five minutes on the manual clock, far more than the 20 seconds allowed
// to a header that has been begun.
TEST(ClientConnection, IdleClientIsNotTimedOut)
{
    LogCapture log;
    kvn::ManualClock clock;
    ConnectionRig rig(clock);
    ASSERT_TRUE(rig.Start());
    // Minutes pass between messages; the health check runs meanwhile.
    for (int i = 0; i < 30; ++i) {
        clock.advance(std::chrono::seconds(10));
        // The check is called by hand after each step, so a limit on idle time would show at the
        // first step that passes it.
        rig.handler->CheckReadHealth();
    }
    EXPECT_TRUE(SendAndSync(rig, {}));
    EXPECT_FALSE(log.Has("timed out"));
}

// Once a header has begun, the rest must come within 20 seconds. The test looks at both sides of
// that limit: 19999 ms leaves the connection alone, and one more millisecond cancels the read.
TEST(ClientConnection, ClientStoppingInMidHeaderIsCancelledAfterTwentySeconds)
{
    LogCapture log;
    kvn::ManualClock clock;
    ConnectionRig rig(clock);
    ASSERT_TRUE(rig.Start());
    const std::vector<uint8_t> header = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1);
    // Ten of the 24 header bytes, so the reader comes back for 14 more and blocks there.
    ASSERT_TRUE(rig.client->Send(std::vector<uint8_t>(header.begin(), header.begin() + 10)));
    // The read of the other 14 bytes is timed from when it began (the
    // second pass of the header loop).
    ASSERT_TRUE(Eventually([&] { return log.Has("Entering header device read. Loop count: 1 cbRemaining: 14"); }));
    // The clock may move only after the log line above has been seen. Otherwise the second read
    // could take its start time from the clock already moved, and the check at 20 seconds would
    // come too early.
    clock.advance(std::chrono::milliseconds(19999));
    rig.handler->CheckReadHealth();
    // Lets the comm manager handle whatever the health check may have posted; without it a
    // shut-down still in its queue would go unnoticed by the next two lines.
    rig.commMgr.Settle();
    EXPECT_FALSE(rig.handler->IsShuttingDown());
    EXPECT_FALSE(log.Has("timed out"));

    clock.advance(std::chrono::milliseconds(1));
    rig.handler->CheckReadHealth();
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_TRUE(log.Has("Client read operation from 127.0.0.1 timed out."));
}

// The client just closes its socket and sends no farewell message. The reader's failure has to
// start the ordinary shut-down: the comm manager gets the shut request and the user is asked to
// detach.
TEST(ClientConnection, ClientClosingEndsTheConnection)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    rig.client->Device().Close();
    EXPECT_TRUE(rig.WaitHandlerEnded());
    EXPECT_TRUE(rig.commMgr.Log().WaitFor(ACP_CLIHNDLR_SHUTSYSTEM));
    EXPECT_TRUE(rig.user->Log().WaitFor(ACP_USER_DETACHCOMMHANDLER));
}

namespace {

// A keyboard map set whose one map serves every session: 'A' becomes 'B'.
struct OneMap {
    OneMap() { maps.AddKeyboardMap(*MakeKeyboardMap("ALL", KEYBOARD_MAP_SCOPE_ALL, {}, {{0x41, 0x42}})); }
    CConfiguredKeyboardMaps maps;
};

} // namespace

// Each case sends one message and compares what the session and the user got with the table.
// Session 7 is the one that is bound, so a message for 8 or 0x7FFF has nowhere to go. Where no log
// line is named, the unchanged counts are the proof.
TEST(ClientConnection, RoutingOfWhatTheClientSends)
{
    const uint32_t key = 0x41; // 'A'
    const std::vector<uint8_t> body(200, 0);
    // Key codes are 16-bit and little-endian: the bytes 86 E0 are 0xE086, which is 57478 in the
    // text the session records.
    const std::vector<uint8_t> keyCodes = {0x41, 0, 0x42, 0, 0x86, 0xE0}; // A, B, new line
    // Takes over a newly created message, keeps a copy of its wire bytes and releases the element,
    // so the table holds plain bytes and no pool memory.
    const auto image = [](CAcpBuf* message) {
        std::vector<uint8_t> bytes = message->Image();
        message->Release();
        return bytes;
    };
    const std::vector<uint8_t> disconnect =
        image(CAcpTelnetOperation::Create(7, KV_TELNET_DISCONNECT, "", "", 23, 24, 80, 4, 1));
    // A host name whose length word says more than the message holds.
    std::vector<uint8_t> cutShort = image(CAcpTelnetOperation::Create(7, KV_TELNET_CONNECT, "unix.host", "", 23, 24,
                                                                      80, 4, 1));
    // Four bytes go from the end while the length word of the host name stays as it was, so that
    // word now points past the end of the message.
    cutShort.resize(cutShort.size() - 4);
    // The header must state the new size, or the reader would wait for the four missing bytes and
    // take them from the sentinel. Writing the low byte is enough because the message is shorter
    // than 256 bytes.
    cutShort[8] = static_cast<uint8_t>(cutShort.size());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readOnly;
        uint32_t toSession; // id the session gets, or 0
        uint32_t toUser;    // id the user gets, or 0
        const char* logged;
    };
    // Some cases differ in one value only. The two clicks differ in the top byte of lparam, where
    // 1 is taken and 2 refused. For an input string lparam counts 16-bit key codes: 3 fit in 6
    // bytes, 4 would need 8, and 2001 fit their 4002 bytes, so that last refusal comes from the
    // limit and not from the size of the body.
    const std::vector<Case> cases = {
        {"key reaches its session", WireMessage(ACP_INPUT_KEYSTROKE, 7, key), false, ACP_INPUT_KEYSTROKE, 0, nullptr},
        {"heartbeat reaches no session", WireMessage(ACP_INPUT_KEYSTROKE, 7, 0), false, 0, 0,
         "Zero keystroke 'heartbeat' received."},
        {"read-only user's key is refused", WireMessage(ACP_INPUT_KEYSTROKE, 7, key), true, 0, 0,
         "Keystroke received from ReadOnly userID"},
        {"key for an unbound session", WireMessage(ACP_INPUT_KEYSTROKE, 8, key), false, 0, 0, nullptr},
        {"thread message 0x1DE0 is dropped", WireMessage(ACP_USER_INITSYSTEM, 7, 0x12345678), false, 0, 0,
         "Message a client may not send dropped. msgid: 0x1de0"},
        {"extended request reaches the user", WireMessage(ACP_REQUEST_STARTSCRIPT, 7, 0, body), false, 0,
         ACP_REQUEST_STARTSCRIPT, nullptr},
        {"extended request for session 0x7FFF", WireMessage(ACP_REQUEST_STARTSCRIPT, 0x7FFF, 0, body), false, 0, 0,
         nullptr},
        {"dump request goes to the session", WireMessage(ACP_MESSAGE_DUMPBUFFER, 7, 0), false, ACP_MESSAGE_DUMPBUFFER,
         0, nullptr},
        {"telnet operation goes to the session", disconnect, false, ACP_MESSAGE_TELNETOPERATION, 0, nullptr},
        {"telnet operation no client may ask for", WireMessage(ACP_MESSAGE_TELNETOPERATION, 7, 0, body), false, 0, 0,
         "Telnet operation of userID  refused: no such operation"},
        {"telnet operation cut short", cutShort, false, 0, 0,
         "Telnet operation of userID  refused: its message is cut short"},
        {"click that places the cursor", WireMessage(ACP_INPUT_MOUSECLICK, 7, 0x01000203), false, ACP_INPUT_MOUSECLICK,
         0, nullptr},
        {"click of a kind the session does not take", WireMessage(ACP_INPUT_MOUSECLICK, 7, 0x02000203), false, 0, 0,
         "Invalid MouseClick type: 2. User ID:"},
        {"read-only user's input string is refused", WireMessage(ACP_INPUT_STRING, 7, 1, body), true, 0, 0,
         "Keystroke received from ReadOnly userID"},
        {"input string reaches its session as key codes", WireMessage(ACP_INPUT_STRING, 7, 3, keyCodes), false,
         ACP_INPUT_STRING, 0, nullptr},
        {"input string of no keys is refused", WireMessage(ACP_INPUT_STRING, 7, 0, keyCodes), false, 0, 0,
         "Key string refused: 0 key codes in 6 bytes"},
        {"input string longer than its body is refused", WireMessage(ACP_INPUT_STRING, 7, 4, keyCodes), false, 0, 0,
         nullptr},
        {"input string above the limit is refused", WireMessage(ACP_INPUT_STRING, 7, 2001, std::vector<uint8_t>(4002)),
         false, 0, 0, nullptr},
    };
    LogCapture log;
    OneMap map;
    RecordingEmul session(7, "HOST1"); // outlives the connection
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    rig.BindSession(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stub user is shared by all cases, so this is set each time and a read-only case does
        // not reach into the next one.
        rig.user->readOnly = c.readOnly;
        // Both logs grow over the whole table, so a case is judged by what was added: one entry
        // where an id is named, none where it is 0.
        const size_t sessionBefore = session.Log().All().size();
        const size_t userBefore = rig.user->Log().All().size();
        ASSERT_TRUE(SendAndSync(rig, c.bytes));
        const auto toSession = session.Log().All();
        const auto toUser = rig.user->Log().All();
        ASSERT_EQ(toSession.size(), sessionBefore + (c.toSession ? 1 : 0));
        if (c.toSession == ACP_MESSAGE_TELNETOPERATION) {
            // The message itself travels in wParam, its user's handle in
            // lParam.
            ASSERT_GE(toSession.back().image.size(), 24u);
            // Byte 12 is the low byte of the handle word, and the low part of the handle is the
            // session number.
            EXPECT_EQ(toSession.back().image[12], 7u);
            EXPECT_EQ(static_cast<uint32_t>(toSession.back().lParam), rig.user->GetUserHandle());
        } else if (c.toSession == ACP_INPUT_STRING) {
            // The count, then the key codes the session takes over.
            EXPECT_EQ(toSession.back().wParam, 3u);
            EXPECT_EQ(toSession.back().text, "65,66,57478");
        } else if (c.toSession) {
            EXPECT_EQ(toSession.back().id, c.toSession);
            // Only the low 16 bits of the handle are compared, since those carry the session
            // number.
            EXPECT_EQ(toSession.back().wParam & 0xFFFF, 7u);
        }
        // The sentinel was taken out of the user's log.
        ASSERT_EQ(toUser.size(), userBefore + (c.toUser ? 1 : 0));
        if (c.toUser) {
            EXPECT_EQ(toUser.back().id, c.toUser);
        }
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged));
        }
    }
    // The key that reached the session was mapped by the session's map.
    EXPECT_EQ(session.Log().All().front().lParam, 0x42);
}

// A read-only user's telnet operations stop at the connection, as its keys
// do; a connect naming another host or port than the session's configured
// ones needs the configuration authority and is otherwise answered to this
// client alone as a failed connect; everything else reaches the session.
TEST(ClientConnection, TelnetOperationsAUserMayNotAskFor)
{
    struct Case {
        const char* name;
        bool readOnly;
        bool configAuthority;
        uint32_t operation;
        const char* host;
        uint32_t port;
        bool routed;
        const char* logged;
    };
    const char* const readOnlyLine = "Keystroke received from ReadOnly userID";
    const char* const refusedLine = "Telnet connect of session HOST1 to ";
    // The echo case has the configuration authority and is still stopped, so being read-only is
    // decided first. Port 0 names no other port, and UNIX.Host matches unix.host, so letter case
    // does not count. A connect without a host name goes through even with port 4444.
    const Case cases[] = {
        {"read-only disconnect", true, false, KV_TELNET_DISCONNECT, "", 0, false, readOnlyLine},
        {"read-only connect to the configured host", true, false, KV_TELNET_CONNECT, "unix.host", 23, false,
         readOnlyLine},
        {"read-only echo", true, true, KV_TELNET_ECHO, "", 0, false, readOnlyLine},
        {"connect to the configured host", false, false, KV_TELNET_CONNECT, "UNIX.Host", 0, true, nullptr},
        {"connect to another port", false, false, KV_TELNET_CONNECT, "unix.host", 2323, false, refusedLine},
        {"connect to another host", false, false, KV_TELNET_CONNECT, "127.0.0.1", 23, false, refusedLine},
        {"connect elsewhere with the authority", false, true, KV_TELNET_CONNECT, "127.0.0.1", 4444, true, nullptr},
        {"connect without a host name", false, false, KV_TELNET_CONNECT, "", 4444, true, nullptr},
        {"disconnect", false, false, KV_TELNET_DISCONNECT, "", 0, true, nullptr},
    };
    LogCapture log;
    RecordingEmul session(7, "HOST1");
    // The configured host must be known before the cases run, as a connect request is measured
    // against it.
    session.m_config.m_strHostName = "unix.host";
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    rig.BindSession(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.user->readOnly = c.readOnly;
        rig.user->configAuthority = c.configAuthority;
        CAcpTelnetOperation* op = CAcpTelnetOperation::Create(7, c.operation, c.host, "", c.port, 24, 80, 4, 1);
        ASSERT_NE(op, nullptr);
        const std::vector<uint8_t> image = op->Image();
        op->Release();
        // Count leaves the entries in the log, so the number grows from case to case and only its
        // change matters.
        const int before = session.Log().Count(ACP_MESSAGE_TELNETOPERATION);
        ASSERT_TRUE(SendAndSync(rig, image));
        EXPECT_EQ(session.Log().Count(ACP_MESSAGE_TELNETOPERATION), before + (c.routed ? 1 : 0));
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
        // This compares addresses and not text. It works because the table stores refusedLine
        // itself; a case that spelled the same words out as a literal could skip this block
        // unnoticed.
        if (c.logged == refusedLine) {
            // The one who asked hears of a failed connect, of its host and port.
            std::vector<uint8_t> answer;
            // The answer is read within its own case; left unread, it would be taken for the
            // answer to the next refused connect.
            ASSERT_TRUE(rig.client->Receive(answer));
            // The host name starts at offset 56, after the 24 header bytes and 32 bytes of fixed
            // fields. The operation is at 24 and the port at 28.
            ASSERT_GE(answer.size(), 56u + std::strlen(c.host));
            EXPECT_EQ(WireU32(answer, 4), uint32_t{ACP_MESSAGE_TELNETOPERATION});
            EXPECT_EQ(WireU32(answer, 12) & 0xFFFF, 7u);
            EXPECT_EQ(WireU32(answer, 24), uint32_t{KV_TELNET_CONNECTFAILED});
            EXPECT_EQ(WireU32(answer, 28), c.port);
            EXPECT_EQ(WireU32(answer, 32), 0u) << "a refusal is no system error (the request's rows were 24)";
            EXPECT_EQ(std::string(answer.begin() + 56, answer.begin() + 56 + std::strlen(c.host)), c.host);
        }
    }
    EXPECT_TRUE(log.Has("refused (result 5): userID "));
}

// The old request is a bare header of 24 bytes. The user gets the current form with a 20-byte
// body, 44 bytes in all, and with version 8 in lparam since the old form is taken as coming from
// such a client.
TEST(ClientConnection, OldConnectRequestAsFirstMessageReachesTheUserUpgraded)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT_V1, 0, 0)));
    Posted request;
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT, &request));
    ASSERT_EQ(request.image.size(), 44u);
    EXPECT_EQ(WireU32(request.image, 8), 44u);
    EXPECT_EQ(WireU32(request.image, 16), 8u);
    EXPECT_EQ(WireU32(request.image, 36), 0u); // TCP/IP: no compression
    // The version comes with the user's answer; a second old request is
    // refused.
    EXPECT_EQ(rig.handler->GetClientAcpVersion(), 0);
    ASSERT_TRUE(SendAndSync(rig, WireMessage(ACP_REQUEST_CONNECTCLIENT_V1, 0, 0)));
    // Waiting took the first request out of the log, so zero means that the second did not reach
    // the user.
    EXPECT_EQ(rig.user->Log().Count(ACP_REQUEST_CONNECTCLIENT), 0);
    EXPECT_TRUE(log.Has("Non-upgradable message received from client. msgid: 6145"));
}

// The first request carries version 16 and the compression flag, the second version 9 and no flag.
// Both values of the first must survive, since a change of compression in the middle of the stream
// would make the following bytes unreadable to the client.
TEST(ClientConnection, OnlyTheFirstConnectRequestSetsVersionAndCompression)
{
    LogCapture log;
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    std::vector<uint8_t> flags(20, 0);
    // Byte 12 of the body is byte 36 of the whole message, the low byte of the flags word.
    flags[12] = ACP_CONNECT_SERVER_COMPRESSES;
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 16, flags)));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    EXPECT_EQ(rig.handler->GetClientAcpVersion(), 16);
    EXPECT_TRUE(rig.handler->GetCompressionState());

    ASSERT_TRUE(SendAndSync(rig, WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 9, std::vector<uint8_t>(20, 0))));
    EXPECT_EQ(rig.user->Log().Count(ACP_REQUEST_CONNECTCLIENT), 0);
    EXPECT_EQ(rig.handler->GetClientAcpVersion(), 16);
    EXPECT_TRUE(rig.handler->GetCompressionState());
}

// The sender may end only when both sessions and the user have let go. The test withholds their
// answers and then gives them one at a time, checking before each that the sender has not yet been
// told to end.
TEST(ClientConnection, ShutDownWaitsForSessionsAndUserBeforeTheSenderEnds)
{
    LogCapture log;
    RecordingEmul first(3, "HOST1");
    RecordingEmul second(5, "HOST2");
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    rig.BindSession(first);
    rig.BindSession(second);
    EXPECT_EQ(rig.handler->GetEmulRefCnt(), 2);
    // Switches off the rig's own answers to the deselect and detach requests; with them on, the
    // shut-down would run to its end before the steps below could look at it.
    rig.autoDetach = false;
    rig.user->confirmDetach = false;
    // The handler is named by this value in each message of the shut-down, both in those posted
    // here and in those checked.
    const uintptr_t param = rig.handler->AsParam();

    ASSERT_TRUE(::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, param, 0));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_USER_DETACHCOMMHANDLER));
    ASSERT_TRUE(rig.hostMgr.Log().WaitForCount(ACP_MESSAGE_DESELECTSESSION, 2));
    std::vector<uint32_t> deselected;
    for (const Posted& p : rig.hostMgr.Log().All())
        if (p.id == ACP_MESSAGE_DESELECTSESSION) {
            EXPECT_EQ(p.wParam >> 16, 0x0FFFu);
            EXPECT_EQ(static_cast<uintptr_t>(p.lParam), param);
            deselected.push_back(static_cast<uint32_t>(p.wParam & 0xFFFF));
        }
    // Each bound session is deselected once, in the order of binding.
    EXPECT_EQ(deselected, (std::vector<uint32_t>{3, 5}));

    // Until everything has let go the sender keeps taking messages (the
    // stopped device no longer carries them).
    auto sentinelToClient = [&] {
        return rig.handler->PostImmediateMessageToHandler(ACP_MESSAGE_SHUTSESSIONNOTIFY, 9, 9);
    };
    const std::pair<uint32_t, RecordingEmul*> steps[] = {
        {ACP_CLIHNDLR_DETACHEMUL, &first},
        {ACP_CLIHNDLR_DETACHEMUL, &second},
    };
    int detached = 0;
    for (const auto& [id, session] : steps) {
        EXPECT_TRUE(sentinelToClient());
        // A count of zero means something only once the manager has worked off its queue;
        // otherwise a notice could still be on its way.
        rig.commMgr.Settle();
        EXPECT_EQ(rig.commMgr.Log().Count(ACP_CLIHNDLR_SHUTNOTIFYTOCLI), 0);
        ASSERT_TRUE(::PostAcpMessage(KVDEST_COMMMGR, id, param, reinterpret_cast<intptr_t>(session)));
        // Waits until this session's detach has been handled, so the next round really looks at
        // the state with one session fewer.
        ASSERT_TRUE(rig.hostMgr.Log().WaitForCount(ACP_EMUL_DETACHEMULNOTIFY, ++detached));
    }
    EXPECT_TRUE(sentinelToClient());
    rig.commMgr.Settle();
    // Both sessions are gone here and the user alone holds the sender back.
    EXPECT_EQ(rig.commMgr.Log().Count(ACP_CLIHNDLR_SHUTNOTIFYTOCLI), 0);

    // The user lets go last: now the sender is told to end.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHCOMMHANDLERNOTIFY, param,
                                 reinterpret_cast<intptr_t>(rig.user)));
    EXPECT_TRUE(rig.commMgr.Log().WaitFor(ACP_CLIHNDLR_SHUTNOTIFYTOCLI, nullptr, false));
    EXPECT_TRUE(rig.WaitHandlerEnded());
    for (const Posted& p : rig.hostMgr.Log().All())
        if (p.id == ACP_EMUL_DETACHEMULNOTIFY) {
            EXPECT_EQ(p.lParam, 0x4000);
        }
}
