/*
 * Answers questions about loaded configuration objects without changing them, and turns a
 * configured keyboard map into the compiled form used for key lookup. The group queries copy one
 * group's record and pass on selected rights. For keyboards, FindKeyboardMapByMapName yields an
 * index, GetKeyboardMap copies the map at that index, CompileKeyboardMap builds the lookup table,
 * and MapKey translates single keys with it.
 */
#include "server/config_queries.h"

#include "config/client_cfg.h"
#include "config/compiled_keyboard_map.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/keyboard_map.h"
#include "config/keyboard_maps.h"
#include "config/user_cfg.h"
#include "log/log_escape.h"
#include "log/trace.h"

bool GetConfigAuthorizations(const CUserCfg& users, int group, bool& modifyServerConfig)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::GetConfigAuthorizations");
    CGroupInfo info;
    const bool found = users.GetGroup(group, info);
    // The output is set in either case, so an unknown group gives false and the caller's earlier
    // value does not survive. The next two queries follow the same rule.
    modifyServerConfig = found && info.m_bModifyServerConfig;
    return found;
}

bool GetGroupScriptAuthorizations(const CUserCfg& users, int group, bool& manageScripts, bool& useScripts)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::GetGroupScriptAuthorizations");
    CGroupInfo info;
    const bool found = users.GetGroup(group, info);
    manageScripts = found && info.m_bManageScripts;
    useScripts = found && info.m_bUseScripts;
    return found;
}

bool GetGroupUserAuthorizations(const CUserCfg& users, int group, bool& logoffUsers, bool& respondToMessages,
                                bool& readOnlySession)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::GetGroupUserAuthorizations");
    CGroupInfo info;
    const bool found = users.GetGroup(group, info);
    logoffUsers = found && info.m_bLogoffUsers;
    respondToMessages = found && info.m_bRespondToMessages;
    readOnlySession = found && info.m_bReadOnlySession;
    return found;
}

// Returns 0 for an unknown group and 1, with nothing added, for a group that lists no classes.
// Otherwise it returns the number of classes added, so a result of 1 alone does not prove that
// there is a new entry.
int GetGroupSessionClasses(const CUserCfg& users, int group, std::vector<std::string>& classes)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::GetGroupSessionClasses");
    CGroupInfo info;
    if (!users.GetGroup(group, info))
        return 0;
    if (info.m_lstClasses.empty())
        return 1;
    // Appends and does not clear: with 2 names already in the list and 3 in the group, the list
    // ends with 5 and the result is 3.
    classes.insert(classes.end(), info.m_lstClasses.begin(), info.m_lstClasses.end());
    return static_cast<int>(info.m_lstClasses.size());
}

int FindHostByCommPort(const CConfiguredHosts& hosts, uint32_t port)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::FindHostByCommPort");
    for (size_t i = 0; i < hosts.m_arrHosts.size(); ++i) {
        // The cast gives null for a host with another kind of connection, or with none, and such
        // hosts are passed over. The first serial host with the port wins.
        const auto* serial = dynamic_cast<const CHostCommSerialDirectCfg*>(hosts.m_arrHosts[i].GetCommCfg());
        if (serial && serial->m_nComPort == port)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_STATE, "Comm port number %d not found in Host list.", static_cast<int>(port));
    return -1;
}

bool GetIpcCfg(const CConfiguredClients& clients, CClientIpcCfg& ipc)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredClients::GetIpcCfg");
    // Without an IPC configuration the caller's object keeps its values, and the result is still
    // true.
    if (clients.m_pIpcCfg)
        ipc.Assign(*clients.m_pIpcCfg);
    return true;
}

bool GetKeyboardMap(const CConfiguredKeyboardMaps& maps, int index, CConfiguredKeyboardMap& map)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMaps::GetKeyboardMap");
    // Has to come before the cast to size_t, which would turn -1 into a huge index. With 3 maps, 0
    // to 2 are accepted.
    if (index < 0 || index >= maps.TotalKeyboardMaps())
        return false;
    map.Assign(*maps.GetKeyboardMaps()[static_cast<size_t>(index)]);
    return true;
}

int FindKeyboardMapByMapName(const CConfiguredKeyboardMaps& maps, const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMaps::FindKeyboardMapByMapName");
    const auto& list = maps.GetKeyboardMaps();
    for (size_t i = 0; i < list.size(); ++i) {
        const CConfiguredKeyboardMap& map = *list[i];
        // List order decides: a map for all sessions wins over a later one that names the session.
        // With maps for A, for all and for B, in that order, A gives 0 and B gives 1.
        if (map.m_nScope == KEYBOARD_MAP_SCOPE_ALL)
            return static_cast<int>(i);
        if (map.m_nScope != KEYBOARD_MAP_SCOPE_SESSIONS)
            continue;
        for (const std::string& name : map.m_lstSessionNames) {
            if (name == sessionName)
                return static_cast<int>(i);
        }
    }
    KVN_LOG(LOG_TRACE, "Keyboard map for session %s not found in keyboard list.",
            kvn::EscapeForLog(sessionName).c_str());
    return -1;
}

std::unique_ptr<CCompiledKeyboardMap> CompileKeyboardMap(const CConfiguredKeyboardMap& map, uint32_t hSession)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMap::CompileKeyboardMap");
    KVN_LOG(LOG_STATE, "KeyboardMap: %s hMap: %d", kvn::EscapeForLog(map.m_strName).c_str(),
            static_cast<int>(hSession));
    auto compiled = std::make_unique<CCompiledKeyboardMap>();
    compiled->m_strName = map.m_strName;
    compiled->m_strDescription = map.m_strDescription;
    compiled->m_hSession = hSession;
    for (const CMappedKey& key : map.GetMappedKeys()) {
        // A zero on either side makes the pair invalid. It is logged and left out, and the
        // remaining keys are still compiled.
        if (key.m_dwFromKey != 0 && key.m_dwToKey != 0) {
            compiled->SetKey(key.m_dwFromKey, key.m_dwToKey);
        } else {
            KVN_LOG(LOG_ERROR, "Invalid key mapping encountered. FromKey: 0x%x ToKey: 0x%x", key.m_dwFromKey,
                    key.m_dwToKey);
        }
    }
    return compiled;
}

bool MapKey(const CCompiledKeyboardMap& map, uint32_t keyCell, uint32_t& mappedCell)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CCompiledKeyboardMap::MapKey");
    // A key without a mapping stands for itself: 0x41 with no entry comes back as 0x41, and the
    // result is true either way.
    if (!map.LookupKey(keyCell, mappedCell))
        mappedCell = keyCell;
    KVN_LOG(LOG_STATE, "Key mapped from: 0x%x to: 0x%x", keyCell, mappedCell);
    return true;
}
