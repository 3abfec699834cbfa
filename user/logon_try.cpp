// The checks of one logon try: the request, the id in the user
// configuration, the password (or the machine's account), the restrictions,
// the rights at the check's end and the duplicate logon.
#include "user/logon_try.h"

#include "acp/acp.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "config/sys_cfg.h"
#include "user/logon_throttle.h"
#include "user/user_mgr.h"
#include "basui/comm_handler.h"
#include "basui/kvn_server_profile.h"
#include "device/device_tcpip.h"
#include "log/keyed_line_limiter.h"
#include "log/log_context.h"
#include "log/log_file.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/system_accounts.h"
#include "server/configured_rights.h"
#include "server/user_cfg_use.h"
#include "user/user.h"

#include <cstring>

namespace {

// Without a server profile this is false, so AuthorizeUser falls back to the password kept in the
// user configuration.
bool SystemLogonConfigured()
{
    const CKvnServerProfile* profile = LogonServerProfile();
    return profile && profile->m_bServerCallsWindowsLogon;
}

// A logon refusal of the account library: the authorization code, the log
// word and the client message at trace level. A code of 0 here means "known
// account 5, unknown 8, unreadable list 14".
struct LogonRow {
    kvn::AccountStatus status;
    // Codes here are the detailed ones. AuthorizeUser passes them through ForClient before they
    // are answered, so the table need not care about the client's version.
    uint32_t code;
    const char* word;
    uint32_t message;
};

// A marker, not an answer. SystemAccountLogon replaces it after asking IsSystemAccountKnown, so a
// row cannot use this table to ask for a literal code of 0.
constexpr uint32_t kClassifyByAccount = 0;

// Success has no row: SystemAccountLogon handles it before the lookup. A status added here needs
// its own code, or the marker if the code depends on whether the account exists.
constexpr LogonRow kLogonRows[] = {
    {kvn::AccountStatus::AuthError, kClassifyByAccount, "Logon failure", 32619},
    {kvn::AccountStatus::UserUnknown, kClassifyByAccount, "Logon failure", 32619},
    {kvn::AccountStatus::AccountExpired, KV_NOTAUTHORIZED_ACCOUNTDISABLED, "Account disabled", 32608},
    {kvn::AccountStatus::NewPasswordRequired, KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD, "Password must change", 32607},
    {kvn::AccountStatus::PermissionDenied, KV_NOTAUTHORIZED_PRIVILEGE, "Privilege not held", 32617},
};
constexpr LogonRow kLogonOther = {kvn::AccountStatus::OtherError, KV_NOTAUTHORIZED_PASSWORD, "Other error", 32621};
// Chosen directly when no logon was attempted, because the name is invalid or matches several
// accounts. Its status is not used for a lookup.
constexpr LogonRow kLogonBadName = {kvn::AccountStatus::OtherError, KV_NOTAUTHORIZED_ACCOUNTNAME,
                                    "Invalid account name", 32618};

// Returns a reference into tables of static lifetime, so the caller may keep a pointer to the row.
// A status without a row gets kLogonOther, and that includes Success, so test for success first.
const LogonRow& LogonRowOf(kvn::AccountStatus status)
{
    for (const LogonRow& row : kLogonRows)
        if (row.status == status)
            return row;
    return kLogonOther;
}

// Compares numeric addresses, so the configured text is converted on each call. An empty list
// admits nobody.
bool IsAllowedAddress(const CUserInfo& info, uint32_t address)
{
    for (const std::string& allowed : info.m_arrIpAddresses) {
        const uint32_t value = CDeviceTcpip::ConvertIpAddress(allowed);
        // An entry that converts to 0 is skipped, so it cannot match a peer whose address is 0.
        if (value != 0 && value == address)
            return true;
    }
    return false;
}

} // namespace

bool IsAuthorizedLogon(uint32_t code)
{
    return code == KV_AUTHORIZED_NODIALBACK || code == KV_AUTHORIZED_DIALBACK;
}

// The throttle belongs to the users manager, so the pointer is good only while that manager lives.
// Fetch it when needed rather than keeping it.
CLogonThrottle* ServerLogonThrottle()
{
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    return mgr ? &mgr->LogonThrottle() : nullptr;
}

const CKvnServerProfile* LogonServerProfile()
{
    // The cast gives null both when no profile is set and when the profile is of another type, so
    // callers have a single null test to make.
    return dynamic_cast<const CKvnServerProfile*>(s_pProfile);
}

bool LogonTraceLevel()
{
    const CLogFile* log = s_pLogFile;
    // Relaxed order is enough: the level is read on its own and no other data is published through
    // it.
    return log && log->m_nLevel.load(std::memory_order_relaxed) >= LOG_TRACE;
}

uint32_t IdleTimeoutOf(const CUserInfo& info, int clientType)
{
    if (clientType == KV_CLIENT_TYPE_MODEM)
        return info.m_nIdleModemTimeout;
    if (clientType == KV_CLIENT_TYPE_LOCAL)
        return 0;
    // The remaining types, TCP/IP and telnet among them, share this timeout.
    return info.m_nIdleTcpipTimeout;
}

uint32_t LogonTypeOfServer()
{
    return SystemLogonConfigured() ? 1 : 0;
}

void NoteIdPacingBegan(const std::string& userId, const std::string& source)
{
    KVN_TRACE(TRACE_MASK_USER, "NoteIdPacingBegan");
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    if (!mgr)
        return;
    // The limits are taken before the line is formed, so the count and the delay in it come from
    // one reading.
    const CLogonThrottle::Limits limits = mgr->LogonThrottle().GetLimits();
    // The first line of its kind for the id this minute is always written.
    if (FailedLogonLineLimiter().Allow(userId, source, "pacing"))
        KVN_LOG(LOG_WARNING,
                "User %s: %d failed logons within a minute. Its logons from sources not known for it are answered "
                "one at a time, one every %lld s, while that lasts",
                userId.c_str(), limits.failuresBeforePacing, static_cast<long long>(limits.firstDelay.count()));
}

void NoteLogonWait(const std::string& logSource, const std::string& userId, const std::string& source,
                   std::optional<std::chrono::nanoseconds> wait, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "NoteLogonWait");
    // Rounding up keeps a short wait from showing as 0: 1,200,000 ns is written as 2 ms, and
    // 300,000 ns as 1 ms.
    if (wait)
        KVN_LOG_STRANGER(logSource, LOG_INFO, "Logon of user %s (%s) waits %lld ms for its turn. User handle: %d",
                         userId.c_str(), source.c_str(),
                         static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()),
                         static_cast<int>(hUser));
    else
        KVN_LOG_STRANGER(logSource, LOG_INFO,
                         "Logon of user %s (%s) waits for a place among its source's logons. User handle: %d",
                         userId.c_str(), source.c_str(), static_cast<int>(hUser));
}

void NoteRefusedUnchecked(const std::string& userId, const std::string& source)
{
    KVN_TRACE(TRACE_MASK_USER, "NoteRefusedUnchecked");
    // Written within the failed logons' budget of the id, as any failed
    // logon of it.
    if (FailedLogonLineLimiter().Allow(userId, source))
        KVN_LOG(LOG_ERROR,
                "Logon of user %s refused without a password check: %zu of its tries from sources not known for it "
                "wait already. Source: %s",
                userId.c_str(), CLogonIdPacing::kMaxWaiting, source.empty() ? "unknown" : source.c_str());
    // The failure is counted whether or not the line above was within its budget, so dropped lines
    // do not weaken the throttle. When this count is the one that starts the pacing, the pacing
    // line follows.
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    if (mgr && mgr->LogonThrottle().RefusedUnchecked(userId))
        NoteIdPacingBegan(userId, source);
}

// The caller owns the returned buffer and releases it. The terms are filled in before the answer
// is made, so they are set even when null is returned.
CAcpBuf* MakeConnectAnswer(const CAcpBuf& message, uint32_t hUser, ConnectTerms& terms)
{
    KVN_TRACE(TRACE_MASK_USER, "MakeConnectAnswer");
    // The cast is unchecked: the caller must have established that the message is a connect
    // request.
    const auto& request = static_cast<const CAcpConnectRequest&>(message);
    const uint32_t hAcp = request.hAcp;
    terms.version = request.GetClientVersion();
    terms.oemCodePage = request.GetOemCodePage();
    terms.ansiCodePage = request.GetAnsiCodePage();
    terms.lcid = request.GetLcid();
    KVN_LOG(LOG_TRACE, "ConnectClient request. hAcp:   %x ClientVersion: %d", hAcp, static_cast<int>(terms.version));
    KVN_LOG(LOG_TRACE, "ConnectClient request. nOemCP: %d nACP: %d dwLCID: %x", static_cast<int>(terms.oemCodePage),
            static_cast<int>(terms.ansiCodePage), terms.lcid);
    // One decision serves both the answer and the caller: an unsupported version still gets a
    // response, but a refusing one, and supported stays false in the terms.
    terms.supported = CAcp::IsSupportedClient(terms.version);
    std::string motd;
    std::string serverName;
    // Without a registered system configuration the message of the day and the server name go out
    // empty; the connect is not refused for it.
    if (const CSysCfg* sys = CSysCfg::GetRegistered()) {
        motd = sys->m_strMotd;
        serverName = sys->m_strServerName;
    }
    CAcpConnectResponse* response =
        CAcpConnectResponse::Create(hAcp, terms.supported ? ACP_CONNECT_ACCEPTED : ACP_CONNECT_REFUSED, motd,
                                    serverName, CUserMgr::s_nProductVersion.load());
    if (!response)
        KVN_LOG(LOG_ERROR, "CAcpConnectResponse creation failed. hUser: %d", static_cast<int>(hUser));
    return response;
}

// The seat is held by reference and must outlive the try. The connection is the try's own copy, so
// later changes to the caller's data do not reach it.
CLogonTry::CLogonTry(Connection connection, Seat& seat) : m_connection(std::move(connection)), m_seat(seat) {}

// Codes not listed pass unchanged, such as local only, IP address, duplicate id and the authorized
// ones. That is why some callers return those without coming here. Applying it twice does no harm:
// the plain refusal maps to itself. For a wrong password, a version 18 client gets
// KV_NOTAUTHORIZED_PASSWORD and a version 17 client gets KV_NOTAUTHORIZED.
uint32_t CLogonTry::ForClient(uint32_t code) const
{
    if (m_connection.clientVersion >= 18)
        return code;
    switch (code) {
    case KV_NOTAUTHORIZED_PASSWORD:
    case KV_NOTAUTHORIZED_USERID:
    case KV_NOTAUTHORIZED_ACCOUNTDISABLED:
    case KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD:
    case KV_NOTAUTHORIZED_PRIVILEGE:
    case KV_NOTAUTHORIZED_ACCOUNTNAME:
    case KV_NOTAUTHORIZED_LOGONFAILURE:
    case KV_NOTAUTHORIZED_WRONGPASSWORD:
    case KV_NOTAUTHORIZED_PASSWORDEXPIRED:
        return KV_NOTAUTHORIZED;
    default:
        return code;
    }
}

bool CLogonTry::RefusalLinesWanted()
{
    // The first call decides and the answer is kept, so a refusal that writes several lines spends
    // the budget once and has them all written or all dropped. The key is the one held at that
    // moment: still empty before FindUser succeeds, so unknown ids share one budget.
    if (!m_refusalLines)
        m_refusalLines = FailedLogonLineLimiter().Allow(m_failedLogonKey, m_connection.logSource);
    return *m_refusalLines;
}

const char* CLogonTry::RefusalSource() const
{
    // The pointer leads into the try's own string or to a literal, so it is valid while the try
    // lives.
    return m_connection.logSource.empty() ? "unknown" : m_connection.logSource.c_str();
}

void CLogonTry::Explain(uint32_t number, const std::string& userId)
{
    // Nothing is collected below trace level, so a refusal then reaches the client as its code
    // alone.
    if (LogonTraceLevel())
        m_explanations.emplace_back(number, userId);
}

std::optional<uint32_t> CLogonTry::CheckRequest(const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::CheckRequest");
    const int h = static_cast<int>(m_connection.hUser);
    if (!m_connection.connectAccepted) {
        // Without an accepted connect the client's version, code pages and
        // locale are unknown: nothing may be answered but a refusal.
        KVN_LOG_REFUSAL(LOG_ERROR, "Login request without an accepted connect request. hUser: %d", h);
        return KV_NOTAUTHORIZED;
    }
    // Tested after the connect, because ForClient needs the client version that an accepted
    // connect supplied.
    if (userId.empty()) {
        KVN_LOG_REFUSAL(LOG_ERROR, "UserID not defined. User handle: %d", h);
        Explain(32605, userId);
        return ForClient(KV_NOTAUTHORIZED_USERID);
    }
    return std::nullopt;
}

// Must succeed before CheckPassword or AuthorizeUser, which read the password and restrictions
// from m_info. On a refusal m_info and the budget key stay as they were.
std::optional<uint32_t> CLogonTry::FindUser(const CUserCfg* users, const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::FindUser");
    const int h = static_cast<int>(m_connection.hUser);
    // Stays -1 when there is no configuration, so that case is refused exactly like an unknown id.
    int index = -1;
    CUserInfo info;
    if (users) {
        // A password change may be writing the record meanwhile.
        std::lock_guard hold(users->TransferLock());
        // Lookup and copy share one hold of the lock, because the index is good only while the
        // list does not change. The later checks work on the copy and need no lock.
        index = users->FindUserById(userId);
        if (index >= 0)
            users->GetUser(index, info);
    }
    if (index < 0) {
        KVN_LOG_REFUSAL(LOG_ERROR, "UserID not found: %s. User handle: %d", userId.c_str(), h);
        Explain(32605, userId);
        return ForClient(KV_NOTAUTHORIZED_USERID);
    }
    KVN_LOG(LOG_TRACE, "User ID found: %s. User handle: %d", userId.c_str(), h);
    // Set only now, so that the not-found line above is charged to the unknown ids and not to a
    // name a stranger made up.
    m_failedLogonKey = userId;
    m_info = std::move(info);
    // The id as typed (upper-cased) stays the user's id.
    m_info.m_strUserId = userId;
    return std::nullopt;
}

// The order matters: password and restrictions, then the current rights, then the duplicate. Each
// later step runs only if the code is still an authorized one, so a wrong password cannot reveal
// that the id is logged on, and no such try reaches the seat's duplicate check.
uint32_t CLogonTry::CheckPassword(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::CheckPassword");
    uint32_t code = AuthorizeUser(userId, password);
    // Leaves before any further use of the seat or the log, as the seat has stopped.
    if (m_abandoned)
        return code;
    // This can turn a right password into a refusal, for instance when a reload disabled the id
    // during a slow check.
    if (IsAuthorizedLogon(code))
        code = RightsAtLogonEnd(userId, code);
    const int h = static_cast<int>(m_connection.hUser);
    if (IsAuthorizedLogon(code) && m_seat.IsDuplicate(userId)) {
        KVN_LOG_REFUSAL(LOG_ERROR, "User ID duplicate: %s.  User handle: %d", userId.c_str(), h);
        code = KV_NOTAUTHORIZED_DUPLICATEUSERID;
    }
    // From here on the connection's lines are a user's, not a stranger's.
    if (IsAuthorizedLogon(code) && m_connection.logConnection)
        m_connection.logConnection->SetLoggedOn();
    KVN_LOG(LOG_STATE, "User %s (handle %d) authorization code: %d", userId.c_str(), h, static_cast<int>(code));
    // The code is final here; the switch only chooses the lines to write.
    switch (code) {
    case KV_AUTHORIZED_NODIALBACK:
        KVN_LOG(LOG_INFO, "User ID %s authorized. NoDialback required. User handle: %d", userId.c_str(), h);
        break;
    case KV_AUTHORIZED_DIALBACK:
        KVN_LOG(LOG_INFO, "User ID %s authorized. Dialback required. User handle: %d Dialback number: %s",
                userId.c_str(), h, m_info.m_strCallbackPhone.c_str());
        break;
    case KV_NOTAUTHORIZED_IP_ADDRESS:
        KVN_LOG_REFUSAL(LOG_INFO, "User ID %s not authorized. Illegal client IP address. User handle: %d",
                        userId.c_str(), h);
        break;
    case KV_NOTAUTHORIZED_LOCAL_ONLY:
        KVN_LOG_REFUSAL(LOG_INFO, "User ID %s not authorized. Local client restricted. User handle: %d",
                        userId.c_str(), h);
        break;
    case KV_NOTAUTHORIZED_PASSWORD:
        KVN_LOG_REFUSAL(LOG_INFO, "User ID %s not authorized. Invalid password. User handle: %d", userId.c_str(),
                        h);
        break;
    case KV_NOTAUTHORIZED_DUPLICATEUSERID:
        KVN_LOG_REFUSAL(LOG_INFO, "User ID %s not authorized. Duplicate User ID. User handle: %d", userId.c_str(),
                        h);
        break;
    case KV_NOTAUTHORIZED_SERVERNOTSUPPORTED:
        KVN_LOG(LOG_INFO, "User ID %s not authorized. Server not supported. User handle: %d", userId.c_str(), h);
        KVN_LOG(LOG_ERROR, "Unexpected authorization code encountered for User ID %s. User handle: %d",
                userId.c_str(), h);
        break;
    case KV_NOTAUTHORIZED_USERID:
        KVN_LOG_REFUSAL(LOG_INFO, "User ID %s not authorized. Invalid user id. User handle: %d", userId.c_str(),
                        h);
        break;
    default:
        KVN_LOG(LOG_ERROR, "Unexpected authorization code encountered: %d. User ID %s User handle: %d",
                static_cast<int>(code), userId.c_str(), h);
        break;
    }
    return code;
}

uint32_t CLogonTry::RightsAtLogonEnd(const std::string& userId, uint32_t code)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::RightsAtLogonEnd");
    // A reload may have come while the password was checked: the rights are
    // those of the configuration active now.
    const CUserCfgUse use;
    // The use object stays in scope while the seat reads the configuration. A null reason means
    // the id is still admitted and the code, dial-back or not, stands.
    const char* reason = use.Get() ? m_seat.TakeRights(*use.Get(), userId) : nullptr;
    if (!reason)
        return code;
    KVN_LOG_REFUSAL(LOG_ERROR,
                    "User ID %s not authorized: the user configuration no longer admits it (%s). User handle: %d",
                    userId.c_str(), reason, static_cast<int>(m_connection.hUser));
    // The reason is compared by its text, so the wording "disabled" is part of the contract with
    // the seat. Other reasons, such as "id removed" or "group removed", are answered as an unknown
    // id.
    return ForClient(std::strcmp(reason, "disabled") == 0 ? KV_NOTAUTHORIZED_ACCOUNTDISABLED
                                                          : KV_NOTAUTHORIZED_USERID);
}

// Decides who checks the password and then applies the restrictions of the record found by
// FindUser, which therefore must have run. Codes are already mapped for the client's version on
// return.
uint32_t CLogonTry::AuthorizeUser(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::AuthorizeUser");
    // ADMINISTRATOR is checked against the configured password even when the system's accounts
    // check the others, so its logon does not depend on them. The comparison relies on the id
    // being upper-cased.
    if (userId == "ADMINISTRATOR" || !SystemLogonConfigured()) {
        // Comparing in constant time keeps the duration from telling how much of the password was
        // right.
        if (!ConstantTimeEqual(password, m_info.m_strPassword)) {
            KVN_LOG_REFUSAL(LOG_ERROR, "Invalid password entered by %s", userId.c_str());
            Explain(32601, userId);
            return ForClient(KV_NOTAUTHORIZED_PASSWORD);
        }
    } else {
        const uint32_t code = SystemAccountLogon(userId, password);
        // Tested before the code is looked at: the refusal returned here is a placeholder that
        // CheckPassword hands on without logging it.
        if (m_abandoned)
            return KV_NOTAUTHORIZED;
        if (code != KV_AUTHORIZED_NODIALBACK)
            return ForClient(code);
    }
    // A right system password is not enough: disabled, local only, dial-back and address rules
    // still come from the user record.
    return AuthorizeRestrictions(userId, m_info, true);
}

// The first rule that fails decides the code, in the order disabled, local only, dial-back,
// address. The record is a parameter, so a record other than the one in m_info can be tested too.
uint32_t CLogonTry::AuthorizeRestrictions(const std::string& userId, const CUserInfo& info, bool report)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::AuthorizeRestrictions");
    const int type = m_connection.clientType;
    if (!info.m_bEnabled) {
        if (report) {
            KVN_LOG_REFUSAL(LOG_ERROR, "Invalid logon attempt by disabled user %s", userId.c_str());
            Explain(32602, userId);
        }
        return ForClient(KV_NOTAUTHORIZED_ACCOUNTDISABLED);
    }
    // An id with local access only is refused over TCP/IP, telnet and modem alike; over a local
    // connection it goes on.
    if (info.m_bLocalAccessOnly && type != KV_CLIENT_TYPE_LOCAL) {
        if (report) {
            KVN_LOG_REFUSAL(LOG_ERROR, "Invalid remote logon attempt by local user %s", userId.c_str());
            Explain(32603, userId);
        }
        return KV_NOTAUTHORIZED_LOCAL_ONLY;
    }
    // Each path in this block returns, so the address list is not consulted for a modem, which has
    // no IP address to compare.
    if (type == KV_CLIENT_TYPE_MODEM) {
        if (!info.m_bCallbackRequired)
            return KV_AUTHORIZED_NODIALBACK;
        // A dial-back without a number could not be carried out, so the logon is refused rather
        // than let in without it.
        if (info.m_strCallbackPhone.empty()) {
            if (report)
                KVN_LOG(LOG_ERROR,
                        "Dialback is required but no dialback phone number has been configured for user: %s",
                        userId.c_str());
            return KV_NOTAUTHORIZED;
        }
        return KV_AUTHORIZED_DIALBACK;
    }
    // Local connections skip this test. For the other two, a restricted id with an empty address
    // list is refused from everywhere.
    if ((type == KV_CLIENT_TYPE_TCPIP || type == KV_CLIENT_TYPE_TELNET) && info.m_bTcpipRestricted) {
        // A connection that cannot tell its address is not let in.
        if (!m_connection.address || !IsAllowedAddress(info, *m_connection.address)) {
            if (report) {
                KVN_LOG_REFUSAL(LOG_ERROR, "Invalid logon attempt by user %s from non-authorized IP address: %s",
                                userId.c_str(), m_connection.addressText.c_str());
                Explain(32604, userId);
            }
            return KV_NOTAUTHORIZED_IP_ADDRESS;
        }
    }
    return KV_AUTHORIZED_NODIALBACK;
}

// Looks the name up again without a password. Ambiguous counts as known, since at least one
// account fits the name.
int CLogonTry::IsSystemAccountKnown(const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::IsSystemAccountKnown");
    std::string name;
    switch (kvn::ResolveAccountName(CUser::GetSystemAccounts()->Accounts(), userId, name)) {
    case kvn::AccountMatch::Exact:
    case kvn::AccountMatch::IgnoringCase:
    case kvn::AccountMatch::Ambiguous:
        // The format pads the name to 32 characters and cuts a longer one there.
        KVN_LOG(LOG_STATE, "User entry: %-32.32s", name.empty() ? userId.c_str() : name.c_str());
        return 1;
    case kvn::AccountMatch::NotFound:
        return 2;
    case kvn::AccountMatch::Unreadable:
        break;
    }
    KVN_LOG(LOG_ERROR, "Account list could not be read for user %s.", userId.c_str());
    return 3;
}

// Returns KV_AUTHORIZED_NODIALBACK on success, else a detailed code that the caller still has to
// pass through ForClient. Whether a dial-back is due is decided later by AuthorizeRestrictions.
uint32_t CLogonTry::SystemAccountLogon(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonTry::SystemAccountLogon");
    // The shared pointer keeps the accounts object alive through a long call, even if another one
    // is set meanwhile.
    const std::shared_ptr<kvn::ISystemAccounts> accounts = CUser::GetSystemAccounts();
    const LogonRow* row = nullptr;
    long error = 0;
    std::string account;
    kvn::AccountMatch match = kvn::AccountMatch::NotFound;
    // Announced before the name is resolved, because reading the account list may be slow as well.
    // Every path from here reaches AccountsAnswered, also when no logon is attempted.
    m_seat.AccountsAsked();
    const bool valid = kvn::IsValidAccountName(userId);
    if (valid)
        match = kvn::ResolveAccountName(accounts->Accounts(), userId, account);
    std::optional<kvn::AccountResult> result;
    // Nothing the library could answer for is not asked.
    if (valid && match != kvn::AccountMatch::Ambiguous) {
        // With no match, or a list that cannot be read, the id is tried as it stands and the
        // system decides. An exact or case-insensitive match uses the account's own spelling, so
        // OPER1 may log on as oper1.
        if (match != kvn::AccountMatch::Exact && match != kvn::AccountMatch::IgnoringCase)
            account = userId;
        result = accounts->Logon(account, password);
    }
    // Must come before the result is used: once the seat has stopped, even a successful logon is
    // dropped and nothing is logged.
    if (!m_seat.AccountsAnswered()) {
        m_abandoned = true;
        return KV_NOTAUTHORIZED;
    }
    // No result means that the accounts were not asked, so error stays 0 in the line below.
    if (!result) {
        row = &kLogonBadName;
    } else {
        if (result->status == kvn::AccountStatus::Success) {
            KVN_LOG(LOG_TRACE, "System account %s logged on for user %s", account.c_str(), userId.c_str());
            return KV_AUTHORIZED_NODIALBACK;
        }
        row = &LogonRowOf(result->status);
        error = result->systemError;
    }
    uint32_t code = row->code;
    // The system reported a failed logon without saying which part was wrong. For AuthError, a
    // name found in the account list becomes KV_NOTAUTHORIZED_PASSWORD, a missing one
    // KV_NOTAUTHORIZED_USERID, and an unreadable list KV_NOTAUTHORIZED_LOGONFAILURE. The log word
    // and message 32619 stay the same in all three.
    if (code == kClassifyByAccount) {
        switch (IsSystemAccountKnown(userId)) {
        case 1:
            code = KV_NOTAUTHORIZED_PASSWORD;
            break;
        case 2:
            code = KV_NOTAUTHORIZED_USERID;
            break;
        default:
            code = KV_NOTAUTHORIZED_LOGONFAILURE;
            break;
        }
    }
    KVN_LOG_REFUSAL(LOG_ERROR, "LogonUser returned: %s for user %s.  Code: %ld.", row->word, userId.c_str(), error);
    Explain(row->message, userId);
    return code;
}
