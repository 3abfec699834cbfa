/*
 * Tracks script ports with two flag arrays: m_pooled is filled once by the constructor and only
 * read afterwards, while m_inUse changes under m_lock. A port is handed out when its first flag is
 * set and its second is clear.
 */
#include "rexx/rexx_pool_info.h"

#include "log/trace.h"

CRexxPoolInfo::CRexxPoolInfo(std::vector<uint32_t> poolPorts)
{
    // Ports such as 0 or 33 are skipped without a log line, and a port listed twice just sets the
    // same flag again.
    for (uint32_t port : poolPorts)
        if (port >= 1 && port <= kMaxPort)
            m_pooled[port] = true;
}

uint32_t CRexxPoolInfo::GetNextAvailablePort()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxPoolInfo::GetNextAvailablePort");
    std::lock_guard lock(m_lock);
    for (uint32_t port = 1; port <= kMaxPort; ++port) {
        if (m_pooled[port] && !m_inUse[port]) {
            m_inUse[port] = 1;
            KVN_LOG(LOG_STATE, "::GetNextAvailablePort %u", port);
            return port;
        }
    }
    KVN_LOG(LOG_ERROR, "::GetNextAvailablePort No Port Available");
    return 0;
}

void CRexxPoolInfo::ReleasePort(uint32_t port)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxPoolInfo::ReleasePort");
    if (port < 1 || port > kMaxPort) {
        KVN_LOG(LOG_ERROR, "::ReleasePort Port out of range %u", port);
        return;
    }
    KVN_LOG(LOG_STATE, "::ReleasePort Port %u", port);
    std::lock_guard lock(m_lock);
    m_inUse[port] = 0;
}

void CRexxPoolInfo::AllocatePort(uint32_t port)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxPoolInfo::AllocatePort");
    if (port < 1 || port > kMaxPort) {
        KVN_LOG(LOG_ERROR, "::AllocatePort Port out of range %u", port);
        return;
    }
    KVN_LOG(LOG_STATE, "::AllocatePort Port %u", port);
    std::lock_guard lock(m_lock);
    // This is a flag and not a count: after two allocations one release frees the port. Pool
    // membership is not checked here.
    m_inUse[port] = 1;
}

bool CRexxPoolInfo::IsInUse(uint32_t port) const
{
    std::lock_guard lock(m_lock);
    return port >= 1 && port <= kMaxPort && m_inUse[port] != 0;
}
