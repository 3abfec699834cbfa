#pragma once
// CRexxAlarm: a script's alarm settings and its binding of the alarm command
// sender ("KvAlarm.dll", libkvalarm.so). Each script's program runs on its
// own worker thread, and the alarm functions run there: the object belongs
// to that thread. It is made at the script's first alarm function, with the
// settings of the server profile (read once at the server's start), and it
// unloads the library on that thread when the thread ends, after the program
// has returned.
#include "alarm/kvalarm.h"
#include "platform/shared_library.h"

#include <cstdint>
#include <string>

struct RexxAlarmSettings {
    int32_t port = 0;                 // 0: the library's default 5008
    std::string host = "localhost";   // for the host argument DEFAULT
    std::string prefix = "KVN_";      // in front of every alarm id
    bool xml = false;                 // KVN_ALARM and KVN_ALARM_ACK speak XML
    bool notifyLog = true;            // every command goes to the notify log
    bool debugMsg = false;            // kept and reported; never shown (no one answers a box)
    bool debugLog = false;            // the library's trace file
    bool parse = true;                // KVN_ALARM_QUERY parses its reply
    bool getAll = false;              // KVN_ALARM_QUERY asks for every field

    // From the server profile (the defaults above when there is none).
    static RexxAlarmSettings FromProfile();
    // "PORT=0 NOTIFYLOG=YES ... PREFIX=KVN_ XML=NO ".
    std::string Report() const;
    // Applies a KVN_ALARM_CONFIG text: the number of settings changed; -1
    // when none changed and a value was invalid, else 0.
    int Apply(const std::string& text);
};

class CRexxAlarm {
public:
    static constexpr int32_t kOldestVersion = 104; // this and older are refused

    // The calling script's object (its worker thread's).
    static CRexxAlarm& ForThisScript();

    RexxAlarmSettings& Settings() { return m_settings; }
    // The library's trace flags: DEBUGLOG as bit 1. DEBUGMSG (bit 0) is
    // never passed on.
    int32_t Flags() const;

    // 0 (loaded, or already loaded), -1 the library cannot be loaded, -2 an
    // entry is missing, -3 the library is too old.
    int LoadAlarmDll();
    // Calls alarm_exit and frees the library when loaded; 0.
    int UnLoadAlarmDll();
    bool IsLoaded() const { return m_bLoaded; }

    // The bound entries (valid while loaded).
    PfnAlarmCmd Cmd() const { return m_pCmd; }
    PfnAlarmCmdEx CmdEx() const { return m_pCmdEx; }

    // Writes "rc=<code> <command>" to the notify log when NOTIFYLOG is on.
    void WriteAlarmLog(int code, const std::string& command) const;

    // Where the library is looked for (default: the program's folder).
    static void SetLibraryFolder(const std::string& folder);
    // What tells that the server is shutting down (set by the REXX manager).
    static void SetShutdownCheck(bool (*check)());
    static bool IsServerShuttingDown();

    CRexxAlarm();
    ~CRexxAlarm();
    CRexxAlarm(const CRexxAlarm&) = delete;
    CRexxAlarm& operator=(const CRexxAlarm&) = delete;

private:
    RexxAlarmSettings m_settings;
    kvn::SharedLibrary m_library;
    bool m_bLoaded = false;
    PfnAlarmInit m_pInit = nullptr;
    PfnAlarmExit m_pExit = nullptr;
    PfnAlarmCmd m_pCmd = nullptr;
    PfnAlarmCmdScan m_pCmdScan = nullptr;
    PfnAlarmCmdEx m_pCmdEx = nullptr;
};
