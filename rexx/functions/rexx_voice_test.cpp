// The voice functions' forms and results over a recording binding: each
// call's line and arguments as the library receives them, -99 without a
// binding, -1 from the three functions with no library operation.
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/testdata/inert_run_time.h"
#include "rexx/rexx_script_request.h"
#include "rexx/functions/rexx_voice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the handlers a run time to find, which is what lets them get past the GetRexxRunTime
// check.
class FakeRunTime final : public InertRunTime {
public:
    FakeRunTime() : InertRunTime("voice.rex (1)", "ops") {}
};

// Hands out the same run time on each request. HaltOwnThread does nothing, as no interpreter runs
// behind these tests.
class FakeSource final : public IRexxRunTimeSource {
public:
    IRexxRunTime* RunTime() override { return &rexx; }
    void HaltOwnThread() override {}
    FakeRunTime rexx;
};

// Quotes a text and leaves null bare, so a recorded call shows the difference between a null
// argument and an empty one.
std::string Text(const char* text)
{
    return text ? std::string("'") + text + "'" : "null";
}

// Records every call as "name line arguments" and answers code.
class RecordingVoice final : public IRexxVoice {
public:
    int32_t KvnVoiceInit(int32_t line) override { return Note("init " + std::to_string(line)); }
    int32_t KvnVoiceDial(int32_t line, const char* number, int32_t rings) override
    {
        return Note("dial " + std::to_string(line) + " " + Text(number) + " " + std::to_string(rings));
    }
    int32_t KvnVoiceAnswer(int32_t line, int32_t timeout, int32_t rings) override
    {
        return Note("answer " + std::to_string(line) + " " + std::to_string(timeout) + " " + std::to_string(rings));
    }
    int32_t KvnVoiceHangup(int32_t line) override { return Note("hangup " + std::to_string(line)); }
    int32_t KvnVoiceBeep(int32_t line, int32_t beeps, int32_t tone) override
    {
        return Note("beep " + std::to_string(line) + " " + std::to_string(beeps) + " " + std::to_string(tone));
    }
    int32_t KvnVoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved,
                           const char* speed) override
    {
        return Note("record " + std::to_string(line) + " " + Text(file) + " " + std::to_string(length) + " " +
                    std::to_string(reserved) + " " + Text(speed));
    }
    int32_t KvnVoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed) override
    {
        return Note("speak " + std::to_string(line) + " " + Text(file) + " " + std::to_string(reserved) + " " +
                    Text(speed));
    }
    int32_t KvnVoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out) override
    {
        // The caller pressed more keys than asked for: the whole buffer
        // is filled.
        std::memset(out, '7', static_cast<size_t>(maximum));
        // Writes the byte after the last digit on purpose: a handler that allocated only maximum
        // bytes would be overrun here.
        out[maximum] = '\0';
        return Note("tones " + std::to_string(line) + " " + std::to_string(maximum) + " " + Text(endTones) + " " +
                    std::to_string(wait));
    }
    int32_t KvnTTSFile(int32_t line, const char* file, const char* options) override
    {
        return Note("ttsfile " + std::to_string(line) + " " + Text(file) + " " + Text(options));
    }
    int32_t KvnTTSString(int32_t line, const char* text, const char* options) override
    {
        return Note("ttsstring " + std::to_string(line) + " " + Text(text) + " " + Text(options));
    }

    // Each member ends here, so one vector holds the calls in order and one field sets the answer
    // of them all.
    int32_t Note(const std::string& call)
    {
        calls.push_back(call);
        return code;
    }
    std::vector<std::string> calls;
    // Differs from the -1 and -99 that the functions produce themselves, so "-4" in a result can
    // only have come through the binding.
    int32_t code = -4;
};

// A global because the binder is a plain function pointer and cannot carry an object with it. Null
// makes Bind answer as if the library could not be loaded.
RecordingVoice* g_voice = nullptr;

IRexxVoice* Bind()
{
    return g_voice;
}

// Stands for the interpreter's result: rx starts on a 256-byte buffer, and a handler with a longer
// answer may point it at allocated storage instead.
struct Result {
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    ~Result()
    {
        // Only storage a handler put in place is freed; the starting buffer is part of this
        // object. The 65535-digit case takes this path.
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    // Goes by strlength, so it does not depend on a terminator after the text.
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// Calls a handler the way the interpreter would. The argument strings are not copied: each
// RXSTRING points into args, which must live until the handler returns.
ULONG Call(RexxFunctionHandler* handler, const std::vector<std::string>& args, Result& result)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(RXSTRING{a.size(), const_cast<char*>(a.c_str())});
    return handler("KVN_VOICE", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
}

// Runs each test with a run time on its thread and a recording binding behind the binder.
class RexxVoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_voice = &m_voice;
        SetRexxVoiceBinder(Bind);
    }
    void TearDown() override
    {
        // The binder is process-wide, so it is cleared before m_voice goes; otherwise a later test
        // could reach a destroyed object.
        SetRexxVoiceBinder(nullptr);
        g_voice = nullptr;
    }
    FakeSource m_source;
    // Declared after m_source, so it is built after it and destroyed before it, and does not
    // outlive the source it points to.
    RexxRunTimeScope m_scope{&m_source};
    RecordingVoice m_voice;
};

TEST_F(RexxVoiceTest, EachFormReachesTheLibraryWithItsLine)
{
    const struct {
        const char* name;
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        const char* call;
    } cases[] = {
        {"init short", KvnVoiceInit, {}, "init 1"},
        {"init long", KvnVoiceInit, {"7"}, "init 7"},
        {"hangup short", KvnVoiceHangup, {}, "hangup 1"},
        {"hangup long", KvnVoiceHangup, {"3x"}, "hangup 3"},
        {"answer short", KvnVoiceAnswer, {"30", "2"}, "answer 1 30 2"},
        {"answer long", KvnVoiceAnswer, {"4", "30", "2"}, "answer 4 30 2"},
        {"dial short", KvnVoiceDial, {"5551234", "2"}, "dial 1 '5551234' 2"},
        {"dial long", KvnVoiceDial, {"2", "555v1234", "0"}, "dial 2 '555v1234' 0"},
        {"dial empty number", KvnVoiceDial, {"", "2"}, "dial 1 null 2"},
        {"beep short", KvnVoiceBeep, {"3", "12"}, "beep 1 3 12"},
        {"beep long", KvnVoiceBeep, {"5", "3", "-1"}, "beep 5 3 -1"},
        {"record three", KvnVoiceRecord, {"msg.vox", "10", "0"}, "record 1 'msg.vox' 10 0 'adpcm24'"},
        {"record four", KvnVoiceRecord, {"2", "msg.vox", "10", "0"}, "record 2 'msg.vox' 10 0 'adpcm24'"},
        {"record five", KvnVoiceRecord, {"2", "msg.vox", "10", "0", "PCMM64"},
         "record 2 'msg.vox' 10 0 'PCMM64'"},
        {"speak two", KvnVoiceSpeak, {"hello.vox", "0"}, "speak 1 'hello.vox' 0 'adpcm24'"},
        {"speak three", KvnVoiceSpeak, {"3", "hello.vox", "0"}, "speak 3 'hello.vox' 0 'adpcm24'"},
        {"speak four", KvnVoiceSpeak, {"3", "hello.vox", "0", "pcma48"}, "speak 3 'hello.vox' 0 'pcma48'"},
        {"tts file", KvnTTSFile, {"2", "notice.txt"}, "ttsfile 2 'notice.txt' null"},
        {"tts file options", KvnTTSFile, {"2", "notice.txt", "5"}, "ttsfile 2 'notice.txt' '5'"},
        {"tts string", KvnTTSString, {"1", "disk full"}, "ttsstring 1 'disk full' null"},
        {"tts string options", KvnTTSString, {"1", "disk full", ",,200"}, "ttsstring 1 'disk full' ',,200'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the comparison below also proves that the handler made exactly
        // one library call.
        m_voice.calls.clear();
        Result result;
        ASSERT_EQ(Call(c.handler, c.args, result), 0u);
        EXPECT_EQ(result.Text(), "-4");
        EXPECT_EQ(m_voice.calls, std::vector<std::string>{c.call});
    }
}

// Uses counts just outside each function's range, such as 2 and 6 for the record function that
// takes 3 to 5. The arguments are all "1", so nothing but the count can cause the refusal.
TEST_F(RexxVoiceTest, WrongArgumentCountsAreIncorrectCalls)
{
    const struct {
        const char* name;
        RexxFunctionHandler* handler;
        size_t count;
    } cases[] = {
        {"init", KvnVoiceInit, 2},       {"hangup", KvnVoiceHangup, 2}, {"answer", KvnVoiceAnswer, 1},
        {"answer", KvnVoiceAnswer, 4},   {"dial", KvnVoiceDial, 1},     {"beep", KvnVoiceBeep, 4},
        {"tones", KvnVoiceGetTones, 2},  {"tones", KvnVoiceGetTones, 5}, {"record", KvnVoiceRecord, 2},
        {"record", KvnVoiceRecord, 6},   {"speak", KvnVoiceSpeak, 1},   {"speak", KvnVoiceSpeak, 5},
        {"ttsfile", KvnTTSFile, 1},      {"ttsstring", KvnTTSString, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.count));
        Result result;
        // 40 is the return code of an incorrect call, given to the interpreter and not placed in
        // the result.
        EXPECT_EQ(Call(c.handler, std::vector<std::string>(c.count, "1"), result), 40u);
    }
    EXPECT_TRUE(m_voice.calls.empty());
}

TEST_F(RexxVoiceTest, CollectedDigitsAreCutAtTheMaximum)
{
    // Code 0 makes KvnVoiceGetTones return the digits instead of a number.
    m_voice.code = 0;
    const struct {
        std::vector<std::string> args;
        const char* digits;
        const char* call;
    } cases[] = {
        {{"4", "#", "5"}, "7777", "tones 1 4 '#' 5"},
        {{"2", "0", "*", "9"}, "", "tones 2 0 '*' 9"},
        {{"-3", "#", "5"}, "", "tones 1 0 '#' 5"},
        {{"99999", "#", "5"}, nullptr, "tones 1 65535 '#' 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        m_voice.calls.clear();
        Result result;
        ASSERT_EQ(Call(KvnVoiceGetTones, c.args, result), 0u);
        // The null row asks for 99999 digits; the expected text is 65535 sevens, the length the
        // maximum is cut to.
        const std::string expected = c.digits ? c.digits : std::string(65535, '7');
        EXPECT_EQ(result.Text(), expected);
        EXPECT_EQ(m_voice.calls, std::vector<std::string>{c.call});
    }
    // The recording binding fills the buffer here too, so "-5" shows that digits are dropped when
    // the code is not 0.
    m_voice.code = -5;
    Result result;
    ASSERT_EQ(Call(KvnVoiceGetTones, {"4", "#", "5"}, result), 0u);
    EXPECT_EQ(result.Text(), "-5");
}

TEST_F(RexxVoiceTest, WithoutTheLibraryEveryFunctionAnswersMinus99)
{
    // First the binder is present but answers null; the end of the test covers having no binder.
    // Both must look the same to a script.
    g_voice = nullptr;
    const struct {
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
    } cases[] = {
        {KvnVoiceInit, {}},           {KvnVoiceHangup, {"1"}},           {KvnVoiceAnswer, {"1", "2"}},
        {KvnVoiceDial, {"5", "2"}},   {KvnVoiceBeep, {"1", "2"}},        {KvnVoiceGetTones, {"4", "#", "5"}},
        {KvnVoiceRecord, {"m", "1", "0"}}, {KvnVoiceSpeak, {"m", "0"}},  {KvnTTSFile, {"1", "f"}},
        {KvnTTSString, {"1", "t"}},
    };
    for (const auto& c : cases) {
        Result result;
        ASSERT_EQ(Call(c.handler, c.args, result), 0u);
        EXPECT_EQ(result.Text(), "-99");
    }
    // No binder at all.
    SetRexxVoiceBinder(nullptr);
    Result result;
    ASSERT_EQ(Call(KvnVoiceInit, {}, result), 0u);
    EXPECT_EQ(result.Text(), "-99");
}

TEST_F(RexxVoiceTest, SpeakerFindAndFreeAnswerMinusOneWithoutTheLibrary)
{
    int binds = 0;
    // A lambda that converts to a plain function pointer cannot capture, so it reaches the local
    // counter through this static pointer.
    static int* s_binds = nullptr;
    s_binds = &binds;
    SetRexxVoiceBinder([]() -> IRexxVoice* {
        ++*s_binds;
        return g_voice;
    });
    for (RexxFunctionHandler* handler : {KvnVoiceSpeaker, KvnVoiceFind, KvnVoiceFree}) {
        // Six is more than any other voice function accepts, which shows that these three really
        // take any count.
        for (size_t count : {0u, 1u, 6u}) {
            Result result;
            ASSERT_EQ(Call(handler, std::vector<std::string>(count, "x"), result), 0u);
            EXPECT_EQ(result.Text(), "-1");
        }
    }
    // The binder must not even be asked, because asking may load the library.
    EXPECT_EQ(binds, 0);
    EXPECT_TRUE(m_voice.calls.empty());
}

// A plain TEST without the fixture, so no run time scope is active on this thread. KvnVoiceInit
// gives 40 and not "-99" because the run time is checked before the binding.
TEST(RexxVoiceNoScript, AFunctionOffAScriptThreadIsAnIncorrectCall)
{
    Result result;
    EXPECT_EQ(Call(KvnVoiceSpeaker, {}, result), 40u);
    EXPECT_EQ(Call(KvnVoiceInit, {}, result), 40u);
}

} // namespace
