// The mail, pager, time and Message Collector functions on a fake script:
// argument counts and refusals, which argument goes where, the result
// string, the server's stop. The exchanges themselves are notf/'s tests.
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/inert_run_time.h"
#include "rexx/rexx_script_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Makes a null pointer visible in the recorded calls, so an omitted copy list can be told from an
// empty one.
std::string Field(const char* value)
{
    return value ? value : "<null>";
}

// Records a call to any of its four functions as one line, the parts joined by "|", and answers
// with a code set by the test. Comparing that line checks both the choice of handler and the order
// of the arguments.
class MailRunTime final : public InertRunTime {
public:
    MailRunTime() : InertRunTime("mail.rex (1)", "alice") {}

    int32_t KvnSendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                         const char* subject, const char* data) override
    {
        calls.push_back("email|" + Field(server) + "|" + Field(from) + "|" + Field(to) + "|" + Field(cc) + "|" +
                        Field(bcc) + "|" + Field(subject) + "|" + Field(data));
        return code;
    }
    int32_t KvnSendMessage(const char* server, const char* text) override
    {
        calls.push_back("message|" + Field(server) + "|" + Field(text));
        return code;
    }
    int32_t KvnSendRPage(const char* server, const char* pagerId, const char* message) override
    {
        calls.push_back("page|" + Field(server) + "|" + Field(pagerId) + "|" + Field(message));
        return code;
    }
    int32_t KvnGetGmt(const char* server, char* buffer, int size) override
    {
        calls.push_back("gmt|" + Field(server) + "|" + std::to_string(size));
        // What the caller gave: zeroed.
        for (int i = 0; i < size; ++i)
            if (buffer[i] != '\0')
                calls.back() += "|dirty";
        // "*all*" fills the buffer to its last byte without an end mark. Other texts are copied
        // without one too, and end properly only because the buffer came zeroed.
        if (fill == "*all*")
            std::memset(buffer, 'x', static_cast<size_t>(size));
        else
            std::memcpy(buffer, fill.data(), std::min(fill.size(), static_cast<size_t>(size)));
        return code;
    }

    // Returned by all four functions, so a test must set it back to 0 before it expects a success
    // again.
    int32_t code = 0;
    // The text KvnGetGmt writes, which it does even when code announces a failure.
    std::string fill;
    std::vector<std::string> calls;
};

class MailSource final : public IRexxRunTimeSource {
public:
    // With detached set, the handlers find no run time, as if no script belonged to the call.
    IRexxRunTime* RunTime() override { return detached ? nullptr : &rexx; }
    void HaltOwnThread() override {}
    MailRunTime rexx;
    bool detached = false;
};

struct Result {
    char buffer[256] = {};
    // Offers the handler a buffer of 256 bytes. It must be declared after buffer, whose address
    // and size it takes.
    RXSTRING rx{sizeof buffer, buffer};
    ~Result()
    {
        // A strptr that no longer points to the own buffer means the handler side put in storage
        // of its own, which is released here with free.
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// Arguments as texts; "<omitted>" stands for an argument left out.
ULONG Call(RexxFunctionHandler* handler, const std::vector<std::string>& args, Result& result)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(a == "<omitted>" ? RXSTRING{0, nullptr} : RXSTRING{a.size(), const_cast<char*>(a.c_str())});
    // The argument entries point straight into the strings in args, which live until the handler
    // returns. An empty string keeps a non-null pointer with length 0, unlike "<omitted>".
    return handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
}

class RexxMailFunctionsTest : public ::testing::Test {
protected:
    // The stopping flag belongs to the process, not to the fixture. Left set, it would make later
    // tests see refused exchanges.
    void TearDown() override { SetServerStopping(false); }

    kvn_test::LogCapture log;
    MailSource source;
    // Declared after source, so it is destroyed first and never refers to a source that is gone.
    RexxRunTimeScope scope{&source};
    MailRunTime& rexx = source.rexx;
};

TEST_F(RexxMailFunctionsTest, WrongCountsAreIncorrectCalls)
{
    // Eight arguments are enough for the largest count in the table; each case takes as many from
    // the front as it needs.
    const std::vector<std::string> many(8, "a");
    struct Case {
        const char* name;
        RexxFunctionHandler* handler;
        size_t count;
    } cases[] = {
        {"message 1", KvnSendMessage, 1}, {"message 3", KvnSendMessage, 3}, {"message 4", KvnSendMessage, 4},
        {"message 6", KvnSendMessage, 6}, {"email 4", KvnSendEMail, 4},     {"email 8", KvnSendEMail, 8},
        {"page 2", KvnSendRPage, 2},      {"page 4", KvnSendRPage, 4},      {"gmt 0", KvnGetGmt, 0},
        {"gmt 2", KvnGetGmt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result;
        // The arguments are not empty, so the count alone can cause the refusal. The 40 expected
        // in the log is the number of REXX_INCORRECT_CALL.
        EXPECT_EQ(Call(c.handler, std::vector<std::string>(many.begin(), many.begin() + c.count), result),
                  REXX_INCORRECT_CALL);
        EXPECT_TRUE(log.Has("Invalid argument count: " + std::to_string(c.count) + ". Exiting with error: 40"));
    }
    EXPECT_TRUE(rexx.calls.empty());
}

// Empty and omitted arguments must give the same refusal. The last row sends five arguments
// through KvnSendMessage and shows that this path applies the e-mail checks; the rows with six and
// seven show that an empty copy list is not skipped.
TEST_F(RexxMailFunctionsTest, AnEmptyArgumentIsAnInvalidStringWithTheResultOne)
{
    struct Case {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* logLine;
    } cases[] = {
        {KvnGetGmt, {""}, "Invalid Server Address: . Exiting with error: 22"},
        {KvnGetGmt, {"<omitted>"}, "Invalid Server Address: . Exiting with error: 22"},
        {KvnSendRPage, {"s", "", "m"}, "Invalid Page ID: . Exiting with error: 22"},
        {KvnSendRPage, {"s", "4711", ""}, "Invalid Message String: . Exiting with error: 22"},
        {KvnSendMessage, {"", "HELLO"}, "Invalid Server Address: . Exiting with error: 22"},
        {KvnSendMessage, {"127.0.0.1", ""}, "Invalid Message String: . Exiting with error: 22"},
        {KvnSendEMail, {"s", "", "t", "subj", "body"}, "Invalid From Address: . Exiting with error: 22"},
        {KvnSendEMail, {"s", "f", "<omitted>", "subj", "body"}, "Invalid To Address: . Exiting with error: 22"},
        {KvnSendEMail, {"s", "f", "t", "", "subj", "body"}, "Invalid CCList: . Exiting with error: 22"},
        {KvnSendEMail, {"s", "f", "t", "c", "", "subj", "body"}, "Invalid BCCList: . Exiting with error: 22"},
        {KvnSendEMail, {"s", "f", "t", "c", "subj", ""}, "Invalid Message String: . Exiting with error: 22"},
        {KvnSendMessage, {"s", "f", "t", "", "body"}, "Invalid Subject String: . Exiting with error: 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        Result result;
        EXPECT_EQ(Call(c.handler, c.args, result), REXX_INVALID_STRING);
        EXPECT_EQ(result.Text(), "1");
        EXPECT_TRUE(log.Has(c.logLine));
    }
    // Not one of the refused calls may have reached the handler.
    EXPECT_TRUE(rexx.calls.empty());
}

// The e-mail rows with five, six and seven arguments show subject and body moving back as the
// lists are added, and a missing list arriving as null.
TEST_F(RexxMailFunctionsTest, EachArgumentReachesItsPlace)
{
    struct Case {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        std::string call;
    } cases[] = {
        {KvnSendEMail, {"mx", "f@x", "t@x", "Subj", "Body"}, "email|mx|f@x|t@x|<null>|<null>|Subj|Body"},
        {KvnSendEMail, {"mx", "f@x", "t@x", "c@x", "Subj", "Body"}, "email|mx|f@x|t@x|c@x|<null>|Subj|Body"},
        {KvnSendEMail, {"mx", "f@x", "t@x", "c@x", "b@x", "Subj", "Body"}, "email|mx|f@x|t@x|c@x|b@x|Subj|Body"},
        {KvnSendMessage, {"mx", "f@x", "t@x", "Subj", "Body"}, "email|mx|f@x|t@x|<null>|<null>|Subj|Body"},
        {KvnSendMessage, {"127.0.0.1:1090", "HELLO"}, "message|127.0.0.1:1090|HELLO"},
        {KvnSendRPage, {"snpp:444", "4711", "disk full"}, "page|snpp:444|4711|disk full"},
        {KvnGetGmt, {"time:13"}, "gmt|time:13|160"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared for each case, so the comparison below also proves that the handler was called
        // exactly once.
        rexx.calls.clear();
        Result result;
        EXPECT_EQ(Call(c.handler, c.args, result), REXX_VALID_CALL);
        EXPECT_EQ(rexx.calls, std::vector<std::string>{c.call});
        // The handler's code 0 (the time text is then what the buffer holds).
        EXPECT_EQ(result.Text(), c.handler == KvnGetGmt ? "" : "0");
    }
    EXPECT_TRUE(log.Has("Argument count: 5. Treating as SMTP e-mail"));
    EXPECT_TRUE(log.Has("Argument count: 2. Treating as Message Collector message"));
    EXPECT_TRUE(log.Has("Page delivered to snpp:444: disk full"));
}

TEST_F(RexxMailFunctionsTest, TheResultIsTheHandlersCodeOrTheTimeText)
{
    Result page;
    // An arbitrary nonzero code must come out unchanged as the result text, while the call itself
    // stays valid.
    rexx.code = 550;
    EXPECT_EQ(Call(KvnSendRPage, {"snpp", "4711", "m"}, page), REXX_VALID_CALL);
    EXPECT_EQ(page.Text(), "550");
    EXPECT_TRUE(log.Has("Page not delivered due to error: 550"));

    Result failed;
    rexx.code = 50;
    // The buffer is filled although the code is 50; the result must be the code and nothing of
    // this text.
    rexx.fill = "14 DEC";
    EXPECT_EQ(Call(KvnGetGmt, {"time"}, failed), REXX_VALID_CALL);
    EXPECT_EQ(failed.Text(), "50");

    // Back to success, so the next result is the text itself, with its line end kept.
    rexx.code = 0;
    Result text;
    rexx.fill = "14 DEC 2026 19:06:33 UTC\r\n";
    EXPECT_EQ(Call(KvnGetGmt, {"time"}, text), REXX_VALID_CALL);
    EXPECT_EQ(text.Text(), "14 DEC 2026 19:06:33 UTC\r\n");
    // A handler that filled every byte: the last is no part of the text.
    Result full;
    rexx.fill = "*all*";
    EXPECT_EQ(Call(KvnGetGmt, {"time"}, full), REXX_VALID_CALL);
    // Of the 160 bytes the last one is overwritten by the end mark, which leaves 159.
    EXPECT_EQ(full.Text(), std::string(159, 'x'));
    // Looks back over the calls so far: the buffer must have been zeroed on each request, also
    // after one that filled it.
    for (const std::string& call : rexx.calls)
        EXPECT_EQ(call.find("dirty"), std::string::npos) << call;

    // Sixty characters exceed the limit of 40, so the log shows the first 40 and then the total
    // length.
    const std::string longText(60, 'm');
    Result message;
    EXPECT_EQ(Call(KvnSendMessage, {"127.0.0.1", longText}, message), REXX_VALID_CALL);
    EXPECT_TRUE(log.Has("Message delivered to 127.0.0.1 (first 40 chars): " + longText.substr(0, 40)));
    EXPECT_TRUE(log.Has("Total message length: 60"));
}

TEST_F(RexxMailFunctionsTest, WhileTheServerStopsNothingIsSentAndTheResultIsOne)
{
    // Set before the first call and undone by TearDown.
    SetServerStopping(true);
    struct Case {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* logLine;
    } cases[] = {
        {KvnSendEMail, {"mx", "f", "t", "s", "b"}, "KORVANE Server shutdown in progress. E-mail not sent"},
        {KvnSendMessage, {"mx", "HELLO"}, "KORVANE Server shutdown in progress. Message not delivered"},
        {KvnSendRPage, {"snpp", "4711", "m"}, "KORVANE Server shutdown in progress. Page not sent"},
        {KvnGetGmt, {"time"}, "KORVANE Server shutdown in progress. GMT not retrieved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        Result result;
        // The arguments are complete, so the stop alone explains the result 1. The call is still
        // valid, which sets it apart from a refused argument.
        EXPECT_EQ(Call(c.handler, c.args, result), REXX_VALID_CALL);
        EXPECT_EQ(result.Text(), "1");
        EXPECT_TRUE(log.Has(c.logLine));
    }
    EXPECT_TRUE(rexx.calls.empty());
}

TEST_F(RexxMailFunctionsTest, WithoutItsScriptACallIsIncorrect)
{
    // The arguments below would pass the checks, so the missing run time is the only reason for
    // REXX_INCORRECT_CALL.
    source.detached = true;
    Result result;
    EXPECT_EQ(Call(KvnSendMessage, {"127.0.0.1", "HELLO"}, result), REXX_INCORRECT_CALL);
    EXPECT_EQ(Call(KvnGetGmt, {"time"}, result), REXX_INCORRECT_CALL);
    EXPECT_TRUE(rexx.calls.empty());
}

} // namespace
