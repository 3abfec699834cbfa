#pragma once
// CDeviceRexx: the device of a REXX console session. Two text buffers sit
// between the running script and the session: the script's output (Say),
// which the session's reader takes with Read and shows, and the operator's
// input (Write, from the session's key handling), which the script takes
// line by line with Pull or byte by byte with KbHit. Two auto-reset events
// wake the waiting side; neither lock is held while waiting.
#include "device/device.h"
#include "host/rexx_console_script.h"
#include "platform/event.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

// What the console session offers its device: the VT plug-in's ANSI flag and
// whether the session is stopping.
class CDeviceRexxSession {
public:
    virtual ~CDeviceRexxSession() = default;
    virtual int GetAnsiEmulation() const = 0;
    virtual void SetAnsiEmulation(int on) = 0;
    virtual bool IsShuttingDown() const = 0;
};

enum : int {
    DEVRX_CLEAR_SCREEN = 1,
    DEVRX_NEW_SCREEN_REQUEST = 2,
};

class CDeviceRexx : public CDevice {
public:
    static constexpr size_t kBufferSize = 8193; // 8192 characters and a zero

    CDeviceRexx();

    bool Init() override { return true; }
    bool Open() override { return true; }
    bool Close() override { return true; }
    bool CancelBlocking() override { return true; }

    // Script side. Say(text) converts characters from 0x20 up from the ANSI
    // to the OEM character set; Say(data, length) does not. What does not fit
    // in 8192 characters is dropped.
    bool Say(const char* text);
    bool Say(const char* data, size_t length);
    // Waits for a line; copies it (at most size characters) and a zero. A
    // longer line is cut to size and consumed. False when the wait was
    // cancelled.
    bool Pull(char* destination, size_t size);
    // The first waiting input character, removed; 0 when none.
    int KbHit();
    bool ClearScreen();
    bool NewScreenRequest();
    void ClearCondition() { m_nCondition = 0; }
    int GetCondition() const { return m_nCondition; }
    // The conditions set so far, cleared in the same step: one set while the
    // session handles the others is kept for the next turn.
    int TakeCondition() { return m_nCondition.exchange(0); }

    // Session side. Read waits for output (or a condition or a cancel) and
    // copies at most length - 1 characters and a zero; returns the number
    // copied. Write takes the operator's input with the backspace rules and
    // returns the new input count.
    size_t Read(void* buffer, size_t length) override;
    size_t Write(const void* data, size_t length) override;

    bool CancelBlockingRead();
    bool CancelBlockingPull();

    bool BindRexx(IRexxConsoleScript* script);
    bool DetachRexx();
    bool BindEmulRexx(CDeviceRexxSession* session);
    IRexxConsoleScript* GetRexx() const { return m_pRexx.load(); }

    // 1, 0 or the flag; -1 when not bound or the session is stopping.
    int EnableAnsiEmulation();
    int DisableAnsiEmulation();
    int QueryAnsiEmulation();

    bool IsPulling() const { return m_nPulling != 0; }
    size_t GetInputCount();

private:
    bool SayBytes(const char* data, size_t length, bool convert);
    int AnsiSwitch(int request); // 1, 0, or -1 to query
    // Under m_inputLock: index of the first CR, or -1.
    long FindCr() const;

    CDeviceRexxSession* m_pSession = nullptr;
    std::atomic<IRexxConsoleScript*> m_pRexx{nullptr};
    std::vector<char> m_achFromHost;
    size_t m_nLastCharFrom = 0;
    std::vector<char> m_achToHost;
    size_t m_nToHostCount = 0;
    kvn::Event m_outputEvent{false};
    kvn::Event m_lineEvent{false};
    std::mutex m_inputLock;
    std::mutex m_outputLock;
    std::atomic<int> m_nCondition{0};
    std::atomic<int> m_nPulling{0};
    // Set by CancelBlockingPull, taken by the Pull it releases.
    bool m_bPullCancelled = false;
};
