#pragma once
// CComponentMgr: a server component's manager, a CBaseMgr whose thread is
// registered as the component's destination of ::PostAcpMessage while the
// manager is enabled. The server manager and every component manager
// (configuration, host sessions, ...) derive from it.
//
// The thread runs on an OS thread of its own, or, for tests, as a manual
// thread that the test drives with runUntilIdle() on its own thread.
#include "basui/base_mgr.h"

#include <memory>
#include <vector>

class CComponentMgr : public CBaseMgr {
public:
    enum class ThreadMode { Own, Manual };

    explicit CComponentMgr(uint32_t destination, ThreadMode mode = ThreadMode::Own);
    ~CComponentMgr() override;

    // The base's Enable; on success the new thread becomes the destination's.
    bool Enable(const CKvnThreadClass& threadClass) override;
    bool Run() override;
    // The base's Disable; the destination no longer has a thread.
    bool Disable() override;

    uint32_t GetDestination() const { return m_nDestination; }
    ThreadMode GetThreadMode() const { return m_mode; }
    // Manual mode: the thread of the last Enable, for the caller to drive;
    // it lives as long as the manager. Null in the other mode.
    CKvnThread* GetManualThread() const;

private:
    bool EnableManual(const CKvnThreadClass& threadClass);

    const uint32_t m_nDestination;
    const ThreadMode m_mode;
    kvn::ThreadId m_registeredThread = 0;
    std::vector<std::unique_ptr<CKvnThread>> m_manualThreads;
};
