// The connection's ACP framing without a thread: a table of client streams
// fed in every split gives the same messages and refusals, and the same as
// the reader thread gives over loopback; what the client is sent, framed.
#include "svrcom/acp_wire.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace svrcomtest;

namespace {

// Checks how CAcpWire cuts a byte stream into ACP messages and frames what goes to the client.
// StreamCases supplies client streams as lists of parts; one test joins them and runs them through
// FeedInChunks in several chunk sizes, and another sends the same bytes through a ConnectionRig
// and compares what reaches the user. Both rely on the good parts coming first, since output i is
// compared with part i. The remaining tests drive a wire directly: a partial message with its
// Wanted() counts, a restart, and the bytes of ready, immediate and extended messages.
struct StreamCase {
    const char* name;
    std::vector<std::vector<uint8_t>> parts; // what the client writes, in order
    size_t messages;                         // how many of the parts come out whole
    bool refused;
    const char* logged; // a line the framing writes, or null
};

std::vector<StreamCase> StreamCases()
{
    // With the 24-byte header this makes a 224-byte message, so the first stream is 24 + 224 + 24
    // = 272 bytes.
    const std::vector<uint8_t> body(200, 0x11);
    return {
        {"immediate, extended, immediate",
         {WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1), WireMessage(ACP_REQUEST_STARTSCRIPT, 7, 0, body),
          WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 2)},
         3, false, "ACP immediate message. No body to read."},
        {"largest message", {WireMessage(ACP_MESSAGE_TELNETOPERATION, 1, 0, std::vector<uint8_t>(100000 - 24, 0x5A))},
         1, false, "Body read completed. cbTotalReceived: 100000"},
        {"length 23 after a good message",
         {WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1), WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 0, {}, 23)}, 1, true,
         "Invalid ACP message length: 23"},
        {"length 100001", {WireMessage(ACP_MESSAGE_TELNETOPERATION, 1, 0, {}, 100001)}, 0, true,
         "Invalid ACP message length: 100001"},
        {"id below the range, good bytes behind it",
         {WireMessage(0x13FF, 0, 0), WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 1)}, 0, true,
         "Invalid ACP message ID: 5119"},
        {"id above the range", {WireMessage(0x2A00, 0, 0)}, 0, true, "Invalid ACP message ID: 10752"},
    };
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Fed {
    std::vector<std::vector<uint8_t>> messages;
    bool refused = false;
};

// Feeds the stream in chunks of the size given, as a loop would.
Fed FeedInChunks(const std::vector<uint8_t>& stream, size_t chunk)
{
    CAcpWire wire;
    Fed fed;
    // The break below leaves just the inner loop; testing fed.refused here is what keeps later
    // chunks from a wire that has refused. The last chunk may be short: 272 bytes in chunks of 23
    // give eleven full ones and one of 19.
    for (size_t at = 0; at < stream.size() && !fed.refused; at += chunk) {
        std::span<const uint8_t> in(stream.data() + at, std::min(chunk, stream.size() - at));
        // One chunk can hold several messages, so Take is called until the span is used up. Take
        // moves the start of the span past what it consumed; a Take that neither consumed bytes
        // nor refused would make this loop endless.
        while (!in.empty()) {
            const AcpWireInput result = wire.Take(in);
            if (result == AcpWireInput::Message) {
                const auto m = wire.Message();
                // The message is copied before the next Take, because Message() gives a view and
                // the wire then starts on the following message.
                fed.messages.emplace_back(m.begin(), m.end());
            } else if (result == AcpWireInput::Refused) {
                fed.refused = true;
                break;
            }
        }
    }
    EXPECT_EQ(wire.IsRefused(), fed.refused);
    return fed;
}

uint32_t IdOf(const std::vector<uint8_t>& message)
{
    return WireU32(message, 4);
}

} // namespace

TEST(AcpWire, EverySplitOfAStreamGivesTheSameMessagesAndRefusals)
{
    for (const StreamCase& c : StreamCases()) {
        const std::vector<uint8_t> stream = Joined(c.parts);
        // 23, 24 and 25 lie around the 24-byte header: one byte short of it, exactly it, and one
        // byte beyond. 4096 delivers the 272-byte stream in one piece but cuts the 100000-byte
        // message into 25. A chunk of 0 would never advance, so no stream in the table may be
        // empty.
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{23}, size_t{24}, size_t{25}, size_t{4096}, stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            // A fresh capture for each chunk size, so that a line logged by an earlier split
            // cannot satisfy this one.
            LogCapture log;
            const Fed fed = FeedInChunks(stream, chunk);
            // This must stop the test on a mismatch, as the loop below indexes fed.messages up to
            // c.messages.
            ASSERT_EQ(fed.messages.size(), c.messages);
            for (size_t i = 0; i < c.messages; ++i)
                EXPECT_EQ(fed.messages[i], c.parts[i]) << "message " << i;
            EXPECT_EQ(fed.refused, c.refused);
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
            EXPECT_EQ(log.Has("Bad header detected. Initiating CommHandler shutdown"), c.refused);
        }
    }
}

TEST(AcpWire, AMessageCutShortIsHeldAndTheNextReadIsTimed)
{
    const std::vector<uint8_t> message = WireMessage(ACP_REQUEST_STARTSCRIPT, 7, 0, std::vector<uint8_t>(200, 1));
    CAcpWire wire;
    EXPECT_TRUE(wire.InHeader());
    EXPECT_FALSE(wire.InMessage());
    EXPECT_EQ(wire.Wanted(), 24u);
    std::span<const uint8_t> in(message.data(), 30);
    EXPECT_EQ(wire.Take(in), AcpWireInput::More);
    EXPECT_TRUE(in.empty());
    // Past the header: the body's rest is wanted, and the client may not
    // stop here.
    EXPECT_FALSE(wire.InHeader());
    EXPECT_TRUE(wire.InMessage());
    // The 30 bytes fed are the header and 6 bytes of body, so 224 - 30 = 194 are still wanted.
    EXPECT_EQ(wire.Wanted(), message.size() - 30);
    EXPECT_TRUE(wire.Message().empty());
    in = std::span<const uint8_t>(message).subspan(30);
    ASSERT_EQ(wire.Take(in), AcpWireInput::Message);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), wire.Message().begin(), wire.Message().end()));
    // Handed out: a header's first byte is next.
    EXPECT_TRUE(wire.InHeader());
    EXPECT_FALSE(wire.InMessage());
    EXPECT_EQ(wire.Wanted(), 24u);

    // A restart drops what came of a message.
    in = std::span<const uint8_t>(message.data(), 10);
    EXPECT_EQ(wire.Take(in), AcpWireInput::More);
    wire.Restart();
    const std::vector<uint8_t> next = WireMessage(ACP_REQUEST_LOGTRACELEVEL, 0, 9);
    in = std::span<const uint8_t>(next);
    ASSERT_EQ(wire.Take(in), AcpWireInput::Message);
    // Had the ten dropped bytes stayed in front, the new message would be shifted and its value 9
    // would not be found at offset 16.
    EXPECT_EQ(WireU32(std::vector<uint8_t>(wire.Message().begin(), wire.Message().end()), 16), 9u);
}

TEST(AcpWire, TheReaderThreadGivesWhatTheWireGives)
{
    // Over loopback the stream reaches the user (or ends the connection) as
    // the wire cut it above; a select request follows the cases that go on.
    const std::vector<uint8_t> sentinel = WireMessage(ACP_REQUEST_SELECTSESSION, 0, 0);
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> toUser;
        // Messages that come before a refused header are expected at the user too: the case with
        // length 23 must still deliver its first message.
        for (size_t i = 0; i < c.messages; ++i)
            if (IdOf(c.parts[i]) != ACP_MESSAGE_TELNETOPERATION) // that one goes to a session
                toUser.push_back(IdOf(c.parts[i]));
        // Declared before the rig, so it is destroyed after it and still captures while the rig is
        // torn down.
        LogCapture log;
        ConnectionRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.client->Send(Joined(c.parts)));
        if (c.refused) {
            EXPECT_TRUE(rig.WaitHandlerEnded());
        } else {
            ASSERT_TRUE(rig.client->Send(sentinel));
            ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_SELECTSESSION, nullptr, false));
        }
        // The refused cases have no sentinel to wait for, so the user's log is polled. The test is
        // >= rather than ==, which lets a surplus message show up in the comparison below instead
        // of as a timeout.
        ASSERT_TRUE(Eventually([&] {
            int n = 0;
            for (uint32_t id : rig.user->Log().Ids())
                n += id == ACP_REQUEST_LOGTRACELEVEL || id == ACP_REQUEST_STARTSCRIPT;
            return n >= static_cast<int>(toUser.size());
        }));
        // The log also holds other ids, such as the sentinel's, so it is filtered to the two ids
        // that toUser can contain; their order is kept.
        std::vector<uint32_t> got;
        for (uint32_t id : rig.user->Log().Ids())
            if (id == ACP_REQUEST_LOGTRACELEVEL || id == ACP_REQUEST_STARTSCRIPT)
                got.push_back(id);
        EXPECT_EQ(got, toUser);
        EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    }
}

TEST(AcpWire, ConnectReadyAndImmediateBytes)
{
    struct Case {
        bool proposed;
        uint32_t hAcp;
    };
    // The proposal changes just the upper half of the handle: 0x00020FFD is 2 in the high 16 bits
    // over the same 0x0FFD. CClientCommHandler::ConnectionReady passes the same 2 or 0 to
    // MakeAcpHandle.
    for (const Case& c : {Case{false, 0x00000FFD}, Case{true, 0x00020FFD}}) {
        CAcpWire wire;
        const auto span = wire.FrameConnectReady(c.proposed);
        const std::vector<uint8_t> ready(span.begin(), span.end());
        // The reads below go up to byte 23, so a shorter frame has to end the test here.
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(WireU32(ready, 0), 0u);
        EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
        EXPECT_EQ(WireU32(ready, 8), 24u);
        EXPECT_EQ(WireU32(ready, 12), c.hAcp);
        EXPECT_EQ(WireU32(ready, 16), 18u);
        EXPECT_EQ(WireU32(ready, 20), 0u);
    }
    CAcpWire wire;
    const auto span = wire.FrameImmediate(ACP_MESSAGE_SHUTSESSIONNOTIFY, 0x0FFE, 7);
    const std::vector<uint8_t> shut(span.begin(), span.end());
    EXPECT_EQ(shut, WireMessage(ACP_MESSAGE_SHUTSESSIONNOTIFY, 0x0FFE, 7));
}

TEST(AcpWire, AnExtendedMessageIsCompressedOnlyWhenAgreed)
{
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        LogCapture log;
        CAcpWire wire;
        wire.SetVersion(18);
        // The long run of one character compresses well, which makes the size check below
        // dependable, and the different ending shows that the tail survives inflating.
        CAcpBuf* message =
            CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYCLIENTEX, 0x0FFE, 1234, std::string(3000, 'x') + "end");
        // Taken before framing, so the comparisons do not depend on what FrameExtended does with
        // the message.
        const std::vector<uint8_t> original = message->Image();
        const auto span = wire.FrameExtended(message, compress);
        // Copied before ExtendedWritten tells the wire that the write is over, so the checks do
        // not lean on the span after that.
        const std::vector<uint8_t> out(span.begin(), span.end());
        wire.ExtendedWritten(true);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(WireU32(out, 4), ACP_MESSAGE_LOGNOTIFYCLIENTEX);
        // The length field must give the size as sent, which for a compressed message is smaller
        // than the original image.
        EXPECT_EQ(WireU32(out, 8), out.size());
        if (!compress) {
            EXPECT_EQ(out, original);
            EXPECT_TRUE(log.Has("Compression disabled."));
            continue;
        }
        EXPECT_LT(out.size(), original.size());
        // The header stays uncompressed, so inflating concerns what follows byte 24, and the
        // expected plain size is the original less those 24 bytes.
        EXPECT_EQ(InflatedBody(out, original.size() - 24), std::vector<uint8_t>(original.begin() + 24, original.end()));
        // The log line shows the session in decimal, 0x0FFE being 4094, and counts the compressed
        // bytes rather than the original ones.
        EXPECT_TRUE(log.Has("Send succeeded. msgid: " + std::to_string(ACP_MESSAGE_LOGNOTIFYCLIENTEX) +
                            " hSession: 4094 cbSend: " + std::to_string(out.size())))
            << log.Text();
    }
}
