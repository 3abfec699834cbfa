/*
 * Moves service records from the pipe to the main thread. InitInstance does the whole job: it
 * reports the start, waits for the link and runs ReadLoop, which has ReadMessageFromServer check
 * and fill one buffer and HandOn post a heap copy of it. The link's two atomic flags,
 * m_bKeepReading and m_bStopRequested, steer the loop and tell a wanted stop from a failed read.
 */
#include "server/ui/from_svc_thread.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "platform/sys_error.h"

#include <algorithm>

namespace {

// Reads exactly count bytes, repeating short reads and "no data" answers.
bool ReadFull(CDevice& device, uint8_t* buffer, size_t count)
{
    // The pipe is a byte stream, so a 20-byte header may come as 8 and then 12 bytes. A zero read
    // ends the call unless the device reports KV_DEVICE_NO_DATA; a count of 0 succeeds without
    // reading.
    size_t got = 0;
    while (got < count) {
        const size_t n = device.Read(buffer + got, count - got);
        if (n == 0) {
            if (device.m_nLastError == KV_DEVICE_NO_DATA)
                continue;
            return false;
        }
        got += n;
    }
    return true;
}

struct RecordRoute {
    uint32_t type;
    uint32_t id;
    const char* received;
};

// Maps a record's type word to the message that carries it. A type without a row here is logged
// and dropped by HandOn.
constexpr RecordRoute kRoutes[] = {
    {KVSVC_SVCTOSVR_READY, ACP_SVCHNDLR_SERVICEREADY, "Received KVSVC_SVCTOSVR_READY"},
    {KVSVC_SVCTOSVR_ID, ACP_SVCHNDLR_SERVICEID, "Received KVSVC_SVCTOSVR_ID"},
    {KVSVC_SVCTOSVR_STOP, ACP_SVCHNDLR_SERVICESTOP, "Received KVSVC_SVCTOSVR_STOP"},
    {KVSVC_SVCTOSVR_FORCE, ACP_SVCHNDLR_SERVICEFORCE, "Received KVSVC_SVCTOSVR_FORCE"},
    {KVSVC_SVCTOSVR_STATUS, ACP_SVCHNDLR_SERVICESTATUS, "Received KVSVC_SVCTOSVR_STATUS"},
};

} // namespace

CFromSvcThread::CFromSvcThread(std::shared_ptr<CSvcLink> link)
    : m_pLink(std::move(link))
{
}

bool CFromSvcThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CFromSvcThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CFromSvcThread.", static_cast<int>(GetThreadId()));
    m_pLink->Owner().PostAcpMessageToSvcHandler(ACP_SVCHNDLR_INITNOTIFY, KV_FROMSVC_THREAD, 1);
    if (!m_pLink->m_bKeepReading.load()) {
        KVN_LOG(LOG_TRACE, "KeepReading false at thread entry. Exiting");
        return false;
    }
    KVN_LOG(LOG_STATE, "Entering InitWait lock in FromService thread");
    // The flag may be cleared during this wait, so ReadLoop tests it again before its first read.
    m_pLink->m_evInitWait.wait();
    KVN_LOG(LOG_STATE, "Exiting InitWait lock in FromService thread");
    ReadLoop();
    return false; // no message loop
}

int CFromSvcThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CFromSvcThread::ExitInstance");
    m_pLink->Owner().PostAcpMessageToSvcHandler(ACP_SVCHNDLR_SHUTNOTIFY, KV_FROMSVC_THREAD, 1);
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CFromSvcThread.", static_cast<int>(GetThreadId()));
    return 0;
}

void CFromSvcThread::ReadLoop()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CFromSvcThread::ReadLoop");
    // The local shared pointer keeps the device alive through a blocking read, even if the link
    // lets go of its own.
    const std::shared_ptr<CDeviceIpc> device = m_pLink->Device();
    if (!device) {
        KVN_LOG(LOG_TRACE, "Device handle not defined.");
        return;
    }
    CSvcRecord buffer;
    while (m_pLink->m_bKeepReading.load()) {
        buffer.fill(0);
        const int length = ReadMessageFromServer(*device, buffer);
        if (length <= 0) {
            if (m_pLink->m_bStopRequested.load())
                break; // the handler's stop cancelled the read
            if (device->m_nLastError == kvn::kErrBrokenPipe)
                KVN_LOG(LOG_TRACE, "Connection closed on KVSVRSVC_PIPE pipe");
            else
                KVN_LOG(LOG_TRACE, "Error detected on KVSVRSVC_PIPE pipe. nLastError: 0x%x ",
                        static_cast<unsigned>(device->m_nLastError.load()));
            // A failed read returns from here, past the lines after the loop; the handler hears of
            // it through ExitInstance's shut notice.
            m_pLink->m_bKeepReading.store(false);
            KVN_LOG(LOG_PRIORITY, "Exiting KORVANE server service thread");
            return;
        }
        HandOn(buffer, length);
    }
    if (m_pLink->m_bStopRequested.load()) {
        KVN_LOG(LOG_TRACE, "Service read loop exiting due to SvcHandler shutsystem.");
    } else {
        KVN_LOG(LOG_TRACE, "Service read loop exiting due to read error. Initiating SvcHandler shutsystem.");
        m_pLink->Owner().PostAcpMessageToSvcHandler(ACP_SVRAPP_STOPSVCHANDLER, 0, 0);
    }
}

void CFromSvcThread::HandOn(const CSvcRecord& record, int length)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CFromSvcThread::HandOn");
    // The loop clears and refills its one buffer for each record, so the main thread needs a copy
    // of its own. The rest of the copy after length stays zero.
    auto copy = std::make_unique<CSvcRecord>();
    copy->fill(0);
    std::copy_n(record.begin(), std::min<size_t>(static_cast<size_t>(length), record.size()), copy->begin());
    const uint32_t type = SvcRecordWord(record, 8);
    const auto* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                     [type](const RecordRoute& r) { return r.type == type; });
    if (route == std::end(kRoutes)) {
        KVN_LOG(LOG_ERROR, "Unsupported message type: %d", static_cast<int>(type));
        return; // the copy goes
    }
    KVN_LOG(LOG_TRACE, "%s", route->received);
    // After a successful post the main thread may already have freed the record; release() only
    // forgets the pointer. On failure the unique_ptr still owns the copy and frees it.
    if (m_pLink->Owner().PostAcpMessageToSvcHandler(route->id, 0, reinterpret_cast<intptr_t>(copy.get())))
        copy.release(); // the main thread frees it
}

int CFromSvcThread::ReadMessageFromServer(CDevice& device, CSvcRecord& buffer)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CFromSvcThread::ReadMessageFromServer");
    if (!ReadFull(device, buffer.data(), AcpSvcMsgHdr::kSize))
        return 0;
    kvn::ByteReader in(std::span<const uint8_t>(buffer.data(), AcpSvcMsgHdr::kSize));
    const AcpSvcMsgHdr hdr = AcpSvcMsgHdr::Read(in);
    if (hdr.magic != AcpSvcMsgHdr::kMagic || hdr.msgver != CAcp::kSvcVersion || hdr.msglen < AcpSvcMsgHdr::kSize
        || hdr.msglen > buffer.size()) {
        // Not a record this link can take whole: the stream cannot be
        // trusted past it, so the read ends as a failed one.
        KVN_LOG(LOG_ERROR, "Record refused on KVSVRSVC_PIPE pipe. magic: 0x%x msglen: %u msgver: %u",
                hdr.magic, hdr.msglen, hdr.msgver);
        device.m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return 0;
    }
    // msglen counts the header too: 100 leaves 80 bytes to read, and 20 leaves none, which
    // ReadFull answers with success at once.
    if (!ReadFull(device, buffer.data() + AcpSvcMsgHdr::kSize, hdr.msglen - AcpSvcMsgHdr::kSize))
        return 0;
    return static_cast<int>(hdr.msglen);
}
