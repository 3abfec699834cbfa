#pragma once
// The host sessions as the telnet front end looks them up: by name (its
// session lists) and by handle (the selected session's cursor and name).
// Each lookup copies what it needs while it holds the host manager's keeping
// reference, so no session pointer outlives the call.
#include <string>

struct TelnetSessionInfo {
    int handle = 0;
    std::string name;
    // 1 serial, 2 3270 adapter, 3 telnet VT, 4 REXX console, 5 Message
    // Collector, 6 TN3270.
    int kind = 0;
    bool shuttingDown = false;
    int cursor = 0;
};

class ITelnetSessionDirectory {
public:
    virtual ~ITelnetSessionDirectory() = default;
    virtual bool FindByName(const std::string& name, TelnetSessionInfo& info) const = 0;
    virtual bool FindByHandle(int handle, TelnetSessionInfo& info) const = 0;
};

// The process's host manager (nothing is found while there is none).
const ITelnetSessionDirectory& HostMgrSessionDirectory();
