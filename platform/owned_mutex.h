#pragma once
// A mutex held by an owner (an id the caller chooses, not the calling
// thread): the same owner may claim it again (each claim needs its own
// release), a release by anyone but the holder changes nothing, and a
// holder that ends without releasing abandons it, so the next claimer is
// told (kWaitAbandoned). A claim waits on a cancel event beside the mutex,
// the cancel winning when both are ready.
#include "platform/event.h"
#include "platform/message_queue.h"

#include <cstdint>
#include <mutex>

namespace kvn {

class OwnedMutex {
public:
    using Owner = uint64_t; // 0 is no owner

    // The results of Wait.
    static constexpr uint32_t kWaitCancelled = 0;    // the cancel event ended the wait
    static constexpr uint32_t kWaitTaken = 1;        // the mutex is held
    static constexpr uint32_t kWaitAbandoned = 0x81; // held; the last holder had ended without releasing
    static constexpr uint32_t kWaitTimeout = 0x102;  // 258: the time-out passed

    OwnedMutex() = default;
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    // Claims the mutex for owner within timeoutMs (kWaitForever: no limit),
    // unless cancel (may be null) is set first; an auto-reset cancel event
    // is taken by the wait it ends.
    uint32_t Wait(Owner owner, Event* cancel, uint32_t timeoutMs);
    // One claim of owner given back; false (nothing changed) when owner
    // does not hold it.
    bool Release(Owner owner);
    // Every claim of owner dropped at once, the next claimer told it was
    // abandoned; false when owner does not hold it.
    bool Abandon(Owner owner);
    bool IsHeldBy(Owner owner) const;
    Owner Holder() const;

private:
    bool TryTake(Owner owner, uint32_t& result); // under m_mutex

    mutable std::mutex m_mutex;
    Owner m_owner = 0;
    uint32_t m_depth = 0;
    bool m_abandoned = false;
    // Set at every release: one waiter wakes and tries again.
    Event m_freed{false};
};

} // namespace kvn
