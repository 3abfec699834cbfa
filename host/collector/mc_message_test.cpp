/*
 * Checks how blocks are shaped, where long ones are cut, and the exact wording of log and status
 * lines. The tests pass fixed bytes and a hand-filled time straight to the functions and compare
 * the results, so they need no connection or clock.
 */
#include "host/collector/mc_message.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(McMessage, ShapesEachBlockAsOneMessage)
{
    struct Case {
        const char* name;
        std::string in;
        std::string text;
        bool continued;
    };
    // The literals after "\x05" are split because a, b and c are hex digits and would be read as
    // part of the escape.
    const Case cases[] = {
        {"plain", "HELLO", "HELLO\r\n", false},
        {"one trailing CR kept", "HI\r", "HI\r\r\n", false},
        {"two trailing CRs dropped", "HI\r\r", "HI\r\n", false},
        {"three trailing CRs kept", "HI\r\r\r", "HI\r\r\r\r\n", false},
        {"only CRs, even", "\r\r", "\r\n", false},
        {"continuation", "\x05" "abc", "abc", true},
        {"continuation with even CRs", "\x05" "abc\r\r", "abc", true},
        {"bare continuation", "\x05", "", true},
        {"empty", "", "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        McMessage m = ShapeMcMessage(c.in);
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.continued, c.continued);
    }
}

TEST(McMessage, LongMessagesAreCutTo1997BeforeTheLineEnd)
{
    // 1997 is the longest length that fits uncut, and 2500 also passes through the earlier cut to
    // 2000.
    for (size_t len : {1997u, 1998u, 1999u, 2000u, 2500u}) {
        SCOPED_TRACE(len);
        McMessage m = ShapeMcMessage(std::string(len, 'x'));
        // Asserts rather than expects, since substr(1997) throws on a text shorter than that.
        ASSERT_EQ(m.text.size(), 1999u);
        EXPECT_EQ(m.text.substr(1997), "\r\n");
        EXPECT_EQ(m.truncated, len > 1997);
    }
    // A long continuation keeps what came, without a stale tail or line end.
    McMessage m = ShapeMcMessage("\x05" + std::string(1999, 'y'));
    EXPECT_EQ(m.text, std::string(1999, 'y'));
}

TEST(McMessage, LogLineAndStatusText)
{
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 26 and 12.
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 4;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 9;
    EXPECT_EQ(FormatMcLogLine(when, "Message Collector Log Initialization"),
              "12/04/26 07:05:09 Message Collector Log Initialization\r\n");
    EXPECT_EQ(FormatMcLogLines(when, ShapeMcMessage("HELLO")),
              std::vector<std::string>{"12/04/26 07:05:09 HELLO\r\n"});
    EXPECT_EQ(McStatusText(1, 1), "1 current connection.  (Since startup: 1)");
    EXPECT_EQ(McStatusText(0, 1), "0 current connections.  (Since startup: 1)");
    EXPECT_EQ(McStatusText(2, 7), "2 current connections.  (Since startup: 7)");
}

} // namespace
} // namespace kvn
