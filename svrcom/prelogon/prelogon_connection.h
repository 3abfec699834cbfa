#pragma once
// CPreLogonConnection: one ACP connection (client TCP/IP port or local
// pipe) before its logon, served by its port's event loop
// (prelogon_loop.h). It owns the non-blocking device, what was read and not
// yet taken, what waits to be sent (under the bound of a connection before
// logon), its place among the connections waiting for logon, and its
// timers: the logon time-out, the mid-message read time-out, a refusal's
// held answer and the logon try's wait.
//
// The machine: CONNECTREADY at admission; the first connect request is
// answered by the logon service, later ones dropped; a logon request that
// is overlong is answered with code 0 and the connection closes; one made
// while another waits for its answer, or after an answer, is answered as
// redundant (the connection closes after the fourth); otherwise it begins a
// try of the service, and nothing more is taken until its outcome (reading
// goes on up to one message's worth, so the client's end is seen). A refusal
// writes its explanations, answer and logon type at once or when its delay
// has passed, and reading goes on; an acceptance hands the connection over
// once what waits to be sent is gone, or closes it at the logon time-out
// when the client does not take it.
//
// A port whose clients speak no ACP (telnet) gives each connection a
// machine (prelogon_machine.h) in place of the ACP machine: the connection
// greets, reads and writes for it, runs its logon tries and its one timer,
// and hands it over with its state; a refusal leaves it free to take the
// next logon.
//
// Everything here runs on the loop's thread, except the client's posters
// and facade, which any thread may call: they go through the mailbox.
#include "acp/acp_buf.h"
#include "basui/comm_handler.h"
#include "device/device.h"
#include "platform/poller.h"
#include "svrcom/acp_wire.h"
#include "svrcom/logon_wait_gate.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/prelogon_machine.h"
#include "svrcom/prelogon/prelogon_service.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CAcpBuf;
class CPreLogonLoop;

// The loop's queue for other threads. Tasks posted after the loop went are
// dropped (destroyed on the poster's thread).
class CPreLogonMailbox {
public:
    using Task = std::function<void(CPreLogonLoop&)>;

    // Any thread; false when the loop has gone (the task is dropped).
    bool Post(Task task);
    // On the loop's thread: the loop itself; null on any other thread.
    CPreLogonLoop* LoopOnItsThread() const;

    // The loop's side.
    void Open(CPreLogonLoop& loop, kvn::Poller& poller);
    void SetLoopThread(std::thread::id id);
    void Close();
    std::vector<Task> Take();

private:
    mutable std::mutex m_lock; // guards everything below
    CPreLogonLoop* m_loop = nullptr;
    kvn::Poller* m_poller = nullptr;
    std::thread::id m_loopThread;
    std::vector<Task> m_tasks;
};

// The connection as the logon service sees it, shared with the service's
// tries; what the server's messages post to its facade reaches the
// connection on the loop (or nothing, once it has gone).
class CPreLogonClientState final : public PreLogonClient {
public:
    CPreLogonClientState(std::shared_ptr<CPreLogonMailbox> mailbox, uint64_t connectionId);
    CCommHandler& Facade() override { return m_facade; }

private:
    class FacadeHandler final : public CCommHandler {
    public:
        FacadeHandler(std::shared_ptr<CPreLogonMailbox> mailbox, uint64_t id)
            : m_mailbox(std::move(mailbox)), m_id(id)
        {
        }
        bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override;
        bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;

    private:
        std::shared_ptr<CPreLogonMailbox> m_mailbox;
        uint64_t m_id;
    };
    FacadeHandler m_facade;
};

// The descriptor the poller watches for a TCP/IP or pipe device; -1 for
// any other.
int PollFdOf(const CDevice& device);

class CPreLogonConnection final : private IPreLogonLink {
public:
    // Timers of a connection, as the low bits of their poller tokens.
    enum Timer : uint64_t { LogonTimer = 1, ReadTimer = 2, HeldTimer = 3, TryTimer = 4, PauseTimer = 5, kTimerBits = 3 };
    static constexpr int kRedundantLogonsAnswered = 3;
    // The longest user id or password a logon may carry.
    static constexpr uint32_t kMaxLogonText = 255;
    // Reading stops while more than this waits to be sent.
    static constexpr size_t kOutPause = 64 * 1024;

    CPreLogonConnection(CPreLogonLoop& loop, uint64_t id, std::unique_ptr<CDevice> device,
                        std::unique_ptr<CLogonWaitGate::Place> place, std::shared_ptr<CPreLogonClientState> client);
    ~CPreLogonConnection() override;

    uint64_t Id() const { return m_id; }
    int Fd() const { return m_fd; }
    bool Closed() const { return m_closed; }
    PreLogonClient& Client() override { return *m_client; }
    // Bytes read and not yet taken as a whole message (tests).
    size_t Unread() const { return m_in.size() + m_wire.Partial(); }
    // Bytes waiting to be sent.
    size_t Unsent() const { return m_out.size() - m_outSent; }

    // Admission: non-blocking mode, watched, CONNECTREADY written, the logon
    // time-out started. False when the device could not be watched.
    bool Start(bool compressionProposed, int logonTimeoutSeconds);
    // The poller's events for its descriptor, and one of its timers.
    void Ready(uint32_t events);
    void TimerDue(Timer timer);
    // The try's outcome, or its wake (from the service, through the loop).
    void Outcome(PreLogonOutcome outcome);
    void Wake();
    // What the facade posts (the loop's thread).
    void WriteExtended(uint32_t messageId, CAcpBuf* message);
    void WriteImmediate(uint32_t messageId, uint32_t hAcp, uint32_t lParam);
    // Closes the connection (the loop deletes it after the turn). stopping:
    // the server's stop, no stranger's end is counted.
    void Close(bool stopping = false);
    // The gate's close to make room (posted from another thread).
    void CloseToMakeRoom();
    // Whether the gate may still close it (any thread).
    const std::shared_ptr<std::atomic<bool>>& Closable() const { return m_closable; }

private:
    // IPreLogonLink: what a machine asks.
    void Send(const std::string& bytes) override;
    void ArmPause(std::chrono::milliseconds after) override;
    void CancelPause() override { Cancel(PauseTimer); }
    void BeginLogon(uint32_t messageId, CAcpBuf* request) override;

    void ReadSome();
    void FeedMachine();
    // A logon waits for its outcome or its hand-over: nothing is taken.
    bool Paused() const;
    void TakeMessages();
    bool TakeMessage(std::vector<uint8_t>& image);
    void TakeConnectRequest(std::vector<uint8_t>& image);
    void TakeLogonRequest(const AcpHeader& hdr, std::vector<uint8_t>& image);
    void TakeOtherMessage(const AcpHeader& hdr, std::vector<uint8_t>& image);
    bool RefuseOverlongLogon(const AcpHeader& hdr, const std::vector<uint8_t>& image);
    void RefuseRedundantLogon(uint32_t hAcp);
    void FollowStep(IPreLogonTry::Step step);
    void WriteRefusal(PreLogonOutcome& outcome);
    void HandOver();
    void Queue(const std::vector<uint8_t>& bytes);
    void Flush();
    void UpdateInterest();
    void ArmReadTimer();
    void Arm(Timer timer, kvn::TimePoint due);
    void Cancel(Timer timer);
    const std::string& SourceForLines() const { return m_client->logSource; }

    CPreLogonLoop& m_loop;
    const uint64_t m_id;
    std::unique_ptr<CDevice> m_device;
    int m_fd = -1;
    std::unique_ptr<CLogonWaitGate::Place> m_place;
    std::shared_ptr<CPreLogonClientState> m_client;
    std::shared_ptr<std::atomic<bool>> m_closable = std::make_shared<std::atomic<bool>>(true);
    std::vector<uint8_t> m_in;  // read and not yet given to the wire
    CAcpWire m_wire; // frames what is taken and what is sent; holds the version
    std::vector<uint8_t> m_out; // waiting to be sent from m_outSent on
    size_t m_outSent = 0;
    uint32_t m_interest = 0;
    std::array<kvn::PollTimerId, 6> m_timers{};
    bool m_closed = false;
    bool m_closeWhenSent = false;
    bool m_compress = false;
    bool m_decompress = false;
    bool m_compressionProposed = false;
    std::unique_ptr<IPreLogonMachine> m_machine; // none: the ACP machine
    std::unique_ptr<IPreLogonTry> m_try; // a logon waiting for its outcome
    std::optional<PreLogonOutcome> m_held; // a refusal waiting for its delay
    std::unique_ptr<CAcceptedLogon> m_accepted; // handed over once m_out is sent
    bool m_answered = false;
    uint32_t m_logonType = 0;
    int m_redundant = 0;
    int m_logonTimeoutSeconds = 0;
};
