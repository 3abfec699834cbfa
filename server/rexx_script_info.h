#pragma once
// CRexxScriptInfo: the description of one script start. Whoever starts a
// script (a client through its user, autoexec, KVN_START_PROGRAM, an
// asynchronous WTOR, a peer, the Alert Emitter) fills one and posts it with
// ACP_REXXMGR_STARTSCRIPT to the REXX manager, which owns it from then on.
// Copies (start and end reports) copy every field.
#include <cstdint>
#include <memory>
#include <string>

class CRexx;

namespace kvn {
class MessageQueue;
}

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

    // The program file as named: folder + "\\" + name, or the name; set
    // when the program starts.
    std::string m_strFullPath;
    // "name (handle)", set by the manager's StartScript.
    std::string m_strDisplayName;

    // Peer starts: the link, two request values and the reply value; a link
    // with a reply value above 0 waits for the script's end.
    std::string m_strPeerLinkId;
    int32_t m_lPeerRequest1 = 0;
    int32_t m_lPeerRequest2 = 0;
    int32_t m_lPeerReply = 0;

    // Wire times (days since 1899-12-30) of the program's start and end; 0
    // until then. Written by the script thread, read by the others.
    double m_dtStartTime = 0;
    double m_dtEndTime = 0;

    uint32_t m_hScript = 0;
    // The thread told ACP_REQUESTOR_STARTSCRIPTNOTIFY when the program runs
    // (and the application component's end reports): held by its queue, so
    // a post to a thread that has ended fails instead of reaching freed
    // memory. Null: nobody waits.
    std::shared_ptr<kvn::MessageQueue> m_pRequestor;
    // Above 0 when the Alert Emitter link started the script.
    int32_t m_lAlertEmitter = 0;
    // The Alert Emitter connection's serial number (0: not started by one);
    // a result for an earlier connection is dropped.
    int32_t m_lAlertEmitterLink = 0;
    // The system started the script (autoexec, and what such a script, a
    // peer or the Alert Emitter starts): it may select a session of any
    // class. The owner's text never gives that.
    bool m_bSystemStarted = false;
    // Whose start this is, for the bounds on scripts running at once: the
    // handle of the user whose client asked (a start or a restart), and the
    // id of the peer link whose EXEC asked; 0: not theirs. Scripts the
    // script starts itself carry neither.
    uint32_t m_hStartingUser = 0;
    uint32_t m_nStartingPeerLink = 0;
    // The script, set by CRexx::Init.
    CRexx* m_pRexx = nullptr;
    int32_t m_lCompletionCode = 0;
};
