#pragma once
// The links over each transport and their thread pairs: TCP/IP (link kind
// 3), the local pipe "KvIPC_PIPE" (4) and a direct serial line (2). The
// client manager opens the device, builds the link over it, sets the connect
// binding and the server name, then calls Init and InitSystem.
//
// They differ in how the reader's blocking read is ended and in who closes
// and deletes the device: the TCP/IP link keeps its device for its whole
// life and cancels the reader only while it still knows it; the pipe and
// serial links cancel unconditionally and delete the device in Destroy,
// closing it first in the destructor when it is still held.
#include "clicom/from_server_thread.h"
#include "clicom/server_comm_handler.h"
#include "clicom/to_server_thread.h"

#include <memory>

class CTcpipToServerThread : public CToServerThread {
    KVN_DECLARE_THREAD_CLASS(CTcpipToServerThread)
protected:
    const char* ClassName() const override { return "CTcpipToServerThread"; }
};

class CTcpipFromServerThread : public CFromServerThread {
    KVN_DECLARE_THREAD_CLASS(CTcpipFromServerThread)
protected:
    const char* ClassName() const override { return "CTcpipFromServerThread"; }
};

class CIpcToServerThread : public CToServerThread {
    KVN_DECLARE_THREAD_CLASS(CIpcToServerThread)
protected:
    const char* ClassName() const override { return "CIpcToServerThread"; }
};

class CIpcFromServerThread : public CFromServerThread {
    KVN_DECLARE_THREAD_CLASS(CIpcFromServerThread)
protected:
    const char* ClassName() const override { return "CIpcFromServerThread"; }
};

class CSerialToServerThread : public CToServerThread {
    KVN_DECLARE_THREAD_CLASS(CSerialToServerThread)
protected:
    const char* ClassName() const override { return "CSerialToServerThread"; }
};

class CSerialFromServerThread : public CFromServerThread {
    KVN_DECLARE_THREAD_CLASS(CSerialFromServerThread)
protected:
    const char* ClassName() const override { return "CSerialFromServerThread"; }
};

class CServerTcpipCommHandler : public CServerCommHandler {
public:
    explicit CServerTcpipCommHandler(std::unique_ptr<CDevice> device);
    ~CServerTcpipCommHandler() override;

    // Ends the reader's read while the link still knows its reader; else
    // logs "No pointer to CTcpipFromServerThread" and cancels nothing.
    bool ShutSystemFromServerThread() override;
    const CKvnThreadClass& ToServerThreadClass() const override;
    const CKvnThreadClass& FromServerThreadClass() const override;
};

class CServerIpcCommHandler : public CServerCommHandler {
public:
    explicit CServerIpcCommHandler(std::unique_ptr<CDevice> device);
    ~CServerIpcCommHandler() override;

    bool ShutSystemFromServerThread() override;
    // Deletes the device, then the base Destroy.
    bool Destroy() override;
    const CKvnThreadClass& ToServerThreadClass() const override;
    const CKvnThreadClass& FromServerThreadClass() const override;
};

class CServerSerialCommHandler : public CServerCommHandler {
public:
    explicit CServerSerialCommHandler(std::unique_ptr<CDevice> device);
    ~CServerSerialCommHandler() override;

    bool ShutSystemFromServerThread() override;
    // Deletes the device, then the base Destroy.
    bool Destroy() override;
    const CKvnThreadClass& ToServerThreadClass() const override;
    const CKvnThreadClass& FromServerThreadClass() const override;
};
