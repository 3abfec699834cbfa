// The trap and WTOR functions' forms over a script and a selected session of
// the test's own: argument counts and values refused with 40, the -2 and -1
// answers, what reaches the session, and the order of the status and
// session checks of the tests and clears.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_host_session.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/inert_run_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Calls the trap and WTOR handlers directly against two fakes: a session that records what it is
// given and a script that holds the texts of fired traps. Call builds the argument array and
// result buffer for a handler, while the fixture's scope makes the fake script the current one.
// Setting functions end in the session, whose answers 7, 8, 9 and 10 tell which of its methods was
// reached; checks and clears end in the script. Each test drops the selected session towards its
// end, so a case that needs one must come before that.
class FakeSession final : public IRexxHostSession {
public:
    std::string GetSessionName() const override { return "HOST1"; }
    bool IsBound() const override { return true; }
    int KvnSendAscii(const std::string&, int) override { return 1; }
    int KvnSend3270(const std::string&) override { return 1; }
    int KvnSendScan(uint16_t) override { return 1; }
    // The comma expression zeroes the length before it yields false, so the caller's out parameter
    // is defined even though nothing was loaded.
    bool KvnLoad(uint16_t*, int, int& length) override { return (length = 0), false; }
    bool KvnLoadColor(uint16_t*, int, int& length) override { return (length = 0), false; }
    int KvnCursor() override { return 0; }
    std::string KvnConsoleType() override { return {}; }
    long KvnKeyEt() override { return 0; }
    int KvnScreenWait(long) override { return 1; }
    bool KvnGetLine(std::span<uint16_t>) override { return false; }
    std::string KvnGetStatus(int, int, int) override { return {}; }

    void KvnScreenSize(int& c, int& r) override
    {
        c = columns;
        r = rows;
    }
    int KvnSetTrap(const std::u16string& target, int begin, int end, int offset, int length) override
    {
        // The arguments are kept in call order: begin, end, offset, length. This method stores
        // four numbers and the two WTOR methods three, and tests compare the whole vector, so a
        // call to the wrong method shows up too.
        lastTarget = target;
        last = {begin, end, offset, length};
        return 7;
    }
    int KvnSetTrap2(const RexxTrap2Args& args) override
    {
        // Keeping the whole structure lets a test read the defaults that the handler filled in for
        // arguments the script left out.
        trap2 = args;
        return 8;
    }
    int KvnSetWtor(const std::u16string& target, int begin, int end, int length) override
    {
        lastTarget = target;
        last = {begin, end, length};
        return 9;
    }
    int KvnAsyncWtor(const std::u16string& target, int begin, int end, const std::string& script,
                     int timeoutMs) override
    {
        lastTarget = target;
        // The third slot holds the time-out here, where KvnSetWtor keeps the length.
        last = {begin, end, timeoutMs};
        lastScript = script;
        return 10;
    }

    // KvnScreenSize reports these two. The KvnSetTrap2 cases change the columns to move the row
    // limits, while the rows stay at 24.
    int columns = 80;
    int rows = 24;
    std::u16string lastTarget;
    std::vector<int> last;
    std::string lastScript;
    // Empty until KvnSetTrap2 is reached, so a reset followed by a check shows that the next call
    // really arrived.
    std::optional<RexxTrap2Args> trap2;
};

// Plays both the script and the source that hands it out, since RunTime returns the object itself.
// A handle counts as known while it has an entry in texts, and no method here removes one.
class TrapScript final : public InertRunTime, public IRexxRunTimeSource {
public:
    TrapScript() : InertRunTime("trap.rex (1)", "ALICE") {}
    // Gives a null pointer once a test has reset the member, which is how the tests produce a
    // script without a selected session.
    std::shared_ptr<IRexxHostSession> GetSelectedSession() override { return session; }
    bool HasTrapStatus(int32_t hTrap) override { return texts.count(hTrap) != 0; }
    // The time-out is noted before the lookup, so it is recorded even for a handle that is not
    // found. In that case text is left as the caller had it.
    bool KvnCheckTrap(int32_t hTrap, long timeoutMs, std::u16string& text) override
    {
        lastTimeout = timeoutMs;
        auto it = texts.find(hTrap);
        if (it == texts.end())
            return false;
        text = it->second;
        return true;
    }
    // The handle is recorded before the answer is chosen, so cleared lists each request that got
    // this far, including those answered 1 for an unknown handle. The text stays in the map, so
    // the same handle can be cleared again with 0.
    int KvnClearTrap(int32_t hTrap) override
    {
        cleared.push_back(hTrap);
        return texts.count(hTrap) ? 0 : 1;
    }
    IRexxRunTime* RunTime() override { return this; }
    void HaltOwnThread() override {}

    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::map<int32_t, std::u16string> texts;
    std::vector<int32_t> cleared;
    // The initial -1 means that no check has reached the script yet.
    long lastTimeout = -1;
};

// The return code and the result text are kept apart because -1 and -2 are values of a successful
// call, while 40 is a return code that comes with no value.
struct Called {
    ULONG rc;
    std::string value;
};

// Turns the arguments into the handler's form and copies the answer out. An omitted argument
// becomes a null pointer, an empty string a valid pointer with length 0, so a handler can tell the
// two apart. The array points into the strings of args, which therefore have to live until the
// handler returns.
Called Call(RexxFunctionHandler* handler, const std::vector<std::optional<std::string>>& args)
{
    std::vector<RXSTRING> argv;
    for (const auto& a : args)
        argv.push_back(a ? RXSTRING{a->size(), const_cast<char*>(a->c_str())} : RXSTRING{0, nullptr});
    char buffer[256] = {};
    // The handler starts with a 256-byte buffer on the stack and may put a pointer of its own in
    // its place.
    RXSTRING result{sizeof buffer, buffer};
    const ULONG rc = handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result);
    // The text is copied before a replaced buffer is freed. On a nonzero return code its length is
    // taken as 0, so refused calls compare equal to an empty value.
    Called called{rc, std::string(result.strptr ? result.strptr : "", rc == 0 ? result.strlength : 0)};
    // A changed pointer means the handler supplied its own storage, which the caller has to free;
    // the stack buffer must not be passed to free.
    if (result.strptr != buffer)
        std::free(result.strptr);
    return called;
}

class RexxTrapFunctions : public ::testing::Test {
protected:
    TrapScript script;
    // Declared after script because it takes its address. Members are destroyed in reverse order,
    // so the scope ends while the script still exists.
    RexxRunTimeScope scope{&script};
};

// Separates a bad range from a bad call: begin 100 with end 100 is answered with the value -2 and
// return code 0, while a missing or empty argument gives return code 40 and no value.
TEST_F(RexxTrapFunctions, SetTrapAnswersAndRefusals)
{
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> args;
        ULONG rc;
        std::string value;
    } cases[] = {
        {"a handle", {"READY", "0", "1919", "0", "80"}, 0, "7"},
        {"begin not below end", {"READY", "100", "100", "0", "80"}, 0, "-2"},
        {"negative begin", {"READY", "-1", "100", "0", "80"}, 0, "-2"},
        {"negative length", {"READY", "0", "100", "0", "-1"}, 0, "-2"},
        {"four arguments", {"READY", "0", "100", "0"}, 40, ""},
        {"an empty target", {"", "0", "100", "0", "80"}, 40, ""},
        {"an omitted length", {"READY", "0", "100", "0", std::nullopt}, 40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Called called = Call(KvnSetTrap, c.args);
        EXPECT_EQ(called.rc, c.rc);
        EXPECT_EQ(called.value, c.value);
    }
    // The target reaches the session byte for byte (no code page yet).
    Call(KvnSetTrap, {"R\xE9", "0", "1919", "3", "80"});
    EXPECT_EQ(script.session->lastTarget, std::u16string(u"R\u00E9"));
    EXPECT_EQ(script.session->last, (std::vector<int>{0, 1919, 3, 80}));

    script.session.reset();
    // The same arguments gave handle 7 while a session was selected, so the -1 can only come from
    // its absence.
    EXPECT_EQ(Call(KvnSetTrap, {"READY", "0", "1919", "0", "80"}).value, "-1");
}

TEST_F(RexxTrapFunctions, SetTrap2ChecksEveryArgumentAgainstTheSession)
{
    using Args = std::vector<std::optional<std::string>>;
    // Each case carries its own column count because the limits depend on the row width. On 80
    // columns a key at 79 of length 2 would end at 81 and is refused, as is the three-character
    // target at 78. A key of 80 is refused on 132 columns too, so its limit of 79 does not come
    // from the width alone.
    struct Case {
        const char* name;
        int columns;
        Args args;
        ULONG rc;
    } cases[] = {
        {"five arguments", 80, {"1", "0", "8", "IEE", "10"}, 0},
        {"four arguments", 80, {"1", "0", "8", "IEE"}, 40},
        {"twelve arguments", 80, {"1", "0", "8", "IEE", "10", "0", "0", "", "", "1", "24", "x"}, 40},
        {"key past the row", 80, {"1", "79", "2", "IEE", "10"}, 40},
        {"key of 80 on 132 columns", 132, {"1", "0", "80", "IEE", "10"}, 40},
        {"key of 79 on 132 columns", 132, {"1", "0", "79", "IEE", "10"}, 0},
        {"key offset omitted", 80, {"1", std::nullopt, "8", "IEE", "10"}, 40},
        {"no target", 80, {"1", "0", "8", std::nullopt, "10"}, 40},
        {"target past the row", 80, {"1", "0", "8", "IEE", "78"}, 40},
        // Six arguments: the rest of the row, at least one cell of it.
        {"return offset at the row's end", 80, {"1", "0", "8", "IEE", "10", "80"}, 40},
        {"return offset past the row", 80, {"1", "0", "8", "IEE", "10", "100"}, 40},
        {"return offset on the last cell", 80, {"1", "0", "8", "IEE", "10", "79"}, 0},
        // Seven or more: a return length given, the text may run past the row.
        {"return offset past the row with a length", 80, {"1", "0", "8", "IEE", "10", "100", "50"}, 0},
        {"negative return offset with a length", 80, {"1", "0", "8", "IEE", "10", "-1", "50"}, 40},
        {"return offset omitted with a length", 80, {"1", "0", "8", "IEE", "10", std::nullopt, "50"}, 40},
        {"return length above 480", 80, {"1", "0", "8", "IEE", "10", "0", "481"}, 40},
        {"continuation past the row", 80, {"1", "0", "8", "IEE", "10", "0", "0", "  ", "79"}, 40},
        {"begin line 0", 80, {"1", "0", "8", "IEE", "10", "0", "0", "", "", "0"}, 40},
        {"end line above the rows", 80, {"1", "0", "8", "IEE", "10", "0", "0", "", "", "1", "25"}, 40},
        {"end line before begin", 80, {"1", "0", "8", "IEE", "10", "0", "0", "", "", "5", "4"}, 40},
        {"a full window", 80, {"1", "0", "8", "IEE", "10", "0", "0", "  ", "0", "5", "20"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.session->columns = c.columns;
        const Called called = Call(KvnSetTrap2, c.args);
        EXPECT_EQ(called.rc, c.rc);
        // Refused calls carry no value, so only accepted ones are compared with the 8 that the
        // fake session answers.
        if (c.rc == 0)
            EXPECT_EQ(called.value, "8");
    }
    // Puts the width back so that the expectations below do not depend on which case stands last
    // in the table.
    script.session->columns = 80;
    // Defaults: the rest of the row, lines 1 to 24; a continuation only
    // with a return length of 0.
    script.session->trap2.reset();
    Call(KvnSetTrap2, {"3", "2", "8", "IEE", "10", "12"});
    ASSERT_TRUE(script.session->trap2);
    // On 80 columns a return offset of 12 leaves 80 - 12 = 68 cells.
    EXPECT_EQ(script.session->trap2->returnLength, 68);
    EXPECT_EQ(script.session->trap2->beginLine, 1);
    EXPECT_EQ(script.session->trap2->endLine, 24);
    Call(KvnSetTrap2, {"3", "2", "8", "IEE", "10", "0", "0", "  ", "4", "5", "20"});
    EXPECT_EQ(script.session->trap2->continuation, u"  ");
    EXPECT_EQ(script.session->trap2->continuationOffset, 4);
    EXPECT_EQ(script.session->trap2->beginLine, 5);
    Call(KvnSetTrap2, {"3", "2", "8", "IEE", "10", "0", "40", "  ", "4"});
    // The return length is 40 here, so the continuation is dropped although the script passed one.
    EXPECT_TRUE(script.session->trap2->continuation.empty());
    Call(KvnSetTrap2, {"3", "2", "8", "IEE", "10", "100", "50"});
    // The offset of 100 lies beyond the 80 columns and still arrives unchanged, because a length
    // of 50 came with it.
    EXPECT_EQ(script.session->trap2->returnOffset, 100);
    EXPECT_EQ(script.session->trap2->returnLength, 50);

    script.session.reset();
    const Called none = Call(KvnSetTrap2, {"1", "0", "8", "IEE", "10"});
    // Without a session this function answers an empty value instead of the -1 of KvnSetTrap. The
    // return code is checked as well, since a refusal would also leave the value empty.
    EXPECT_EQ(none.rc, 0u);
    EXPECT_EQ(none.value, "");
}

// Covers both ways to set a WTOR. They share the -2 for a begin not below the end and the -1
// without a session, but their last arguments differ: a length for one, a script name and a
// time-out for the other.
TEST_F(RexxTrapFunctions, WtorFunctions)
{
    EXPECT_EQ(Call(KvnSetWtor, {"REPLY", "0", "1919", "80"}).value, "9");
    EXPECT_EQ(script.session->last, (std::vector<int>{0, 1919, 80}));
    EXPECT_EQ(Call(KvnSetWtor, {"REPLY", "5", "5", "80"}).value, "-2");
    EXPECT_EQ(Call(KvnSetWtor, {"REPLY", "0", "5", "-1"}).value, "-2");
    EXPECT_EQ(Call(KvnSetWtor, {"REPLY", "0", "5"}).rc, 40u);
    EXPECT_EQ(Call(KvnAsyncWtor, {"REPLY", "0", "1919", "reply.rex", "5000"}).value, "10");
    EXPECT_EQ(script.session->lastScript, "reply.rex");
    EXPECT_EQ(script.session->last, (std::vector<int>{0, 1919, 5000}));
    EXPECT_EQ(Call(KvnAsyncWtor, {"REPLY", "9", "3", "reply.rex", "5000"}).value, "-2");
    // The range 0 to 3 is valid, so the 40 is due to the empty script name alone.
    EXPECT_EQ(Call(KvnAsyncWtor, {"REPLY", "0", "3", "", "5000"}).rc, 40u);
    script.session.reset();
    EXPECT_EQ(Call(KvnSetWtor, {"REPLY", "0", "1919", "80"}).value, "-1");
    EXPECT_EQ(Call(KvnAsyncWtor, {"REPLY", "0", "1919", "reply.rex", "5000"}).value, "-1");
}

TEST_F(RexxTrapFunctions, ChecksAndClearsFindTheStatusBeforeTheSession)
{
    // Handle 5 has a text and handle 6 an empty one; both count as known, and any other number is
    // unknown to the script.
    script.texts[5] = u"ABC\u00E9";
    script.texts[6] = u"";
    // A fired text comes back as bytes; an unfired trap is empty.
    EXPECT_EQ(Call(KvnCheckTrap, {"5", "1000"}).value, "ABC\xE9");
    EXPECT_EQ(script.lastTimeout, 1000);
    EXPECT_EQ(Call(KvnCheckWtor, {"6", "0"}).value, "");
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> args;
    } refused[] = {
        {"one argument", {"5"}},
        {"three arguments", {"5", "0", "0"}},
        {"handle 0", {"0", "0"}},
        {"negative time-out", {"5", "-1"}},
        {"unknown handle", {"99", "0"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call(KvnCheckTrap, c.args).rc, 40u);
    }
    EXPECT_EQ(Call(KvnClearTrap, {"5"}).value, "0");
    EXPECT_EQ(Call(KvnClearTrap, {"99"}).value, "1");
    EXPECT_EQ(Call(KvnClearTrap, {"-3"}).value, "1");
    EXPECT_EQ(Call(KvnClearTrap, {std::nullopt}).rc, 40u);
    EXPECT_EQ(Call(KvnAsyncDelete, {"5", "6"}).rc, 40u);
    // Handle 99 was unknown but still reached the script, whereas -3 was answered 1 without
    // getting there. The two calls refused with 40 left no entry either.
    EXPECT_EQ(script.cleared, (std::vector<int32_t>{5, 99}));

    // The session gone: a trap the script still knows is checked and
    // cleared; any other handle is refused (check) or not found (clear).
    script.session.reset();
    EXPECT_EQ(Call(KvnCheckTrap, {"5", "0"}).value, "ABC\xE9");
    EXPECT_EQ(Call(KvnCheckTrap, {"99", "0"}).rc, 40u);
    EXPECT_EQ(Call(KvnClearWtor, {"5"}).value, "0");
    EXPECT_EQ(Call(KvnClearTrap, {"99"}).value, "1");
    // Only the second clear of 5 was added, made through KvnClearWtor. With the session gone, 99
    // was answered 1 without a call to the script's clear.
    EXPECT_EQ(script.cleared, (std::vector<int32_t>{5, 99, 5}));
}

} // namespace
