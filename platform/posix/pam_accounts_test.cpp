// The accounts through PAM on service files of the test's own: logon and
// change against pam_matrix's password file, the errors the test module is
// told to give, the conversation's answers in the two phases of a change,
// the failure delay, and the account-name rules.
#include "platform/fake/pam_test_files.h"
#include "platform/system_accounts.h"

#include <gtest/gtest.h>

#include <security/pam_appl.h>

using kvn::AccountMatch;
using kvn::AccountStatus;
using kvn_pamtest::PamFolder;
using kvn_pamtest::TableOfAccounts;

namespace {

// Builds accounts whose table, privilege answer and failure waiter are all set by the test. The
// waiter returns at once and only notes the microseconds it was given, or drops them when delays
// is null. The vector is held by pointer, so it must outlive the returned object.
std::unique_ptr<kvn::ISystemAccounts> Accounts(const PamFolder& folder, const std::string& service,
                                               bool privileged = true, std::vector<uint32_t>* delays = nullptr)
{
    kvn::PamAccountsOptions options;
    options.service = service;
    options.confdir = folder.ConfDir();
    options.accounts = std::make_shared<TableOfAccounts>();
    options.privileged = [privileged] { return privileged; };
    options.waitFailDelay = [delays](uint32_t us) {
        if (delays)
            delays->push_back(us);
    };
    return kvn::MakePamAccounts(std::move(options));
}

// The steps share one password file and build on each other: the refused change has to come before
// the accepted one, after which old-secret no longer works.
TEST(PamAccounts, LogonAndChangeAgainstThePasswordFile)
{
    PamFolder folder;
    folder.WritePasswords({{"alice", "old-secret"}}, "kvtest");
    folder.WriteStack("kvtest");
    auto accounts = Accounts(folder, "kvtest");

    EXPECT_EQ(accounts->Logon("alice", "old-secret").status, AccountStatus::Success);
    const kvn::AccountResult wrong = accounts->Logon("alice", "nope");
    EXPECT_EQ(wrong.status, AccountStatus::AuthError);
    EXPECT_EQ(wrong.systemError, PAM_AUTH_ERR);

    // A wrong old password changes nothing.
    EXPECT_EQ(accounts->ChangePassword("alice", "nope", "new-secret").status, AccountStatus::AuthError);
    EXPECT_NE(folder.Passwords().find("alice:old-secret:"), std::string::npos);

    const kvn::AccountResult changed = accounts->ChangePassword("alice", "old-secret", "new-secret");
    EXPECT_EQ(changed.status, AccountStatus::Success) << changed.systemText;
    EXPECT_NE(folder.Passwords().find("alice:new-secret:"), std::string::npos);
    EXPECT_EQ(accounts->Logon("alice", "new-secret").status, AccountStatus::Success);
    EXPECT_EQ(accounts->Logon("alice", "old-secret").status, AccountStatus::AuthError);
}

// Each user name selects one PAM code. The test module looks the user up in its arguments at the
// authentication and account steps and returns the code found, or PAM_IGNORE, which leaves the
// verdict to the rest of the stack.
TEST(PamAccounts, ModuleErrorsReachTheCallerByStep)
{
    PamFolder folder;
    folder.WritePasswords({{"ok", "pw"}, {"expired", "pw"}, {"mustchange", "pw"}}, "kvtest");
    // A fail= entry already answers in the authentication step, while acct= waits for the account
    // step, so expired and mustchange need a correct password first. The module reads the text
    // after the last colon as the decimal code.
    const std::string fails = "fail=unknown:" + std::to_string(PAM_USER_UNKNOWN) +
                              " acct=expired:" + std::to_string(PAM_ACCT_EXPIRED) +
                              " acct=mustchange:" + std::to_string(PAM_NEW_AUTHTOK_REQD) +
                              " fail=denied:" + std::to_string(PAM_PERM_DENIED) +
                              " fail=broken:" + std::to_string(PAM_SYSTEM_ERR) +
                              " fail=weak:" + std::to_string(PAM_AUTHTOK_ERR) +
                              " fail=recovery:" + std::to_string(PAM_AUTHTOK_RECOVERY_ERR);
    folder.WriteStack("kvtest", fails);
    auto accounts = Accounts(folder, "kvtest");
    struct Case {
        const char* user;
        AccountStatus status;
    };
    const Case cases[] = {
        {"ok", AccountStatus::Success},
        {"unknown", AccountStatus::UserUnknown},
        {"expired", AccountStatus::AccountExpired},
        {"mustchange", AccountStatus::NewPasswordRequired},
        {"denied", AccountStatus::PermissionDenied},
        {"broken", AccountStatus::OtherError},
        {"weak", AccountStatus::PasswordRejected},
        {"recovery", AccountStatus::OldPasswordRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(accounts->Logon(c.user, "pw").status, c.status);
    }
    // Every user went through the authentication step; the account step
    // only after it passed.
    const std::string record = folder.Record();
    // The module appends one line per step, made of the step and the user; searching with the line
    // end keeps a longer user name from matching.
    EXPECT_NE(record.find("auth unknown\n"), std::string::npos);
    EXPECT_EQ(record.find("account unknown\n"), std::string::npos);
    EXPECT_NE(record.find("account ok\n"), std::string::npos);
}

// The module writes down which old and new password it was given, and that line is compared as
// well as the status: a wrong new password would also return success if both prompts for it got
// the same answer.
TEST(PamAccounts, ChangeAnswersOldThenNewByPhaseForRootAndOthers)
{
    struct Case {
        const char* name;
        const char* args;
        bool privileged;
        // Part of the line written in the update phase; old=- means no old password was stored for
        // it.
        const char* expected;
    };
    // Prompts without the word "new" are told apart by the kept old
    // password; a root process, asked no old password, by the word.
    const Case cases[] = {
        {"asks the old password", "change", false, "changed bob old=old-pw new=new-pw"},
        {"asks the old password, as root", "change", true, "changed bob old=old-pw new=new-pw"},
        {"root, no old password asked", "change skipprelim", true, "changed bob old=- new=new-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PamFolder folder;
        // Without skipprelim the module prompts "Current token: ", then "Token: " and "Token
        // again: ", so the answers must be old-pw, new-pw, new-pw. With it only "New token: " and
        // "Retype new token: " come, both answered new-pw.
        const std::string ours = kvn_pamtest::TestModule() + " log=" + folder.RecordFile() + " " + c.args;
        folder.WriteService("kvtest", "auth required pam_permit.so\npassword required " + ours + "\n");
        auto accounts = Accounts(folder, "kvtest", c.privileged);
        const kvn::AccountResult r = accounts->ChangePassword("bob", "old-pw", "new-pw");
        EXPECT_EQ(r.status, AccountStatus::Success) << r.systemText;
        EXPECT_NE(folder.Record().find(c.expected), std::string::npos) << folder.Record();
    }
}

TEST(PamAccounts, SettingWithoutTheOldPasswordNeedsAPrivilegedProcess)
{
    PamFolder folder;
    const std::string ours = kvn_pamtest::TestModule() + " log=" + folder.RecordFile() + " change skipprelim";
    folder.WriteService("kvtest", "password required " + ours + "\n");
    const kvn::AccountResult refused = Accounts(folder, "kvtest", false)->SetPassword("carol", "set-pw");
    EXPECT_EQ(refused.status, AccountStatus::PermissionDenied);
    // Even the preliminary phase would leave the line "prelim carol", so an empty record shows the
    // refusal came before the module was called.
    EXPECT_EQ(folder.Record(), "");
    const kvn::AccountResult set = Accounts(folder, "kvtest", true)->SetPassword("carol", "set-pw");
    EXPECT_EQ(set.status, AccountStatus::Success) << set.systemText;
    EXPECT_NE(folder.Record().find("changed carol old=- new=set-pw"), std::string::npos);
}

TEST(PamAccounts, TheFailureDelayIsWaitedOutAfterTheCallNotInsidePam)
{
    PamFolder folder;
    folder.WritePasswords({{"dave", "pw"}}, "kvtest");
    // Two seconds, in microseconds. The module asks for the delay at each step it checks, passed
    // or failed, so a successful logon has a delay requested too and must still not wait.
    folder.WriteStack("kvtest", "delay=2000000");
    std::vector<uint32_t> delays;
    auto accounts = Accounts(folder, "kvtest", true, &delays);
    // A success waits for nothing; a failure hands its delay to the waiter
    // (here one that returns at once).
    EXPECT_EQ(accounts->Logon("dave", "pw").status, AccountStatus::Success);
    EXPECT_TRUE(delays.empty());
    const kvn::AccountResult failed = accounts->Logon("dave", "wrong");
    EXPECT_EQ(failed.status, AccountStatus::AuthError);
    // PAM varies the delay by up to a half either way.
    EXPECT_GE(failed.failDelayUs, 1000000u);
    EXPECT_LE(failed.failDelayUs, 3000000u);
    // Exactly one wait, for the same time the result reports. PAM's variation rules out comparing
    // with a fixed number.
    EXPECT_EQ(delays, std::vector<uint32_t>{failed.failDelayUs});
}

TEST(AccountNames, ValidNamesAndResolutionIgnoringCase)
{
    struct Valid {
        std::string name;
        bool valid;
    };
    // The edges of the rules: 32 characters pass and 33 do not; dot and hyphen are accepted inside
    // a name but refused at its start; a letter outside ASCII, here two UTF-8 bytes, is refused.
    const Valid names[] = {
        {"alice", true},       {"Bob.Smith_2-x", true}, {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
        {"", false},           {"-alice", false},       {".alice", false},            {"al ice", false},
        {"al/ice", false},     {"al\xc3\xa9", false},   {"a:b", false},               {"a*", false},
    };
    for (const Valid& v : names) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(kvn::IsValidAccountName(v.name), v.valid);
    }

    TableOfAccounts table;
    table.names = {"alice", "Bob", "carol", "CAROL"};
    struct Case {
        const char* id;
        AccountMatch match;
        const char* name;
    };
    // CAROL is spelled like an entry and so is Exact despite carol; Carol fits both but neither
    // exactly, so it is Ambiguous and yields no name. A match ignoring case returns the table's
    // spelling: BOB gives Bob.
    const Case cases[] = {
        {"alice", AccountMatch::Exact, "alice"},       {"ALICE", AccountMatch::IgnoringCase, "alice"},
        {"BOB", AccountMatch::IgnoringCase, "Bob"},    {"CAROL", AccountMatch::Exact, "CAROL"},
        {"Carol", AccountMatch::Ambiguous, ""},        {"ERIN", AccountMatch::NotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string name;
        EXPECT_EQ(kvn::ResolveAccountName(table, c.id, name), c.match);
        EXPECT_EQ(name, c.name);
    }
    // ALICE matched above, so a table that cannot be read must give its own status and not
    // NotFound, which would deny an existing account.
    table.unreadable = true;
    std::string name;
    EXPECT_EQ(kvn::ResolveAccountName(table, "ALICE", name), AccountMatch::Unreadable);
}

TEST(AccountNames, TheNameServiceKnowsRoot)
{
    // Every system has root; no name has a slash.
    auto table = kvn::SystemAccountTable();
    EXPECT_EQ(table->Find("root"), kvn::AccountLookup::Found);
    EXPECT_EQ(table->Find("no/such/account"), kvn::AccountLookup::NotFound);
    std::string name;
    // This reads the accounts of the machine running the test; one spelled ROOT there would make
    // the answer Exact.
    EXPECT_EQ(kvn::ResolveAccountName(*table, "ROOT", name), AccountMatch::IgnoringCase);
    EXPECT_EQ(name, "root");
}

} // namespace
