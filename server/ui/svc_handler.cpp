/*
 * Keeps the server's link to the KORVANE service, with one thread that writes to it and one that
 * reads from it, both working on a shared CSvcLink with the device, the stop flags and the start
 * event. InitSystem creates and resumes the threads; when both have reported through InitNotify,
 * the pipe is opened and the owner gets the start result. Records from the service arrive as raw
 * pointers, which the record handlers take over and free. A stop goes from ShutSystem through the
 * ShutNotify of both threads to Destroy, which closes the device and posts the shut notice.
 */
#include "server/ui/svc_handler.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/sys_error.h"
#include "server/ui/from_svc_thread.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/to_svc_thread.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// How long a handler being deleted waits for a thread still running.
constexpr uint32_t kThreadEndWaitMs = 5000;

// InitNotify and ShutNotify also use the null result as their test for an unknown sender.
const char* ThreadName(uint32_t id)
{
    switch (id) {
    case KV_TOSVC_THREAD: return "KV_TOSVC_THREAD";
    case KV_FROMSVC_THREAD: return "KV_FROMSVC_THREAD";
    default: return nullptr;
    }
}

// Frees a record handed to a record handler when the handler returns.
using RecordOwner = std::unique_ptr<CSvcRecord>;

} // namespace

CSvcHandler::CSvcHandler(ISvcHandlerOwner& owner)
    : m_owner(owner)
    , m_pLink(std::make_shared<CSvcLink>(owner))
{
}

CSvcHandler::~CSvcHandler()
{
    // Ends the threads only; closing the device and posting the shut notice belong to Destroy.
    EndThreads();
}

void CSvcHandler::EndThreads()
{
    if (!m_pWriter && !m_pReader)
        return;
    // The flags are set before the event and the cancel, so a thread woken by either already finds
    // the stop requested.
    m_pLink->m_bStopRequested.store(true);
    m_pLink->m_bKeepReading.store(false);
    m_pLink->m_evInitWait.set();
    if (auto device = m_pLink->Device())
        device->CancelBlocking();
    for (const auto& q : {m_pWriter, m_pReader}) {
        if (!q)
            continue;
        // The quit is queued before the resume, so a thread that never ran finds it waiting.
        q->quit(0);
        q->resume(); // a thread left suspended by a failed start
        // The limit holds for each thread: two that do not end cost 10 seconds. The handles are
        // dropped either way.
        q->waitEnded(kThreadEndWaitMs);
    }
    m_pWriter.reset();
    m_pReader.reset();
}

bool CSvcHandler::Init()
{
    return true;
}

bool CSvcHandler::Detach()
{
    return true;
}

bool CSvcHandler::Enable()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::Enable");
    if (m_nState == SVCHNDLR_STATE_ENABLED)
        return true;
    // A started thread deletes itself, so only its queue handle is kept. When CreateThread fails
    // no thread exists to do that, and the object is deleted here.
    auto* writer = new CToSvcThread(m_pLink);
    if (!writer->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "ToSvc thread start failed. nLastError: %d", errno);
        delete writer;
        m_nState = SVCHNDLR_STATE_ERROR;
        return false;
    }
    m_pWriter = writer->GetQueueHandle();
    m_nWriterState = SVCTHREAD_STATE_CREATED;
    auto* reader = new CFromSvcThread(m_pLink);
    if (!reader->CreateThread(true)) {
        // errno is logged before the delete, which could change it. The suspended writer stays in
        // m_pWriter for EndThreads to finish.
        KVN_LOG(LOG_ERROR, "FromSvc thread start failed. nLastError: %d", errno);
        delete reader;
        m_nState = SVCHNDLR_STATE_ERROR;
        return false;
    }
    m_pReader = reader->GetQueueHandle();
    m_nReaderState = SVCTHREAD_STATE_CREATED;
    m_nState = SVCHNDLR_STATE_ENABLED;
    return true;
}

bool CSvcHandler::Run()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::Run");
    if (m_nState == SVCHNDLR_STATE_RUNNING)
        return true;
    // A failure here or at the reader leaves the state short of RUNNING, which is how InitSystem
    // notices it.
    if (!m_pWriter || m_pWriter->resume() < 0) {
        KVN_LOG(LOG_ERROR, "ToSvc thread resume failed. nLastError: %d", errno);
        return false;
    }
    m_nWriterState = SVCTHREAD_STATE_RESUMED;
    if (!m_pReader || m_pReader->resume() < 0) {
        KVN_LOG(LOG_ERROR, "FromSvc thread resume failed. nLastError: %d", errno);
        return false;
    }
    m_nReaderState = SVCTHREAD_STATE_RESUMED;
    m_nState = SVCHNDLR_STATE_RUNNING;
    return true;
}

bool CSvcHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::InitSystem");
    if (Enable())
        Run();
    // Testing the state covers a failed Enable and a failed Run alike. EndThreads then also clears
    // up a start that got only halfway, such as a writer without a reader.
    if (m_nState != SVCHNDLR_STATE_RUNNING) {
        EndThreads();
        return false;
    }
    return m_pWriter->post(ACP_TOSVC_INITSYSTEM, 0, 0);
}

bool CSvcHandler::InitNotify(uint32_t threadId, bool result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::InitNotify");
    if (const char* name = ThreadName(threadId))
        KVN_LOG(LOG_TRACE, "InitNotify received from %s. initResult: %d", name, result ? 1 : 0);
    else
        KVN_LOG(LOG_STATE, "InitNotify received from Unknown. initResult: %d", result ? 1 : 0);
    // A failed or unknown report adds no bit, so it cannot complete the pair.
    if (!result || !ThreadName(threadId))
        return true;
    const uint32_t before = m_dwAnswered;
    m_dwAnswered |= threadId;
    // Only the report that completes the pair connects. The first thread's bit leaves the mask
    // incomplete, the second one completes it, and a repeated report changes nothing and so does
    // not connect again. The event is set even after a failed connect, so the reader does not stay
    // waiting.
    if (before != m_dwAnswered && m_dwAnswered == (KV_TOSVC_THREAD | KV_FROMSVC_THREAD)) {
        // A stop that came first leaves the link unconnected.
        const bool connected = !m_bStop && ConnectToService();
        m_owner.PostAcpMessageToSvcHandler(ACP_SVRAPP_INITNOTIFY, KVCID_APP_SVCHANDLER, connected ? 1 : 0);
        m_pLink->m_evInitWait.set();
    }
    return true;
}

// Blocks the calling thread through all attempts and the pauses between them.
bool CSvcHandler::ConnectToService()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ConnectToService");
    KVN_LOG(LOG_TRACE, "Connecting to KORVANE Service ...");
    auto device = std::make_shared<CDeviceIpc>();
    // Put on the link before it is opened, so a cancel or Destroy can reach it at any stage. After
    // a failure it stays there until Destroy closes it.
    m_pLink->SetDevice(device);
    if (!device->Init()) {
        KVN_LOG(LOG_ERROR, "Service device initialization failed. nLastError: %d", device->m_nLastError.load());
        return false;
    }
    if (!device->SetConfig(DEVICE_MODE_CLIENT, KVSVC_PIPE_NAME)) {
        device->m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "Service device configuration failed. nLastError: %d", device->m_nLastError.load());
        return false;
    }
    int lastError = 0;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (device->Open()) {
            // Whoever could put a socket there must not be able to stop or
            // kill the server: only root's or our own account's listener.
            const auto peer = device->GetPeerUid();
            // A peer whose user id cannot be read is refused as well, and logged as -1.
            if (peer && CDeviceIpc::IsRootOrOwnAccount(*peer)) {
                KVN_LOG(LOG_INFO, "KORVANE Service connection succeeded");
                return true;
            }
            KVN_LOG(LOG_ERROR, "Service pipe listener of user id %d refused",
                    peer ? static_cast<int>(*peer) : -1);
            // Closed so that the next attempt opens afresh. The error is set by hand because the
            // open itself succeeded.
            device->Close();
            lastError = kvn::kErrAccessDenied;
        } else {
            lastError = device->m_nLastError;
        }
        KVN_LOG(LOG_STATE, "Service connection attempt %d failed. nLastError: %d", attempt, lastError);
        // No pause follows the last attempt: three attempts would pause twice.
        if (attempt < kConnectAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nConnectRetryMs));
    }
    KVN_LOG(LOG_ERROR, "KORVANE Service connection failed. nLastError: %d", lastError);
    return false;
}

// On true the writer owns the record; on false it still belongs to the caller, who must free it.
bool CSvcHandler::PostAcpMessageToSvc(uint32_t id, CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::PostAcpMessageToSvc");
    if (m_pWriter && m_pWriter->post(id, 0, reinterpret_cast<intptr_t>(record)))
        return true;
    KVN_LOG(LOG_STATE, "ToSvcThread not available. Message not posted");
    return false;
}

bool CSvcHandler::ServiceReady(CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServiceReady");
    {
        // The inner block frees the service's record before the answer is built.
        RecordOwner owned(record);
        if (!owned)
            return false;
        CAcp::GetSvcMsgHdr(*owned);
        // The version is the word right behind the message header.
        m_nServiceVersion = SvcRecordWord(*owned, AcpSvcMsgHdr::kSize);
        KVN_LOG(LOG_TRACE, "ACP Service version from KORVANE service: %d", static_cast<int>(m_nServiceVersion));
    }
    RecordOwner id = MakeServerIdRecord();
    // Posted with get() and released only on success, so a failed post leaves the record to its
    // owner, which frees it on return.
    if (!PostAcpMessageToSvc(ACP_TOSVC_SERVERID, id.get())) {
        KVN_LOG(LOG_ERROR, "ToSvc not available. Message not posted: %d", static_cast<int>(ACP_TOSVC_SERVERID));
        return false;
    }
    id.release(); // the writer frees it
    return true;
}

bool CSvcHandler::ServiceID(CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServiceID");
    RecordOwner owned(record);
    if (!owned)
        return false;
    CAcp::GetSvcMsgHdr(*owned);
    // The words are read at fixed byte offsets, four bytes apart, and are only logged.
    KVN_LOG(LOG_STATE, "nSvrSvcVersion: %d dwFlags: 0x%x nConnectRet: %d",
            static_cast<int>(SvcRecordWord(*owned, 20)), SvcRecordWord(*owned, 24),
            static_cast<int>(SvcRecordWord(*owned, 28)));
    return true;
}

bool CSvcHandler::ServiceStop(CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServiceStop");
    {
        // The record carries nothing the stop needs: it is freed before the owner is called, and a
        // null one still leads to the stop.
        RecordOwner owned(record);
        if (owned)
            CAcp::GetSvcMsgHdr(*owned);
    }
    KVN_LOG(LOG_PRIORITY, "Normal server shutdown requested by KORVANE service");
    m_owner.OnServiceStopRequest();
    return true;
}

bool CSvcHandler::ServiceForce(CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServiceForce");
    {
        RecordOwner owned(record);
        if (owned)
            CAcp::GetSvcMsgHdr(*owned);
    }
    KVN_LOG(LOG_PRIORITY, "Fast server shutdown requested by KORVANE service");
    // Differs from ServiceStop in giving the owner a time limit for the shutdown.
    m_owner.OnServiceForceRequest(kFastShutdownMs);
    return true;
}

bool CSvcHandler::ServiceStatus(CSvcRecord* record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServiceStatus");
    RecordOwner owned(record);
    if (owned)
        CAcp::GetSvcMsgHdr(*owned);
    return true;
}

bool CSvcHandler::ServerStatus(uint32_t status, uint32_t info)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ServerStatus");
    KVN_LOG(LOG_STATE, "eStatus: %d dwinfo: %d", static_cast<int>(status), static_cast<int>(info));
    // Once the stop has begun no status is queued behind the writer's shutdown message.
    if (m_bStop) {
        KVN_LOG(LOG_STATE, "Message not sent due to ShutSystem");
        return false;
    }
    RecordOwner record = MakeServerStatusRecord(status, info);
    if (!PostAcpMessageToSvc(ACP_TOSVC_SERVERSTATUS, record.get())) {
        KVN_LOG(LOG_ERROR, "ToSvc not available. Message not posted: %d", static_cast<int>(ACP_TOSVC_SERVERSTATUS));
        return false;
    }
    record.release(); // the writer frees it
    return true;
}

bool CSvcHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ShutSystem");
    if (m_bStop)
        return true;
    // Set before anything is posted. It makes a second call harmless, keeps a late InitNotify from
    // connecting and holds back further status records.
    m_bStop = true;
    if (m_nState != SVCHNDLR_STATE_RUNNING) {
        // No thread runs that could answer: the stop is answered here, so
        // a close of the server is not held up by a link that never ran.
        KVN_LOG(LOG_STATE, "Service handler not running. ShutNotify given at once");
        // Shutdown leads to Destroy, which posts the notice. The false returned below means only
        // that no thread was asked to stop.
        if (m_nState != SVCHNDLR_STATE_DISABLED)
            Shutdown();
        return false;
    }
    // The reader is told first: the writer's cancel may end its read at
    // once, and the reader must then know the stop is ours.
    if (m_pReader)
        ShutSystemFromSvcThread();
    // Goes through the writer's queue, so records posted earlier are handled first.
    m_pWriter->post(ACP_TOSVC_SHUTSYSTEM, 0, 0);
    return true;
}

bool CSvcHandler::ShutSystemFromSvcThread()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ShutSystemFromSvcThread");
    // The writer cancels the pipe once it has written what was queued
    // before the stop; here the reader is only told and woken.
    m_pLink->m_bStopRequested.store(true);
    m_pLink->m_bKeepReading.store(false);
    m_pLink->m_evInitWait.set();
    return true;
}

bool CSvcHandler::ShutNotify(uint32_t threadId, bool result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::ShutNotify");
    const char* name = ThreadName(threadId);
    if (name)
        KVN_LOG(LOG_TRACE, "ShutNotify received from %s. shutResult: %d", name, result ? 1 : 0);
    else
        KVN_LOG(LOG_STATE, "ShutNotify received from Unknown. shutResult: %d", result ? 1 : 0);
    // Must come before the handles are touched: an unknown id would otherwise take the else branch
    // and drop the writer.
    if (!name)
        return true;
    // The thread has ended (it deleted itself): forget it.
    if (threadId == KV_FROMSVC_THREAD)
        m_pReader.reset();
    else
        m_pWriter.reset();
    // Undoes the bit InitNotify set. After the first thread's report the other bit is still there;
    // the second report brings the mask to 0 and lets Shutdown run.
    if (result)
        m_dwAnswered &= ~threadId;
    if (m_bStop) {
        KVN_LOG(LOG_TRACE, threadId == KV_TOSVC_THREAD ? "ShutNotify received from CToSvcThread."
                                                       : "ShutNotify received from CFromSvcThread.");
        if (m_dwAnswered == 0 && !m_pWriter && !m_pReader)
            Shutdown();
    }
    return true;
}

bool CSvcHandler::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::Shutdown");
    Disable();
    return m_nState == SVCHNDLR_STATE_DISABLED;
}

bool CSvcHandler::Disable()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::Disable");
    // Keeps a repeated call from posting a second shut notice.
    if (m_nState != SVCHNDLR_STATE_DISABLED)
        Destroy();
    return true;
}

bool CSvcHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CSvcHandler::Destroy");
    EndThreads(); // none is left on the stop's road
    // Closed after EndThreads, since both threads work on this device.
    if (auto device = m_pLink->Device()) {
        device->Close();
        m_pLink->SetDevice(nullptr);
    }
    // The state changes before the notice goes out, so whoever acts on the notice finds the
    // handler disabled.
    m_nState = SVCHNDLR_STATE_DISABLED;
    m_owner.PostAcpMessageToSvcHandler(ACP_SVRAPP_SHUTNOTIFY, KVCID_APP_SVCHANDLER, 1);
    return true;
}
