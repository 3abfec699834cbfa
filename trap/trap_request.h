#pragma once
// What travels between requestors and the trap component: the request a
// requestor fills (CTrapRequest) and the report of one firing
// (CTrapResponse). Each is a heap object posted with a thread message; the
// receiver owns it and deletes it.
#include "platform/message_queue.h"
#include "trap/trap_text.h"

#include <cstdint>
#include <memory>

// Trap types (m_fType). Any other value is kept but never scanned.
enum : int32_t {
    TRAP_FULLSCREEN = 1,
    TRAP_WTOR = 2,
    TRAP_ROWCOLUMN = 4,
    TRAP_LINEMODE = 8,
    TRAP_MESSAGE = 16,
};

class CTrapRequest {
public:
    // An empty request with a fresh handle (CTrapMgr::CreateTrapHandle).
    CTrapRequest();
    CTrapRequest(const CTrapRequest&) = delete;
    CTrapRequest& operator=(const CTrapRequest&) = delete;

    int32_t m_hTrap = 0;
    int32_t m_fType = 0;
    int32_t m_wHint1 = 0;  // requestor's tag, returned in every response
    int32_t m_wHint2 = 0;  // second tag (asynchronous WTOR: its time-out)
    WideText m_wcExtraText; // not copied into the trap
    WideText m_wcTriggerText1;
    WideText m_wcTriggerText2;
    int32_t m_nKeyOffset = 0;
    int32_t m_nKeyLength = 0;
    int32_t m_nSearchStart = 0;
    int32_t m_nSearchStop = 0;
    int32_t m_nReturnOffset = 0;
    int32_t m_nReturnLength = 0;
    int32_t m_nBeginRow = 0;
    int32_t m_nBeginCol1 = 0;
    int32_t m_nBeginCol2 = 0;
    int32_t m_nReturnRow = 0;
    int32_t m_nReturnCol = 0;
    int32_t m_nScanLength = 0;
    int32_t m_nA2TrapIndex = -1;
    int32_t m_nTrapRequestorID = 0;
    int32_t m_nTrapHistoryID = 0;
    int32_t m_nTimeout = 0;
    // The requestor's queue: every notice about this trap goes there.
    std::shared_ptr<kvn::MessageQueue> m_pRequestor;
    uint8_t m_bDisableAfterFire = 0;
};

// One firing, posted with ACP_REQUESTOR_TRAPFIRED (response, 1).
class CTrapResponse {
public:
    CTrapResponse() = default;
    CTrapResponse(const CTrapResponse&) = delete;
    CTrapResponse& operator=(const CTrapResponse&) = delete;

    int32_t m_hTrap = -1;
    int32_t m_fType = 0;
    int32_t m_wHint1 = 0;
    int32_t m_wHint2 = 0;
    int32_t m_nA2TrapIndex = -1;
    int32_t m_nFired = 0; // the trap's firings, this one included
    WideText m_wcReturnText;
};
