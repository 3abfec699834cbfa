// Input of a host session: keys, clicks, scan codes and key strings from the
// clients and scripts (on the session's to-host thread), and the telnet
// timers that run as thread timers of that thread.
#include "host/emul.h"

#include "acp/acp_buf.h"
#include "emul2/emul2.h"
#include "emul2/emul_keys.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kFkeyText[] = "Fkey pressed"; // written with its zero byte
constexpr int kClickPlaceCursor = 1;

} // namespace

// Adds the key's low byte to the zero-terminated echo text. Keyput calls this with m_emulLock
// held.
void CEmul::AppendKeyEcho(int keyCode)
{
    if (!m_pEmul2)
        return;
    char* keys = m_pEmul2->m_achKeys;
    size_t used = strnlen(keys, kKeyEchoMax + 1);
    // A full text starts over at index 0. The last character thus lands at kKeyEchoMax - 1 at most
    // and its zero byte at kKeyEchoMax, so the array needs kKeyEchoMax + 1 bytes.
    if (used >= static_cast<size_t>(kKeyEchoMax))
        used = 0;
    keys[used] = static_cast<char>(keyCode & 0xFF);
    keys[used + 1] = '\0';
}

// Carries out what the plug-in's key or click function asked for. Keyput and MouseClick call it
// after letting go of m_emulLock but still under m_inputLock, so the action belongs to the input
// that caused it.
void CEmul::ActOnKeyResult(int result)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ActOnKeyResult");
    // Whole values: a result of 3 is neither 2 nor a cursor move.
    switch (result) {
    case EMUL_KEY_SCREEN:
        NewScreen(EMUL_NEWSCREEN_SPAN);
        break;
    case EMUL_KEY_CURSOR:
    case EMUL_KEY_CURSOR2:
        NewCsr();
        break;
    case EMUL_KEY_FKEY:
        // sizeof counts the terminator, so 13 bytes go out for the 12 characters.
        DeviceWrite(reinterpret_cast<const uint8_t*>(kFkeyText), static_cast<int>(sizeof kFkeyText));
        break;
    default:
        break;
    }
}

int CEmul::Keyput(uint32_t hAcp, int keyCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Keyput");
    KVN_LOG(LOG_STATE, "wparam: 0x%x lparam: %s", hAcp,
            kvn::emul::KeyForLog(static_cast<uint32_t>(keyCode)).c_str());
    // Held until the key's result has been acted on. MouseClick calls Keyput with this lock
    // already taken, so it must allow the same thread to lock again. The order is m_inputLock
    // first, then m_emulLock.
    std::lock_guard input(m_inputLock);
    int result = 0;
    {
        std::lock_guard emul(m_emulLock);
        AppendKeyEcho(keyCode);
        m_tKeyTime = static_cast<int64_t>(std::time(nullptr));
        // Without a key function the key is still echoed and timed, and the result stays 0.
        if (m_pfnKeyput)
            result = m_pfnKeyput(this, keyCode);
    }
    ActOnKeyResult(result);
    return 0;
}

// Takes over the array and feeds it key by key through Keyput. A null array or a count of 0 or
// less only updates the key time. The input lock is taken for each key, not for the string, so
// other input can come in between two keys.
int CEmul::KeyputString(int count, std::unique_ptr<int[]> keyCodes)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::KeyputString");
    {
        // Scripts read the key time under the emulator lock.
        std::lock_guard emul(m_emulLock);
        m_tKeyTime = static_cast<int64_t>(std::time(nullptr));
    }
    for (int i = 0; keyCodes && i < count; ++i)
        Keyput(static_cast<uint32_t>(m_nSessionHandle), keyCodes[i]);
    return 0;
}

int CEmul::MouseClick(uint32_t hAcp, int click)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::MouseClick");
    KVN_LOG(LOG_STATE, "wparam: 0x%x lparam: 0x%x", hAcp, static_cast<unsigned>(click));
    std::lock_guard input(m_inputLock);
    // A plug-in with its own click function gets the raw value, whatever its type; the cursor
    // moves below are for the others.
    if (m_pfnMouseClick) {
        int result;
        {
            std::lock_guard emul(m_emulLock);
            result = m_pfnMouseClick(this, click);
        }
        ActOnKeyResult(result);
        return 0;
    }
    // The type is in bits 24 to 31, the row in bits 8 to 15 and the column in bits 0 to 7:
    // 0x01000502 is type 1, row 5, column 2.
    const int type = (static_cast<uint32_t>(click) >> 24) & 0xFF;
    if (type != kClickPlaceCursor) {
        KVN_LOG(LOG_ERROR, "Invalid MouseClick type: %x", type);
        return 0;
    }
    // The fallback keeps the division below from having a zero divisor.
    const int cols = m_nColCount > 0 ? m_nColCount : LINE_LEN;
    const int row = (click >> 8) & 0xFF;
    const int col = click & 0xFF;
    int curRow;
    int curCol;
    {
        std::lock_guard emul(m_emulLock);
        // The cursor is read once, and the number of steps follows from that reading. With the
        // cursor at row 2, column 8, a click on row 5, column 2 becomes three downs and then six
        // lefts.
        curRow = m_iCursor / cols;
        curCol = m_iCursor % cols;
    }
    KVN_LOG(LOG_STATE, "row(new/old)=%i,%i col(new/old)=%i,%i", row, curRow, col, curCol);
    const int rowKey = row < curRow ? ACP_KEY_CURSOR_UP : ACP_KEY_CURSOR_DOWN;
    for (int i = std::abs(row - curRow); i > 0; --i)
        Keyput(hAcp, rowKey);
    const int colKey = col < curCol ? CURSOR_LEFT_KEY : CURSOR_RIGHT_KEY;
    for (int i = std::abs(col - curCol); i > 0; --i)
        Keyput(hAcp, colKey);
    return 0;
}

int CEmul::Scancodeput(uint32_t, uint32_t scanCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Scancodeput");
    std::lock_guard input(m_inputLock);
    // The low byte goes straight to the device, past the plug-in, the key echo and the key time.
    const uint8_t byte = static_cast<uint8_t>(scanCode & 0xFF);
    DeviceWrite(&byte, 1);
    return 0;
}

// Takes no lock. A click of the place-cursor type is accepted even without plug-in clicks, since
// MouseClick can turn it into cursor keys.
bool CEmul::TakesMouseClick(int click) const
{
    return m_bPluginClicks.load() || ((static_cast<uint32_t>(click) >> 24) & 0xFF) == kClickPlaceCursor;
}

// Refuses the operation but still releases the message, so the caller's reference is used up
// despite the false result.
bool CEmul::TelnetOperation(CAcpBuf* message, uint32_t)
{
    if (message)
        message->Release();
    return false;
}

bool CEmul::DumpBuffer()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::DumpBuffer");
    KVN_LOG(LOG_TRACE, "Buffer dump requested");
    // The 3270 adapter's reader takes the flag under the same lock.
    std::lock_guard emul(m_emulLock);
    m_bDumpRequested = 1;
    return true;
}

// ---------------------------------------------------------------------------
// Telnet timers

namespace {

// With a queue the timer belongs to that queue, otherwise to the calling thread. StopTimer chooses
// by the same test, so both must be given the same kind of queue for one timer.
uint32_t StartTimer(const std::shared_ptr<kvn::MessageQueue>& queue, uint32_t milliseconds)
{
    if (queue)
        return queue->setTimer(0, milliseconds);
    return kvn::SetThreadTimer(milliseconds);
}

void StopTimer(const std::shared_ptr<kvn::MessageQueue>& queue, uint32_t timerId)
{
    if (!timerId)
        return;
    if (queue)
        queue->killTimer(timerId);
    else
        kvn::KillThreadTimer(timerId);
}

} // namespace

bool CEmul::StartConnectTimer(uint32_t milliseconds)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::StartConnectTimer");
    // A second start leaves the running timer and its remaining time alone; the new duration is
    // ignored.
    if (!m_nConnectTimer) {
        m_nConnectTimer = StartTimer(ToHostQueue(), milliseconds);
        KVN_LOG(LOG_STATE, "Started connect timer ID: %d", static_cast<int>(m_nConnectTimer));
    } else {
        KVN_LOG(LOG_TRACE, "Connect timer ID: %d is already active", static_cast<int>(m_nConnectTimer));
    }
    // Set in both cases and only after the id is stored, so a waiter wakes with the id in place
    // even when the timer was already active.
    m_evConnectTimerStarted.set();
    return true;
}

bool CEmul::StartEchoTimer(uint32_t milliseconds)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::StartEchoTimer");
    if (!m_nEchoTimer) {
        m_nEchoTimer = StartTimer(ToHostQueue(), milliseconds);
        KVN_LOG(LOG_STATE, "Started echo timer ID: %d", static_cast<int>(m_nEchoTimer));
    } else {
        KVN_LOG(LOG_TRACE, "Echo timer ID: %d is already active", static_cast<int>(m_nEchoTimer));
    }
    m_evEchoTimerStarted.set();
    return true;
}

bool CEmul::Timer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Timer");
    // Id 0 marks a timer that is not running, so it must not match an empty field.
    if (timerId && timerId == m_nConnectTimer) {
        if (m_nSessionKind == EMUL_KIND_TELNET || m_nSessionKind == EMUL_KIND_TN3270) {
            if (!SendConnectFailedOnTimer())
                KVN_LOG(LOG_TRACE, "Unable to send a connect failed message for hostname: %s",
                        kvn::EscapeForLog(m_chHostName).c_str());
        }
        StopTimer(ToHostQueue(), m_nConnectTimer);
        m_nConnectTimer = 0;
    } else if (timerId && timerId == m_nEchoTimer) {
        StopTimer(ToHostQueue(), m_nEchoTimer);
        // The id is cleared before the expiry is handled, so a StartEchoTimer made from there
        // starts a new timer instead of finding the old one active.
        m_nEchoTimer = 0;
        EchoTimerExpired();
    }
    return false;
}

void CEmul::StopTelnetTimers()
{
    StopTimer(ToHostQueue(), m_nConnectTimer);
    m_nConnectTimer = 0;
    StopTimer(ToHostQueue(), m_nEchoTimer);
    m_nEchoTimer = 0;
}
