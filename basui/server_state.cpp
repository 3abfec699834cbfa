/*
 * Keeps process-wide state and lets callers reach script functions through pointers installed at
 * run time, so this code needs no direct call to their provider. Each single value is an atomic
 * and the endpoint list has a mutex, but no lock spans two of them, so a reader must not expect
 * two values to change together.
 */
#include "basui/server_state.h"
#include "basui/served_endpoints.h"

#include <atomic>
#include <mutex>

kvn::Event s_evServerInitialized(true, false);
std::atomic<bool> s_bServerStopping{false};
kvn::Event s_evServerStopBegun(true, false);

namespace {
std::atomic<std::time_t> s_serverStartTime{0};
}

void SetServerStartTime(std::time_t t)
{
    s_serverStartTime.store(t);
}

std::time_t GetServerStartTime()
{
    return s_serverStartTime.load();
}

namespace {
std::atomic<int> s_nRexxMgrState{0};
}

void SetRexxMgrState(int state)
{
    s_nRexxMgrState.store(state);
}

int GetRexxMgrState()
{
    return s_nRexxMgrState.load();
}

namespace {
std::atomic<ScriptOwnerLookup> s_scriptOwnerLookup{nullptr};
}

void SetScriptOwnerLookup(ScriptOwnerLookup lookup)
{
    s_scriptOwnerLookup.store(lookup);
}

bool FindScriptOwnerByThread(uint32_t threadId, std::string& owner)
{
    // Loaded once, so a lookup withdrawn between the test and the call cannot turn into a call
    // through null. The halter and rechecker below are read the same way.
    const ScriptOwnerLookup lookup = s_scriptOwnerLookup.load();
    // With no lookup in place, owner is left as it was.
    return lookup && lookup(threadId, owner);
}

namespace {
std::atomic<UserScriptsHalter> s_userScriptsHalter{nullptr};
}

void SetUserScriptsHalter(UserScriptsHalter halter)
{
    s_userScriptsHalter.store(halter);
}

int HaltScriptsOfUser(const std::string& userId)
{
    const UserScriptsHalter halter = s_userScriptsHalter.load();
    // 0 can mean that no halter is in place or that it returned 0 itself; the caller cannot tell
    // which.
    return halter ? halter(userId) : 0;
}

namespace {
std::atomic<UserSessionsRechecker> s_userSessionsRechecker{nullptr};
}

void SetUserSessionsRechecker(UserSessionsRechecker rechecker)
{
    s_userSessionsRechecker.store(rechecker);
}

int RecheckScriptSessionsOfUser(const std::string& userId)
{
    const UserSessionsRechecker rechecker = s_userSessionsRechecker.load();
    return rechecker ? rechecker(userId) : 0;
}

namespace {
std::mutex s_servedLock;
std::vector<std::string> s_served; // under s_servedLock
}

void NoteServedEndpoint(const std::string& text)
{
    std::lock_guard<std::mutex> lock(s_servedLock);
    // Duplicates are kept, in the order noted.
    s_served.push_back(text);
}

void ClearServedEndpoints()
{
    std::lock_guard<std::mutex> lock(s_servedLock);
    s_served.clear();
}

std::vector<std::string> GetServedEndpoints()
{
    std::lock_guard<std::mutex> lock(s_servedLock);
    // The copy is made while the lock is held, so the caller can go through it while listeners add
    // more.
    return s_served;
}
