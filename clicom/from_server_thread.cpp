/*
 * Runs a server link's receive loop. DoWork enters ReceiveDataFromServer, which repeats
 * ReadHeader, a length check, ReadBody and Deliver until a read is lost or a length is unusable.
 * These steps share m_area: the message is put together from its first byte and, when compressed,
 * is overwritten there by its inflated image. The link must be set before the thread starts,
 * because without it the loop returns at once. StopWork ends a waiting read from outside, and
 * ExitInstance makes the final reports.
 */
#include "clicom/from_server_thread.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "client/client_messages.h"
#include "clicom/server_comm_handler.h"
#include "device/device.h"
#include "log/trace.h"

#include <algorithm>
#include <string>
#include <thread>

KVN_IMPLEMENT_THREAD_CLASS(CFromServerThread)

bool CFromServerThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::InitInstance");
    const std::string server = m_pLink ? m_pLink->GetServerName() : std::string();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s. Server: %s", static_cast<int>(GetThreadId()),
            ClassName(), server.c_str());
    ReceiveDataFromServer();
    KVN_LOG(LOG_TRACE, "Exiting read thread");
    return true;
}

// Cancels the device's blocking before the base stops the thread: a waiting Read then returns with
// KV_DEVICE_CANCEL_BLOCKING, which both read methods treat as lost, and the loop ends.
bool CFromServerThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::StopWork");
    if (m_pLink && m_pLink->GetDevice())
        m_pLink->GetDevice()->CancelBlocking();
    return CKvnWorkerThread::StopWork();
}

bool CFromServerThread::ResumeAfterClose()
{
    return false;
}

bool CFromServerThread::ReceiveDataFromServer()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::ReceiveDataFromServer");
    // This return comes before the start report is posted, yet ExitInstance still posts the end
    // report, so the client manager can get the second without the first.
    if (!m_pLink || !m_pLink->GetDevice()) {
        KVN_LOG(LOG_TRACE, "Device handle not defined.");
        return false;
    }
    // Made once: nothing is allocated per message from here on.
    m_area.assign(kAreaSize, 0);
    m_inflated.reserve(AcpHeader::kMaxLength);
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_INITNOTIFYFROMSVR, reinterpret_cast<uintptr_t>(m_pLink), 1);
    for (;;) {
        KVN_LOG(LOG_STATE, "Entering message header read loop.");
        if (ReadHeader() == ReadResult::Lost)
            break;
        kvn::ByteReader in(std::span<const uint8_t>(m_area.data(), AcpHeader::kSize));
        const AcpHeader hdr = AcpHeader::Read(in);
        // cbLength includes the header, so 24 is a message without a body. The upper limit of
        // 100000 keeps ReadBody inside the 200000-byte area and leaves at least half of it for an
        // upgrade to grow into.
        if (hdr.cbLength < AcpHeader::kSize || hdr.cbLength > kMessageRoom) {
            // The stream cannot be followed past a length it cannot hold.
            KVN_LOG(LOG_ERROR, "Invalid ACP message length: %u msgid: %u. Connection ended.", hdr.cbLength,
                    hdr.msgid);
            break;
        }
        if (ReadBody(hdr.cbLength) == ReadResult::Lost)
            break;
        Deliver(hdr.cbLength);
        std::this_thread::yield();
    }
    return true;
}

// Collects the header over as many reads as it takes: if the first returns 10 bytes, the next asks
// for 14 at offset 10.
CFromServerThread::ReadResult CFromServerThread::ReadHeader()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::ReceiveDataFromServer");
    CDevice* device = m_pLink->GetDevice();
    size_t got = 0;
    while (got < AcpHeader::kSize) {
        const size_t n = device->Read(m_area.data() + got, AcpHeader::kSize - got);
        if (n > 0) {
            got += n;
            continue;
        }
        const int error = device->m_nLastError;
        // No data yet is not an end; the read is repeated and the bytes already received are kept.
        if (error == KV_DEVICE_NO_DATA)
            continue;
        // Only a close met while reading a header can be resumed. In ReadBody a close ends the
        // loop, as the rest of that message will not come.
        if (error == KV_DEVICE_CONNECTION_CLOSED && ResumeAfterClose()) {
            got = 0; // a new call: the header starts again
            continue;
        }
        if (error == KV_DEVICE_CANCEL_BLOCKING || error == KV_DEVICE_CONNECTION_CLOSED)
            KVN_LOG(LOG_TRACE, "Receive returned, connection closed or blocking cancelled.");
        else
            KVN_LOG(LOG_TRACE, "Receive read ACP header failed, errno: %d.", error);
        return ReadResult::Lost;
    }
    return ReadResult::Complete;
}

CFromServerThread::ReadResult CFromServerThread::ReadBody(uint32_t length)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::ReceiveDataFromServer");
    CDevice* device = m_pLink->GetDevice();
    // The header already fills the first 24 bytes, so the body continues behind it. With a length
    // of 5000, the first read asks for 4096 bytes and, if all arrive, the next for 880. With a
    // length of 24 the loop is not entered.
    size_t received = AcpHeader::kSize;
    bool first = true;
    while (received < length) {
        const size_t want = std::min<size_t>(length - received, kMaxRead);
        const size_t n = device->Read(m_area.data() + received, want);
        KVN_LOG(LOG_STATE, "Receive completed. cbReceived: %d.", static_cast<int>(n));
        if (n == 0) {
            const int error = device->m_nLastError;
            if (error == KV_DEVICE_NO_DATA)
                continue;
            if (error == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "Receive returned, blocking cancelled.");
            else
                KVN_LOG(LOG_TRACE, "Receive read ACP header failed, errno: %d.", error);
            KVN_LOG(LOG_TRACE, "Cleaning up previously received data. cbTotalReceived: %d.",
                    static_cast<int>(received));
            return ReadResult::Lost;
        }
        KVN_LOG(LOG_STATE, "Received %d bytes.", static_cast<int>(n));
        if (first)
            KVN_LOG(LOG_STATE, "ACP message length: %d.", static_cast<int>(length));
        first = false;
        received += n;
    }
    return ReadResult::Complete;
}

void CFromServerThread::Deliver(uint32_t length)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::ReceiveDataFromServer");
    // Spans the whole area and not just the message, which gives the upgrade its room; the
    // message's own length is found in its header.
    const std::span<uint8_t> area(m_area.data(), m_area.size());
    if (!m_pLink->GetDecompressionState()) {
        m_pLink->PostMessageFromServer(area);
        return;
    }
    // A bare header has no body to inflate, so it is passed on as it is even when the link
    // compresses.
    if (length == AcpHeader::kSize) {
        KVN_LOG(LOG_STATE, "Message is not compressed");
        m_pLink->PostMessageFromServer(area);
        return;
    }
    KVN_LOG(LOG_STATE, "Message is compressed");
    // The kept buffer is reused: its room was made once.
    if (!CAcpBuf::InflateImage(area.first(length), m_inflated)) {
        // Only this message is dropped. It was read to its full length, so the next header is
        // still found at the right place.
        KVN_LOG(LOG_STATE, "Uncompress failed.");
        return;
    }
    const size_t inflated = m_inflated.size();
    // The factor is received size over inflated size: 1000 bytes that inflate to 4000 show as
    // 0.250.
    KVN_LOG(LOG_STATE, "Decompression succeeded.  cbUncompressed:  %d  Compression Factor: %6.3f",
            static_cast<int>(inflated), static_cast<double>(length) / static_cast<double>(inflated));
    // Copied back so that an inflated message also lies at the start of the large area, with room
    // behind it.
    std::copy(m_inflated.begin(), m_inflated.end(), m_area.begin());
    std::fill(m_area.begin() + 20, m_area.begin() + 24, 0); // the element word
    m_pLink->PostMessageFromServer(area);
}

int CFromServerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CFromServerThread::ExitInstance");
    CServerCommHandler* link = m_pLink;
    if (link && !link->IsClosing()) {
        // The name is copied while the link may still be used. The connecting message is withdrawn
        // before the closing one is logged.
        const std::string server = link->GetServerName();
        ::PostAcpMessage(KVCLIDEST_APP, ACP_BASUI_MSGBOXDELETE, link->ConnectingMessageNumber(), 0);
        const uint32_t number = link->IsDisconnectRequested() ? 6105 : link->LostLinkMessageNumber();
        LogClientMessageEx(static_cast<CCommHandler*>(link), number, CAcp::MakeAcpHandle(0, ACP_HSESSION_NONE),
                           server.c_str());
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s.", static_cast<int>(GetThreadId()), ClassName());
    // Always reported; the link may be deleted soon after, so it is not
    // touched again.
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYFROMSVR, reinterpret_cast<uintptr_t>(link), 1);
    return CKvnWorkerThread::ExitInstance();
}
