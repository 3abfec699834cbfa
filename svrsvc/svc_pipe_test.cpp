// The host's service-pipe records: the messages it sends, byte by byte, and
// the reading of the server's messages whole, in pieces, and refused when
// the header does not fit the 100-byte buffer.
#include "svrsvc/svc_pipe.h"

#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <deque>

using namespace kvn::svc;

namespace {

// A device that hands out scripted chunks (an empty chunk reads as "no data
// yet") and then reports the pipe closed.
class ScriptedDevice final : public CDevice {
public:
    ScriptedDevice() : CDevice(0) {}
    bool Init() override { return true; }
    bool Open() override { return true; }
    bool Close() override { return true; }
    // Takes at most writeLimit bytes a call, so a 24-byte message needs four writes (7, 7, 7, 3)
    // and the sender's loop is exercised. A limit of 0 plays a device that refuses everything.
    size_t Write(const void* buffer, size_t count) override
    {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        const size_t n = std::min(count, writeLimit);
        written.insert(written.end(), bytes, bytes + n);
        return n;
    }
    size_t Read(void* buffer, size_t count) override
    {
        // An exhausted script differs from an empty chunk only in the last error, and that is what
        // the reader uses to choose between giving up and trying again.
        if (chunks.empty()) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            return 0;
        }
        std::vector<uint8_t>& front = chunks.front();
        if (front.empty()) {
            chunks.pop_front();
            m_nLastError = KV_DEVICE_NO_DATA;
            return 0;
        }
        const size_t n = std::min(count, front.size());
        std::copy_n(front.begin(), n, static_cast<uint8_t*>(buffer));
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        consumed += n;
        // A used-up chunk has to go at once; left in the queue it would read as an extra "no data
        // yet". A chunk read in part stays with its remaining bytes.
        if (front.empty())
            chunks.pop_front();
        return n;
    }

    std::deque<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> written;
    size_t writeLimit = 7; // writes go in pieces
    size_t consumed = 0;
};

// The msglen is written as given and not derived from the body, so a test can announce a length
// that does not match the bytes that follow. The fifth header word is a fixed 9.
std::vector<uint8_t> Message(uint32_t magic, uint32_t msglen, uint32_t type, uint32_t version,
                             std::vector<uint32_t> body)
{
    kvn::ByteWriter out;
    for (uint32_t w : {magic, msglen, type, version, 9u})
        out.u32le(w);
    for (uint32_t w : body)
        out.u32le(w);
    return out.take();
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Little-endian. The top byte is widened to unsigned before the shift, because shifting it as
    // an int could reach the sign bit.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

TEST(ServicePipeTest, HostMessagesAreWrittenWholeWithTheirLengthsAndBodies)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        uint32_t type;
        std::vector<uint32_t> body;
    };
    const std::vector<Case> cases = {
        {"ready", BuildReadyMessage(), KVSVC_SVCTOSVR_READY, {1}},
        {"id", BuildIdMessage(), KVSVC_SVCTOSVR_ID, {1, 0, 0}},
        {"stop", BuildStopMessage(false), KVSVC_SVCTOSVR_STOP, {}},
        {"force", BuildStopMessage(true), KVSVC_SVCTOSVR_FORCE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice device;
        ASSERT_TRUE(WriteServiceMessage(device, c.message));
        const std::vector<uint8_t>& w = device.written;
        // Header of 20 bytes plus 4 for each body word: 24 for ready, 32 for id, 20 for stop and
        // force.
        ASSERT_EQ(w.size(), 20 + 4 * c.body.size());
        EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "KVSV");
        EXPECT_EQ(WordAt(w, 4), w.size());
        EXPECT_EQ(WordAt(w, 8), c.type);
        EXPECT_EQ(WordAt(w, 12), 1u);
        // The exact value of the fifth word is left open; it only has to be at least 1.
        EXPECT_GE(WordAt(w, 16), 1u);
        for (size_t i = 0; i < c.body.size(); ++i)
            EXPECT_EQ(WordAt(w, 20 + 4 * i), c.body[i]);
    }
    ScriptedDevice refusing;
    refusing.writeLimit = 0;
    EXPECT_FALSE(WriteServiceMessage(refusing, BuildReadyMessage()));
}

TEST(ServicePipeTest, ServerMessagesAreReadWholeWhateverTheirPieces)
{
    const auto status = Message(AcpSvcMsgHdr::kMagic, 28, KVSVC_SVRTOSVC_STATUS, 1, {3, 0});
    const auto id = Message(AcpSvcMsgHdr::kMagic, 32, KVSVC_SVRTOSVC_ID, 1, {1, 0, 0});
    ScriptedDevice device;
    // The status split at every byte with "no data" between, then the ID whole.
    for (uint8_t b : status) {
        // Each of the 28 bytes is followed by an empty chunk. The one after the last byte is still
        // queued when the ID is read, so that read also begins with "no data yet".
        device.chunks.push_back({b});
        device.chunks.push_back({});
    }
    device.chunks.push_back(id);
    ServiceRecord buffer;
    ASSERT_EQ(ReadMessageFromServer(device, buffer), 28u);
    EXPECT_EQ(ServiceHeader(buffer).type, static_cast<uint32_t>(KVSVC_SVRTOSVC_STATUS));
    EXPECT_EQ(ReadServerStatus(buffer).status, static_cast<uint32_t>(SVR_RUNNINGOK));
    // Getting the ID whole shows that the first read stopped exactly at the status message's 28
    // bytes.
    ASSERT_EQ(ReadMessageFromServer(device, buffer), 32u);
    EXPECT_EQ(ReadServerId(buffer).version, 1u);
    // Then the pipe breaks.
    EXPECT_EQ(ReadMessageFromServer(device, buffer), 0u);
    EXPECT_EQ(device.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
}

// Each case breaks one header rule and leaves the other fields valid. The lengths 19 and 101 lie
// one step outside the accepted range of 20 to 100.
TEST(ServicePipeTest, HeaderTheBufferCannotTakeFailsWithoutReadingPastIt)
{
    struct Case {
        const char* what;
        uint32_t magic, msglen, version;
    };
    const std::vector<Case> cases = {
        {"msglen 19", AcpSvcMsgHdr::kMagic, 19, 1},
        {"msglen 101", AcpSvcMsgHdr::kMagic, 101, 1},
        {"msglen 200", AcpSvcMsgHdr::kMagic, 200, 1},
        {"wrong magic", 0x5653564C, 28, 1},
        {"wrong version", AcpSvcMsgHdr::kMagic, 28, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice device;
        // 200 body bytes are waiting behind the header, so a reader that went on would find data
        // and consumed would rise above 20.
        device.chunks.push_back(Message(c.magic, c.msglen, KVSVC_SVRTOSVC_STATUS, c.version, std::vector<uint32_t>(50, 7)));
        ServiceRecord buffer;
        EXPECT_EQ(ReadMessageFromServer(device, buffer), 0u);
        EXPECT_EQ(device.m_nLastError, KV_DEVICE_INVALID_PARAMETER);
        EXPECT_EQ(device.consumed, 20u) << "only the header was read";
    }
}

} // namespace
