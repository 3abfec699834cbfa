#pragma once
// IRexxConsoleScript: what a REXX console session needs of the script that
// owns it (the running script, CRexx, implements it). The console posts the
// script its start and end notices, shows the script's state, names and
// number on its status row, and releases the script waiting for a clear
// screen. The host manager's BindRexx takes the script as this interface.
//
// The console calls it from the host manager's thread and from its reader
// thread (state, names, number, SignalRequestor), so an implementation
// guards what it hands out. The script stays alive until its console has
// posted it ACP_REXX_DETACHREXXNOTIFY (or ACP_REXX_BINDREXXNOTIFY with result
// 0: no console was made).
#include <cstdint>
#include <string>

// The parts a script binds to, as their answers name them (wParam of
// ACP_REXX_INITNOTIFY, ACP_REXX_SHUTNOTIFY, ACP_REXX_DETACHREXXNOTIFY and of a
// refused ACP_REXX_BINDREXXNOTIFY; bits of the script's bind and shut masks).
// Any other value is one of the script's peer handlers.
enum : uint32_t {
    KV_VOICE_ASST = 2,
    KV_SCRIPT_THREAD = 0x800,
    KV_EMUL_REXX = 0x2000,
    KV_REXX_SESSION = 0x80000,
    KV_MAIL_HANDLER = 0x100000,
};

// What binds to a script (its console, its mail handler, its voice
// assistant, a peer handler) posts ACP_REXX_BINDREXXNOTIFY with its
// IRexxBinder* and 1; a refusal posts (its kind, 0), and a console the host
// could not create (0, 0).
class IRexxBinder {
public:
    virtual ~IRexxBinder() = default;
    // One of the KV_ values above (a peer handler: its own id).
    virtual uint32_t BinderKind() const = 0;
    // The session handle of a console (clients name a script by it); 0 for
    // the other kinds.
    virtual int BinderSessionHandle() const { return 0; }
};

// Script states the console shows; any other state counts as running.
enum : int {
    REXX_SCRIPT_HALTED = 6,
    REXX_SCRIPT_DONE = 7,
    REXX_SCRIPT_FAILED = 8,
};

class IRexxConsoleScript {
public:
    virtual ~IRexxConsoleScript() = default;
    // Posts to the script's own thread; false when it has none.
    virtual bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
    virtual int GetScriptState() const = 0;
    virtual std::string GetProgramName() const = 0;
    virtual std::string GetScriptName() const = 0;
    virtual int GetScriptNumber() const = 0;
    // Releases the script thread waiting on its current request; false when
    // there is none.
    virtual bool SignalRequestor() = 0;
};
