#pragma once
// Process-wide state of the base library that several components read.
#include "platform/event.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// Set when every component of the server has started, reset when a stop
// begins (manual reset, not set at start). Client-connection listeners and
// the REXX component wait on it before they serve.
extern kvn::Event s_evServerInitialized;

// Set while the server stops (the program sets it when the stop begins and
// clears it when a start begins); components drop new work while it is set.
extern std::atomic<bool> s_bServerStopping;
// Set with the stop flag, reset with it (manual reset): whoever waits for
// the server's start waits on this event too, so a stop that begins first
// ends the wait.
extern kvn::Event s_evServerStopBegun;
inline bool IsServerStopping() { return s_bServerStopping.load(); }
inline void SetServerStopping(bool on)
{
    s_bServerStopping.store(on);
    if (on)
        s_evServerStopBegun.set();
    else
        s_evServerStopBegun.reset();
}

// The time the server application started, 0 until it stores it.
void SetServerStartTime(std::time_t t);
std::time_t GetServerStartTime();

// The REXX manager's state as it reports it: 0 while there is none. Only a
// real REXX manager sets it (in its Init, and again when its state changes
// or it ends); a stand-in never does. Users start scripts only while it is
// neither 0 nor 6 (the manager's error state).
void SetRexxMgrState(int state);
int GetRexxMgrState();
inline bool IsRexxMgrAvailable()
{
    const int state = GetRexxMgrState();
    return state != 0 && state != 6;
}

// The owner of the script whose message thread has that id, for components
// that know a script only by the thread its messages came from (the users'
// fan-out of prompts and script messages). The REXX manager puts its lookup
// in place while it exists; false without one or for a thread of no script.
using ScriptOwnerLookup = bool (*)(uint32_t threadId, std::string& owner);
void SetScriptOwnerLookup(ScriptOwnerLookup lookup);
bool FindScriptOwnerByThread(uint32_t threadId, std::string& owner);

// Halts the running scripts a user started itself (not what the system
// started for it), for a user the configuration no longer admits. The REXX
// manager puts its halter in place while it exists; without one nothing is
// halted. The number of halts asked for.
using UserScriptsHalter = int (*)(const std::string& userId);
void SetUserScriptsHalter(UserScriptsHalter halter);
int HaltScriptsOfUser(const std::string& userId);

// Asks the running scripts a user started itself to check their selected
// session against its rights again, for a user whose rights changed: a
// session it may no longer see is let go. The REXX manager puts its
// rechecker in place while it exists. The number of scripts asked.
using UserSessionsRechecker = int (*)(const std::string& userId);
void SetUserSessionsRechecker(UserSessionsRechecker rechecker);
int RecheckScriptSessionsOfUser(const std::string& userId);
