#pragma once
// IRexxStatusReceiver: a client connection as the REXX manager's full status
// list reaches it (ACP_REXXMGR_UPDATESCRSTATUS, whose lParam is the handle
// of the connection's user); the manager's thread wraps the connection and
// its logged-on user in one.
#include <string>

class CAcpScriptStatus;

class IRexxStatusReceiver {
public:
    virtual ~IRexxStatusReceiver() = default;
    // The connection's logged-on user id; empty: nobody is logged on and
    // nothing is sent.
    virtual std::string GetUserID() const = 0;
    // Whether the user may see and operate every user's scripts.
    virtual bool ManagesAllScripts() const = 0;
    // Shown every status first (the user's list of sessions names the
    // script's console).
    virtual void UpdateSessionInfo(const CAcpScriptStatus& status) = 0;
    // Hands the message to the connection as ACP_MESSAGE_SCRSTATUSUPDATE;
    // false: not taken, the caller releases it.
    virtual bool PostScriptStatus(CAcpScriptStatus* status) = 0;
};
