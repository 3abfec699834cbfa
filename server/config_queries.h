#pragma once
// Questions only the server asks of its configuration: a group's
// authorities and session classes during a logon, which host session owns a
// COM port, the client pipe settings, and the keyboard maps' run-time side
// (the map that serves a session, compiling it for one session, mapping each
// keystroke through it). None of them locks; each writes its trace line
// first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CClientIpcCfg;
class CCompiledKeyboardMap;
class CConfiguredClients;
class CConfiguredHosts;
class CConfiguredKeyboardMap;
class CConfiguredKeyboardMaps;
class CUserCfg;

// Group authorities by group index (CUserCfg::FindGroupByName). True; false
// (flags false) for an index that names no group.
bool GetConfigAuthorizations(const CUserCfg& users, int group, bool& modifyServerConfig);
bool GetGroupScriptAuthorizations(const CUserCfg& users, int group, bool& manageScripts, bool& useScripts);
bool GetGroupUserAuthorizations(const CUserCfg& users, int group, bool& logoffUsers, bool& respondToMessages,
                                bool& readOnlySession);
// Appends the group's session classes in list order; returns how many were
// appended, 1 when the group lists none (nothing appended), 0 for an index
// that names no group.
int GetGroupSessionClasses(const CUserCfg& users, int group, std::vector<std::string>& classes);

// Index of the first host session connected directly to that COM port, or
// -1 (logged).
int FindHostByCommPort(const CConfiguredHosts& hosts, uint32_t port);

// Copies the client pipe settings; true.
bool GetIpcCfg(const CConfiguredClients& clients, CClientIpcCfg& ipc);

// Copies the map at the index into an empty map; false outside the set.
bool GetKeyboardMap(const CConfiguredKeyboardMaps& maps, int index, CConfiguredKeyboardMap& map);
// The first map, in set order, that serves every session or lists the
// session by its exact name; -1 (logged) when none does.
int FindKeyboardMapByMapName(const CConfiguredKeyboardMaps& maps, const std::string& sessionName);
// The map's key table for one session: pairs with a zero cell are skipped
// (logged), a later pair for the same from-key replaces the earlier one.
std::unique_ptr<CCompiledKeyboardMap> CompileKeyboardMap(const CConfiguredKeyboardMap& map, uint32_t hSession);
// The cell a key becomes: the table's to-key, or the key itself. True.
bool MapKey(const CCompiledKeyboardMap& map, uint32_t keyCell, uint32_t& mappedCell);
