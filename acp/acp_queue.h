#pragma once
// Buffer pools for ACP messages. A pool (CAcpQueue) is one block of equal
// elements; a queue set (CAcpQueueSet) is a list of pools ordered by element
// size, and a message goes into the smallest pool whose elements are large
// enough (never a larger one). Each element carries a header with the
// reference count of the message it holds.
//
// Locks: each pool has its own lock around its free hint, the in-use marks,
// m_nCurrent and the statistics. An element's reference count is atomic and
// takes no lock, so the pool lock is never held together with anything an
// element holder takes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAcpQueue;
class CAcpQueueSet;

// Room in front of the message bytes of every element (and of every heap
// message) for the message object itself; the element size counts message
// bytes only.
inline constexpr size_t kAcpElemObjectRoom = 64;

class CAcpQueueElemHdr {
public:
    explicit CAcpQueueElemHdr(CAcpQueue* pool) : m_pQueue(pool) {}

    void SetRefCount(int32_t count) { m_nRefCount.store(count, std::memory_order_release); }
    int32_t GetRefCount() const { return m_nRefCount.load(std::memory_order_acquire); }
    // Drops n references and returns the count left. The holder that sees 0
    // destroys the message and then gives the element back to its pool.
    int32_t Release(int32_t n) { return m_nRefCount.fetch_sub(n, std::memory_order_acq_rel) - n; }

    CAcpQueue* GetQueue() const { return m_pQueue; }
    void* Data();
    static CAcpQueueElemHdr* FromData(void* data);

private:
    friend class CAcpQueue;

    char m_tag[4] = {'A', 'C', 'P', 'E'};
    std::atomic<int32_t> m_nRefCount{0};
    CAcpQueue* m_pQueue;
    bool m_bInUse = false;  // under the pool's lock
};

class CAcpQueue {
public:
    // Creates the pool head and its elements in one block; null when the
    // block cannot be allocated.
    static CAcpQueue* Create(int32_t elemSize, int32_t elemCount, CAcpQueueSet* owner);
    // Writes the statistics report and deletes the pool.
    void Destroy();

    void* AcquireQueueElement();
    void FreeQueueElement(CAcpQueueElemHdr* elem);
    void PurgeAcpQueue();

    int32_t GetElemSize() const { return m_nElemSize; }
    int32_t GetElemCount() const { return m_nQueueElems; }
    int32_t GetCurrent() const;
    int32_t GetFullMark() const { return m_nQueueFullMark; }
    int32_t GetReadyMark() const { return m_nQueueReadyMark; }
    int32_t GetFailedAcquisitions() const;
    // Elements whose headers have been set up (the most ever in use at once).
    int32_t GetInitialised() const;
    CAcpQueueElemHdr* GetElement(int32_t index) const;
    // The statistics line written when the pool is destroyed.
    std::string StatisticsReport() const;

    bool m_bStatistics = true;

private:
    CAcpQueue(int32_t elemSize, int32_t elemCount, CAcpQueueSet* owner, uint8_t* elements, size_t stride);
    ~CAcpQueue();

    char m_tag[4] = {'A', 'C', 'P', 'Q'};
    mutable std::mutex m_lock;
    int32_t m_nElemSize;
    size_t m_nStride;
    int32_t m_nQueueElems;
    // Element headers below this index have been set up; the ones above are
    // free and untouched (an idle pool costs no resident memory).
    int32_t m_nInitialised = 0;
    uint8_t* m_pFirstElemHdr;
    CAcpQueueElemHdr* m_pFreeHint;
    int32_t m_nCurrent = 0;
    int32_t m_nQueueReadyMark;
    int32_t m_nQueueFullMark;
    CAcpQueueSet* m_pOwner;

    int32_t m_nStored = 0;
    int32_t m_nFailed = 0;
    int32_t m_nHighWater = 0;
    // Wider than the counts: the sum of squares of 100 in-use elements
    // passes 32 bits after a few hundred thousand messages.
    int64_t m_nSum = 0;
    int64_t m_nSumSquares = 0;
};

class CAcpQueueSet {
public:
    // Ends a set whose elements may still be held by other threads (a
    // message a connection's reader copied, still queued at a session or a
    // user when the connection ends): deleted at once when no element is in
    // use, else kept until every element has come back. Kept sets are
    // looked at again whenever another set is retired, and the rest go at
    // the end of the process.
    static void Retire(std::unique_ptr<CAcpQueueSet> set);
    // Whether an element of any pool of the set is in use.
    bool InUse() const;

    CAcpQueueSet() = default;
    ~CAcpQueueSet();
    CAcpQueueSet(const CAcpQueueSet&) = delete;
    CAcpQueueSet& operator=(const CAcpQueueSet&) = delete;

    bool AddQueue(int32_t elemSize, int32_t elemCount);
    // The data area of a free element of the smallest pool that fits length;
    // null when no pool fits or that pool has no free element.
    void* AcquireElement(uint32_t length);
    bool GetQueueFullStatus() const { return m_bQueueFull.load(std::memory_order_acquire); }
    bool GetQueueReadyStatus();
    bool PurgeAcpQueues();

    int32_t GetQueueCount() const { return m_nQueues; }
    CAcpQueue* GetQueue(int32_t index) const { return m_queues[index]; }
    void SetQueueFull() { m_bQueueFull.store(true, std::memory_order_release); }

    bool m_bStatistics = true;

private:
    int32_t m_nQueues = 0;
    std::atomic<bool> m_bQueueFull{false};
    std::vector<CAcpQueue*> m_queues;  // smallest element size first
};
