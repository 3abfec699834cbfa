/*
 * Checks string sizing, conversions, argument counts and the call dump against results worked out
 * by hand. Tables of cases run with a trace that names the failing one, and the result string
 * starts with a 256-byte buffer, so 256 and 257 mark the border between keeping the buffer and
 * taking a block. The dump checks write through a log file and read the text back, because what
 * reaches the file at a given threshold is what they judge.
 */
#include "rexx/rexx_conventions.h"

#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A result string as the interpreter hands it in: a 256-byte buffer.
struct ResultArea {
    char buffer[256];
    // The length starts as the full buffer size, since resizeterm takes it as the room available.
    RXSTRING rx{sizeof buffer, buffer};
    ~ResultArea()
    {
        // Only a block taken by resizeterm is freed, the job the bridge does in the server; the
        // member buffer is not heap memory.
        if (rx.strptr && rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

TEST(RexxResizeterm, SizesTheResultByTheThreeCases)
{
    struct Case {
        const char* name;
        long long asked;
        bool newBlock;
        size_t length;
    };
    // The cases sit on both sides of each border: 256 and 257 around the buffer size, 65535 and
    // 70000 around the maximum.
    const Case cases[] = {
        {"shorter keeps the buffer", 10, false, 10},
        {"equal keeps the buffer", 256, false, 256},
        {"zero keeps the buffer", 0, false, 0},
        {"longer takes a block", 257, true, 257},
        {"largest", 65535, true, 65535},
        {"too long is clamped", 70000, true, 65535},
        {"negative is clamped to 0", -5, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultArea area;
        const size_t given = resizeterm(&area.rx, c.asked);
        EXPECT_EQ(given, c.length);
        EXPECT_EQ(area.rx.strlength, c.length);
        ASSERT_NE(area.rx.strptr, nullptr);
        EXPECT_EQ(area.rx.strptr != area.buffer, c.newBlock);
        // The whole length is writable (ASan checks).
        std::memset(area.rx.strptr, 'x', area.rx.strlength);
    }
}

TEST(RexxResizeterm, NullBufferGetsABlock)
{
    // Asking for 5 reaches two paths to a block: from 0 the string grows, from 10 it shrinks but
    // has no buffer to keep.
    for (ULONG current : {ULONG{0}, ULONG{10}}) {
        SCOPED_TRACE(current);
        RXSTRING rx{current, nullptr};
        EXPECT_EQ(resizeterm(&rx, 5), 5u);
        ASSERT_NE(rx.strptr, nullptr);
        std::memset(rx.strptr, 'y', 5);
        std::free(rx.strptr);
    }
}

TEST(RexxResult, TextsArriveWholeUpToTheLimit)
{
    for (size_t length : {size_t{0}, size_t{1}, size_t{256}, size_t{257}, size_t{65535}, size_t{70000}}) {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        // Multiples of 7 modulo 256 run through all 256 byte values before repeating, zero
        // included, so a copy that stopped at a zero byte or was shifted by one would show.
        for (size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(i * 7);
        ResultArea area;
        EXPECT_EQ(SetReturnText(&area.rx, text), REXX_VALID_CALL);
        const size_t expected = std::min(length, REXX_RESULT_MAX);
        EXPECT_EQ(area.Text(), text.substr(0, expected));
        EXPECT_EQ(area.rx.strptr == area.buffer, length <= 256);
    }
}

TEST(RexxResult, NumbersAreDecimalTextWithoutTerminator)
{
    struct Case {
        long value;
        bool isLong;
        std::string text;
    };
    const Case cases[] = {
        {-42, false, "-42"},
        {INT_MIN, false, "-2147483648"},
        {0, true, "0"},
        {LONG_MAX, true, std::to_string(LONG_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResultArea area;
        // The fill makes a stray terminator visible: after "-42" the byte at index 3 must still be
        // '#'.
        std::memset(area.buffer, '#', sizeof area.buffer);
        if (c.isLong)
            set_return_long(&area.rx, c.value);
        else
            set_return_int(&area.rx, static_cast<int>(c.value));
        EXPECT_EQ(area.Text(), c.text);
        EXPECT_EQ(area.rx.strptr, area.buffer);
        EXPECT_EQ(area.buffer[c.text.size()], '#');
    }
}

TEST(RexxArguments, NumbersFollowStrtolRules)
{
    struct Case {
        const char* text;
        size_t length;
        long expected;
    };
    // An overlong number saturates at LONG_MAX, and an argument that is empty or has no leading
    // digits gives 0 without any error.
    const Case cases[] = {
        {"12abc", 5, 12},
        {"abc", 3, 0},
        {"  -7", 4, -7},
        {"+3", 2, 3},
        {"", 0, 0},
        {"1234", 2, 12}, // counted, not terminated
        {"0x1F", 4, 0},  // base 10 only
        {"99999999999999999999999", 23, LONG_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rxstring_to_long(c.length, c.text), c.expected);
    }
    EXPECT_EQ(rxstring_to_long(5, nullptr), 0);
    const RXSTRING arg{5, const_cast<char*>("12abc")};
    EXPECT_EQ(rxstring_to_long(arg), 12);
}

TEST(RexxArguments, TextCopiesAreExactOrNull)
{
    EXPECT_EQ(rxstring_to_text(3, nullptr), nullptr);
    EXPECT_EQ(rxstring_to_text(0, "abc"), nullptr);
    // Asking for 4 of the 5 bytes shows that the inner zero does not end the copy and that the
    // terminator, not 'd', stands at index 4.
    const char bytes[] = {'a', '\0', 'b', 'c', 'd'};
    auto copy = rxstring_to_text(4, bytes);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy.get(), bytes, 4), 0);
    EXPECT_EQ(copy[4], '\0');

    EXPECT_EQ(rxstring_to_wide(2, nullptr), nullptr);
    EXPECT_EQ(rxstring_to_wide(0, "x"), nullptr);
    const char high[] = {'A', '\xE9', '\xFF'};
    auto wide = rxstring_to_wide(3, high);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], u'A');
    EXPECT_EQ(wide[1], char16_t{0x00E9}); // zero extension, no sign
    EXPECT_EQ(wide[2], char16_t{0x00FF});
    EXPECT_EQ(wide[3], u'\0');
}

TEST(RexxArgCountCheck, AcceptsOnlyItsCounts)
{
    struct Case {
        RexxArgCount count;
        ULONG argc;
        bool ok;
    };
    const Case cases[] = {
        {RexxArgCount::None(), 0, true},    {RexxArgCount::None(), 1, false},
        {RexxArgCount::Exact(2), 1, false}, {RexxArgCount::Exact(2), 2, true},
        {RexxArgCount::Exact(2), 3, false}, {RexxArgCount::Range(1, 3), 0, false},
        {RexxArgCount::Range(1, 3), 3, true}, {RexxArgCount::Range(1, 3), 4, false},
    };
    // Four entries cover the largest argc in the table, as the call dump may walk them before the
    // count is checked.
    RXSTRING args[4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count.min << ".." << c.count.max << " argc " << c.argc);
        KVN_TRACE(TRACE_MASK_REXX, "test");
        // A null result will do here because the dump tests it before reading its fields.
        const RexxCall call{"KVN_TEST", c.argc, args, "SESSION", nullptr};
        EXPECT_EQ(BeginRexxCall(trace, call, c.count), c.ok ? REXX_VALID_CALL : REXX_INCORRECT_CALL);
    }
}

class RexxCallDump : public LogDirTest {};

TEST_F(RexxCallDump, WrittenAtStateLevelOnly)
{
    const std::string path = (m_root / "logs" / "dump.log").string();
    CLogFile& log = InstallLog(LOGKIND_SERVER, path, LOG_STATE);
    // The second argument has the form of an omitted one; the dump prints its pointer and length
    // and does not read the text.
    RXSTRING args[2] = {{3, const_cast<char*>("abc")}, {0, nullptr}};
    char buffer[256];
    RXSTRING result{sizeof buffer, buffer};
    const RexxCall call{"KVN_SAY", 2, args, "SESSION", &result};
    {
        // The inner block ends the trace scope before the file is read.
        KVN_TRACE(TRACE_MASK_REXX, "::KvnSay");
        ReportMemoryRegisteredFunction(trace, call);
    }
    std::string text = ReadAll(path);
    EXPECT_NE(text.find("KVN_SAY"), std::string::npos);
    EXPECT_NE(text.find("Queue .......... 0x"), std::string::npos);
    EXPECT_NE(text.find("   Argv[1] ......... 0x"), std::string::npos);
    EXPECT_NE(text.find("      strlength ..... 0x00000003  3  "), std::string::npos);

    // One level lower nothing is formatted, not even the arguments: a count
    // larger than the array would otherwise be read past its end.
    log.SetThreshold(LOG_EXIT);
    const RexxCall bad{"KVN_BAD", 1000, args, "SESSION", &result};
    {
        KVN_TRACE(TRACE_MASK_REXX, "::KvnBad");
        ReportMemoryRegisteredFunction(trace, bad);
    }
    text = ReadAll(path);
    EXPECT_EQ(text.find("KVN_BAD"), std::string::npos);
}

TEST_F(RexxCallDump, FunctionsNotBuiltSayNotAvailable)
{
    const std::string path = (m_root / "logs" / "na.log").string();
    // The threshold still lets the refusal line through, as RexxNotAvailable writes it at this
    // same level.
    InstallLog(LOGKIND_SERVER, path, LOG_WARNING);
    char buffer[256];
    RXSTRING result{sizeof buffer, buffer};
    EXPECT_EQ(RexxNotAvailable("::KvnAlarm", RexxCall{"KVN_ALARM", 0, nullptr, "SESSION", &result}),
              REXX_INCORRECT_CALL);
    EXPECT_NE(ReadAll(path).find("KVN_ALARM not available"), std::string::npos);
}

} // namespace
