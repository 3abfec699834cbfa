/*
 * Loads the modem library at run time, hosts its line callbacks on a thread of their own and keeps
 * the list that leads from a call, request or line handle to its device. Init binds the library,
 * starts the thread and waits until the lines are initialized; callbacks then travel through the
 * thread's queue and run there. Shutdown ends the thread before it ends the library's telephony,
 * and takes the log back last. Separate locks guard start and stop, the library's state, the
 * callback queue and the device list.
 */
#include "device/device_modem.h"

#include "basui/kvn_thread.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/shared_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- the thread that hosts the line callback ----

namespace {

// The message that carries one pending line callback (lParam) to the
// CModemInitThread.
constexpr uint32_t KVN_MODEM_LINECALLBACK = 0x0401;

// Where callbacks are to be posted. The weak pointer does not keep the queue alive, so once the
// thread's queue is gone a post simply fails.
struct DispatchTarget {
    std::mutex lock;
    std::weak_ptr<kvn::MessageQueue> queue;
};

DispatchTarget& Target()
{
    // Built on first use, which the language makes safe when several threads arrive together.
    static DispatchTarget target;
    return target;
}

// The layer's dispatcher: hands each callback to the init thread's queue.
int PostLineCallback(void*, LinePendingCallback* callback)
{
    // A result of 1 means that the queue has taken the callback and will later run or discard it;
    // 0 means that there was no queue or that it refused the message. The lock keeps the target
    // from being changed during the post.
    DispatchTarget& t = Target();
    std::lock_guard guard(t.lock);
    std::shared_ptr<kvn::MessageQueue> queue = t.queue.lock();
    return queue && queue->post(KVN_MODEM_LINECALLBACK, 0, reinterpret_cast<intptr_t>(callback)) ? 1 : 0;
}

// The library is given this object's address, so it has static lifetime.
const LineDispatcher s_dispatcher{nullptr, &PostLineCallback};

struct Library {
    std::mutex lock;
    kvn::SharedLibrary library;
    // Atomic because it is tested without the lock. It is set after fn has been filled, so a
    // reader who sees true finds a complete table.
    std::atomic<bool> bound{false};
    // Tells whether a folder was ever set; without one the program's own folder is used.
    bool folderSet = false;
    std::string folder;
    ModemEntries fn;
    ModemMessageReporter reporter;
};

Library& Lib()
{
    static Library lib;
    return lib;
}

template <typename Pfn>
bool Resolve(kvn::SharedLibrary& library, const char* name, Pfn& slot)
{
    // The type of the slot decides the cast, so the declaration in ModemEntries must match the
    // library's function. A missing symbol leaves the slot null and returns false.
    slot = reinterpret_cast<Pfn>(library.Symbol(name));
    return slot != nullptr;
}

} // namespace

class CModemInitThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CModemInitThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    // These three are filled in by Init before the thread is resumed; InitInstance refuses to
    // start if one is missing.
    std::atomic<int>* m_pnLineCount = nullptr;
    kvn::Event* m_pevInit = nullptr;
    LINECALLBACK m_pfnCallback = nullptr;

    void OnLineCallback(uintptr_t, intptr_t lParam)
    {
        auto* callback = reinterpret_cast<LinePendingCallback*>(lParam);
        if (callback)
            callback->run(callback);
    }

protected:
    bool InitInstance() override
    {
        KVN_TRACE(TRACE_MASK_DEVICE, "CModemInitThread::InitInstance");
        // Init waits on the event without a time limit, so the ways out of this method set it
        // whenever there is one to set.
        if (!m_pnLineCount || !m_pevInit || !m_pfnCallback) {
            KVN_LOG(LOG_ERROR, "Thread not initialized properly before resuming. Exiting.");
            if (m_pevInit)
                m_pevInit->set();
            return false;
        }
        {
            // The queue is published before the library is started, because a callback may come
            // while ModemLineInitialize is still running and would otherwise find no queue.
            DispatchTarget& t = Target();
            std::lock_guard guard(t.lock);
            t.queue = queueHandle();
        }
        uint32_t count = 0;
        const int32_t rc = CDeviceModem::Fn().ModemLineInitialize(m_pfnCallback, &count, &s_dispatcher);
        if (rc == 0) {
            // Stored before the event is set, since Init reads the count as soon as it wakes. A
            // count of 0 is still a success.
            m_pnLineCount->store(static_cast<int>(count));
            KVN_LOG(LOG_STATE, "Signalling LockInit event to release thread calling CDeviceModem::Init");
            m_pevInit->set();
            return true;
        }
        KVN_LOG(LOG_ERROR, "ModemLineInitialize call failed, rc: 0x%x. Exiting", static_cast<unsigned>(rc));
        // A negative count is how Init learns that the lines did not start; returning false then
        // ends the thread.
        m_pnLineCount->store(-1);
        m_pevInit->set();
        return false;
    }

    void ReleaseQueuedMessage(const kvn::Message& msg) override
    {
        // A callback that was queued but never handled is discarded and not run, so that what it
        // holds can be given up. Other messages are left to the base class.
        if (msg.id == KVN_MODEM_LINECALLBACK) {
            auto* callback = reinterpret_cast<LinePendingCallback*>(msg.lParam);
            if (callback)
                callback->discard(callback);
            return;
        }
        CKvnThread::ReleaseQueuedMessage(msg);
    }
};

KVN_IMPLEMENT_THREAD_CLASS(CModemInitThread)
static const AcpMessageEntry s_modemInitMap[] = {
    KVN_ON_MESSAGE(KVN_MODEM_LINECALLBACK, CModemInitThread, OnLineCallback),
};
KVN_IMPLEMENT_MESSAGE_MAP(CModemInitThread, CKvnThread, s_modemInitMap)

namespace {

// The running init thread's queue (the thread deletes itself at its end).
std::mutex s_threadLock;
// Guarded by s_threadLock. It stays null when the lines refused to start, even though the class
// then counts as initialized.
std::shared_ptr<kvn::MessageQueue> s_initQueue;

} // namespace

// ---- statics ----

std::mutex CDeviceModem::s_listLock;
// Plain pointers that own nothing, guarded by s_listLock; the destructor takes a device off the
// list.
std::vector<CDeviceModem*> CDeviceModem::s_deviceList;
// The number of lines after a good start, -1 when the lines refused, 0 after Shutdown.
std::atomic<int> CDeviceModem::s_nDevices{0};
std::atomic<bool> CDeviceModem::s_bInitialized{false};

bool CDeviceModem::IsLibraryBound()
{
    return Lib().bound.load();
}

const ModemEntries& CDeviceModem::Fn()
{
    // Handed out without the lock, so callers check first that the library is bound; before that
    // the entries are not filled.
    return Lib().fn;
}

void CDeviceModem::SetLibraryFolder(const std::string& folder)
{
    // The folder is used at the next load; a library that is already bound is not loaded again.
    Library& lib = Lib();
    std::lock_guard guard(lib.lock);
    lib.folder = folder;
    lib.folderSet = true;
}

void CDeviceModem::SetMessageReporter(const ModemMessageReporter& reporter)
{
    Library& lib = Lib();
    std::lock_guard guard(lib.lock);
    lib.reporter = reporter;
}

void CDeviceModem::ReportServerMessage(uint32_t number, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::ReportServerMessage");
    void (*report)(uint32_t, const char*) = nullptr;
    {
        // The function is copied under the lock and called after it is released, so a reporter may
        // itself call methods here that take the same lock.
        Library& lib = Lib();
        std::lock_guard guard(lib.lock);
        report = lib.reporter.serverMessage;
    }
    if (report)
        report(number, parameter.c_str());
    else
        KVN_LOG(LOG_ERROR, "Server message %u (%s)", number, parameter.c_str());
}

void CDeviceModem::ReportClientMessage(uint32_t number, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::ReportClientMessage");
    void (*report)(uint32_t, const char*) = nullptr;
    {
        Library& lib = Lib();
        std::lock_guard guard(lib.lock);
        report = lib.reporter.clientMessage;
    }
    if (report)
        report(number, parameter.c_str());
    else
        KVN_LOG(LOG_ERROR, "Client message %u (%s)", number, parameter.c_str());
}

// ---- start-up and shut-down ----

bool CDeviceModem::LoadModemDLL()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::LoadModemDLL");
    Library& lib = Lib();
    std::unique_lock guard(lib.lock);
    if (lib.bound)
        return true;
    // Both the folder and the reporter are meant to be set before the first Init, since this is
    // where they begin to count.
    const std::string folder = lib.folderSet ? lib.folder : kvn::ProgramFolder();
    errno = 0;
    if (!lib.library.Open(folder + "/" + kvn::LibraryFileName("KvModem.DLL"))) {
        // Loading a library need not set errno. It was cleared above so that an older value is not
        // reported, and ENOENT is given when it is still 0. It is saved before logging can change
        // it.
        const int error = errno != 0 ? errno : ENOENT;
        KVN_LOG(LOG_ERROR, "KvModem.DLL failed to load: %s", lib.library.Error().c_str());
        lib.library.Close();
        // ReportClientMessage takes the same lock, which is not recursive, so it has to be
        // released first.
        guard.unlock();
        ReportClientMessage(19602, std::to_string(error));
        return false;
    }
    // Filled as a local table and copied when complete, so a library that lacks an entry never
    // leaves a partial table behind.
    ModemEntries fn;
    bool complete = Resolve(lib.library, "ModemVersion", fn.ModemVersion);
    if (!complete) {
        KVN_LOG(LOG_ERROR, "KvModem.DLL ModemVersion error: %s", lib.library.Error().c_str());
    } else {
        // Every entry is bound now: a library that lacks one is refused here
        // rather than failing the operation that first needs it.
        complete = Resolve(lib.library, "ModemGetModemList", fn.ModemGetModemList) &&
                   Resolve(lib.library, "ModemLineInitialize", fn.ModemLineInitialize) &&
                   Resolve(lib.library, "ModemShutdown", fn.ModemShutdown) &&
                   Resolve(lib.library, "ModemVerifyUsableLine", fn.ModemVerifyUsableLine) &&
                   Resolve(lib.library, "ModemLineGetDevCaps", fn.ModemLineGetDevCaps) &&
                   Resolve(lib.library, "ModemLineGetAddressCaps", fn.ModemLineGetAddressCaps) &&
                   Resolve(lib.library, "ModemFreeBuffer", fn.ModemFreeBuffer) &&
                   Resolve(lib.library, "ModemCreateCallParams", fn.ModemCreateCallParams) &&
                   Resolve(lib.library, "ModemStartComm", fn.ModemStartComm) &&
                   Resolve(lib.library, "ModemHandleCommEvent", fn.ModemHandleCommEvent) &&
                   Resolve(lib.library, "ModemSetupCommEvent", fn.ModemSetupCommEvent) &&
                   Resolve(lib.library, "ModemHangupCall", fn.ModemHangupCall) &&
                   Resolve(lib.library, "ModemLineOpen", fn.ModemLineOpen) &&
                   Resolve(lib.library, "ModemLineMakeCall", fn.ModemLineMakeCall) &&
                   Resolve(lib.library, "ModemLineAnswer", fn.ModemLineAnswer) &&
                   Resolve(lib.library, "ModemLineGetCallID", fn.ModemLineGetCallID) &&
                   Resolve(lib.library, "ModemLineGetCallInfo", fn.ModemLineGetCallInfo) &&
                   Resolve(lib.library, "ModemSetLog", fn.ModemSetLog) &&
                   Resolve(lib.library, "ModemLineGetCallStatus", fn.ModemLineGetCallStatus) &&
                   Resolve(lib.library, "ModemLineDrop", fn.ModemLineDrop) &&
                   Resolve(lib.library, "ModemGetComPortNumberFromRegistry", fn.ModemGetComPortNumberFromRegistry);
        // The chain stops at the first missing entry, so the library's error text is about that
        // one.
        if (!complete)
            KVN_LOG(LOG_ERROR, "KvModem.DLL entry missing: %s", lib.library.Error().c_str());
    }
    if (!complete) {
        // Closed with bound still false, so a later Init tries the load afresh.
        lib.library.Close();
        guard.unlock();
        ReportClientMessage(19603, std::to_string(ENOENT));
        return false;
    }
    lib.fn = fn;
    lib.fn.ModemSetLog(s_pLogFile);
    KVN_LOG(LOG_TRACE, "Successfully loaded Modem DLL version %i", lib.fn.ModemVersion());
    // Set last, because readers without the lock take it as the sign that the table is ready.
    lib.bound = true;
    return true;
}

bool CDeviceModem::Init()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Init");
    // Held until the init thread has reported, so a second caller waits and then finds the work
    // done. Code that runs on that thread before the event is set must not call Init, Shutdown or
    // GetInitThreadId, which would wait for this lock.
    std::lock_guard threadGuard(s_threadLock);
    if (s_bInitialized) {
        KVN_LOG(LOG_TRACE, "Modem already initialized.");
        return true;
    }
    if (!LoadModemDLL()) {
        KVN_LOG(LOG_ERROR, "Failed to load modem DLL.");
        return false;
    }
    // The library keeps the log it was last given: each start hands it the
    // program's present one, which may have been replaced since the library
    // was loaded.
    {
        Library& lib = Lib();
        std::lock_guard guard(lib.lock);
        lib.fn.ModemSetLog(s_pLogFile);
    }
    // Outlives the thread's set(): the thread may still be inside it when
    // this wait returns.
    static kvn::Event initEvent(true, false);
    // An earlier start has left the event set; without the reset the wait below would return
    // before the new count is stored.
    initEvent.reset();
    auto* thread = new CModemInitThread;
    thread->m_pnLineCount = &s_nDevices;
    thread->m_pevInit = &initEvent;
    thread->m_pfnCallback = &CDeviceModem::lineCallbackFunc;
    thread->setAutoDelete(true);
    if (!thread->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "CreateThread failed for CModemInitThread");
        // The thread never ran, so it cannot delete itself.
        delete thread;
        return false;
    }
    // Fetched before the thread is resumed: from then on it may end and delete itself, and the
    // pointer must not be used again.
    std::shared_ptr<kvn::MessageQueue> queue = thread->GetQueueHandle();
    thread->ResumeThread();
    initEvent.wait(kvn::kWaitForever);
    s_initQueue = s_nDevices.load() >= 0 ? queue : nullptr;
    if (!s_initQueue)
        queue->waitEnded(5000); // the thread ends on its own once the lines refused
    // Also set, with true returned, when the lines refused to start; the negative s_nDevices tells
    // that case. Another Init does not try again until Shutdown has been called.
    s_bInitialized = true;
    return true;
}

bool CDeviceModem::Shutdown()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Shutdown");
    std::shared_ptr<kvn::MessageQueue> queue;
    {
        std::lock_guard threadGuard(s_threadLock);
        if (!s_bInitialized)
            return true;
        // Moved out so that the wait below happens without the lock, which a callback on the init
        // thread may need to finish.
        queue = std::move(s_initQueue);
        s_bInitialized = false;
    }
    if (queue) {
        queue->quit(0);
        // When Shutdown is called on the init thread itself, waiting for that thread's end would
        // just use up the time limit.
        if (!queue->isCurrent())
            queue->waitEnded(5000);
    }
    {
        DispatchTarget& t = Target();
        std::lock_guard guard(t.lock);
        // From here on the dispatcher answers 0 to callbacks that still arrive.
        t.queue.reset();
    }
    const bool done = Lib().bound ? Fn().ModemShutdown() != 0 : true;
    s_nDevices = 0;
    // Taken back once the telephony has ended, so that a log closed after
    // the shut-down is never reached from the library.
    if (Lib().bound) {
        Library& lib = Lib();
        std::lock_guard guard(lib.lock);
        lib.fn.ModemSetLog(nullptr);
    }
    return done;
}

kvn::ThreadId CDeviceModem::GetInitThreadId()
{
    std::lock_guard threadGuard(s_threadLock);
    // 0 stands for no running init thread.
    return s_initQueue ? s_initQueue->threadId() : 0;
}

char** CDeviceModem::GetModemList()
{
    return Lib().bound ? Fn().ModemGetModemList() : nullptr;
}

void CDeviceModem::FreeModemList(char** list)
{
    if (!list)
        return;
    // The array ends with a null entry. The strings and the array are released with free, so a
    // list passed in must come from malloc, as those of GetModemList do.
    for (char** entry = list; *entry; ++entry)
        std::free(*entry);
    std::free(list);
}

// ---- the device list ----

void CDeviceModem::AddToDeviceList()
{
    std::lock_guard guard(s_listLock);
    // Adding a device twice leaves one entry.
    if (std::find(s_deviceList.begin(), s_deviceList.end(), this) == s_deviceList.end())
        s_deviceList.push_back(this);
}

void CDeviceModem::RemoveFromDeviceList()
{
    std::lock_guard guard(s_listLock);
    s_deviceList.erase(std::remove(s_deviceList.begin(), s_deviceList.end(), this), s_deviceList.end());
}

size_t CDeviceModem::GetDeviceListSize()
{
    std::lock_guard guard(s_listLock);
    return s_deviceList.size();
}

CDeviceModem* CDeviceModem::FindCallDeviceLocked(HCALL hCall)
{
    // The caller holds s_listLock, as for the two searches below; the first match wins.
    for (CDeviceModem* device : s_deviceList)
        if (device->m_hCall == hCall)
            return device;
    return nullptr;
}

CDeviceModem* CDeviceModem::FindRequestDeviceLocked(int32_t requestId)
{
    for (CDeviceModem* device : s_deviceList)
        if (device->m_nRequestId == requestId)
            return device;
    return nullptr;
}

CDeviceModem* CDeviceModem::FindLineDeviceLocked(HLINE hLine)
{
    for (CDeviceModem* device : s_deviceList)
        if (device->m_hLine == hLine)
            return device;
    return nullptr;
}

CDeviceModem* CDeviceModem::GetCallDevice(HCALL hCall)
{
    // The lock is released on return, so it does not protect the device itself. A caller who needs
    // it to stay holds s_listLock and uses the Locked form.
    std::lock_guard guard(s_listLock);
    return FindCallDeviceLocked(hCall);
}

CDeviceModem* CDeviceModem::GetRequestDevice(int32_t requestId)
{
    std::lock_guard guard(s_listLock);
    return FindRequestDeviceLocked(requestId);
}

CDeviceModem* CDeviceModem::GetLineDevice(HLINE hLine)
{
    std::lock_guard guard(s_listLock);
    return FindLineDeviceLocked(hLine);
}

// ---- the device ----

CDeviceModem::CDeviceModem() : CDialBackDevice(DEVICE_KIND_MODEM)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::CDeviceModem");
    KVN_LOG(LOG_STATE, "Constructed CDeviceModem object: 0x%p", static_cast<void*>(this));
}

CDeviceModem::~CDeviceModem()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::~CDeviceModem");
    KVN_LOG(LOG_STATE, "Destroying CDeviceModem object: 0x%p", static_cast<void*>(this));
    Close();
    // Off the list in every case: no callback reaches a destroyed device.
    RemoveFromDeviceList();
}

bool CDeviceModem::CancelBlocking()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::CancelBlocking");
    // Set before the signals, so that a waiter they wake finds the flag already true.
    m_bCancel = true;
    SignalCancel();
    return true;
}

void CDeviceModem::SignalCancel()
{
    // The event and the wake object are raised together, so a wait on either of them ends.
    m_evCancel.set();
    m_wkCancel.signal();
}

void CDeviceModem::SignalDisconnect()
{
    // The same pair for a lost connection; m_bCancel is left alone, which keeps a disconnect apart
    // from a cancel.
    m_evDisconnect.set();
    m_wkDisconnect.signal();
}
