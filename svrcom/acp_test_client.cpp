/*
 * Plays the client's end of an ACP connection: requests are built as byte images and written
 * whole, and answers are read header first, inflated when compression is on, and recorded. Reads
 * go through ReadOne, which appends each message to m_all; what a wait passes over also goes to
 * m_kept, which Next and WaitFor empty before they touch the device. Connect sets m_bCompressed,
 * which decides how later messages are read, so ReadConnectReady, Connect and Login run in that
 * order.
 */
#include "svrcom/acp_test_client.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "basui/kvn_thread.h"
#include "platform/bytes.h"

#include <cstdio>

namespace svrcomtest {

namespace {

// Session part of a client's requests that concern no session.
constexpr uint32_t kClientSession = 0x0FFE;

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Too few bytes give 0, so a caller cannot tell a missing word from a zero one: offset 24 of a
    // bare 24-byte header reads as 0.
    if (offset + 4 > bytes.size())
        return 0;
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. The bytes 61 29 00 00 give 0x2961.
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The logon request as a client writes it: three lengths, then the id and
// the password scrambled and the third text as it is.
std::vector<uint8_t> LoginImage(uint32_t hAcp, const std::string& userId, const std::string& password)
{
    kvn::ByteWriter body;
    body.u32le(static_cast<uint32_t>(userId.size()));
    body.u32le(static_cast<uint32_t>(password.size()));
    body.u32le(0);
    std::vector<uint8_t> texts(userId.begin(), userId.end());
    // Scrambling works in place, so the lengths written above still hold. Each text is scrambled
    // by itself, before the two are joined.
    CAcp::ScrambleImage(texts.data(), texts.size());
    std::vector<uint8_t> pw(password.begin(), password.end());
    CAcp::ScrambleImage(pw.data(), pw.size());
    texts.insert(texts.end(), pw.begin(), pw.end());
    body.bytes(texts);
    const std::vector<uint8_t> bytes = body.take();
    kvn::ByteWriter out;
    // The length covers header and body, which is why the body is built first: an id of 5 and a
    // password of 8 make 24 + 12 + 13 = 49.
    AcpHeader{ACP_REQUEST_LOGINCLIENT, static_cast<uint32_t>(CAcpBuf::kHeaderSize + bytes.size()), hAcp, 0}.Write(out);
    out.bytes(bytes);
    return out.take();
}

// A message id as a failure names it.
std::string Describe(uint32_t msgid)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", msgid);
    const char* name = CKvnThread::AcpMessageName(msgid);
    return name && *name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

} // namespace

// The offset counts from the start of the header, so 24 is the first word of the body.
uint32_t AcpReceived::U32(size_t offset) const
{
    return Word(image, offset);
}

// The callback uses m_device, which is declared before m_limit and so exists before the limit can
// call it.
AcpTestClient::AcpTestClient(std::unique_ptr<CDevice> device, std::chrono::milliseconds readLimit)
    : m_device(std::move(device)), m_limit([this] { m_device->CancelBlocking(); }, readLimit)
{
}

AcpTestClient::~AcpTestClient()
{
    if (m_device)
        m_device->Close();
}

bool AcpTestClient::ReadExact(uint8_t* into, size_t count)
{
    // A device may hand over fewer bytes than asked for. An empty read is tried again only while
    // the device reports KV_DEVICE_NO_DATA; a count of 0 succeeds without reading.
    size_t done = 0;
    while (done < count) {
        const size_t n = m_device->Read(into + done, count - done);
        if (n == 0 && m_device->m_nLastError != KV_DEVICE_NO_DATA)
            return false;
        done += n;
    }
    return true;
}

bool AcpTestClient::ReadOne(AcpReceived& message)
{
    std::vector<uint8_t> wire(CAcpBuf::kHeaderSize, 0);
    if (!ReadExact(wire.data(), CAcpBuf::kHeaderSize))
        return false;
    const uint32_t length = Word(wire, 8);
    // Checked before the resize: a length under the header size would wrap the subtraction for the
    // body, and one over the bound would size the buffer at the sender's word.
    if (length < CAcpBuf::kHeaderSize || length > AcpHeader::kMaxLength)
        return false;
    wire.resize(length);
    if (!ReadExact(wire.data() + CAcpBuf::kHeaderSize, length - CAcpBuf::kHeaderSize))
        return false;
    std::vector<uint8_t> image;
    // A message that is only a header is sent as it is even on a compressing connection, so there
    // is nothing to inflate.
    if (m_bCompressed && length > CAcpBuf::kHeaderSize) {
        if (!CAcpBuf::InflateImage(wire, image))
            return false;
    } else {
        image = std::move(wire);
    }
    message.msgid = Word(image, 4);
    message.hAcp = Word(image, 12);
    message.lparam = Word(image, 16);
    message.image = std::move(image);
    m_all.push_back(message);
    return true;
}

bool AcpTestClient::Next(AcpReceived& message)
{
    // Kept messages need no wait, so they can still be fetched after the read limit has run out.
    if (!m_kept.empty()) {
        message = std::move(m_kept.front());
        m_kept.pop_front();
        return true;
    }
    const ReadLimit::Wait wait(m_limit, "the next ACP message");
    return ReadOne(message);
}

bool AcpTestClient::WaitFor(uint32_t msgid, AcpReceived* out)
{
    // The oldest kept match is taken out, so a second wait for the same id finds the next one.
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->msgid == msgid) {
            if (out)
                *out = *it;
            m_kept.erase(it);
            return true;
        }
    }
    // One wait spans the whole loop; messages of other ids do not begin a new one.
    const ReadLimit::Wait wait(m_limit, "ACP message " + Describe(msgid));
    for (;;) {
        AcpReceived message;
        if (!ReadOne(message))
            return false;
        if (message.msgid == msgid) {
            if (out)
                *out = std::move(message);
            return true;
        }
        m_kept.push_back(std::move(message));
    }
}

bool AcpTestClient::HasReceived(uint32_t msgid) const
{
    for (const AcpReceived& m : m_all)
        if (m.msgid == msgid)
            return true;
    return false;
}

bool AcpTestClient::WaitClosed()
{
    const ReadLimit::Wait wait(m_limit, "the server to close the connection");
    AcpReceived message;
    while (ReadOne(message))
        m_kept.push_back(message);
    // ReadOne fails in the same way for an ended connection and a cancelled read; Expired tells
    // the limit's cancellation apart.
    return !m_limit.Expired();
}

bool AcpTestClient::SendRaw(const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t n = m_device->Write(bytes.data() + sent, bytes.size() - sent);
        if (n == 0)
            return false;
        sent += n;
    }
    return true;
}

bool AcpTestClient::ReadConnectReady(std::vector<uint8_t>* bytes)
{
    AcpReceived ready;
    if (!WaitFor(ACP_MESSAGE_CONNECTREADY, &ready))
        return false;
    if (bytes)
        *bytes = ready.image;
    return true;
}

uint32_t AcpTestClient::Connect(uint32_t clientVersion, bool compress)
{
    // The session goes in the low word and the request number in the high one: the first request
    // of a client gets 0x00010FFE, the next 0x00020FFE.
    const uint32_t hAcp = CAcp::MakeAcpHandle(kClientSession, NextRequestHandle());
    CAcpConnectRequest* request = CAcpConnectRequest::Create(hAcp, clientVersion, 437, 1252, 0x409,
                                                             compress ? uint32_t{ACP_CONNECT_SERVER_COMPRESSES} : uint32_t{0});
    if (!request)
        return 0;
    const std::vector<uint8_t> image = request->Image();
    request->Release();
    if (!SendRaw(image))
        return 0;
    // As a client does: the server compresses from its answer to this
    // request on, so the answer is inflated already.
    m_bCompressed = compress;
    AcpReceived response;
    if (!WaitFor(ACP_RESPONSE_CONNECTCLIENT, &response))
        return 0;
    // The result is the first body word; an answer without a body gives 0, like a failure.
    return response.U32(24);
}

bool AcpTestClient::SendLogin(const std::string& userId, const std::string& password)
{
    const uint32_t hAcp = CAcp::MakeAcpHandle(kClientSession, NextRequestHandle());
    return SendRaw(LoginImage(hAcp, userId, password));
}

int AcpTestClient::Login(const std::string& userId, const std::string& password)
{
    if (!SendLogin(userId, password))
        return -1;
    AcpReceived response;
    if (!WaitFor(ACP_RESPONSE_LOGINCLIENT, &response))
        return -1;
    return AuthorizationOf(response);
}

int AcpTestClient::ConnectAndLogin(const std::string& userId, const std::string& password, uint32_t clientVersion)
{
    if (!ReadConnectReady())
        return -1;
    // Only 0 stops here: after a refusal (2) the logon is still sent, and its outcome is what the
    // caller gets.
    if (Connect(clientVersion) == 0)
        return -1;
    return Login(userId, password);
}

} // namespace svrcomtest
