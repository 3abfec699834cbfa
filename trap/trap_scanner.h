#pragma once
// CTrapScanner: the scanner of one session's traps, run by its own
// CTrapScannerThread. Each time the session's reader has published a screen
// it wakes the scanner (the handler's m_evWaitForEmul) and waits; the
// scanner walks every enabled trap against the screen (or the last console
// line) under the handler's trap-list lock and then releases the reader
// (CEmul::ClearWaitForTrap), so no screen passes unscanned. A trap that
// matches is reported to its requestor with a CTrapResponse.
//
// The screen is read without the session's screen lock: the reader does
// not change it while it waits. The walk reads only the cells above the
// status row.
#include "platform/event.h"
#include "platform/message_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CEmul;
class CTrap;
class CTrapHandler;
class CTrapScannerThread;
struct CKvnThreadClass;

// The scanner's component bit (in its state flags and in its notices to the
// handler).
inline constexpr uint32_t TRAP_PART_SCANNER = 0x400;

// A trap text's character as a scan compares it: its low byte. The
// emulators keep a host byte above 127 sign-extended in its cell (0xE9 as
// 0xFFE9), scripts give their targets byte by byte: both meet in the byte.
inline char16_t TrapChar(char16_t ch)
{
    return static_cast<char16_t>(ch & 0xFF);
}

// What a scan reads of the session: the cells above the status row, the
// columns per row and the last console line.
struct TrapScreen {
    const uint32_t* cells = nullptr;
    int count = 0;
    int columns = 80;
    const char* lastLine = nullptr;
    int lastLineLength = 0;

    // The byte the host wrote into the cell (what KVN_LOAD gives a script).
    char16_t At(int index) const { return static_cast<char16_t>(cells[index] & 0xFF); }
};

class CTrapScanner {
public:
    explicit CTrapScanner(CTrapHandler& handler);
    ~CTrapScanner();
    CTrapScanner(const CTrapScanner&) = delete;
    CTrapScanner& operator=(const CTrapScanner&) = delete;

    // ---- Life cycle ----
    // Enable and Run; true when running.
    bool Init();
    // Starts a scanner thread suspended and records it here and in the
    // handler; false when the thread cannot be started.
    bool Enable(const CKvnThreadClass& threadClass);
    bool Run();
    // From the thread's start: adds the bit and tells the handler's thread.
    bool InitNotify(uint32_t part, bool ok);
    // From the thread's end: clears the bit; with none left, Shutdown.
    bool ShutNotify(uint32_t part, bool ok);
    bool Shutdown();
    // Tells the handler's thread the scanner stopped and forgets the thread.
    bool Disable();
    // Lets the loop run: sets the scanning flag (here and in the handler),
    // drops any earlier wake-up from the session and signals the control
    // event.
    bool StartScanning();
    // Ends the loop after its current wake-up (any thread).
    bool CancelBlocking();
    // Waits until the scanner's thread has ended (false on time-out).
    bool WaitEnded(uint32_t timeoutMs) const;

    // The scanning loop, run by the scanner's thread.
    void TrapScan();

    // ---- One trap against the current screen (under the trap-list lock) ----
    bool FullScreenScan(CTrap& trap);
    bool WtorScan(CTrap& trap);
    bool RowColumnScan(CTrap& trap);
    bool LineModeScan(CTrap& trap);
    bool MessageScan(CTrap& trap);
    // The scan rule of the trap's type; false for types without one.
    bool ScanTrap(CTrap& trap);

    bool BuildFullScreenReturnBuffer(CTrap& trap, int start);
    bool BuildWtorReturnBuffer(CTrap& trap, int rowStart);
    bool BuildRowColumnReturnBuffer(CTrap& trap, int index);
    bool BuildLineModeReturnBuffer(CTrap& trap);
    bool BuildMessageReturnBuffer(CTrap& trap, int rowStart);
    // Counts the firing and posts ACP_REQUESTOR_TRAPFIRED to the trap's
    // requestor (the response is the receiver's; a failed post frees it).
    bool TrapFired(CTrap& trap, std::u16string_view text);

    bool IsScanning() const { return m_bScanning.load(); }
    uint32_t GetComponentStateFlags() const { return m_dwComponentStateFlags.load(); }
    int GetState() const { return m_nState.load(); }
    const std::string& GetSessionName() const { return m_strSessionName; }

private:
    // The session's screen; false when the handler has no session.
    bool View(TrapScreen& screen) const;
    // The walk over the trap list for one wake-up, and the reader's release.
    void ScanAll(bool screenReady);
    // Restores the requested search stop or cuts it to the screen.
    void FitSearchStop(CTrap& trap, int count) const;
    uint32_t NowSeconds() const;

    std::string m_strSessionName;
    CTrapHandler& m_handler;
    std::atomic<CTrapScannerThread*> m_pTrapScannerThread{nullptr};
    std::shared_ptr<kvn::MessageQueue> m_threadQueue; // kept until destruction
    std::atomic<uint32_t> m_dwComponentStateFlags{0};
    std::atomic<int> m_nState;
    std::atomic<int> m_nStatus{1};
    kvn::Event m_evScannerControl{false, false};
    std::atomic<bool> m_bScanning{false};
};
