#pragma once
// What the host manager needs of a host session and of the components around
// it. The session classes implement IHostSession; the server implements
// IHostMgrLinks (routing by destination bit and the server messages) and the
// user side IHostSessionUser. Tests use doubles.
#include "basui/acp_typed.h"

#include <cstdint>
#include <functional>
#include <string>

class CAcpBuf;
class CTelnetInfo;
class CUserMgrThread;

// Destination bits of the server's routing.
enum : uint32_t {
    HOSTMGR_DEST_MAIN = 1,
    HOSTMGR_DEST_SVRMGR = 2,
    HOSTMGR_DEST_HOST = 4,
    HOSTMGR_DEST_USERMGR = 32,
};

// Session states the manager reads and sets.
enum : int {
    HOST_SESSION_RUNNING = 3,
};

class IHostSession {
public:
    virtual ~IHostSession() = default;
    virtual int GetSessionHandle() const = 0;
    virtual void SetSessionHandle(int handle) = 0;
    virtual std::string GetSessionName() const = 0;
    virtual void SetSessionName(const std::string& name) = 0;
    // 1 serial, 2 3270 adapter, 3 telnet VT, 4 REXX console, 5 Message
    // Collector, 6 TN3270.
    virtual int GetSessionKind() const = 0;
    virtual int GetEmulType() const = 0;
    virtual int GetSessionState() const = 0;
    virtual void SetSessionState(int state) = 0;
    virtual bool IsShuttingDown() const = 0;
    virtual bool ShutSystem() = 0;
    // The pointer the session sends of itself in its reports to the host
    // manager (the manager finds the session by it).
    virtual const void* MessageKey() const { return this; }
    // A telnet or TN3270 session with a host name connects once it runs.
    virtual void ConnectAtStart() {}
    // Client selection and deselection (the request object is the session's
    // to free); telnet operations from clients and scripts.
    virtual bool SelectSession(uintptr_t request) = 0;
    virtual bool DeselectSession(uint32_t hAcp, uintptr_t handler) = 0;
    virtual bool TelnetOperation(CTelnetInfo* request) = 0;
    // The session's lines of a memory report.
    virtual int ReportMemory(int) { return 0; }
    // The session class users need to see the session (empty or "<none>":
    // public), and for a REXX console session the id of its script's owner.
    virtual std::string GetSessionClassName() const { return {}; }
    virtual std::string GetScriptOwner() const { return {}; }
};

// The server around the host manager.
class IHostMgrLinks {
public:
    virtual ~IHostMgrLinks() = default;
    // ::PostAcpMessage by destination bit; false when the destination's
    // thread does not run.
    virtual bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
    // A message with a contract at the user manager (server/acp_contracts.h);
    // doubles see it as the words it carries.
    virtual bool PostToUserMgr(const AcpTypedMessage<CUserMgrThread>& message)
    {
        return PostAcpMessage(HOSTMGR_DEST_USERMGR, message.Id(), message.WParam(), message.LParam());
    }
    // ::LogServerMessage: a catalogue message of the server by number.
    virtual void LogServerMessage(uint32_t number) = 0;
    // The user manager runs: session status goes to it only then.
    virtual bool IsUserMgrRunning() = 0;
    // The REXX manager's script lock record of a session.
    virtual void AddSessionLock(const std::string& sessionName) = 0;
    // Posts to a script's own thread (CRexx::PostAcpMessageToRexx); false
    // when the script is gone.
    virtual bool PostAcpMessageToRexx(uintptr_t script, uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
    virtual std::string GetScriptName(uintptr_t script) = 0;
};

// A logged-on user asking for the session list.
class IHostSessionUser {
public:
    virtual ~IHostSessionUser() = default;
    // Records a running session with the user (whether or not it may see it).
    virtual void AddSessionInfo(IHostSession& session) = 0;
    virtual bool IsAuthorizedSession(IHostSession& session) = 0;
    // Posts the list to the user's client connection as
    // ACP_MESSAGE_SESSIONLIST; false when the user has no connection (the
    // caller still owns the message).
    virtual bool PostSessionList(CAcpBuf* list) = 0;

    // A user is reached from the host manager's thread through a pointer
    // posted with its request; the user may end before the request is
    // taken. Users list themselves while they live (Enlist in the
    // constructor, Delist first in the destructor: it waits while the host
    // manager uses the user), and the host manager reaches them only
    // through WithLiveUser, which answers false for one that has ended.
    static void Enlist(IHostSessionUser* user);
    static void Delist(IHostSessionUser* user);
    static bool WithLiveUser(IHostSessionUser* user, const std::function<void(IHostSessionUser&)>& use);
};
