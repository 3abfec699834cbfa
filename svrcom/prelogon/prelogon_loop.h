#pragma once
// CPreLogonLoop: one thread serves every connection of one kind of port
// (the client TCP/IP port, the local pipe) from its accept until its logon
// is accepted, on a poller. It owns the listener, the connections by a
// serial id (CPreLogonConnection) and a mailbox other threads post to.
//
// Accept: the same refusals as a listen thread: the server's stop, the
// descriptor reserve, the manager's check at accept, then the gate's
// admission; a shortage of descriptors stops watching the listener for
// CAcceptPause::kPauseMs (a timer). A connection arriving while the server
// stops is refused and the loop ends. A connection whose logon is accepted
// leaves the loop (no longer watched, blocking again) and goes to the
// doors' HandOver. Stop closes every connection (no stranger's end counted)
// and ends Run.
//
// The loop's doors to the rest of the server are an interface, so tests
// drive it with a stand-in of the manager and the logon service.
#include "device/accept_pause.h"
#include "platform/descriptor_limit.h"
#include "platform/poller.h"
#include "svrcom/logon_wait_gate.h"
#include "svrcom/prelogon/prelogon_connection.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/prelogon_machine.h"
#include "svrcom/prelogon/prelogon_service.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

// What the loop asks of the server (the communications manager's side).
class IPreLogonDoors {
public:
    virtual ~IPreLogonDoors() = default;
    virtual bool ServerStopping() = 0;
    // CCommMgr::RefuseAtAccept: true when the connection is closed at once.
    virtual bool RefuseAtAccept(const std::string& source) = 0;
    // The gate's admission: the connection's place, or none (the device is
    // then closed and the refusal told).
    virtual std::unique_ptr<CLogonWaitGate::Place> Admit(CDevice& device) = 0;
    // A connection whose logon was accepted (from the loop's thread).
    virtual void HandOver(std::unique_ptr<CHandOver> handOver) = 0;
    // The logon service, or null while none is installed.
    virtual std::shared_ptr<IPreLogonService> Service() { return GetPreLogonService(); }
};

struct PreLogonLoopConfig {
    PreLogonPort kind = PreLogonPort::Tcpip;
    std::string listenerName;     // "the client port 1035", "the client pipe"
    int logonTimeoutSeconds = 0;  // 0: no time-out
    std::chrono::milliseconds readTimeout{20000};
    size_t sendBound = 8192 * 1024; // bytes waiting to be sent before logon
    int descriptorReserve = 0;
    bool compressionProposed = false;
    // A port whose clients speak no ACP (telnet): each connection's
    // protocol before logon; none for the ACP machine.
    std::function<std::unique_ptr<IPreLogonMachine>(IPreLogonLink&)> machine;
};

class CPreLogonLoop final : private kvn::PollHandler {
public:
    CPreLogonLoop(PreLogonLoopConfig config, std::unique_ptr<kvn::Poller> poller, IPreLogonDoors& doors);
    ~CPreLogonLoop();
    CPreLogonLoop(const CPreLogonLoop&) = delete;
    CPreLogonLoop& operator=(const CPreLogonLoop&) = delete;

    // Before Run: watches the listening device (open, server mode). False
    // when it cannot be watched.
    bool Listen(std::unique_ptr<CDevice> listener);
    // The loop's thread: turns until Stop, then closes everything.
    void Run();
    // One turn of at most bound (a test that drives the loop itself).
    int Turn(std::chrono::milliseconds bound);
    // Any thread: Run closes every connection and returns.
    void Stop();
    // Any thread: a task for the loop's thread; false after the loop went.
    bool Post(CPreLogonMailbox::Task task) { return m_mailbox->Post(std::move(task)); }
    const std::shared_ptr<CPreLogonMailbox>& Mailbox() const { return m_mailbox; }

    // Any thread: connections served now.
    size_t ConnectionCount() const { return m_count.load(); }

    // The loop's thread.
    const PreLogonLoopConfig& Config() const { return m_config; }
    kvn::Poller& Poller() { return *m_poller; }
    IPreLogonDoors& Doors() { return m_doors; }
    CPreLogonConnection* Find(uint64_t id);
    // A connection accepted elsewhere takes the steps after its accept here.
    void Arrived(std::unique_ptr<CDevice> device);
    // A closed connection: removed and deleted after the turn.
    void Gone(uint64_t id);

    static uint64_t TimerToken(uint64_t id, CPreLogonConnection::Timer timer)
    {
        return (id << CPreLogonConnection::kTimerBits) | timer;
    }

private:
    void Ready(uint64_t token, uint32_t events) override;
    void TimerDue(uint64_t token) override;
    void Woken() override;
    void AcceptOne();
    void CloseAll();
    void Bury();
    void StopListening();

    static constexpr uint64_t kListenerToken = 0;
    static constexpr uint64_t kPauseTimerToken = 0; // id 0 is never a connection's

    PreLogonLoopConfig m_config;
    std::unique_ptr<kvn::Poller> m_poller;
    IPreLogonDoors& m_doors;
    std::shared_ptr<CPreLogonMailbox> m_mailbox;
    std::unique_ptr<CDevice> m_listener;
    int m_listenerFd = -1;
    CAcceptPause m_pause;
    kvn::DescriptorReserve m_reserve;
    std::map<uint64_t, std::unique_ptr<CPreLogonConnection>> m_connections;
    std::vector<std::unique_ptr<CPreLogonConnection>> m_gone;
    uint64_t m_lastId = 0;
    std::atomic<size_t> m_count{0};
    std::atomic<bool> m_stop{false};
};
