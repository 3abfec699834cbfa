#pragma once
// CClientTcpipCommHandler: the connection handler of one TCP/IP client. It
// owns the accepted device (deleted with the handler), shows the client's
// dotted address as its location, and stops its reader by cancelling the
// device. Its reader turns TCP keep-alive on for the connection before it
// reads. Compression towards the client is proposed when the server
// profile asks for it (the base decides at CONNECTREADY).
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/to_client_thread.h"

#include <cstdint>
#include <memory>
#include <string>

class CDeviceTcpip;

class CTcpipToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CTcpipToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CTcpipFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CTcpipFromClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CClientTcpipCommHandler : public CClientCommHandler {
public:
    CClientTcpipCommHandler(std::unique_ptr<CDeviceTcpip> device, kvn::Clock& clock = kvn::DefaultClock());
    // A connection whose logon was accepted before it had a handler: it
    // takes what the hand-over carries (CClientCommHandler::TakeHandOver).
    explicit CClientTcpipCommHandler(CHandOver& handOver, kvn::Clock& clock = kvn::DefaultClock());
    ~CClientTcpipCommHandler() override;

    // Cancels the device's blocking calls; true.
    bool ShutSystemFromClientThread() override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

    // The client's IPv4 address as the device keeps it (network order), and
    // its dotted text.
    uint32_t GetConnectedIpAddress() const;
    bool GetConnectedIpAddress(std::string* text) const;

private:
    std::unique_ptr<CDeviceTcpip> m_device;
};
