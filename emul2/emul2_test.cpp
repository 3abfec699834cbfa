/*
 * Checks the emulator base against a 25-row in-memory screen and fake services. The fixture
 * installs the profile and system fakes in process-wide pointers, creates an emulator and ties it
 * to a session whose device callback collects the bytes sent. Tests drive the emulator directly,
 * then read back cells, attributes, the cursor, sent bytes or the journal file. The session owns
 * the emulator and deletes it, so tests must not.
 */
#include "emul2/emul2.h"

#include "emul2/emul_fake_services.h"
#include "emul2/emul_plugin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// A session with 25 rows whose callbacks record what the emulator does.
struct TestSession : CEmulBase {
    TestSession()
    {
        // A cell holds its attribute in the upper 16 bits and its character in the low byte. The
        // starting attribute 2 lets a test tell untouched cells from written ones.
        m_arrCells.assign(2000, (2u << 16) | ' ');
        m_pfnMakeStatusLine = [](CEmulBase* s, int attr) {
            for (int i = 1920; i < 2000; ++i)
                s->m_arrCells[i] = (static_cast<uint32_t>(attr) << 16) | ' ';
        };
    }
    ~TestSession() override { delete m_pEmul2; }
    std::string device;
    // Trailing blanks are cut. On a blank row find_last_not_of gives npos, and npos + 1 wraps to
    // 0, so the result is empty.
    std::string Row(int row) const
    {
        std::string text;
        for (int i = 0; i < 80; ++i)
            text += static_cast<char>(m_arrCells[static_cast<size_t>(row * 80 + i)] & 0xFF);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    uint16_t Attr(int cell) const { return static_cast<uint16_t>(m_arrCells[static_cast<size_t>(cell)] >> 16); }
};

class Emul2Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The services are in place before the emulator is constructed. They are fixture members,
        // so each test starts with fresh tables.
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        emul = new CEmul2;
        emul->m_pEmul = &session;
        session.m_pEmul2 = emul;
        session.m_strSessionName = "S1";
        emul->m_pfnDeviceWrite = [](CEmulBase* s, const uint8_t* b, int n) {
            static_cast<TestSession*>(s)->device.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
        };
    }
    // The fixture's members are destroyed after this, so the session deletes the emulator while
    // both service pointers are already null.
    void TearDown() override
    {
        g_pEmulProfile = nullptr;
        g_pEmulOs = nullptr;
    }
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    TestSession session;
    CEmul2* emul = nullptr;
};

TEST_F(Emul2Test, ConstructionValues)
{
    EXPECT_STREQ(emul->m_chEyeCatcherEmul2, "CEMUL2");
    EXPECT_EQ(emul->m_iScrollEnd, 1919);
    EXPECT_EQ(emul->m_nFKMap, -1);
    EXPECT_EQ(emul->m_nEbcdicCodePage, -1);
    EXPECT_EQ(emul->m_bAnsiEmulation, 1);
    EXPECT_EQ(emul->m_achKeys[0], '\0');
}

TEST_F(Emul2Test, InitWritesReadyTextAndStatusRow)
{
    // The lower-case key must still match session S1, because the fake profile ignores case.
    profile.m_fkMaps["s1"] = 3;
    profile.m_ebcdicPages["S1"] = 1047;
    profile.m_bindImageSessions = {"s1"};
    profile.m_bDefaultBindImage = 1;
    EXPECT_TRUE(emul->Init("HP emulation ready."));
    emul->SetType("HP");
    EXPECT_EQ(session.Row(1), "HP emulation ready.");
    EXPECT_EQ(session.m_iCursor, 160);
    EXPECT_EQ(emul->m_nFKMap, 3);
    EXPECT_EQ(emul->m_nEbcdicCodePage, 1047);
    EXPECT_EQ(session.m_bBindImageFeature, 0); // default 1, inverted by the list
    EXPECT_EQ(emul->m_nOemCodePage, 437);
    EXPECT_EQ(emul->m_nAnsiCodePage, 1252);
    EXPECT_EQ(emul->m_nCodePage, 437);
    EXPECT_EQ(emul->m_lcidUser, 0x0409);
    EXPECT_STREQ(emul->m_szLanguage, "English");
    // The name is right-aligned in the first 71 columns: "HP" takes cells 1989 and 1990 (1920 + 69
    // and 70). Only those two get 0x74, and the neighbours checked below stay 0x70.
    EXPECT_EQ(session.Row(24), std::string(69, ' ') + "HP");
    EXPECT_EQ(session.Attr(1990), 0x74);
    EXPECT_EQ(session.Attr(1989), 0x74);
    EXPECT_EQ(session.Attr(1988), 0x70);
    EXPECT_EQ(session.Attr(1991), 0x70);
}

TEST_F(Emul2Test, InitTextVariants)
{
    // Empty text: nothing written, cursor to the start of the row after next.
    emul->Init("");
    EXPECT_EQ(session.m_iCursor, 160);
    EXPECT_EQ(session.Row(1), "");
    // Absent text: the cursor stays.
    session.m_iCursor = 85;
    emul->Init(nullptr);
    EXPECT_EQ(session.m_iCursor, 85);
    // No page entry: the profile default.
    EXPECT_EQ(emul->m_nEbcdicCodePage, 37);
}

TEST_F(Emul2Test, PutTextScrollsAtRegionEnd)
{
    emul->PutText("top", false);
    // Cell 1918 is column 78 of row 23, leaving two cells before the region ends at 1919. After
    // the scroll "xy" is at the end of row 22, "z" is in cell 1840 and the cursor is at 1841.
    emul->m_iLoc = 1918;
    emul->PutText("xyz", false);
    // "xy" reached the region's end and scrolled; "z" starts the new last row.
    EXPECT_EQ(session.Row(22).substr(78), "xy");
    EXPECT_EQ(session.Row(23), "z");
    EXPECT_EQ(emul->m_iLoc, 1841);
    emul->m_iLoc = 0;
    emul->PutText("row1", true);
    EXPECT_EQ(session.Row(1), "row1");
}

TEST_F(Emul2Test, ScrollDownFullRegion)
{
    emul->PutText("first", false);
    emul->m_iLoc = 23 * 80;
    emul->PutText("last", false);
    // A position in the middle of the region shows that scrolling down moves the cursor to cell 0.
    // Row 23 ends up blank because "last" is pushed out and the empty row 22 replaces it.
    emul->m_iLoc = 500;
    emul->ScrollDown(0x30);
    EXPECT_EQ(session.Row(0), "");
    EXPECT_EQ(session.Attr(0), 0x30);
    EXPECT_EQ(session.Row(1), "first");
    EXPECT_EQ(session.Row(23), "");
    EXPECT_EQ(emul->m_iLoc, 0);
}

TEST_F(Emul2Test, SetStatusShowsLastFiftyCharacters)
{
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += static_cast<char>('a' + i % 26);
    emul->SetStatus(text.c_str());
    // Of 60 characters the first 10 are dropped. A leading blank takes cell 1920 and the other 50
    // fill 1921 to 1970, so 1971 keeps its starting attribute.
    EXPECT_EQ(session.Row(24), " " + text.substr(10));
    EXPECT_EQ(session.Attr(1920), 0x74);
    EXPECT_EQ(session.Attr(1970), 0x74);
    EXPECT_EQ(session.Attr(1971), 2);
}

TEST_F(Emul2Test, SetTypeKeepsLast71Characters)
{
    // 75 characters exceed the 71 columns by four, so index 4 is the first one kept and lands in
    // cell 1920.
    std::string name(75, 'n');
    name[0] = 'A';
    name[4] = 'B'; // the first kept character
    emul->SetType(name.c_str());
    EXPECT_EQ(session.Row(24).size(), 71u);
    EXPECT_EQ(session.m_arrCells[1920] & 0xFF, static_cast<uint32_t>('B'));
}

TEST_F(Emul2Test, SetRexxIdPlacesDigits)
{
    // One and two digits end at cell 1998, but three digits start at 1995 and end at 1997.
    struct Case { int number; int firstCell; std::string digits; } cases[] = {
        {7, 1998, "7"}, {42, 1997, "42"}, {123, 1995, "123"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // Rebuilding the row removes the digits of the previous case.
        session.m_pfnMakeStatusLine(&session, 0x70);
        emul->SetRexxID(c.number);
        std::string got;
        for (size_t i = 0; i < c.digits.size(); ++i)
            got += static_cast<char>(session.m_arrCells[static_cast<size_t>(c.firstCell) + i] & 0xFF);
        EXPECT_EQ(got, c.digits);
        EXPECT_EQ(session.Attr(c.firstCell), 116);
    }
}

TEST_F(Emul2Test, SendingAndErrors)
{
    // A single zero character is not sent, while a zero inside a counted block is. The expected
    // string therefore needs its explicit length of 5.
    emul->SendChar('\0');
    EXPECT_EQ(session.device, "");
    emul->SendString("ab");
    const uint8_t block[] = {'x', 0, 'y'};
    emul->MemToHost(block, 3);
    EXPECT_EQ(session.device, std::string("abx\0y", 5));
    std::strcpy(emul->m_achKeys, "keys");
    // A null string sends nothing to the key buffer's reader but must empty the buffer, so old
    // keys do not stay in it.
    emul->SendString(nullptr);
    EXPECT_EQ(emul->m_achKeys[0], '\0');
    // The result 4 is EMUL_PROCESS_ERROR, so a caller can return it directly as its process
    // result.
    EXPECT_EQ(emul->Error("bad byte"), 4);
    EXPECT_EQ(session.m_strErrorText, "bad byte");
}

TEST_F(Emul2Test, KeyTypes)
{
    EXPECT_EQ(CEmul2::KeyType(0xE005), 5);
    EXPECT_EQ(CEmul2::KeyType(0xE002), 2);
    EXPECT_EQ(CEmul2::KeyType(0xE008), 8);
    EXPECT_EQ(CEmul2::KeyType(0xE001), 1);
    // 0xE009 gives 1, the same as 0xE001, and not its own low digit.
    EXPECT_EQ(CEmul2::KeyType(0xE009), 1);
}

TEST(Emul2Journal, RecordFormat)
{
    const uint8_t bytes[] = {'A', ' ', 0x90};
    // A printable byte appears as itself, while the space and 0x90 appear in hex. Records use a
    // carriage return as the line end, and an empty block still gets its second one.
    EXPECT_EQ(CEmul2::FormatJournalRecord('S', bytes, 3), "Send 3 bytes\r A 20 90\r");
    EXPECT_EQ(CEmul2::FormatJournalRecord('E', bytes, 1), "Error 1 bytes\r A\r");
    EXPECT_EQ(CEmul2::FormatJournalRecord('R', bytes, 0), "Receive 0 bytes\r\r");
    EXPECT_EQ(CEmul2::FormatJournalRecord('T', bytes, 0), "Text 0 bytes\r\r");
    EXPECT_EQ(CEmul2::FormatJournalRecord('?', bytes, 0), "Unknown 0 bytes\r\r");
    const uint8_t mask[] = {0, 1, 0};
    EXPECT_EQ(CEmul2::FormatJournalRecord('S', bytes, 3, mask), "Send 3 bytes\r A ** 90\r");
}

TEST(Emul2Journal, FileNameStaysInFolder)
{
    EXPECT_EQ(CEmul2::JournalFileName("HOST1"), "Journal_HOST1.jrn");
    // Both dots and both slashes are expected as underscores, so no path separator remains in the
    // name. The first of the four underscores before "x" belongs to the prefix.
    EXPECT_EQ(CEmul2::JournalFileName("../x/y"), "Journal____x_y.jrn");
    EXPECT_EQ(CEmul2::JournalFileName(""), "Journal_session.jrn");
}

TEST_F(Emul2Test, JournalIsOwnerOnlyFileWhenConfigured)
{
    // The process id keeps test runs that share the temporary folder apart.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("emul2_journal_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    os.m_strLogsFolder = dir.string();
    std::filesystem::path file = dir / "Journal_S1.jrn";

    emul->Init(nullptr); // not configured: no file
    EXPECT_FALSE(std::filesystem::exists(file));

    profile.m_journalSessions = {"S1"};
    emul->Init(nullptr);
    const uint8_t bytes[] = {'A', ' ', 0x90};
    emul->MemToHost(bytes, 3);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The emulator still exists here, so the record has to reach the file during MemToHost and not
    // only at destruction.
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "Send 3 bytes\r A 20 90\r");
    EXPECT_EQ(session.device, std::string("A \x90"));
    std::filesystem::remove_all(dir);
}

TEST_F(Emul2Test, JournalThatCannotOpenDropsRecords)
{
    os.m_strLogsFolder = "/nonexistent/folder";
    profile.m_journalSessions = {"S1"};
    // A journal that cannot be opened must not fail Init or stop bytes from reaching the host.
    EXPECT_TRUE(emul->Init(nullptr));
    emul->SendString("ok");
    EXPECT_EQ(session.device, "ok");
}

TEST_F(Emul2Test, ReportMemoryOnlyWithOsObject)
{
    EXPECT_EQ(emul->ReportMemory(5), 0);
    ASSERT_EQ(os.m_reports.size(), 1u);
    EXPECT_EQ(os.m_reports[0], "S1 CEmul2 5 " + std::to_string(sizeof(CEmul2)));
    // Without a system object the call must be harmless, so the count of reports stays at one.
    g_pEmulOs = nullptr;
    emul->ReportMemory(6);
    EXPECT_EQ(os.m_reports.size(), 1u);
}

} // namespace
