/*
 * Drives the VT emulator through small in-memory sessions and compares what it leaves behind:
 * screen cells, result flags, parser and page state, log lines and the bytes sent to the host. A
 * test builds a Session, calls its Create to attach a CVt, then feeds host bytes or keys. Create
 * has to come first, because Feed and the session's destructor work through the emulator it stores
 * in m_pEmul2. Tests that count log lines also hold a CapturedLog, which replaces the process-wide
 * log pointer while it lives.
 */
#include "vt/vt.h"

#include "log/log_file.h"
#include "log/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// A session with a device that records what the emulator sends.
struct Session : CEmulBase {
    explicit Session(int kind, int protoType = 0, int protoRows = 25)
    {
        m_nSessionKind = kind;
        m_nProtocolSessionType = protoType;
        m_nProtocolRows = protoRows;
        // Starts with 25 rows of 80 blanks; the character is in the low byte, which is the part
        // Row reads back.
        m_arrCells.assign(2000, (2u << 16) | ' ');
    }
    ~Session() override { delete m_pEmul2; }

    CVt* Create()
    {
        EXPECT_EQ(CVt::Create(this), 0);
        auto* vt = static_cast<CVt*>(m_pEmul2);
        // Set after creation, so device records only what the emulator sends from here on.
        vt->m_pfnDeviceWrite = &Session::Write;
        return vt;
    }
    // Runs the bytes one at a time and ORs their results, so it shows which flags occurred but not
    // which byte raised them. The unsigned loop variable keeps bytes such as 0x85 positive in
    // m_nProcessChar, where a negative value counts as invalid data.
    int Feed(const std::string& bytes)
    {
        int all = 0;
        for (unsigned char b : bytes) {
            m_nProcessChar = b;
            all |= m_pEmul2->Process();
        }
        return all;
    }
    std::string Row(int row) const
    {
        std::string text;
        for (int col = 0; col < LINE_LEN; ++col)
            text += static_cast<char>(m_arrCells[static_cast<size_t>(row * LINE_LEN + col)] & 0xFF);
        // Trailing blanks are cut. On a blank row find_last_not_of gives npos, and npos + 1 wraps
        // to 0, so the result is an empty string.
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    static void Write(CEmulBase* s, const uint8_t* bytes, int length)
    {
        // The cast holds because the callback is installed only by Session::Create, on the
        // session's own emulator.
        static_cast<Session*>(s)->device.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    std::string device;
};

// A trace log into a temporary file for the lifetime of the object.
struct CapturedLog {
    // Declare this before the Session in a test: locals are destroyed in reverse order, so the log
    // then outlives the emulator that writes to it.
    CapturedLog()
    {
        char name[] = "/tmp/vt_test_logXXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // mkstemp is used only to reserve a unique name; the log opens the file again by path.
        close(fd);
        path = name;
        EXPECT_TRUE(log.Open(path, false));
        log.SetEnabled(true);
        log.SetTrace(true);
        log.SetMask(0xFFFFFFFFu);
        log.SetThreshold(LOG_STATE);
        saved = s_pLogFile;
        s_pLogFile = &log;
    }
    ~CapturedLog()
    {
        // The old pointer goes back before the file is closed, so no trace call can reach the
        // closed log.
        s_pLogFile = saved;
        log.Close();
        std::remove(path.c_str());
    }
    // Reads the file while the log is still open, so a message counts only once it has been
    // written out.
    int Count(const std::string& text)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string s = all.str();
        int n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
            ++n;
        return n;
    }
    std::string path;
    CLogFile log;
    CLogFile* saved = nullptr;
};

// The 43-row setting takes effect only for telnet, where the screen has 43 rows and a status row:
// 44 * 80 = 3520 cells. The serial and REXX cases ask for 43 rows too and still get 25 * 80 =
// 2000. REXX and Message Collector sessions also stay at level 100 whatever the protocol type.
TEST(VtCreate, ByKind)
{
    struct Case {
        const char* name;
        int kind, proto, rows;
        int level, cells;
        const char* row1;
        const char* type;    // at the end of the status row
        const char* status;  // from status column 1
    } cases[] = {
        {"serial VT100", 1, 0, 25, 100, 2000, "VT emulation ready.", "VT", nullptr},
        {"serial VT220", 1, 20, 43, 220, 2000, "VT emulation ready.", "VT", nullptr},
        {"telnet VT420 43 rows", 3, 21, 43, 420, 3520, "", "Telnet", nullptr},
        {"telnet 25 rows", 3, 20, 25, 220, 2000, "", "Telnet", nullptr},
        {"REXX console", 4, 20, 43, 100, 2000, "", "REXX", ""},
        {"Message Collector", 5, 21, 25, 100, 2000, "", "Message Collector", "Waiting for a connection..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.kind, c.proto, c.rows);
        CVt* vt = s.Create();
        EXPECT_EQ(vt->m_nVtType, c.level);
        EXPECT_EQ(s.m_nCells, c.cells);
        EXPECT_EQ(s.m_arrCells.size(), static_cast<size_t>(c.cells));
        EXPECT_EQ(s.m_arrPrevCells.size(), static_cast<size_t>(c.cells));
        EXPECT_EQ(s.m_nRowCount, c.cells / LINE_LEN);
        // The region ends at the last cell above the status row: for 2000 cells that is 1919, row
        // 23, column 79.
        EXPECT_EQ(vt->m_iScrollEnd, c.cells - 81);
        EXPECT_EQ(s.m_bAutoLineFeed, 0);
        EXPECT_EQ(s.Row(1), c.row1);
        std::string status = s.Row(c.cells / LINE_LEN - 1);
        std::string type = c.type;
        // The type text is right-aligned to end at column 70, so its start depends on its length:
        // "VT" begins at column 69.
        EXPECT_EQ(status.substr(71 - type.size(), type.size()), type);
        if (c.status) {
            EXPECT_EQ(status.substr(1, std::string(c.status).size()), c.status);
        }
        // The status text of REXX and Message Collector sessions covers the mode.
        if (!c.status) {
            std::string mode = status.substr(2, 5);
            EXPECT_EQ(mode, c.level == 220 ? "VT220" : c.level == 420 ? "VT420" : "VT100");
        }
    }
}

TEST(VtCreate, SetVtTypeChangesOnlyTheLevel)
{
    Session s(1);
    CVt* vt = s.Create();
    std::vector<uint32_t> before = s.m_arrCells;
    vt->SetVtType(420);
    EXPECT_EQ(vt->m_nVtType, 420);
    EXPECT_EQ(s.m_arrCells, before);
    // The terminal's answer to ESC Z shows that the new level is in use, not merely stored.
    s.Feed("\x1bZ");
    EXPECT_EQ(s.device, "\x9b?64;0c");
}

TEST(VtProcess, AnsiOffPrintsEveryByte)
{
    Session s(4);
    CVt* vt = s.Create();
    vt->m_bAnsiEmulation = 0;
    // The session's cursor and the emulator's own position are moved together, so the text below
    // starts in row 0.
    s.m_iCursor = vt->m_iLoc = 0;
    // The four bytes of an erase sequence are printed as four characters, and the only flag raised
    // is 0x02 for a changed screen.
    EXPECT_EQ(s.Feed(std::string("\x1b[2J", 4)), 0x02);
    EXPECT_EQ(s.Row(0), "\x1b[2J");
    s.m_nProcessChar = 0;
    EXPECT_EQ(vt->Process(), 0);
    // A negative value is refused with result 4 and an error text on the session, while the zero
    // above is ignored with result 0.
    s.m_nProcessChar = -3;
    EXPECT_EQ(vt->Process(), 4);
    EXPECT_EQ(s.m_strErrorText, "VT/Rexx Invalid Data: -3");
    // A full line reports the line end.
    vt->m_iLoc = LINE_LEN;
    // The line column starts from 0 again so that exactly 80 characters fill the line and raise
    // 0x08.
    vt->m_iLineCol = 0;
    int flags = s.Feed(std::string(80, 'x'));
    EXPECT_EQ(flags & 0x08, 0x08);
}

TEST(VtProcess, ResultFlags)
{
    Session s(1);
    CVt* vt = s.Create();
    // The results are bit sets: a line feed gives 0x28, which is the line end 0x08 together with
    // 0x20. The cases share one session, so each starts where the one before it left the cursor.
    struct Case { const char* bytes; int last; } cases[] = {
        {"\n", 0x28}, {"\r", 0x20}, {"\x07", 0x10}, {"\x08", 0x20}, {"\t", 0x20},
        {"A", 0x02}, {"\x1b[2J", 0x02}, {"\x1b[m", 0x00}, {"\x1b" "D", 0x20}, {"\x0e", 0x00},
        // Scrolling and the full reset report a changed screen.
        {"\x1b[24;1H\x1b" "D", 0x22}, {"\x1b[H\x1bM", 0x22}, {"\x1b[24;1H\x85", 0x22},
        {"\x1b[24;1H\n", 0x28}, {"\x1b" "c", 0x02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string bytes = c.bytes;
        // Everything but the last byte goes in first and its result is ignored, since only the
        // byte that completes the sequence is compared.
        s.Feed(bytes.substr(0, bytes.size() - 1));
        s.m_nProcessChar = static_cast<unsigned char>(bytes.back());
        EXPECT_EQ(vt->Process(), c.last);
    }
    EXPECT_EQ(s.m_bBell, 1);
}

// The block feeding the session uses: each call ends after the first byte
// whose result the session acts on at once, with the results of the bytes
// before it ORed apart from the last byte's.
TEST(VtBlock, StopsAfterALineEndWithTheResultsBeforeIt)
{
    Session s(1);
    CVt* vt = s.Create();
    const std::string line(85, 'x');
    // What one FeedBlock call must give. The consumed counts of a case have to add up to its
    // length, as in 2 + 80 + 5 = 87 for the long line. For "ab\r\n" the earlier bytes give 0x02 |
    // 0x20 = 0x22 and the line feed alone gives 0x28.
    struct Call {
        int consumed;
        int last;
        int before;
        const char* lineText;
    };
    struct Case {
        std::string bytes;
        std::vector<Call> calls;
    } cases[] = {
        {"ab\r\ncd", {{4, 0x28, 0x22, "ab"}, {2, 0x02, 0x02, "cd"}}},
        // A full line ends at its 80th character, before the wrap; the line
        // text stays until the session takes it.
        {"\r\n" + line, {{2, 0x28, 0x20, "cd"}, {80, 0x0A, 0x02, nullptr}, {5, 0x02, 0x02, "xxxxx"}}},
        {"\x1b[12;34Hq", {{9, 0x02, 0x02, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto rest = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        for (const Call& call : c.calls) {
            int consumed = 0;
            int before = 0;
            EXPECT_EQ(vt->FeedBlock(rest, &consumed, &before), call.last);
            EXPECT_EQ(consumed, call.consumed);
            EXPECT_EQ(before, call.before);
            // A null text means the line buffer is not compared for that call.
            if (call.lineText) {
                EXPECT_STREQ(s.fe.cLastLine, call.lineText);
            }
            // After each call the session's cursor must agree with the emulator's position,
            // although a block covers many bytes.
            EXPECT_EQ(s.m_iCursor, vt->m_iLoc);
            rest = rest.subspan(static_cast<size_t>(consumed));
        }
        EXPECT_TRUE(rest.empty());
    }
    // Positions in the sequence count from 1, so row 12, column 34 is Row(11) at index 33.
    EXPECT_EQ(s.Row(11).substr(33), "q");
}

TEST(VtProcess, OverlongSequencesAreDroppedWholeAndLoggedOnce)
{
    CapturedLog log;
    Session s(1);
    CVt* vt = s.Create();
    // Clears the ready text that a new serial session shows, so that stray characters from the
    // dropped sequence would be seen.
    s.Feed("\x1b[H\x1b[2J");
    s.Feed("\x1b[" + std::string(600, '1') + "m");
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(s.Row(row), "") << row;
    // The 600 digits must give one message for the whole sequence, not one for each byte past the
    // limit.
    EXPECT_EQ(log.Count("VT Too long escape string"), 1);
    EXPECT_LT(vt->m_nSequenceLen, VT_SEQUENCE_MAX);
    // The parser is back in step: the next sequence acts.
    s.Feed("\x1b[2;3HA");
    EXPECT_EQ(s.Row(1), "  A");
    // An over-long device-control string defines nothing and is skipped to ST.
    s.Feed("\x1bP0|17/41\x1b\\");
    // Slot 5 was just set to "A" by hex 41. The overlong string must leave that value alone, and
    // the B after its terminator must print right behind the A on the screen.
    s.Feed("\x1bP0|17/" + std::string(700, '4') + "\x1b\\B");
    EXPECT_EQ(vt->m_astrUdk[5], "A");
    EXPECT_EQ(s.Row(1), "  AB");
    // The count covers the whole log, so it includes the message from the first overlong sequence.
    EXPECT_EQ(log.Count("VT Too long escape string"), 2);
}

TEST(VtProcess, ParametersSaturateAndStopAtTwenty)
{
    Session s(1);
    CVt* vt = s.Create();
    // A number too large is held at VT_PARM_MAX, and an empty place between semicolons counts as a
    // parameter with value 0.
    EXPECT_EQ(vt->GetParameterNumbers("123456789;;3"), 3);
    EXPECT_EQ(vt->m_aParm[0], VT_PARM_MAX);
    EXPECT_EQ(vt->m_aParm[1], 0);
    EXPECT_EQ(vt->m_aParm[2], 3);
    std::string many;
    for (int i = 1; i <= 30; ++i)
        many += std::to_string(i) + ";";
    // Thirty numbers are offered but only the first twenty are stored, so the last slot holds 20.
    EXPECT_EQ(vt->GetParameterNumbers(many.c_str()), VT_MAX_PARMS);
    EXPECT_EQ(vt->m_aParm[19], 20);
    EXPECT_EQ(vt->GetParameterNumbers(""), 0);
}

TEST(VtKeys, FunctionKeyMaps)
{
    // Map -1 falls back to map 0, and map 7 lies past the table and sends nothing. Map 2 has no
    // sequence for 0xE005 and 0xE015.
    struct Case { int map; int key; const char* sent; } cases[] = {
        {-1, 0xE001, "\x1bOP"},  {0, 0xE018, "\x1b[36~"}, {1, 0xE009, "\x1b[21~"},
        {1, 0xE00A, "\x1b[21~"}, {1, 0xE012, "\x1b[29~"}, {2, 0xE005, ""},
        {2, 0xE006, "\x1b[17~"}, {2, 0xE014, "\x1b[34~"}, {2, 0xE015, ""},
        {3, 0xE00A, "\x1b[0"},   {3, 0xE018, "\x1b[+"},   {7, 0xE001, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        SCOPED_TRACE(c.key);
        // A new session for each case keeps device down to the bytes of that one key.
        Session s(1);
        CVt* vt = s.Create();
        vt->m_nFKMap = c.map;
        EXPECT_EQ(vt->Keyput(c.key, 0), 0);
        EXPECT_EQ(s.device, c.sent);
    }
}

// Both failures send nothing to the host, so the log is the only place where they differ.
TEST(VtKeys, UndefinedKeysAndBadMapsAreLogged)
{
    CapturedLog log;
    Session s(1);
    CVt* vt = s.Create();
    vt->m_nFKMap = 2;
    vt->Keyput(0xE005, 0);
    EXPECT_EQ(log.Count("Output FK sequence not defined for ACP key: 0xe005"), 1);
    vt->m_nFKMap = 7;
    vt->Keyput(0xE001, 0);
    EXPECT_EQ(log.Count("Invalid VT220 Standard function key mapping: 7"), 1);
    EXPECT_EQ(s.device, "");
}

TEST(VtKeys, ResetKeysClearTheScreenAndPages)
{
    for (int key : {0xE081, 0xE1F0}) {
        SCOPED_TRACE(key);
        Session s(1);
        CVt* vt = s.Create();
        // Leaves something behind for the reset to remove: text on page 1, the switch to page 3
        // with more text, and a key definition in slot 5.
        s.Feed("\x1b[5;5Htext\x1b[3 Pmore\x1bP|17/41\x1b\\");
        EXPECT_EQ(vt->Keyput(key, 0), EMUL_KEY_SCREEN);
        EXPECT_EQ(s.m_bBell, 1);
        EXPECT_EQ(vt->m_nPage, 1);
        EXPECT_EQ(vt->m_iLoc, 0);
        // Row 4 held "text" on page 1, so a blank row shows that this page was cleared too, not
        // just the one in view.
        EXPECT_EQ(s.Row(4), "");
        EXPECT_EQ(vt->m_astrUdk[5], "");
        EXPECT_EQ(vt->m_nVtType, 100);
    }
}

// A session that never leaves page 1 holds no memory for the other pages;
// the first page switch makes it, a full reset lets it go.
TEST(VtPages, PageMemoryIsMadeOnlyWhenAnotherPageIsUsed)
{
    Session s(1);
    CVt* vt = s.Create();
    // Selecting page 1 while already on it must not make the page memory either.
    s.Feed("\x1b[5;5Htext\x1b[1 P\x1b[2J");
    EXPECT_TRUE(vt->m_adwPageMemory.empty());
    s.Feed("\x1b[3 P");
    // The first switch makes the memory for the pages in one piece, not just for page 3.
    EXPECT_EQ(vt->m_adwPageMemory.size(), static_cast<size_t>(VT_PAGE_MEMORY));
    s.Feed("\x1b" "c");
    EXPECT_TRUE(vt->m_adwPageMemory.empty());
    EXPECT_EQ(vt->m_nPage, 1);
}

// Covers the one case where Insert sends bytes.
TEST(VtKeys, InsertWithAnsiOffSendsEscQ)
{
    Session s(4);
    CVt* vt = s.Create();
    vt->m_bAnsiEmulation = 0;
    EXPECT_EQ(vt->Keyput(0xE0C0, 0), 0);
    EXPECT_EQ(s.device, "\x1bQ");
}

} // namespace
