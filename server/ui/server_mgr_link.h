#pragma once
// What the server application needs of the server manager: start its
// thread, post to it, and read the figures the main window shows. The
// manager answers the application's start and stop requests by posting
// ACP_SVRAPP_INITNOTIFY and ACP_SVRAPP_SHUTNOTIFY (component 2) to the
// application's thread.
#include "platform/thread_id.h"

#include <cstdint>
#include <memory>
#include <string>

class CServerMgrLink {
public:
    virtual ~CServerMgrLink() = default;

    // True while the manager's thread runs.
    virtual bool IsRunning() const = 0;
    // Starts the manager's thread; false when it cannot be started.
    virtual bool Init() = 0;
    virtual bool PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) = 0;
    // Errors of the last start chain.
    virtual int GetErrorCount() const = 0;
    // Host sessions of the host manager; 0 without one.
    virtual int GetHostSessionCount() const = 0;
    // Logged-on users, or -1 when the user manager does not run.
    virtual int GetLoggedOnUserCount() const = 0;
    virtual std::string GetServerName() const = 0;
    // Waits until the manager's thread has ended; false on time-out.
    virtual bool WaitEnded(uint32_t timeoutMs) = 0;
};

// The server manager of this build, answering to appThread.
std::unique_ptr<CServerMgrLink> CreateServerMgrLink(kvn::ThreadId appThread);
