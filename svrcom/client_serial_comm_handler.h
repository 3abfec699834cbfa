#pragma once
// CClientSerialCommHandler: the connection handler of one caller on a client
// serial line. The line's device is shared with the line's listen thread
// (reference counted: the handler holds a reference from InitSystem to
// Destroy); its location is "COM" and the port number. Its stop keeps the
// line: it cancels only the current read and, while the server runs, wakes
// the listen thread so the line waits for the next caller.
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/to_client_thread.h"

class CDeviceSerial;

class CSerialToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CSerialToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CSerialFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CSerialFromClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CClientSerialCommHandler : public CClientCommHandler {
public:
    explicit CClientSerialCommHandler(CDeviceSerial* device, kvn::Clock& clock = kvn::DefaultClock());
    ~CClientSerialCommHandler() override;

    // Takes the handler's reference on the line, names the location, then
    // the base's start.
    bool InitSystem() override;
    bool ShutSystemFromClientThread() override;
    // Drops the handler's reference on the line, then the base's.
    bool Destroy() override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

private:
    CDeviceSerial* m_pSerial = nullptr;
    bool m_bHoldsDevice = false;
};
