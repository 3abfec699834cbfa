#pragma once
// CRexxSession: a script's binding to one host session. The script's thread
// binds it (ACP_EMUL_BINDREXXSESSION to the host component), releases it
// (ACP_EMUL_DETACHREXXSESSION) and forgets it when the session goes away
// (ACP_REXX_DETACHEMUL); the session signals its screen event for every new
// screen and feeds its line ring for it. The script's interpreter thread
// reads the screen and sends keys through it.
//
// The binding holds the host session itself (the reference the host manager
// hands out), so a session the host manager deletes stays readable until
// the script's thread has handled its detach. Every read copies that
// reference under m_lock and reads through the copy; the script's thread
// changes it under the same lock.
//
// The session keeps a raw pointer to this object in its list: the script
// keeps the object alive until the session has released it (the release is
// answered, or the session detached it).
#include "host/emul_links.h"
#include "rexx/rexx_host_session.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CEmul;
class CRexx;
class CTrapHandlerRef;
class CTrapRequest;
class IHostSession;

class CRexxSession final : public IEmulRexxSession, public IRexxHostSession {
public:
    CRexxSession(CRexx* rexx, std::string scriptName);
    ~CRexxSession() override;
    CRexxSession(const CRexxSession&) = delete;
    CRexxSession& operator=(const CRexxSession&) = delete;

    // The CEmul of a host session (the host manager's sessions are CEmuls).
    static CEmul* EmulOf(const std::shared_ptr<IHostSession>& host);

    // ---- The host session's side (its threads) ----
    void SignalWait() override;
    bool HasScript() const override;
    std::string ScriptName() const override { return m_strScriptName; }
    // Posts to the owning script's thread; false (logged) without one.
    bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    // The script is going: posts fail from now on.
    void ForgetScript();

    // ---- The script's thread ----
    // Posts the bind of the host session; false when it could not be posted.
    bool BindRexxSession(const std::shared_ptr<IHostSession>& host);
    // The bind was answered (key: the session's message key): true when it
    // was this object's bind.
    bool BindRexxSessionNotify(uintptr_t key);
    // The bind was refused: the pending bind is forgotten.
    bool BindRefused(uintptr_t key);
    // Releases the bound session: true when a release was posted (its
    // answer will come); false when none was bound or the host component
    // could not be reached (then it is released at once).
    bool DetachRexxSession();
    // The release was answered.
    void DetachRexxSessionNotify();
    // The session goes away (ACP_REXX_DETACHEMUL): true when it was bound
    // here (the detach is confirmed to the session).
    bool DetachEmul(uintptr_t key);
    // The session to bind once the release of the current one is answered.
    void SetNextBind(std::shared_ptr<IHostSession> host) { m_pNextBind = std::move(host); }
    std::shared_ptr<IHostSession> TakeNextBind() { return std::move(m_pNextBind); }
    bool IsSelectPending() const { return m_pNextBind != nullptr; }
    bool IsBindPending() const { return m_keyPending != 0; }
    bool IsReleasePending() const { return m_keyReleasing != 0; }
    uintptr_t BoundKey() const { return m_keyBound; }
    uintptr_t PendingKey() const { return m_keyPending; }
    uintptr_t ReleasingKey() const { return m_keyReleasing; }
    // Bound, binding or releasing: the session may still hold this object.
    bool IsInUse() const { return m_keyBound || m_keyPending || m_keyReleasing; }
    // The bound host session (a reference).
    std::shared_ptr<IHostSession> Host() const;
    // The session's trap handler once the script's first trap on it was
    // bound (the script's thread).
    void BindTrapHandler(std::shared_ptr<CTrapHandlerRef> handler);
    const std::shared_ptr<CTrapHandlerRef>& TrapHandler() const { return m_pTrapHandler; }

    // ---- The interpreter thread (IRexxHostSession) ----
    std::string GetSessionName() const override;
    bool IsBound() const override;
    int KvnSendAscii(const std::string& text, int enter) override;
    int KvnSend3270(const std::string& keys) override;
    int KvnSendScan(uint16_t code) override;
    bool KvnLoad(uint16_t* buffer, int offset, int& length) override;
    bool KvnLoadColor(uint16_t* buffer, int offset, int& length) override;
    int KvnCursor() override;
    std::string KvnConsoleType() override;
    long KvnKeyEt() override;
    int KvnScreenWait(long ms) override;
    bool KvnGetLine(std::span<uint16_t> buffer) override;
    std::string KvnGetStatus(int option, int offset, int length) override;
    void KvnScreenSize(int& columns, int& rows) override;
    int KvnSetTrap(const std::u16string& target, int begin, int end, int offset, int length) override;
    int KvnSetTrap2(const RexxTrap2Args& args) override;
    int KvnSetWtor(const std::u16string& target, int begin, int end, int length) override;
    int KvnAsyncWtor(const std::u16string& target, int begin, int end, const std::string& script,
                     int timeoutMs) override;
    // KVN_SEND through this session: true when the keys were posted.
    bool KvnSend(const std::string& keys);
    // A halt ends a screen wait at once; so does a release of the session
    // by the script (the wait then answers -1, as with none selected).
    void CancelWait();

    // The server's start, for KVN_KEY_ET of a session that never had a key.
    static void SetServerStartTime(int64_t seconds);

private:
    // The bound session and its CEmul, as one copy.
    struct Bound {
        std::shared_ptr<IHostSession> host;
        CEmul* emul = nullptr;
    };
    Bound Current() const;
    // Queues key codes for this script's turns at the session.
    bool PostKeys(CEmul& emul, const std::vector<int>& codes);
    // The script, or null once it forgot this session.
    CRexx* Rexx() const;
    // Hands a filled request to the script: the handle, or -1.
    int SetTrap(std::unique_ptr<CTrapRequest> request, uint32_t code, const char* refused);
    bool Load(uint16_t* buffer, int offset, int& length, bool attributes);

    const std::string m_strScriptName;
    mutable std::mutex m_lockRexx; // the script pointer
    CRexx* m_pRexx;

    mutable std::mutex m_lock; // the bound session and its name
    std::shared_ptr<IHostSession> m_pHost;
    std::string m_strSessionName;

    // The script's thread only.
    std::shared_ptr<IHostSession> m_pBinding; // the session of a bind in flight
    std::shared_ptr<IHostSession> m_pNextBind;
    uintptr_t m_keyPending = 0;
    uintptr_t m_keyReleasing = 0;
    std::atomic<uintptr_t> m_keyBound{0};
    std::shared_ptr<CTrapHandlerRef> m_pTrapHandler;

    // The screen event: automatic reset, set for each new screen.
    std::mutex m_lockWait;
    std::condition_variable m_cvWait;
    bool m_bScreen = false;
    uint64_t m_nCancels = 0;
};
