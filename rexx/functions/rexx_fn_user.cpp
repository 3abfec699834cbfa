// User password, logon type and modem-listener functions. The password
// functions work only while the server profile allows them
// (ALLOW_KVN_USER_REXX); setting a password or the logon type needs a
// script whose owner is in the "Administrators" group. No password is ever
// logged.
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <strings.h>

#include <atomic>
#include <string>

namespace {

// Implements the REXX functions that set or change a password, switch or report the default logon
// type, and start or stop the modem listeners. Each handler passes through Begin, which checks the
// call and finds the script, and then hands the real work to that script's run time or to the
// server profile. Refusals made through Code are numbers in the result string, so the REXX program
// sees a value and not a failed call. The profile's logon type switch is shared state:
// KvnUserLogonType writes it, and password calls of type DEFAULT read it to choose their
// destination.
enum : int {
    USER_DONE = 0,
    USER_EMPTY_ARGUMENT = -4,
    USER_SHUTTING_DOWN = -5,
    USER_NOT_CONFIGURED = 1,
    // Compared with the answer of SetKvnPassword to pick the log message; no check in the handlers
    // produces it.
    USER_WRONG_PASSWORD = 2,
    USER_BAD_TYPE = 4,
    USER_ADMINISTRATOR = 5, // KVN_USER_CHANGEPSW's
    USER_NOT_SAVED = 6,     // also KVN_USER_SETPSW's ADMINISTRATOR
    USER_NOT_AUTHORIZED = 7,
    USER_OWNER_UNKNOWN = 8,
    USER_NOT_ALLOWED = 10,
};

// Default is not resolved when the word is read but when a password call needs its destination, so
// it follows the switch as it stands then. Bad stands for a word that matches none of the accepted
// ones.
enum class LogonType { Windows, Kvn, Default, Bad };

// An argument beyond the count and an omitted one both become an empty string, so a handler needs
// only one test for missing and empty input.
std::string Arg(ULONG argc, PRXSTRING argv, ULONG i)
{
    if (i >= argc || !argv[i].strptr)
        return {};
    return std::string(argv[i].strptr, argv[i].strlength);
}

// The code goes to the script as result text, and the REXX return code stays valid even for a
// refusal. A null result pointer afterwards means there is no text to return, which is reported as
// exhausted resources.
ULONG Code(PRXSTRING result, int code)
{
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

// The cast gives null when no profile is set and also when the current one is of another type, so
// each caller has to allow for null.
CKvnServerProfile* ServerProfile()
{
    return dynamic_cast<CKvnServerProfile*>(s_pProfile);
}

// Without a server profile the functions count as not allowed.
bool Allowed()
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile && profile->m_bAllowUserRexx;
}

// The profile's switch; written by KVN_USER_LOGONTYPE on a script's
// thread while logons read it.
bool CallsWindowsLogon()
{
    CKvnServerProfile* profile = ServerProfile();
    // The field is a plain bool, so reads and writes that may overlap have to go through
    // atomic_ref on both sides. Without a server profile the answer is false, which sends DEFAULT
    // to the KVN password.
    return profile && std::atomic_ref<bool>(profile->m_bServerCallsWindowsLogon).load();
}

// Does nothing when there is no server profile.
void SetCallsWindowsLogon(bool on)
{
    if (CKvnServerProfile* profile = ServerProfile())
        std::atomic_ref<bool>(profile->m_bServerCallsWindowsLogon).store(on);
}

// Case is ignored but blanks are not trimmed, so "win" is accepted and " WIN" is Bad.
LogonType ReadType(const std::string& word)
{
    if (strcasecmp(word.c_str(), "WINDOWS") == 0 || strcasecmp(word.c_str(), "WIN") == 0)
        return LogonType::Windows;
    if (strcasecmp(word.c_str(), "KVN") == 0)
        return LogonType::Kvn;
    if (strcasecmp(word.c_str(), "DEFAULT") == 0)
        return LogonType::Default;
    return LogonType::Bad;
}

// Whether a password call goes to the system account.
bool ToSystemAccount(LogonType type)
{
    return type == LogonType::Windows || (type == LogonType::Default && CallsWindowsLogon());
}

bool IsAdministrator(const std::string& userId)
{
    return strcasecmp(userId.c_str(), "ADMINISTRATOR") == 0;
}

// The script's owner must be a configured member of "Administrators":
// 0, or 8 or 7.
int CheckOwner(CTrace& trace, const IRexxRunTime& rexx, const char* function)
{
    const std::string owner = rexx.GetOwner();
    std::string group;
    // An owner missing from the configuration gives 8, one found in another group gives 7. The
    // group name is compared without regard to case.
    if (!rexx.FindConfiguredUser(owner, group)) {
        KVN_LOG(LOG_ERROR, "%s: Owner %s not found  in the configuration", function, owner.c_str());
        return USER_OWNER_UNKNOWN;
    }
    if (strcasecmp(group.c_str(), "Administrators") != 0) {
        KVN_LOG(LOG_ERROR, "%s: Owner %s not authorized to perform the function", function, owner.c_str());
        return USER_NOT_AUTHORIZED;
    }
    return USER_DONE;
}

// The call dump, the script, and the count: 0 to go on, else the code.
ULONG Begin(CTrace& trace, const RexxCall& call, RexxArgCount count, IRexxRunTime*& rexx)
{
    if (const ULONG rc = BeginRexxCall(trace, call, count); rc != REXX_VALID_CALL)
        return rc;
    // A successful Begin guarantees a script, so handlers use the pointer without a test of their
    // own. After any other return code it must not be used.
    rexx = ::GetRexxRunTime();
    return rexx ? REXX_VALID_CALL : REXX_INCORRECT_CALL;
}

// The largest ULONG, used as an upper bound that no argument count can exceed.
constexpr ULONG kAny = ~ULONG{0};

} // namespace

// The bodies use these parameter names directly, so renaming one here means changing each handler.
#define KVN_USER_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

// The checks run from the profile switch over empty arguments, type word and user name to the
// owner, and the first that fails decides the code. Arguments after the third are accepted and not
// read.
KVN_USER_HANDLER(KvnUserSetPsw)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnUserSetPsw");
    IRexxRunTime* rexx = nullptr;
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(3, kAny), rexx);
        rc != REXX_VALID_CALL)
        return rc;
    if (!Allowed())
        return Code(result, USER_NOT_ALLOWED);
    const std::string userId = Arg(argc, argv, 0);
    const std::string password = Arg(argc, argv, 1);
    const std::string typeWord = Arg(argc, argv, 2);
    if (userId.empty() || password.empty() || typeWord.empty())
        return Code(result, USER_EMPTY_ARGUMENT);
    const LogonType type = ReadType(typeWord);
    if (type == LogonType::Bad)
        return Code(result, USER_BAD_TYPE);
    // Stands before the owner check, so this user name is answered 6 whoever owns the script.
    if (IsAdministrator(userId))
        return Code(result, USER_NOT_SAVED);
    const std::string owner = rexx->GetOwner();
    KVN_LOG(LOG_STATE, "KvnUserSetPsw owner=%s user=%s type=%s", owner.c_str(), userId.c_str(), typeWord.c_str());
    if (const int refused = CheckOwner(trace, *rexx, "Kvn_User_SetPsw"); refused != USER_DONE)
        return Code(result, refused);
    // The null pointer says that no old password was given, which marks a set as opposed to a
    // change. The run time's code is returned unaltered.
    if (ToSystemAccount(type))
        return Code(result, rexx->SetSystemPassword(userId, nullptr, password));
    const int code = rexx->SetKvnPassword(userId, nullptr, password);
    if (code == USER_DONE)
        KVN_LOG(LOG_PRIORITY, "KvnUserSetPsw: KVN password set for %s by %s", userId.c_str(), owner.c_str());
    else
        KVN_LOG(LOG_ERROR, "KvnUserSetPsw: KVN password not set for %s: %d", userId.c_str(), code);
    return Code(result, code);
}

// Does not look at the script's owner. The user has to be configured, and the old password is
// passed on with the new one.
KVN_USER_HANDLER(KvnUserChangePsw)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnUserChangePsw");
    IRexxRunTime* rexx = nullptr;
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(4, kAny), rexx);
        rc != REXX_VALID_CALL)
        return rc;
    if (!Allowed())
        return Code(result, USER_NOT_ALLOWED);
    const std::string userId = Arg(argc, argv, 0);
    const std::string oldPassword = Arg(argc, argv, 1);
    const std::string newPassword = Arg(argc, argv, 2);
    const std::string typeWord = Arg(argc, argv, 3);
    if (userId.empty() || oldPassword.empty() || newPassword.empty() || typeWord.empty())
        return Code(result, USER_EMPTY_ARGUMENT);
    const LogonType type = ReadType(typeWord);
    if (type == LogonType::Bad)
        return Code(result, USER_BAD_TYPE);
    if (IsAdministrator(userId))
        return Code(result, USER_ADMINISTRATOR);
    KVN_LOG(LOG_STATE, "KvnUserChangePsw user=%s type=%s", userId.c_str(), typeWord.c_str());
    // Comes after the argument checks, so a stopping server still answers -4, 4 or 5 for unusable
    // arguments and -5 only for a call that would otherwise go on to the user lookup.
    if (IsServerStopping()) {
        KVN_LOG(LOG_ERROR, "KORVANE Server shutdown in progress. Password not changed");
        return Code(result, USER_SHUTTING_DOWN);
    }
    std::string group;
    if (!rexx->FindConfiguredUser(userId, group)) {
        KVN_LOG(LOG_ERROR, "KvnUserChangePsw: UserID not found for: %s", userId.c_str());
        return Code(result, USER_NOT_CONFIGURED);
    }
    KVN_LOG(LOG_STATE, "User ID found: %s", userId.c_str());
    if (ToSystemAccount(type))
        return Code(result, rexx->SetSystemPassword(userId, &oldPassword, newPassword));
    const int code = rexx->SetKvnPassword(userId, &oldPassword, newPassword);
    // The code selects only the log text; the script receives it unchanged, whichever branch runs.
    if (code == USER_DONE)
        KVN_LOG(LOG_PRIORITY, "KvnUserChangePsw: KVN password changed for: %s", userId.c_str());
    else if (code == USER_WRONG_PASSWORD)
        KVN_LOG(LOG_ERROR, "KvnUserChangePsw: Incorect KVN password specified for: %s", userId.c_str());
    else
        KVN_LOG(LOG_ERROR, "KvnUserChangePsw: KVN password not changed for %s: %d", userId.c_str(), code);
    return Code(result, code);
}

// WINDOWS and KVN store the switch and answer 0, while DEFAULT changes nothing and answers the
// current setting as a word.
KVN_USER_HANDLER(KvnUserLogonType)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnUserLogonType");
    IRexxRunTime* rexx = nullptr;
    // A count of 0 is let through here so that the profile switch is tested first: a call without
    // arguments gives 10 while the functions are not allowed, and return code 40 once they are.
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, kAny), rexx);
        rc != REXX_VALID_CALL)
        return rc;
    if (!Allowed())
        return Code(result, USER_NOT_ALLOWED);
    if (argc == 0)
        return REXX_INCORRECT_CALL;
    const std::string typeWord = Arg(argc, argv, 0);
    if (typeWord.empty())
        return Code(result, USER_EMPTY_ARGUMENT);
    const std::string owner = rexx->GetOwner();
    KVN_LOG(LOG_STATE, "KvnUserLogonType owner=%s type=%s", owner.c_str(), typeWord.c_str());
    // The owner is checked before the word is interpreted, so an owner outside the group gets 7
    // even for an unknown word, and the query through DEFAULT needs the group as well.
    if (const int refused = CheckOwner(trace, *rexx, "Kvn_User_SetPsw"); refused != USER_DONE)
        return Code(result, refused);
    switch (ReadType(typeWord)) {
    case LogonType::Windows:
        SetCallsWindowsLogon(true);
        KVN_LOG(LOG_PRIORITY, "KvnUserLogonType set to %s by %s", "WINDOWS", owner.c_str());
        return Code(result, USER_DONE);
    case LogonType::Kvn:
        SetCallsWindowsLogon(false);
        KVN_LOG(LOG_PRIORITY, "KvnUserLogonType set to %s by %s", "KVN", owner.c_str());
        return Code(result, USER_DONE);
    case LogonType::Default:
        return SetReturnText(result, CallsWindowsLogon() ? "WINDOWS" : "KVN");
    case LogonType::Bad:
        break;
    }
    return Code(result, USER_BAD_TYPE);
}

// One argument is accepted but not read. The 0 says that the request was passed on;
// ControlModemListeners gives back nothing that could change the answer.
KVN_USER_HANDLER(KvnCntlTAPIStart)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCntlTAPIStart");
    IRexxRunTime* rexx = nullptr;
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1), rexx);
        rc != REXX_VALID_CALL)
        return rc;
    rexx->ControlModemListeners(true);
    return Code(result, 0);
}

KVN_USER_HANDLER(KvnCntlTAPIStop)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCntlTAPIStop");
    IRexxRunTime* rexx = nullptr;
    if (const ULONG rc = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1), rexx);
        rc != REXX_VALID_CALL)
        return rc;
    rexx->ControlModemListeners(false);
    return Code(result, 0);
}
