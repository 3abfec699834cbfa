/*
 * Applies screen messages and telnet answers to one in-memory screen and tells the window when to
 * repaint. ApplyScreenMessage decodes into a reused scratch update and hands it to one of three
 * apply methods, which write cells through Copy and finish in AfterUpdate. OnNewDocument has to
 * succeed first, because it creates the buffer; until then updates are discarded. Telnet answers
 * go through TelnetOperation, which can change the dimensions but leaves the cells alone. Both
 * places that change the dimensions check IsValidScreenSize first, and the loops over the cells
 * rely on that to stay inside the fixed buffer.
 */
#include "consol/host_session_doc.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "log/trace.h"
#include "platform/sys_error_text.h"

#include <algorithm>
#include <string>

namespace {

// Shared by all documents in the process, hence atomic: each document belongs to its own console's
// thread.
std::atomic<uint32_t> s_nRexxShutdowns{0};

// The telnet answers' error texts (strings 402 to 407).
constexpr const char* kConnectFailed = "Failed to connect to the Telnet host.";
constexpr const char* kReconnectFailed = "Failed to reconnect to the host.";
constexpr const char* kDisconnectFailed = "Failed to disconnect from the Telnet host.";
constexpr const char* kScreenSizeFailed = "Failed to change the screen size.";
constexpr const char* kProtocolFailed = "Failed to change the type of protocol.";
constexpr const char* kEchoFailed = "Failed to toggle echo type.";

// The failed connect's text: the system error the server met, in words
// and by number, follows the message ("...: Connection refused (rc: 10061)").
std::string ConnectFailedText(uint32_t systemError)
{
    // The result is dereferenced below without a null check, so an error with no known text has to
    // come back as an empty string.
    const char* words = kvn::SysErrorText(static_cast<int>(systemError));
    if (systemError == 0 || !*words)
        return kConnectFailed;
    std::string text = kConnectFailed;
    // Overwrites the final full stop of the message, so kConnectFailed must keep ending in a
    // single punctuation character.
    text.back() = ':';
    return text + " " + words + " (rc: " + std::to_string(systemError) + ")";
}

// Puts the newest name first and skips empty ones; a name already in the list is added again.
void PushFront(std::deque<std::string>& list, const std::string& name)
{
    if (!name.empty())
        list.push_front(name);
}

} // namespace

CHostSessionDoc::CHostSessionDoc(kvn::consol::IConsoleFrame* frame, const kvn::consol::ConsoleSettings& settings)
    : m_pFrame(frame), m_settings(settings)
{
}

bool CHostSessionDoc::IsValidScreenSize(uint32_t rows, uint32_t cols)
{
    // The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits and pass.
    // 43 x 132 is exactly 5676 and fits; 44 x 132 is 5808 and is refused.
    return rows >= 1 && cols >= 1 && uint64_t{rows} * cols <= kBufferCells;
}

void CHostSessionDoc::SetSession(CSessionDescriptor* descriptor, const std::string& sessionName, uint16_t hRequest,
                                 uint16_t hSession)
{
    m_pDescriptor = descriptor;
    m_strSessionName = sessionName;
    m_hRequest = hRequest;
    m_hSession = hSession;
    // Widened before the shift so the request handle lands in the high half: session 0x0012 with
    // request 0x0003 gives 0x00030012.
    m_hAcpSession = uint32_t{hSession} | uint32_t{hRequest} << 16;
}

bool CHostSessionDoc::OnNewDocument(uint32_t rows, uint32_t cols, uint32_t keypadType, uint32_t options)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnNewDocument");
    if (!IsValidScreenSize(rows, cols)) {
        KVN_LOG(LOG_ERROR, "Session screen size refused. Rows: %u Cols: %u", rows, cols);
        return false;
    }
    m_nRows = rows;
    m_nCols = cols;
    m_nKeypadType = keypadType;
    m_nOptions = options;
    // Allocates the full 5676 cells whatever the size asked for, so a later telnet screen size
    // change needs no reallocation.
    m_buffer.assign(kBufferCells, 0);
    ClearScreenBuffer();
    return true;
}

void CHostSessionDoc::ClearScreenBuffer()
{
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    m_nFirstRow = 0;
    // -1 means no row holds content yet; the first update replaces it with the row count.
    m_nLastRow = -1;
    m_bEmpty = true;
    m_bRedraw = true;
}

bool CHostSessionDoc::Is3270Keyboard() const
{
    return m_settings.keyboardLayout >= 2 && m_settings.keyboardLayout <= 6;
}

bool CHostSessionDoc::BeepAllowed() const
{
    if (m_nKeypadType == 15 || m_nKeypadType == 16)
        return m_settings.beep3270;
    return true;
}

bool CHostSessionDoc::ApplyScreenMessage(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::ApplyScreenMessage");
    if (!CAcpFullScreen::ReadScreenUpdate(message, m_scratch))
        return false; // logged by the reader
    switch (message.msgid) {
    case ACP_OUTPUT_FULLSCREEN: return FullScreen(m_scratch);
    case ACP_OUTPUT_FULLSCREEN_DELTA: return FullScreenDelta(m_scratch);
    case ACP_OUTPUT_DELTA: return ApplyDelta(m_scratch);
    default:
        KVN_LOG(LOG_ERROR, "Not a screen message. msgid: 0x%x", message.msgid);
        return false;
    }
}

// Writes the run into the buffer, clipped at the end of the screen: on 25 x 80 (2000 cells), 20
// cells starting at 1990 store only the first 10. False means a non-empty run starts past the last
// cell and nothing was written.
bool CHostSessionDoc::Copy(const AcpScreenUpdate& update, bool skipUnchanged)
{
    // The document's own cells bound the copy, never the message's.
    const uint64_t cells = GetCellCount();
    if (uint64_t{update.first} >= cells && !update.cells.empty())
        return false;
    // With an empty run, first may lie past the end and the subtraction wraps, but the minimum is
    // then 0 and the loop does not run.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(update.cells.size(), cells - update.first));
    for (size_t i = 0; i < n; ++i) {
        const AcpKeyCell& c = update.cells[i];
        // Flagged cells keep what the buffer already holds. Only whole-screen deltas ask for this;
        // the other updates store the cell as it came, flag included.
        if (skipUnchanged && (c.attributes & kAttrUnchanged))
            continue;
        m_buffer[update.first + i] = uint32_t{c.character} | uint32_t{c.attributes} << 16;
    }
    return true;
}

bool CHostSessionDoc::FullScreen(const AcpScreenUpdate& update)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::FullScreen");
    if (m_buffer.empty()) {
        KVN_LOG(LOG_TRACE, "No screen buffer. Full screen discarded.");
        return false;
    }
    Copy(update, false);
    m_nFirstRow = 0;
    // Holds the row count, 25 for a 25-row screen, not the index of the last row.
    m_nLastRow = static_cast<int32_t>(m_nRows);
    m_bEmpty = false;
    AfterUpdate(update);
    return true;
}

bool CHostSessionDoc::FullScreenDelta(const AcpScreenUpdate& update)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::FullScreenDelta");
    if (m_buffer.empty()) {
        KVN_LOG(LOG_TRACE, "No screen buffer. Full screen discarded.");
        return false;
    }
    Copy(update, true);
    m_nFirstRow = 0;
    m_nLastRow = static_cast<int32_t>(m_nRows);
    m_bEmpty = false;
    AfterUpdate(update);
    return true;
}

bool CHostSessionDoc::ApplyDelta(const AcpScreenUpdate& update)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::ApplyDelta");
    // Row and column serve only the trace line; the column test avoids a division by zero. Cursor
    // 165 on 80 columns is row 2, column 5.
    const uint32_t col = m_nCols ? update.cursor % m_nCols : 0;
    const uint32_t row = m_nCols ? update.cursor / m_nCols : 0;
    KVN_LOG(LOG_TRACE, "Delta offset: %d  Delta length: %d Cursor: %d Row: %d Col: %d", update.first,
            static_cast<uint32_t>(update.cells.size()), update.cursor, row, col);
    if (m_buffer.empty()) {
        KVN_LOG(LOG_TRACE, "No screen buffer. Delta discarded.");
        return false;
    }
    // Refuses the whole delta before any state changes, where Copy alone would clip it. The sum is
    // 64-bit so that a large first cannot wrap back into range.
    if (uint64_t{update.first} + update.cells.size() > GetCellCount()) {
        KVN_LOG(LOG_ERROR, "Delta past the screen discarded. First: %u Count: %u Cells: %u", update.first,
                static_cast<uint32_t>(update.cells.size()), GetCellCount());
        return false;
    }
    // A delta may be the first update after a clear; it lies over zeroed cells, so the whole
    // screen counts as filled from here on.
    if (m_bEmpty) {
        m_nFirstRow = 0;
        m_nLastRow = static_cast<int32_t>(m_nRows);
        m_bEmpty = false;
    }
    if (trace.Enabled(LOG_VERBOSE)) {
        if (update.cells.size() <= 4) {
            // Host bytes are not logged by value: a field may hold a password.
            for (size_t i = 0; i < update.cells.size(); ++i) {
                const uint32_t oem = update.cells[i].character;
                // Only control codes below 32 are logged by value; other characters are logged by
                // position.
                if (oem < 32)
                    KVN_LOG(LOG_VERBOSE, "Invalid delta character %d: OEM: 0x%x", static_cast<int>(i), oem);
                else
                    KVN_LOG(LOG_VERBOSE, "Delta character %d", static_cast<int>(i));
            }
        } else {
            KVN_LOG(LOG_VERBOSE, "Delta too big to log.");
        }
    }
    Copy(update, false);
    AfterUpdate(update);
    return true;
}

// Common last step of all three apply methods, called after the cells are written so that a
// repaint sees the new content.
void CHostSessionDoc::AfterUpdate(const AcpScreenUpdate& update)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::AfterUpdate");
    m_lastUpdate = std::time(nullptr);
    m_nCursor = update.cursor;
    if (update.flags & ACP_SCREEN_NOCURSOR) {
        m_bCursorCapable = false;
        KVN_LOG(LOG_TRACE, "Screen is not cursor capable. m_nCursor: %d", m_nCursor);
    } else {
        m_bCursorCapable = true;
        KVN_LOG(LOG_TRACE, "Screen is cursor capable. m_nCursor: %d", m_nCursor);
    }
    // The order matters: Beep is called only when the bell flag is set, the keypad allows it and a
    // frame exists. A failed beep is logged and the update carries on.
    if ((update.flags & ACP_SCREEN_BELL) && BeepAllowed() && m_pFrame && !m_pFrame->Beep())
        KVN_LOG(LOG_ERROR, "::MessageBeep() failed, rc: %d", 0);
    // Set before the frame is called, and set even without a frame.
    m_bRedraw = true;
    if (m_pFrame)
        m_pFrame->Redraw();
    // ToggleBlink does nothing until the first update has got this far.
    m_bBlinkEnabled = true;
}

bool CHostSessionDoc::ToggleBlink()
{
    if (!m_bBlinkEnabled || m_buffer.empty())
        return false;
    // The phase flips even when no cell blinks, so cells that start blinking later join the
    // running rhythm.
    m_bBlinkPhase = !m_bBlinkPhase;
    bool any = false;
    const uint32_t cells = GetCellCount();
    for (uint32_t i = 0; i < cells; ++i) {
        uint32_t& cell = m_buffer[i];
        if (!((cell >> 16) & kAttrBlink))
            continue;
        any = true;
        // The bit is set or cleared from the phase rather than inverted, which keeps all blinking
        // cells in step whenever they arrived. Cell 0x01070041 becomes 0x010F0041 in the on phase
        // and 0x01070041 again in the off phase.
        if (m_bBlinkPhase)
            cell |= 0x0008u << 16;
        else
            cell &= ~(0x0008u << 16);
    }
    if (any) {
        m_bRedraw = true;
        if (m_pFrame)
            m_pFrame->Redraw();
    }
    return any;
}

// Each name is added on its own and empty ones are skipped, so the two lists can differ in length
// and equal positions need not belong to the same connection.
void CHostSessionDoc::AddNames(const CAcpTelnetOperation& message)
{
    PushFront(m_hostNames, message.GetHostName());
    PushFront(m_luNames, message.GetLUName());
}

void CHostSessionDoc::TelnetError(const CAcpTelnetOperation& message, const char* text)
{
    if (m_pFrame)
        m_pFrame->ShowError(m_strSessionName + " : " + message.GetHostName(), text);
}

void CHostSessionDoc::TelnetOperation(const CAcpTelnetOperation& message)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::TelnetOperation");
    // Any answer ends the pending operation, whether success, failure or unknown.
    m_bOperationPending = false;
    const uint32_t op = message.GetOperation();
    switch (op) {
    case KV_TELNET_CONNECT:
        m_nTelnetState = kTelnetConnected;
        AddNames(message);
        m_nPort = message.GetPort();
        m_nEcho = message.GetFlag();
        m_bCursorCapable = true;
        break;
    case KV_TELNET_CONNECTFAILED:
        AddNames(message);
        m_nPort = message.GetPort();
        m_nEcho = message.GetFlag();
        // In this answer the first value is the system error; in a screen size answer the same
        // field carries the rows.
        TelnetError(message, ConnectFailedText(message.GetFirstValue()).c_str());
        break;
    case KV_TELNET_RECONNECT:
    // These successes change no field here but still reach the link update below the switch.
    case KV_TELNET_PROTOCOL: break;
    case KV_TELNET_RECONNECTFAILED: TelnetError(message, kReconnectFailed); break;
    case KV_TELNET_DISCONNECT:
        m_nTelnetState = kTelnetDisconnected;
        AddNames(message);
        // A disconnect answer with port 0 keeps the port and echo of the last connection.
        if (message.GetPort() != 0) {
            m_nPort = message.GetPort();
            m_nEcho = message.GetFlag();
        }
        m_bCursorCapable = false;
        break;
    case KV_TELNET_DISCONNECTFAILED: TelnetError(message, kDisconnectFailed); break;
    case KV_TELNET_SCREENSIZE: {
        const uint32_t rows = message.GetFirstValue();
        const uint32_t cols = message.GetSecondValue();
        if (!IsValidScreenSize(rows, cols)) {
            KVN_LOG(LOG_ERROR, "Telnet screen size refused. Rows: %u Cols: %u", rows, cols);
            // Leaves the switch, not the method, so the link state is still updated after a
            // refused size.
            break;
        }
        m_nRows = rows;
        m_nCols = cols;
        // Extends the filled range when the screen grows, for example from 24 to 43. An empty
        // screen keeps its -1.
        if (m_nLastRow >= 0 && m_nLastRow < static_cast<int32_t>(rows))
            m_nLastRow = static_cast<int32_t>(rows);
        m_bRedraw = true;
        if (m_pFrame)
            m_pFrame->ScreenSizeChanged();
        break;
    }
    case KV_TELNET_SCREENSIZEFAILED: TelnetError(message, kScreenSizeFailed); break;
    case KV_TELNET_PROTOCOLFAILED: TelnetError(message, kProtocolFailed); break;
    case KV_TELNET_ECHO: m_nEcho = message.GetFlag(); break;
    case KV_TELNET_ECHOFAILED:
        // The flag is stored on failure as well, before the error is shown.
        m_nEcho = message.GetFlag();
        TelnetError(message, kEchoFailed);
        break;
    default: KVN_LOG(LOG_ERROR, "Unknown Telnet Operation received: %d", op); break;
    }
    const kvn::HostLinkState link = kvn::NextHostLink(m_hostLink, op, message.GetHostName(), message.GetPort());
    if (link != m_hostLink) {
        // Stored before the frame is told, so a frame that reads GetHostLink during the call gets
        // the new state. The comparison above keeps unchanged states from notifying it.
        m_hostLink = link;
        if (m_pFrame)
            m_pFrame->HostLinkChanged();
    }
}

uint32_t CHostSessionDoc::CountRexxShutdown()
{
    // Returns the count before this shutdown: 0 for the first call after a start or reset, then 1.
    return s_nRexxShutdowns.fetch_add(1);
}

void CHostSessionDoc::ResetRexxShutdownCount()
{
    s_nRexxShutdowns.store(0);
}
