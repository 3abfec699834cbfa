#pragma once
// CMailHandler: the outbound network client of one running REXX script.
// The mail assistant makes one for every script that starts and binds it to
// the script; the script's external functions run its exchanges on the
// script's interpreter thread, each a blocking conversation over a
// kvn::TcpSocket that runs to its end (or to a bound, or a cancel).
//
// Threads: the life-cycle slots run on the notification manager's thread;
// the exchanges on the script's interpreter thread; CancelBlocking on the
// script's message thread. The flags these share are atomics; the socket is
// made and freed only under the handler lock, which CancelBlocking holds
// while it cancels, and only the exchange's own thread closes it.
#include "notf/mail_reply.h"
#include "rexx/rexx_mail_binder.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRexx;

namespace kvn {
class TcpSocket;
}

// The script's side in ShutNotify.
inline constexpr uint32_t KV_REXX_THREAD = 0x1000;

// Default ports of the four services: SMTP, SNPP, time, Message Collector
// (the mail assistant sets the last from the server's collector port).
enum : int { MAIL_PORT_SMTP = 0, MAIL_PORT_SNPP = 1, MAIL_PORT_GMT = 2, MAIL_PORT_MC = 3 };
extern std::array<std::atomic<int>, 4> s_nPortTable;

// Result codes of the exchanges besides 0 and the services' reply codes.
enum : int32_t {
    MAIL_RC_NOT_STARTED = 1, // conditions, cancel, refused argument, buffer
    MAIL_RC_SOCKET = 2,
    MAIL_RC_RESOLVE = 3,
    MAIL_RC_MC_SEND = 4, // a Message Collector text could not be sent
    MAIL_RC_CONNECT = 5,
    MAIL_RC_ADDRESS_TOO_LONG = 10,
    MAIL_RC_SEND = 11,
    MAIL_RC_NO_REPLY = 50,
};

class CMailHandler final : public IRexxMailHandler {
public:
    static constexpr size_t kMaxServerAddress = 512;
    static constexpr size_t kMaxRecipients = 1024;
    static constexpr int kInitialSendBuffer = 8292;

    // The bounds every new handler takes (tests shorten them): the connect,
    // and each reply (a send's whole time counts against the same bound).
    static void SetDefaultBounds(int connectMs, int replyMs);
    void SetBounds(int connectMs, int replyMs);

    // Notification manager's thread. rexx: the owning script (not owned);
    // the handler keeps its name for its log lines.
    explicit CMailHandler(CRexx* rexx);
    ~CMailHandler() override;
    CMailHandler(const CMailHandler&) = delete;
    CMailHandler& operator=(const CMailHandler&) = delete;

    // ---- Life cycle (the notification manager's thread) ----
    bool Init();
    bool InitSystem();
    bool InitNotify(uintptr_t, intptr_t);
    bool BindRexx();
    bool ShutSystem();
    bool DetachRexx(uintptr_t, intptr_t);
    bool DetachMailHandlerNotify(uintptr_t, intptr_t);
    bool ShutNotify(uint32_t component, intptr_t flag);
    bool Shutdown();
    bool Destroy();

    // ---- Any thread ----
    bool CancelBlocking() override;
    void AllowExchanges() override;
    int32_t GetId() const { return m_id; }
    // The key the assistant and the script know the handler by.
    uintptr_t Key() const { return reinterpret_cast<uintptr_t>(static_cast<const IRexxBinder*>(this)); }
    bool IsStarted() const { return m_bStarted.load(); }
    bool IsRexxBound() const { return m_bRexxBound.load(); }
    int GetMailsSucceeded() const { return m_nTotalMailsSucceeded.load(); }
    int GetMailsFailed() const { return m_nTotalMailsFailed.load(); }
    int GetMailsAttempted() const { return m_nTotalMailsAttempted.load(); }
    int32_t GetKvnReturnCode() const { return m_nKvnReturnCode.load(); }
    void DumpState() const;

    // ---- Exchanges (the script's interpreter thread) ----
    int32_t SendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                      const char* subject, const char* data) override;
    int32_t SendRPage(const char* server, const char* pagerId, const char* message) override;
    int32_t GetGmt(const char* server, char* buffer, int size) override;
    int32_t SendMessage(const char* server, const char* text) override;

    // The last reply and its code (the exchange's thread).
    const std::string& GetResponse() const { return m_strResponse; }
    int GetResponseCode() const { return m_nResponseCode; }

private:
    bool TestStateStartMail() const;
    bool TestStateContinueMail() const;
    // The condition text that fails, or null; start or continue list.
    const char* FailedCondition(bool start) const;
    int TestAndAdjustSendBufferSize(size_t need);
    int32_t ConnectService(const char* server);
    int32_t DisconnectService();
    int32_t SendReceive(const char* format, const char* value, bool readReply);
    int32_t ReadString();
    int32_t ErrorFailureHandler(const char* server, int step, int32_t code);
    // What a step's recovery sends before it closes (QUIT; RSET and QUIT).
    void RecoverySend(const char* command, int expected, const char* okText, const char* failText,
                      const char* server);
    void ResetMailHandler();
    // A failed step: logs its own message and runs the failure handling.
    int32_t FailStep(const char* server, int step, int32_t code);
    // One command with its awaited reply (0 when it came, else the code).
    int32_t Command(const char* format, const char* value, int awaited);
    // A command without a value to put in: an empty one, not a null one
    // (which is logged as an error).
    int32_t Command(const char* command, int awaited) { return Command(command, "", awaited); }
    int32_t ParseRecipients(const char* server, const char* list, int step);
    int32_t SmtpDialogue(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                         const char* subject, const char* data);
    int32_t Done(int32_t code);
    int32_t SnppDialogue(const char* server, const char* pagerId, const char* message);
    int32_t GmtExchange(const char* server, char* buffer, int size);

    static std::atomic<int32_t> s_nLastId;
    static std::atomic<int> s_nDefaultConnectMs;
    static std::atomic<int> s_nDefaultReplyMs;

    const int32_t m_id;
    std::atomic<bool> m_bInitSystem{false};
    std::atomic<bool> m_bShutSystem{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bRexxBound{false};
    std::atomic<bool> m_bMessageInProgress{false};
    std::atomic<bool> m_bCancelBlockingInProgress{false};
    std::atomic<bool> m_bBlockingCancelled{false};
    // A cancel that found no exchange running: the next one is refused
    // (the script asked for its handler back just before it began one).
    std::atomic<bool> m_bCancelPending{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_nTotalMailsSucceeded{0};
    std::atomic<int> m_nTotalMailsFailed{0};
    std::atomic<int> m_nTotalMailsAttempted{0};
    std::atomic<int32_t> m_nKvnReturnCode{0};

    // The handler lock: the socket's making, freeing and cancelling.
    mutable std::mutex m_lock;
    // The owning script; written on the notification manager's thread while
    // the script waits for the handler's answers, read by the exchanges.
    std::atomic<CRexx*> m_pRexx;
    const std::string m_strRexxName;

    int m_nSmtpPort;
    int m_nSnppPort;
    int m_nGmtPort;
    int m_nMcPort;
    int m_nDefaultPort = 0;
    int m_nPort = 0;
    std::string m_strHost;
    std::string m_szHost;
    std::atomic<int> m_nConnectMs;
    std::atomic<int> m_nReplyMs;

    // The exchange's thread only (made and freed under m_lock).
    std::unique_ptr<kvn::TcpSocket> m_socket;
    CMailReplyReader m_reply;
    int m_nResponseCode = 0;
    std::string m_strResponse;
    std::vector<char> m_sendBuffer;
};
