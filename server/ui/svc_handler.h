#pragma once
// CSvcHandler: the server's side of the link to the service host, in
// service mode only. It lives on the main thread and is driven by the main
// thread's messages; a writer thread (CToSvcThread) writes the server's
// identification and status records to the pipe "KVSVRSVC_PIPE", a reader
// thread (CFromSvcThread) posts the service's records to the main thread.
// It connects as the pipe's client once both threads have started, answers
// the application's start with ACP_SVRAPP_INITNOTIFY and its stop with
// ACP_SVRAPP_SHUTNOTIFY (component 0x20000000). Only a listener running as
// root or as the server's own account is accepted.
#include "server/ui/svc_link.h"

#include <cstdint>
#include <memory>

namespace kvn {
class MessageQueue;
}

// States of the handler.
enum : int {
    SVCHNDLR_STATE_CREATED = 1,
    SVCHNDLR_STATE_ENABLED = 2,
    SVCHNDLR_STATE_RUNNING = 3,
    SVCHNDLR_STATE_DISABLED = 5,
    SVCHNDLR_STATE_ERROR = 6,
};

// States of its two threads.
enum : int {
    SVCTHREAD_STATE_CREATED = 2,
    SVCTHREAD_STATE_RESUMED = 4,
};

class CSvcHandler {
public:
    static constexpr int kConnectAttempts = 4;
    static constexpr uint32_t kConnectRetryMs = 1000;
    static constexpr uint32_t kFastShutdownMs = 3000;

    explicit CSvcHandler(ISvcHandlerOwner& owner);
    // Ends threads still running (a start that failed half-way): the reader
    // is released and the writer told to end; waits a bounded time.
    virtual ~CSvcHandler();

    CSvcHandler(const CSvcHandler&) = delete;
    CSvcHandler& operator=(const CSvcHandler&) = delete;

    virtual bool Init();
    // Creates the writer, then the reader, suspended.
    virtual bool Enable();
    // Resumes the writer, then the reader.
    virtual bool Run();
    // Enable and Run, then the writer's INITSYSTEM; false when the threads
    // could not be started (the caller then answers the start itself).
    virtual bool InitSystem();
    // A thread's start answer; once both have answered, connects, answers
    // the application and releases the reader.
    virtual bool InitNotify(uint32_t threadId, bool result);
    virtual bool Shutdown();
    virtual bool Disable();
    // The link's stop (first call only): no more status records, the writer
    // ends after what is queued, the reader is released. A handler whose
    // threads do not run answers the stop at once.
    virtual bool ShutSystem();
    // A thread's end; once both have ended after the stop, Shutdown.
    virtual bool ShutNotify(uint32_t threadId, bool result);
    virtual bool ShutSystemFromSvcThread();
    virtual bool Detach();
    // Forgets both threads, closes the pipe and answers the stop.
    bool Destroy();

    // Connects to the service's pipe: 4 attempts, the retry delay apart.
    bool ConnectToService();

    // Handlers of the service's records; each frees its record.
    bool ServiceReady(CSvcRecord* record);
    bool ServiceID(CSvcRecord* record);
    bool ServiceStop(CSvcRecord* record);
    bool ServiceForce(CSvcRecord* record);
    bool ServiceStatus(CSvcRecord* record);

    // Sends a status record (status of the server, info) to the service.
    bool ServerStatus(uint32_t status, uint32_t info);

    int GetState() const { return m_nState; }
    bool IsReaderRunning() const { return m_pReader != nullptr; }
    uint32_t GetServiceVersion() const { return m_nServiceVersion; }
    // Tests shorten the wait between connection attempts.
    void SetConnectRetryMs(uint32_t ms) { m_nConnectRetryMs = ms; }

private:
    // Posts a record to the writer; false (logged) when the writer has gone:
    // the caller keeps the record.
    bool PostAcpMessageToSvc(uint32_t id, CSvcRecord* record);
    void EndThreads();

    ISvcHandlerOwner& m_owner;
    std::shared_ptr<CSvcLink> m_pLink;
    // The threads' queues: they delete themselves when they end.
    std::shared_ptr<kvn::MessageQueue> m_pWriter;
    std::shared_ptr<kvn::MessageQueue> m_pReader;
    uint32_t m_dwAnswered = 0;
    int m_nWriterState = 0;
    int m_nReaderState = 0;
    int m_nState = SVCHNDLR_STATE_CREATED;
    bool m_bStop = false;
    uint32_t m_nServiceVersion = 0;
    uint32_t m_nConnectRetryMs = kConnectRetryMs;
};
