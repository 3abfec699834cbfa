#pragma once
// The logon of a connection that has no user yet, as the connections'
// event loop sees it. The users component implements IPreLogonService and
// installs it while it runs (SetPreLogonService); this folder never
// includes the users component.
//
// Threads: Connect, BeginLogon, RefuseBeforeLogon and the try's Step,
// Advance and Leave run on the loop and never block. A try's password check
// runs elsewhere (it may block in the system's accounts); its outcome comes
// back through PreLogonClient::done, which the loop drops once the
// connection is gone.
#include "basui/comm_handler.h"
#include "platform/clock.h"
#include "svrcom/prelogon/accepted_logon.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CAcpBuf;
namespace kvn {
class LogConnection;
}

// The kind of port a connection came through.
enum class PreLogonPort { Tcpip, Ipc, Telnet };

// What a logon's outcome carries back to the loop: a refusal to write
// (explanations, answer and logon type, now or after the delay), or an
// accepted logon to hand over with the connection.
class PreLogonOutcome {
public:
    PreLogonOutcome() = default;
    ~PreLogonOutcome();
    PreLogonOutcome(PreLogonOutcome&& other) noexcept;
    PreLogonOutcome& operator=(PreLogonOutcome&& other) noexcept;
    PreLogonOutcome(const PreLogonOutcome&) = delete;
    PreLogonOutcome& operator=(const PreLogonOutcome&) = delete;

    uint32_t hAcpLogin = 0;
    uint32_t code = 0; // as the client gets it
    // Client messages (number, parameter) written through the connection's
    // facade before the answer: a refusal's explanations (trace level
    // only), and how a password change at logon went (also before an
    // acceptance is handed over, ahead of the user's answer).
    std::vector<std::pair<uint32_t, std::string>> explanations;
    // ACP_RESPONSE_LOGINCLIENT (owned; released if never taken), null for
    // an acceptance (the user answers it).
    CAcpBuf* answer = nullptr;
    uint32_t logonType = 0; // lParam of ACP_OUTPUT_LOGONTYPE (not for telnet)
    // A failure's answer waits this long after failed logons; the line
    // that says so is written by the loop once the wait is set.
    std::chrono::milliseconds delay{0};
    std::string delayLine;
    std::unique_ptr<CAcceptedLogon> accepted;

    bool IsAccepted() const { return accepted != nullptr; }
    // Takes the answer (the caller owns it).
    CAcpBuf* TakeAnswer() { return std::exchange(answer, nullptr); }
};

// A connection before logon, as the logon service sees it. The loop owns
// and fills it; the service reads it on the loop and, once a try's check
// runs, on a check thread (nothing in it changes after BeginLogon but
// `gone`).
class PreLogonClient {
public:
    virtual ~PreLogonClient() = default;

    uint64_t id = 0; // a serial of the loop, never a pointer
    PreLogonPort kind = PreLogonPort::Tcpip;
    int clientType = 0;     // KV_CLIENT_TYPE_TCPIP, _LOCAL or _TELNET
    std::string sourceKey;  // the known sources' and the throttle's key (svrcom/client_source.h)
    std::string logSource;  // the source for logs and their budgets
    std::string location;   // the connection's location as lines name it
    // The peer's IPv4 address (CDeviceTcpip's value) and its text; none for
    // a pipe.
    std::optional<uint32_t> ipv4;
    std::string ipv4Text;
    std::shared_ptr<kvn::LogConnection> logConnection;
    // Set by the service's Connect (the loop) before any logon begins.
    uint32_t version = 0;
    uint32_t oemCodePage = 0;
    uint32_t ansiCodePage = 0;
    uint32_t lcid = 0;
    bool connectAccepted = false;
    // The users component's (the loop): a file transfer was refused, and the
    // request after it, its pair, is answered nothing.
    bool fileRefusalSent = false;

    // Set by the loop when the connection went (any thread reads it): a try
    // not yet checked is dropped.
    std::atomic<bool> gone{false};

    // From any thread: the try's wait may be over (the loop calls Advance).
    std::function<void()> wake;
    // From any thread: the try's outcome to the loop, dropped once the
    // connection is gone.
    std::function<void(PreLogonOutcome)> done;

    // The connection's facade: what the server's messages post to it (the
    // explanations, 326xx and 32703) goes into the loop's queue for it.
    virtual CCommHandler& Facade() = 0;
};

// One logon try of a connection, driven by the loop.
class IPreLogonTry {
public:
    virtual ~IPreLogonTry() = default;

    enum class Next {
        Refuse,   // answered (its outcome has gone to done) without a check
        Wait,     // not its turn: Advance at `due`, or when woken
        Checking, // its check is under way; the outcome comes through done
    };
    struct Step {
        Next next = Next::Refuse;
        std::optional<kvn::TimePoint> due; // Wait: when to Advance (none: only when woken)
    };

    // The try's first step (once, right after BeginLogon).
    virtual Step First() = 0;
    // On its timer or a wake: its turn may have come.
    virtual Step Advance() = 0;
    // The connection went: the try gives its place back; no outcome follows.
    virtual void Leave() = 0;
};

class IPreLogonService {
public:
    virtual ~IPreLogonService() = default;

    // The answer to ACP_REQUEST_CONNECTCLIENT (the request stays the
    // caller's); sets the client's version, code pages and connectAccepted.
    // Null when no answer could be made.
    virtual CAcpBuf* Connect(PreLogonClient& client, const CAcpBuf& request) = 0;
    // A logon request (ACP_REQUEST_LOGINCLIENT or _LOGINWITHNEWPSW; the
    // message is the service's from here). Never null.
    virtual std::unique_ptr<IPreLogonTry> BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t messageId,
                                                     CAcpBuf* request) = 0;
    // What a user request before logon is answered (null: nothing); the
    // message stays the caller's.
    virtual CAcpBuf* RefuseBeforeLogon(PreLogonClient& client, uint32_t messageId, const CAcpBuf& request) = 0;
};

// The users component installs its service while it runs (null removes it).
// The returned pointer stays valid while the caller holds it.
void SetPreLogonService(std::shared_ptr<IPreLogonService> service);
std::shared_ptr<IPreLogonService> GetPreLogonService();
