#pragma once
// The application manager's listeners: the peer port and the foreign-peer
// port (CPeerListenThread), and the Alert Adapter and Alert Emitter pipes
// (CAppPipeListenThread). Each reports its start bit, opens its device,
// accepts connections one after another and posts each to the manager, and
// reports its end with its bit. The devices are the manager's: it cancels
// them at its stop and deletes them once the thread's end has arrived.
#include "basui/kvn_thread.h"

#include <atomic>
#include <cstdint>

class CDeviceIpc;
class CDeviceTcpip;

class CPeerListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CPeerListenThread)

public:
    CPeerListenThread();

    // Set by the manager before the thread is resumed.
    CDeviceTcpip* m_pDevice = nullptr;
    bool m_bNonZo = false;
    std::atomic<int>* m_pPort = nullptr; // gets the bound port
    // A connection that would leave fewer descriptors free is closed at
    // once (0: none kept).
    int m_nDescriptorReserve = 0;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    uint32_t Bit() const;
};

class CAppPipeListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CAppPipeListenThread)

public:
    CAppPipeListenThread();

    CDeviceIpc* m_pDevice = nullptr;
    uint32_t m_nBit = 0; // the Alert Adapter's or the Alert Emitter's

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
