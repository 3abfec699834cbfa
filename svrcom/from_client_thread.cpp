#include "svrcom/from_client_thread.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "device/device.h"
#include "device/device_dialback.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_comm_handler.h"

#include <chrono>
#include <thread>

namespace {

// The system's I/O-pending code counts as no error.
constexpr int kIoPending = 997;

} // namespace

KVN_IMPLEMENT_THREAD_CLASS(CFromClientThread)

CFromClientThread::CFromClientThread() = default;

bool CFromClientThread::InitInstance()
{
    // Each transport's reader runs the read loop from here.
    return false;
}

int CFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CFromClientThread::ExitInstance");
    if (m_pCommHandler)
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTNOTIFYFROMCLI, m_pCommHandler->AsParam(), 1);
    return CKvnThread::ExitInstance();
}

ClientReadResult CFromClientThread::ReadExact(CAcpWire& wire, AcpWireInput& input)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CFromClientThread::ReadExact");
    CDevice* device = m_pCommHandler->GetDevice();
    const bool header = wire.InHeader();
    bool untimed = !wire.InMessage();
    size_t count = wire.Wanted();
    size_t total = 0;
    int loops = 0;
    input = AcpWireInput::More;
    while (total < count) {
        const std::span<uint8_t> room = wire.Room();
        // What was read before this handler existed comes first.
        if (const size_t early = m_pCommHandler->TakePreRead(room); early > 0) {
            total += early;
            untimed = false;
            input = wire.Commit(early, m_strClientUserID);
            continue;
        }
        // The clock starts before the read is announced: whoever sees the
        // announcement sees a timed read.
        if (!untimed)
            m_pCommHandler->BeginTimedRead();
        if (header)
            KVN_LOG(LOG_TRACE, "Entering header device read. Loop count: %d cbRemaining: %d", loops,
                    static_cast<int>(count - total));
        ++loops;
        const size_t n = device->Read(room.data(), room.size());
        m_pCommHandler->EndRead();
        int error = n == 0 ? device->m_nLastError.load() : 0;
        if (error == kIoPending)
            error = 0;
        if (header)
            KVN_LOG(LOG_TRACE, "Exiting header device read. cbReceived: %d nLastError: 0x%x", static_cast<int>(n),
                    error);
        if (n > 0) {
            // Once bytes of the message have come, every further read is
            // timed: a client may not stop in mid-message.
            untimed = false;
            total += n;
            if (total < count)
                KVN_LOG(LOG_TRACE, "Partial %s read. cbReceived: %d cbTotalReceived: %d cbRemaining: %d",
                        header ? "header" : "body", static_cast<int>(n), static_cast<int>(total),
                        static_cast<int>(count - total));
            input = wire.Commit(n, m_strClientUserID);
            continue;
        }
        if (error == KV_DEVICE_CANCEL_BLOCKING)
            return ClientReadResult::Cancelled;
        if (error == KV_DEVICE_CONNECTION_CLOSED) {
            // A modem call dropped for a dial-back: the next bytes come from
            // the new call, from the first byte of a header.
            auto* modem = device->m_nKind == DEVICE_KIND_MODEM ? dynamic_cast<CDialBackDevice*>(device) : nullptr;
            if (header && modem && modem->IsDialBackInProgress()) {
                KVN_LOG(LOG_TRACE, "DialBack in progress. User ID: %s", m_strClientUserID.c_str());
                const bool completed = modem->WaitForDialBackCompletion();
                KVN_LOG(LOG_TRACE, "DialBack completed. bWaitForDialBackCompletion: %d User ID: %s", completed ? 1 : 0,
                        m_strClientUserID.c_str());
                if (completed && device->IsOpen()) {
                    wire.Restart();
                    count = wire.Wanted();
                    total = 0;
                    untimed = false;
                    continue;
                }
            }
            return ClientReadResult::Closed;
        }
        if (error == KV_DEVICE_NO_DATA) {
            KVN_LOG(LOG_TRACE, "KV_DEVICE_NO_DATA condition. Repeating read");
            continue;
        }
        if (error == 0 && device->m_nKind == DEVICE_KIND_MODEM) {
            KVN_LOG(LOG_TRACE, "Zero data read. Retrying...");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        m_nLastError = error;
        return ClientReadResult::Failed;
    }
    return ClientReadResult::Complete;
}

bool CFromClientThread::ReadEnded(ClientReadResult result, bool header)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CFromClientThread::ReadEnded");
    const char* part = header ? "Header" : "Body";
    const char* user = m_strClientUserID.c_str();
    switch (result) {
    case ClientReadResult::Cancelled:
        KVN_LOG(LOG_TRACE, "%s read discontinued due to KV_DEVICE_CANCEL_BLOCKING. User ID: %s", part, user);
        if (m_pCommHandler->TakeReadTimedOut())
            KVN_LOG(LOG_ERROR, "Client read operation from %s timed out.", m_pCommHandler->GetClientLocation().c_str());
        return true;
    case ClientReadResult::Closed:
        KVN_LOG(LOG_TRACE, "%s read discontinued due to KV_DEVICE_CONNECTION_CLOSED. User ID: %s", part, user);
        return false;
    case ClientReadResult::Failed:
    case ClientReadResult::Complete:
        break;
    }
    KVN_LOG(LOG_TRACE, "%s read discontinued due to device error 0x%x. User ID: %s", part, m_nLastError, user);
    return false;
}

bool CFromClientThread::ReceiveDataFromClient()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CFromClientThread::ReceiveDataFromClient");
    CClientCommHandler* handler = m_pCommHandler;
    if (!handler || !handler->GetDevice()) {
        KVN_LOG(LOG_ERROR, "Device object not defined for this connection.");
        return false;
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITNOTIFYFROMCLI, handler->AsParam(), 1);
    handler->WaitStartEvent(kvn::kWaitForever);
    // Every shut-down signals the event: a connection that ends before it
    // was ready ends its reader here.
    if (handler->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Connection shut down before it was ready.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Beginning FromClient message receiving");
    CAcpWire& wire = handler->Wire();
    std::vector<uint8_t> image;
    image.reserve(AcpHeader::kMaxLength);
    int received = 0;
    for (;;) {
        // While too much waits to be sent to the client, nothing more is
        // read from it.
        if (!handler->WaitForSendRoom()) {
            KVN_LOG(LOG_TRACE, "Reading ends: the connection ends. User ID: %s", handler->GetClientUserID().c_str());
            return true;
        }
        m_strClientUserID = handler->GetClientUserID();
        handler->EndRead();

        // The header, then the body unless the header said there is none.
        AcpWireInput input = AcpWireInput::More;
        while (input == AcpWireInput::More) {
            const bool header = wire.InHeader();
            const ClientReadResult result = ReadExact(wire, input);
            if (result != ClientReadResult::Complete)
                return ReadEnded(result, header);
        }
        if (input == AcpWireInput::Refused) {
            handler->StopDevice();
            return false;
        }
        // The client has spoken: what it said goes to its user, made now
        // for its first message.
        if (!handler->WaitForUser()) {
            KVN_LOG(LOG_TRACE, "Reading ends: the connection ends before its user was bound.");
            return true;
        }
        const std::span<const uint8_t> message = wire.Message();
        image.assign(message.begin(), message.end());
        handler->PostMessageFromClient(image);
        ++received;
        KVN_LOG(LOG_TRACE, "Total number of messages received from client: %d User ID: %s", received,
                m_strClientUserID.c_str());
    }
}
