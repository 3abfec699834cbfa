/*
 * Hands out the handles that mark requests and service-pipe records, and fills, encodes and
 * decodes the headers of those records. Two process-wide atomic counters supply the handles
 * through one wrapping increment, so callers need no lock. A sender calls SetSvcMsgHdr, which
 * takes the next handle and the type's length from the table, and then Write; a receiver passes
 * the bytes to GetSvcMsgHdr. The other functions are plain arithmetic on versions, packed handles
 * and message numbers.
 */
#include "acp/acp.h"

#include "log/trace.h"

#include <array>
#include <atomic>

namespace {

std::atomic<uint32_t> s_nLastRequestHandle{200};
std::atomic<uint32_t> s_nLastSvcMessageHandle{0};

constexpr uint32_t kLastRequestHandle = 0xFFFF;
constexpr uint32_t kRequestHandleRestart = 200;
constexpr uint32_t kLastSvcMessageHandle = 99999999;

struct SvcType {
    const char* name;
    uint32_t msglen;
};

// Indexed by record type, so the entries must stay in the order of the KVSVC_ values in acp.h. The
// length counts the 20-byte header: STOP and FORCE are the bare header, READY has 4 bytes more.
constexpr std::array<SvcType, 7> kSvcTypes = {{
    {"KVSVC_SVCTOSVR_READY", 24},
    {"KVSVC_SVCTOSVR_ID", 32},
    {"KVSVC_SVCTOSVR_STOP", 20},
    {"KVSVC_SVCTOSVR_FORCE", 20},
    {"KVSVC_SVCTOSVR_STATUS", 28},
    {"KVSVC_SVRTOSVC_ID", 32},
    {"KVSVC_SVRTOSVC_STATUS", 28},
}};

const char* SvcTypeName(uint32_t type)
{
    return type < kSvcTypes.size() ? kSvcTypes[type].name : "UNKNOWN_MESSAGE";
}

// Adds 1 to a counter; past last it starts again at restart.
uint32_t NextWrapping(std::atomic<uint32_t>& counter, uint32_t last, uint32_t restart, bool& wrapped)
{
    uint32_t current = counter.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads current, so next and wrapped are worked out afresh and two threads
    // never take the same step. Relaxed order is enough because the counter guards no other data.
    // With last 65535 and restart 200, 65534 gives 65535, and 65535 gives 200 with wrapped set.
    do {
        wrapped = current >= last;
        next = wrapped ? restart : current + 1;
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

} // namespace

void AcpSvcMsgHdr::Write(kvn::ByteWriter& out) const
{
    out.u32le(magic);
    out.u32le(msglen);
    out.u32le(type);
    out.u32le(msgver);
    out.u32le(hMsg);
}

AcpSvcMsgHdr AcpSvcMsgHdr::Read(kvn::ByteReader& in)
{
    AcpSvcMsgHdr hdr;
    hdr.magic = in.u32le();
    hdr.msglen = in.u32le();
    hdr.type = in.u32le();
    hdr.msgver = in.u32le();
    hdr.hMsg = in.u32le();
    return hdr;
}

uint32_t CAcp::GetAcpVersion()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::GetAcpVersion");
    KVN_LOG(LOG_STATE, "ACP version returned: %d", kAcpVersion);
    return kAcpVersion;
}

uint32_t CAcp::GetSvcVersion()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::GetSvcVersion");
    KVN_LOG(LOG_TRACE, "SVC version returned: %d", kSvcVersion);
    return kSvcVersion;
}

bool CAcp::IsSupportedClient(uint32_t clientVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::IsSupportedClient");
    if (clientVersion < kMinClientVersion) {
        KVN_LOG(LOG_PRIORITY, "Client version %u not supported", clientVersion);
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Client version %u supported", clientVersion);
    return true;
}

uint16_t CAcp::CreateRequestHandle()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::CreateRequestHandle");
    bool wrapped = false;
    const uint32_t handle = NextWrapping(s_nLastRequestHandle, kLastRequestHandle, kRequestHandleRestart, wrapped);
    KVN_LOG(LOG_TRACE, "Created request handle %u.", handle);
    return static_cast<uint16_t>(handle);
}

// Bits of low above 16 are masked off so they cannot spill into the request half: low 1 and high
// 201 give 0x00C90001.
uint32_t CAcp::MakeAcpHandle(uint32_t low, uint32_t high)
{
    return (high << 16) | (low & 0xFFFF);
}

void CAcp::SplitAcpHandle(uint32_t hAcp, uint16_t& low, uint16_t& high)
{
    low = static_cast<uint16_t>(hAcp & 0xFFFF);
    high = static_cast<uint16_t>(hAcp >> 16);
}

// A hundreds digit above 5 stands for the users flag plus a level lower by 50. 12734 gives
// component 12, level 70 reduced to 20 with users set, sequence 34, and log set because 12 is
// below 30.
AcpMessageNumber CAcp::DecodeMessageId(uint32_t number)
{
    AcpMessageNumber decoded;
    decoded.component = number / 1000;
    decoded.level = ((number % 1000) / 100) * 10;
    if (decoded.level > 50) {
        decoded.level -= 50;
        decoded.users = true;
    }
    decoded.sequence = (number % 1000) % 100;
    decoded.log = decoded.component < 30;
    return decoded;
}

uint32_t CAcp::GetNextSvcMessageHandle()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::GetNextSvcMessageHandle");
    bool wrapped = false;
    const uint32_t handle = NextWrapping(s_nLastSvcMessageHandle, kLastSvcMessageHandle, 1, wrapped);
    if (wrapped)
        KVN_LOG(LOG_STATE, "SvcMessageHandle namespace wrap. s_nLastSvcMessageHandle: %u", handle);
    else
        KVN_LOG(LOG_STATE, "s_nLastSvcMessageHandle generated: %u", handle);
    return handle;
}

bool CAcp::SetSvcMsgHdr(AcpSvcMsgHdr& hdr, uint32_t type)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::SetSvcMsgHdr");
    KVN_LOG(LOG_STATE, "Setting header for message %s", SvcTypeName(type));
    hdr.magic = AcpSvcMsgHdr::kMagic;
    hdr.type = type;
    hdr.hMsg = GetNextSvcMessageHandle();
    // By now an unknown type has used up a handle and magic, type and hMsg are written, while
    // msglen and msgver keep their old values; a header is complete only on true.
    if (type >= kSvcTypes.size()) {
        KVN_LOG(LOG_ERROR, "Invalid message type: %u", type);
        return false;
    }
    hdr.msglen = kSvcTypes[type].msglen;
    hdr.msgver = kSvcVersion;
    return true;
}

AcpSvcMsgHdr CAcp::GetSvcMsgHdr(std::span<const uint8_t> bytes)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::GetSvcMsgHdr");
    kvn::ByteReader in(bytes);
    const AcpSvcMsgHdr hdr = AcpSvcMsgHdr::Read(in);
    KVN_LOG(LOG_STATE, "hszMessageName: %s msglen: %u msgver: %u hMsg: %u", SvcTypeName(hdr.type), hdr.msglen,
            hdr.msgver, hdr.hMsg);
    return hdr;
}

bool CAcp::GetSvcMessageName(uint32_t type, std::string& name)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::GetSvcMessageName");
    name = SvcTypeName(type);
    if (type >= kSvcTypes.size()) {
        KVN_LOG(LOG_ERROR, "Invalid message type: %u", type);
        return false;
    }
    return true;
}
