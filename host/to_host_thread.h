#pragma once
// CToHostThread: a session's message-loop thread toward the host. It takes
// the session's input (keys, scan codes, clicks, key strings), buffer dumps,
// update-pool purge confirmations, telnet timers and operations, and calls
// the session for each, so everything that goes to the host is serialised.
// It reports its start (part 32) after its session's start pause (half a
// second for a session with a host) and its end from ExitInstance.
#include "basui/kvn_thread.h"

#include <atomic>
#include <cstdint>

class CAcpBuf;
class CEmul;
class CTelnetInfo;
class IEmulClient;

class CToHostThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToHostThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToHostThread() = default;
    explicit CToHostThread(kvn::Clock* clock) : CKvnThread(clock) {}

    // Asks for the next turn of the session's typists (CInputScheduler).
    static constexpr uint32_t kInputTurnMessage = 0x0401;

    void SetSession(CEmul* session) { m_pEmul = session; }
    CEmul* GetSession() const { return m_pEmul; }
    // The pause before the start report of a new thread of a session with a
    // host (500 ms; tests set 0); the session tells its own
    // (CEmul::GetStartPauseMs: a REXX console session has none).
    static inline uint32_t s_nStartDelayMs = 500;
    // Test seam: takes the pause instead of waiting it out (null: wait).
    using StartPause = void (*)(uint32_t milliseconds);
    static inline std::atomic<StartPause> s_pfnStartPause{nullptr};

    void OnTimer(uintptr_t wParam, intptr_t lParam);
    // The rest take their parameters as server/acp_contracts.h gives them.
    void OnInitSystem(uint32_t, uint32_t);
    void OnShutSystem(uint32_t, uint32_t);
    void OnDestroy(uint32_t, uint32_t);
    void OnInitNotify(uint32_t part, uint32_t success);
    void OnShutNotify(uint32_t part, uint32_t success);
    void OnKeystroke(uint32_t hAcp, uint32_t keyCode);
    void OnScancode(uint32_t hAcp, uint32_t scanCode);
    void OnMouseClick(uint32_t hAcp, uint32_t click);
    void OnInputString(uint32_t count, int* keyCodes);
    void OnDumpBuffer(uint32_t hAcp, uint32_t);
    void OnQueuePurgeNotify(uint32_t, IEmulClient* client);
    void OnStartConnectTimer(uint32_t milliseconds, uint32_t);
    void OnStartEchoTimer(uint32_t milliseconds, uint32_t);
    void OnTelnetOperation(CAcpBuf* message, uint32_t hUser);
    void OnCommonTelnetOperation(CTelnetInfo* request, uint32_t flag);
    void OnTelnetConnectDone(uint32_t connect, uint32_t);

    // The log text of a keystroke: CR, ENTER, NEWLINE or the character.
    static void DescribeKey(uint32_t keyCode, char* out, size_t size);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
    void DispatchMessage(const kvn::Message& msg) override;

private:
    CEmul* m_pEmul = nullptr;
};
