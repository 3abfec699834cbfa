// System-account logons and password changes: the logon of a user whose
// password is the machine account's (PAM), whether an id is an account of
// the machine, the change of a system-account password at logon or by
// script, and the change of a password kept in the user configuration.
// Passwords are never logged.
#include "user/user.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "basui/kvn_server_profile.h"
#include "config/server_config_files.h"
#include "log/log_file.h"
#include "log/trace.h"
#include "platform/secret_wipe.h"
#include "platform/system_accounts.h"
#include "server/config_files.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_comm_handler.h"
#include "user/user_mgr.h"

#include <mutex>

namespace {

const CKvnServerProfile* Profile()
{
    return dynamic_cast<const CKvnServerProfile*>(s_pProfile);
}

std::mutex& AccountsLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<kvn::ISystemAccounts>& InstalledAccounts()
{
    static std::shared_ptr<kvn::ISystemAccounts> accounts;
    return accounts;
}

// Texts from outside are cut to 199 characters before the system sees them.
void CutForSystem(std::string& text)
{
    if (text.size() >= 200)
        text.resize(199);
}

// A change or setting refused: the code, the log word of a setting, the
// client message of a change at logon and the reason logged for it.
struct ChangeRow {
    kvn::AccountStatus status;
    uint32_t code;
    const char* word;
    uint32_t message;
    const char* reason;
};

constexpr uint32_t kPswDone = 0;
constexpr uint32_t kPswEmpty = 11;
constexpr uint32_t kPswAccessDenied = 16;
constexpr uint32_t kPswUserNotFound = 17;
constexpr uint32_t kPswTooShort = 20;
constexpr uint32_t kPswOther = 30;

constexpr ChangeRow kChangeRows[] = {
    {kvn::AccountStatus::UserUnknown, kPswUserNotFound, "User not found", 32610, "Incorrect user or password"},
    {kvn::AccountStatus::AuthError, kPswUserNotFound, "User not found", 32610, "Incorrect user or password"},
    {kvn::AccountStatus::OldPasswordRejected, kPswUserNotFound, "User not found", 32610,
     "Incorrect user or password"},
    {kvn::AccountStatus::PermissionDenied, kPswAccessDenied, "Access denied", 32609, "Password access denied"},
    {kvn::AccountStatus::PasswordRejected, kPswTooShort, "PSW too short", 32613, "Invalid password format"},
};
constexpr ChangeRow kChangeOther = {kvn::AccountStatus::OtherError, kPswOther, "Other error", 32615, nullptr};

const ChangeRow& ChangeRowOf(kvn::AccountStatus status)
{
    for (const ChangeRow& row : kChangeRows)
        if (row.status == status)
            return row;
    return kChangeOther;
}

// The account a user id names for a change: its own spelling when exactly
// one account matches, else the id as typed (the library answers for it).
std::string AccountForChange(kvn::ISystemAccounts& accounts, const std::string& userId)
{
    std::string name;
    const kvn::AccountMatch match = kvn::ResolveAccountName(accounts.Accounts(), userId, name);
    if (match == kvn::AccountMatch::Exact || match == kvn::AccountMatch::IgnoringCase)
        return name;
    return userId;
}

} // namespace

void CUser::SetSystemAccounts(std::shared_ptr<kvn::ISystemAccounts> accounts)
{
    std::lock_guard guard(AccountsLock());
    InstalledAccounts() = std::move(accounts);
}

std::shared_ptr<kvn::ISystemAccounts> CUser::GetSystemAccounts()
{
    {
        std::lock_guard guard(AccountsLock());
        if (InstalledAccounts())
            return InstalledAccounts();
    }
    // The profile may name another service after a reload: none is kept.
    kvn::PamAccountsOptions options;
    if (const CKvnServerProfile* profile = Profile())
        options.service = profile->m_strPamServiceName;
    return kvn::MakePamAccounts(std::move(options));
}

void CUser::SendClientMessage(uint32_t number, const std::string& text)
{
    std::lock_guard guard(m_csHandler);
    if (m_pClientCommHandler)
        ::LogClientMessageEx(m_pClientCommHandler, number, KV_HACP_NOSESSION, text.c_str());
}

// ---------------------------------------------------------------------------
// Password changes

SystemPasswordChange ChangeSystemPassword(std::string userId, std::string oldPassword, std::string newPassword)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::WinChangePsw");
    CutForSystem(userId);
    CutForSystem(oldPassword);
    CutForSystem(newPassword);
    SystemPasswordChange change;
    if (userId.empty() || oldPassword.empty() || newPassword.empty()) {
        const char* text = "Zero length or error converting user data to wide char format";
        KVN_LOG(LOG_ERROR, "%s", text);
        change.code = kPswEmpty;
        change.refusal = text;
    } else {
        const std::shared_ptr<kvn::ISystemAccounts> accounts = CUser::GetSystemAccounts();
        const std::string account = AccountForChange(*accounts, userId);
        const kvn::AccountResult result = accounts->ChangePassword(account, oldPassword, newPassword);
        if (result.status == kvn::AccountStatus::Success) {
            change.messages.emplace_back(32616, "Win");
            KVN_LOG(LOG_PRIORITY, "The Windows password was changed for user: %s", userId.c_str());
            change.code = kPswDone;
        } else {
            const ChangeRow& row = ChangeRowOf(result.status);
            const std::string number = std::to_string(result.systemError);
            const std::string reason = row.reason ? row.reason : "Change password error " + number;
            change.messages.emplace_back(row.message, row.message == 32615 ? number : "no error");
            KVN_LOG(LOG_ERROR, "The password was NOT changed for user: %s - %s", userId.c_str(), reason.c_str());
            change.code = row.code;
            change.refusal = "Password was NOT changed - " + reason;
        }
    }
    kvn::WipeSecret(oldPassword);
    kvn::WipeSecret(newPassword);
    return change;
}

uint32_t CUser::WinChangePsw(uint32_t hAcpLogin, std::string userId, std::string oldPassword,
                             std::string newPassword)
{
    SystemPasswordChange change =
        ChangeSystemPassword(std::move(userId), std::move(oldPassword), std::move(newPassword));
    if (hAcpLogin == 0)
        return change.code;
    // A change at logon: the client hears how it went, and a failure is the
    // logon's refusal.
    for (const auto& [number, text] : change.messages)
        SendClientMessage(number, text);
    if (!change.refusal.empty()) {
        std::string dialback;
        RespondToLoginRequest(change.refusal, hAcpLogin, KV_NOTAUTHORIZED, dialback);
    }
    return change.code;
}

uint32_t CUser::WinSetPsw(std::string userId, std::string newPassword)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::WinSetPsw");
    CutForSystem(userId);
    CutForSystem(newPassword);
    if (userId.empty() || newPassword.empty()) {
        KVN_LOG(LOG_ERROR, "Zero length or error converting user data to wide char format");
        return kPswEmpty;
    }
    const std::shared_ptr<kvn::ISystemAccounts> accounts = GetSystemAccounts();
    const std::string account = AccountForChange(*accounts, userId);
    const kvn::AccountResult result = accounts->SetPassword(account, newPassword);
    if (result.status == kvn::AccountStatus::Success) {
        KVN_LOG(LOG_PRIORITY, "The Windows password has been set for user: %s", userId.c_str());
        return kPswDone;
    }
    const ChangeRow& row = ChangeRowOf(result.status);
    KVN_LOG(LOG_ERROR, "NetUserSetInfo error (rc=%i REXX=%i) %s", result.systemError, static_cast<int>(row.code),
            row.word);
    return row.code;
}

int CUser::KvnChangePsw(const std::string& userId, const std::string& newPassword)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::KvnChangePsw");
    CUserCfgUse use; // the configuration is not replaced while in use
    if (newPassword.empty()) {
        // An empty password would let anyone knowing the id log on.
        KVN_LOG(LOG_ERROR, "The password was NOT changed for user: %s - empty password", userId.c_str());
        SendClientMessage(32615, "empty password");
        return 0;
    }
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    std::string holder;
    if (!mgr || !mgr->LockFile(true, this, 1, &holder)) {
        KVN_LOG(LOG_ERROR, "User configuration file locked by %s. Password not changed for user: %s",
                holder.c_str(), userId.c_str());
        SendClientMessage(32702, {});
        return 1;
    }
    CUserCfg* users = use.Get();
    // The user's record changes in the file as it is on disk; a change that
    // cannot be written changes nothing (the client hears it failed).
    const int saved = users ? UpdateAndSaveUserPsw(*users, userId, nullptr, newPassword,
                                                   CUserCfg::GetConfigDirectory() + kvn::kUserConfigFileName)
                            : USER_PSW_NO_USER;
    // Only this change's lock goes: one the user holds for editing stays.
    mgr->LockFile(false, this, 1, nullptr);
    switch (saved) {
    case USER_PSW_NO_USER:
        return 2;
    case USER_PSW_SAVED:
        KVN_LOG(LOG_PRIORITY, "The password was changed for user: %s", userId.c_str());
        SendClientMessage(32616, "KVN");
        break;
    case USER_PSW_NOT_IN_FILE:
        SendClientMessage(32615, "user no longer in the user file");
        break;
    case USER_PSW_FILE_UNREADABLE:
        SendClientMessage(32615, "user file unreadable");
        break;
    default:
        SendClientMessage(32615, "ZO user file write error");
        break;
    }
    return 0;
}

bool CUser::LoginWithNewPsw(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginWithNewPsw");
    if (!message)
        return false;
    const auto* request = static_cast<const CAcpLoginPswRequest*>(message);
    const uint32_t hAcpLogin = request->hAcp;
    std::string userId = request->GetUserID();
    std::string password = request->GetPassword().value_or(std::string());
    std::string newPassword = request->GetNewPassword().value_or(std::string());
    message->Release();
    const bool done = LoginWithNewPsw(hAcpLogin, userId, password, newPassword);
    kvn::WipeSecret(password);
    kvn::WipeSecret(newPassword);
    return done;
}

bool CUser::LoginWithNewPsw(uint32_t hAcpLogin, std::string userId, const std::string& password,
                            const std::string& newPassword)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginWithNewPsw");
    const CKvnServerProfile* profile = Profile();
    std::string dialback;
    if (profile && !profile->m_bAllowLogonChangePassword) {
        const char* text = "User password change not allowed due profile setting";
        KVN_LOG(LOG_ERROR, "%s", text);
        m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
        SendClientMessage(32703, userId);
        RespondToLoginRequest(text, hAcpLogin, KV_NOTAUTHORIZED, dialback);
        return false;
    }
    CLogonTry attempt(LogonConnection(), *this);
    const TryScope scope(*this, attempt);
    if (!Login_01(hAcpLogin, static_cast<uint16_t>(hAcpLogin >> 16), userId))
        return false;
    if (!Login_02(hAcpLogin, userId))
        return false;
    if (userId != "ADMINISTRATOR" && profile && profile->m_bServerCallsWindowsLogon) {
        // The product's own checks come first: a caller they refuse changes
        // nothing, and is refused by the ordinary road (password first).
        const uint32_t allowed = attempt.AuthorizeRestrictions(userId, attempt.Info(), false);
        if (allowed != KV_AUTHORIZED_NODIALBACK && allowed != KV_AUTHORIZED_DIALBACK) {
            Login_03(hAcpLogin, userId, password);
            return false;
        }
        if (WinChangePsw(hAcpLogin, userId, password, newPassword) != kPswDone)
            return false;
        return Login_03(hAcpLogin, userId, newPassword);
    }
    if (!Login_03(hAcpLogin, userId, password, false))
        return false;
    const bool changed = KvnChangePsw(userId, newPassword) == 0;
    WarnOfPasswordInForce(userId, password);
    return changed;
}

void CUser::WarnOfPasswordInForce(const std::string& userId, std::string inForce)
{
    // The warning follows the password in force after the request: the new
    // one when the change was stored, else the one the user logged on with.
    {
        CUserCfgUse use;
        CUserInfo stored;
        const CUserCfg* users = use.Get();
        if (users && users->GetUser(users->FindUserById(userId), stored))
            inForce = stored.m_strPassword;
    }
    WarnOfFactoryPassword(userId, inForce);
    kvn::WipeSecret(inForce);
}
