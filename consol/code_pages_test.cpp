// The console's code page tables against glibc's converters (a table
// nobody here wrote): code page 437 to Unicode for bytes 128-255 and the
// ASCII range, Unicode to code page 1252 for every character that has a
// byte there.
#include "consol/code_pages.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

namespace {

using namespace kvn::consol;

// One character through iconv; 0xFFFFFFFF when it does not convert.
char32_t IconvTo32(const char* from, const std::string& in)
{
    iconv_t cd = iconv_open("UTF-32LE", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0xFFFFFFFF;
    std::string src = in;
    char out[8] = {};
    char* ip = src.data();
    size_t il = src.size();
    char* op = out;
    size_t ol = sizeof out;
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || ol != 4)
        return 0xFFFFFFFF;
    return static_cast<char32_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8 |
                                 static_cast<uint8_t>(out[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(out[3])) << 24);
}

TEST(CodePages, Cp437MatchesIconv)
{
    for (int b = 32; b < 256; ++b) {
        if (b == 127)
            continue; // shown as its PC glyph
        SCOPED_TRACE(b);
        const char32_t expected = IconvTo32("IBM437", std::string(1, static_cast<char>(b)));
        ASSERT_NE(expected, 0xFFFFFFFFu);
        EXPECT_EQ(Cp437ToUnicode(static_cast<uint8_t>(b)), expected);
    }
    EXPECT_EQ(Cp437ToUnicode(21), U'\u00A7') << "the section sign, as OEMToAnsi gives 167";
    EXPECT_EQ(Cp437ToUnicode(0), U' ');
}

TEST(CodePages, Cp1252RoundTripsIconv)
{
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char32_t c = IconvTo32("CP1252", std::string(1, static_cast<char>(b)));
        if (c == 0xFFFFFFFF)
            continue; // a byte the code page leaves undefined
        EXPECT_EQ(UnicodeToCp1252(c), b);
    }
    EXPECT_EQ(UnicodeToCp1252(U'\u4E00'), '?');
    EXPECT_EQ(UnicodeToCp1252(U'\u0081'), '?') << "a C1 control has no byte of its own";
}

TEST(CodePages, Utf8RoundTripAndMalformedInput)
{
    const std::u32string text = U"A\u00E9\u20AC\U0001F600";
    std::string utf8;
    for (char32_t c : text)
        AppendUtf8(utf8, c);
    EXPECT_EQ(DecodeUtf8(utf8), text);
    EXPECT_EQ(DecodeUtf8("\xC3"), std::u32string(1, 0xFFFD)) << "cut short";
    EXPECT_EQ(DecodeUtf8("\xC0\xAF"), std::u32string(1, 0xFFFD)) << "overlong";
    EXPECT_EQ(DecodeUtf8("\xFF" "A"), (std::u32string{0xFFFD, U'A'}));
    EXPECT_EQ(DecodeUtf8("\xE2\x82" "A"), (std::u32string{0xFFFD, U'A'})) << "a byte that does not continue";
}

} // namespace
