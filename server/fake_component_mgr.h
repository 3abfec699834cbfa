#pragma once
// CFakeComponentMgr: a component manager for tests of the start and stop
// chain, standing in for a real one. Its own thread is the component's
// destination and answers the server manager's start and stop at once
// (ACP_SVRMGR_INITNOTIFY / ACP_SVRMGR_SHUTNOTIFY with the component id and
// TRUE).
#include "basui/base_mgr.h"

#include <cstdint>
#include <memory>

class CFakeComponentThread;
class CKvnThread;

// The thread of a stand-in manager (one that does not delete itself):
// started and made the destination's target; false when it cannot start.
bool StartStandInThread(CKvnThread& thread, uint32_t destination);
// Forgets the destination's target and ends the thread (waiting up to 5 s).
void EndStandInThread(CKvnThread& thread, uint32_t destination);

class CFakeComponentMgr : public CBaseMgr {
public:
    // kvcid: one KVCID_ value of the start chain other than KVCID_CONFIG.
    explicit CFakeComponentMgr(uint32_t kvcid);
    ~CFakeComponentMgr() override;

    // Starts the thread and makes it the component's destination.
    bool Init() override;

    uint32_t GetKvcid() const { return m_kvcid; }

    // The destination bit of a component id; 0 for an unknown one.
    static uint32_t DestinationOf(uint32_t kvcid);

private:
    const uint32_t m_kvcid;
    const uint32_t m_destination;
    std::unique_ptr<CFakeComponentThread> m_thread;
};
