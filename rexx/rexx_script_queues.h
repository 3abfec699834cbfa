#pragma once
// CRexxScriptQueues: one script's view of the REXX queues: its own default
// queue "SESSION", which no other script reaches, and its current queue
// (the default one, or a named queue of the manager's list), with what the
// seven queue functions do.
//
// On this interpreter the language's PUSH, QUEUE, PULL and QUEUED() work on
// the interpreter's own stack of the script's thread (there is no queue
// exit): lines never pass between scripts through them. The functions
// manage the queues here.
//
// Threads: the script's worker; ForgetCurrentQueue (the program's end) and
// IsCurrentQueue (another script's delete) from others, under m_lock.
#include "rexx/rexx_queue.h"
#include "rexx/rexx_queue_list.h"

#include <memory>
#include <mutex>
#include <string>

class CRexxScriptQueues {
public:
    CRexxScriptQueues(std::shared_ptr<CRexxQueueList> list, CRexxQueueList::InUseCheck inUse, std::string scriptName);
    CRexxScriptQueues(const CRexxScriptQueues&) = delete;
    CRexxScriptQueues& operator=(const CRexxScriptQueues&) = delete;

    // "SESSION" (exactly) makes the default queue current; any other name
    // makes the listed queue of that name current, created when missing.
    void SetCurrentRexxQueue(const std::string& name);
    std::string GetCurrentRexxQueueName() const;
    // The current queue is the default one again (the program's end).
    void ForgetCurrentQueue();
    bool IsCurrentQueue(const CRexxQueue& queue) const;
    const std::shared_ptr<CRexxQueue>& DefaultQueue() const { return m_pDefault; }

    // The functions' side; names are upper case.
    int KvnRxqueueGet(std::string& name) const;
    int KvnRxqueueSet(const std::string& name, std::string& previous);
    int KvnRxqueueCreate(const std::string& name, std::string& actual);
    int KvnRxqueueDelete(const std::string& name);
    int KvnRxqueueExists(const std::string& name);
    int KvnRxqueuePurge(const std::string& name);
    int KvnRxqueueExternal(const std::string& name);

private:
    const std::shared_ptr<CRexxQueueList> m_pList;
    const CRexxQueueList::InUseCheck m_inUse;
    const std::string m_strScriptName;
    const std::shared_ptr<CRexxQueue> m_pDefault;

    mutable std::mutex m_lock;
    std::shared_ptr<CRexxQueue> m_pCurrent; // null: the default queue
    bool m_bStackNoted = false;            // the note on the language's stack, once
};
