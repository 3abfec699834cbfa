#pragma once
// CNotfMgr: the notification component of kvserver (destination 256,
// component id 0x800). It owns the mail assistant (part 1), the voice
// assistant (part 2) and the voice binding; every running script gets its
// mail handler and its voice binding from the assistants, and gives them
// back when it ends or when this component stops. The component stops
// before the REXX component: its stop asks every script for its handler
// and its voice binding and answers (0x800, 1) once all have come back.
//
// Threads: every life-cycle step and every assistant operation runs on the
// manager's thread (CNotfMgrThread); BindVoice is called on scripts'
// interpreter threads.
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CMailAsst;
class CVoice;
class CVoiceAsst;

class CNotfMgr : public CComponentMgr {
public:
    static constexpr uint32_t kPartMail = 1;
    static constexpr uint32_t kPartVoice = 2;
    static constexpr uint32_t kPartsExpected = kPartMail | kPartVoice;

    explicit CNotfMgr(ThreadMode mode = ThreadMode::Own);
    ~CNotfMgr() override;

    // The process's notification manager, or null.
    static CNotfMgr* GetNotfMgr() { return s_pNotfMgr.load(); }
    // Any thread: the voice binding when the voice library is loaded or can
    // be loaded now, else null (also once the component's stop has begun).
    static CVoice* BindVoice();

    // ---- The manager's thread ----
    bool Init() override;
    bool InitSystem() override;
    bool ShutSystem() override;
    bool Shutdown() override;
    bool Disable() override;
    bool InitNotify(uint32_t part, bool success);
    bool ShutNotify(uint32_t part, bool success);

    CMailAsst* GetMailAsst() const { return m_pMailAsst.get(); }
    CVoiceAsst* GetVoiceAsst() const { return m_pVoiceAsst.get(); }
    bool IsInitialized() const { return m_bInitialized; }

private:
    static std::atomic<CNotfMgr*> s_pNotfMgr;
    static std::mutex s_voiceLock;     // the binding, against BindVoice
    static CVoice* s_pVoice;           // under s_voiceLock

    bool m_bInitialized = false;
    bool m_bInitSystem = false;
    bool m_bShutSystem = false;
    bool m_bShutSystemDeferred = false;
    uint32_t m_nPartsInitialized = 0;
    uint32_t m_nPartsShut = 0;
    std::unique_ptr<CMailAsst> m_pMailAsst;
    std::unique_ptr<CVoiceAsst> m_pVoiceAsst;
    CVoice* m_pVoice = nullptr; // the process's binding (CVoice::Instance)
};
