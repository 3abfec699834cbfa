// The logon road of a user: the connect request, the three logon steps, the
// authorization against the configured user and the logon response.
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/kvn_server_profile.h"
#include "config/sys_cfg.h"
#include "device/device_tcpip.h"
#include "log/log_file.h"
#include "log/keyed_line_limiter.h"
#include "log/log_context.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/secret_wipe.h"
#include "platform/thread_id.h"
#include "server/acp_contracts.h"
#include "user/user_threads.h"
#include "server/acp_routing.h"
#include "server/configured_rights.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_tcpip_comm_handler.h"
#include "svrcom/prelogon/accepted_logon.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "user/user_mgr.h"

#include <algorithm>
#include <cstring>

namespace {

// The word "Unknown" replaces whatever ConvertClientType left behind when it reports failure, so a
// caller can print the result without checking it.
std::string ClientTypeText(int type)
{
    std::string text;
    if (!ConvertClientType(type, text))
        text = "Unknown";
    return text;
}

} // namespace

// The state number is used directly as the index, so the names must stay in the numeric order of
// the state constants, starting at 0. A new state needs its name at the matching place, or the
// names after it shift. With thirteen entries, 12 gives "KV_EDITINGSERVERCONFIG", while 13 and -1
// give back the caller's own text.
const char* ClientStateName(int state, const char* unknown)
{
    static const char* const names[] = {"KV_CONNECTNOTREADY",
                                        "KV_CONNECTREADY",
                                        "KV_CONNECTREQUESTED",
                                        "KV_CONNECTRESPONDED",
                                        "KV_LOGINREQUESTED",
                                        "KV_LOGINRESPONDED_NODIALBACK",
                                        "KV_LOGINRESPONDED_DIALBACK",
                                        "KV_LOGINRESPONDED_NOTAUTHORIZED",
                                        "KV_DISCONNECTREQUESTED",
                                        "KV_DISCONNECTED",
                                        "KV_FAILED",
                                        "KV_NOTRESPONDING",
                                        "KV_EDITINGSERVERCONFIG"};
    return state >= 0 && state < static_cast<int>(std::size(names)) ? names[state] : unknown;
}

// Differences are gathered in one byte and judged once after the loop, so there is no early exit
// at the first mismatch. For "abc" and "abd" the last bytes give 0x63 ^ 0x64 = 0x07, diff ends as
// 7 and the answer is false. Two empty texts are equal.
bool ConstantTimeEqual(const std::string& a, const std::string& b)
{
    // Every byte of the longer text is looked at whatever the contents.
    const size_t n = std::max(a.size(), b.size());
    // The length has to count by itself: missing bytes are read as 0 below, so without this "ab"
    // would equal "ab" followed by a zero byte.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // OR-ing keeps a difference once found; a plain assignment would let a later equal pair
        // clear it.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Moves the explanations out of the try. While a logon try is running they are appended to
// m_heldExplanations, which RespondToLoginRequest empties, so the logon steps call this before
// they respond. Outside a running try there is no answer to wait for and they are sent at once.
void CUser::KeepExplanations(CLogonTry& attempt)
{
    // A try's explanations go with its answer, which may wait its delay.
    std::vector<std::pair<uint32_t, std::string>> explanations = attempt.TakeExplanations();
    if (m_bRunningLogonTry)
        m_heldExplanations.insert(m_heldExplanations.end(), explanations.begin(), explanations.end());
    else
        SendExplanations(std::move(explanations));
}

void CUser::SendExplanations(std::vector<std::pair<uint32_t, std::string>> explanations)
{
    // Held over the whole loop, so one batch goes to one handler. Without a handler the
    // explanations are dropped.
    std::lock_guard guard(m_csHandler);
    if (m_pClientCommHandler)
        for (const auto& [number, userId] : explanations)
            ::LogClientMessageEx(m_pClientCommHandler, number, KV_HACP_NOSESSION, userId.c_str());
}

// Gives the source only until the first authorized logon. Login_03 and AcceptLogon set the flag,
// and AwaitNextLogon leaves it set, so a later refusal on the same connection does not bring the
// source back.
std::string CUser::StrangerSource() const
{
    return m_bLoggedOnOnce.load() ? std::string() : m_strSource;
}

// Takes a snapshot for a CLogonTry: later changes to the user do not reach a try already built
// from it. That is why LoginClient and AcceptLogon each build a new one.
CLogonTry::Connection CUser::LogonConnection() const
{
    CLogonTry::Connection connection;
    connection.clientType = m_eClientType;
    connection.hUser = m_hUser;
    connection.logSource = m_strSource;
    connection.logConnection = m_logConnection;
    connection.clientVersion = m_nClientVersion.load();
    connection.connectAccepted = m_bConnectAccepted.load();
    // The address is assigned only when GetClientAddress succeeds; otherwise the field keeps the
    // value it was constructed with.
    uint32_t address = 0;
    if (GetClientAddress(address, connection.addressText))
        connection.address = address;
    return connection;
}

// The id argument is ignored. TakeConfiguredRights works with GetUserID(), so the user must
// already carry the right id when this is called.
const char* CUser::TakeRights(const CUserCfg& users, const std::string&)
{
    return TakeConfiguredRights(users);
}

// Without a users manager the answer is false, so the id does not count as a duplicate.
bool CUser::IsDuplicate(const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::IsDuplicate");
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    // The manager marks the refusal in the same step.
    return mgr && mgr->IsDuplicateUser(userId, this);
}

// ---------------------------------------------------------------------------
// Connect

void CUser::ConnectClient(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::ConnectClient");
    if (!message)
        return;
    ConnectTerms terms;
    CAcpBuf* response = MakeConnectAnswer(*message, m_hUser, terms);
    message->Release();
    m_nClientVersion = terms.version;
    m_nOemCP = terms.oemCodePage;
    m_nACP = terms.ansiCodePage;
    m_dwLCID = terms.lcid;
    if (CClientCommHandler* handler = Handler())
        handler->SetClientAcpVersion(static_cast<int>(terms.version));
    // A posted response belongs to the handler; only one that could not be posted is released
    // here.
    if (response && !PostExtendedToHandler(ACP_RESPONSE_CONNECTCLIENT, response))
        response->Release();
    // An unsupported client still gets its answer above, but it is not marked as accepted, its
    // state does not advance and the other users are not told of it.
    if (!terms.supported)
        return;
    m_bConnectAccepted = true;
    m_eClientState = KV_CONNECTRESPONDED;
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_CONNECTRESPONDED));
}

// ---------------------------------------------------------------------------
// Logon

void CUser::LoginClient(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginClient");
    if (!message)
        return;
    // This points into the message, so the handle, id and password are copied out before the
    // release. A missing password becomes an empty one and is checked like any other.
    const auto* request = static_cast<const CAcpLoginRequest*>(message);
    const uint32_t hAcpLogin = request->hAcp;
    std::string userId = request->GetUserID();
    std::string password = request->GetPassword().value_or(std::string());
    message->Release();
    if (!userId.empty())
        userId = UpperCase(userId);
    // Only a first request may start over: a second one on a connection
    // is refused as redundant and changes nothing.
    const bool first = m_hAcpSesLst == 0;
    // The steps reach the try through m_pLogonTry. The scope is declared after the try and so is
    // destroyed first, while the try still exists.
    CLogonTry attempt(LogonConnection(), *this);
    const TryScope scope(*this, attempt);
    // The upper half of the login handle is passed on as the request handle: 0x00120034 gives
    // 0x0012.
    const bool ok = Login_01(hAcpLogin, static_cast<uint16_t>(hAcpLogin >> 16), userId) &&
                    Login_02(hAcpLogin, userId) && Login_03(hAcpLogin, userId, password);
    // Wiped before anything else is decided, so it happens after a refusal as well as after a
    // logon.
    kvn::WipeSecret(password);
    // The flag was read before Login_01, which sets m_hAcpSesLst; read here, it would be false for
    // a first request too.
    if (!ok && first && m_eClientType == KV_CLIENT_TYPE_TELNET)
        AwaitNextLogon();
}

// Puts the user back to the state after its connect, so that the next logon request on the same
// connection counts as a first one.
void CUser::AwaitNextLogon()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::AwaitNextLogon");
    // A telnet terminal asks for the user id again after a refusal: the
    // user is as it was after its connect, nameless and without rights.
    if (m_eClientState.load() != KV_LOGINRESPONDED_NOTAUTHORIZED || m_bLogoffStarted.load())
        return;
    KVN_LOG(LOG_STATE, "Telnet logon refused. User handle %d waits for the next logon", static_cast<int>(m_hUser));
    // Login_01 takes a non-zero value here as a sign of an earlier request, so without this the
    // next attempt would be refused as redundant.
    m_hAcpSesLst = 0;
    {
        std::lock_guard guard(m_csUserInfo);
        m_UserInfo = CUserInfo();
    }
    // The class count goes back to 0 as well, so a group of the refused id is not reported as
    // removed at the next logon.
    StoreAuthorities(false, false, false, false, false, false, {}, 0);
    if (CUserThread* thread = m_pUserThread.load())
        thread->SetUserID({});
    CAcp::SetUserHandleListEntryUserID(m_hUser, 0, {});
    m_eClientState = KV_CONNECTRESPONDED;
    // The other users drop the entry with the refused id and get the
    // nameless one back.
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_DISCONNECTED));
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(m_hAcpUsrLst, this));
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_CONNECTRESPONDED));
}

// Checks that this is the connection's first request, records it and lets the try judge the
// request before the configuration is looked at. The id is changed to upper case in place, and the
// later steps use that form.
bool CUser::Login_01(uint32_t hAcpLogin, uint16_t requestHandle, std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Login_01");
    if (!userId.empty())
        userId = UpperCase(userId);
    std::string dialback;
    // The key is set again only when Login_02 has found the user. Until then a refusal must not
    // carry the key of an earlier attempt.
    m_strFailedLogonKey.clear();
    if (m_hAcpSesLst != 0) {
        KVN_LOG(LOG_ERROR, "Redundant login request detected");
        m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
        // This refusal tests no password: it costs later logons nothing.
        LeaveLogonLine();
        RefuseRedundantLogon(hAcpLogin);
        return false;
    }
    // From here on a further request on this connection is redundant, even if this one is refused
    // below; only AwaitNextLogon clears the mark.
    m_hAcpSesLst = CAcp::MakeAcpHandle(KV_HACP_APPLICATION, requestHandle);
    KVN_LOG(LOG_STATE,
            "Login request. UserID: %s hUser: %d hServer: 0 ClientType: %s ClientState: %d hAcpLogin: %x "
            "hAcpUsrLst: %x hAcpSesLst: %x",
            userId.c_str(), static_cast<int>(m_hUser), ClientTypeText(m_eClientType).c_str(),
            m_eClientState.load(), hAcpLogin, m_hAcpUsrLst, m_hAcpSesLst.load());
    // An empty result means the request may go on; otherwise it holds the code to answer with.
    const std::optional<uint32_t> refused = m_pLogonTry->CheckRequest(userId);
    if (!refused)
        return true;
    m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
    // Must come before the answer, which takes the held explanations along.
    KeepExplanations(*m_pLogonTry);
    RespondToLoginRequest({}, hAcpLogin, *refused, dialback);
    return false;
}

// Reads the user's rights from the given configuration and stores them. Returns null when the user
// may stay, otherwise a short reason why it may not, which is a literal and needs no freeing.
const char* CUser::TakeConfiguredRights(const CUserCfg& users)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::TakeConfiguredRights");
    const std::string userId = GetUserID();
    ConfiguredRights rights = ReadConfiguredRights(users, userId);
    bool hadGroup = false;
    {
        // Read before StoreAuthorities overwrites the count, since losing a group can only be seen
        // by comparing old and new.
        std::lock_guard guard(m_csRights);
        hadGroup = m_nSessionClasses != 0;
    }
    // Tested in this order, so a removed id is reported as such and not as a lost group. A count
    // going from 2 to 0 gives "group removed"; one that was 0 and stays 0 gives no reason, because
    // the user had no group to lose.
    const char* reason = nullptr;
    if (rights.standing == ConfiguredRights::Standing::Unknown)
        reason = "id removed";
    else if (rights.standing == ConfiguredRights::Standing::Disabled)
        reason = "disabled";
    else if (hadGroup && rights.sessionClassCount == 0)
        reason = "group removed";
    if (reason) {
        // Nothing is left to it, also for what its connection's reader
        // decides before the log-off has run: its keys are refused.
        StoreAuthorities(false, false, false, false, false, true, {}, 0);
        return reason;
    }
    // A user without a group, or with an unknown one, has no authority.
    StoreAuthorities(rights.configAuthority, rights.manageScripts, rights.useScripts, rights.logoffUsers,
                     rights.respondToMessages, rights.readOnly, std::move(rights.sessionClasses),
                     rights.sessionClassCount);
    return nullptr;
}

// Replaces all authorities at once; nothing of the earlier ones is kept. The class list and its
// count change together under m_csRights, so a reader holding that lock sees a matching pair.
void CUser::StoreAuthorities(bool config, bool manage, bool use, bool logoff, bool respond, bool readOnly,
                             std::vector<std::string> classes, int classCount)
{
    m_bConfigAuthority = config;
    m_bManageScripts = manage;
    m_bUseScripts = use;
    m_bLogoffUsers = logoff;
    m_bRespondToMessages = respond;
    // Compares with the old value, so it must come before the assignment. Only the change to
    // read-only drops queued input; a reload that leaves the user read-only does not.
    const bool madeReadOnly = readOnly && !m_bReadOnly;
    m_bReadOnly = readOnly;
    std::lock_guard guard(m_csRights);
    m_listSessionClasses = std::move(classes);
    m_nSessionClasses = classCount;
    // Comes after the flag is stored, so input queued under the earlier rights is dropped when the
    // new ones are already in force.
    if (madeReadOnly && Handler())
        Handler()->DropQueuedInput("its user was made read-only");
}

// Gives the user its id, makes it known to thread, handler and handle list, then finds it in the
// configuration and loads its record and rights. The password is not looked at here.
bool CUser::Login_02(uint32_t hAcpLogin, const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Login_02");
    std::string dialback;
    CUserCfgUse use; // the configuration is not replaced while in use
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Resolved ** CUserThread. User: %s",
            static_cast<int>(kvn::CurrentThreadId()), userId.c_str());
    {
        // The id is stored before it is known to exist, so a refusal below is logged and announced
        // under the id that was asked for.
        std::lock_guard guard(m_csUserInfo);
        m_UserInfo.m_strUserId = userId;
    }
    if (CUserThread* thread = m_pUserThread.load())
        thread->SetUserID(userId);
    // Without a handler there is no connection to answer. The refusal still sets the state and
    // notifies the users manager, and its text goes to ValidateUserManager.
    CClientCommHandler* handler = Handler();
    if (!handler) {
        KVN_LOG(LOG_ERROR, "CClientCommHandler not bound. UserID: %s hUser: %d", userId.c_str(),
                static_cast<int>(m_hUser));
        m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
        RespondToLoginRequest("Client handler not bound", hAcpLogin, KV_NOTAUTHORIZED, dialback);
        return false;
    }
    handler->SetClientUserID(userId);
    CAcp::SetUserHandleListEntryUserID(m_hUser, 0, userId);
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_DISCONNECTED));
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(m_hAcpUsrLst, this));

    const CUserCfg* users = use.Get();
    // The code below dereferences the configuration, so it may be reached only after FindUser has
    // accepted both it and the id.
    if (const std::optional<uint32_t> refused = m_pLogonTry->FindUser(users, userId)) {
        m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
        KeepExplanations(*m_pLogonTry);
        RespondToLoginRequest({}, hAcpLogin, *refused, dialback);
        return false;
    }
    m_strFailedLogonKey = m_pLogonTry->FailedLogonKey();
    {
        // Replaces the whole record, including the bare id stored above, with the configured one.
        std::lock_guard guard(m_csUserInfo);
        m_UserInfo = m_pLogonTry->Info();
    }
    // A new logon: no group of an earlier one counts as removed.
    StoreAuthorities(false, false, false, false, false, false, {}, 0);
    // The class count was just set to 0, so this call cannot give "group removed"; only an unknown
    // or disabled id can give a reason.
    TakeConfiguredRights(*users);

    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_DISCONNECTED));
    // Set after the rights are stored, so a user seen in this state already has the rights of its
    // own configuration entry.
    m_eClientState = KV_LOGINREQUESTED;
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(m_hAcpUsrLst, this));
    // Whether the id is logged on elsewhere is asked only once the password
    // is right (Login_03): a wrong password must not tell who is online.
    return true;
}

// Checks the password, sets the state that belongs to the code and answers. Both authorized codes
// return true, but only the one without dial-back gets the session list, the user list and the log
// line of a completed logon.
bool CUser::Login_03(uint32_t hAcpLogin, const std::string& userId, const std::string& password,
                     bool warnOfFactoryPassword)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Login_03");
    const uint32_t code = m_pLogonTry->CheckPassword(userId, password);
    KeepExplanations(*m_pLogonTry);
    const int h = static_cast<int>(m_hUser);
    std::string dialback;
    // The state must be set before the answer, because RespondToLoginRequest logs it and passes it
    // on to the other users.
    if (code == KV_AUTHORIZED_NODIALBACK)
        m_eClientState = KV_LOGINRESPONDED_NODIALBACK;
    else if (code == KV_AUTHORIZED_DIALBACK)
        m_eClientState = KV_LOGINRESPONDED_DIALBACK;
    else
        m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
    if (code == KV_AUTHORIZED_NODIALBACK || code == KV_AUTHORIZED_DIALBACK)
        m_bLoggedOnOnce = true;
    RespondToLoginRequest({}, hAcpLogin, code, dialback);
    if (code == KV_AUTHORIZED_NODIALBACK) {
        // The state is read again because it is shared and may have changed while the answer was
        // being sent. This is only logged; the lists are still sent.
        if (m_eClientState.load() != KV_LOGINRESPONDED_NODIALBACK)
            KVN_LOG(LOG_ERROR, "User ID %s authorized but invalid client state. User handle: %d", userId.c_str(), h);
        ::PostAcpMessage(
            AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(m_hAcpSesLst.load(), static_cast<IHostSessionUser*>(this)));
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(m_hAcpUsrLst, this));
        if (warnOfFactoryPassword)
            WarnOfFactoryPassword(userId, password);
        KVN_LOG(LOG_PRIORITY, "UserID %s logged on. User handle: %d  ConnectionInfo: %s", userId.c_str(), h,
                m_hszConnectionInfo.c_str());
    }
    return code == KV_AUTHORIZED_NODIALBACK || code == KV_AUTHORIZED_DIALBACK;
}

// Warns only if the administrator logged on with the factory password. The comparison expects the
// id in upper case, as LoginClient and Login_01 make it. A missing profile or an empty factory
// password gives no warning, so an empty password does not match by accident.
void CUser::WarnOfFactoryPassword(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::WarnOfFactoryPassword");
    const CKvnServerProfile* profile = LogonServerProfile();
    const std::string factory = profile ? profile->m_strFactoryAdminPassword : std::string();
    if (userId == "ADMINISTRATOR" && !factory.empty() && ConstantTimeEqual(password, factory))
        SendFactoryPasswordWarning();
}

void CUser::SendFactoryPasswordWarning()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::SendFactoryPasswordWarning");
    KVN_LOG(LOG_WARNING, "Warning: The password for the Administrator user ID should be changed.");
    // Straight to this connection, behind the logon's answer: through the
    // users manager it could come before the answer made the user
    // available, and be dropped.
    std::lock_guard guard(m_csHandler);
    // The lock covers the test and the call, so the handler cannot be exchanged in between by code
    // that takes the same lock. Without a handler only the log line remains.
    if (m_pClientCommHandler)
        ::LogClientMessageEx(m_pClientCommHandler, 32701, KV_HACP_APPLICATION, nullptr);
}

// Finishes a logon that was already checked before this user took it over. It binds the id, loads
// the current record and rights, settles the final code and answers, doing in one pass what the
// Login steps do for a request handled here.
void CUser::AcceptLogon()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::AcceptLogon");
    // Moving the pointer out makes this run once per accepted logon: a second call finds nothing
    // and returns.
    std::unique_ptr<CAcceptedLogon> accepted = std::move(m_pAccepted);
    if (!accepted)
        return;
    // The manager gives the reservation up when it lists the user (or ends
    // it): dropping the logon here must not free the id before that.
    accepted->reserved = false;
    const std::string userId = accepted->userId;
    const int h = static_cast<int>(m_hUser);
    if (CUserThread* thread = m_pUserThread.load())
        thread->SetUserID(userId);
    if (CClientCommHandler* handler = Handler()) {
        // A version of 0 means none is known, so the handler keeps what it has.
        if (m_nClientVersion.load() != 0)
            handler->SetClientAcpVersion(static_cast<int>(m_nClientVersion.load()));
        handler->SetClientUserID(userId);
    }
    JoinUserHandleList();
    // The rights, and the record, of the configuration active now: a reload
    // after the check counts (one coming later reaches this user too).
    uint32_t code = accepted->code;
    {
        CUserCfgUse use;
        CUserInfo info;
        const CUserCfg* users = use.Get();
        // If the id is no longer configured, the earlier record stays and the code alone decides.
        // The id is written into the fresh record so that it keeps the form the logon was accepted
        // with.
        if (users && users->GetUser(users->FindUserById(userId), info)) {
            info.m_strUserId = userId;
            std::lock_guard guard(m_csUserInfo);
            m_UserInfo = std::move(info);
        }
        // Runs inside the block that holds the configuration, so record and rights come from the
        // same one. The block ends before the answer is sent.
        CLogonTry attempt(LogonConnection(), *this);
        code = attempt.RightsAtLogonEnd(userId, code);
    }
    // A terminal cannot be called back: its dial-back is a refusal (the
    // terminal tells why).
    const bool authorized = code == KV_AUTHORIZED_NODIALBACK ||
                            (code == KV_AUTHORIZED_DIALBACK && m_eClientType != KV_CLIENT_TYPE_TELNET);
    // The state follows the decision and not just the code: a dial-back code on a terminal becomes
    // NOTAUTHORIZED, although the code itself is sent unchanged.
    m_eClientState = !authorized                       ? KV_LOGINRESPONDED_NOTAUTHORIZED
                     : code == KV_AUTHORIZED_NODIALBACK ? KV_LOGINRESPONDED_NODIALBACK
                                                        : KV_LOGINRESPONDED_DIALBACK;
    if (authorized)
        m_bLoggedOnOnce = true;
    // From its answer on, the others are told of it.
    m_bAcceptPending = false;
    // The handler is told before the answer is posted, so it already knows that this answer is the
    // last thing to deliver.
    if (!authorized)
        if (CClientCommHandler* handler = Handler())
            handler->EndAfterLogonAnswer();
    std::string dialback;
    // The logon service told the answer it accepted; a changed one is told again.
    RespondToLoginRequest({}, accepted->hAcpLogin, code, dialback, code == accepted->code);
    // A dial-back ends here as well: it has its answer but no lists yet.
    if (code != KV_AUTHORIZED_NODIALBACK)
        return;
    ::PostAcpMessage(
        AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(m_hAcpSesLst.load(), static_cast<IHostSessionUser*>(this)));
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(m_hAcpUsrLst, this));
    // A requested new password takes precedence over the factory password warning: the logon's
    // password is being replaced, so the one in force afterwards is checked instead.
    if (!accepted->newPassword.empty()) {
        // A change of the product's own password, asked with the logon.
        KvnChangePsw(userId, accepted->newPassword);
        // Wiped right after its only use here, and not left until the accepted logon is destroyed.
        accepted->WipeNewPassword();
        WarnOfPasswordInForce(userId, {});
    } else if (accepted->factoryPassword) {
        SendFactoryPasswordWarning();
    }
    KVN_LOG(LOG_PRIORITY, "UserID %s logged on. User handle: %d  ConnectionInfo: %s", userId.c_str(), h,
            m_hszConnectionInfo.c_str());
}

// Fills in the peer's address as a number and as text. Returns false, with both arguments
// untouched, when there is no handler or it is of another kind; a dynamic_cast of a null pointer
// gives null, so no separate test is needed.
bool CUser::GetClientAddress(uint32_t& address, std::string& text) const
{
    std::lock_guard guard(m_csHandler);
    // TCP/IP clients and telnet terminals both know their peer's address.
    if (const auto* tcpip = dynamic_cast<const CClientTcpipCommHandler*>(m_pClientCommHandler)) {
        address = tcpip->GetConnectedIpAddress();
        return tcpip->GetConnectedIpAddress(&text);
    }
    if (const auto* telnet = dynamic_cast<const CClientTelnetCommHandler*>(m_pClientCommHandler)) {
        address = telnet->GetConnectedIpAddress();
        return telnet->GetConnectedIpAddress(&text);
    }
    return false;
}

uint32_t CUser::GetIdleTimeout() const
{
    // The record can be replaced by a logon meanwhile, so the timeout is worked out under its
    // lock.
    std::lock_guard guard(m_csUserInfo);
    return IdleTimeoutOf(m_UserInfo, m_eClientType);
}

// Sends or schedules the one answer to a logon request and tells the users manager the current
// state, which the caller must have set. Returns 1 if the answer was posted or is being held, 0 if
// it could not be created or delivered. The dial-back number is handed back through the reference.
int CUser::RespondToLoginRequest(const std::string& text, uint32_t hAcpLogin, uint32_t code, std::string& dialback,
                                 bool told)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RespondToLoginRequest");
    // A failure's answer waits its delay, its explanations with it; a right
    // password's never does.
    const std::chrono::milliseconds hold = NoteLogonAnswer(code);
    // Emptying the member here keeps explanations of this try from turning up with the next one.
    std::vector<std::pair<uint32_t, std::string>> explanations = std::exchange(m_heldExplanations, {});
    // With no delay they go out now, ahead of the answer. SendExplanations locks the handler
    // itself, so this is done before the lock is taken below.
    if (hold.count() == 0)
        SendExplanations(std::exchange(explanations, {}));
    const uint32_t timeout = GetIdleTimeout();
    const std::string userId = GetUserID();
    // The dial-back number goes only to a client that was let in.
    dialback = code == KV_AUTHORIZED_NODIALBACK || code == KV_AUTHORIZED_DIALBACK ? GetDialbackNumber() : std::string();
    if (!told)
        KVN_LOG(LOG_STATE,
                "Login response. UserID: %s hUser: %d Location: %s ClientState: %s hAcpLogin: %x Code: %d "
                "Dialback: %s Timeout: %d",
                userId.c_str(), static_cast<int>(m_hUser), m_hszConnectionInfo.c_str(),
                ClientStateName(m_eClientState.load(), "UNKNOWN"), hAcpLogin, static_cast<int>(code),
                dialback.c_str(), static_cast<int>(timeout));
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, m_eClientState.load()));
    int result = 0;
    CAcpLoginResponse* response = CAcpLoginResponse::Create(hAcpLogin, code, dialback, timeout, m_hUser);
    if (!response) {
        KVN_LOG(LOG_ERROR, "CAcpLoginResponse creation failed. UserID: %s hUser: %d", userId.c_str(),
                static_cast<int>(m_hUser));
    } else {
        // A unique_lock and not a lock_guard, because the branch for a held answer has to let go
        // of it early.
        std::unique_lock guard(m_csHandler);
        if (!m_pClientCommHandler) {
            KVN_LOG(LOG_ERROR, "CClientCommHandler not bound. UserID: %s hUser: %d", userId.c_str(),
                    static_cast<int>(m_hUser));
            response->Release();
        } else if (hold.count() > 0) {
            // HoldLogonAnswer is called without m_csHandler held. It receives the response and the
            // explanations, so neither is released or sent here.
            guard.unlock();
            HoldLogonAnswer(response, hAcpLogin, hold, std::move(explanations));
            result = 1;
        } else if (m_pClientCommHandler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, response)) {
            result = 1;
            // Posted only after the answer was accepted, and under the same lock, so both go to
            // the same handler. Telnet terminals do not get it.
            if (m_eClientType != KV_CLIENT_TYPE_TELNET)
                m_pClientCommHandler->PostImmediateMessageToHandler(ACP_OUTPUT_LOGONTYPE, hAcpLogin,
                                                                    LogonTypeOfServer());
        } else {
            // A failed post leaves the response with this method, which has to release it.
            response->Release();
        }
    }
    // Most answers carry no text; of the calls here only the one for a missing handler in Login_02
    // does.
    if (!text.empty())
        if (CUserMgr* mgr = CUserMgr::GetUserMgr())
            mgr->ValidateUserManager(text);
    return result;
}
