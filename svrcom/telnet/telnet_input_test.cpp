// The telnet input machine as a table: reads (bytes, each read with its own
// size) against what it posts, the state it ends in, the logon it asks for
// and the keys it sends; and the option replies.
#include "svrcom/telnet/telnet_input.h"

#include "acp/acp_ids.h"
#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One PostUnit call as the sink saw it. A Unit holds its own copy of the text, so it can be
// compared after Feed has returned.
struct Unit {
    uint32_t id;
    uintptr_t wParam;
    intptr_t lParam;
    std::string text;
    // All four fields count, so an expected unit also pins the arguments that a message leaves
    // unused: a string unit matches only with wParam and lParam both zero.
    bool operator==(const Unit& o) const
    {
        return id == o.id && wParam == o.wParam && lParam == o.lParam && text == o.text;
    }
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Unit; without it a failed comparison would print raw bytes. The id comes out in hex, and
// std::dec then switches the stream back so that wParam and lParam read as decimal, like the
// numbers in the table.
std::ostream& operator<<(std::ostream& os, const Unit& u)
{
    return os << "{0x" << std::hex << u.id << std::dec << ", " << u.wParam << ", " << u.lParam << ", \"" << u.text
              << "\"}";
}

// Stands in for the connection: it keeps what the machine emits in three separate lists and
// answers its two questions from plain flags. Order is kept within a list but not between lists,
// so a test can't tell from it whether a key came before or after a unit. It must outlive the
// CTelnetInput built on it, which holds a reference.
class RecordingSink : public ITelnetInputSink {
public:
    void PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text) override
    {
        units.push_back({id, wParam, lParam, text});
    }
    void PostLogin(const std::string& userId, const std::string& password) override
    {
        // User id and password are joined into one string, so user id bob with password pw is
        // recorded as "bob/pw" and a table row can state a logon as a single literal.
        logins.push_back(userId + "/" + password);
    }
    void SendKey(uint32_t key) override { keys.push_back(key); }
    bool IsCuaDisplayed() const override { return cua; }
    bool IsSessionActive() const override { return session; }
    std::string Address() const override { return "127.0.0.1"; }

    std::vector<Unit> units;
    std::vector<std::string> logins;
    std::vector<uint32_t> keys;
    // A test that sets neither flag runs with no menu shown and no session active. In the table,
    // ESC 1 sends its key with a session and no menu, and sends nothing once the menu is shown, so
    // a test of function keys has to set session itself.
    bool cua = false;
    bool session = false;
};

using Reads = std::vector<std::string>;

Unit Str(const std::string& text)
{
    return {ACP_TOTELNETCLI_SENDSTRING, 0, 0, text};
}
Unit Id(uint32_t id, uintptr_t w = 0, intptr_t l = 0)
{
    return {id, w, l, {}};
}
// The byte travels in wParam. The parameter is unsigned, so 0x80 and above widen to 128 and up
// instead of to a sign-extended value.
Unit Byte(uint8_t b)
{
    return Id(ACP_TOTELNETCLI_SINGLEBYTE, b);
}
// wParam is the option byte and lParam the state in which it was met: IAC DO NAWS expects Tel(31,
// 52). A finished subnegotiation expects 0xFF as the byte, with 50 for the window size and 49 for
// the terminal type.
Unit Tel(uint8_t b, int state)
{
    return Id(ACP_TOTELNETCLI_TELNETESCAPESEQUENCE, b, state);
}

// One row of the table. Rows are filled by position, and the three flags side by side are all
// bool, so swapping two of them still compiles and quietly tests something else.
struct Case {
    const char* name;
    bool loggedOn;             // the logon was accepted before the reads
    bool cua;
    bool session;
    // Each string is one Feed call, and where the strings are cut matters: the echo of a user id
    // is collected per read, so "bob" in one read gives one string unit, while two reads would
    // give two.
    Reads reads;
    std::vector<Unit> units;
    // The state after the last read, mostly as a bare number: 1 is the user id prompt, 2 the
    // password prompt and 3 the normal state after logon. A row that stops inside a sequence names
    // the state it waits in, such as 5 after a lone ESC.
    int state;
    std::vector<std::string> logins;
    // Key codes are 0xE000 plus the number of the function key: ESC 1 expects 0xE001, and PF20
    // expects 0xE014 because 0x14 is 20.
    std::vector<uint32_t> keys;
};

// A std::string rather than a literal, so that + joins it with the command bytes that follow.
const std::string IAC = "\xFF";
// Stands for the reader's short pause without a byte (EndOfBurst).
const std::string kPause = "<pause>";

// Two traps when adding rows. A hex escape swallows every hex digit after it, so "\x1b" "1" and
// "\xFD\x01" + "b\r" must stay split; joined, the digit or the b would become part of the escape.
// And a read holding a NUL needs the std::string constructor with a length, since a bare literal
// ends at the first NUL.
std::vector<Case> Cases()
{
    const Unit pwPrompt = Id(ACP_TOTELNETCLI_SENDPASSWORDPROMPT);
    // Eight characters over kMaxIdLength. The row expects all 40 to be echoed and only the first
    // 32 to reach the logon, so the cut is made when CR ends the id and not while it is typed.
    const std::string forty(40, 'u');
    // For ESC [ sequences the expected lParam is not simply the number typed: ESC [ 1 5 ~ expects
    // 14 and ESC [ 6 ~ expects 43, while ESC [ 2 4 ~ happens to expect 24. Where a telnet command
    // interrupts a user id, the echo so far comes first, giving "bo", the command's unit, then
    // "b".
    return {
        {"blank in user id dropped, id echoed", false, false, false, {"ad min\r"},
         {Str("admin"), pwPrompt}, 2, {}, {}},
        {"40 characters cut to 32", false, false, false, {forty + "\r", "pw\r"},
         {Str(forty), pwPrompt}, 2, {std::string(32, 'u') + "/pw"}, {}},
        {"CR alone at the user id prompt", false, false, false, {"\r"},
         {Str("\n\rAn Korvane ID must be specified."), Id(ACP_TOTELNETCLI_SENDUSERIDPROMPT)}, 1, {}, {}},
        {"empty password asks again", false, false, false, {"bob\r\n", "\r"},
         {Str("bob"), pwPrompt, Str("\n\rA password for bob must be specified."), pwPrompt}, 2, {}, {}},
        {"password not echoed, blanks kept, LF/NUL after CR dropped", false, false, false,
         {"bob\r", std::string("\0", 1), "my pw\r\n"}, {Str("bob"), pwPrompt}, 2, {"bob/my pw"}, {}},
        {"backspace at the user id erases and echoes", false, false, false, {"bx\b\x7Fob\r"},
         {Str("bx\b \b\b \bob"), pwPrompt}, 2, {}, {}},
        // Every byte of the prompt is taken into the user id, a cursor key's
        // sequence too; its ESC is not echoed (the terminal would move).
        {"cursor key at the user id prompt taken, control bytes not echoed", false, false, false,
         {"ab\x1b[Ac\r", "pw\r"}, {Str("ab[Ac"), pwPrompt}, 2, {"ab\x1b[Ac/pw"}, {}},
        {"typing while the answer is pending is ignored", false, false, false, {"bob\r", "pw\r", "more\r"},
         {Str("bob"), pwPrompt}, 2, {"bob/pw"}, {}},
        {"CR LF gives one carriage return", true, false, true, {"\r\n"},
         {Id(ACP_TOTELNETCLI_CARRIAGERETURN)}, 3, {}, {}},
        {"CR NUL gives one carriage return", true, false, true, {std::string("\r\0", 2)},
         {Id(ACP_TOTELNETCLI_CARRIAGERETURN)}, 3, {}, {}},
        {"CR x gives x only", true, false, true, {"\rx"}, {Byte('x')}, 3, {}, {}},
        {"ESC 1 with a session and no menu", true, false, true, {"\x1b" "1"}, {}, 3, {}, {0xE001}},
        {"ESC 1 with the menu shown", true, true, true, {"\x1b" "1"}, {}, 3, {}, {}},
        {"ESC * is PF20", true, false, true, {"\x1b*"}, {}, 3, {}, {0xE014}},
        // ESC ESC is the double escape however the bytes come; what follows
        // at once, or a pause (kPause), decides.
        {"ESC ESC in two reads, a pause", true, false, false, {"\x1b", "\x1b", kPause},
         {Id(ACP_TOTELNETCLI_DOUBLEESCAPE)}, 3, {}, {}},
        {"ESC ESC in one read, a pause", true, false, false, {"\x1b\x1b", kPause},
         {Id(ACP_TOTELNETCLI_DOUBLEESCAPE)}, 3, {}, {}},
        {"ESC ESC waits for the next byte", true, false, false, {"\x1b\x1b"}, {}, TELNET_STATE_ESC_ESC, {}, {}},
        {"ESC ESC x: the double escape, then x", true, false, true, {"\x1b\x1bx"},
         {Id(ACP_TOTELNETCLI_DOUBLEESCAPE), Byte('x')}, 3, {}, {}},
        {"pasted ESC ESC ESC ESC: two double escapes", true, false, true, {"\x1b\x1b\x1b\x1b", kPause},
         {Id(ACP_TOTELNETCLI_DOUBLEESCAPE), Id(ACP_TOTELNETCLI_DOUBLEESCAPE)}, 3, {}, {}},
        // Meta with a cursor or function key goes to the host as it came.
        {"ESC ESC [ A is escape and cursor up", true, false, true, {"\x1b\x1b[A"},
         {Byte(0x1B), Id(ACP_TOTELNETCLI_DECESCAPESEQUENCE, 'A', 7)}, 3, {}, {}},
        {"ESC ESC O P split", true, false, true, {"\x1b", "\x1b", "O", "P"},
         {Byte(0x1B), Id(ACP_TOTELNETCLI_ANSIESCAPESEQUENCE, 'P', 6)}, 3, {}, {}},
        {"a pause with nothing pending changes nothing", true, false, true, {"\x1b", kPause}, {}, 5, {}, {}},
        {"ESC A is attention", true, false, true, {"\x1b" "a"}, {Byte(0x12)}, 3, {}, {}},
        {"ESC O P", true, false, true, {"\x1bOP"}, {Id(ACP_TOTELNETCLI_ANSIESCAPESEQUENCE, 'P', 6)}, 3, {}, {}},
        {"ESC [ A", true, false, true, {"\x1b[A"}, {Id(ACP_TOTELNETCLI_DECESCAPESEQUENCE, 'A', 7)}, 3, {}, {}},
        {"ESC [ 1 5 ~", true, false, true, {"\x1b[15~"}, {Id(ACP_TOTELNETCLI_DECESCAPESEQUENCE, '~', 14)}, 3, {},
         {}},
        {"ESC [ 2 4 ~", true, false, true, {"\x1b[24~"}, {Id(ACP_TOTELNETCLI_DECESCAPESEQUENCE, '~', 24)}, 3, {},
         {}},
        {"ESC [ 6 ~", true, false, true, {"\x1b[6~"}, {Id(ACP_TOTELNETCLI_DECESCAPESEQUENCE, '~', 43)}, 3, {}, {}},
        {"ESC [ 0 is dropped", true, false, true, {"\x1b[0x"}, {Byte('x')}, 3, {}, {}},
        {"ESC [ 1 x is dropped", true, false, true, {"\x1b[1xy"}, {Byte('y')}, 3, {}, {}},
        {"IAC DO NAWS at the prompt", false, false, false, {IAC + "\xFD\x1F"}, {Tel(31, 52)}, 1, {}, {}},
        {"IAC DO LINEMODE", false, false, false, {IAC + "\xFD\x22"}, {Tel(34, 52)}, 1, {}, {}},
        {"IAC WILL ECHO at the password", false, false, false, {"bob\r", IAC + "\xFB\x01"},
         {Str("bob"), pwPrompt, Tel(1, 54)}, 2, {}, {}},
        {"IAC SB NAWS 0 80 0 24 IAC SE", false, false, false,
         {IAC + "\xFA\x1F" + std::string("\0\x50\0\x18", 4) + IAC + "\xF0"},
         {Tel(0xFF, 50)}, 1, {}, {}},
        {"IAC SB TTYPE IS ANSI IAC SE", true, false, false,
         {IAC + "\xFA\x18" + std::string("\0", 1) + "ANSI" + IAC + "\xF0"}, {Tel(0xFF, 49)}, 3, {}, {}},
        {"IAC SB other option", false, false, false, {IAC + "\xFA\x05"}, {Tel(5, 48)}, 1, {}, {}},
        {"IAC NOP at the prompt", false, false, false, {IAC + "\xF1"}, {}, 1, {}, {}},
        // A client's keep-alives and signal commands never reach the host.
        {"NOP, DM, BRK, IP, AO, EC, EL and GA with a session type nothing", true, false, true,
         {IAC + "\xF1" + IAC + "\xF2" + IAC + "\xF3", IAC + "\xF4" + IAC + "\xF5" + IAC + "\xF7",
          IAC + "\xF8" + IAC + "\xF9" + "x"},
         {Byte('x')}, 3, {}, {}},
        {"AYT with a session is answered, not typed", true, false, true, {IAC + "\xF6"}, {Str("\r\n[Yes]\r\n")}, 3,
         {}, {}},
        {"AYT in the middle of a user id", false, false, false, {"bo" + IAC + "\xF6" + "b\r"},
         {Str("bo"), Str("\r\n[Yes]\r\n"), Str("b"), pwPrompt}, 2, {}, {}},
        {"IAC IAC is a data byte", true, false, true, {IAC + IAC}, {Byte(0xFF)}, 3, {}, {}},
        {"bytes 0x80 to 0xFE are typed keys", true, false, true, {"\x80\xFE"}, {Byte(0x80), Byte(0xFE)}, 3, {}, {}},
        {"IAC in the middle of a user id", false, false, false, {"bo" + IAC + "\xFD\x01" + "b\r"},
         {Str("bo"), Tel(1, 52), Str("b"), pwPrompt}, 2, {}, {}},
    };
}

TEST(TelnetInputTest, ReadsAgainstUnitsStatesAndKeys)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.cua = c.cua;
        sink.session = c.session;
        CTelnetInput input(sink);
        // Puts the machine past the prompts without typing a logon, so these rows expect no echo,
        // no prompts and no logon request, and their user id stays empty.
        if (c.loggedOn)
            input.LogonAccepted();
        for (const std::string& read : c.reads) {
            // The marker is compared as a whole read and is not fed. It calls EndOfBurst directly,
            // so no row depends on real time.
            if (read == kPause)
                input.EndOfBurst();
            else
                input.Feed(reinterpret_cast<const uint8_t*>(read.data()), read.size());
        }
        // Whole lists are compared, so a surplus unit or a changed order fails as well as a
        // missing one.
        EXPECT_EQ(sink.units, c.units);
        EXPECT_EQ(input.GetState(), c.state);
        EXPECT_EQ(sink.logins, c.logins);
        EXPECT_EQ(sink.keys, c.keys);
    }
}

// The machine carried from one reader to another between any two reads
// (a terminal handed over) goes on as if it had not moved: the table again,
// cut at every read.
TEST(TelnetInputTest, SnapshotRestoredBetweenAnyTwoReadsGoesOnTheSame)
{
    for (const Case& c : Cases()) {
        // The cut runs from 0 to the number of reads inclusive, so a row of two reads is run three
        // times. Cut 0 moves a machine that has read nothing; the last cut feeds the second
        // machine nothing, so its final state can come only from Restore. Every password in the
        // table arrives in the same read as its CR. A row that split one would fail here, because
        // a snapshot leaves out a half-typed password.
        for (size_t cut = 0; cut <= c.reads.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut after read " + std::to_string(cut));
            RecordingSink first;
            first.cua = c.cua;
            first.session = c.session;
            CTelnetInput a(first);
            if (c.loggedOn)
                a.LogonAccepted();
            // Takes the machine as a parameter so that both sides of the cut are driven in the
            // same way, pauses included.
            const auto feed = [](CTelnetInput& input, const std::string& read) {
                if (read == kPause)
                    input.EndOfBurst();
                else
                    input.Feed(reinterpret_cast<const uint8_t*>(read.data()), read.size());
            };
            for (size_t i = 0; i < cut; ++i)
                feed(a, c.reads[i]);
            const CTelnetInput::State state = a.Snapshot();
            // Copying the sink carries the cua and session flags over; the recorded lists come
            // along too and are cleared, so that second holds only what the restored machine
            // emits.
            RecordingSink second = first;
            second.units.clear();
            second.logins.clear();
            second.keys.clear();
            CTelnetInput b(second);
            // LogonAccepted is not repeated for b: in rows that start logged on, that has to
            // arrive with the snapshot.
            b.Restore(state);
            // Taking a snapshot straight after Restore must give the same state back, which
            // catches a field that one of the two forgets even when the remaining reads would not
            // show it.
            EXPECT_EQ(b.Snapshot(), state);
            for (size_t i = cut; i < c.reads.size(); ++i)
                feed(b, c.reads[i]);
            // What came before the cut followed by what came after must equal the row's
            // expectation for an unmoved machine: nothing lost, and nothing posted twice by the
            // restore.
            std::vector<Unit> units = first.units;
            units.insert(units.end(), second.units.begin(), second.units.end());
            std::vector<std::string> logins = first.logins;
            logins.insert(logins.end(), second.logins.begin(), second.logins.end());
            std::vector<uint32_t> keys = first.keys;
            keys.insert(keys.end(), second.keys.begin(), second.keys.end());
            EXPECT_EQ(units, c.units);
            EXPECT_EQ(b.GetState(), c.state);
            EXPECT_EQ(logins, c.logins);
            EXPECT_EQ(keys, c.keys);
        }
    }
}

TEST(TelnetInputTest, ASnapshotHoldsNoPassword)
{
    // The reads stop at three points of a logon: within the password, after its CR, and within the
    // user id.
    const struct {
        const char* name;
        Reads reads;
        int state;
        bool passwordTaken;
    } cases[] = {
        {"half-typed password", {"bob\r", "secr"}, TELNET_STATE_PASSWORD, false},
        {"password taken, answer pending", {"bob\r", "secret\r"}, TELNET_STATE_PASSWORD, true},
        {"half-typed user id is kept", {"bo"}, TELNET_STATE_USERID, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        CTelnetInput input(sink);
        for (const std::string& read : c.reads)
            input.Feed(reinterpret_cast<const uint8_t*>(read.data()), read.size());
        const CTelnetInput::State state = input.Snapshot();
        EXPECT_EQ(state.inputState, c.state);
        EXPECT_EQ(state.passwordTaken, c.passwordTaken);
        // Both passwords used here begin with "secr", so one search covers the half-typed and the
        // completed one.
        EXPECT_EQ(state.input.find("secr"), std::string::npos);
        // Before its CR the user id is still in the input buffer; after it, the id has moved to
        // userId. Which field to check therefore depends on the prompt reached.
        if (c.state == TELNET_STATE_USERID)
            EXPECT_EQ(state.input, "bo");
        else
            EXPECT_EQ(state.userId, "bob");
        // Restored, a taken password's prompt takes no more typing; a
        // half-typed one starts over.
        RecordingSink after;
        CTelnetInput restored(after);
        restored.Restore(state);
        // The same bytes mean something different in each case. After the half-typed password they
        // are a whole new one, giving "bob/xy" and not "bob/secrxy". With a password already taken
        // they are ignored. After "bo" they finish a user id, which leads to the password prompt
        // and not yet to a logon.
        const std::string more = "xy\r";
        restored.Feed(reinterpret_cast<const uint8_t*>(more.data()), more.size());
        if (c.state == TELNET_STATE_PASSWORD)
            EXPECT_EQ(after.logins, c.passwordTaken ? std::vector<std::string>{} : std::vector<std::string>{"bob/xy"});
        else
            EXPECT_EQ(after.logins, std::vector<std::string>{});
    }
}

// Key sequences mean the same whole or split at every byte.
TEST(TelnetInputTest, EscapeSequencesSplitAtEveryByte)
{
    // This test compares whole against split and states no expected units, so a sequence misread
    // the same way in both passes here; the table above pins the actual results. The last input
    // ends in ESC ESC and yields its double escape only through EndOfBurst.
    const std::string inputs[] = {"\x1b\x1b" "a", "\x1b\x1b[A", "\x1bOP\x1b[15~", "\x1b" "5\x1b\x1b" "O" "Q", "x\x1b\x1b"};
    for (const std::string& text : inputs) {
        SCOPED_TRACE(text.substr(1));
        RecordingSink whole;
        // With a session active and no menu, the ESC 5 in the inputs reaches SendKey; otherwise
        // the comparison of keys would have nothing to compare.
        whole.session = true;
        CTelnetInput a(whole);
        // Being logged on matters to the comparison: at the user id prompt the echo is one unit
        // per read, so the whole and the split input would differ there without any fault.
        a.LogonAccepted();
        a.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        a.EndOfBurst();
        RecordingSink split;
        split.session = true;
        CTelnetInput b(split);
        b.LogonAccepted();
        for (char c : text)
            b.Feed(reinterpret_cast<const uint8_t*>(&c), 1);
        b.EndOfBurst();
        EXPECT_EQ(split.units, whole.units);
        EXPECT_EQ(split.keys, whole.keys);
        EXPECT_EQ(b.GetState(), a.GetState());
    }
}

TEST(TelnetInputTest, RefusedLogonStartsOverAndPendingAnswerKeepsPasswordState)
{
    RecordingSink sink;
    CTelnetInput input(sink);
    // Both prompts are answered in a single read, so the machine has to go from user id to
    // password partway through Feed.
    const std::string typed = "bob\rpw\r";
    input.Feed(reinterpret_cast<const uint8_t*>(typed.data()), typed.size());
    // Both strings typed, answer pending: a telnet command leaves the
    // password state, not the normal one.
    const std::string nop = IAC + "\xF1";
    input.Feed(reinterpret_cast<const uint8_t*>(nop.data()), nop.size());
    EXPECT_EQ(input.GetState(), TELNET_STATE_PASSWORD);
    EXPECT_FALSE(input.IsLoggedOn());
    input.LogonRefused();
    EXPECT_EQ(input.GetState(), TELNET_STATE_USERID);
    EXPECT_EQ(input.GetUserId(), "");
    // Accepting is not tied to a logon having been typed: right after the refusal, with an empty
    // user id, it still moves the machine to the normal state.
    input.LogonAccepted();
    EXPECT_EQ(input.GetState(), TELNET_STATE_NORMAL);
    EXPECT_TRUE(input.IsLoggedOn());
}

TEST(TelnetInputTest, WindowSizeAndTerminalTypeAreLoggedTypedCharactersAreNot)
{
    // Has to exist before the bytes are fed, since the log lines checked below are written during
    // Feed.
    kvn_test::LogCapture log;
    RecordingSink sink;
    CTelnetInput input(sink);
    // Two subnegotiations sit between "ab" and "c". The window size is two big-endian 16-bit
    // numbers, 0x0050 for 80 and 0x0018 for 24. The zero byte before VT100 says that a type
    // follows and is not part of the logged name.
    const std::string bytes = "ab" + IAC + "\xFA\x1F" + std::string("\0\x50\0\x18", 4) + IAC + "\xF0" + IAC +
                              "\xFA\x18" + std::string("\0", 1) + "VT100" + IAC + "\xF0" + "c\r";
    input.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(log.Has("Telnet client using window dimensions: 80 x 24"));
    EXPECT_TRUE(log.Has("Telnet client using TERMINAL_TYPE: VT100"));
    // The half-typed user id survives the subnegotiations.
    EXPECT_EQ(input.GetUserId(), "abc");
    // A typed character appears in the log only as the word char, so neither a user id nor a
    // password can be read from it.
    EXPECT_FALSE(log.Has("Received character: a"));
    EXPECT_TRUE(log.Has("Received character: char"));
}

TEST(TelnetInputTest, InputIsBounded)
{
    RecordingSink sink;
    CTelnetInput input(sink);
    // Longer than the 4096-byte buffer, and sent in one read so that the echo is a single unit.
    const std::string id(6000, 'a');
    input.Feed(reinterpret_cast<const uint8_t*>(id.data()), id.size());
    // An ASSERT, because the next line indexes units[0] and must not run on an empty list.
    ASSERT_EQ(sink.units.size(), 1u);
    // The buffer takes 4095 bytes, and the echo stops with it: the other 1905 are dropped and not
    // echoed either.
    EXPECT_EQ(sink.units[0].text.size(), CTelnetInput::kInputSize - 1);
    const std::string cr = "\r";
    // A full buffer must still accept the CR that ends the id; only then is the id cut to 32
    // characters.
    input.Feed(reinterpret_cast<const uint8_t*>(cr.data()), cr.size());
    EXPECT_EQ(input.GetUserId(), std::string(32, 'a'));
}

// OptionReply is static and depends only on the option and the state, so no machine or sink is
// needed.
TEST(TelnetInputTest, OptionReplies)
{
    struct Reply {
        uint8_t option;
        int state;
        std::vector<uint8_t> reply;
    };
    // A reply is IAC, command, option. DO is answered with WILL (0xFB) for the window size and
    // terminal type and with WONT (0xFC) for line mode or an option it doesn't support, such as 5.
    // WILL is answered with DO (0xFD) or DONT (0xFE). An empty reply means nothing is written;
    // answering an acknowledgement could set both ends replying to each other without end.
    const Reply table[] = {
        {TELOPT_NAWS, TELNET_STATE_DO, {0xFF, 0xFB, 31}},
        {TELOPT_TTYPE, TELNET_STATE_DO, {0xFF, 0xFB, 24}},
        {TELOPT_LINEMODE, TELNET_STATE_DO, {0xFF, 0xFC, 34}},
        {5, TELNET_STATE_DO, {0xFF, 0xFC, 5}},
        // The acknowledgements of the front end's own offers.
        {TELOPT_ECHO, TELNET_STATE_DO, {}},
        {TELOPT_SGA, TELNET_STATE_DO, {}},
        // The client must not echo as well.
        {TELOPT_ECHO, TELNET_STATE_WILL, {0xFF, 0xFE, 1}},
        {TELOPT_SGA, TELNET_STATE_WILL, {0xFF, 0xFD, 3}},
        {TELOPT_NAWS, TELNET_STATE_WILL, {0xFF, 0xFD, 31}},
        {TELOPT_LINEMODE, TELNET_STATE_WILL, {0xFF, 0xFE, 34}},
        {TELOPT_ECHO, TELNET_STATE_DONT, {}},
        {TELOPT_NAWS, TELNET_STATE_WONT, {}},
        {0x41, TELNET_STATE_SE, {}},
    };
    for (const Reply& r : table) {
        // The cast is needed because a uint8_t would be streamed as a character, and option 1 or 3
        // would print as a control byte.
        SCOPED_TRACE(testing::Message() << "option " << int(r.option) << " state " << r.state);
        EXPECT_EQ(CTelnetInput::OptionReply(r.option, r.state), r.reply);
    }
}

} // namespace
