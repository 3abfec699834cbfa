#pragma once
// CToHostThread: a session's message-loop thread toward the host. It takes
// the session's input (keys, scan codes, clicks, key strings), buffer dumps,
// update-pool purge confirmations, telnet timers and operations, and calls
// the session for each, so everything that goes to the host is serialised.
// It reports its start (part 32) half a second after ACP_TOHOST_INITSYSTEM
// and its end from ExitInstance.
#include "basui/kvn_thread.h"

#include <cstdint>

class CEmul;

class CToHostThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToHostThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToHostThread() = default;
    explicit CToHostThread(kvn::Clock* clock) : CKvnThread(clock) {}

    void SetSession(CEmul* session) { m_pEmul = session; }
    CEmul* GetSession() const { return m_pEmul; }
    // The pause before the start report of every new thread (500 ms; tests
    // set 0).
    static inline uint32_t s_nStartDelayMs = 500;

    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnKeystroke(uintptr_t wParam, intptr_t lParam);
    void OnScancode(uintptr_t wParam, intptr_t lParam);
    void OnMouseClick(uintptr_t wParam, intptr_t lParam);
    void OnInputString(uintptr_t wParam, intptr_t lParam);
    void OnDumpBuffer(uintptr_t wParam, intptr_t lParam);
    void OnQueuePurgeNotify(uintptr_t wParam, intptr_t lParam);
    void OnStartConnectTimer(uintptr_t wParam, intptr_t lParam);
    void OnStartEchoTimer(uintptr_t wParam, intptr_t lParam);
    void OnTelnetOperation(uintptr_t wParam, intptr_t lParam);
    void OnCommonTelnetOperation(uintptr_t wParam, intptr_t lParam);

    // The log text of a keystroke: CR, ENTER, NEWLINE or the character.
    static void DescribeKey(uint32_t keyCode, char* out, size_t size);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    CEmul* m_pEmul = nullptr;
};
