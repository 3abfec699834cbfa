/*
 * Lets a test call a REXX function handler directly, without an interpreter, against real lock and
 * queue objects. The test builds a script on its lists, binds it to the thread with the scope,
 * then passes a handler and its texts to Call, which returns the outcome as one string. A handler
 * that asks for the thread's run time gets the bound script, whose lock and queue calls go on to
 * the two objects it owns. The scope must therefore exist before Call is used, and the script must
 * outlive the scope.
 */
#pragma once
// A script for the lock and queue functions' tests: real claims
// (CRexxScriptLocks) and a real queue view (CRexxScriptQueues) on lists the
// test gives; every other part of the runtime answers nothing.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_script_locks.h"
#include "rexx/rexx_script_queues.h"
#include "rexx/rexx_script_request.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class LockQueueScript final : public IRexxRunTime {
public:
    // The lists are shared but the claims and the queue view are made anew, so two scripts built
    // on the same lists meet in them as separate holders. The name is copied for each use because
    // all three need it.
    LockQueueScript(std::shared_ptr<CRexxLockLists> locks, std::shared_ptr<CRexxQueueList> queues,
                    CRexxQueueList::InUseCheck inUse = {}, std::string name = "test.rex (1)")
        : m_name(name), m_locks(std::make_shared<CRexxScriptLocks>(std::move(locks), name)),
          m_queues(std::make_shared<CRexxScriptQueues>(std::move(queues), std::move(inUse), name))
    {
    }

    CRexxScriptLocks& Locks() { return *m_locks; }
    CRexxScriptQueues& Queues() { return *m_queues; }

    int GetScriptNumber() const override { return 1; }
    std::string GetScriptName() const override { return m_name; }
    std::string GetOwner() const override { return "tester"; }
    bool IsShutdownPending() const override { return false; }
    CScriptRequest& GetScriptRequest() override { return m_request; }
    bool PostAcpMessageToRexx(uint32_t, uintptr_t, intptr_t) override { return false; }
    bool KvnSay(const char*) override { return true; }
    bool KvnApiSay(const char*) override { return true; }
    bool KvnPull(char*, size_t) override { return false; }
    int KvnKbHit() override { return 0; }
    int KvnCls() override { return 1; }
    bool KvnSuspend(long) override { return true; }
    int KvnAnsi(char) override { return -1; }
    bool StartProgram(const std::string&, const std::string&) override { return false; }
    int StopProgram(int) override { return 1; }
    bool FindScriptFacts(int, RexxScriptFacts&) const override { return false; }

    int KvnLock(const std::string& name, int32_t timeoutMs) override { return m_locks->KvnLock(name, timeoutMs); }
    int KvnUnLock(const std::string& name) override { return m_locks->KvnUnLock(name); }
    int KvnRxqueueGet(std::string& name) override { return m_queues->KvnRxqueueGet(name); }
    int KvnRxqueueSet(const std::string& name, std::string& previous) override
    {
        return m_queues->KvnRxqueueSet(name, previous);
    }
    int KvnRxqueueCreate(const std::string& name, std::string& actual) override
    {
        return m_queues->KvnRxqueueCreate(name, actual);
    }
    int KvnRxqueueDelete(const std::string& name) override { return m_queues->KvnRxqueueDelete(name); }
    int KvnRxqueueExists(const std::string& name) override { return m_queues->KvnRxqueueExists(name); }
    int KvnRxqueuePurge(const std::string& name) override { return m_queues->KvnRxqueuePurge(name); }
    int KvnRxqueueExternal(const std::string& name) override { return m_queues->KvnRxqueueExternal(name); }

private:
    std::string m_name;
    CScriptRequest m_request;
    std::shared_ptr<CRexxScriptLocks> m_locks;
    std::shared_ptr<CRexxScriptQueues> m_queues;
};

// Binds a script to the calling thread for the scope's life.
class LockQueueScope final : public IRexxRunTimeSource {
public:
    // The scope receives this object while it is still being built; m_rexx is declared ahead of
    // m_scope, so RunTime() already has its script by then.
    explicit LockQueueScope(IRexxRunTime& rexx) : m_rexx(rexx), m_scope(this) {}
    IRexxRunTime* RunTime() override { return &m_rexx; }
    void HaltOwnThread() override {}

private:
    IRexxRunTime& m_rexx;
    RexxRunTimeScope m_scope;
};

struct LockQueueResult {
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    ~LockQueueResult()
    {
        // A handler may put a larger block of its own in strptr; only such a block is freed, as
        // the initial one is part of this object.
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// Calls a handler with the texts as arguments; the result text, or the
// error code as "error N".
inline std::string Call(RexxFunctionHandler* handler, std::vector<std::string> args)
{
    std::vector<RXSTRING> argv;
    // The argument strings point into args, which lives until the call has returned. An empty text
    // arrives as length 0 with a non-null pointer, so it is not an omitted argument.
    for (const std::string& a : args)
        argv.push_back(RXSTRING{a.size(), const_cast<char*>(a.data())});
    LockQueueResult result;
    const ULONG rc = handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
    // A handler that returns 0 without touching the result yields 256 zero characters, not an
    // empty string.
    if (rc == 0)
        return result.Text();
    // The result as set with the error, or nothing when it was left alone.
    const bool set = result.rx.strlength != sizeof result.buffer;
    // The length starts at 256, so any other length means the handler set it: code 40 with "abc"
    // gives "error 40:abc", and an untouched result gives "error 40:".
    return "error " + std::to_string(rc) + ":" + (set ? result.Text() : std::string());
}
