// The machine's accounts through PAM (logon, password change) and the name
// service (whether a name is an account).
#include "platform/system_accounts.h"

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kvn {

namespace {

// ---------------------------------------------------------------------------
// The name service

size_t PasswdBufferSize()
{
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

class NssAccountTable : public IAccountTable {
public:
    AccountLookup Find(const std::string& name) override
    {
        std::vector<char> buffer(PasswdBufferSize());
        for (;;) {
            passwd entry{};
            passwd* result = nullptr;
            const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (result)
                return AccountLookup::Found;
            // These mean "no such name" for some name services.
            if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
                return AccountLookup::NotFound;
            return AccountLookup::Unreadable;
        }
    }

    bool Enumerate(const std::function<bool(const std::string&)>& visit) override
    {
        // The enumeration's position is the process's own.
        static std::mutex lock;
        std::lock_guard guard(lock);
        std::vector<char> buffer(PasswdBufferSize());
        ::setpwent();
        bool complete = true;
        for (;;) {
            passwd entry{};
            passwd* result = nullptr;
            const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc == ENOENT)
                break;
            if (rc != 0 || !result) {
                complete = false;
                break;
            }
            if (!visit(result->pw_name ? result->pw_name : ""))
                break;
        }
        ::endpwent();
        return complete;
    }
};

// ---------------------------------------------------------------------------
// PAM

// PAM modules keep state of their own (and some are not reentrant): one
// transaction at a time in the process.
std::mutex& PamLock()
{
    static std::mutex lock;
    return lock;
}

enum class Mode { Logon, Change, Set };

struct Conversation {
    pam_handle_t* pamh = nullptr;
    Mode mode = Mode::Logon;
    const std::string* password = nullptr; // the logon's, or the old one
    const std::string* newPassword = nullptr;
    bool privileged = false;
    bool update = false; // past the preliminary check of a change
    uint32_t delayUs = 0;
};

bool NamesNewPassword(const char* prompt)
{
    if (!prompt)
        return false;
    for (const char* p = prompt; p[0] && p[1] && p[2]; ++p)
        if (std::tolower(static_cast<unsigned char>(p[0])) == 'n' &&
            std::tolower(static_cast<unsigned char>(p[1])) == 'e' &&
            std::tolower(static_cast<unsigned char>(p[2])) == 'w')
            return true;
    return false;
}

// The answer to a hidden prompt, null when there is none to give. A change
// answers with the old password only during PAM's preliminary check, which
// ends once a module has kept the old password (PAM_OLDAUTHTOK); a root
// process is not asked for it by the system's own module, so there the
// first prompt for a new password ends it as well.
const std::string* AnswerHidden(Conversation& c, const char* prompt)
{
    if (c.mode == Mode::Logon)
        return c.password;
    if (!c.update) {
        const void* old = nullptr;
        if (pam_get_item(c.pamh, PAM_OLDAUTHTOK, &old) == PAM_SUCCESS && old)
            c.update = true;
        else if (c.privileged && NamesNewPassword(prompt))
            c.update = true;
    }
    if (c.update)
        return c.newPassword;
    return c.mode == Mode::Change ? c.password : nullptr;
}

void FreeReplies(pam_response* replies, int count)
{
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp) {
            std::memset(replies[i].resp, 0, std::strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    }
    std::free(replies);
}

extern "C" int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
                        void* data)
{
    auto* c = static_cast<Conversation*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !c || !responses)
        return PAM_CONV_ERR;
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* m = messages[i];
        if (m->msg_style == PAM_PROMPT_ECHO_OFF) {
            const std::string* answer = AnswerHidden(*c, m->msg);
            if (!answer || !(replies[i].resp = ::strdup(answer->c_str()))) {
                FreeReplies(replies, count);
                return answer ? PAM_BUF_ERR : PAM_CONV_ERR;
            }
        } else if (m->msg_style == PAM_PROMPT_ECHO_ON) {
            // Nothing visible is asked of this program.
            FreeReplies(replies, count);
            return PAM_CONV_ERR;
        }
        // Texts and errors need no answer.
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// PAM waits after a failure; the waiting is done by the caller after the
// process-wide lock is released, so a failed logon stalls nobody else.
extern "C" void RecordFailDelay(int, unsigned microseconds, void* data)
{
    if (auto* c = static_cast<Conversation*>(data))
        c->delayUs = std::max<uint32_t>(c->delayUs, microseconds);
}

AccountStatus StatusOf(int rc)
{
    switch (rc) {
    case PAM_SUCCESS:
        return AccountStatus::Success;
    case PAM_AUTH_ERR:
        return AccountStatus::AuthError;
    case PAM_USER_UNKNOWN:
        return AccountStatus::UserUnknown;
    case PAM_ACCT_EXPIRED:
        return AccountStatus::AccountExpired;
    case PAM_NEW_AUTHTOK_REQD:
        return AccountStatus::NewPasswordRequired;
    case PAM_PERM_DENIED:
        return AccountStatus::PermissionDenied;
    case PAM_AUTHTOK_ERR:
        return AccountStatus::PasswordRejected;
    case PAM_AUTHTOK_RECOVERY_ERR:
        return AccountStatus::OldPasswordRejected;
    default:
        return AccountStatus::OtherError;
    }
}

AccountResult ResultOf(pam_handle_t* pamh, int rc)
{
    AccountResult result;
    result.status = StatusOf(rc);
    result.systemError = rc;
    if (const char* text = pam_strerror(pamh, rc))
        result.systemText = text;
    return result;
}

class PamAccounts : public ISystemAccounts {
public:
    explicit PamAccounts(PamAccountsOptions options) : m_options(std::move(options))
    {
        if (!m_options.accounts)
            m_options.accounts = SystemAccountTable();
    }

    AccountResult Logon(const std::string& account, const std::string& password) override
    {
        Conversation c;
        c.password = &password;
        return Run(account, c, [](pam_handle_t* h, Conversation&) {
            int rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
            if (rc == PAM_SUCCESS)
                rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
            return rc;
        });
    }

    AccountResult ChangePassword(const std::string& account, const std::string& oldPassword,
                                 const std::string& newPassword) override
    {
        Conversation c;
        c.password = &oldPassword;
        c.newPassword = &newPassword;
        return Run(account, c, [](pam_handle_t* h, Conversation& conv) {
            // The old password is proven first: a root process would not be
            // asked for it by the change itself.
            int rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
            if (rc != PAM_SUCCESS)
                return rc;
            conv.mode = Mode::Change;
            return pam_chauthtok(h, PAM_SILENT);
        });
    }

    AccountResult SetPassword(const std::string& account, const std::string& newPassword) override
    {
        if (!IsPrivileged())
            return ResultOf(nullptr, PAM_PERM_DENIED);
        Conversation c;
        c.mode = Mode::Set;
        c.newPassword = &newPassword;
        return Run(account, c, [](pam_handle_t* h, Conversation&) { return pam_chauthtok(h, PAM_SILENT); });
    }

    bool IsPrivileged() const override
    {
        return m_options.privileged ? m_options.privileged() : ::geteuid() == 0;
    }

    IAccountTable& Accounts() override { return *m_options.accounts; }

private:
    template <class Steps>
    AccountResult Run(const std::string& account, Conversation& c, Steps steps)
    {
        c.privileged = IsPrivileged();
        AccountResult result;
        {
            std::lock_guard guard(PamLock());
            const pam_conv conv{&Converse, &c};
            pam_handle_t* h = nullptr;
            int rc = m_options.confdir.empty()
                         ? pam_start(m_options.service.c_str(), account.c_str(), &conv, &h)
                         : pam_start_confdir(m_options.service.c_str(), account.c_str(), &conv,
                                             m_options.confdir.c_str(), &h);
            if (rc != PAM_SUCCESS || !h)
                return ResultOf(h, rc == PAM_SUCCESS ? PAM_SYSTEM_ERR : rc);
            c.pamh = h;
            rc = pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&RecordFailDelay));
            if (rc == PAM_SUCCESS)
                rc = steps(h, c);
            result = ResultOf(h, rc);
            pam_end(h, rc);
        }
        result.failDelayUs = c.delayUs;
        if (result.status != AccountStatus::Success && c.delayUs > 0) {
            if (m_options.waitFailDelay)
                m_options.waitFailDelay(c.delayUs);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(c.delayUs));
        }
        return result;
    }

    PamAccountsOptions m_options;
};

} // namespace

std::shared_ptr<IAccountTable> SystemAccountTable()
{
    return std::make_shared<NssAccountTable>();
}

std::unique_ptr<ISystemAccounts> MakePamAccounts(PamAccountsOptions options)
{
    return std::make_unique<PamAccounts>(std::move(options));
}

} // namespace kvn
