/*
 * Gives manager threads their common start, end and message map. The map has no entries and only
 * links to that of CKvnThread, so derived threads add their own ids.
 */
#include "basui/base_mgr_thread.h"

#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CBaseMgrThread)

namespace {
const std::span<const AcpMessageEntry> s_noEntries;
}

const AcpMessageMap* CBaseMgrThread::GetThisMessageMap()
{
    static const AcpMessageMap map{CKvnThread::GetThisMessageMap(), s_noEntries};
    return &map;
}

CBaseMgrThread::CBaseMgrThread()
    : CBaseMgrThread(nullptr)
{
}

CBaseMgrThread::CBaseMgrThread(kvn::Clock* clock)
    : CKvnThread(clock)
{
    // Since the object goes with its thread, keep the queue handle, not the pointer, to wait for
    // the end.
    setAutoDelete(true);
}

bool CBaseMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgrThread::InitInstance");
    return true;
}

int CBaseMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgrThread::ExitInstance");
    CKvnThread::ExitInstance();
    return 0;
}
