// The telnet command parser: a table of host streams with the data, replies
// and events they give, each fed whole, byte by byte and split at every byte.
#include "host/telnet/telnet_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records what the parser hands on as text: data runs as D"...", replies as
// R[hex], events by name; adjacent data runs are one.
class Recorder : public ITelnetParserSink {
public:
    void OnTelnetData(std::span<const uint8_t> bytes) override
    {
        // A starts-with test. If the last item is a data run, its closing quote is dropped and the
        // new bytes go on inside it. Without this, plain text fed in pieces would give several
        // items and the expected text would depend on the cuts.
        if (!m_items.empty() && m_items.back().rfind("D\"", 0) == 0)
            m_items.back().pop_back();
        else
            m_items.push_back("D\"");
        // Bytes are kept raw, so a 0xFF or a line break stands unescaped in the expected string.
        m_items.back().append(bytes.begin(), bytes.end());
        m_items.back() += '"';
    }
    void OnTelnetReply(std::span<const uint8_t> bytes) override
    {
        std::string item = "R[";
        for (const uint8_t b : bytes) {
            // Two hex digits and the terminating null, with one byte to spare.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", b);
            item += hex;
        }
        m_items.push_back(item + "]");
    }
    void OnTelnetEvent(TelnetEvent event) override
    {
        // Indexed by the enum's value, so the names must stay in the order of TelnetEvent; an
        // event added there needs its name here.
        static const char* const kNames[] = {"WillEcho", "WontEcho", "WontTerminalType", "TerminalTypeSend"};
        m_items.push_back(kNames[static_cast<int>(event)]);
    }
    std::string Text() const
    {
        std::string all;
        for (const std::string& item : m_items)
            all += (all.empty() ? "" : " ") + item;
        return all;
    }

private:
    std::vector<std::string> m_items;
};

// Takes ints so that codes above 127 can be listed without casts. The narrowing keeps the low
// eight bits, which Parse reads back as uint8_t, and a zero stays in the string as an ordinary
// byte.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (const int v : values)
        s += static_cast<char>(v);
    return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254, GA = 249;

// One host stream with the text Recorder should give for it. The rows matter just to the
// window-size cases and go to SetWindowSize.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
    int rows = 24;
};

// Replies are in hex: 43 rows is 0x2B, so that size reply ends 00 2B FF F0. The literal with \xFF
// is split in two because the following b would otherwise be read as a further hex digit. The 200
// bytes of the over-long case are well past the parser's cap of 64.
std::vector<Case> Cases()
{
    return {
        {"plain text", "login: ", "D\"login: \""},
        {"IAC IAC is one data byte 0xFF", "a" + Bytes({IAC, IAC}) + "b", "D\"a\xFF" "b\""},
        {"DO TERMINAL-TYPE is offered", Bytes({IAC, DO, 24}), "R[FFFB18]"},
        {"DO WINDOW-SIZE on 24 rows", Bytes({IAC, DO, 31}), "R[FFFB1F] R[FFFA1F00500018FFF0]"},
        {"DO WINDOW-SIZE on 43 rows", Bytes({IAC, DO, 31}), "R[FFFB1F] R[FFFA1F0050002BFFF0]", 43},
        {"DO ECHO is answered WILL ECHO", Bytes({IAC, DO, 1}), "R[FFFB01]"},
        {"DO of other options is refused",
         Bytes({IAC, DO, 32, IAC, DO, 35, IAC, DO, 39, IAC, DO, 36, IAC, DO, 37}),
         "R[FFFC20] R[FFFC23] R[FFFC27] R[FFFC24] R[FFFC25]"},
        {"WILL of other options is refused", Bytes({IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 38}),
         "R[FFFE00] R[FFFE03] R[FFFE26]"},
        {"GA after SUPPRESS-GA loses no byte", Bytes({IAC, WILL, 3}) + Bytes({IAC, GA}) + "x",
         "R[FFFE03] D\"x\""},
        {"echo answers and the terminal-type refusal are events",
         Bytes({IAC, WILL, 1, IAC, WONT, 1, IAC, WONT, 24}), "WillEcho WontEcho WontTerminalType"},
        {"WONT and DONT of other options are only logged",
         "a" + Bytes({IAC, WONT, 31, IAC, DONT, 1, IAC, DONT, 99}) + "b", "D\"ab\""},
        {"SB TERMINAL-TYPE SEND asks for the terminal type",
         "x" + Bytes({IAC, SB, 24, 1, IAC, SE}) + "y", "D\"x\" TerminalTypeSend D\"y\""},
        {"SB data of other options is skipped to IAC SE",
         Bytes({IAC, SB, 39, 1, 0, 'U', 'S', 'E', 'R', IAC, SE}) + "ok", "D\"ok\""},
        {"SB TERMINAL-TYPE other than SEND is skipped",
         Bytes({IAC, SB, 24, 0, 'V', 'T', IAC, SE}) + "ok", "D\"ok\""},
        {"IAC IAC inside SB data stays inside", Bytes({IAC, SB, 31, IAC, IAC, 1, IAC, SE}) + "ok", "D\"ok\""},
        {"an over-long SB is skipped whole", Bytes({IAC, SB, 24}) + std::string(200, 'q') + Bytes({IAC, SE}) + "ok",
         "D\"ok\""},
        {"a command inside SB ends it", Bytes({IAC, SB, 24, 1, IAC, DO, 24}) + "z", "R[FFFB18] D\"z\""},
        {"lone SE and other commands take one byte", Bytes({IAC, SE}) + "a" + Bytes({IAC, 241}) + "b",
         "D\"ab\""},
        {"telnetd's opening",
         Bytes({IAC, DO, 24, IAC, DO, 32, IAC, DO, 35, IAC, DO, 39, IAC, DO, 36, IAC, SB, 24, 1, IAC, SE, IAC, WILL,
                1, IAC, DO, 31}) +
             "\r\nKVN> ",
         "R[FFFB18] R[FFFC20] R[FFFC23] R[FFFC27] R[FFFC24] TerminalTypeSend WillEcho R[FFFB1F] "
         "R[FFFA1F00500018FFF0] D\"\r\nKVN> \""},
    };
}

// The cuts are ascending offsets into the input, each ending one Feed call; the rest goes in a
// last call, so an empty list feeds the input whole. Parser and recorder are new for each run, so
// no state passes from one split to the next.
std::string Parse(const Case& c, const std::vector<size_t>& cuts)
{
    Recorder recorder;
    CTelnetParser parser(recorder);
    parser.SetWindowSize(80, c.rows);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.input.data());
    size_t from = 0;
    for (const size_t cut : cuts) {
        parser.Feed(std::span<const uint8_t>(bytes + from, cut - from));
        from = cut;
    }
    parser.Feed(std::span<const uint8_t>(bytes + from, c.input.size() - from));
    return recorder.Text();
}

TEST(TelnetParserTest, EveryCaseGivesTheSameWholeOrSplitAtAnyByte)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c, {}), c.expected);
        // Cuts run from 1 to size - 1, so both pieces hold at least one byte. IAC DO 24 is tried
        // as 1 + 2 and as 2 + 1 bytes.
        for (size_t cut = 1; cut < c.input.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            // ASSERT leaves the test at the first bad split, which the trace above names; the
            // EXPECTs around it let the run go on.
            ASSERT_EQ(Parse(c, {cut}), c.expected);
        }
        // A cut after each byte but the last: three input bytes give the cuts 1 and 2 and so three
        // calls of one byte.
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < c.input.size(); ++cut)
            everyByte.push_back(cut);
        EXPECT_EQ(Parse(c, everyByte), c.expected) << "byte by byte";
    }
}

// A new connection starts clean: a command cut off by the old one's end
// does not eat the new one's first bytes.
TEST(TelnetParserTest, ResetForgetsAnUnfinishedCommand)
{
    Recorder recorder;
    CTelnetParser parser(recorder);
    // Stops inside the subnegotiation data, before IAC SE. Without the Reset below, "login" would
    // be collected as more of that data and the recorder would stay empty.
    const std::string cut = Bytes({IAC, SB, 24, 1});
    parser.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
    parser.Reset();
    const std::string next = "login";
    parser.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(next.data()), next.size()));
    EXPECT_EQ(recorder.Text(), "D\"login\"");
}

} // namespace
