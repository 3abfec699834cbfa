// Logon tries of connections that have no user yet: their turn on the
// loop, their check on the pool, their outcome to the loop.
#include "user/logon_service.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_logon.h"
#include "basui/kvn_server_profile.h"
#include "log/log_context.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/secret_wipe.h"
#include "server/configured_rights.h"
#include "server/server_messages.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/known_sources.h"
#include "user/logon_try.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>

namespace {

void Wipe(std::string& text)
{
    kvn::WipeSecret(text);
}

// One logon try: shared by the loop's handle and the check queued for it.
class CPendingLogon final : public CLogonTry::Seat, public std::enable_shared_from_this<CPendingLogon> {
public:
    CPendingLogon(std::shared_ptr<PreLogonClient> client, uint32_t messageId, CAcpBuf* request,
                  std::weak_ptr<CLogonCheckPool> pool, std::shared_ptr<CLogonCheckGate> gate)
        : m_client(std::move(client)), m_messageId(messageId), m_pool(std::move(pool)), m_gate(std::move(gate)),
          m_hUser(ReserveUserHandle())
    {
        if (!request)
            return;
        m_hAcpLogin = request->hAcp;
        if (messageId == ACP_REQUEST_LOGINWITHNEWPSW) {
            const auto* change = static_cast<const CAcpLoginPswRequest*>(request);
            m_userId = change->GetUserID();
            m_password = change->GetPassword().value_or(std::string());
            m_newPassword = change->GetNewPassword().value_or(std::string());
        } else {
            const auto* logon = static_cast<const CAcpLoginRequest*>(request);
            m_userId = logon->GetUserID();
            m_password = logon->GetPassword().value_or(std::string());
        }
        // The request's passwords stay nowhere but here.
        const std::span<uint8_t> body = request->Body();
        kvn::WipeSecret(body.data(), body.size());
        request->Release();
        if (!m_userId.empty())
            m_userId = UpperCase(m_userId);
    }

    ~CPendingLogon()
    {
        Wipe(m_password);
        Wipe(m_newPassword);
        LeaveLine();
    }

    IPreLogonTry::Step First();
    IPreLogonTry::Step Advance();
    void Leave();
    // On a check thread.
    void Check();

private:
    const char* TakeRights(const CUserCfg& users, const std::string& userId) override;
    bool IsDuplicate(const std::string& userId) override;
    void AccountsAsked() override;
    bool AccountsAnswered() override;
    // Check's work inside the gate; it may leave it (m_inGate).
    void CheckInGate();
    // Finish with a code the check reached, unless it was abandoned.
    void FinishChecked(CLogonTry& attempt, uint32_t code);

    IPreLogonTry::Step FromThrottle(const CLogonThrottle::Step& step);
    IPreLogonTry::Step StartCheck();
    IPreLogonTry::Step RefuseUnchecked();
    // The try's answer: to the throttle, then to the loop.
    void Finish(CLogonTry& attempt, uint32_t code);
    // Gives the try's place in the throttle back (through the gate; Held:
    // inside it).
    void LeaveLine();
    void LeaveLineHeld();
    CLogonTry::Connection ConnectionOf() const;

    const std::shared_ptr<PreLogonClient> m_client;
    const uint32_t m_messageId;
    const std::weak_ptr<CLogonCheckPool> m_pool;
    // Held while the try works on the users component: once the users
    // manager stopped, it touches nothing of it.
    const std::shared_ptr<CLogonCheckGate> m_gate;
    bool m_inGate = false; // the check's thread
    const uint32_t m_hUser;
    uint32_t m_hAcpLogin = 0;
    std::string m_userId;
    std::string m_password;
    std::string m_newPassword;
    CLogonThrottle::Keys m_keys;
    bool m_checking = false; // the loop: the check was queued
    bool m_systemChanged = false; // the check's thread: the machine account's password was changed
    bool m_reserved = false; // the check's thread
    bool m_hadGroup = false; // the check's thread: the id's group was configured when the check began
    // Client messages before the try's own explanations (the check's thread).
    std::vector<std::pair<uint32_t, std::string>> m_firstExplanations;
    std::mutex m_lock;       // the two below
    std::optional<CLogonThrottle::Ticket> m_ticket;
    bool m_left = false;
};

CLogonTry::Connection CPendingLogon::ConnectionOf() const
{
    CLogonTry::Connection connection;
    connection.clientType = m_client->clientType;
    connection.hUser = m_hUser;
    connection.logSource = m_client->logSource;
    connection.logConnection = m_client->logConnection;
    connection.clientVersion = m_client->version;
    connection.connectAccepted = m_client->connectAccepted;
    connection.address = m_client->ipv4;
    connection.addressText = m_client->ipv4Text;
    return connection;
}

IPreLogonTry::Step CPendingLogon::First()
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::BeginLogon");
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    if (!mgr)
        return StartCheck();
    CLogonThrottle* throttle = &mgr->LogonThrottle();
    const kvn::TimePoint now = mgr->Clock().now();
    m_keys.userId = m_userId;
    m_keys.source = m_client->sourceKey;
    if (const std::shared_ptr<CKnownSources> known = ServerKnownSources())
        m_keys.knownForId = known->IsKnownFor(m_keys.source, m_keys.userId);
    const std::weak_ptr<PreLogonClient> client = m_client;
    const CLogonThrottle::Step step = throttle->Join(m_keys, [client](kvn::TimePoint) {
        const std::shared_ptr<PreLogonClient> c = client.lock();
        if (!c || c->gone.load() || !c->wake)
            return false;
        c->wake();
        return true;
    });
    {
        std::lock_guard guard(m_lock);
        m_ticket = step.ticket;
    }
    const IPreLogonTry::Step next = FromThrottle(step);
    if (next.next == IPreLogonTry::Next::Wait)
        NoteLogonWait(m_client->logSource, m_keys.userId, m_keys.source,
                      step.due ? std::optional<std::chrono::nanoseconds>(*step.due - now) : std::nullopt, m_hUser);
    return next;
}

IPreLogonTry::Step CPendingLogon::Advance()
{
    CLogonThrottle* throttle = ServerLogonThrottle();
    std::optional<CLogonThrottle::Ticket> ticket;
    {
        std::lock_guard guard(m_lock);
        ticket = m_ticket;
    }
    // A wake that comes once the check is under way changes nothing.
    if (m_checking || !throttle || !ticket)
        return {IPreLogonTry::Next::Checking, std::nullopt};
    return FromThrottle(throttle->Advance(*ticket));
}

IPreLogonTry::Step CPendingLogon::FromThrottle(const CLogonThrottle::Step& step)
{
    switch (step.next) {
    case CLogonThrottle::Next::Refuse:
        return RefuseUnchecked();
    case CLogonThrottle::Next::Wait:
        return {IPreLogonTry::Next::Wait, step.due};
    case CLogonThrottle::Next::Check:
        break;
    }
    return StartCheck();
}

IPreLogonTry::Step CPendingLogon::StartCheck()
{
    m_checking = true;
    bool known = false;
    if (const std::shared_ptr<CKnownSources> sources = ServerKnownSources())
        known = sources->IsKnown(m_client->sourceKey);
    const std::shared_ptr<CPendingLogon> self = shared_from_this();
    const std::shared_ptr<CLogonCheckPool> pool = m_pool.lock();
    if (pool && pool->Submit([self] { self->Check(); }, known))
        return {IPreLogonTry::Next::Checking, std::nullopt};
    // The users component is ending: the try is answered, not left waiting.
    CLogonTry attempt(ConnectionOf(), *this);
    Finish(attempt, KV_NOTAUTHORIZED);
    return {IPreLogonTry::Next::Refuse, std::nullopt};
}

IPreLogonTry::Step CPendingLogon::RefuseUnchecked()
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::RefuseUnchecked");
    {
        std::lock_guard guard(m_lock);
        m_ticket.reset();
    }
    NoteRefusedUnchecked(m_keys.userId, m_client->logSource);
    CLogonTry attempt(ConnectionOf(), *this);
    Finish(attempt, KV_NOTAUTHORIZED);
    return {IPreLogonTry::Next::Refuse, std::nullopt};
}

void CPendingLogon::Leave()
{
    {
        std::lock_guard guard(m_lock);
        m_left = true;
    }
    // A try whose check is queued or under way keeps its place: the check
    // gives it back if it never runs, and a check that ran is answered to
    // the throttle, so a guess is counted even when its connection went.
    if (!m_checking)
        LeaveLine();
}

void CPendingLogon::LeaveLine()
{
    if (!m_gate->Enter())
        return;
    LeaveLineHeld();
    m_gate->Leave();
}

void CPendingLogon::LeaveLineHeld()
{
    std::optional<CLogonThrottle::Ticket> ticket;
    {
        std::lock_guard guard(m_lock);
        ticket = std::exchange(m_ticket, std::nullopt);
    }
    if (!ticket)
        return;
    if (CLogonThrottle* throttle = ServerLogonThrottle())
        throttle->Leave(*ticket);
}

const char* CPendingLogon::TakeRights(const CUserCfg& users, const std::string& userId)
{
    const ConfiguredRights rights = ReadConfiguredRights(users, userId);
    if (rights.standing == ConfiguredRights::Standing::Unknown)
        return "id removed";
    if (rights.standing == ConfiguredRights::Standing::Disabled)
        return "disabled";
    if (m_hadGroup && rights.sessionClassCount == 0)
        return "group removed";
    return nullptr;
}

bool CPendingLogon::IsDuplicate(const std::string& userId)
{
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    if (!mgr)
        return false;
    m_reserved = mgr->ReserveLogon(userId, m_client->location, m_client->clientType, m_hUser);
    return !m_reserved;
}

void CPendingLogon::AccountsAsked()
{
    if (std::exchange(m_inGate, false))
        m_gate->Leave();
}

bool CPendingLogon::AccountsAnswered()
{
    m_inGate = m_gate->Enter();
    return m_inGate;
}

void CPendingLogon::FinishChecked(CLogonTry& attempt, uint32_t code)
{
    if (!attempt.Abandoned())
        Finish(attempt, code);
}

void CPendingLogon::Check()
{
    // The users manager stopped: nothing of it is touched, nobody answered.
    if (!m_gate->Enter())
        return;
    m_inGate = true;
    CheckInGate();
    if (std::exchange(m_inGate, false))
        m_gate->Leave();
}

void CPendingLogon::CheckInGate()
{
    const kvn::LogConnectionScope scope(m_client->logConnection);
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::Check");
    bool left = false;
    {
        std::lock_guard guard(m_lock);
        // Its connection went while it waited for a thread: it is not run.
        left = m_left = m_left || m_client->gone.load();
    }
    if (left) {
        LeaveLineHeld();
        return;
    }
    CLogonTry attempt(ConnectionOf(), *this);
    const int h = static_cast<int>(m_hUser);
    std::string type;
    if (!ConvertClientType(m_client->clientType, type))
        type = "Unknown";
    KVN_LOG(LOG_STATE,
            "Login request. UserID: %s hUser: %d hServer: 0 ClientType: %s ClientState: %d hAcpLogin: %x "
            "hAcpUsrLst: %x hAcpSesLst: %x",
            m_userId.c_str(), h, type.c_str(), m_client->connectAccepted ? KV_CONNECTRESPONDED : 0, m_hAcpLogin, 0u,
            CAcp::MakeAcpHandle(KV_HACP_APPLICATION, static_cast<uint16_t>(m_hAcpLogin >> 16)));
    const CKvnServerProfile* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    const bool change = m_messageId == ACP_REQUEST_LOGINWITHNEWPSW;
    if (change && profile && !profile->m_bAllowLogonChangePassword) {
        KVN_LOG(LOG_ERROR, "%s", "User password change not allowed due profile setting");
        // Told whatever the log level, as on the user's own road.
        m_firstExplanations.emplace_back(32703, m_userId);
        Finish(attempt, KV_NOTAUTHORIZED);
        return;
    }
    if (const std::optional<uint32_t> refused = attempt.CheckRequest(m_userId)) {
        Finish(attempt, *refused);
        return;
    }
    {
        const CUserCfgUse use;
        if (const std::optional<uint32_t> refused = attempt.FindUser(use.Get(), m_userId)) {
            Finish(attempt, *refused);
            return;
        }
        // A group a reload removes before the check ends takes the logon
        // with it, as a logged-on user's goes.
        m_hadGroup = ReadConfiguredRights(*use.Get(), m_userId).sessionClassCount != 0;
    }
    if (change && m_userId != "ADMINISTRATOR" && profile && profile->m_bServerCallsWindowsLogon) {
        // The product's own checks come first: a caller they refuse changes
        // nothing, and is refused by the ordinary road (password first).
        if (!IsAuthorizedLogon(attempt.AuthorizeRestrictions(m_userId, attempt.Info(), false))) {
            FinishChecked(attempt, attempt.CheckPassword(m_userId, m_password));
            return;
        }
        AccountsAsked();
        SystemPasswordChange changed = ChangeSystemPassword(m_userId, m_password, m_newPassword);
        if (!AccountsAnswered())
            return;
        m_firstExplanations = std::move(changed.messages);
        if (!changed.refusal.empty()) {
            Finish(attempt, KV_NOTAUTHORIZED);
            return;
        }
        // The account's password is the new one from here; the product has
        // none of its own to change.
        m_systemChanged = true;
        FinishChecked(attempt, attempt.CheckPassword(m_userId, m_newPassword));
        return;
    }
    FinishChecked(attempt, attempt.CheckPassword(m_userId, m_password));
}

void CPendingLogon::Finish(CLogonTry& attempt, uint32_t code)
{
    // A right password's code; a terminal cannot be called back, so its
    // dial-back is a refusal (the terminal tells why) and frees the id.
    const bool right = IsAuthorizedLogon(code);
    const bool authorized =
        code == KV_AUTHORIZED_NODIALBACK || (right && m_client->kind != PreLogonPort::Telnet);
    if (!authorized && m_reserved) {
        if (CUserMgr* mgr = CUserMgr::GetUserMgr())
            mgr->ReleaseLogon(m_hUser);
        m_reserved = false;
    }
    PreLogonOutcome outcome;
    outcome.hAcpLogin = m_hAcpLogin;
    outcome.code = code;
    std::optional<CLogonThrottle::Ticket> ticket;
    {
        std::lock_guard guard(m_lock);
        ticket = std::exchange(m_ticket, std::nullopt);
    }
    if (CLogonThrottle* throttle = ServerLogonThrottle(); throttle && ticket) {
        const CLogonThrottle::Outcome answered =
            throttle->Answered(*ticket, right, !attempt.FailedLogonKey().empty());
        outcome.delay = answered.delay;
        if (answered.pacingBegan)
            NoteIdPacingBegan(m_keys.userId, m_client->logSource);
    }
    outcome.explanations = std::exchange(m_firstExplanations, {});
    for (auto& explanation : attempt.TakeExplanations())
        outcome.explanations.push_back(std::move(explanation));
    outcome.logonType = LogonTypeOfServer();
    const uint32_t timeout = IdleTimeoutOf(attempt.Info(), m_client->clientType);
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::Finish");
    KVN_LOG(LOG_STATE,
            "Login response. UserID: %s hUser: %d Location: %s ClientState: %s hAcpLogin: %x Code: %d "
            "Dialback: %s Timeout: %d",
            m_userId.c_str(), static_cast<int>(m_hUser), m_client->location.c_str(),
            ClientStateName(authorized ? KV_LOGINRESPONDED_NODIALBACK : KV_LOGINRESPONDED_NOTAUTHORIZED, "UNKNOWN"),
            m_hAcpLogin, static_cast<int>(code), "", static_cast<int>(timeout));
    if (outcome.delay.count() > 0) {
        // Written by the loop when it sets the wait: a clock moved on at
        // the line then finds the wait set.
        char line[512];
        std::snprintf(line, sizeof line, "Logon answer for user %s (%s) waits %lld ms after failed logons. User handle: %d",
                      m_keys.userId.c_str(), m_keys.source.c_str(), static_cast<long long>(outcome.delay.count()),
                      static_cast<int>(m_hUser));
        outcome.delayLine = line;
    }
    if (right) {
        // An operator is expected from here for this id from now on.
        if (const std::shared_ptr<CKnownSources> known = ServerKnownSources())
            known->NoteLogon(m_client->sourceKey, m_userId);
    }
    if (authorized) {
        auto accepted = std::make_unique<CAcceptedLogon>();
        accepted->userId = m_userId;
        accepted->hUser = m_hUser;
        accepted->hAcpLogin = m_hAcpLogin;
        accepted->messageId = m_messageId;
        accepted->code = code;
        accepted->info = attempt.Info();
        accepted->clientVersion = m_client->version;
        accepted->oemCodePage = m_client->oemCodePage;
        accepted->ansiCodePage = m_client->ansiCodePage;
        accepted->lcid = m_client->lcid;
        if (m_messageId == ACP_REQUEST_LOGINWITHNEWPSW && !m_systemChanged)
            accepted->newPassword = m_newPassword;
        const CKvnServerProfile* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
        const std::string factory = profile ? profile->m_strFactoryAdminPassword : std::string();
        accepted->factoryPassword =
            m_userId == "ADMINISTRATOR" && !factory.empty() && ConstantTimeEqual(m_password, factory);
        if (m_reserved) {
            accepted->reserved = true;
            const uint32_t hUser = m_hUser;
            // Dropped without a user made (its connection went): the id is
            // free again.
            accepted->releaseReservation = [hUser] {
                if (CUserMgr* mgr = CUserMgr::GetUserMgr())
                    mgr->ReleaseLogon(hUser);
            };
            m_reserved = false;
        }
        outcome.accepted = std::move(accepted);
    } else {
        outcome.answer = CAcpLoginResponse::Create(m_hAcpLogin, code, std::string(), timeout, m_hUser);
        if (!outcome.answer)
            KVN_LOG(LOG_ERROR, "CAcpLoginResponse creation failed. UserID: %s hUser: %d", m_userId.c_str(),
                    static_cast<int>(m_hUser));
    }
    Wipe(m_password);
    Wipe(m_newPassword);
    if (m_client->gone.load() || !m_client->done)
        return; // what the outcome holds goes with it (a reservation too)
    m_client->done(std::move(outcome));
}

class CServiceTry final : public IPreLogonTry {
public:
    explicit CServiceTry(std::shared_ptr<CPendingLogon> pending) : m_pending(std::move(pending)) {}
    ~CServiceTry() override { m_pending->Leave(); }
    Step First() override { return m_pending->First(); }
    Step Advance() override { return m_pending->Advance(); }
    void Leave() override { m_pending->Leave(); }

private:
    std::shared_ptr<CPendingLogon> m_pending;
};

} // namespace

CLogonService::~CLogonService()
{
    m_pool->Stop();
}

CAcpBuf* CLogonService::Connect(PreLogonClient& client, const CAcpBuf& request)
{
    ConnectTerms terms;
    CAcpBuf* answer = MakeConnectAnswer(request, 0, terms);
    client.version = terms.version;
    client.oemCodePage = terms.oemCodePage;
    client.ansiCodePage = terms.ansiCodePage;
    client.lcid = terms.lcid;
    client.connectAccepted = terms.supported;
    return answer;
}

std::unique_ptr<IPreLogonTry> CLogonService::BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t messageId,
                                                        CAcpBuf* request)
{
    return std::make_unique<CServiceTry>(
        std::make_shared<CPendingLogon>(std::move(client), messageId, request, m_pool, m_pool->Gate()));
}

CAcpBuf* CLogonService::RefuseBeforeLogon(PreLogonClient& client, uint32_t messageId, const CAcpBuf& request)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::RefuseBeforeLogon");
    const std::string& source = client.logSource;
    // A user not logged on answers only the file transfer; the rest is
    // refused with its line, as its user would.
    const auto refused = [&](const char* what) {
        KVN_LOG_STRANGER(source, LOG_ERROR, "%s from a user not logged on refused. hUser: %d", what, 0);
        return nullptr;
    };
    const auto ignored = [&](const char* what) {
        KVN_LOG_STRANGER(source, LOG_ERROR, "%s subscription from a user not logged on ignored. hUser: %d", what, 0);
        return nullptr;
    };
    const uint32_t messageClass = CAcpBuf::GetMessageClass(messageId);
    if (messageClass == 0x2400 || messageClass == 0x2600) {
        // What a handler routes to its user: a request of its kind's whole
        // fixed part, for a session or the application.
        if (const AcpMessageClass* cls = FindAcpMessageClass(messageId); cls && request.cbLength < cls->fixedPart)
            return nullptr;
        if ((request.hAcp & 0xFFFF) == KV_HSESSION_NOROUTE)
            return nullptr;
    }
    switch (messageId) {
    case ACP_REQUEST_FILETRANSFER:
        return RefuseFileTransfer(client, static_cast<const CAcpFileRequest&>(request));
    case ACP_REQUEST_USEROPERATION:
        return refused("User operation request");
    case ACP_REQUEST_STARTSCRIPT:
        return refused("Script start request");
    case ACP_MESSAGE_RESTARTSERVER:
        return refused("Server restart request");
    case ACP_MESSAGE_UPDATEUSERCFG:
        return refused("User configuration update request");
    case ACP_REQUEST_LOGTRACELEVEL:
        return refused("Log level request");
    case ACP_MESSAGE_UPDATESRVRLOGLVL:
        return refused("Log level change");
    case ACP_MESSAGE_SVRSTATUSNOTIFY:
        return ignored("Server status");
    case ACP_MESSAGE_SCRSTATUSNOTIFY:
        return ignored("Script status");
    case ACP_REQUEST_SELECTSESSION:
        KVN_LOG_STRANGER(source, LOG_ERROR, "No users defined. Session selection not possible. hSession: %d",
                         static_cast<int>(request.hAcp & 0xFFFF));
        return nullptr;
    default:
        // Answers to the server's requests, deselections and script
        // operations: a user not logged on has nothing they could concern.
        return nullptr;
    }
}

CAcpBuf* CLogonService::RefuseFileTransfer(PreLogonClient& client, const CAcpFileRequest& request)
{
    KVN_TRACE(TRACE_MASK_USER, "CLogonService::RefuseFileTransfer");
    const uint32_t kind = request.GetFileKind();
    if (kind != ACP_FILE_USERCFG && kind != ACP_FILE_SYSCFG)
        return nullptr;
    KVN_LOG_STRANGER(client.logSource, LOG_ERROR, "File transfer request from a user not logged on refused. hUser: %d",
                     0);
    // Clients fetch both files one after the other: a pair of refusals
    // reaches the client once.
    if (std::exchange(client.fileRefusalSent, !client.fileRefusalSent))
        return nullptr;
    return CAcpFileResponse::Create(ACP_FILE_REFUSED, request, std::string_view());
}
