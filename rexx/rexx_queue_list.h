#pragma once
// CRexxQueueList: the REXX manager's named queues, shared by every script
// (newest first), and the names registered as external queues. Names are
// upper-cased on entry; "SESSION" is every script's own default queue and
// never listed. Every operation holds the list's lock, also across the
// pull and push of a listed queue.
//
// Threads: any (the scripts' worker threads, the manager at its stop).
#include "rexx/rexx_queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CTrace;

class CRexxQueueList {
public:
    static constexpr const char* kDefaultQueue = "SESSION";

    // The name of a script whose current queue is the queue given, or
    // empty: what DeleteRexxQueue asks before it deletes.
    using InUseCheck = std::function<std::string(const CRexxQueue&)>;

    CRexxQueueList() = default;
    CRexxQueueList(const CRexxQueueList&) = delete;
    CRexxQueueList& operator=(const CRexxQueueList&) = delete;

    std::shared_ptr<CRexxQueue> FindRexxQueue(const std::string& name) const;
    // The listed queue, created when missing.
    std::shared_ptr<CRexxQueue> GetRexxQueue(const std::string& name);
    // A new queue under the name, or under a generated "QUEUE_..." name
    // when the name is taken (actual set); when five generated names are
    // taken too, the queue of the last one and actual left empty.
    std::shared_ptr<CRexxQueue> CreateRexxQueue(const std::string& name, std::string& actual);
    // 0 registered (or already), 1 "SESSION", 2 a listed queue has the name.
    int ExternalRexxQueue(const std::string& name);
    // 0 deleted, 5 "SESSION", 9 not listed, 10 some script's current queue.
    int DeleteRexxQueue(const std::string& name, const InUseCheck& inUse);
    // 0 emptied, 1 not listed.
    int PurgeRexxQueue(const std::string& name);
    // 0 listed or "SESSION", 1 not.
    int ExistsRexxQueue(const std::string& name) const;
    // Operations on a listed queue; false (logged) for a queue not listed.
    bool GetLineCountRexxQueue(const CRexxQueue* queue, int32_t& count) const;
    bool PullLineRexxQueue(const CRexxQueue* queue, std::string& line, bool wait);
    bool PushLineRexxQueue(const CRexxQueue* queue, const std::string& line, bool lifo);
    // One listed queue removed, or with null every one.
    void DestroyRexxQueue(const CRexxQueue* queue);
    bool FindExternalRexxQueueName(const std::string& name) const;
    // Forgets every external name (the manager's stop).
    void DropExternalNames();
    int32_t GetCount() const;

    // The generated name of a tick count and a try number ("QUEUE_" and
    // "%16i%02i" without its leading blanks).
    static std::string GeneratedName(int32_t tick, int attempt);
    // Test seam: the millisecond tick count and the pause between tries.
    using TickSource = int32_t (*)();
    void SetTickSource(TickSource ticks, uint32_t pauseMs);

private:
    std::shared_ptr<CRexxQueue> FindLocked(const std::string& upper) const;
    std::shared_ptr<CRexxQueue> ListedLocked(const CRexxQueue* queue, CTrace& trace) const;

    mutable std::mutex m_lock;
    int32_t m_nRexxQueues = 0;
    std::vector<std::shared_ptr<CRexxQueue>> m_queues; // newest first
    std::vector<std::string> m_external;
    TickSource m_ticks = nullptr;
    uint32_t m_nPauseMs = 20;
};

// The name in upper case (bytes outside a..z unchanged).
std::string RexxQueueUpper(std::string name);
