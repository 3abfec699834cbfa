/*
 * Checks the 3270 emulator on a harness session by planting fields and characters straight in its
 * buffers and reading the drawn cells, or by calling its entries and output buffer and reading the
 * device bytes, log, journal or memory reports. The fixture points the global profile and OS
 * services at fakes, then Bind makes a session whose new entry creates the emulator. A test that
 * needs other settings changes the fakes or the entry table first and calls Bind again, which
 * replaces both objects. The trace line formatter and the record splitter are tested without the
 * fixture.
 */
#include "basui/test_support.h"
#include "3270df/tn3270df.h"

#include "3270df/tn3270_codepage.h"
#include "emul2/buffer_address.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_plugin.h"
#include "log/trace.h"
#include "tools/emulharness/harness_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace kvn::tn3270;

extern "C" {
// With C linkage a wrong parameter list still links, so these lines have to be kept equal to the
// definitions by hand.
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
int kv3270df_report(CEmulBase* session, int marker);
int kv3270df_IOTrace(CEmulBase* session, const char* name, const uint8_t* bytes, int length);
int kv3270df_version();
}

namespace {

// Each test's fixture starts with its own copy of this table, so a test can swap one function
// before Bind without touching the others.
CEmulEntries Entries()
{
    CEmulEntries e;
    e.pfnNew = kv3270df_new;
    e.pfnProcess = kv3270df_process;
    e.pfnKeyput = kv3270df_keyput;
    e.pfnMouseClick = kv3270df_mouseclick;
    e.pfnGiveDevice = kv3270df_giveDevice;
    e.pfnGiveFn = kv3270df_giveFn;
    e.pfnReport = kv3270df_report;
    e.pfnIOTrace = kv3270df_IOTrace;
    return e;
}

// A TN3270 session of 25 rows with the emulator made through its new entry.
class Tn3270Test : public ::testing::Test {
public:
    void SetUp() override
    {
        // Set before Bind, because the emulator takes its code pages from these services while it
        // is created.
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        Bind(25, "IBM-3278-2-E");
    }
    void TearDown() override
    {
        // The session and its emulator are destroyed while the service pointers are still set.
        session.reset();
        g_pEmulProfile = nullptr;
        g_pEmulOs = nullptr;
    }
    // `rows` includes the status row, so 25 rows give the emulator 24. The session and the
    // emulator are both new after this call, and earlier pointers to either are dead.
    void Bind(int rows, const char* termType)
    {
        session = std::make_unique<CHarnessSession>(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, rows);
        // The name comes back in the report lines and in the journal's file name, and the profile
        // lists sessions to journal by it.
        session->m_strSessionName = "S1";
        std::snprintf(session->m_tn3270.m_chTermType, sizeof session->m_tn3270.m_chTermType, "%s", termType);
        ASSERT_TRUE(session->Bind(entries, false));
        emul = static_cast<CTN3270DF*>(session->m_pEmul2);
        // Set by hand, since Field and Text below fill the buffers without a host write passing
        // through the emulator.
        emul->m_dwFlags |= kFlagWritten;
    }
    // Plants a field attribute as a Start Field order would leave it. The position holds no
    // character of its own, and `ext` carries the colours and highlighting for the whole field.
    void Field(int position, uint8_t attribute, uint32_t ext = 0)
    {
        // The conversion keeps attribute 0x00 from being stored as 0, which in this buffer means
        // that no field starts here.
        emul->m_attrbuff[position] = CTn3270Space::StoredFieldAttribute(attribute);
        emul->m_charbuff[position] = 0;
        emul->m_eab[position] = ext;
        emul->m_sab[position] = 0;
        emul->m_dwFlags |= kFlagFormatted;
    }
    // Stores characters in the emulator's own code page, not in EBCDIC, one position each and
    // without wrapping, so the text must end inside the buffer. `sab` holds attributes of the
    // single characters, which come before those of the field.
    void Text(int position, const std::string& text, uint32_t sab = 0)
    {
        for (char c : text) {
            emul->m_charbuff[position] = static_cast<uint8_t>(c);
            emul->m_sab[position] = sab;
            ++position;
        }
    }
    // The session's cells are numbered like buffer positions as long as the screen is 80 columns
    // wide, so tests use one number for both.
    uint16_t Attr(int cell) const { return session->Attribute(cell); }
    char Char(int cell) const { return static_cast<char>(session->Character(cell) & 0xFF); }

    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmulEntries entries = Entries();
    std::unique_ptr<CHarnessSession> session;
    CTN3270DF* emul = nullptr;
};

// Packs the three values into one word of the kind kept in m_eab and m_sab. A 0 means not set,
// which lets the field or the default decide.
uint32_t Ext(uint8_t fore, uint8_t back = 0, uint8_t highlight = 0)
{
    return ExtSet(ExtSet(ExtSet(0, kExtForeground, fore), kExtBackground, back), kExtHighlight, highlight);
}

TEST_F(Tn3270Test, NewLinksTheSessionAndInitSetsItUp)
{
    // The session is lent the emulator's attribute buffer, not a copy; the destructor test below
    // depends on this.
    EXPECT_EQ(session->m_pAttrBuffer, emul->m_attrbuff.get());
    EXPECT_EQ(session->m_pfnDecodeBufferAddress, &DecodeBufferAddress);
    EXPECT_EQ(session->m_tn3270.m_nTn3270eMode, kTn3270eMode);
    EXPECT_EQ(session->m_tn3270.m_iCurrentState, kStartState);
    EXPECT_EQ(session->m_bAutoLineFeed, 0);
    EXPECT_STREQ(emul->m_chEyeCatcherTN3270, "CTN3270DF");
    EXPECT_EQ(emul->m_nSysRows, 24);
    EXPECT_EQ(emul->m_nSysCols, 80);
    EXPECT_EQ(emul->m_buffsize, 1920);
    EXPECT_EQ(session->RowText(1), "TN3270 emulation ready.");
    EXPECT_EQ(session->RowText(24).substr(64), "TN3270E");
    // The order table maps an order code to itself and other bytes to 0: 0x11 is Set Buffer
    // Address, while 0x10 is plain data.
    EXPECT_EQ(emul->m_abOrderTable[0x11], 0x11);
    EXPECT_EQ(emul->m_abOrderTable[0x10], 0);
    // The fake OS's code page 437 with the profile's default CCSID 37.
    EXPECT_EQ(emul->m_abEbcdicToAcp[0xC1], 'A');
    EXPECT_EQ(emul->m_abAcpToEbcdic['A'], 0xC1);

    // A new connection's Init starts from an empty presentation space.
    Field(5, 0x60);
    Text(6, "OLD");
    // Init is called a second time on the same object, with a field and text planted, to show that
    // nothing of an earlier connection survives.
    emul->Init("");
    EXPECT_FALSE(emul->IsFieldAttr(5));
    EXPECT_EQ(emul->m_charbuff[6], 0);
    EXPECT_EQ(emul->m_dwFlags & kFlagFormatted, 0u);
}

// 44 rows give 43 * 80 = 3440 positions. 100 rows would give 99 * 80 = 7920, so the size is held
// at kMaxPositions while m_nSysRows still says 99; rows times columns can therefore exceed
// m_buffsize.
TEST_F(Tn3270Test, SizeFollowsTheSessionAndNeverPasses4096)
{
    Bind(44, "IBM-3278-4");
    EXPECT_EQ(emul->m_nSysRows, 43);
    EXPECT_EQ(emul->m_buffsize, 3440);
    Bind(100, "IBM-3278-4");
    EXPECT_EQ(emul->m_nSysRows, 99);
    EXPECT_EQ(emul->m_buffsize, kMaxPositions);
}

// The size is rows times columns, such as 27 * 132 = 3564, except for IBM-DYNAMIC, which reports
// 24 x 80 but uses all 4096 positions. Asking for the default gives 24 x 80 even on a model 5.
TEST_F(Tn3270Test, AltScreenSizeReadsTheSessionsTerminalType)
{
    struct Case {
        const char* type;
        bool useDefault;
        int rows, cols, size;
    };
    const Case cases[] = {
        {"IBM-3278-5-E", false, 27, 132, 3564},
        {"IBM-3278-5", true, 24, 80, 1920},
        {"IBM-DYNAMIC", false, 24, 80, 4096},
        {"IBM-3279-3-E", false, 32, 80, 2560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bind(25, c.type);
        emul->setAltScreenSize(c.useDefault);
        EXPECT_STREQ(emul->m_szTermType, c.type);
        EXPECT_EQ(emul->m_nSysRows, c.rows);
        EXPECT_EQ(emul->m_nSysCols, c.cols);
        EXPECT_EQ(emul->m_buffsize, c.size);
    }
}

TEST_F(Tn3270Test, DestructorTakesBackTheLentAttributeBuffer)
{
    EXPECT_NE(session->m_pAttrBuffer, nullptr);
    delete session->m_pEmul2;
    // The object was deleted by hand, so the session's pointer has to be cleared before the new
    // entry below looks for an emulator to replace.
    session->m_pEmul2 = nullptr;
    EXPECT_EQ(session->m_pAttrBuffer, nullptr);
    // A second object for the same session keeps its own buffer lent.
    ASSERT_EQ(kv3270df_new(session.get()), 0);
    auto* second = static_cast<CTN3270DF*>(session->m_pEmul2);
    ASSERT_EQ(kv3270df_new(session.get()), 0); // replaces (and deletes) the second
    EXPECT_NE(session->m_pEmul2, second);
    // The old object's destructor runs while the session is changing over to a new one. It may
    // take back its own buffer alone, or the session would be left without the new object's.
    EXPECT_EQ(session->m_pAttrBuffer, static_cast<CTN3270DF*>(session->m_pEmul2)->m_attrbuff.get());
}

// The choice rests on two parts of the attribute: 0x20 for protected and 0x0C for the display,
// where 0x08 is intensified and 0x0C non-display. E8 is protected and intensified, hence 07. The
// top two bits play no part, so C4 and 40 agree.
TEST_F(Tn3270Test, DefaultColorByFieldAttribute)
{
    // A value that differs from the other colours, so a result of 0x12 can come from the session's
    // default alone.
    session->m_wDefaultAttr = 0x12;
    struct Case {
        uint8_t attribute;
        uint16_t color;
    };
    const Case cases[] = {{0x40, 0x12}, {0xC4, 0x12}, {0xC8, 0x04}, {0x4C, 0x00}, {0x00, 0x12},
                          {0x60, 0x03}, {0xE4, 0x03}, {0xE8, 0x07}, {0x6C, 0x00}, {0xF0, 0x03}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        EXPECT_EQ(emul->GetDefaultColor(c.attribute), c.color);
    }
}

// Each case plants buffers, renders once and reads chosen cells. In the attribute word the lowest
// hex digit is the foreground, the next one the background, 0x100 blinking, 0x200 underline and
// 0x400 non-display.
TEST_F(Tn3270Test, RenderPass)
{
    struct Cell {
        int cell;
        char ch;
        uint16_t attr;
    };
    struct Case {
        const char* name;
        // Takes the fixture as a parameter, so the lambdas capture nothing; the fixture's members
        // are public for this use.
        std::function<void(Tn3270Test&)> setup;
        std::vector<Cell> cells;
    };
    const Case cases[] = {
        {"no field: default attribute, nulls blank",
         [](Tn3270Test& t) { t.Text(0, "HELLO"); },
         {{0, 'H', 2}, {4, 'O', 2}, {5, ' ', 2}, {1919, ' ', 2}}},
        {"field colours by attribute",
         [](Tn3270Test& t) {
             // Four fields with the four visible colours: 60 gives 3, E8 gives 7, C8 gives 4 and
             // 40 the default 2. The last field runs to the end, so cell 1919 is 2 as well. An
             // attribute's own cell is blank with 0.
             t.Field(0, 0x60);
             t.Text(1, "PROT");
             t.Field(10, 0xE8);
             t.Text(11, "HI");
             t.Field(20, 0xC8);
             t.Text(21, "IN");
             t.Field(30, 0x40);
             t.Text(31, "NORM");
         },
         {{0, ' ', 0}, {1, 'P', 3}, {11, 'H', 7}, {21, 'I', 4}, {31, 'N', 2}, {1919, ' ', 2}}},
        {"non-display field keeps its characters with 0x400",
         [](Tn3270Test& t) {
             // Non-display text stays in the cells and is marked by 0x400 instead of being
             // blanked. A character with its own red keeps that colour beside the mark, 0x400 + 4
             // = 0x404.
             t.Field(80, 0x4C);
             t.Text(81, "SECRET");
             t.Text(90, "RED", Ext(0xF2));
             t.Field(100, 0x60);
         },
         {{80, ' ', 0}, {81, 'S', 0x400}, {86, 'T', 0x400}, {90, 'R', 0x404}, {101, ' ', 3}}},
        {"field colour spread over the field in the same pass",
         [](Tn3270Test& t) {
             // Red from the field reaches characters without a colour of their own, and the null
             // at 4 too. The next field has no colour, so the spread must end at 10.
             t.Field(0, 0x40, Ext(0xF2));
             t.Text(1, "RED");
             t.Field(10, 0x40);
             t.Text(11, "DEF");
         },
         {{1, 'R', 4}, {3, 'D', 4}, {4, ' ', 4}, {11, 'D', 2}}},
        {"colours, background and the unknown foreground 0xF8",
         [](Tn3270Test& t) {
             // F6 on F1 becomes foreground 6 and background 1, or 0x16. The unknown foreground F8
             // and background F9 are ignored and leave the field's 3.
             t.Field(0, 0x60); // protected: field default 3
             t.Text(1, "a", Ext(0xF1));
             t.Text(2, "b", Ext(0xF6, 0xF1));
             t.Text(3, "c", Ext(0xF8));
             t.Text(4, "d", Ext(0, 0xF9));
             t.Text(5, "e", Ext(0xF7, 0xF4));
             t.Field(10, 0x6C); // non-display: the word is 0x400, the default stays 3
             t.Text(11, "f", Ext(0xF8));
         },
         {{1, 'a', 1}, {2, 'b', 0x16}, {3, 'c', 3}, {4, 'd', 3}, {5, 'e', 0x27}, {11, 'f', 0x403}}},
        {"highlighting",
         [](Tn3270Test& t) {
             // Reverse video swaps the two colour digits: red 0x04 becomes 0x40, the default 0x02
             // becomes 0x20, and green on blue, 0x12, becomes 0x21. F0 and the unknown 99 change
             // nothing.
             t.Field(0, 0x40);
             t.Text(1, "b", Ext(0, 0, 0xF1));
             t.Text(2, "u", Ext(0, 0, 0xF4));
             t.Text(3, "r", Ext(0xF2, 0, 0xF2));
             t.Text(4, "R", Ext(0, 0, 0xF2));
             t.Text(5, "B", Ext(0xF4, 0xF1, 0xF2));
             t.Text(6, "n", Ext(0, 0, 0xF0));
             t.Text(7, "x", Ext(0, 0, 0x99));
         },
         {{1, 'b', 0x102}, {2, 'u', 0x202}, {3, 'r', 0x40}, {4, 'R', 0x20}, {5, 'B', 0x21}, {6, 'n', 2},
          {7, 'x', 2}}},
        {"DUP and FIELD MARK",
         [](Tn3270Test& t) {
             t.Field(0, 0x40);
             t.Text(1, "\x1C\x1E");
             t.Text(3, "\x1C", Ext(0, 0, 0xF4));
         },
         {{1, '*', 0x20A}, {2, ';', 0x20A}, {3, '*', 0x00A}}},
        {"an SF of attribute 0x00 is a field",
         [](Tn3270Test& t) {
             // If the zero attribute were not taken as a field, U would still belong to the
             // protected field at 0 and come out as 3.
             t.Field(0, 0x60);
             t.Text(1, "P");
             t.Field(100, 0x00);
             t.Text(101, "U");
         },
         {{1, 'P', 3}, {100, ' ', 0}, {101, 'U', 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bind(25, "IBM-3278-2-E");
        c.setup(*this);
        EXPECT_EQ(emul->RenderScreen(), EMUL_PROCESS_SCREEN);
        // The render walks the whole buffer and leaves the address at its end, which the stream
        // tests also use as the sign that a render took place.
        EXPECT_EQ(emul->m_iBufferAddress, emul->m_buffsize);
        for (const Cell& cell : c.cells) {
            SCOPED_TRACE(cell.cell);
            EXPECT_EQ(Char(cell.cell), cell.ch);
            EXPECT_EQ(Attr(cell.cell), cell.attr);
        }
    }
}

// The cell is worked out anew from the buffers on each pass. XORing the word already in the cell
// would switch between 0x20A and 2 from one pass to the next.
TEST_F(Tn3270Test, DupXorIsAppliedOncePerRender)
{
    Text(0, "\x1C");
    for (int pass = 0; pass < 3; ++pass) {
        emul->RenderScreen();
        EXPECT_EQ(Attr(0), 2 ^ kCellDupXor);
    }
    // Rendering replaces the character in the cell alone; the buffer keeps DUP, so a later read
    // can send 0x1C to the host.
    EXPECT_EQ(emul->m_abAcpToEbcdic[emul->m_charbuff[0]], 0x1C); // read back as DUP
}

// The cell is drawn even though the keyboard is locked; the return value 0 just tells the caller
// that there is no screen change to report.
TEST_F(Tn3270Test, RenderWhileInputInhibitedChangesCellsWithoutReporting)
{
    session->m_bInputInhibited = 1;
    Text(0, "X");
    EXPECT_EQ(emul->RenderScreen(), 0);
    EXPECT_EQ(Char(0), 'X');
}

TEST_F(Tn3270Test, RenderNeverDrawsOverTheStatusRow)
{
    std::vector<uint32_t> status(session->m_arrCells.end() - 80, session->m_arrCells.end());
    Bind(25, "IBM-DYNAMIC");
    // The last 80 cells are the status row, saved after Bind so that its text for this session is
    // already in them.
    std::vector<uint32_t> before(session->m_arrCells.end() - 80, session->m_arrCells.end());
    emul->setAltScreenSize(false);
    ASSERT_EQ(emul->m_buffsize, 4096);
    // Every position is filled, including the 2176 from 1920 on that have no screen cell. A render
    // without a limit would overwrite the status row at 1920 to 1999 and then run past the 2000
    // cells.
    for (int p = 0; p < 4096; ++p)
        emul->m_charbuff[p] = 'Z';
    emul->RenderScreen();
    EXPECT_EQ(Char(1919), 'Z');
    std::vector<uint32_t> after(session->m_arrCells.end() - 80, session->m_arrCells.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(session->m_arrCells.size(), 2000u);
}

TEST(IOTraceLine, WholeAndShortLines)
{
    uint8_t e2a[256] = {};
    uint8_t a2e[256] = {};
    // The formatter is static and gets its table as a parameter, so the tables are built here for
    // CCSID 37 and code page 437 without an emulator.
    ASSERT_EQ(BuildTranslationTables(37, 437, e2a, a2e), CodePageResult::Ok);
    const uint8_t bytes[16] = {0xC1, 0xC2, 0xC3, 0x40, 0xF1, 0xF2, 0x00, 0xFF,
                               0x4B, 0x5C, 0x11, 0x1D, 0x7D, 0x7F, 0x6D, 0x6E};
    // The line holds the decimal offset, the bytes in groups of four, their translation from
    // EBCDIC and the same bytes untranslated. In the translation blanks and control bytes print as
    // '.', as does 0x40, while the 0x4B further on is a real period.
    EXPECT_EQ(CTN3270DF::FormatIOTraceLine(0, bytes, 16, e2a, nullptr),
              "     0\tc1c2c340 f1f200ff 4b5c111d 7d7f6d6e    * ABC.12...*..'\"_> *"
              "   * \xC1\xC2\xC3@\xF1\xF2.\xFFK\\..}\x7Fmn *");
    // A short last line pads the missing pairs and right-aligns the views.
    EXPECT_EQ(CTN3270DF::FormatIOTraceLine(16, bytes, 5, e2a, nullptr),
              "    16\tc1c2c340 f1" + std::string(6, ' ') + " " + std::string(8, ' ') + " " +
                  std::string(8, ' ') + "    * " + std::string(11, ' ') + "ABC.1 *   * " + std::string(11, ' ') +
                  "\xC1\xC2\xC3@\xF1 *");
    // Hidden bytes show neither their value nor their character.
    const uint8_t mask[16] = {0, 1, 1};
    // C2 and C3 are masked in all three views. Masking the hexadecimal part alone would still show
    // the characters beside it.
    EXPECT_EQ(CTN3270DF::FormatIOTraceLine(32, bytes, 4, e2a, mask),
              "    32\tc1****40" + std::string(27, ' ') + "    * " + std::string(12, ' ') + "A**. *   * " +
                  std::string(12, ' ') + "\xC1**@ *");
}

// Hidden is a property given to each byte when it is appended. It affects the trace and the
// journal, while the device gets the real bytes.
TEST_F(Tn3270Test, SendOutputHidesNonDisplayBytesInTraceAndJournal)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tn3270df_journal_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The fakes are changed after SetUp has already bound a session, so the Bind below is needed
    // to get one that is journalled to this folder.
    os.m_strLogsFolder = dir.string();
    profile.m_journalSessions.push_back("S1");
    Bind(25, "IBM-3278-2-E");
    kvn_test::LogCapture log;
    // The data lines are logged at trace level and would be missing at a higher threshold.
    log.Log().SetThreshold(LOG_TRACE);

    // AID, cursor, SBA, address, two characters of a password field, IAC EOR.
    const uint8_t plain[] = {0x7D, 0x40, 0xC5, 0x11, 0x40, 0xC6};
    for (uint8_t b : plain)
        ASSERT_TRUE(emul->m_output.Append(b));
    // AppendData doubles an FF, and its second argument marks the bytes as hidden. Append stores a
    // byte as it is, which is right for orders and for the closing IAC EOR.
    ASSERT_TRUE(emul->m_output.AppendData(0xD7, true));
    ASSERT_TRUE(emul->m_output.AppendData(0xFF, true)); // doubled, both hidden
    ASSERT_TRUE(emul->m_output.Append(0xFF));
    ASSERT_TRUE(emul->m_output.Append(0xEF));
    EXPECT_TRUE(emul->SendOutput());

    // The host gets every byte.
    EXPECT_EQ(session->m_device, std::string("\x7D\x40\xC5\x11\x40\xC6\xD7\xFF\xFF\xFF\xEF", 11));
    std::string trace = log.Text();
    // The trace shows 6 plain bytes and then D7 and the first FF as asterisks. The second FF falls
    // in the next group and is hidden too, so the mask has to cover both halves of a doubled byte.
    EXPECT_NE(trace.find("7d40c511 40c6****"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("d7"), std::string::npos);

    std::ifstream in(dir / CEmul2::JournalFileName("S1"), std::ios::binary);
    std::stringstream journal;
    journal << in.rdbuf();
    // 6 plain bytes, 1 for D7, 2 for the doubled FF and 2 for IAC EOR make 11. The journal shows
    // bytes as ASCII where they print, so 7D appears as } and C5 as its hexadecimal value.
    EXPECT_EQ(journal.str(), "Send 11 bytes\r } @ C5 11 @ C6 ** ** ** FF EF\r");
    // The session goes before its journal folder is removed. The reset in TearDown then finds
    // nothing left to do.
    session.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(Tn3270Test, ReplyThatDoesNotFitIsNotSent)
{
    CTn3270Output& out = emul->m_output;
    // Fills the buffer up to its last free byte, the one state in which a single byte would fit
    // and a doubled FF would not.
    for (size_t i = 0; i + 1 < CTn3270Output::kCapacity; ++i)
        ASSERT_TRUE(out.Append(0x40));
    EXPECT_FALSE(out.AppendData(0xFF)); // both halves of a doubled IAC, or none
    EXPECT_EQ(out.Size(), CTn3270Output::kCapacity - 1);
    // One byte is still free here, yet the append fails: after the first refusal the whole message
    // counts as cut, so no later byte can hide the gap.
    EXPECT_FALSE(out.Append(0x40)); // a cut message stays cut
    EXPECT_TRUE(out.Overflowed());
    // A cut message is dropped as a whole, as the host could not tell a partial reply from a full
    // one. The call also empties the buffer and clears the mark, so the next reply starts afresh.
    EXPECT_FALSE(emul->SendOutput());
    EXPECT_EQ(session->m_device, "");
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_FALSE(out.Overflowed());
    // A whole Read Buffer of attribute bytes 0xFF (3 bytes a position) fits.
    for (int p = 0; p < kMaxPositions; ++p) {
        ASSERT_TRUE(out.Append(0x1D));
        ASSERT_TRUE(out.AppendData(0xFF));
    }
}

TEST_F(Tn3270Test, ScreenDumpHidesNonDisplayFields)
{
    kvn_test::LogCapture log; // state level: the attribute lines and colour look-ups too
    Field(0, 0x60);
    Text(1, "USERID");
    Field(10, 0x4C);
    Text(11, "PASSWORD");
    Field(20, 0x60);
    Text(21, "VISIBLE");
    // No attribute follows this one, so hiding has to go on to position 1919 instead of waiting
    // for a next field to end it.
    Field(1900, 0x4C); // the last field: hidden up to the end of the buffer
    Text(1901, "HIDDENTOO");
    emul->RenderScreen();
    std::string text = log.Text();
    EXPECT_NE(text.find("....v....1....v....2"), std::string::npos);
    EXPECT_NE(text.find(" USERID"), std::string::npos);
    // Text after a hidden field shows again, which proves that hiding stops at the attribute at 20
    // and does not blank the rest of the dump.
    EXPECT_NE(text.find("VISIBLE"), std::string::npos);
    EXPECT_EQ(text.find("PASSWORD"), std::string::npos);
    EXPECT_EQ(text.find("HIDDENTOO"), std::string::npos);
}

TEST_F(Tn3270Test, UnsupportedEbcdicPageFallsBackTo37)
{
    kvn_test::LogCapture log;
    // The page is read when the emulator is set up, so it takes the next Bind for the new number
    // to have an effect. The log capture is opened earlier to catch the message from that set-up.
    profile.m_nDefaultEbcdicCodePage = 1047;
    Bind(25, "IBM-3278-2-E");
    EXPECT_EQ(emul->m_abEbcdicToAcp[0xC1], 'A');
    EXPECT_NE(log.Text().find("Unsupported or invalid QEL EBCDIC code page: 1047"), std::string::npos);
}

// Each line names the session, the block and the marker passed in, here 7, with the size in bytes
// where one is listed. The 4096 positions of m_eab and m_sab take 4 bytes each, hence 16384.
TEST_F(Tn3270Test, ReportMemoryNamesEveryBlock)
{
    EXPECT_EQ(kv3270df_report(session.get(), 7), 0);
    const std::vector<std::string> expected = {
        "S1 CEmul2 7",
        "S1 CTN3270DF 7",
        "S1 CTN3270DF HostMessage Area 7 2112",
        "S1 CTN3270DF m_charbuff 7 4096",
        "S1 CTN3270DF m_attrbuff 7 4096",
        "S1 CTN3270DF m_eab 7 16384",
        "S1 CTN3270DF m_sab 7 16384",
        "S1 CTN3270DF m_output 7 " + std::to_string(CTn3270Output::kCapacity),
    };
    // The sizes must agree before the loop, which indexes both lists. The comparison with rfind at
    // 0 checks how a line begins and leaves the rest of it open.
    ASSERT_EQ(os.m_reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(os.m_reports[i].rfind(expected[i], 0), 0u) << os.m_reports[i];
    // Without the operating-system object there is no report.
    os.m_reports.clear();
    g_pEmulOs = nullptr;
    EXPECT_EQ(kv3270df_report(session.get(), 7), 0);
    EXPECT_TRUE(os.m_reports.empty());
}

TEST_F(Tn3270Test, ProcessTakesTheRecordAndRefusesOneOutsideTheBuffer)
{
    kvn_test::LogCapture log;
    session->m_tn3270.iResume = 100;
    session->m_tn3270.m_nRecordLen = 9;
    session->m_tn3270.m_achRecvBuffer[100] = 0xF5;
    emul->m_iLoc = 321;
    // F5 stands where the header's data type belongs and is not a known type, so the record is
    // taken over but writes nothing, and the result is 0. The cursor is still passed to the
    // session.
    EXPECT_EQ(kv3270df_process(session.get()), 0);
    EXPECT_EQ(emul->m_pStream, session->m_tn3270.m_achRecvBuffer);
    EXPECT_EQ(emul->m_iStreamPos, 100);
    // The end is exclusive, 100 + 9 = 109.
    EXPECT_EQ(emul->m_iStreamEnd, 109);
    EXPECT_EQ(session->m_iCursor, 321);
    EXPECT_NE(log.Text().find("DataStream Input: szBuffer f5000000000000"), std::string::npos);

    struct Case {
        int start, length;
    };
    // The fourth case ends one byte past the buffer: MAX - 4 + 5 = MAX + 1. In the last one the
    // sum of start and length does not fit an int, so the check must not rely on adding them.
    for (Case c : {Case{-1, 5}, Case{0, -1}, Case{EMUL_RECV_BUFFER_MAX, 1}, Case{EMUL_RECV_BUFFER_MAX - 4, 5},
                   Case{1, 0x7FFFFFFF}}) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
        // Cleared as a mark: a refused record must leave it null, whereas an accepted one would
        // set it.
        emul->m_pStream = nullptr;
        session->m_tn3270.iResume = c.start;
        session->m_tn3270.m_nRecordLen = c.length;
        EXPECT_EQ(kv3270df_process(session.get()), 0);
        EXPECT_EQ(emul->m_pStream, nullptr);
    }
}

TEST(HarnessRecords, SplitAtIacEor)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Start and length of each record, with its IAC EOR counted in.
        std::vector<std::pair<size_t, size_t>> records;
        // Bytes up to the end of the last whole record; what lies behind it has to be kept for the
        // next call.
        size_t consumed;
    };
    // In the third case the first FF FF is a pair, so the EF after it is data and the record runs
    // on to the real mark, 6 bytes. In the fourth a lone FF at the end could still become either,
    // so nothing is consumed yet.
    const Case cases[] = {
        {"one record", {0xF5, 0xC3, 0xFF, 0xEF}, {{0, 4}}, 4},
        {"two records and a tail", {0xF1, 0xFF, 0xEF, 0xF5, 0xFF, 0xEF, 0xF1}, {{0, 3}, {3, 3}}, 6},
        {"doubled IAC is data", {0xF1, 0xFF, 0xFF, 0xEF, 0xFF, 0xEF}, {{0, 6}}, 6},
        {"IAC at the end waits", {0xF1, 0xFF}, {}, 0},
        {"empty", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects, which shows that the function sets it even for
        // empty input.
        size_t consumed = 99;
        EXPECT_EQ(CHarnessSession::SplitRecords(c.bytes, &consumed), c.records);
        EXPECT_EQ(consumed, c.consumed);
    }
}

// The record each process call sees, through the harness's record mode.
std::vector<std::string> g_seen;
// Stands in for the process entry. An entry is a plain function pointer and cannot carry captured
// state, hence the global list.
int RecordingProcess(CEmulBase* session)
{
    const CEmulTn3270Fields& tn = *session->m_pTn3270;
    // Copied with an explicit length, because the records contain null bytes, and copied at once,
    // because the buffer is used again for the next record.
    g_seen.emplace_back(reinterpret_cast<const char*>(tn.m_achRecvBuffer + tn.iResume),
                        static_cast<size_t>(tn.m_nRecordLen));
    return EMUL_PROCESS_SCREEN;
}

TEST_F(Tn3270Test, HarnessHandsOverOneRecordAtATimeWhateverTheSplit)
{
    // The length 23 is given since the text begins with nulls. The first record has 14 bytes and
    // ends in a doubled FF followed by IAC EOR, so some splits fall inside that run of three FFs;
    // the second has 9.
    const std::string stream("\x00\x00\x00\x00\x00\xF5\xC3\x11\x40\x40\xFF\xFF\xFF\xEF"
                             "\x00\x00\x00\x00\x01\xF1\xC3\xFF\xEF",
                             23);
    const std::vector<std::string> expected = {stream.substr(0, 14), stream.substr(14)};
    // Swapped before Bind, which hands the table to the session.
    entries.pfnProcess = RecordingProcess;
    // Both ends are included, so one of the two pieces is empty at 0 and at 23. In between, a cut
    // may fall inside a header, a pair of FFs or the end mark.
    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        Bind(25, "IBM-3278-2-E");
        // The list is global and would otherwise still hold the records of the previous split.
        g_seen.clear();
        auto first = session->Feed(std::span(reinterpret_cast<const uint8_t*>(stream.data()), split));
        auto second = session->Feed(
            std::span(reinterpret_cast<const uint8_t*>(stream.data()) + split, stream.size() - split));
        // Feed returns one result for each record it hands over, so the two calls together give
        // two, however the bytes were divided.
        EXPECT_EQ(first.size() + second.size(), 2u);
        EXPECT_EQ(g_seen, expected);
    }
}

} // namespace
