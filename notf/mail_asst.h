#pragma once
// CMailAsst: the notification component's mail assistant. It makes one
// CMailHandler for every script that starts and binds it to the script,
// keeps the handlers under its lock, and at the component's stop asks every
// handler's script for it back before it reports its own end (part 1).
//
// Everything runs on the notification manager's thread. Handlers and
// scripts arrive as the values the messages carry: a handler is looked up
// in the list by that value before anything reads through it, and a
// script's pointer is used only while the script waits for this
// assistant's answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CMailHandler;
class CRexx;

class CMailAsst {
public:
    CMailAsst();
    ~CMailAsst();
    CMailAsst(const CMailAsst&) = delete;
    CMailAsst& operator=(const CMailAsst&) = delete;

    // Whether the process's mail assistant finished its start (any thread).
    static bool IsAssistantStarted() { return s_bStarted.load(); }

    bool Init() { return true; }
    bool InitSystem();
    bool ShutSystem();
    bool Shutdown();
    bool Destroy();
    // who: 1 the assistant, else a handler's key.
    bool InitNotify(uintptr_t who, bool success);
    // handler: a handler's key or 0.
    bool ShutNotify(uintptr_t handler, bool success);
    bool ShutSystemMailHandler(uintptr_t handler);
    bool BindRexx(CRexx* rexx);
    bool MailHndlrDetachRexx(uintptr_t handler, CRexx* rexx);
    bool MailHndlrDetachNotify(uintptr_t handler, CRexx* rexx);

    int GetHandlerCount() const;
    bool IsStarted() const { return m_bStarted.load(); }
    bool IsShuttingDown() const { return m_bShutSystem.load(); }

private:
    bool StartMailHandler(CRexx* rexx);
    bool AddMailHandler(std::unique_ptr<CMailHandler>& handler);
    // Under the lock: the listed handler with the key, or null.
    CMailHandler* FindMailHandler(uintptr_t key) const;
    // handler 0: every handler.
    void DestroyMailHandler(uintptr_t handler);
    void Refuse(CRexx* rexx, const char* text);

    static std::atomic<bool> s_bStarted;

    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bInitSystem{false};
    std::atomic<bool> m_bShutSystem{false};
    bool m_bDestroyed = false;
    mutable std::recursive_mutex m_lock; // the handler list
    std::vector<std::unique_ptr<CMailHandler>> m_handlers;
};
