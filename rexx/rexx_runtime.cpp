/*
 * Holds one script source per thread in a thread-local pointer. RexxRunTimeScope puts a source
 * there and restores the earlier one when it ends, so scopes nest, must end in reverse order on
 * their own thread, and must not outlive their source. The two functions read that pointer and,
 * where needed, halt the calling thread's program.
 */
#include "rexx/rexx_runtime.h"

#include "log/trace.h"
#include "platform/thread_id.h"

namespace {

thread_local IRexxRunTimeSource* t_source = nullptr;

} // namespace

RexxRunTimeScope::RexxRunTimeScope(IRexxRunTimeSource* source) : m_pPrevious(t_source)
{
    t_source = source;
}

RexxRunTimeScope::~RexxRunTimeScope()
{
    t_source = m_pPrevious;
}

IRexxRunTime* GetRexxRunTime()
{
    KVN_TRACE(TRACE_MASK_REXX, "::GetRexxRunTime");
    IRexxRunTimeSource* source = t_source;
    if (!source) {
        KVN_LOG(LOG_ERROR, "No REXX script runs on thread %d", static_cast<int>(kvn::CurrentThreadId()));
        return nullptr;
    }
    if (IRexxRunTime* rexx = source->RunTime())
        return rexx;
    // The script let go of this thread: the program is halted here and
    // unwinds, so the thread ends the ordinary way.
    const int tid = static_cast<int>(kvn::CurrentThreadId());
    KVN_LOG(LOG_TRACE_PLAIN, "Forced end of ScriptWorker thread: %d", tid);
    source->HaltOwnThread();
    return nullptr;
}

void RepeatEarlyHalt()
{
    // A thread without a source is passed over silently here.
    if (IRexxRunTimeSource* source = t_source; source && source->IsHaltAsked()) {
        KVN_TRACE(TRACE_MASK_REXX, "::RepeatEarlyHalt");
        KVN_LOG(LOG_TRACE, "Halt asked for before the program started: asked again");
        source->HaltOwnThread();
    }
}
