#pragma once
// ISessionLockKeeper: who keeps the scripts' locks on host sessions (the
// REXX manager). The host manager adds a session's lock once the session
// has started; the session disables it while it shuts down and removes it
// when it is destroyed. Names compare in upper case. Any thread.
#include <string>

class ISessionLockKeeper {
public:
    virtual ~ISessionLockKeeper() = default;
    // False when an enabled lock of that name exists already.
    virtual bool AddSessionLock(const std::string& sessionName) = 0;
    virtual bool DisableSessionLock(const std::string& sessionName) = 0;
    virtual bool RemoveSessionLock(const std::string& sessionName) = 0;
};
