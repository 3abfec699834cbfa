#include "device/accept_pause.h"

#include "device/device.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/sys_error.h"

#include <chrono>
#include <thread>
#include <utility>

CAcceptPause::CAcceptPause(std::string what)
    : m_strWhat(std::move(what))
{
}

bool CAcceptPause::IsShortage(int lastError)
{
    // The pipe's number for all four, the socket's for descriptors and for
    // buffers or memory.
    return lastError == kvn::kErrNoSystemResources || lastError == kvn::kErrSockTooManyOpen
        || lastError == kvn::kErrSockNoBuffers;
}

bool CAcceptPause::RideOut(const CDevice& listener)
{
    if (!NoteShortage(listener))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    return true;
}

bool CAcceptPause::NoteShortage(const CDevice& listener)
{
    if (!listener.IsOpen() || !IsShortage(listener.m_nLastError))
        return false;
    KVN_TRACE(TRACE_MASK_DEVICE, "CAcceptPause::NoteShortage");
    if (!m_bShort) {
        m_bShort = true;
        // A flood brings spells back again and again: their lines go
        // through the strangers' budget, the listener as their source.
        KVN_LOG_STRANGER(m_strWhat, LOG_ERROR,
                         "Accept on %s failed for lack of descriptors or memory (error %d). Accepting again every %d "
                         "ms until it passes",
                         m_strWhat.c_str(), listener.m_nLastError.load(), kPauseMs);
    }
    return true;
}

void CAcceptPause::Accepted()
{
    if (!m_bShort)
        return;
    KVN_TRACE(TRACE_MASK_DEVICE, "CAcceptPause::Accepted");
    m_bShort = false;
    KVN_LOG_STRANGER(m_strWhat, LOG_INFO, "Accept on %s works again", m_strWhat.c_str());
}
