#pragma once
// CTrapMgr: the trap component's process-wide parts that every thread uses
// directly: the trap-handle counter (requestors take a handle when they
// build a request) and the component's shut-down flag (while set no trap is
// scanned and no firing is reported).
#include <atomic>
#include <cstdint>
#include <mutex>

class CTrapMgr {
public:
    // The next trap handle: 1, 2, 3, ... for the life of the process,
    // across every session. Any thread.
    static int32_t CreateTrapHandle();
    static bool IsShuttingDown() { return s_bShutSystem.load(); }
    static void SetShuttingDown(bool on) { s_bShutSystem.store(on); }

private:
    static std::mutex s_trapHandleLock;
    static int32_t s_hLastTrap; // under s_trapHandleLock
    static std::atomic<bool> s_bShutSystem;
};
