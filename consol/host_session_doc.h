#pragma once
// CHostSessionDoc: the client-side copy of one host screen and the state a
// console keeps beside it: a fixed buffer of 5676 cells (43 rows of 132
// columns at most), rows, columns, keypad type and options from the session
// context, the cursor, the redraw, empty and blink state, and the telnet and
// TN3270E connection state of telnet consoles.
//
// A cell is 32 bits: the character (an OEM byte) in the low 16 bits, the
// attribute word in the high 16 (colours, 0x100 blink, 0x200 underline,
// 0x400 hidden, 0x800 dim, 0x2000 unchanged in whole-screen deltas).
//
// The document belongs to its console's thread: only that thread touches it.
// Screen updates are applied in place with the document's own rows and
// columns; nothing is allocated per update.
#include "acp/acp_msg_screen.h"
#include "acp/telnet_link.h"
#include "consol/console_frame.h"
#include "consol/console_settings.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <span>
#include <string>
#include <vector>

class CAcpBuf;
class CAcpTelnetOperation;
class CSessionDescriptor;

class CHostSessionDoc {
public:
    static constexpr uint32_t kBufferCells = 5676;
    static constexpr uint16_t kAttrBlink = 0x0100;
    static constexpr uint16_t kAttrHidden = 0x0400;
    static constexpr uint16_t kAttrUnchanged = 0x2000;
    static constexpr uint32_t kTelnetConnected = 1;
    static constexpr uint32_t kTelnetDisconnected = 5;

    // frame: the window side (null: none); settings: the client's values.
    CHostSessionDoc(kvn::consol::IConsoleFrame* frame, const kvn::consol::ConsoleSettings& settings);

    // The window side (null: none).
    void SetFrame(kvn::consol::IConsoleFrame* frame) { m_pFrame = frame; }

    // Whether a context's screen fits the buffer: rows and columns at least 1
    // and rows x columns at most 5676.
    static bool IsValidScreenSize(uint32_t rows, uint32_t cols);

    // The binding's values (ACP_CONSOLE_INITSYSTEM): session hAcp = session
    // handle | request handle << 16.
    void SetSession(CSessionDescriptor* descriptor, const std::string& sessionName, uint16_t hRequest,
                    uint16_t hSession);
    // The select answer's context: a zero-filled buffer, empty until the
    // first update. False (nothing changes) for a size IsValidScreenSize
    // refuses.
    bool OnNewDocument(uint32_t rows, uint32_t cols, uint32_t keypadType, uint32_t options);
    void ClearScreenBuffer();

    // A screen message (the three ids of the screen layout), read through the
    // checked reader: false, logged and nothing applied, for a message the
    // reader refuses, for a delta before the buffer exists, or for a run past
    // the document's cells. The caller releases the message.
    bool ApplyScreenMessage(const CAcpBuf& message);
    // The same for a decoded update.
    bool FullScreen(const AcpScreenUpdate& update);
    bool FullScreenDelta(const AcpScreenUpdate& update);
    bool ApplyDelta(const AcpScreenUpdate& update);

    // A telnet operation answer (operations 1-12).
    void TelnetOperation(const CAcpTelnetOperation& message);

    // The blink timer: flips the phase and bit 3 of every blinking cell;
    // true when a cell changed (the view was asked to redraw).
    bool ToggleBlink();

    // Keyboard layout 2 to 6.
    bool Is3270Keyboard() const;
    // Keypad 15 or 16 beeps only with ENABLE_3270_BEEP.
    bool BeepAllowed() const;

    // Fields the view, the frame and the selection read.
    uint32_t GetRows() const { return m_nRows; }
    uint32_t GetCols() const { return m_nCols; }
    uint32_t GetCellCount() const { return m_nRows * m_nCols; }
    uint32_t GetKeypadType() const { return m_nKeypadType; }
    uint32_t GetOptions() const { return m_nOptions; }
    bool HasBuffer() const { return !m_buffer.empty(); }
    std::span<uint32_t> Cells() { return {m_buffer.data(), m_buffer.empty() ? 0 : GetCellCount()}; }
    std::span<const uint32_t> Cells() const { return {m_buffer.data(), m_buffer.empty() ? 0 : GetCellCount()}; }
    uint32_t GetFirstRow() const { return m_nFirstRow; }
    int32_t GetLastRow() const { return m_nLastRow; }
    bool IsEmpty() const { return m_bEmpty; }
    bool GetRedraw() const { return m_bRedraw; }
    void SetRedraw(bool redraw) { m_bRedraw = redraw; }
    uint32_t GetCursor() const { return m_nCursor; }
    bool IsCursorCapable() const { return m_bCursorCapable; }
    bool IsBlinkEnabled() const { return m_bBlinkEnabled; }
    bool GetBlinkPhase() const { return m_bBlinkPhase; }
    bool OwnCursor() const { return !m_settings.cursorBlink; }
    bool BlockCursor() const { return m_settings.cursorBlock; }
    const kvn::consol::ConsoleSettings& Settings() const { return m_settings; }
    std::time_t GetLastUpdateTime() const { return m_lastUpdate; }

    CSessionDescriptor* GetDescriptor() const { return m_pDescriptor; }
    const std::string& GetSessionName() const { return m_strSessionName; }
    uint16_t GetRequestHandle() const { return m_hRequest; }
    uint16_t GetSessionHandle() const { return m_hSession; }
    uint32_t GetSessionAcpHandle() const { return m_hAcpSession; }

    // Telnet state.
    uint32_t GetTelnetState() const { return m_nTelnetState; }
    uint32_t GetPort() const { return m_nPort; }
    uint32_t GetEcho() const { return m_nEcho; }
    bool IsOperationPending() const { return m_bOperationPending; }
    void SetOperationPending(bool pending) { m_bOperationPending = pending; }
    const std::deque<std::string>& GetHostNames() const { return m_hostNames; }
    const std::deque<std::string>& GetLuNames() const { return m_luNames; }
    // What the telnet notices last said of the host connection (unknown on
    // a console that got none).
    const kvn::HostLinkState& GetHostLink() const { return m_hostLink; }

    // Process-wide: how many REXX consoles have shut down while the client
    // runs (incremented and read in one step).
    static uint32_t CountRexxShutdown();
    static void ResetRexxShutdownCount();

private:
    bool Copy(const AcpScreenUpdate& update, bool skipUnchanged);
    void AfterUpdate(const AcpScreenUpdate& update);
    void AddNames(const CAcpTelnetOperation& message);
    void TelnetError(const CAcpTelnetOperation& message, const char* text);

    kvn::consol::IConsoleFrame* m_pFrame;
    kvn::consol::ConsoleSettings m_settings;

    CSessionDescriptor* m_pDescriptor = nullptr;
    std::string m_strSessionName;
    uint16_t m_hRequest = 0;
    uint16_t m_hSession = 0;
    uint32_t m_hAcpSession = 0;

    uint32_t m_nRows = 25;
    uint32_t m_nCols = 80;
    uint32_t m_nKeypadType = 0;
    uint32_t m_nOptions = 0;
    std::vector<uint32_t> m_buffer; // kBufferCells once opened
    uint32_t m_nFirstRow = 0;
    int32_t m_nLastRow = -1;
    bool m_bEmpty = true;
    bool m_bRedraw = false;
    uint32_t m_nCursor = 0;
    bool m_bCursorCapable = true;
    bool m_bBlinkEnabled = false;
    bool m_bBlinkPhase = false;
    std::time_t m_lastUpdate = 0;
    AcpScreenUpdate m_scratch; // the update being read (its storage is kept)

    uint32_t m_nTelnetState = kTelnetDisconnected;
    uint32_t m_nPort = 23;
    uint32_t m_nEcho = 0;
    bool m_bOperationPending = false;
    std::deque<std::string> m_hostNames; // most recent first
    std::deque<std::string> m_luNames;   // most recent first
    kvn::HostLinkState m_hostLink;
};
