/*
 * Checks the log escaping and hex dump helpers against exact output, including the point where a
 * size limit cuts their input.
 */
#include "log/log_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LogEscape, EscapeForLog)
{
    // Length 4 is given because the leading NUL would otherwise end the string.
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain text 123", 256, "plain text 123"},
        {"a\x1b[2J\r\n", 256, "a\\x1B[2J\\x0D\\x0A"},
        {"back\\slash", 256, "back\\\\slash"},
        {std::string("\x00\x7F\x80\xFF", 4), 256, "\\x00\\x7F\\x80\\xFF"},
        {"abcdef", 3, "abc..."},
        {"", 256, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvn::EscapeForLog(c.in, c.max), c.out) << c.out;
}

TEST(LogEscape, HexDump)
{
    std::vector<uint8_t> bytes = {'A', 'B', 'C', 0x01};
    // Four bytes leave 12 of the 16 columns empty, three characters each, so 36 spaces keep the
    // ASCII part aligned.
    EXPECT_EQ(kvn::HexDump(bytes), "0000  41 42 43 01" + std::string(12 * 3, ' ') + "  ABC.");
    bytes.assign(17, 0x20);
    const std::string two = kvn::HexDump(bytes);
    EXPECT_NE(two.find(" 0010  20"), std::string::npos) << two;
    bytes.assign(40, 'x');
    EXPECT_EQ(kvn::HexDump(bytes, 16).find("0010"), std::string::npos);
}

} // namespace
