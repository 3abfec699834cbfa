#pragma once
// CRexxScriptInfo: the description of one script start. Whoever starts a
// script (a client through its user, autoexec, KVN_START_PROGRAM, an
// asynchronous WTOR, a peer, the Alert Emitter) fills one and posts it with
// ACP_REXXMGR_STARTSCRIPT to the REXX manager, which owns it from then on.
// Copies (start and end reports) copy every field.
#include <cstdint>
#include <string>

class CRexxScriptInfo {
public:
    // Fills the start date parts from the local time now.
    CRexxScriptInfo();
    CRexxScriptInfo(std::string name, std::string parameters, std::string owner);
    CRexxScriptInfo(const CRexxScriptInfo&) = default;
    CRexxScriptInfo& operator=(const CRexxScriptInfo&) = default;
    virtual ~CRexxScriptInfo() = default;

    // Always succeeds.
    bool Init() { return true; }

    std::string m_strScriptName;
    std::string m_strFolder; // empty: the program file is the name itself
    std::string m_strParameters;
    std::string m_strOwner;

    // Start date parts: day "%02d", month "%02d", year "%d", hour "%02d:",
    // minute "%02d:", second "%02d".
    std::string m_strStartDay;
    std::string m_strStartMonth;
    std::string m_strStartYear;
    std::string m_strStartHour;
    std::string m_strStartMinute;
    std::string m_strStartSecond;

    uint32_t m_hScript = 0;
    int32_t m_lCompletionCode = 0;
};
