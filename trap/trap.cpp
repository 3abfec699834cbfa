/*
 * Builds a trap that owns its texts and whose screen positions have been adjusted for its type.
 * Init copies the numbers, then the texts, then derives the type flags; Clamp reads those flags,
 * and LogFields runs last so that the log shows the adjusted values. A failed text copy ends Init
 * early, with the numbers copied but no flags set and nothing clamped, so a false result means the
 * trap is not ready for use.
 */
#include "trap/trap.h"

#include "log/trace.h"

#include <new>

namespace {

// Below lo becomes low; above hi becomes high.
int32_t ClampTo(int32_t value, int32_t lo, int32_t low, int32_t hi, int32_t high)
{
    // The replacement is separate from the bound, so a low value need not become lo: with 1, 80,
    // 480, 480 a value of 0 gives 80, 1 stays 1 and 500 gives 480.
    if (value < lo)
        return low;
    if (value > hi)
        return high;
    return value;
}

// A copy of an optional text; false when it could not be allocated.
bool CopyText(const WideText& from, WideText& to)
{
    // An absent text stays null instead of becoming an empty one, and whatever the target held
    // before is released.
    if (!from) {
        to.reset();
        return true;
    }
    // The trailing parentheses zero the array, so the extra element is already the terminator and
    // the loop need not write it: "AB" takes three elements, two of them copied. The nothrow form
    // turns a failed allocation into null, which the next test reports.
    to.reset(new (std::nothrow) char16_t[WstrLen(from.get()) + 1]());
    if (!to)
        return false;
    const size_t n = WstrLen(from.get());
    for (size_t i = 0; i < n; ++i)
        to[i] = from[i];
    return true;
}

} // namespace

bool CTrap::Init(const CTrapRequest& request)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrap::Init");
    m_hTrap = request.m_hTrap;
    m_fType = request.m_fType;
    m_wHint1 = request.m_wHint1;
    m_wHint2 = request.m_wHint2;
    m_nKeyOffset = request.m_nKeyOffset;
    m_nKeyLength = request.m_nKeyLength;
    m_nSearchStart = request.m_nSearchStart;
    m_nSearchStop = request.m_nSearchStop;
    m_nReturnOffset = request.m_nReturnOffset;
    m_nReturnLength = request.m_nReturnLength;
    m_nBeginRow = request.m_nBeginRow;
    m_nBeginCol1 = request.m_nBeginCol1;
    m_nBeginCol2 = request.m_nBeginCol2;
    m_nReturnRow = request.m_nReturnRow;
    m_nReturnCol = request.m_nReturnCol;
    m_nScanLength = request.m_nScanLength;
    m_nA2TrapIndex = request.m_nA2TrapIndex;
    m_nTrapRequestorID = request.m_nTrapRequestorID;
    m_nTrapHistoryID = request.m_nTrapHistoryID;
    m_nTimeout = request.m_nTimeout;
    m_pRequestor = request.m_pRequestor;
    m_bDisableAfterFire = request.m_bDisableAfterFire;
    m_nOrigSearchStop = m_nSearchStop;

    if (!CopyText(request.m_wcTriggerText1, m_wcTriggerText1)) {
        KVN_LOG(LOG_ERROR, "Unable to allocate memory for m_wcTriggerText1.");
        return false;
    }
    if (!CopyText(request.m_wcTriggerText2, m_wcTriggerText2)) {
        KVN_LOG(LOG_ERROR, "Unable to allocate memory for m_wcTriggerText2.");
        return false;
    }
    m_bWtorTrap = m_fType == TRAP_WTOR;
    // A line-mode trap counts as a row/column trap too, so Clamp runs both of its blocks for it.
    m_bRowColumnTrap = m_fType == TRAP_ROWCOLUMN || m_fType == TRAP_LINEMODE;
    m_bLineModeTrap = m_fType == TRAP_LINEMODE;
    Clamp();
    LogFields();
    return true;
}

void CTrap::Clamp()
{
    if (m_bRowColumnTrap) {
        m_nBeginRow = ClampTo(m_nBeginRow, 1, 0, 43, 43);
        // This must come before the first column is handled, because the choice there depends on
        // the adjusted length: a requested 9 is already 4 by then.
        m_nScanLength = ClampTo(m_nScanLength, 1, 0, 4, 4);
        // Past column 80 the result depends on the scan length: column 95 becomes 80 when one
        // position is scanned, but 0 when the length is 2 to 4.
        if (m_nBeginCol1 < 1)
            m_nBeginCol1 = 0;
        else if (m_nBeginCol1 > 80 && m_nScanLength == 1)
            m_nBeginCol1 = 80;
        else if (m_nBeginCol1 > 80 && m_nScanLength > 1)
            m_nBeginCol1 = 0;
        // A length below 1 falls back to 80, whereas a row or column below 1 becomes 0.
        m_nReturnLength = ClampTo(m_nReturnLength, 1, 80, 480, 480);
        m_nReturnRow = ClampTo(m_nReturnRow, 1, 0, 43, 43);
        m_nReturnCol = ClampTo(m_nReturnCol, 1, 0, 79, 79);
    }
    if (m_bLineModeTrap)
        m_nBeginCol2 = ClampTo(m_nBeginCol2, 1, 0, 80, 80);
}

void CTrap::LogFields() const
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrap::Init");
    // Returning here skips the whole run of log calls when state logging is off.
    if (!trace.Enabled(LOG_STATE))
        return;
    KVN_LOG(LOG_STATE, "m_fType:             %d", m_fType);
    KVN_LOG(LOG_STATE, "m_wHint1:            %d", m_wHint1);
    KVN_LOG(LOG_STATE, "m_wHint2:            %d", m_wHint2);
    KVN_LOG(LOG_STATE, "m_nKeyOffset:        %d", m_nKeyOffset);
    KVN_LOG(LOG_STATE, "m_nKeyLength:        %d", m_nKeyLength);
    KVN_LOG(LOG_STATE, "m_nSearchStart:      %d", m_nSearchStart);
    KVN_LOG(LOG_STATE, "m_nSearchStop:       %d", m_nSearchStop);
    KVN_LOG(LOG_STATE, "m_nReturnOffset:     %d", m_nReturnOffset);
    KVN_LOG(LOG_STATE, "m_nReturnLength:     %d", m_nReturnLength);
    KVN_LOG(LOG_STATE, "m_nBeginRow:         %d", m_nBeginRow);
    KVN_LOG(LOG_STATE, "m_nBeginCol1:        %d", m_nBeginCol1);
    KVN_LOG(LOG_STATE, "m_nBeginCol2:        %d", m_nBeginCol2);
    KVN_LOG(LOG_STATE, "m_nReturnRow:        %d", m_nReturnRow);
    KVN_LOG(LOG_STATE, "m_nReturnCol:        %d", m_nReturnCol);
    KVN_LOG(LOG_STATE, "m_nScanLength:       %d", m_nScanLength);
    KVN_LOG(LOG_STATE, "m_nA2TrapIndex:      %d", m_nA2TrapIndex);
    KVN_LOG(LOG_STATE, "m_hTrap:             %d", m_hTrap);
    KVN_LOG(LOG_STATE, "m_nTrapRequestorID:  %d", m_nTrapRequestorID);
    KVN_LOG(LOG_STATE, "m_nTrapHistoryID:    %d", m_nTrapHistoryID);
    KVN_LOG(LOG_STATE, "m_nTimeout:          %d", m_nTimeout);
    // The requestor is logged by its queue's thread id, with 0 standing for none.
    KVN_LOG(LOG_STATE, "m_pRequestor:        %d", m_pRequestor ? static_cast<int>(m_pRequestor->threadId()) : 0);
    KVN_LOG(LOG_STATE, "m_bDisableAfterFire: %d", m_bDisableAfterFire);
}
