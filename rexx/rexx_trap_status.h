#pragma once
// CRexxTrapStatus: a script's record of one of its traps, kept in the
// script's trap-status list under the script's trap-status lock (CRexx).
// The interpreter thread tests and clears through it; the script's thread
// records firings, delete answers and asynchronous WTOR timers in it.
#include "trap/trap_text.h"

#include <cstdint>
#include <memory>

class CTrapHandlerRef;

enum : int32_t {
    TRAP_STATUS_INACTIVE = 0, // the script session was released
    TRAP_STATUS_SET = 1,
    TRAP_STATUS_FIRED = 2,
    TRAP_STATUS_CLEARED = 4,
};

class CRexxTrapStatus {
public:
    CRexxTrapStatus() = default;
    CRexxTrapStatus(const CRexxTrapStatus&) = delete;
    CRexxTrapStatus& operator=(const CRexxTrapStatus&) = delete;

    int32_t m_hTrap = -1;
    int32_t m_nRequestType = 0; // 4 set trap, 5 set WTOR, 8 asynchronous WTOR
    int32_t m_fType = 0;
    // The handler that holds the trap (null until it bound the script).
    std::shared_ptr<CTrapHandlerRef> m_pTrapHandler;
    uint32_t m_nAsyncTimerId = 0;
    int32_t m_nTimeout = 0; // asynchronous WTOR, ms
    int32_t m_nStatus = TRAP_STATUS_SET;
    WideText m_wcLastText;    // the last firing's text, as the script gets it
    // The trap's session shows OEM text: targets went converted to OEM, texts
    // come back converted to ANSI.
    bool m_bOemText = true;
    WideText m_wcScriptName;  // asynchronous WTOR: the script to start
    int32_t m_nFired = 0;
    // The trap's session went away: its handler ends with it, so a clear
    // is answered at once.
    bool m_bOrphaned = false;
};
