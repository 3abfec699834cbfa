// The user password, logon type and modem-listener functions on a fake
// script: the profile's switch, the owner's group, the order of the checks,
// which side a password goes to, the logon type switch, and that no
// password reaches the log.
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/fn_call.h"
#include "rexx/testdata/inert_run_time.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using rexx_test::Value;

// Calls the user functions against a fake script that records each password or listener request as
// a line of text and answers with codes the test chooses. The fixture replaces the global server
// profile with its own and allows the functions, so tests can flip the switches and see which side
// a call reaches. Because calls keeps the order of requests and refused ones add nothing, one
// comparison shows both what was passed on and what was stopped. After each test the captured log
// is searched for the passwords used.
class UserRunTime final : public InertRunTime {
public:
    UserRunTime() : InertRunTime("users.rex (2)", "boss") {}

    std::string GetOwner() const override { return owner; }

    bool FindConfiguredUser(const std::string& userId, std::string& group) const override
    {
        // The lookup is exact, so a user id in a different case counts as not configured.
        const auto it = groups.find(userId);
        if (it == groups.end())
            return false;
        group = it->second;
        return true;
    }
    int SetKvnPassword(const std::string& userId, const std::string* oldPassword,
                       const std::string& newPassword) override
    {
        // A line holds the side, the user, the old password and the new one, with "-" for a null
        // old password. Setting a password for carl gives "kvn|carl|-|s3cret".
        calls.push_back("kvn|" + userId + "|" + (oldPassword ? *oldPassword : "-") + "|" + newPassword);
        return kvnCode;
    }
    int SetSystemPassword(const std::string& userId, const std::string* oldPassword,
                          const std::string& newPassword) override
    {
        calls.push_back("system|" + userId + "|" + (oldPassword ? *oldPassword : "-") + "|" + newPassword);
        return systemCode;
    }
    void ControlModemListeners(bool start) override { calls.push_back(start ? "tapi start" : "tapi stop"); }

    std::string owner = "boss";
    // The group of boss is written in lower case, so a test that accepts boss also shows that case
    // does not matter. The user op is configured but in another group, which leads to 7 and not 8.
    std::map<std::string, std::string> groups{{"boss", "administrators"}, {"op", "Operators"}, {"carl", ""}};
    // Returned as they are by the two password methods, so a test can play any outcome and see
    // whether the handler passes it on.
    int kvnCode = 0;
    int systemCode = 0;
    std::vector<std::string> calls;
};

// Owns the fake script and hands it out through RunTime, the way the handlers obtain their script.
class UserSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    UserRunTime rexx;
};

class RexxUserFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old pointer has to be put back in TearDown, because the profile installed here is a
        // member and goes away with the fixture.
        m_previous = s_pProfile;
        s_pProfile = &profile;
        profile.m_bAllowUserRexx = true;
    }
    void TearDown() override
    {
        s_pProfile = m_previous;
        // The stopping flag is not part of the fixture, so one test's true would make later
        // password changes answer -5.
        SetServerStopping(false);
        // No password at any level.
        for (const char* secret : {"s3cret", "0ld-pw", "n3w-pw"})
            EXPECT_FALSE(log.Has(secret)) << secret;
    }

    kvn_test::LogCapture log;
    CKvnServerProfile profile;
    UserSource source;
    RexxRunTimeScope scope{&source};
    // An alias for the script inside source; it is bound when the fixture is built and so has to
    // be declared after source.
    UserRunTime& rexx = source.rexx;

private:
    CKvnProfile* m_previous = nullptr;
};

// With the switch off, even a logon type call without arguments gives 10, since the switch is read
// before that count is refused. The password functions refuse too small a count first.
TEST_F(RexxUserFunctionsTest, NotAllowedByTheProfile)
{
    profile.m_bAllowUserRexx = false;
    EXPECT_EQ(Value(KvnUserSetPsw, {"carl", "s3cret", "KVN"}), "10");
    EXPECT_EQ(Value(KvnUserChangePsw, {"carl", "0ld-pw", "n3w-pw", "KVN"}), "10");
    EXPECT_EQ(Value(KvnUserLogonType, {"WIN"}), "10");
    EXPECT_EQ(Value(KvnUserLogonType, {}), "10");
    // Too few arguments are refused before the switch is read.
    EXPECT_EQ(Value(KvnUserSetPsw, {"carl", "s3cret"}), "<rc 40>");
    EXPECT_EQ(Value(KvnUserChangePsw, {"carl", "0ld-pw", "n3w-pw"}), "<rc 40>");
    EXPECT_TRUE(rexx.calls.empty());
    // The refused "WIN" must not have touched the logon type.
    EXPECT_FALSE(profile.m_bServerCallsWindowsLogon);
}

// Several cases break one rule each, but the administrator case has the owner op as well, who
// alone would give 7. The expected 6 therefore fixes the order of the two checks.
TEST_F(RexxUserFunctionsTest, SetPasswordChecksInOrder)
{
    const struct {
        std::vector<std::string> args;
        const char* owner;
        const char* expected;
    } cases[] = {
        {{"carl", "", "KVN"}, "boss", "-4"},
        {{"carl", "s3cret", "ZO"}, "boss", "4"},
        {{"administrator", "s3cret", "KVN"}, "op", "6"}, // before the owner is checked
        {{"carl", "s3cret", "KVN"}, "op", "7"},
        {{"carl", "s3cret", "KVN"}, "nobody", "8"},
        {{"carl", "s3cret", "KVN", "ignored"}, "boss", "0"},
        {{"carl", "s3cret", "win"}, "boss", "0"},
        {{"carl", "s3cret", "Default"}, "boss", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.owner);
        rexx.owner = c.owner;
        EXPECT_EQ(Value(KvnUserSetPsw, c.args), c.expected);
    }
    // Of the eight cases only the last three got through. "win" went to the system account and
    // "Default" to KVN, because the profile's switch was still off.
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"kvn|carl|-|s3cret", "system|carl|-|s3cret", "kvn|carl|-|s3cret"}));
    EXPECT_TRUE(log.Has("Kvn_User_SetPsw: Owner op not authorized to perform the function"));
    EXPECT_TRUE(log.Has("Kvn_User_SetPsw: Owner nobody not found  in the configuration"));
    EXPECT_TRUE(log.Has("KvnUserSetPsw: KVN password set for carl by boss"));
}

// The query answers a word and a change answers 0, so setting the type and asking for it again
// shows both sides of the switch.
TEST_F(RexxUserFunctionsTest, DefaultFollowsTheLogonTypeSwitch)
{
    EXPECT_EQ(Value(KvnUserLogonType, {"KVN"}), "0");
    EXPECT_EQ(Value(KvnUserLogonType, {"DEFAULT"}), "KVN");
    EXPECT_EQ(Value(KvnUserLogonType, {"win"}), "0");
    EXPECT_TRUE(profile.m_bServerCallsWindowsLogon);
    EXPECT_EQ(Value(KvnUserLogonType, {"default"}), "WINDOWS");
    EXPECT_TRUE(log.Has("KvnUserLogonType set to WINDOWS by boss"));
    // DEFAULT now sends passwords to the system account.
    EXPECT_EQ(Value(KvnUserSetPsw, {"carl", "s3cret", "DEFAULT"}), "0");
    EXPECT_EQ(Value(KvnUserChangePsw, {"carl", "0ld-pw", "n3w-pw", "DEFAULT"}), "0");
    // The set call passes no old password and the change call passes one; both went to the system
    // account although neither named it.
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"system|carl|-|s3cret", "system|carl|0ld-pw|n3w-pw"}));
    // Refusals.
    EXPECT_EQ(Value(KvnUserLogonType, {"ZO"}), "4");
    EXPECT_EQ(Value(KvnUserLogonType, {""}), "-4");
    EXPECT_EQ(Value(KvnUserLogonType, {}), "<rc 40>");
    rexx.owner = "op";
    EXPECT_EQ(Value(KvnUserLogonType, {"KVN"}), "7");
    rexx.owner = "nobody";
    EXPECT_EQ(Value(KvnUserLogonType, {"KVN"}), "8");
    // The last two calls asked for KVN and were refused with 7 and 8, so the switch is still on
    // from the earlier "win".
    EXPECT_TRUE(profile.m_bServerCallsWindowsLogon);
}

TEST_F(RexxUserFunctionsTest, ChangePasswordChecksInOrder)
{
    // The first four cases fail a check before any password is passed on. The others reach the
    // fake, whose code, even the 9 that has no name among the handler's constants, has to come
    // back as the answer.
    const struct {
        std::vector<std::string> args;
        int kvnCode;
        const char* expected;
    } cases[] = {
        {{"carl", "0ld-pw", "", "KVN"}, 0, "-4"},
        {{"carl", "0ld-pw", "n3w-pw", "bad"}, 0, "4"},
        {{"Administrator", "0ld-pw", "n3w-pw", "KVN"}, 0, "5"},
        {{"nobody", "0ld-pw", "n3w-pw", "KVN"}, 0, "1"},
        {{"carl", "0ld-pw", "n3w-pw", "KVN"}, 2, "2"},
        {{"carl", "0ld-pw", "n3w-pw", "KVN"}, 6, "6"},
        {{"carl", "0ld-pw", "n3w-pw", "KVN"}, 9, "9"},
        {{"carl", "0ld-pw", "n3w-pw", "KVN"}, 0, "0"},
    };
    // The owner is not checked.
    rexx.owner = "op";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.expected);
        rexx.kvnCode = c.kvnCode;
        EXPECT_EQ(Value(KvnUserChangePsw, c.args), c.expected);
    }
    // One entry for each of the four cases in which carl's change reached the fake, with the codes
    // 2, 6, 9 and 0.
    EXPECT_EQ(rexx.calls.size(), 4u);
    EXPECT_TRUE(log.Has("KvnUserChangePsw: UserID not found for: nobody"));
    EXPECT_TRUE(log.Has("KvnUserChangePsw: Incorect KVN password specified for: carl"));
    EXPECT_TRUE(log.Has("KvnUserChangePsw: KVN password changed for: carl"));
    // A system account's refusal is its code.
    rexx.systemCode = 16;
    EXPECT_EQ(Value(KvnUserChangePsw, {"carl", "0ld-pw", "n3w-pw", "WINDOWS"}), "16");
    // The arguments are the same as in the case that succeeded above, so only the stopping flag
    // can account for the -5.
    SetServerStopping(true);
    EXPECT_EQ(Value(KvnUserChangePsw, {"carl", "0ld-pw", "n3w-pw", "KVN"}), "-5");
    EXPECT_TRUE(log.Has("KORVANE Server shutdown in progress. Password not changed"));
}

TEST_F(RexxUserFunctionsTest, ModemListenerControlAlwaysAnswersZero)
{
    EXPECT_EQ(Value(KvnCntlTAPIStop, {}), "0");
    EXPECT_EQ(Value(KvnCntlTAPIStart, {"ignored"}), "0");
    EXPECT_EQ(Value(KvnCntlTAPIStop, {"a", "b"}), "<rc 40>");
    // The call with two arguments was refused on its count and left no entry, while the single
    // ignored argument did not prevent the start.
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"tapi stop", "tapi start"}));
}

} // namespace
