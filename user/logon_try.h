#pragma once
// CLogonTry: the checks of one logon try, without a user: the connect's
// standing and the user id, the id in the user configuration, the password
// (constant time, or the machine's account), the restrictions (disabled,
// local only, dial-back, addresses), the rights of the configuration active
// when the check ends, and the duplicate logon (asked only after a right
// password). The try decides codes, writes the lines and collects the
// refusal's explanations; where it runs (its Seat) answers the client.
//
// It runs on one thread at a time: a user's thread (serial and modem
// connections, and every connection that has its user before logon) or a
// check thread of the logon service. Passwords are never logged.
#include "config/user_cfg.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CKvnServerProfile;
class CLogonThrottle;
class CUserCfg;
namespace kvn {
class LogConnection;
}

class CLogonTry {
public:
    // The connection the try is for, as it was when the try began.
    struct Connection {
        int clientType = 0;   // KV_CLIENT_TYPE_*
        uint32_t hUser = 0;   // the user handle its lines and answer name
        std::string logSource; // where it comes from, for lines and their budgets (empty: "unknown")
        std::shared_ptr<kvn::LogConnection> logConnection; // marked logged on by an authorized logon
        uint32_t clientVersion = 0;
        bool connectAccepted = false;
        // The peer's IPv4 address (TCP/IP and telnet), none when it cannot
        // be told; its text for the lines.
        std::optional<uint32_t> address;
        std::string addressText;
    };

    // Where the try runs: what it asks of the user, or of the logon service
    // when there is none yet.
    class Seat {
    public:
        // The id's rights as users grants them now: null when it admits the
        // id, else why not ("id removed", "disabled", "group removed").
        virtual const char* TakeRights(const CUserCfg& users, const std::string& userId) = 0;
        // After a right password: true when the id is logged on elsewhere
        // and that logon counts against this one (the duplicate).
        virtual bool IsDuplicate(const std::string& userId) = 0;
        // Around the system accounts' answer, which may take long: the seat
        // may let its component stop meanwhile. AccountsAnswered false: it
        // stopped; the try ends at once (Abandoned), touching nothing more.
        virtual void AccountsAsked() {}
        virtual bool AccountsAnswered() { return true; }

    protected:
        ~Seat() = default;
    };

    CLogonTry(Connection connection, Seat& seat);
    CLogonTry(const CLogonTry&) = delete;
    CLogonTry& operator=(const CLogonTry&) = delete;

    // The first step: a refusal's code when the connect was not accepted or
    // the id is empty; none to go on. userId is upper-cased.
    std::optional<uint32_t> CheckRequest(const std::string& userId);
    // The id in users (under its transfer lock): a refusal's code when it
    // is not there; none, with Info() its record, to go on.
    std::optional<uint32_t> FindUser(const CUserCfg* users, const std::string& userId);
    // The password, the restrictions, the rights at the check's end and the
    // duplicate: the code of the answer, logged with its lines. An
    // authorized code marks the connection's log context logged on first.
    uint32_t CheckPassword(const std::string& userId, const std::string& password);

    // The parts of CheckPassword, for a logon that changes its password.
    uint32_t AuthorizeUser(const std::string& userId, const std::string& password);
    // The checks after the password (disabled, local only, dial-back,
    // addresses); report false: only the code, nothing logged or kept.
    uint32_t AuthorizeRestrictions(const std::string& userId, const CUserInfo& info, bool report);
    // The code of an authorized logon once its rights are taken again from
    // the configuration active when its password check ended.
    uint32_t RightsAtLogonEnd(const std::string& userId, uint32_t code);
    uint32_t SystemAccountLogon(const std::string& userId, const std::string& password);
    // 1 an account of the machine, 2 none, 3 the accounts cannot be read.
    static int IsSystemAccountKnown(const std::string& userId);

    // The code as a client of this version understands it (before 18 the
    // detailed refusals are plain "not authorized").
    uint32_t ForClient(uint32_t code) const;
    // Whether the lines of this try's refusal are written: one decision per
    // try by the failed logons' budget, under the id tried once users holds
    // it, else under the unknown ids'. KVN_LOG_REFUSAL writes such a line.
    bool RefusalLinesWanted();
    const char* RefusalSource() const;
    // The id users held for this try, once found (the failed logons' key).
    const std::string& FailedLogonKey() const { return m_failedLogonKey; }

    // The refusal's client messages (number, parameter) collected so far
    // (trace level only); they go before the answer.
    std::vector<std::pair<uint32_t, std::string>> TakeExplanations() { return std::exchange(m_explanations, {}); }
    const CUserInfo& Info() const { return m_info; }
    const Connection& GetConnection() const { return m_connection; }
    // Its seat stopped while the system's accounts were asked: the code is
    // a refusal nobody is to be told.
    bool Abandoned() const { return m_abandoned; }

private:
    void Explain(uint32_t number, const std::string& userId);

    Connection m_connection;
    Seat& m_seat;
    CUserInfo m_info;
    std::optional<bool> m_refusalLines;
    std::string m_failedLogonKey;
    std::vector<std::pair<uint32_t, std::string>> m_explanations;
    bool m_abandoned = false;
};

// A line of a refused logon, in a member of CLogonTry: written when the
// scope `trace` would write it and the failed logons' budget takes the
// logon. The line names where the logon came from after the text.
#define KVN_LOG_REFUSAL(level, format, ...)                                                          \
    do {                                                                                             \
        if (trace.Enabled(level) && RefusalLinesWanted())                                            \
            trace.LogDecided(__LINE__, (level), format " Source: %s", __VA_ARGS__, RefusalSource()); \
    } while (0)

// The server log writes trace lines (level TRACE or STATE).
bool LogonTraceLevel();
// A code that lets the logon go on (with the dial-back or without).
bool IsAuthorizedLogon(uint32_t code);
// The users manager's throttle of logon tries; null without the manager.
CLogonThrottle* ServerLogonThrottle();
// The server profile a logon reads; null without one.
const CKvnServerProfile* LogonServerProfile();
// The idle timeout a logon's answer gives a client of this type with the
// record info (minutes; 0 for a pipe).
uint32_t IdleTimeoutOf(const CUserInfo& info, int clientType);
// lParam of ACP_OUTPUT_LOGONTYPE: 1 when passwords are checked by the
// system's accounts, else 0.
uint32_t LogonTypeOfServer();
// The line that userId's logons are now paced (within its failed logons'
// budget; source: the refused try's source for logs).
void NoteIdPacingBegan(const std::string& userId, const std::string& source);

// The line of a try that waits before its check: for its id's turn (wait:
// the time until it is due) or, without one, for a place among its
// source's checks (within the stranger lines' budget of logSource).
void NoteLogonWait(const std::string& logSource, const std::string& userId, const std::string& source,
                   std::optional<std::chrono::nanoseconds> wait, uint32_t hUser);
// A try of a paced id beyond its waiting tries, refused without a check:
// its line (within the id's failed logons' budget) and its count as a
// failure of the id. source: the try's source for logs.
void NoteRefusedUnchecked(const std::string& userId, const std::string& source);

// A system account's password changed at logon or by a script: its code
// (0 done, 11 empty, 16, 17, 20, 30: the system's refusals), the client
// messages that tell a logon how it went (number, parameter), and the text
// of a logon's refusal when it was not changed (empty when it was). The
// passwords are wiped; neither is logged.
struct SystemPasswordChange {
    uint32_t code = 0;
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::string refusal;
};
SystemPasswordChange ChangeSystemPassword(std::string userId, std::string oldPassword, std::string newPassword);

// What a connect request set, and its answer.
struct ConnectTerms {
    uint32_t version = 0;
    uint32_t oemCodePage = 0;
    uint32_t ansiCodePage = 0;
    uint32_t lcid = 0;
    bool supported = false; // the client's version is served: the connect is accepted
};
class CAcpBuf;
// The answer to a connect request (ACP_RESPONSE_CONNECTCLIENT; null when it
// could not be made, logged with hUser), its terms in terms. The request
// stays the caller's.
CAcpBuf* MakeConnectAnswer(const CAcpBuf& request, uint32_t hUser, ConnectTerms& terms);
