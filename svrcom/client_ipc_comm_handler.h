#pragma once
// CClientIpcCommHandler: the connection handler of one local-pipe client.
// Its location is "Local"; it owns the accepted pipe device, which Destroy
// deletes, and stops its reader by cancelling the device.
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/to_client_thread.h"

#include <memory>

class CDeviceIpc;

class CIpcToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CIpcToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CIpcFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CIpcFromClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CClientIpcCommHandler : public CClientCommHandler {
public:
    CClientIpcCommHandler(std::unique_ptr<CDeviceIpc> device, kvn::Clock& clock = kvn::DefaultClock());
    // A pipe connection whose logon was accepted before it had a handler.
    explicit CClientIpcCommHandler(CHandOver& handOver, kvn::Clock& clock = kvn::DefaultClock());
    ~CClientIpcCommHandler() override;

    bool ShutSystemFromClientThread() override;
    // Deletes the pipe device (both threads have ended), then the base's.
    bool Destroy() override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

private:
    std::unique_ptr<CDeviceIpc> m_device;
};
