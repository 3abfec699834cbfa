/*
 * Builds the host's messages and reads the server's back from a byte stream that may deliver them
 * in pieces. Sending is a Build function followed by WriteServiceMessage. Receiving is
 * ReadMessageFromServer, which takes the fixed header first, checks it and only then reads the
 * rest; the Read functions afterwards pick little-endian words out of the filled buffer.
 */
#include "svrsvc/svc_pipe.h"

#include "log/log_levels.h"
#include "log/trace.h"
#include "platform/bytes.h"

namespace kvn::svc {
namespace {

std::vector<uint8_t> Build(uint32_t type, std::initializer_list<uint32_t> body)
{
    AcpSvcMsgHdr hdr;
    CAcp::SetSvcMsgHdr(hdr, type);
    ByteWriter out;
    hdr.Write(out);
    for (uint32_t word : body)
        out.u32le(word);
    std::vector<uint8_t> bytes = out.take();
    // The length SetSvcMsgHdr put in the header decides the final size, so the bytes sent match
    // the msglen they announce; a shorter body is padded with zeros.
    bytes.resize(hdr.msglen, 0);
    return bytes;
}

// Reads exactly count bytes, repeating reads that found nothing yet.
bool ReadFull(CDevice& device, uint8_t* buffer, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const size_t n = device.Read(buffer + got, count - got);
        if (n == 0) {
            // The last error is looked at only after a read of 0 bytes. A count of 0 succeeds
            // without touching the device, which is how a header-only message of 20 bytes passes.
            if (device.m_nLastError == KV_DEVICE_NO_DATA)
                continue;
            return false;
        }
        got += n;
    }
    return true;
}

// The caller keeps offset + 4 within the record's 100 bytes.
uint32_t Word(const ServiceRecord& buffer, size_t offset)
{
    ByteReader in(std::span<const uint8_t>(buffer.data() + offset, 4));
    return in.u32le();
}

} // namespace

std::vector<uint8_t> BuildReadyMessage()
{
    return Build(KVSVC_SVCTOSVR_READY, {CAcp::GetSvcVersion()});
}

std::vector<uint8_t> BuildIdMessage()
{
    return Build(KVSVC_SVCTOSVR_ID, {CAcp::GetSvcVersion(), 0, 0});
}

std::vector<uint8_t> BuildStopMessage(bool force)
{
    return Build(force ? KVSVC_SVCTOSVR_FORCE : KVSVC_SVCTOSVR_STOP, {});
}

bool WriteServiceMessage(CDevice& device, std::span<const uint8_t> message)
{
    size_t sent = 0;
    while (sent < message.size()) {
        const size_t n = device.Write(message.data() + sent, message.size() - sent);
        if (n == 0)
            return false;
        sent += n;
    }
    return true;
}

size_t ReadMessageFromServer(CDevice& device, ServiceRecord& buffer)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ReadMessageFromServer");
    // Clearing first makes body words beyond a short message read as 0 and not as leftovers of the
    // previous one.
    buffer.fill(0);
    if (!ReadFull(device, buffer.data(), AcpSvcMsgHdr::kSize))
        return 0;
    const AcpSvcMsgHdr hdr = ServiceHeader(buffer);
    if (hdr.magic != AcpSvcMsgHdr::kMagic || hdr.msgver != CAcp::kSvcVersion || hdr.msglen < AcpSvcMsgHdr::kSize
        || hdr.msglen > buffer.size()) {
        // The stream cannot be trusted past a header the buffer cannot
        // take: the read fails as a broken one would.
        KVN_LOG(LOG_ERROR, "Record refused on KVSVRSVC_PIPE pipe. magic: 0x%x msglen: %u msgver: %u", hdr.magic,
                hdr.msglen, hdr.msgver);
        device.m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return 0;
    }
    if (!ReadFull(device, buffer.data() + AcpSvcMsgHdr::kSize, hdr.msglen - AcpSvcMsgHdr::kSize))
        return 0;
    return hdr.msglen;
}

AcpSvcMsgHdr ServiceHeader(const ServiceRecord& buffer)
{
    ByteReader in(std::span<const uint8_t>(buffer.data(), AcpSvcMsgHdr::kSize));
    return AcpSvcMsgHdr::Read(in);
}

ServerId ReadServerId(const ServiceRecord& buffer)
{
    // The body starts right after the 20-byte header, hence 20, 24 and 28.
    return ServerId{Word(buffer, 20), Word(buffer, 24), Word(buffer, 28)};
}

ServerStatus ReadServerStatus(const ServiceRecord& buffer)
{
    return ServerStatus{Word(buffer, 20), Word(buffer, 24)};
}

} // namespace kvn::svc
