#pragma once
// The two threads of a script.
//
// CRexxThread: the script's message thread (0x1E20 on, and the thread
// timers); every handler calls its CRexx. When its loop ends it tells the
// manager (ACP_REXXMGR_SHUTNOTIFY with the CRexx), which deletes the script.
//
// CRexxScriptThread: the worker that runs the program through the bridge.
// What the script's thread must reach of it (halt, trace, the slow-stop
// report) lives in CRexxScriptState, shared by both, so the worker's object
// can end and delete itself at any time; the state's lock guards the
// script pointer, which a slow stop clears while the program may still run.
#include "basui/kvn_thread.h"
#include "basui/kvn_worker_thread.h"
#include "device/device_serial.h"
#include "rexx/rexx_bridge.h"
#include "rexx/rexx_runtime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CRexx;
class CScriptRequest;

class CRexxThread final : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CRexxThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CRexxThread() = default;
    CRexxThread(CRexx* rexx, kvn::Clock* clock);

    void OnTimer(uintptr_t timerId, intptr_t);
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t component, intptr_t success);
    void OnShutNotify(uintptr_t component, intptr_t result);
    void OnBindRexxNotify(uintptr_t object, intptr_t success);
    void OnDetachEmulNotify(uintptr_t component, intptr_t result);
    void OnHaltScript(uintptr_t, intptr_t);
    void OnTraceScript(uintptr_t, intptr_t);
    void OnRestartScript(uintptr_t userHandle, intptr_t);
    void OnDetachMailHandler(uintptr_t, intptr_t);
    void OnDetachVoiceAsst(uintptr_t, intptr_t);
    // Answers from the users component: a prompt's (a CAcpBuf) and a
    // script message's delivery.
    void OnKvnPromptResponse(uintptr_t message, intptr_t);
    void OnKvnMsgNotify(uintptr_t delivered, intptr_t);
    void OnCntlTapiNotify(uintptr_t action, intptr_t);
    // The host session selection, its answers and the telnet requests.
    void OnSelectSession(uintptr_t code, intptr_t);
    void OnSelectSessionNotify(uintptr_t session, intptr_t ok);
    void OnBindRexxSessionNotify(uintptr_t object, intptr_t value);
    void OnDetachRexxSessionNotify(uintptr_t component, intptr_t rexxSession);
    void OnDetachEmul(uintptr_t session, intptr_t trapHandler);
    void OnRecheckSession(uintptr_t, intptr_t);
    void OnSend3270(uintptr_t, intptr_t);
    void OnTelnetOperation(uintptr_t request, intptr_t);
    void OnTelnetOperationNotify(uintptr_t request, intptr_t success);
    // Traps: the script's own requests and the trap component's answers.
    void OnSetTrap(uintptr_t request, intptr_t code);
    void OnDeleteTrap(uintptr_t hTrap, intptr_t);
    void OnAddTrapNotify(uintptr_t hTrap, intptr_t ok);
    void OnDeleteTrapNotify(uintptr_t hTrap, intptr_t ok);
    void OnTrapFired(uintptr_t response, intptr_t ok);
    void OnBindRequestorNotify(uintptr_t handler, intptr_t value);
    void OnDetachRequestorNotify(uintptr_t, intptr_t);
    // A script this one started (an asynchronous WTOR) runs: its copy of
    // the description is freed.
    void OnStartScriptNotify(uintptr_t info, intptr_t started);
    void OnPeerOpenNotify(uintptr_t request, intptr_t ok);
    void OnPeerCloseNotify(uintptr_t request, intptr_t ok);
    void OnPeerSendNotify(uintptr_t request, intptr_t ok);
    void OnPeerRcvNotify(uintptr_t request, intptr_t ok);
    void OnPeerSendRcvNotify(uintptr_t request, intptr_t ok);
    void OnPeerQueryNotify(uintptr_t request, intptr_t ok);
    void OnPeerRcvCancelNotify(uintptr_t request, intptr_t);
    void OnPeerSendRcvCancelNotify(uintptr_t request, intptr_t);
    void OnDetachPeerHndlr(uintptr_t handler, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    CRexx* m_pRexx = nullptr;
    std::string m_strScriptName;
};

// What the script's thread and the worker share. It is the worker's
// runtime source: the functions find the script through it, and a script
// detached from the worker is gone for them.
class CRexxScriptState final : public IRexxRunTimeSource {
public:
    explicit CRexxScriptState(CRexx* rexx);

    // Halts the program: shows "  Halted", cancels the script's pending
    // request (unless a peer request), a console read and a host command,
    // and asks the interpreter to halt the program on the worker's thread.
    bool StopWork();
    // The script while the worker still has it (the worker's thread).
    IRexxRunTime* RunTime() override;
    // Raises the halt on the worker's own thread.
    void HaltOwnThread() override;
    // Whether a halt was asked for (any thread).
    bool IsHaltAsked() const override { return m_bHaltAsked.load(); }
    // Trace on → off (reset) or off → on (set).
    bool ToggleTrace();
    // The program's end as the worker (or a slow stop) reports it: the
    // script forgets the worker and hears ACP_REXX_SHUTNOTIFY; only the
    // first report counts, with its completion code when given.
    bool ShutNotify(uint32_t component, bool result, const int32_t* code = nullptr);
    // The script, under the lock, for the worker's steps before the start.
    template <typename F>
    bool WithRexx(F&& step)
    {
        std::lock_guard lock(m_lock);
        if (!m_pRexx)
            return false;
        step(*m_pRexx);
        return true;
    }
    // The script forgets the worker without a report.
    void Forget();
    void SetKernelThread(long tid) { m_tid.store(tid); }
    long GetKernelThread() const { return m_tid.load(); }
    bool IsTraceOn() const;
    bool HasRexx() const;
    // The script's serial device: made on the first call, deleted by
    // DeleteCommDevice when the program returns (the worker's thread), or
    // with the state.
    CDeviceSerial* GetCommDevice();
    void DeleteCommDevice();

private:
    mutable std::mutex m_lock;
    CRexx* m_pRexx;          // null once the program's end was reported
    // The script's request, kept while a detached worker may still wait.
    std::shared_ptr<CScriptRequest> m_pRequest;
    PfnHaltRexxProgram m_pfnHalt = nullptr;
    std::atomic<long> m_tid{0};
    std::atomic<bool> m_bHaltAsked{false};
    bool m_bTraceOn = false; // under m_lock
    std::unique_ptr<CDeviceSerial> m_pCommDevice; // under m_lock
};

class CRexxScriptThread final : public CKvnWorkerThread {
    KVN_DECLARE_THREAD_CLASS(CRexxScriptThread)

public:
    CRexxScriptThread() = default;
    CRexxScriptThread(std::shared_ptr<CRexxScriptState> state, std::string scriptName,
                      std::string scriptsFolder);

    bool DoWork() override;
    bool StopWork() override;

    // The path the bridge is given for a program name: inside the scripts
    // folder. False (a missing script) for an empty name, an absolute path,
    // a "/" or "\" separator, a ".." name, or a name above 255 characters.
    static bool ResolveProgram(const std::string& name, const std::string& scriptsFolder, std::string& path);

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    std::shared_ptr<CRexxScriptState> m_pState;
    std::string m_strScriptName;
    std::string m_strScriptsFolder;
};
