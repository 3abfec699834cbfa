#pragma once
// What a host session reaches outside itself, as small interfaces: the client
// connections bound to it, its trap handler, the scripts reading it, and the
// server's routing to the other components. The components implement them;
// tests use doubles (host/emul_fakes.h).
#include <cstdint>
#include <string>

class CAcpBuf;
class CEmul;

// Part ids of a session: the first argument of InitNotify and ShutNotify.
enum : uint32_t {
    EMUL_PART_TOHOST = 32,
    EMUL_PART_FROMHOST = 64,
    EMUL_PART_TRAPHANDLER = 512,
    EMUL_PART_REXX = 4096,
    EMUL_PART_MCLISTEN = 8192,
    EMUL_PART_CLIENT = 0x4000,
    EMUL_PART_REXXSESSION = 0x80000,
};

// Destination bits of the server's routing (what ::PostAcpMessage takes).
enum : uint32_t {
    ACP_DEST_MAIN = 1,
    ACP_DEST_SVRMGR = 2,
    ACP_DEST_HOSTMGR = 4,
    ACP_DEST_COMMMGR = 8,
    ACP_DEST_CFGMGR = 16,
    ACP_DEST_USERMGR = 32,
    ACP_DEST_TRAPMGR = 64,
    ACP_DEST_REXXMGR = 128,
};

// Something that binds itself to a session and says so with
// ACP_EMUL_BINDEMULNOTIFY (session, binder): a client connection or a trap
// handler. The part tells which.
class CEmulBinder {
public:
    virtual ~CEmulBinder() = default;
    virtual uint32_t BinderPart() const = 0;
};

// A client connection's handler as a session sees it.
class IEmulClient : public CEmulBinder {
public:
    uint32_t BinderPart() const override { return EMUL_PART_CLIENT; }
    // Queues a message object for the connection's to-client thread, which
    // sends it and releases one reference. False when it was not taken (the
    // caller still holds that reference).
    virtual bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) = 0;
    // Queues a header-only message (hAcp in wParam, lparam in lParam).
    virtual bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) = 0;
    // Asks the to-client thread to drop the session's queued screen updates
    // and then post ACP_TOHOST_QUEUEPURGENOTIFY (0, this) to the session.
    virtual bool EnableToClientQueueCleanup(CEmul* session) = 0;
    // The id of the user logged on over this connection.
    virtual std::string GetUserId() const = 0;
};

// A session's trap handler (its scanner runs on a thread of its own).
class IEmulTrapHandler : public CEmulBinder {
public:
    uint32_t BinderPart() const override { return EMUL_PART_TRAPHANDLER; }
    // True when some trap is enabled: the session then waits for each scan.
    virtual bool ScanningEnabled() = 0;
    // Wakes the scanner for a new screen (lineMode: the current line ended).
    // The scanner calls CEmul::ClearWaitForTrap when it has scanned.
    virtual bool ClearWaitForEmul(bool lineMode) = 0;
    virtual bool PostAcpMessageToTrapHandler(uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
};

// A script's handle on a session (it reads the screen and the lines).
class IEmulRexxSession {
public:
    virtual ~IEmulRexxSession() = default;
    // Signals the wait event the script sleeps on until the screen changes.
    virtual void SignalWait() = 0;
    virtual bool HasScript() const = 0;
    virtual std::string ScriptName() const = 0;
    // Posts to the thread of the script that owns this handle; false when
    // the script is gone.
    virtual bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
};

// The server around the sessions: routing by destination bit and the few
// direct calls a session makes into other components.
class IEmulRouter {
public:
    virtual ~IEmulRouter() = default;
    // ::PostAcpMessage: false when the destination's thread does not run
    // (the message was not taken).
    virtual bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
    // The user manager runs (state 3): session notices go to it only then.
    virtual bool IsUserMgrRunning() = 0;
    // The REXX manager's script lock records of a session.
    virtual bool DisableSessionLock(const std::string& sessionName) = 0;
    virtual bool RemoveSessionLock(const std::string& sessionName) = 0;
    // ::LogClientMessageEx: a catalogue message for one client connection.
    virtual void LogClientMessage(IEmulClient* handler, uint32_t number, const std::string& insert) = 0;
    // The operator message box of the server.
    virtual void ShowMessageBox(const std::string& text) = 0;
    // Posts to the thread of the script with this id (through the REXX
    // manager); false when the script is gone or there is no REXX manager.
    virtual bool PostAcpMessageToScript(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
    {
        (void)scriptId, (void)messageId, (void)wParam, (void)lParam;
        return false;
    }
};
