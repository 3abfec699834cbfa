/*
 * Remembers the most recently added distinct keys of a message trap, up to a fixed depth.
 */
#include "trap/trap_history.h"

#include "log/trace.h"

#include <algorithm>

CTrapHistory::CTrapHistory(int32_t requestorId, int32_t historyId, int32_t type, int32_t depth)
    : m_nTrapRequestorID(requestorId), m_nTrapHistoryID(historyId), m_fType(type), m_nMaxHistoryDepth(depth)
{
}

CTrapHistory::~CTrapHistory()
{
    Flush();
}

// True means the key was already kept; it is not moved forward. A new key goes to the front.
bool CTrapHistory::OpenKey(std::u16string_view key)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHistory::OpenKey");
    KVN_LOG(LOG_STATE, "m_nFoundKeys, m_nMaxHistoryDepth at entry: %d %d", m_nFoundKeys, m_nMaxHistoryDepth);
    if (m_nFoundKeys > 0 && std::any_of(m_listKeys.begin(), m_listKeys.end(),
                                        [key](const std::u16string& kept) { return kept == key; }))
        return true;
    m_listKeys.emplace_front(key);
    ++m_nFoundKeys;
    // At depth 24, a 25th key drops the oldest, which then counts as new again.
    if (m_nFoundKeys > m_nMaxHistoryDepth) {
        m_listKeys.pop_back();
        --m_nFoundKeys;
    }
    return false;
}

void CTrapHistory::Flush()
{
    m_listKeys.clear();
    m_nFoundKeys = 0;
}
