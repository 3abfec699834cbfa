#pragma once
// The links over each transport and their thread pairs: TCP/IP (link kind
// 3), the local pipe "KvIPC_PIPE" (4), a direct serial line (2) and a modem
// (1, over a device that can be called back, device/device_dialback.h). The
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

#include <atomic>
#include <cstdint>
#include <memory>

class CDialBackDevice;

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

// The modem link's writer also runs the dial-back: it asks the server to
// call back, waits for the hang-up, switches the device to answer mode and
// answers the server's call, up to three attempts. It blocks the thread for
// up to three answer waits; what is posted meanwhile waits in its queue.
class CModemToServerThread : public CToServerThread {
    KVN_DECLARE_THREAD_CLASS(CModemToServerThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    static constexpr int kDialBackAttempts = 3;
    void OnDialBackClient(uintptr_t wParam, intptr_t lParam);

protected:
    const char* ClassName() const override { return "CModemToServerThread"; }

private:
    void FailDialBack(CDialBackDevice& device);
};

// The modem link's reader: a connection closed during a dial-back is the
// expected hang-up; it waits for the call to be answered and reads on.
class CModemFromServerThread : public CFromServerThread {
    KVN_DECLARE_THREAD_CLASS(CModemFromServerThread)
protected:
    const char* ClassName() const override { return "CModemFromServerThread"; }
    bool ResumeAfterClose() override;

private:
    uint32_t m_nSeenAnsweredCalls = 0; // the link's count when reading last began again
};

class CServerModemCommHandler : public CServerCommHandler {
public:
    static constexpr uint32_t kDefaultAnswerWaitMs = 60000;

    explicit CServerModemCommHandler(std::unique_ptr<CDialBackDevice> device);
    ~CServerModemCommHandler() override;

    bool ShutSystemFromServerThread() override;
    // Deletes the device, then the base Destroy.
    bool Destroy() override;
    const CKvnThreadClass& ToServerThreadClass() const override;
    const CKvnThreadClass& FromServerThreadClass() const override;

    // How long each dial-back attempt waits for the server's call; set
    // before the dial-back (tests shorten it).
    void SetDialBackAnswerWaitMs(uint32_t ms) { m_nAnswerWaitMs.store(ms); }
    uint32_t GetDialBackAnswerWaitMs() const { return m_nAnswerWaitMs.load(); }
    CDialBackDevice* GetDialBackDevice() const;
    // Calls answered by dial-backs (to-server thread writes, before the mark
    // is cleared): a reader whose read saw the old call end after the new
    // one was answered reads on.
    void CountAnsweredCall() { ++m_nAnsweredCalls; }
    uint32_t GetAnsweredCalls() const { return m_nAnsweredCalls.load(); }

private:
    std::atomic<uint32_t> m_nAnswerWaitMs{kDefaultAnswerWaitMs};
    std::atomic<uint32_t> m_nAnsweredCalls{0};
};
