/*
 * Carries a posted message to the handler of the thread's class and gives message ids readable
 * names in the log. PostAcpMessage puts the message in the inherited queue; once taken out, it
 * passes through dispatch and the replaceable DispatchMessage to DispatchToMap, which searches the
 * message maps from the derived class down to the base. The name lookup is a single pointer for
 * the whole process, so every line that names a message goes through AcpMessageName and falls back
 * to the number.
 */
#include "basui/kvn_thread.h"

#include "log/trace.h"

#include <atomic>
#include <exception>

namespace {

// Null until SetAcpNameLookup is called; until then ids are logged as numbers. Atomic because
// threads read it while another may replace it.
std::atomic<AcpNameLookup> g_nameLookup{nullptr};

// Messages thrown away because their thread will never hand them out.
void LogDroppedMessage(kvn::ThreadId thread, const kvn::Message& msg)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::LogDroppedMessage");
    if (const char* name = CKvnThread::AcpMessageName(msg.id))
        KVN_LOG(LOG_WARNING, "Message dropped at end of thread: %u msgid: %s", thread, name);
    else
        KVN_LOG(LOG_WARNING, "Message dropped at end of thread: %u msgid: %u", thread, msg.id);
}

// Exists for its initialiser, which registers the reporter during static initialisation, with no
// call needed from the program.
const bool s_reporterSet = [] {
    kvn::SetDroppedMessageReporter(&LogDroppedMessage);
    return true;
}();

// The root of the chain: with no base and no entries, it ends the walk in DispatchToMap.
const AcpMessageMap s_kvnThreadMap{nullptr, {}};

} // namespace

KVN_IMPLEMENT_THREAD_CLASS(CKvnThread)

CKvnThread::CKvnThread()
    : CKvnThread(nullptr)
{
}

CKvnThread::CKvnThread(kvn::Clock* clock)
    : kvn::MessageThread(clock)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::CKvnThread");
    // An object on the stack or owned elsewhere must switch this off before its thread ends, or it
    // is deleted twice.
    setAutoDelete(true);
}

CKvnThread::~CKvnThread() = default;

const AcpMessageMap* CKvnThread::GetThisMessageMap()
{
    return &s_kvnThreadMap;
}

bool CKvnThread::CreateThread(bool suspended)
{
    return create(suspended);
}

void CKvnThread::SetAcpNameLookup(AcpNameLookup lookup)
{
    g_nameLookup.store(lookup);
}

const char* CKvnThread::AcpMessageName(uint32_t id)
{
    // Read once into a local, so the null test and the call use the same pointer even if another
    // thread replaces it in between.
    AcpNameLookup lookup = g_nameLookup.load(std::memory_order_relaxed);
    const char* name = lookup ? lookup(id) : nullptr;
    // An empty name becomes null, so callers need only one test before falling back to the number.
    return name && *name ? name : nullptr;
}

bool CKvnThread::LogUntypedPostRefused(uint32_t id)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::LogUntypedPostRefused");
    if (const char* name = AcpMessageName(id))
        KVN_LOG(LOG_ERROR, "Message posted without its parameter types refused. msgid: %s", name);
    else
        KVN_LOG(LOG_ERROR, "Message posted without its parameter types refused. msgid: %u", id);
    return true;
}

bool CKvnThread::PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::PostAcpMessage");
    if (trace.Enabled(LOG_TRACE)) {
        if (const char* name = AcpMessageName(id))
            KVN_LOG(LOG_TRACE, "To: %d msgid: %s", GetThreadId(), name);
        else
            KVN_LOG(LOG_TRACE, "To: %d msgid: %d", GetThreadId(), id);
    }
    if (post(id, wParam, lParam))
        return true;
    if (const char* name = AcpMessageName(id))
        KVN_LOG(LOG_WARNING, "Post to ended thread %u failed. msgid: %s", GetThreadId(), name);
    else
        KVN_LOG(LOG_WARNING, "Post to ended thread %u failed. msgid: %u", GetThreadId(), id);
    return false;
}

bool CKvnThread::onStart()
{
    // For the thread's whole life: its lines, its end's included.
    if (m_logConnection)
        kvn::SetThreadLogConnection(m_logConnection);
    // Runs after the connection is set, so that lines written by InitInstance already count as
    // that connection's.
    return InitInstance();
}

bool CKvnThread::InitInstance()
{
    return false;
}

int CKvnThread::ExitInstance()
{
    return queue().quitCode();
}

bool WaitForThreadGone(const std::shared_ptr<kvn::MessageQueue>& queue, const char* what)
{
    KVN_TRACE(TRACE_MASK_BASE, "WaitForThreadGone");
    constexpr uint32_t kGoneAfterNoticeMs = 10000;
    // A null queue counts as gone, since there is no thread to wait for.
    if (!queue || queue->waitEnded(kGoneAfterNoticeMs))
        return true;
    KVN_LOG(LOG_ERROR, "%s did not end within %u ms of its end notice.", what, kGoneAfterNoticeMs);
    return false;
}

void CKvnThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    LogDroppedMessage(GetThreadId(), msg);
}

void CKvnThread::dispatch(const kvn::Message& msg)
{
    DispatchMessage(msg);
}

void CKvnThread::DispatchToMap(const kvn::Message& msg)
{
    // GetMessageMap is virtual, so the walk starts at the most derived class. The first entry with
    // the id wins, which is how a derived class overrides a base handler.
    for (const AcpMessageMap* map = GetMessageMap(); map; map = map->base) {
        for (const AcpMessageEntry& e : map->entries) {
            if (e.id != msg.id)
                continue;
            // A throwing handler costs only its own message; the thread goes on with the next.
            // Nothing here frees what lParam points to, so a handler that owns it must release it
            // even when it throws.
            try {
                e.handler(*this, msg.wParam, msg.lParam);
            } catch (const std::exception& ex) {
                KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::dispatch");
                KVN_LOG(LOG_ERROR, "Handler of msgid: %u failed: %s", msg.id, ex.what());
            } catch (...) {
                KVN_TRACE(TRACE_MASK_BASE, "CKvnThread::dispatch");
                KVN_LOG(LOG_ERROR, "Handler of msgid: %u failed", msg.id);
            }
            // Reached after a caught exception too, so a base class's handler for the same id does
            // not run as a second try.
            return;
        }
    }
    // Unmapped messages are ignored, as the thread's default map does.
}
