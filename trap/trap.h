#pragma once
// CTrap: one trap as its session's trap handler keeps it, built from a
// request. Its scanning state (last firing, firings, enabled flag, the
// search stop cut to the screen, the return length) is changed by the
// scanning thread under the handler's trap-list lock.
#include "platform/message_queue.h"
#include "trap/trap_request.h"
#include "trap/trap_text.h"

#include <cstdint>
#include <memory>

class CTrapHandler;
class CTrapHistory;

class CTrap {
public:
    CTrap() = default;
    ~CTrap() = default; // the history belongs to the handler
    CTrap(const CTrap&) = delete;
    CTrap& operator=(const CTrap&) = delete;

    // Copies the request (texts included) and clamps the numbers of
    // row/column and line-mode traps; false when a text cannot be copied.
    bool Init(const CTrapRequest& request);

    int32_t m_hTrap = 0;
    std::shared_ptr<kvn::MessageQueue> m_pScannerThread; // the scanner's queue when added
    CTrapHandler* m_pHandler = nullptr;
    CTrapHistory* m_pTrapHistory = nullptr; // message traps
    int32_t m_fType = 0;
    int32_t m_wHint1 = 0;
    int32_t m_wHint2 = 0;
    WideText m_wcTriggerText1;
    WideText m_wcTriggerText2;
    int32_t m_nKeyOffset = 0;
    int32_t m_nKeyLength = 0;
    int32_t m_nSearchStart = 0;
    int32_t m_nSearchStop = 0;
    int32_t m_nOrigSearchStop = 0; // as requested; m_nSearchStop is cut to the screen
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
    std::shared_ptr<kvn::MessageQueue> m_pRequestor;
    uint8_t m_bDisableAfterFire = 0;
    uint8_t m_bEnabled = 1;
    uint32_t m_tLastFired = 0; // seconds
    int32_t m_nLastFiredOffset = 0;
    int32_t m_nFired = 0;
    uint8_t m_bWtorTrap = 0;
    uint8_t m_bLineModeTrap = 0;
    uint8_t m_bRowColumnTrap = 0;

private:
    void Clamp();
    void LogFields() const;
};
