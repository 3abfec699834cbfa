/*
 * Keeps the shared queues in a vector and finds them in two ways: by upper-case name when a script
 * names one, and by address when it works on a queue it already holds. The helpers ending in
 * Locked expect the caller to hold m_lock, which is not recursive. The list lock is taken before a
 * queue's own lock, and a queue never calls back into the list, so the two cannot block each
 * other. Queues taken off the list have their waiting pulls cancelled, and shared ownership keeps
 * the object alive for whoever still uses it.
 */
#include "rexx/rexx_queue_list.h"

#include "log/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Only the low 32 bits are kept, so the value turns negative after about 24.8 days of clock time
// and later wraps round. It serves to make names differ, not to measure time.
int32_t SteadyTicks()
{
    using namespace std::chrono;
    return static_cast<int32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// Works on plain a to z and not through the locale, so the same name gives the same key on every
// thread and system.
std::string RexxQueueUpper(std::string name)
{
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

std::string CRexxQueueList::GeneratedName(int32_t tick, int attempt)
{
    char text[48];
    // The tick is padded to 16 places and the try number to two digits. Tick 5 with try 4 gives 15
    // blanks and 504, which becomes QUEUE_504 once the blanks are cut; a minus sign stays, as in
    // QUEUE_-701.
    std::snprintf(text, sizeof text, "%16i%02i", static_cast<int>(tick), attempt);
    std::string digits = text;
    digits.erase(0, std::min(digits.find_first_not_of(' '), digits.size()));
    return "QUEUE_" + digits;
}

void CRexxQueueList::SetTickSource(TickSource ticks, uint32_t pauseMs)
{
    std::lock_guard lock(m_lock);
    m_ticks = ticks;
    m_nPauseMs = pauseMs;
}

// Expects m_lock to be held and the name to be in upper case already, since the comparison is
// exact.
std::shared_ptr<CRexxQueue> CRexxQueueList::FindLocked(const std::string& upper) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::FindRexxQueue");
    KVN_LOG(LOG_STATE, "Searching for Rexx Queue: %s m_nRexxQueues: %d", upper.c_str(), m_nRexxQueues);
    for (const auto& queue : m_queues) {
        if (queue->GetName() == upper) {
            KVN_LOG(LOG_STATE, "Rexx Queue found at %p", static_cast<const void*>(queue.get()));
            return queue;
        }
    }
    KVN_LOG(LOG_STATE, "Rexx Queue not found");
    return nullptr;
}

std::shared_ptr<CRexxQueue> CRexxQueueList::FindRexxQueue(const std::string& name) const
{
    std::lock_guard lock(m_lock);
    return FindLocked(RexxQueueUpper(name));
}

std::shared_ptr<CRexxQueue> CRexxQueueList::GetRexxQueue(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::GetRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    // One lock covers both the search and the insertion, so two scripts asking for the same
    // missing name get the same queue.
    std::lock_guard lock(m_lock);
    if (auto queue = FindLocked(upper))
        return queue;
    auto queue = std::make_shared<CRexxQueue>(upper);
    m_queues.insert(m_queues.begin(), queue);
    ++m_nRexxQueues;
    KVN_LOG(LOG_STATE, "New Rexx Queue created: %s Total number Rexx Queues: %d ", upper.c_str(), m_nRexxQueues);
    return queue;
}

std::shared_ptr<CRexxQueue> CRexxQueueList::CreateRexxQueue(const std::string& name, std::string& actual)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::CreateRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Creating Rexx Queue: %s", upper.c_str());
    actual.clear();
    std::unique_lock lock(m_lock);
    std::string chosen;
    if (!FindLocked(upper)) {
        chosen = upper;
    } else {
        KVN_LOG(LOG_STATE, "Rexx Queue already exists. Defining new name.");
        std::string last;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The first try comes without a pause. Before later ones the lock is released, so that
            // other scripts can use the list while this one waits for the tick to move on; the
            // name is therefore looked up again after each pause.
            if (attempt > 0 && m_nPauseMs > 0) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(m_nPauseMs));
                lock.lock();
            }
            // The try number is part of the name, so even a tick that stands still gives five
            // different names: 77 leads to QUEUE_7700 up to QUEUE_7704.
            last = GeneratedName(m_ticks ? m_ticks() : SteadyTicks(), attempt);
            if (!FindLocked(last)) {
                chosen = last;
                break;
            }
        }
        if (chosen.empty()) {
            KVN_LOG(LOG_ERROR, "Unable to generate unique name. Returning last found name: %s", last.c_str());
            // The lock has been held since this name was found taken, so the lookup succeeds. The
            // empty actual is how the caller can tell that the queue is an existing one.
            return FindLocked(last);
        }
    }
    auto queue = std::make_shared<CRexxQueue>(chosen);
    m_queues.insert(m_queues.begin(), queue);
    ++m_nRexxQueues;
    actual = chosen;
    KVN_LOG(LOG_STATE, "New Rexx Queue created: %s Total number Rexx Queues: %d ", chosen.c_str(), m_nRexxQueues);
    return queue;
}

int CRexxQueueList::ExternalRexxQueue(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ExternalRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Registering as external Rexx Queue: %s", upper.c_str());
    if (upper == kDefaultQueue) {
        KVN_LOG(LOG_STATE, "Cannot register default queue as external: %s", upper.c_str());
        return 1;
    }
    std::lock_guard lock(m_lock);
    if (FindLocked(upper)) {
        KVN_LOG(LOG_STATE, "Rexx Queue already exists as non-external: %s", upper.c_str());
        return 2;
    }
    // Registering a name again succeeds without a second entry.
    if (std::find(m_external.begin(), m_external.end(), upper) != m_external.end()) {
        KVN_LOG(LOG_STATE, "Rexx queue already registered as external: %s", upper.c_str());
        return 0;
    }
    m_external.push_back(upper);
    return 0;
}

int CRexxQueueList::DeleteRexxQueue(const std::string& name, const InUseCheck& inUse)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::DeleteRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Deleting Rexx Queue: %s", upper.c_str());
    if (upper == kDefaultQueue) {
        KVN_LOG(LOG_STATE, "Cannot delete default queue: %s", upper.c_str());
        return 5;
    }
    std::lock_guard lock(m_lock);
    auto queue = FindLocked(upper);
    if (!queue) {
        KVN_LOG(LOG_STATE, "Rexx Queue not found: %s", upper.c_str());
        return 9;
    }
    // The check runs with m_lock held, so it must not call a method of this list that takes the
    // lock. An empty function skips the check.
    if (inUse) {
        const std::string user = inUse(*queue);
        if (!user.empty()) {
            KVN_LOG(LOG_STATE, "Rexx queue %s in use by %s", upper.c_str(), user.c_str());
            return 10;
        }
    }
    // The local reference keeps the queue alive after it leaves the vector, so its waiting pulls
    // can still be ended; they return false.
    m_queues.erase(std::find(m_queues.begin(), m_queues.end(), queue));
    --m_nRexxQueues;
    queue->CancelWaiters();
    return 0;
}

int CRexxQueueList::PurgeRexxQueue(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::PurgeRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Purging Rexx Queue: %s", upper.c_str());
    std::lock_guard lock(m_lock);
    auto queue = FindLocked(upper);
    if (!queue) {
        KVN_LOG(LOG_STATE, "Rexx Queue not found: %s", upper.c_str());
        return 1;
    }
    // A count of 0 means all lines, the one form the queue accepts, so the result needs no test.
    queue->PurgeRexxQueue(0, true);
    return 0;
}

int CRexxQueueList::ExistsRexxQueue(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ExistsRexxQueue");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Testing existence of Rexx Queue: %s", upper.c_str());
    if (upper == kDefaultQueue) {
        KVN_LOG(LOG_STATE, "Default queue always exists: %s", upper.c_str());
        return 0;
    }
    std::lock_guard lock(m_lock);
    if (FindLocked(upper)) {
        KVN_LOG(LOG_STATE, "Rexx Queue found: %s", upper.c_str());
        return 0;
    }
    KVN_LOG(LOG_STATE, "Rexx Queue not found: %s", upper.c_str());
    return 1;
}

// Compares addresses only and does not look into the queue given, so a pointer whose queue has
// already been removed can be passed. A queue of the same name that is not in the list is refused.
std::shared_ptr<CRexxQueue> CRexxQueueList::ListedLocked(const CRexxQueue* queue, CTrace& trace) const
{
    if (!queue) {
        KVN_LOG(LOG_ERROR, "Invalid Rexx Queue: Null pointer");
        return nullptr;
    }
    for (const auto& listed : m_queues)
        if (listed.get() == queue)
            return listed;
    KVN_LOG(LOG_ERROR, "Invalid Rexx Queue: Not in Rexx Queue list");
    return nullptr;
}

// On failure count keeps the value the caller gave it.
bool CRexxQueueList::GetLineCountRexxQueue(const CRexxQueue* queue, int32_t& count) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::GetLineCountRexxQueue");
    std::lock_guard lock(m_lock);
    auto listed = ListedLocked(queue, trace);
    if (!listed)
        return false;
    count = listed->GetLineCount();
    return true;
}

bool CRexxQueueList::PullLineRexxQueue(const CRexxQueue* queue, std::string& line, bool wait)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::PullLineRexxQueue");
    // This reference outlives the lock below, so the queue still exists for a waiting pull even if
    // another script deletes it meanwhile. For a queue not listed, line is left untouched, whereas
    // an empty queue clears it.
    std::shared_ptr<CRexxQueue> listed;
    {
        std::lock_guard lock(m_lock);
        listed = ListedLocked(queue, trace);
        if (!listed)
            return false;
        if (!wait)
            return listed->PullLineRexxQueue(line, false);
    }
    // A waiting pull does not keep every other script off the list.
    return listed->PullLineRexxQueue(line, true);
}

bool CRexxQueueList::PushLineRexxQueue(const CRexxQueue* queue, const std::string& line, bool lifo)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::PushLineRexxQueue");
    std::lock_guard lock(m_lock);
    auto listed = ListedLocked(queue, trace);
    return listed && listed->PushLineRexxQueue(line, lifo);
}

void CRexxQueueList::DestroyRexxQueue(const CRexxQueue* queue)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::DestroyRexxQueue");
    std::lock_guard lock(m_lock);
    if (!queue) {
        KVN_LOG(LOG_STATE, "Destroying all Rexx Queues");
        // Pulls still waiting are ended before the references go, or their threads would stay
        // blocked on queues nobody can push to through the list. The external names are kept;
        // DropExternalNames clears those.
        for (const auto& listed : m_queues)
            listed->CancelWaiters();
        m_queues.clear();
        m_nRexxQueues = 0;
        return;
    }
    // A queue no longer listed is passed over in silence, so a second call for the same queue does
    // nothing.
    auto it = std::find_if(m_queues.begin(), m_queues.end(), [&](const auto& q) { return q.get() == queue; });
    if (it == m_queues.end())
        return;
    (*it)->CancelWaiters();
    m_queues.erase(it);
    --m_nRexxQueues;
}

bool CRexxQueueList::FindExternalRexxQueueName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::FindExternalRexxQueueName");
    const std::string upper = RexxQueueUpper(name);
    KVN_LOG(LOG_STATE, "Searching for external Rexx Queue: %s", upper.c_str());
    std::lock_guard lock(m_lock);
    return std::find(m_external.begin(), m_external.end(), upper) != m_external.end();
}

void CRexxQueueList::DropExternalNames()
{
    std::lock_guard lock(m_lock);
    m_external.clear();
}

int32_t CRexxQueueList::GetCount() const
{
    std::lock_guard lock(m_lock);
    return m_nRexxQueues;
}
