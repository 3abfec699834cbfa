// The message, prompt, log and Message Collector functions and the
// environment and time functions on a fake script: counts and refusals,
// what reaches the users component and the Message Collector, the names
// KVN_GETENV classifies, and the clock KVN_GMT sets (a recording setter:
// no test changes the machine's clock).
#include "basui/test_support.h"
#include "log/trace.h"
#include "platform/clock_setter.h"
#include "platform/fake/manual_clock.h"
#include "rexx/functions/rexx_recycle_pace.h"
#include "rexx/functions/rexx_env.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/fn_call.h"
#include "rexx/testdata/inert_run_time.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using rexx_test::Call;
using rexx_test::Result;
using rexx_test::Value;

// Stands in for a script named "msg.rex (3)" owned by alice. Each call that would reach a
// component is written to calls as one text with its arguments split by "|", so a test compares
// arguments and order in a single vector. What the fake answers comes from the public fields,
// which a test changes between calls.
class MessageRunTime final : public InertRunTime {
public:
    MessageRunTime() : InertRunTime("msg.rex (3)", "alice") {}

    bool IsUserMgrRunning() const override { return usersRunning; }
    bool ActsWithConfigAuthority() const override { return configAuthority; }
    std::string KvnPrompt(const std::string& text, int32_t timeout, bool operators,
                          const std::string& target) override
    {
        // Both the flag and the target are recorded, since an operator prompt carries the owner's
        // id as well.
        calls.push_back("prompt|" + text + "|" + std::to_string(timeout) + "|" + (operators ? "ops" : "user") + "|" +
                        target);
        return answer;
    }
    bool KvnMessage(uint32_t kind, const std::string& text, int32_t value) override
    {
        calls.push_back("msg|" + std::to_string(kind) + "|" + text + "|" + std::to_string(value));
        return true;
    }
    int32_t KvnSendMessage(const char* server, const char* text) override
    {
        // The complete line is kept, control characters included, so a test can check the marker
        // and the escape sequence byte by byte.
        calls.push_back(std::string("mc|") + server + "|" + text);
        return sendCode;
    }
    int GetMcPort() const override { return 4711; }
    void GetMcLastMessage(int& number, int64_t& time, std::string& text) const override
    {
        number = mcNumber, time = mcTime, text = mcText;
    }
    bool GetSetting(const std::string& name, std::string& value) const override
    {
        asked.push_back(name);
        // The name asked for is echoed behind "cfg:", which shows both that the setting was
        // consulted and how KVN_GETENV had rewritten the name.
        value = "cfg:" + name;
        return true;
    }
    bool MoveTimeAcqCall(int days, int hours) override
    {
        // The two numbers show how a TA_CALL value was split into days and hours.
        calls.push_back("tacall|" + std::to_string(days) + "|" + std::to_string(hours));
        return true;
    }

    bool usersRunning = true;
    // Off by default, so log recycles are paced unless a test turns this on.
    bool configAuthority = false;
    std::string answer = "yes";
    int32_t sendCode = 0;
    // Zero stands for no message yet; a test must set another number before KvnMCLastMsgTime
    // formats mcTime.
    int mcNumber = 0;
    int64_t mcTime = 0;
    std::string mcText;
    std::vector<std::string> calls;
    // Mutable because GetSetting is const and still records the name.
    mutable std::vector<std::string> asked;
};

// Hands out the same run time on every request, so what a test sets in rexx is what the next
// handler sees, and what the handlers record adds up there.
class MessageSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    MessageRunTime rexx;
};

// Takes the place of the machine's clock: each request is kept as "yyyy-mm-dd hh:mm:ss" and
// answered with error. A request is recorded even when error makes it a refusal.
class RecordingClock final : public kvn::ClockSetter {
public:
    int SetLocalTime(const kvn::LocalDateTime& when) override
    {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month, when.day, when.hour,
                      when.minute, when.second);
        set.push_back(text);
        return error;
    }
    int error = 0;
    std::vector<std::string> set;
};

// Joins the fake script, the recording clock and a pace object of its own to the global hooks the
// functions use. The order of the members matters: source comes before the scope that points to
// it, and paceClock before the pace that reads it, so that each outlives its user.
class RexxMessageFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvn::SetClockSetter(&clock);
        // The pace runs on a manual clock, so a test can let the hour pass without waiting. The
        // earlier pace is kept for TearDown.
        previousPace = ReplaceLogRecyclePace(&pace);
    }
    void TearDown() override
    {
        // The hooks must let go of clock and pace before these members are destroyed. Resetting
        // the zone keeps a SYS_TIMEZONE set by one test out of the next.
        ReplaceLogRecyclePace(previousPace);
        kvn::SetClockSetter(nullptr);
        ResetRexxZone();
    }

    kvn_test::LogCapture log;
    MessageSource source;
    RexxRunTimeScope scope{&source};
    MessageRunTime& rexx = source.rexx;
    RecordingClock clock;
    kvn::ManualClock paceClock;
    CLogRecyclePace pace{&paceClock};
    CLogRecyclePace* previousPace = nullptr;
};

// Read in binary so that CRLF line ends stay as written and two copies can be compared byte for
// byte. A file that cannot be opened reads as empty.
std::string FileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files in dir whose names start with prefix, oldest name first.
std::vector<std::filesystem::path> CopiesOf(const std::filesystem::path& dir, const std::string& prefix)
{
    std::vector<std::filesystem::path> found;
    // rfind with position 0 can match only at the start of the name, which makes it a test for the
    // prefix.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    // A directory is listed in no fixed order. The stamp in a copy's name sorts by time, and a
    // name without "-n" sorts before the same name with it, so front() is the earlier of two
    // copies.
    std::sort(found.begin(), found.end());
    return found;
}

// Checks both sides of the upper limit, 240 and 241, and the empty text. A wrong count is the case
// where an error code and an answer come back together.
TEST_F(RexxMessageFunctionsTest, LogTakesOneToTwoHundredFortyCharacters)
{
    const std::string longest(240, 'a');
    EXPECT_EQ(Value(KvnLog, {longest}), "0");
    EXPECT_TRUE(log.Has(longest));
    const std::string tooLong(241, 'b');
    EXPECT_EQ(Value(KvnLog, {tooLong}), "1");
    EXPECT_FALSE(log.Has(std::string(241, 'b')));
    EXPECT_EQ(Value(KvnLog, {""}), "1");
    Result result;
    // Call is used because code and answer are both checked; Value shows a failed call only as
    // "<rc 40>".
    EXPECT_EQ(Call(KvnLog, {"a", "b"}, result), 40u);
    EXPECT_EQ(result.Text(), "1");
}

TEST_F(RexxMessageFunctionsTest, PromptsGoToTheOwnerTheOperatorsOrANamedUser)
{
    // Without the third argument the prompt goes to the script's owner, alice.
    EXPECT_EQ(Value(KvnPrompt, {"Continue?", "30"}), "yes");
    EXPECT_EQ(Value(KvnPrompt, {"Go?", "0", "OPERATOR"}), "yes");
    // The timeout keeps its sign and the user id its spelling on the way to the users component.
    EXPECT_EQ(Value(KvnPromptUser, {"Ready?", "-1", "BOB"}), "yes");
    // An empty answer returns an empty text and leaves the "No data" line in the log.
    rexx.answer.clear();
    EXPECT_EQ(Value(KvnPrompt, {"Nobody?", "5", "operator"}), "");
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"prompt|Continue?|30|user|alice", "prompt|Go?|0|ops|alice",
                                                    "prompt|Ready?|-1|user|BOB", "prompt|Nobody?|5|ops|alice"}));
    EXPECT_TRUE(log.Has("No data received data"));
    // Cleared here so that the check at the end covers the empty texts, the refusals and the
    // stopped users component together.
    rexx.calls.clear();
    // Nothing is sent for an empty text or user id.
    EXPECT_EQ(Value(KvnPrompt, {"", "30"}), "0");
    EXPECT_EQ(Value(KvnPromptUser, {"x", "30", ""}), "0");
    EXPECT_EQ(Value(KvnPromptUser, {"", "30", "BOB"}), "0");
    // Refusals.
    const struct {
        // Each row gives a handler, its arguments and the log line that must explain the refusal.
        // "Operators" has the wrong length and "Operatox" the right length but a wrong letter, so
        // both halves of the comparison are exercised.
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* line;
    } refused[] = {
        {KvnPrompt, {"x", "0", "Operators"}, "Invalid Operator parameter: Operators specified in KVN_PROMPT"},
        {KvnPrompt, {"x", "0", "Operatox"}, "Invalid Operator parameter: Operatox specified in KVN_PROMPT"},
        {KvnPrompt, {"x", "0", ""}, "Invalid Operator parameter specified in KVN_PROMPT"},
        {KvnPrompt, {"x"}, "Wrong number of parameters passed to KVN_PROMPT"},
        {KvnPrompt, {"x", "0", "Operator", "y"}, "Wrong number of parameters passed to KVN_PROMPT"},
        {KvnPromptUser, {"x", "0"}, "Wrong number of parameters passed to KVN_PROMPT_USER"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Value(c.handler, c.args), "<rc 40>");
        EXPECT_TRUE(log.Has(c.line));
    }
    // Without the users component every prompt is refused.
    rexx.usersRunning = false;
    // The counts are valid here, so the refusal can come only from the missing users component.
    EXPECT_EQ(Value(KvnPrompt, {"x", "1"}), "<rc 40>");
    EXPECT_EQ(Value(KvnPromptUser, {"x", "1", "BOB"}), "<rc 40>");
    EXPECT_TRUE(rexx.calls.empty());
}

TEST_F(RexxMessageFunctionsTest, MessagesCarryTheirTargetKindAndValue)
{
    EXPECT_EQ(Value(KvnBroadcastMessage, {"all", "1"}), "0");
    EXPECT_EQ(Value(KvnError, {"owner", "0"}), "0");
    EXPECT_EQ(Value(KvnOpError, {"ops", "7"}), "0");
    // Answers 0 like a delivered message, yet leaves no entry in calls.
    EXPECT_EQ(Value(KvnOpError, {"", "7"}), "0");
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"msg|2|all|1", "msg|1|owner|0", "msg|0|ops|7"}));
    rexx.usersRunning = false;
    // A message without the users component also answers 0, unlike a prompt, and is not passed on.
    // The count of three below confirms it.
    EXPECT_EQ(Value(KvnBroadcastMessage, {"all", "1"}), "0");
    EXPECT_EQ(Value(KvnError, {"x"}), "<rc 40>");
    EXPECT_EQ(rexx.calls.size(), 3u);
}

TEST_F(RexxMessageFunctionsTest, McSendBuildsTheLineForTheServersOwnPort)
{
    // The name and the option are both matched without regard to case. RED has index 1, giving
    // code 31, and the marker stands before the sequence.
    EXPECT_EQ(Value(KvnMCSend, {"red", "x", "nocrlf"}), "0");
    EXPECT_EQ(Value(KvnMCSend, {"WHITE", "hello"}), "0");
    EXPECT_EQ(Value(KvnMCSend, {"", "plain", ""}), "0");
    // Not a colour name, so only the escape character is put in front of it.
    EXPECT_EQ(Value(KvnMCSend, {"[1;32m", "raw"}), "0");
    // A single argument is enough: the line is then the colour sequence with no text.
    EXPECT_EQ(Value(KvnMCSend, {"blue"}), "0");
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{
                              "mc|Localhost:4711|\x05\x1b[31mx",
                              "mc|Localhost:4711|\x1b[37mhello",
                              "mc|Localhost:4711|plain",
                              "mc|Localhost:4711|\x1b[1;32mraw",
                              "mc|Localhost:4711|\x1b[34m",
                          }));
    rexx.calls.clear();
    // The option is refused with 9, and the empty calls vector shows that nothing was sent first.
    EXPECT_EQ(Value(KvnMCSend, {"red", "x", "crlf"}), "9");
    EXPECT_TRUE(rexx.calls.empty());
    // Any code other than 0 will do; the test follows it into both the answer and the log line.
    rexx.sendCode = 10061;
    EXPECT_EQ(Value(KvnMCSend, {"red", "x"}), "10061");
    EXPECT_TRUE(log.Has("Message not delivered due to error: 10061"));
    // One to three arguments are accepted, so none and four are both refused.
    EXPECT_EQ(Value(KvnMCSend, {}), "<rc 40>");
    EXPECT_EQ(Value(KvnMCSend, {"a", "b", "c", "d"}), "<rc 40>");
}

TEST_F(RexxMessageFunctionsTest, TheLastCollectorMessage)
{
    // With number still 0 the time is "0000", the number "0" and the text empty.
    EXPECT_EQ(Value(KvnMCLastMsgTime, {}), "0000");
    EXPECT_EQ(Value(KvnMCLastMsgNum, {}), "0");
    EXPECT_EQ(Value(KvnMCLastMsgText, {}), "");
    rexx.mcNumber = 12;
    rexx.mcText = "IEF450I JOB ABEND";
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. A tm_isdst of
    // -1 leaves daylight saving for mktime to work out.
    when.tm_year = 126, when.tm_mon = 11, when.tm_mday = 15, when.tm_hour = 9, when.tm_min = 5, when.tm_isdst = -1;
    // mktime reads the fields in the machine's zone. No script zone is set in this test, so the
    // handler converts back in the same zone and the expected text holds wherever the test runs.
    rexx.mcTime = std::mktime(&when);
    EXPECT_EQ(Value(KvnMCLastMsgNum, {}), "12");
    EXPECT_EQ(Value(KvnMCLastMsgText, {}), "IEF450I JOB ABEND");
    EXPECT_EQ(Value(KvnMCLastMsgTime, {}), "2026 12-15 09:05");
    EXPECT_EQ(Value(KvnMCLastMsgNum, {"x"}), "<rc 40>");
}

TEST_F(RexxMessageFunctionsTest, ReopenLogRefusesAPathAsExtension)
{
    const std::string path = s_pLogFile->GetPath();
    const std::string dir = std::filesystem::path(path).parent_path();
    // The copy would be "capture.../<name>": a folder of the log's
    // neighbour, outside the logs folder.
    const std::string outside = "../kvn_reopen_" + std::to_string(::getpid());
    std::filesystem::create_directory(dir + "/capture..");
    EXPECT_EQ(Value(KvnReopenLog, {outside}), "1");
    EXPECT_EQ(Value(KvnReopenLog, {".."}), "1");
    EXPECT_EQ(Value(KvnReopenLog, {"a/b"}), "1");
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/capture.."));
    std::filesystem::remove(dir + "/capture..");
    // A usable extension still works for an owner without the configuration authority, so the
    // refusals before it spent no turn.
    EXPECT_EQ(Value(KvnReopenLog, {"old"}), "0");
    const auto copies = CopiesOf(dir, "capture.old.");
    ASSERT_EQ(copies.size(), 1u);
    std::filesystem::remove(copies.front());
    // Two arguments fail on the count, before any extension is looked at.
    EXPECT_EQ(Value(KvnReopenLog, {"a", "b"}), "<rc 40>");
    EXPECT_EQ(Value(KvnMCReopenLog, {"../x"}), "1");
}

// A script's recycle keeps the log's history: each copy takes a name of its
// own (<name>.<ext>.<yyyymmdd-hhmmss>[-n]) and none is overwritten or
// removed; an extension whose copy would be the log itself is refused; a
// script whose owner lacks the configuration authority recycles once an
// hour at most; the lines name the script and its owner.
TEST_F(RexxMessageFunctionsTest, ReopenLogKeepsEveryEarlierLineOnDisk)
{
    const std::filesystem::path dir = std::filesystem::path(s_pLogFile->GetPath()).parent_path();
    // Written first so that the recycle has a known line to move into the copy.
    ASSERT_EQ(Value(KvnLog, {"first line"}), "0");
    // With no argument the extension is "bak", hence the prefix searched for below.
    EXPECT_EQ(Value(KvnReopenLog, {}), "0");
    ASSERT_EQ(CopiesOf(dir, "capture.bak.").size(), 1u);
    const std::string firstCopy = FileText(CopiesOf(dir, "capture.bak.").front());
    EXPECT_NE(firstCopy.find("first line"), std::string::npos);
    // The announcement is logged before the log is moved and so ends up in the copy.
    EXPECT_NE(firstCopy.find("Reallocating KORVANE Server log file... Script: msg.rex (3) Owner: alice"),
              std::string::npos);
    // The closing line is logged after the move and is found in the new log, which no longer holds
    // "first line".
    EXPECT_TRUE(log.Has("KORVANE Server log file reallocated. Script: msg.rex (3) Owner: alice Copy: "));
    EXPECT_FALSE(log.Has("first line"));

    // Within the hour the owner, without the configuration authority, is
    // refused; the log goes on as it was.
    ASSERT_EQ(Value(KvnLog, {"second line"}), "0");
    // The recycle above took alice's turn for the server log and the manual clock has not moved
    // since.
    EXPECT_EQ(Value(KvnReopenLog, {}), "1");
    EXPECT_TRUE(log.Has("second line"));
    EXPECT_TRUE(log.Has("KVN_REOPEN_LOG refused: the owner's scripts recycled the server log within the hour"));
    // An extension that would copy the log over itself is refused at any time.
    paceClock.advance(CLogRecyclePace::kPeriod);
    EXPECT_EQ(Value(KvnReopenLog, {"log"}), "1");
    EXPECT_EQ(Value(KvnReopenLog, {".log"}), "1");
    EXPECT_TRUE(log.Has("second line"));
    EXPECT_TRUE(log.Has("KVN_REOPEN_LOG refused: the extension log names no copy beside the log. Script: msg.rex (3) "
                        "Owner: alice"));
    // An hour later: a second copy beside the first, which is kept whole.
    EXPECT_EQ(Value(KvnReopenLog, {"bak"}), "0");
    const auto copies = CopiesOf(dir, "capture.bak.");
    ASSERT_EQ(copies.size(), 2u);
    // Compared with the content read after the first recycle, so one changed byte in the earlier
    // copy would fail.
    EXPECT_EQ(FileText(copies.front()), firstCopy);
    EXPECT_NE(FileText(copies.back()).find("second line"), std::string::npos);
    for (const auto& copy : copies) {
        // yyyymmdd-hhmmss, and "-n" when that name was taken.
        const std::string stamp = copy.filename().string().substr(std::string("capture.bak.").size());
        // A plain stamp has 8 digits, a dash and 6 digits, 15 characters in all. A suffix adds a
        // second dash at index 15 and at least one digit, which makes 17 or more.
        EXPECT_TRUE(stamp.size() == 15 || (stamp.size() > 16 && stamp[15] == '-')) << stamp;
        EXPECT_EQ(stamp[8], '-') << stamp;
        std::filesystem::remove(copy);
    }
    // An owner with the configuration authority is not paced.
    rexx.configAuthority = true;
    // The clock stands still between these two, so only the configuration authority lets the
    // second one through. Two files must result even when both fall in the same second.
    EXPECT_EQ(Value(KvnReopenLog, {"x"}), "0");
    EXPECT_EQ(Value(KvnReopenLog, {"x"}), "0");
    ASSERT_EQ(CopiesOf(dir, "capture.x.").size(), 2u);
    for (const auto& copy : CopiesOf(dir, "capture.x."))
        std::filesystem::remove(copy);
    // Switched off again because the Message Collector part below expects pacing.
    rexx.configAuthority = false;

    // The Message Collector's log the same way, under "msgclect.".
    CLogFile collector(LOGKIND_NONE);
    const std::filesystem::path mcPath = dir / "msgclect.log";
    collector.Open(mcPath.string(), false);
    collector.SetEnabled(true);
    const std::string line = "collector line\r\n";
    collector.WriteUncounted(line.data(), line.size());
    // The handler finds the log through this global. It has to be put back before collector, a
    // local object, goes out of scope.
    CLogFile* previous = s_pMcLogFile;
    s_pMcLogFile = &collector;
    // "log" would make the copy the log itself. The refusal leaves the file as it was and spends
    // no turn, as the next call shows.
    EXPECT_EQ(Value(KvnMCReopenLog, {"log"}), "1");
    EXPECT_NE(FileText(mcPath).find("collector line"), std::string::npos);
    // Alice's turn for the server log is already spent within this hour, so this success shows
    // that the two logs are paced apart.
    EXPECT_EQ(Value(KvnMCReopenLog, {}), "0");
    // The second try in the hour is refused, which is why a single copy is expected below.
    EXPECT_EQ(Value(KvnMCReopenLog, {}), "1");
    s_pMcLogFile = previous;
    collector.Close();
    const auto mcCopies = CopiesOf(dir, "msgclect.bak.");
    ASSERT_EQ(mcCopies.size(), 1u);
    EXPECT_NE(FileText(mcCopies.front()).find("collector line"), std::string::npos);
    EXPECT_TRUE(log.Has("KORVANE Message Collector log file reallocated. Script: msg.rex (3) Owner: alice"));
    std::filesystem::remove(mcCopies.front());
    std::filesystem::remove(mcPath);
}

// A recycle that failed (here the collector's log folder went away) spends
// no turn of an owner without the configuration authority: the next try
// within the hour recycles.
TEST_F(RexxMessageFunctionsTest, AFailedRecycleSpendsNoTurn)
{
    // A folder of its own, named after the process, can be removed and made again without touching
    // the log the other tests use.
    const std::filesystem::path dir =
        std::filesystem::path(s_pLogFile->GetPath()).parent_path() / ("gone." + std::to_string(::getpid()));
    std::filesystem::create_directory(dir);
    const std::filesystem::path mcPath = dir / "msgclect.log";
    CLogFile collector(LOGKIND_NONE);
    collector.Open(mcPath.string(), false);
    collector.SetEnabled(true);
    CLogFile* previous = s_pMcLogFile;
    s_pMcLogFile = &collector;
    collector.Close();
    // With its folder gone the log cannot be recycled. The extension and the turn are both fine,
    // so the failure comes from the recycle step itself.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(Value(KvnMCReopenLog, {}), "1");
    EXPECT_TRUE(log.Has("KORVANE Message Collector could not be reallocated. Script: msg.rex (3) Owner: alice"));

    // The folder and a log are put back while the manual clock stays where it was. The next
    // recycle can succeed only if the failed one returned its turn.
    std::filesystem::create_directory(dir);
    std::ofstream(mcPath) << "kept line\r\n";
    EXPECT_EQ(Value(KvnMCReopenLog, {}), "0");
    EXPECT_FALSE(log.Has("KVN_MC_REOPEN_LOG refused: the owner's scripts recycled"));
    const auto copies = CopiesOf(dir, "msgclect.bak.");
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the line written after the failure, so it was made by the second try.
    EXPECT_NE(FileText(copies.front()).find("kept line"), std::string::npos);
    // The turn is now spent.
    EXPECT_EQ(Value(KvnMCReopenLog, {}), "1");
    EXPECT_TRUE(log.Has("KVN_MC_REOPEN_LOG refused: the owner's scripts recycled"));
    // Restored before the local collector ends; the folder is removed last, once the file is
    // closed.
    s_pMcLogFile = previous;
    collector.Close();
    std::filesystem::remove_all(dir);
}

TEST_F(RexxMessageFunctionsTest, GetEnvClassifiesNames)
{
    ::setenv("E1_uSe", "from the environment", 1);
    ::setenv("Q3_RATE", "q", 1);
    // Spelling matters in the E1 rows: the environment holds "E1_uSe", so that exact form gives
    // its value, while the other spellings are raised to upper case and asked as settings. The X3
    // and P3 rows show that a USE name is asked as C3_USE, but P3_RATE keeps its own prefix.
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"e1_use", "cfg:E1_USE"},
        {"E1_USE", "cfg:E1_USE"},
        {"E1_Use", "cfg:E1_USE"},
        {"E1_uSe", "from the environment"},
        {"E12_TITLE", "cfg:E12_TITLE"},
        {"e0_title", "cfg:E0_TITLE"},
        {"X3_use", "cfg:C3_USE"},
        {"P3_USE", "cfg:C3_USE"},
        {"P3_RATE", "cfg:P3_RATE"},
        {"p17_Parity", "cfg:P17_PARITY"},
        {"Q3_RATE", "q"},
        {"bp_parity", "cfg:BP_PARITY"},
        {"Ta_Call", "cfg:TA_CALL"},
        {"SYS_SADTIMEOUT", "cfg:SYS_SADTIMEOUT"},
        {"sys_version", "100"},
        {"SYS_KEYBOARD", "101-Key QEL Enhanced"},
        {"SYS_LANGUAGE", "US"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
        {"KVN_SURELY_NOT_SET_ANYWHERE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Value(KvnGetEnv, {c.name}), c.expected);
    }
    EXPECT_EQ(Value(KvnGetEnv, {""}), "");
    EXPECT_EQ(Value(KvnGetEnv, {}), "<rc 40>");
    // The date changes from day to day, so only its shape is checked: eight characters with a dash
    // after the first two.
    const std::string date = Value(KvnGetEnv, {"SYS_DATE"});
    EXPECT_EQ(date.size(), 8u);
    EXPECT_EQ(date[2], '-');
    ::unsetenv("E1_uSe");
    ::unsetenv("Q3_RATE");
}

TEST_F(RexxMessageFunctionsTest, SetEnvMovesTheCallAndSetsTheScriptZone)
{
    // The value is days, then hours. "1 12" is recorded as 1 and 12, and "2" alone as 2 days and 0
    // hours.
    EXPECT_EQ(Value(KvnSetEnv, {"TA_CALL", "1 12"}), "0");
    EXPECT_EQ(Value(KvnSetEnv, {"ta_call", "2"}), "0");
    // The zone is given in minutes west of UTC, so -60 lies one hour to the east.
    EXPECT_EQ(Value(KvnSetEnv, {"SYS_TIMEZONE", "-60"}), "0");
    EXPECT_EQ(Value(KvnGetEnv, {"SYS_TIMEZONE"}), "-60");
    // The script time functions follow the zone set: one hour east of UTC.
    rexx.mcNumber = 1;
    rexx.mcTime = 1170000000 + 20 * 60; // 2007-01-28 16:20:00 UTC
    EXPECT_EQ(Value(KvnMCLastMsgTime, {}), "2007 01-28 17:20");
    // 300 minutes west is five hours behind UTC, so 16:20 is shown as 11:20. The stored time is
    // the same; only the zone changed.
    EXPECT_EQ(Value(KvnSetEnv, {"SYS_TIMEZONE", "300"}), "0");
    EXPECT_EQ(Value(KvnMCLastMsgTime, {}), "2007 01-28 11:20");
    // A name that is neither of the two above answers 0 and, as the list below shows, moves no
    // call.
    EXPECT_EQ(Value(KvnSetEnv, {"OTHER", "x"}), "0");
    EXPECT_EQ(rexx.calls, (std::vector<std::string>{"tacall|1|12", "tacall|2|0"}));
    EXPECT_EQ(Value(KvnSetEnv, {"TA_CALL"}), "<rc 40>");
}

TEST_F(RexxMessageFunctionsTest, GmtSetsTheLocalClockLessTheZone)
{
    // The first argument is the zone in minutes, taken off the time given: 12:30 less 300 minutes
    // is 07:30.
    EXPECT_EQ(Value(KvnGmt, {"300", "07-01-15", "12.30.00"}), "0");
    // Blanks around the arguments, slashes in the date and colons in the time give the same result
    // as the plain form.
    EXPECT_EQ(Value(KvnGmt, {" 300 ", " 07/01/15 ", " 12:30:00 "}), "0");
    // The three values may also come as one argument separated by blanks.
    EXPECT_EQ(Value(KvnGmt, {"300 07-01-15 12.30.00"}), "0");
    // Across midnight and the turn of a year; a year from 80 on is 19yy.
    EXPECT_EQ(Value(KvnGmt, {"300", "85-01-01", "02:00:00"}), "0");
    // A negative zone moves the time forward: 23:30:15 on the last day of 1999 plus 120 minutes is
    // 01:30:15 on the first day of 2000.
    EXPECT_EQ(Value(KvnGmt, {"-120", "99-12-31", "23:30:15"}), "0");
    EXPECT_EQ(clock.set, (std::vector<std::string>{"2007-01-15 07:30:00", "2007-01-15 07:30:00",
                                                   "2007-01-15 07:30:00", "1984-12-31 21:00:00",
                                                   "2000-01-01 01:30:15"}));
    clock.set.clear();
    // One argument is read as the combined form. The date and time are missing from it, so it
    // answers 1 and the clock is not touched.
    EXPECT_EQ(Value(KvnGmt, {"300"}), "1");
    EXPECT_TRUE(clock.set.empty());
    // A refused setting: 1 in the three-argument form, 5 in the one.
    clock.error = EPERM;
    EXPECT_EQ(Value(KvnGmt, {"0", "07-01-15", "12.30.00"}), "1");
    EXPECT_EQ(Value(KvnGmt, {"0 07-01-15 12.30.00"}), "5");
    // Two arguments fit neither form and fail on the count, as do none.
    EXPECT_EQ(Value(KvnGmt, {"0", "07-01-15"}), "<rc 40>");
    EXPECT_EQ(Value(KvnGmt, {}), "<rc 40>");
}

} // namespace
