#pragma once
// CVoiceAsst: the notification component's voice assistant (part 2). It
// keeps the list of scripts bound to voice ("voice handlers" in its log
// lines), binds each starting script, and at the component's stop asks
// every listed script to let it go before it reports its own end.
//
// Everything but CancelBlocking runs on the notification manager's thread.
// The list holds each script's pointer as the key the messages carry, with
// its name copied at its bind: a script that has let the assistant go may
// be gone, so nothing reads through a key that is no longer listed, and
// log lines of unlisted scripts print the key.
#include "host/rexx_console_script.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CRexx;

class CVoiceAsst final : public IRexxBinder {
public:
    CVoiceAsst() = default;
    ~CVoiceAsst() override = default;
    CVoiceAsst(const CVoiceAsst&) = delete;
    CVoiceAsst& operator=(const CVoiceAsst&) = delete;

    uint32_t BinderKind() const override { return KV_VOICE_ASST; }

    bool Init() { return true; }
    bool InitSystem();
    bool ShutSystem();
    bool Shutdown();
    bool Destroy();
    bool InitNotify(uintptr_t who, bool success);
    bool ShutNotify(uint32_t who, bool success);
    bool BindRexx(CRexx* rexx);
    bool DetachRexx(CRexx* rexx);
    bool DetachNotify(CRexx* rexx);
    // rexx null: every listed script.
    bool ShutSystemVoiceHandler(CRexx* rexx);
    bool StartVoiceHandler(CRexx* rexx);
    // A voice operation runs to its own end.
    bool CancelBlocking() { return true; }

    int GetVoiceHandlerCount() const;
    bool IsStarted() const { return m_bStarted.load(); }

private:
    struct Entry {
        CRexx* key;
        std::string name;
    };
    bool AddVoiceHandler(CRexx* rexx);
    // Under the lock: whether the key is listed (and its name).
    bool FindVoiceHandler(CRexx* rexx, std::string* name = nullptr) const;
    bool RemoveVoiceHandler(CRexx* rexx);
    void Refuse(CRexx* rexx, const char* text);

    std::atomic<bool> m_bInitSystem{false};
    std::atomic<bool> m_bShutSystem{false};
    std::atomic<bool> m_bStarted{false};
    bool m_bDestroyed = false;
    mutable std::recursive_mutex m_lock; // the list
    std::vector<Entry> m_handlers;
};
