#pragma once
// The server machine's own accounts: a logon with an account's password, a
// password change or setting, and whether a name is an account at all. The
// interface knows nothing of the library behind it; posix/pam_accounts.cpp
// answers through PAM and the name service.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvn {

// What the account library answered, in the cases callers tell apart.
enum class AccountStatus {
    Success,
    AuthError,            // the password was refused
    UserUnknown,          // the library knows no such account
    AccountExpired,       // the account may no longer log on
    NewPasswordRequired,  // the password must be changed first
    PermissionDenied,     // the account may not use this service
    PasswordRejected,     // the new password breaks the system's rules
    OldPasswordRejected,  // the old password was refused during a change
    OtherError,
};

struct AccountResult {
    AccountStatus status = AccountStatus::OtherError;
    int systemError = 0;     // the library's own number (0 on success)
    std::string systemText;  // the library's text for it
    uint32_t failDelayUs = 0; // the delay the library asked for after a failure
};

enum class AccountLookup { Found, NotFound, Unreadable };

// The table of account names (the name service on a real system).
class IAccountTable {
public:
    virtual ~IAccountTable() = default;
    // Exactly this name.
    virtual AccountLookup Find(const std::string& name) = 0;
    // Every name in turn until visit returns false; false when the list
    // could not be read to its end.
    virtual bool Enumerate(const std::function<bool(const std::string&)>& visit) = 0;
};

// The name service's table (getpwnam_r, getpwent_r).
std::shared_ptr<IAccountTable> SystemAccountTable();

enum class AccountMatch { Exact, IgnoringCase, NotFound, Ambiguous, Unreadable };

// The account a user id names: the exact name first, then a scan ignoring
// case. name gets the account's own spelling on Exact and IgnoringCase.
// Two accounts equal to the id ignoring case (and none exactly) are
// Ambiguous.
AccountMatch ResolveAccountName(IAccountTable& table, const std::string& id, std::string& name);

// 1 to 32 of [A-Za-z0-9._-], not starting with '-' or '.'. Account names and
// the account service's name alike.
bool IsValidAccountName(const std::string& name);

class ISystemAccounts {
public:
    virtual ~ISystemAccounts() = default;
    // Checks the password and whether the account may log on now; opens no
    // session.
    virtual AccountResult Logon(const std::string& account, const std::string& password) = 0;
    // Checks the old password, then changes it to the new one.
    virtual AccountResult ChangePassword(const std::string& account, const std::string& oldPassword,
                                         const std::string& newPassword) = 0;
    // Sets a password without the old one (only a privileged server can).
    virtual AccountResult SetPassword(const std::string& account, const std::string& newPassword) = 0;
    // Whether this process may set a password without the old one.
    virtual bool IsPrivileged() const = 0;
    virtual IAccountTable& Accounts() = 0;
};

struct PamAccountsOptions {
    std::string service = "kvserver";
    // A folder of service files instead of the system's (tests); empty: the
    // system's.
    std::string confdir;
    // Null: the name service.
    std::shared_ptr<IAccountTable> accounts;
    // Waits out the delay a failure asked for, after the process-wide lock
    // is released; null: sleeps on the calling thread.
    std::function<void(uint32_t microseconds)> waitFailDelay;
    // Null: whether the process runs as root.
    std::function<bool()> privileged;
};

// Every call of every instance is serialised process-wide.
std::unique_ptr<ISystemAccounts> MakePamAccounts(PamAccountsOptions options);

} // namespace kvn
