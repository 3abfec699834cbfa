#pragma once
// CFromServerThread: a server link's reader, the only reader of the link's
// device. It cuts the byte stream into ACP messages (the 24-byte header, then
// the body read in pieces of at most 4096 bytes straight into place), inflates
// bodies once the server compresses, and hands each message to the link's
// PostMessageFromServer. Its end is how the client learns that a connection
// was lost: unless the link is closing it tells the user (the transport's
// lost-link message, or 6105 when the user was being disconnected), and in
// every case it reports to the client manager.
//
// Receiving allocates nothing per message: the receive area (the message,
// then room for an upgrade to grow) and the inflate buffer are made once for
// the thread's life.
#include "basui/kvn_worker_thread.h"

#include <cstdint>
#include <vector>

class CServerCommHandler;

class CFromServerThread : public CKvnWorkerThread {
    KVN_DECLARE_THREAD_CLASS(CFromServerThread)

public:
    static constexpr size_t kAreaSize = 200000;
    static constexpr size_t kMessageRoom = 100000;
    static constexpr size_t kMaxRead = 4096;

    CFromServerThread() = default;

    void SetLink(CServerCommHandler* link) { m_pLink = link; }
    CServerCommHandler* GetLink() const { return m_pLink; }

    // The receive loop; false when the link has no device, else true once
    // the loop has ended.
    virtual bool ReceiveDataFromServer();

    bool DoWork() override;
    bool StopWork() override;

protected:
    int ExitInstance() override;
    virtual const char* ClassName() const { return "CFromServerThread"; }
    // The device reported the connection closed: true when reading goes on
    // (a modem's dial-back was answered), the header starting again. The
    // base ends the loop.
    virtual bool ResumeAfterClose();

private:
    enum class ReadResult { Complete, Lost };
    ReadResult ReadHeader();
    ReadResult ReadBody(uint32_t length);
    void Deliver(uint32_t length);

    CServerCommHandler* m_pLink = nullptr;
    std::vector<uint8_t> m_area;     // the received message, then room to grow
    std::vector<uint8_t> m_inflated; // an inflated image, reused
};
