/*
 * Hands out message elements from preallocated pools of fixed element size, without allocating per
 * message. A queue set keeps its pools sorted by element size and takes an element from the first
 * pool whose elements are large enough; the element goes back to its own pool when freed. A pool
 * that reaches its full mark raises the set's full flag, which a later ready check lowers once
 * every pool has drained to its ready mark. Each pool guards its counters and elements with its
 * own lock. A set with elements still out can be retired, which keeps it alive until they have
 * come back.
 */
#include "acp/acp_queue.h"

#include "log/trace.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace {

constexpr size_t kAlign = 16;

// Rounds up to a multiple of kAlign: 1 gives 16, 16 stays 16, 17 gives 32.
constexpr size_t RoundUp(size_t n)
{
    return (n + kAlign - 1) / kAlign * kAlign;
}

constexpr size_t kElemHdrRoom = RoundUp(sizeof(CAcpQueueElemHdr));

// Derives the two marks from the pool size: 5 elements give 5 and 4, 10 give 9 and 7, 20 give 16
// and 12. The gap keeps the full flag from flickering around one value. A pool of one gets a full
// mark of 2, which its count never reaches, so it never reports full.
void Marks(int32_t n, int32_t& full, int32_t& ready)
{
    if (n <= 1) {
        full = 2;
        ready = 1;
    } else if (n <= 5) {
        full = n;
        ready = n - 1;
    } else if (n <= 10) {
        full = n - 1;
        ready = n - 3;
    } else {
        full = n * 4 / 5;
        ready = n * 3 / 5;
    }
}

} // namespace

void* CAcpQueueElemHdr::Data()
{
    return reinterpret_cast<uint8_t*>(this) + kElemHdrRoom;
}

// The inverse of Data: valid only for a pointer that Data returned, since it just steps back over
// the header's room.
CAcpQueueElemHdr* CAcpQueueElemHdr::FromData(void* data)
{
    return reinterpret_cast<CAcpQueueElemHdr*>(static_cast<uint8_t*>(data) - kElemHdrRoom);
}

// Returns nullptr for a size or count below 1 and when either allocation fails; nothing is thrown
// or leaked. On success the pool owns the element block.
CAcpQueue* CAcpQueue::Create(int32_t elemSize, int32_t elemCount, CAcpQueueSet* owner)
{
    if (elemSize < 1 || elemCount < 1)
        return nullptr;
    // Both parts are multiples of kAlign, so every header and every data area in the block is
    // aligned as the block itself is.
    const size_t stride = kElemHdrRoom + RoundUp(kAcpElemObjectRoom + static_cast<size_t>(elemSize));
    auto* elements = static_cast<uint8_t*>(
        ::operator new(stride * static_cast<size_t>(elemCount), std::align_val_t{kAlign}, std::nothrow));
    if (!elements)
        return nullptr;
    auto* pool = new (std::nothrow) CAcpQueue(elemSize, elemCount, owner, elements, stride);
    if (!pool)
        ::operator delete(elements, std::align_val_t{kAlign});
    return pool;
}

CAcpQueue::CAcpQueue(int32_t elemSize, int32_t elemCount, CAcpQueueSet* owner, uint8_t* elements, size_t stride)
    : m_nElemSize(elemSize), m_nStride(stride), m_nQueueElems(elemCount), m_pFirstElemHdr(elements),
      m_pOwner(owner)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::CAcpQueue");
    // No element header is written yet: an element's page is first touched
    // when the element is first taken.
    m_pFreeHint = nullptr;
    Marks(elemCount, m_nQueueFullMark, m_nQueueReadyMark);
    KVN_LOG(LOG_TRACE, "m_nQueueElems: %d m_nQueueFullMark: %d m_nQueueReadyMark: %d", m_nQueueElems,
            m_nQueueFullMark, m_nQueueReadyMark);
}

CAcpQueue::~CAcpQueue()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::~CAcpQueue");
    KVN_LOG(LOG_STATE, "m_pFirstElemHdr: %p", static_cast<void*>(m_pFirstElemHdr));
    KVN_LOG(LOG_STATE, "Deleting %d queue entries", m_nQueueElems);
    // Only headers below m_nInitialised were ever constructed; the memory past them must not be
    // destroyed as objects.
    for (int32_t i = 0; i < m_nInitialised; ++i)
        GetElement(i)->~CAcpQueueElemHdr();
    KVN_LOG(LOG_STATE, "%d queue entries deleted", m_nQueueElems);
    ::operator delete(m_pFirstElemHdr, std::align_val_t{kAlign});
}

// Ends with delete this, so the pool must come from Create and must not be touched afterwards. The
// report has to be made before that, as it reads the members.
void CAcpQueue::Destroy()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::Destroy");
    if (m_bStatistics && trace.Enabled(LOG_STATE))
        KVN_LOG(LOG_STATE, "%s", StatisticsReport().c_str());
    delete this;
}

// Does not check the index. The result is a live header only below m_nInitialised; at that index
// it is raw memory for the next one.
CAcpQueueElemHdr* CAcpQueue::GetElement(int32_t index) const
{
    return reinterpret_cast<CAcpQueueElemHdr*>(m_pFirstElemHdr + static_cast<size_t>(index) * m_nStride);
}

// Tries the last freed element, then scans for a free one, then sets up a new one. Returns nullptr
// when all are in use; otherwise the element starts with a reference count of 1.
void* CAcpQueue::AcquireQueueElement()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::AcquireQueueElement");
    std::lock_guard lock(m_lock);
    KVN_LOG(LOG_STATE, "m_nCurrent: %d this: %p", m_nCurrent, static_cast<void*>(this));
    CAcpQueueElemHdr* taken = nullptr;
    if (m_pFreeHint) {
        taken = m_pFreeHint;
        // The hint must be cleared with its use, or the next call would hand out the same element
        // again.
        m_pFreeHint = nullptr;
    } else {
        for (int32_t i = 0; i < m_nInitialised && !taken; ++i) {
            CAcpQueueElemHdr* elem = GetElement(i);
            if (!elem->m_bInUse)
                taken = elem;
        }
        // Elements past the high-water index are free and not yet set up.
        if (!taken && m_nInitialised < m_nQueueElems)
            taken = new (GetElement(m_nInitialised++)) CAcpQueueElemHdr(this);
    }
    if (taken) {
        taken->m_bInUse = true;
        taken->SetRefCount(1);
        ++m_nCurrent;
    }
    KVN_LOG(LOG_STATE, "Queue Trace Current[%d] Fullmark [%d]", m_nCurrent, m_nQueueFullMark);
    // Also runs when nothing could be taken, so a failed attempt raises the flag too. The set is
    // called with this pool's lock held.
    if (m_nCurrent >= m_nQueueFullMark && m_pOwner)
        m_pOwner->SetQueueFull();
    if (m_bStatistics) {
        if (!taken) {
            ++m_nFailed;
        } else {
            ++m_nStored;
            if (m_nCurrent > m_nHighWater)
                ++m_nHighWater;
            // Sums the fill level after each successful acquisition. Levels 1, 2 and 3 give 6 and
            // 14, hence an average of 2 and a variance of 14 / 3 - 4, about 0.67.
            m_nSum += m_nCurrent;
            m_nSumSquares += static_cast<int64_t>(m_nCurrent) * m_nCurrent;
        }
    }
    KVN_LOG(LOG_STATE, "m_nCurrent: %d pHdr: %p", m_nCurrent, static_cast<void*>(taken));
    return taken ? taken->Data() : nullptr;
}

void CAcpQueue::FreeQueueElement(CAcpQueueElemHdr* elem)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::FreeQueueElement");
    std::lock_guard lock(m_lock);
    KVN_LOG(LOG_STATE, "m_nCurrent: %d pHdr: %p", m_nCurrent, static_cast<void*>(elem));
    // Without this test a second free would lower m_nCurrent twice for one element. Freeing does
    // not lower the set's full flag; GetQueueReadyStatus does that.
    if (!elem->m_bInUse) {
        KVN_LOG(LOG_ERROR, "Queue element freed twice. pHdr: %p", static_cast<void*>(elem));
        return;
    }
    elem->m_bInUse = false;
    elem->SetRefCount(0);
    m_pFreeHint = elem;
    --m_nCurrent;
    KVN_LOG(LOG_STATE, "m_nCurrent: %d this: %p", m_nCurrent, static_cast<void*>(this));
}

// Takes back every element, including those still held. Pointers handed out earlier must no longer
// be used or freed. The statistics are kept.
void CAcpQueue::PurgeAcpQueue()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueue::PurgeAcpQueue");
    std::lock_guard lock(m_lock);
    for (int32_t i = 0; i < m_nInitialised; ++i) {
        GetElement(i)->m_bInUse = false;
        GetElement(i)->SetRefCount(0);
    }
    m_pFreeHint = m_nInitialised > 0 ? GetElement(0) : nullptr;
    m_nCurrent = 0;
    KVN_LOG(LOG_STATE, "m_nCurrent: %d", m_nCurrent);
}

int32_t CAcpQueue::GetCurrent() const
{
    std::lock_guard lock(m_lock);
    return m_nCurrent;
}

int32_t CAcpQueue::GetInitialised() const
{
    std::lock_guard lock(m_lock);
    return m_nInitialised;
}

int32_t CAcpQueue::GetFailedAcquisitions() const
{
    std::lock_guard lock(m_lock);
    return m_nFailed;
}

std::string CAcpQueue::StatisticsReport() const
{
    std::lock_guard lock(m_lock);
    double average = 0;
    double deviation = 0;
    if (m_nStored > 0) {
        average = static_cast<double>(m_nSum) / m_nStored;
        const double variance = static_cast<double>(m_nSumSquares) / m_nStored - average * average;
        // Rounding can make the variance slightly negative when all levels are equal, and sqrt
        // would then return NaN.
        deviation = variance > 0 ? std::sqrt(variance) : 0;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "CAcpQueue Statistics Report. -- Queue Elem Size: %d : Queue Elem Count: %d : Total Number "
                  "Messages Stored: %d : Queue Highwater Mark: %d : Queue Elem Count Average:  %.3f : Queue Elem "
                  "Count Std. Dev.: %.3f : Queue Full Conditions: %d :Unclaimed Messages: %d",
                  m_nElemSize, m_nQueueElems, m_nStored, m_nHighWater, average, deviation, m_nFailed, m_nCurrent);
    return line;
}

namespace {

std::mutex s_retiredSetsLock;
std::vector<std::unique_ptr<CAcpQueueSet>> s_retiredSets; // under s_retiredSetsLock

} // namespace

bool CAcpQueueSet::InUse() const
{
    for (const CAcpQueue* pool : m_queues)
        if (pool->GetCurrent() > 0)
            return true;
    return false;
}

// Sweeps the kept sets first, then keeps the new one only if it has elements out; an idle set is
// destroyed on return. A null set just causes a sweep. Sets that become idle later wait for the
// next call. The set's address does not change, so its pools' owner pointers stay valid.
void CAcpQueueSet::Retire(std::unique_ptr<CAcpQueueSet> set)
{
    std::lock_guard guard(s_retiredSetsLock);
    std::erase_if(s_retiredSets, [](const std::unique_ptr<CAcpQueueSet>& kept) { return !kept->InUse(); });
    if (set && set->InUse())
        s_retiredSets.push_back(std::move(set));
}

CAcpQueueSet::~CAcpQueueSet()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueueSet::~CAcpQueueSet");
    for (CAcpQueue* pool : m_queues)
        pool->Destroy();
    m_queues.clear();
}

// Inserts behind pools of smaller or equal size, the order AcquireElement relies on: adding 1024
// to 512 and 4096 puts it between them.
bool CAcpQueueSet::AddQueue(int32_t elemSize, int32_t elemCount)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueueSet::AddQueue");
    CAcpQueue* pool = CAcpQueue::Create(elemSize, elemCount, this);
    if (!pool)
        return false;
    auto at = m_queues.begin();
    while (at != m_queues.end() && (*at)->GetElemSize() <= elemSize)
        ++at;
    m_queues.insert(at, pool);
    pool->m_bStatistics = m_bStatistics;
    ++m_nQueues;
    return true;
}

void* CAcpQueueSet::AcquireElement(uint32_t length)
{
    for (CAcpQueue* pool : m_queues) {
        // Only the first pool that fits is asked. If it is exhausted the result is nullptr, even
        // when a larger pool has free elements.
        if (static_cast<uint32_t>(pool->GetElemSize()) >= length)
            return pool->AcquireQueueElement();
    }
    return nullptr;
}

bool CAcpQueueSet::GetQueueReadyStatus()
{
    if (m_queues.empty())
        return true;
    for (CAcpQueue* pool : m_queues) {
        // One pool above its ready mark is enough to leave the flag as it is. A pool of 20 raises
        // it at 16 and allows it to drop at 12 or below.
        if (pool->GetCurrent() > pool->GetReadyMark())
            return false;
    }
    m_bQueueFull.store(false, std::memory_order_release);
    return true;
}

bool CAcpQueueSet::PurgeAcpQueues()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpQueueSet::PurgeAcpQueues");
    for (CAcpQueue* pool : m_queues)
        pool->PurgeAcpQueue();
    m_bQueueFull.store(false, std::memory_order_release);
    return true;
}
