// The framing of what a client sends and is sent; the conversions by client
// version are in client_convert.cpp.
#include "svrcom/acp_wire.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "log/trace.h"
#include "platform/bytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// Writes the low byte first whatever the host's byte order, to patch a word in a header that is
// already laid out.
void PutU32(uint8_t* at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

// One deflate stream, reset for every message: the same zlib stream
// compress() makes, without its set-up per message.
struct CAcpWire::Deflater {
    // Zeroed because deflateInit reads the allocator fields; null ones select zlib's own
    // allocator.
    z_stream stream{};
    // Stays false when deflateInit fails: Compress then returns -1 each time and the destructor
    // has no stream to end.
    bool ready = false;
    Deflater() { ready = deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater()
    {
        if (ready)
            deflateEnd(&stream);
    }
    // A copy would share zlib's internal state, and both destructors would end it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    // Compresses source into the room given; the packed size, or -1 when
    // the stream failed or the result does not fit.
    long Compress(const uint8_t* source, size_t length, uint8_t* room, size_t roomSize)
    {
        // The reset keeps the allocated state but drops the history, so each message can be
        // inflated without the ones before it.
        if (!ready || deflateReset(&stream) != Z_OK)
            return -1;
        stream.next_in = const_cast<Bytef*>(source);
        stream.avail_in = static_cast<uInt>(length);
        stream.next_out = room;
        stream.avail_out = static_cast<uInt>(roomSize);
        // All the input is given at once, so only Z_STREAM_END means the whole result fitted; Z_OK
        // here would mean the room ran out.
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
            return -1;
        // total_out restarts at 0 with the reset, so it counts this message alone.
        return static_cast<long>(stream.total_out);
    }
};

// Defined here, where Deflater is a complete type, because destroying the unique_ptr to it needs
// that.
CAcpWire::CAcpWire() = default;
CAcpWire::~CAcpWire() = default;

// ---------------------------------------------------------------------------
// What the client sends

size_t CAcpWire::Wanted() const
{
    if (m_refused)
        return 0;
    // A finished message still occupies the buffer until Room clears it, but what is wanted next
    // is already a full header.
    if (m_ready)
        return CAcpBuf::kHeaderSize;
    // m_length is 0 until a header has passed, and an accepted length is never 0, so it also tells
    // header from body. With 10 header bytes in, 14 are wanted; after a header announcing 40, the
    // 16 of the body.
    const size_t whole = m_length == 0 ? CAcpBuf::kHeaderSize : m_length;
    return whole - m_have;
}

std::span<uint8_t> CAcpWire::Room()
{
    // Asking for room gives up the finished message, so Message() must be used before this. Asking
    // again without a Commit returns the same room.
    if (m_ready) {
        // The message handed out is done with: the next one begins.
        m_ready = false;
        m_length = 0;
        m_have = 0;
    }
    const size_t wanted = Wanted();
    // The buffer grows to the largest message seen, never past the bound
    // the header check keeps.
    if (m_in.size() < m_have + wanted)
        m_in.resize(m_have + wanted);
    // The resize above may move the buffer, so a span from an earlier call must not be kept.
    return std::span<uint8_t>(m_in.data() + m_have, wanted);
}

AcpWireInput CAcpWire::Commit(size_t count, const std::string& user)
{
    if (m_refused)
        return AcpWireInput::Refused;
    if (m_ready)
        Room(); // a commit without its room: the next message begins
    // Counting no more than was wanted keeps m_have from passing the end of the message, which
    // would wrap the subtraction in Wanted.
    count = std::min(count, Wanted());
    m_have += count;
    if (Wanted() > 0)
        return AcpWireInput::More;
    // The piece just completed was the header if no length is known yet, otherwise the body.
    return m_length == 0 ? HeaderCame(user) : BodyCame(user);
}

AcpWireInput CAcpWire::Take(std::span<const uint8_t>& in, const std::string& user)
{
    // This is the answer when the loop does not run: empty input leaves the state alone, and a
    // refusal is repeated.
    AcpWireInput result = m_refused ? AcpWireInput::Refused : AcpWireInput::More;
    // A message with a body takes at least two rounds, header then body. Given 70 bytes that open
    // with a 40-byte message, it takes 24, then 16, returns Message and leaves 30 in the input for
    // the next call.
    while (!in.empty() && !m_refused) {
        const std::span<uint8_t> room = Room();
        const size_t n = std::min(room.size(), in.size());
        std::copy_n(in.begin(), n, room.begin());
        in = in.subspan(n);
        result = Commit(n, user);
        if (result != AcpWireInput::More)
            break;
    }
    return result;
}

std::span<const uint8_t> CAcpWire::Message() const
{
    if (!m_ready)
        return {};
    // The buffer may be longer than this message, left so by a larger one before it, so the length
    // comes from the header and not from m_in.
    return std::span<const uint8_t>(m_in.data(), m_length);
}

void CAcpWire::Restart()
{
    // m_refused is left as it is: a restart does not lift a refusal.
    m_ready = false;
    m_length = 0;
    m_have = 0;
}

AcpWireInput CAcpWire::HeaderCame(const std::string& user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::HeaderCame");
    kvn::ByteReader in(std::span<const uint8_t>(m_in.data(), CAcpBuf::kHeaderSize));
    in.u32le(); // the sender's object link
    const uint32_t msgid = in.u32le();
    const uint32_t length = in.u32le();
    KVN_LOG(LOG_TRACE, "Header read completed. cbTotalReceived: %d", 24);
    KVN_LOG(LOG_TRACE, "msgid: %d cbLength: %d", static_cast<int>(msgid), static_cast<int>(length));
    // Both checks come before m_length is set, because Room sizes the buffer by it. They are also
    // logged separately, so a header wrong in both ways shows both lines.
    const bool lengthOk = length >= CAcpBuf::kHeaderSize && length <= AcpHeader::kMaxLength;
    const bool idOk = msgid >= AcpHeader::kFirstId && msgid <= AcpHeader::kLastId;
    if (!lengthOk)
        KVN_LOG(LOG_ERROR, "Invalid ACP message length: %d", static_cast<int>(length));
    if (!idOk)
        KVN_LOG(LOG_ERROR, "Invalid ACP message ID: %d", static_cast<int>(msgid));
    if (!lengthOk || !idOk) {
        const uint8_t* b = m_in.data();
        KVN_LOG(LOG_ERROR, "Bad header detected. Initiating CommHandler shutdown");
        KVN_LOG(LOG_ERROR, "Bad ACP header. Bytes 0-7:  %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7]);
        KVN_LOG(LOG_ERROR, "Bad ACP header. Bytes 8-15: %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
        m_refused = true;
        return AcpWireInput::Refused;
    }
    KVN_LOG(LOG_TRACE, "ACP header validation successful. User ID: %s", user.c_str());
    // From here on Wanted counts towards the body.
    m_length = length;
    // Without this case a bare header would return More with nothing left to want, and the reader
    // would be given empty room.
    if (length == CAcpBuf::kHeaderSize) {
        KVN_LOG(LOG_TRACE, "ACP immediate message. No body to read. msgid: %d User ID: %s", static_cast<int>(msgid),
                user.c_str());
        m_ready = true;
        return AcpWireInput::Message;
    }
    return AcpWireInput::More;
}

AcpWireInput CAcpWire::BodyCame(const std::string& user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::BodyCame");
    KVN_LOG(LOG_TRACE, "Body read completed. cbTotalReceived: %d", static_cast<int>(m_length));
    KVN_LOG(LOG_TRACE, "ACP body validation successful. User ID: %s", user.c_str());
    // Reaching the announced length is all that completes a message; the body's content is not
    // examined here.
    m_ready = true;
    return AcpWireInput::Message;
}

// ---------------------------------------------------------------------------
// What the client is sent

std::span<const uint8_t> CAcpWire::FrameExtended(CAcpBuf* message, bool compress)
{
    // Takes over the caller's reference: past the null check, each path releases it exactly once.
    // The span returned points into a work area of this object and holds until the next
    // FrameExtended.
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::FrameExtended");
    if (!message)
        return {};
    // Copied now because the message is released before the last lines that name it.
    const uint32_t msgid = message->msgid;
    const uint32_t hSession = message->GetSessionHandle();
    KVN_LOG(LOG_TRACE, "At entry. cbAcpBuf: %d  hSession: %d msgid: %d", static_cast<int>(message->cbLength),
            static_cast<int>(hSession), static_cast<int>(msgid));
    // A message of the bare header size is turned away too: those go out through FrameImmediate.
    if (message->cbLength <= CAcpBuf::kHeaderSize || message->cbLength > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Invalid message length. Message not sent. msgid: %d cbAcpBuf: %d", static_cast<int>(msgid),
                static_cast<int>(message->cbLength));
        message->Release();
        return {};
    }
    if (!DowngradeExtended(*message, m_downgradeArea)) {
        KVN_LOG(LOG_TRACE, "Non-downgradable message. Cannot send to client. msgid: %d cbAcpBuf: %d",
                static_cast<int>(msgid), static_cast<int>(message->cbLength));
        message->Release();
        return {};
    }
    // The converted image holds everything from here on.
    message->Release();

    const uint8_t* out = m_downgradeArea.data();
    size_t length = m_downgradeArea.size();
    if (compress) {
        KVN_LOG(LOG_TRACE, "Compression enabled.      msgid: %d cbAcpBuf: %d hSession: %d", static_cast<int>(msgid),
                static_cast<int>(length), static_cast<int>(hSession));
        m_compressArea.resize(kWorkAreaSize);
        // The header stays uncompressed, as the client must read the length from it before it can
        // inflate the rest.
        std::memcpy(m_compressArea.data(), out, CAcpBuf::kHeaderSize);
        // Made with the first compressed message, so a connection that never compresses carries no
        // zlib state.
        if (!m_pDeflater)
            m_pDeflater = std::make_unique<Deflater>();
        const long packed =
            m_pDeflater->Compress(out + CAcpBuf::kHeaderSize, length - CAcpBuf::kHeaderSize,
                                  m_compressArea.data() + CAcpBuf::kHeaderSize, kWorkAreaSize - CAcpBuf::kHeaderSize);
        // The message was released above, so it is simply not sent. A body that does not pack into
        // 100000 - 24 = 99976 bytes ends here as well.
        if (packed < 0) {
            KVN_LOG(LOG_ERROR, "Compression error. msgid: %d", static_cast<int>(msgid));
            return {};
        }
        const size_t newLength = CAcpBuf::kHeaderSize + static_cast<size_t>(packed);
        // The client reads as many bytes as this word says, so it must be the packed size. A
        // 1024-byte image whose body packs to 300 goes out as 324, logged as a factor of 0.316.
        PutU32(m_compressArea.data() + 8, static_cast<uint32_t>(newLength)); // cbLength
        PutU32(m_compressArea.data() + 20, 0);
        KVN_LOG(LOG_TRACE, "Compression succeeded.    nNewLen:  %d  Compression Factor: %6.3f",
                static_cast<int>(newLength), static_cast<double>(newLength) / static_cast<double>(length));
        out = m_compressArea.data();
        length = newLength;
    } else {
        KVN_LOG(LOG_TRACE, "Compression disabled. msgid: %d cbAcpBuf: %d hSession: %d", static_cast<int>(msgid),
                static_cast<int>(length), static_cast<int>(hSession));
    }
    if (const char* name = CKvnThread::AcpMessageName(msgid); name && *name)
        KVN_LOG(LOG_TRACE, "Beginning send of message to client. msgid: %s", name);
    else
        KVN_LOG(LOG_TRACE, "Beginning send of message to client. msgid: %d", static_cast<int>(msgid));
    // Kept for ExtendedWritten, which runs when the message itself is gone; the length is that of
    // the bytes to write, after any compression.
    m_outId = msgid;
    m_outSession = hSession;
    m_outLength = length;
    return std::span<const uint8_t>(out, length);
}

void CAcpWire::ExtendedWritten(bool ok) const
{
    // Reports on the message framed last, so it belongs between that write and the next
    // FrameExtended.
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::ExtendedWritten");
    if (!ok) {
        KVN_LOG(LOG_TRACE, "Send failed. msgid: %d hSession: %d", static_cast<int>(m_outId),
                static_cast<int>(m_outSession));
        return;
    }
    KVN_LOG(LOG_TRACE, "Send succeeded. msgid: %d hSession: %d cbSend: %d", static_cast<int>(m_outId),
            static_cast<int>(m_outSession), static_cast<int>(m_outLength));
}

std::span<const uint8_t> CAcpWire::FrameImmediate(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::FrameImmediate");
    // The arguments are passed by reference and may be changed for the client's version; the
    // header and log lines below use the converted values.
    if (!DowngradeImmediate(messageId, wParam, lParam)) {
        KVN_LOG(LOG_TRACE, "Non-downgradable message. Cannot send. msgid: %d cbAcpBuf: %d", static_cast<int>(messageId),
                24);
        return {};
    }
    kvn::ByteWriter out;
    // The header has 32-bit words, so on a 64-bit build the upper halves of both parameters are
    // dropped.
    AcpHeader{messageId, CAcpBuf::kHeaderSize, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam)}.Write(out);
    // Held in a member because the writer ends with this call while the returned span is still to
    // be written; the next immediate message replaces it.
    m_immediate = out.data();
    if (const char* name = CKvnThread::AcpMessageName(messageId); name && *name)
        KVN_LOG(LOG_TRACE, "Sending immediate message to client. hAcp: %x msgid: %s", static_cast<uint32_t>(wParam),
                name);
    else
        KVN_LOG(LOG_TRACE, "Sending immediate message to client. hAcp: %x msgid: %d", static_cast<uint32_t>(wParam),
                static_cast<int>(messageId));
    KVN_LOG(LOG_TRACE, "Beginning Send. msgid: %d cbAcpBuf: %d lparam: %d", static_cast<int>(messageId), 24,
            static_cast<int>(lParam));
    return m_immediate;
}

std::span<const uint8_t> CAcpWire::FrameConnectReady(bool compressionProposed)
{
    // The constant is the one the handler greets with (KV_HACP_CONNECTREADY).
    constexpr uint32_t kConnectReadyHandle = 0x0FFD;
    // With compression proposed the handle is 0x00020FFD, otherwise 0x00000FFD; the server's ACP
    // version travels as lParam.
    return FrameImmediate(ACP_MESSAGE_CONNECTREADY, CAcp::MakeAcpHandle(kConnectReadyHandle, compressionProposed ? 2 : 0),
                          CAcp::GetAcpVersion());
}

void CAcpWire::ImmediateWritten(bool ok) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::ImmediateWritten");
    if (!ok) {
        KVN_LOG(LOG_TRACE, "Send failed.");
        return;
    }
    KVN_LOG(LOG_TRACE, "Send succeeded. sendSize: %d", 24);
}

uint32_t LongestLogonText(uint32_t msgid, const std::vector<uint8_t>& image)
{
    size_t texts = 0;
    if (msgid == ACP_REQUEST_LOGINCLIENT)
        texts = 2;
    else if (msgid == ACP_REQUEST_LOGINWITHNEWPSW)
        texts = 3;
    // With two texts the image must have at least 24 + 8 = 32 bytes, so the reads below stay
    // inside it.
    if (texts == 0 || image.size() < CAcpBuf::kHeaderSize + 4 * texts)
        return 0;
    kvn::ByteReader in(std::span<const uint8_t>(image).subspan(CAcpBuf::kHeaderSize));
    uint32_t longest = 0;
    // Only the length words are read, as the client stated them; they are not compared with the
    // bytes that follow. Lengths of 5 and 8 give 8.
    for (size_t i = 0; i < texts; ++i)
        longest = std::max(longest, in.u32le());
    return longest;
}
