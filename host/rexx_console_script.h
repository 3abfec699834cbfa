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
