// Per-connection keyboard maps: one compiled map per bound session, built
// when the session is bound (manager thread), dropped when it is detached,
// and looked up for every key the client sends (reader thread). The list and
// the one-entry cache are guarded by the handler's lock.
#include "svrcom/client_comm_handler.h"

#include "config/compiled_keyboard_map.h"
#include "config/keyboard_map.h"
#include "config/keyboard_maps.h"
#include "log/trace.h"
#include "server/config_queries.h"

#include <algorithm>

// Returns false when this call stored no map. The session still works then, because MapKey passes
// keys without a map through unchanged. Binding the same hSession twice adds a second entry, and
// lookup and removal both take the first one found.
bool CClientCommHandler::AddKeyboardMapping(int hSession, const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::AddKeyboardMapping");
    KVN_LOG(LOG_TRACE, "hSession: %d  hszSessionName: %s", hSession, sessionName.c_str());
    const CConfiguredKeyboardMaps* maps = CConfiguredKeyboardMaps::GetActive();
    if (!maps) {
        KVN_LOG(LOG_TRACE, "Session or client keyboard mapping not defined for session: %s", sessionName.c_str());
        return false;
    }
    const int index = FindKeyboardMapByMapName(*maps, sessionName);
    if (index < 0) {
        KVN_LOG(LOG_TRACE, "Session- or client-level keyboard mapping not deifned for session: %s",
                sessionName.c_str());
        return false;
    }
    CConfiguredKeyboardMap copy;
    if (!GetKeyboardMap(*maps, index, copy)) {
        KVN_LOG(LOG_TRACE, "Session or client keyboard mapping not defined for session: %s", sessionName.c_str());
        return false;
    }
    // Compiled from the local copy before m_lock is taken, so a MapKey on the reader thread waits
    // only for the list insertion.
    std::unique_ptr<CCompiledKeyboardMap> compiled = CompileKeyboardMap(copy, static_cast<uint32_t>(hSession));
    if (!compiled)
        return false;
    std::lock_guard guard(m_lock);
    m_listCompiledMaps.push_back(std::move(compiled));
    ++m_nCompiledMaps;
    return true;
}

bool CClientCommHandler::RemoveKeyboardMapping(int hSession)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RemoveKeyboardMapping");
    std::lock_guard guard(m_lock);
    if (m_nCompiledMaps == 0)
        return true;
    auto it = std::find_if(m_listCompiledMaps.begin(), m_listCompiledMaps.end(),
                           [hSession](const auto& map) { return map->m_hSession == static_cast<uint32_t>(hSession); });
    if (it == m_listCompiledMaps.end()) {
        KVN_LOG(LOG_TRACE, "Compiled keyboard map not found for session: %d", hSession);
        return false;
    }
    // The cache holds a bare pointer into the list and has to be cleared before the erase destroys
    // the map, or the session's next key would go through freed memory.
    if (it->get() == m_pLastMappedMap) {
        m_pLastMappedMap = nullptr;
        m_hLastMappedSession = -1;
    }
    m_listCompiledMaps.erase(it);
    return true;
}

// The list keeps ownership, so a caller has to hold m_lock for as long as it uses the pointer.
// MapKey does, and the lock therefore has to be recursive.
CCompiledKeyboardMap* CClientCommHandler::FindCompiledKeyboardMap(int hSession)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::FindCompiledKeyboardMap");
    KVN_LOG(LOG_TRACE, "hSession: %d", hSession);
    std::lock_guard guard(m_lock);
    for (const auto& map : m_listCompiledMaps)
        if (map->m_hSession == static_cast<uint32_t>(hSession))
            return map.get();
    KVN_LOG(LOG_TRACE, "CompiledKeyboardMap not found for session: %d", hSession);
    return nullptr;
}

// Rewrites key in place. False means the key must not be sent; key then keeps its old value and
// the cache stays as it was.
bool CClientCommHandler::MapKey(int hSession, uint32_t& key)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::MapKey");
    std::lock_guard guard(m_lock);
    CCompiledKeyboardMap* map = nullptr;
    if (hSession == m_hLastMappedSession && m_pLastMappedMap)
        map = m_pLastMappedMap;
    else if (m_nCompiledMaps != 0)
        map = FindCompiledKeyboardMap(hSession);
    if (!map) {
        KVN_LOG(LOG_TRACE, "No keyboard map found");
        return true;
    }
    uint32_t mapped = key;
    ::MapKey(*map, key, mapped);
    // Only the low 16 bits decide. A key mapped to 0xE102 is dropped, while 0x00010043 has 0x0043
    // there and is sent with its upper bits intact.
    if ((mapped & 0xFFFF) == KV_KEY_LEFT_CONTROL_MODIFIER) {
        KVN_LOG(LOG_TRACE, "Input keystroke mapped to LEFT_CONTROL_MODIFIER_KEY. Skipping.");
        return false;
    }
    key = mapped;
    m_hLastMappedSession = hSession;
    m_pLastMappedMap = map;
    return true;
}
