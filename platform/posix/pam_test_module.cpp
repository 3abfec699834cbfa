// A PAM module for tests: it answers a chosen error for chosen user names,
// records what it was asked in a file, can ask for a failure delay, and can
// change a password in the two phases of a change, as the system's own
// module does for an ordinary process or for root.
// Arguments: log=FILE, fail=USER:CODE (every step), acct=USER:CODE (the
// account step only) and pass=USER:CODE (a change only), any number of
// them, delay=MICROSECONDS,
// change (take part in changes), skipprelim (ask no old password, as for root).
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Args {
    std::string log;
    std::vector<std::pair<std::string, int>> fails;
    std::vector<std::pair<std::string, int>> acctFails;
    std::vector<std::pair<std::string, int>> passFails;
    unsigned delay = 0;
    bool change = false;
    bool skipPrelim = false;
};

Args Parse(int argc, const char** argv)
{
    Args a;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("log=", 0) == 0) {
            a.log = arg.substr(4);
        } else if (arg.rfind("fail=", 0) == 0) {
            const size_t colon = arg.rfind(':');
            if (colon != std::string::npos && colon > 5)
                a.fails.emplace_back(arg.substr(5, colon - 5), std::atoi(arg.c_str() + colon + 1));
        } else if (arg.rfind("acct=", 0) == 0 || arg.rfind("pass=", 0) == 0) {
            const size_t colon = arg.rfind(':');
            auto& list = arg[0] == 'a' ? a.acctFails : a.passFails;
            if (colon != std::string::npos && colon > 5)
                list.emplace_back(arg.substr(5, colon - 5), std::atoi(arg.c_str() + colon + 1));
        } else if (arg.rfind("delay=", 0) == 0) {
            a.delay = static_cast<unsigned>(std::strtoul(arg.c_str() + 6, nullptr, 10));
        } else if (arg == "change") {
            a.change = true;
        } else if (arg == "skipprelim") {
            a.skipPrelim = true;
        }
    }
    return a;
}

std::string User(pam_handle_t* pamh)
{
    const void* user = nullptr;
    if (pam_get_item(pamh, PAM_USER, &user) != PAM_SUCCESS || !user)
        return {};
    return static_cast<const char*>(user);
}

void Record(const Args& a, const std::string& line)
{
    if (a.log.empty())
        return;
    if (FILE* f = std::fopen(a.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

int FailFor(const Args& a, const std::string& user, const std::string& step)
{
    for (const auto& [name, code] : a.fails)
        if (name == user)
            return code;
    for (const auto& [name, code] : step == "account" ? a.acctFails : step == "prelim" ? a.passFails : a.fails)
        if (name == user)
            return code;
    return -1;
}

int Ask(pam_handle_t* pamh, const char* prompt, std::string& answer)
{
    char* text = nullptr;
    const int rc = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &text, "%s", prompt);
    if (rc != PAM_SUCCESS || !text) {
        std::free(text);
        return rc == PAM_SUCCESS ? PAM_CONV_ERR : rc;
    }
    answer = text;
    std::free(text);
    return PAM_SUCCESS;
}

int Check(pam_handle_t* pamh, int argc, const char** argv, const char* step)
{
    const Args a = Parse(argc, argv);
    const std::string user = User(pamh);
    Record(a, std::string(step) + " " + user);
    if (a.delay)
        pam_fail_delay(pamh, a.delay);
    const int code = FailFor(a, user, step);
    return code >= 0 ? code : PAM_IGNORE;
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv)
{
    return Check(pamh, argc, argv, "auth");
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv)
{
    return Check(pamh, argc, argv, "account");
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    const Args a = Parse(argc, argv);
    const std::string user = User(pamh);
    if (flags & PAM_PRELIM_CHECK) {
        const int rc = Check(pamh, argc, argv, "prelim");
        if (rc != PAM_IGNORE || !a.change || a.skipPrelim)
            return rc != PAM_IGNORE ? rc : a.change ? PAM_SUCCESS : PAM_IGNORE;
        std::string old;
        if (Ask(pamh, "Current token: ", old) != PAM_SUCCESS)
            return PAM_AUTHTOK_RECOVERY_ERR;
        return pam_set_item(pamh, PAM_OLDAUTHTOK, old.c_str());
    }
    Record(a, "update " + user);
    if (!a.change)
        return PAM_IGNORE;
    // Without the word the phase must be told by the kept old password.
    std::string first;
    std::string second;
    if (Ask(pamh, a.skipPrelim ? "New token: " : "Token: ", first) != PAM_SUCCESS ||
        Ask(pamh, a.skipPrelim ? "Retype new token: " : "Token again: ", second) != PAM_SUCCESS)
        return PAM_AUTHTOK_ERR;
    if (first != second)
        return PAM_AUTHTOK_ERR;
    const void* old = nullptr;
    pam_get_item(pamh, PAM_OLDAUTHTOK, &old);
    Record(a, "changed " + user + " old=" + (old ? static_cast<const char*>(old) : "-") + " new=" + first);
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

} // extern "C"
