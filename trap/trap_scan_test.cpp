// The five scan rules over fake screens, run on the test's thread.
#include "trap/trap_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace traptest;
using std::chrono::seconds;

namespace {

// GoogleTest builds a new fixture for each test, so traps, firing counts, clock and screen start
// fresh there. Inside one test the loops share a single rig, and so each case erases its trap at
// the end.
class ScanTest : public ::testing::Test {
protected:
    void ShowRows(const std::vector<std::string>& lines, int rows = 24, int columns = 80)
    {
        Show(rig.session, lines, rows, columns);
    }
    // Sets the line that line-mode traps read. The buffer is cleared first so that a shorter line
    // leaves no tail of an earlier one, and at most size - 1 bytes are copied, which keeps a
    // terminating zero.
    void SetLine(const std::string& line)
    {
        std::memset(rig.session.fe.cLastLine, 0, sizeof rig.session.fe.cLastLine);
        std::memcpy(rig.session.fe.cLastLine, line.data(), std::min(line.size(), sizeof rig.session.fe.cLastLine - 1));
    }
    // Scans the trap once and returns what fired.
    std::vector<Fired> ScanOnce(CTrap& trap)
    {
        // The bool result of the scan is dropped here; tests that need it call rig.Scan
        // themselves. Take also empties what was collected, so a second call reports new firings
        // only.
        rig.Scan(trap);
        return rig.Take();
    }

    TrapRig rig;
};

// Rows given shorter than the screen, empty ones included, read back as padded with blanks, which
// is why the tests below can expect full 80-character texts.
std::vector<std::string> Rows(int count, const std::string& fill = {})
{
    return std::vector<std::string>(static_cast<size_t>(count), fill);
}

} // namespace

// ---------------------------------------------------------------------------
// Full screen

TEST_F(ScanTest, FullScreenMatchesAsTheWalkDefines)
{
    struct Case {
        const char* name;
        std::string row0;
        std::string text;
        int returnOffset;
        int returnLength;
        bool fires;
        std::string returned;
    };
    // In "AAB" the A in cell 0 starts a match and the A in cell 1 breaks it. The walk goes on at
    // cell 2 and does not try cell 1 as a new start, so "AB" is missed. In "XAB" nothing had begun
    // when X was passed, so the match starts in cell 1. The return offset counts from the match:
    // in "XAB CDE" 1 + 3 = 4, where "CDE" begins, while 1 - 5 = -4 lies before the screen and the
    // trap does not fire.
    const Case cases[] = {
        {"broken partial match is not retried", "AAB", "AB", 0, 2, false, ""},
        {"found after one other cell", "XAB", "AB", 0, 2, true, "AB"},
        {"return offset moves the text", "XAB CDE", "AB", 3, 3, true, "CDE"},
        {"return before the screen", "XAB", "AB", -5, 2, false, ""},
        {"case counts", "xab", "AB", 0, 2, false, ""},
        {"only the first match", "AB1 AB2", "AB", 0, 3, true, "AB1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRows({c.row0});
        auto request = Request(TRAP_FULLSCREEN, c.text);
        // The stop is a cell index, not a row: 24 * 80 - 1 = 1919 is the last cell of the default
        // screen.
        request->m_nSearchStop = 1919;
        request->m_nReturnOffset = c.returnOffset;
        request->m_nReturnLength = c.returnLength;
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        // An ASSERT, because the checks below index fired[0], which must exist.
        ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
        if (c.fires) {
            EXPECT_EQ(fired[0].text, c.returned);
            EXPECT_EQ(fired[0].hTrap, trap->m_hTrap);
            EXPECT_EQ(fired[0].nFired, 1);
        }
        // The handler owns the trap, so the pointer is dead after this call and must not be used
        // again in the loop body.
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

TEST_F(ScanTest, FullScreenStopIsCutToTheScreenAndRestored)
{
    auto request = Request(TRAP_FULLSCREEN, "ZZ");
    // Beyond a 24-row screen but inside a 43-row one. The trap must therefore keep the requested
    // stop apart from the cut one, or it could not return to 3000 after having been set to 1919.
    request->m_nSearchStop = 3000;
    request->m_nReturnLength = 2;
    CTrap* trap = rig.Add(std::move(request));
    ShowRows({}, 24); // 1920 cells above the status row
    rig.Scan(*trap);
    EXPECT_EQ(trap->m_nSearchStop, 1919);
    ShowRows({}, 43); // 3440 cells
    rig.Scan(*trap);
    EXPECT_EQ(trap->m_nSearchStop, 3000);
    EXPECT_TRUE(rig.Take().empty()) << "the status row is never scanned";
}

TEST_F(ScanTest, FullScreenReturnIsCutAtTheScreenEnd)
{
    auto rows = Rows(24);
    // The text starts in cell 23 * 80 + 70 = 1910, which leaves 10 cells up to 1920. Its 13
    // characters are cut to those 10, and so is the requested length of 100.
    rows[23] = At(70, "END OF SCREEN");
    ShowRows(rows);
    auto request = Request(TRAP_FULLSCREEN, "END");
    request->m_nSearchStop = 1919;
    request->m_nReturnLength = 100;
    CTrap* trap = rig.Add(std::move(request));
    const auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "END OF SCR");
    EXPECT_EQ(trap->m_nReturnLength, 10); // kept cut in the trap
    EXPECT_EQ(trap->m_nLastFiredOffset, 23 * 80 + 70);
}

// ---------------------------------------------------------------------------
// Row and column

TEST_F(ScanTest, RowColumnTriesOnlyItsWindow)
{
    // Begin row 3, column 10, scan length 2, three characters: row index 2,
    // start columns 9, 10 and 11.
    struct Case {
        int row;
        int col;
        bool fires;
    };
    // Columns 8 and 12 lie just outside the window on either side, and rows 1 and 3 are the
    // neighbours of the searched row, so an error of one in any limit changes a result.
    const Case cases[] = {{2, 8, false}, {2, 9, true}, {2, 10, true}, {2, 11, true},
                          {2, 12, false}, {1, 10, false}, {3, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " column " << c.col);
        auto rows = Rows(24);
        rows[static_cast<size_t>(c.row)] = At(c.col, "XYZ");
        ShowRows(rows);
        auto request = Request(TRAP_ROWCOLUMN, "XYZ");
        request->m_nBeginRow = 3;
        request->m_nBeginCol1 = 10;
        request->m_nScanLength = 2;
        // No return column is set, so the five characters come from columns 0 to 4 of the match
        // row. They are blank because the text starts at column 8 or later.
        request->m_nReturnLength = 5;
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        EXPECT_EQ(fired.size(), c.fires ? 1u : 0u);
        // The EXPECT above does not end the test on failure, hence the second check before
        // fired[0] is read.
        if (c.fires && !fired.empty()) {
            EXPECT_EQ(fired[0].text, "     "); // the match row from column 0
        }
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

// With no begin column a three-character text is tried at start columns 0 to 76 of an 80-column
// row. "END" at 77 would still fit, ending in column 79, but is not found; "MID" at 76 is. The
// test pins this limit, so widening the search by one column breaks it.
TEST_F(ScanTest, RowColumnWithoutBeginColumnMissesTheLastColumn)
{
    auto rows = Rows(24);
    rows[4] = At(77, "END");
    rows[9] = At(76, "MID");
    ShowRows(rows);
    auto request = Request(TRAP_ROWCOLUMN, "END");
    CTrap* end = rig.Add(std::move(request));
    EXPECT_TRUE(ScanOnce(*end).empty());
    CTrap* mid = rig.Add(Request(TRAP_ROWCOLUMN, "MID"));
    const auto fired = ScanOnce(*mid);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, rows[9] + std::string(80 - rows[9].size(), ' ')); // the match row
}

TEST_F(ScanTest, RowColumnTextEndingInTheLastCellIsReadInBounds)
{
    // Begin column 80 with scan length 1 tries columns 79 and 80; on the
    // last row column 80 would be past the screen.
    auto rows = Rows(24);
    rows[23] = At(79, "Q");
    ShowRows(rows);
    auto request = Request(TRAP_ROWCOLUMN, "Q");
    request->m_nBeginRow = 24;
    request->m_nBeginCol1 = 80;
    request->m_nScanLength = 1;
    // With a return column and no length the text runs to the end of the row, here the single cell
    // in column 79.
    request->m_nReturnCol = 79;
    CTrap* trap = rig.Add(std::move(request));
    const auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "Q");
    EXPECT_EQ(trap->m_nLastFiredOffset, 1919);

    // A text that would end past the last cell is not compared: here it
    // would run on into the status row ("S...").
    auto longer = Request(TRAP_ROWCOLUMN, "QS");
    longer->m_nBeginRow = 24;
    longer->m_nBeginCol1 = 80;
    longer->m_nScanLength = 1;
    EXPECT_TRUE(ScanOnce(*rig.Add(std::move(longer))).empty());
}

// A duplicate is a match at the offset of the last firing less than 60 seconds after it. Both
// conditions must hold, and only the latest offset is remembered.
TEST_F(ScanTest, RowColumnDuplicateIsSuppressedForSixtySecondsAtOneCell)
{
    auto rows = Rows(24);
    rows[5] = At(20, "ALERT");
    ShowRows(rows);
    auto request = Request(TRAP_ROWCOLUMN, "ALERT");
    request->m_nReturnLength = 80;
    CTrap* trap = rig.Add(std::move(request));
    EXPECT_EQ(ScanOnce(*trap).size(), 1u);
    EXPECT_TRUE(ScanOnce(*trap).empty()) << "same cell within 60 s";
    rig.clock.advance(seconds(59));
    EXPECT_TRUE(ScanOnce(*trap).empty());
    // Now exactly 60 seconds have passed since the first firing, and that is already enough: the
    // limit itself no longer suppresses.
    rig.clock.advance(seconds(1));
    auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u) << "again after 60 s";
    // The count is 2 although this was the fourth scan: suppressed matches are not counted as
    // firings.
    EXPECT_EQ(fired[0].nFired, 2);

    // Shown in another row it fires at once; the old cell is then a
    // different offset again.
    rows[5].clear();
    rows[6] = At(20, "ALERT");
    ShowRows(rows);
    // The clock has not moved since the last firing, so the changed offset alone lets this one
    // through.
    fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(trap->m_nLastFiredOffset, 6 * 80 + 20);

    // With a duplicate in one row the scan goes on to the next rows.
    rows[7] = At(20, "ALERT");
    ShowRows(rows);
    // Row 6 still shows the text at the remembered offset and is skipped as a duplicate; row 7 is
    // then reached in the same scan and fires.
    fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(trap->m_nLastFiredOffset, 7 * 80 + 20);
}

namespace {

// A clock only seconds after its epoch, as a steady clock can be just after
// the machine started.
class EarlyClock final : public kvn::Clock {
public:
    // Less than the 60 seconds of the duplicate check, so elapsed time alone cannot tell a trap
    // that never fired from one that has just fired.
    kvn::TimePoint now() const override { return kvn::TimePoint{} + std::chrono::seconds(5); }
    bool realTime() const override { return false; }
};

} // namespace

// Builds session, handler and scanner by hand so that the handler runs on the early clock. The
// handler is given pointers to session and clock, and these are declared before it so that they
// outlive it.
TEST(RowColumnScan, TrapThatNeverFiredIsNoDuplicate)
{
    // Last firing time 0 and offset 0 look like a firing at cell 0 five
    // seconds ago; a trap that never fired must fire all the same.
    hosttest::FakeRouter router;
    CEmul session(CEmulContext{nullptr, &router});
    EarlyClock clock;
    CTrapHandler handler(&session, &clock);
    CTrapScanner scanner(handler);
    auto requestor = kvn::MessageQueue::Create(kvn::ReserveThreadId());
    // The text has to stand in cell 0, because that is the offset a trap holds before its first
    // firing.
    Show(session, {"HELLO"});
    auto request = Request(TRAP_ROWCOLUMN, "HELLO");
    request->m_pRequestor = requestor;
    auto trap = std::make_unique<CTrap>();
    ASSERT_TRUE(trap->Init(*request));
    // Taken before the move: the handler owns the trap from AppendTrap on, and the test still
    // needs to reach it.
    CTrap* kept = trap.get();
    handler.AppendTrap(std::move(trap));
    {
        // The rule is called directly here, so the test takes the trap list lock itself. The block
        // ends the lock before the messages are run.
        std::lock_guard lock(handler.TrapListLock());
        scanner.RowColumnScan(*kept);
    }
    EXPECT_EQ(kept->m_nFired, 1);
    // The message carries the response as a raw pointer in wParam and whoever receives it has to
    // delete it.
    requestor->runUntilIdle([](const kvn::Message& m) { delete reinterpret_cast<CTrapResponse*>(m.wParam); });
    requestor->close(0);
}

// A trap without text has nothing to search for and returns the screen from cell 0. It is exempt
// from the duplicate check: three scans at the same clock time give three firings.
TEST_F(ScanTest, RowColumnWithoutTextFiresEveryScreenFromTheTop)
{
    auto rows = Rows(24);
    rows[0] = "TOP LINE";
    rows[1] = "SECOND";
    ShowRows(rows);
    auto request = Request(TRAP_ROWCOLUMN);
    // Two rows of 80, so the second row starts at character 80 of the returned text.
    request->m_nReturnLength = 160;
    CTrap* trap = rig.Add(std::move(request));
    for (int screen = 1; screen <= 3; ++screen) {
        const auto fired = ScanOnce(*trap);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].nFired, screen);
        EXPECT_EQ(fired[0].text.size(), 160u);
        EXPECT_EQ(fired[0].text.substr(0, 8), "TOP LINE");
        EXPECT_EQ(fired[0].text.substr(80, 6), "SECOND");
    }
}

TEST_F(ScanTest, RowColumnReturnRowAndColumnPickTheText)
{
    auto rows = Rows(24);
    rows[2] = At(0, "MATCH");
    rows[4] = "0123456789ROW FIVE";
    rows[5] = "0123456789ROW SIX";
    ShowRows(rows);
    struct Case {
        const char* name;
        int returnRow;
        int returnCol;
        int returnLength;
        std::string expected;
    };
    // The return row counts from 1 and 0 stands for the match row, while the return column counts
    // from 0. Row 5, column 10 is therefore rows[4] just after its ten digits. A text longer than
    // the row goes on at the return column of the next row, not at column 0.
    const Case cases[] = {
        {"match row", 0, 0, 5, "MATCH"},
        {"return row counted from 1", 5, 10, 8, "ROW FIVE"},
        // 140 characters from column 10: two rows of 70.
        {"two rows from the return column", 5, 10, 140,
         "ROW FIVE" + std::string(62, ' ') + "ROW SIX" + std::string(63, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = Request(TRAP_ROWCOLUMN, "MATCH");
        request->m_nReturnRow = c.returnRow;
        request->m_nReturnCol = c.returnCol;
        request->m_nReturnLength = c.returnLength;
        // Each case adds a new trap with no earlier firing. One trap used for all cases would be
        // suppressed as a duplicate from the second on, since the match stays in one cell and the
        // clock stands still.
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].text, c.expected);
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

// ---------------------------------------------------------------------------
// WTOR

TEST_F(ScanTest, WtorRowsAreRecognised)
{
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int firedRow; // -1: none
    };
    // The marker may stand up to column 9 and needs a reply number, either right after it or after
    // a second marker that follows a blank. That second form also explains the broken pair: "*
    // *15" is a WTOR of its own, so row 2 does not continue row 1 and fires itself. In the true
    // pair the second row has a marker without a number, and its text counts for the row above.
    const Case cases[] = {
        {"one line", {"", "    *12 TARGET REPLY"}, 1},
        {"at sign marker", {"", "    @12 TARGET REPLY"}, 1},
        {"two lines: target on the second", {"", "    *12 IEE800D REPLY", "    *   MORE TARGET"}, 1},
        {"broken pair: the second row is its own", {"", "    *12 IEE800D REPLY", "    * *15 TARGET"}, 2},
        {"marker in column 9", {"", "         *12 TARGET"}, 1},
        {"marker in column 10 is no WTOR", {"", "          *12 TARGET"}, -1},
        {"no reply number", {"", "    *AB TARGET"}, -1},
        {"not a WTOR row", {"", "IEE136I TARGET"}, -1},
        {"second form: marker again after a blank", {"", "    *X *34 TARGET"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRows(c.rows);
        auto request = Request(TRAP_WTOR, "TARGET");
        request->m_nSearchStop = 1919;
        request->m_nReturnLength = 80;
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        // Tested first because -1 cast to size_t would index far outside the rows.
        if (c.firedRow < 0) {
            EXPECT_TRUE(fired.empty());
        } else {
            ASSERT_EQ(fired.size(), 1u);
            // The offset kept is the start of the WTOR's first row, not the cell of the target.
            // For the one-line case it is 80, although "TARGET" stands in cell 88; for the
            // two-line case it is also 80, although the target is in row 2.
            EXPECT_EQ(trap->m_nLastFiredOffset, c.firedRow * 80);
            // The returned text has 80 characters and the case rows are shorter, so only the
            // leading part is compared.
            EXPECT_EQ(fired[0].text.substr(0, c.rows[static_cast<size_t>(c.firedRow)].size()),
                      c.rows[static_cast<size_t>(c.firedRow)]);
        }
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

TEST_F(ScanTest, WtorSearchKeepsToItsWindow)
{
    ShowRows({"", "", "", "    *12 TARGET REPLY", "", "    *13 TARGET LATER"});
    auto request = Request(TRAP_WTOR, "TARGET");
    // Start and stop are cell indexes here: 5 * 80 = 400. The WTOR in row 3 starts at cell 240,
    // before the window, and must not fire although it has the same target.
    request->m_nSearchStart = 5 * 80; // from row 5
    request->m_nSearchStop = 1919;
    request->m_nReturnLength = 20;
    CTrap* trap = rig.Add(std::move(request));
    auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text, "    *13 TARGET LATER");

    auto reversed = Request(TRAP_WTOR, "TARGET");
    // A start after the stop gives an empty window: the scan returns false and sends nothing,
    // although the screen still shows matching rows.
    reversed->m_nSearchStart = 900;
    reversed->m_nSearchStop = 100;
    EXPECT_FALSE(rig.Scan(*rig.Add(std::move(reversed))));
    EXPECT_TRUE(rig.Take().empty());
}

// ---------------------------------------------------------------------------
// Message

namespace {

// For message traps the search start and stop are screen rows counted from 1, both inclusive, and
// not cells as in the full screen and WTOR rules. The target column counts from 0. The key, here
// the first eight characters such as "MSG00001", tells messages apart.
std::unique_ptr<CTrapRequest> MessageRequest(int firstRow, int lastRow, int historyId = 1)
{
    auto request = Request(TRAP_MESSAGE, "IEA");
    request->m_nSearchStart = firstRow;
    request->m_nSearchStop = lastRow;
    request->m_nBeginCol1 = 9; // target column, from 0
    request->m_nKeyOffset = 0;
    request->m_nKeyLength = 8;
    request->m_nTrapRequestorID = 42;
    request->m_nTrapHistoryID = historyId;
    return request;
}

} // namespace

TEST_F(ScanTest, MessageWindowFiresNewestFirstOncePerKey)
{
    auto rows = Rows(24);
    rows[5] = "MSG00001 IEA FIRST";   // row 6
    rows[9] = "MSG00002 IEA SECOND";  // row 10
    rows[14] = "MSG00003 IEA THIRD";  // row 15
    rows[2] = "MSG00009 IEA OUTSIDE"; // row 3, outside rows 5 to 20
    ShowRows(rows);
    CTrap* trap = rig.Add(MessageRequest(5, 20));
    std::vector<std::string> order;
    // One scan fires at most one message, the lowest on the screen whose key has not fired yet.
    // Three scans give rows 15, 10 and 6 and the fourth finds nothing new.
    for (int screen = 0; screen < 4; ++screen) {
        for (const Fired& f : ScanOnce(*trap))
            order.push_back(f.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{rows[14] + std::string(80 - rows[14].size(), ' '),
                                               rows[9] + std::string(80 - rows[9].size(), ' '),
                                               rows[5] + std::string(80 - rows[5].size(), ' ')}));
    // The depth follows from the window: rows 5 to 20 are 20 - 5 + 1 = 16 rows.
    EXPECT_EQ(trap->m_pTrapHistory->m_nMaxHistoryDepth, 16);

    // A screen without targets empties the history: the newest fires again.
    ShowRows(Rows(24));
    EXPECT_TRUE(ScanOnce(*trap).empty());
    ShowRows(rows);
    const auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text.substr(0, 8), "MSG00003");
}

TEST_F(ScanTest, MessageReturnTexts)
{
    auto rows = Rows(24);
    rows[3] = "MSG00001 IEA FIRST PART";
    rows[4] = "         + SECOND PART";
    rows[5] = "         + THIRD PART";
    rows[6] = "         X NOT CONTINUED";
    ShowRows(rows);
    auto pad = [](const std::string& s) { return s + std::string(80 - s.size(), ' '); };
    struct Case {
        const char* name;
        int returnOffset;
        int returnLength;
        const char16_t* continuation;
        std::string expected;
    };
    // The offset counts from the start of the message row: 13 skips "MSG00001 IEA ". Offset 100
    // passes the 80 columns and lands in column 20 of the next row. With length 0 the text ends
    // with the row, so offset 90 gives an empty text, yet the trap fires. With a continuation text
    // the rows below are added whole, 67 + 80 + 80 characters, until row 6 has no "+" in column 9.
    const Case cases[] = {
        {"rest of the row", 13, 0, nullptr, pad(rows[3]).substr(13)},
        {"fixed length", 13, 5, nullptr, "FIRST"},
        {"beyond the row end", 90, 0, nullptr, ""},
        {"a length from the rows after the message", 100, 50, nullptr, pad(rows[4]).substr(20, 50)},
        {"continued rows", 13, 0, u"+", pad(rows[3]).substr(13) + pad(rows[4]) + pad(rows[5])},
    };
    int historyId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases fire on the same key, "MSG00001", and a key fires only once per history, so
        // each case takes its own history id.
        auto request = MessageRequest(1, 24, historyId++);
        request->m_nReturnOffset = c.returnOffset;
        request->m_nReturnLength = c.returnLength;
        if (c.continuation) {
            request->m_wcTriggerText2 = MakeWideText(c.continuation);
            request->m_nBeginCol2 = 9;
        }
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].text, c.expected);
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

// The first row and five continued ones make 6 * 80 = 480 characters. The remaining rows also
// carry the "+" but are not added.
TEST_F(ScanTest, MessageContinuationStopsAt480Characters)
{
    auto rows = Rows(24, "         + CONTINUED");
    rows[0] = "MSG00001 IEA START";
    ShowRows(rows);
    // The window is the first row alone. It limits where a target is looked for, not the
    // continuation, which is read from the rows below it.
    auto request = MessageRequest(1, 1);
    request->m_wcTriggerText2 = MakeWideText(u"+");
    request->m_nBeginCol2 = 9;
    const auto fired = ScanOnce(*rig.Add(std::move(request)));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text.size(), 480u);
}

TEST_F(ScanTest, MessageTrapSetOnATallScreenReadsOnlyTheCurrentOne)
{
    // Set while 43 rows showed; later screens have 24. Keys, targets and
    // continuations near the bottom must stay inside the cells.
    auto tall = Rows(43);
    tall[42] = "MSG00043 IEA LAST ROW";
    ShowRows(tall, 43);
    auto request = MessageRequest(1, 43);
    request->m_wcTriggerText2 = MakeWideText(u"+");
    request->m_nBeginCol2 = 9;
    CTrap* trap = rig.Add(std::move(request));
    ASSERT_EQ(ScanOnce(*trap).size(), 1u);

    auto rows = Rows(24, "         + CONTINUED");
    rows[23] = "MSG00024 IEA ON THE LAST ROW";
    ShowRows(rows, 24);
    auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text.substr(0, 8), "MSG00024");
    // One row only: the message stands on the last row, so looking for a continuation has to end
    // there.
    EXPECT_EQ(fired[0].text.size(), 80u);

    // A key that would end past the last cell is not read.
    auto wide = MessageRequest(1, 43, 99);
    // On the last row the key would run from cell 23 * 80 + 70 = 1910 to 1989, past the 1920
    // cells. The other rows hold no target, so nothing fires.
    wide->m_nKeyOffset = 70;
    wide->m_nKeyLength = 79;
    EXPECT_TRUE(ScanOnce(*rig.Add(std::move(wide))).empty());

    // Rows of 132 columns: the rows count from the session's columns.
    auto broad = Rows(24);
    // A new key, since the history of this trap already holds the two that fired before.
    broad[23] = "MSG00132 IEA BROAD";
    ShowRows(broad, 24, 132);
    fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].text.size(), 132u);
}

// ---------------------------------------------------------------------------
// Line mode

TEST_F(ScanTest, LineModeFindsEitherText)
{
    struct Case {
        const char* name;
        std::string line;
        std::string text1;
        int col1;
        std::string text2;
        int col2;
        bool fires;
    };
    // Line-mode columns count from 1 and 0 means anywhere in the line. "JOB" starts at index 8 and
    // so is found at column 9 but not at 8. "ABEND" at column 13 covers indexes 12 to 16, the last
    // bytes of the 17-byte line, and must still match. One matching text is enough, and without
    // texts any line shown fires.
    const Case cases[] = {
        {"second text only", "IEF450I JOB ABEND", "NOTHERE", 0, "ABEND", 0, true},
        {"first text at its column", "IEF450I JOB ABEND", "JOB", 9, "", 0, true},
        {"first text elsewhere than its column", "IEF450I JOB ABEND", "JOB", 8, "", 0, false},
        {"text ending in the last byte", "IEF450I JOB ABEND", "", 0, "ABEND", 13, true},
        {"text longer than the line", "SHORT", "SHORT LINE", 0, "SHORT LINE", 1, false},
        {"column past the line", "SHORT", "T", 9, "", 0, false},
        {"no texts: the whole line", "ANY LINE", "", 0, "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLine(c.line);
        auto request = Request(TRAP_LINEMODE, c.text1);
        request->m_nBeginCol1 = c.col1;
        // A case without a second text leaves the field unset instead of storing an empty text.
        if (!c.text2.empty())
            request->m_wcTriggerText2 = MakeWideText(Widen(c.text2));
        request->m_nBeginCol2 = c.col2;
        CTrap* trap = rig.Add(std::move(request));
        const auto fired = ScanOnce(*trap);
        ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
        if (c.fires) {
            // The whole line is returned, wherever in it the text was found.
            EXPECT_EQ(fired[0].text, c.line);
        }
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

// Where char is signed, a plain conversion would turn byte 0xC9 into 0xFFC9 and 0xFF into 0xFFFF.
// The wide text is compared so that such a change shows.
TEST_F(ScanTest, LineModeWidensBytesWithoutSign)
{
    SetLine("CAF\xC9 \xFF");
    CTrap* trap = rig.Add(Request(TRAP_LINEMODE, "CAF\xC9"));
    const auto fired = ScanOnce(*trap);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].wide, (std::u16string{u'C', u'A', u'F', 0x00C9, u' ', 0x00FF}));
    EXPECT_EQ(trap->m_tLastFired, 0u) << "line-mode firings leave the time";

    // An empty line is nothing to scan: the same trap returns false.
    SetLine("");
    EXPECT_FALSE(rig.Scan(*trap));
}

// ---------------------------------------------------------------------------
// Bytes above 127

// The VT, glass and HP emulators keep a host byte above 127 in its cell
// sign-extended (0xE9 as 0xFFE9), a script's target holds the byte: every
// cell rule matches by the byte and returns the bytes, as KVN_LOAD reads them.
TEST_F(ScanTest, CellRulesMatchAndReturnTheBytesOfSignExtendedCells)
{
    // The literals are split before "e" because a hex escape takes in all hex digits that follow,
    // and "\xDFe" would be read as one value.
    const std::string row = "caf\xE9 St\xF6rung Stra\xDF" "e Stra\xC3\x9F" "e";
    auto rows = Rows(24);
    rows[3] = row;
    ShowRows(rows);
    // Overwrites the cells that Show filled. The cast through signed char and int16_t extends the
    // sign, so 0xE9 becomes 0xFFE9, and the bits set above the low 16 must not disturb the
    // comparison. Characters below 128 keep their value.
    for (size_t col = 0; col < row.size(); ++col)
        rig.session.m_arrCells[3 * 80 + col] =
            static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(row[col]))) | 0x00070000u;
    // The expected texts hold the plain bytes, 0x00E9 and not 0xFFE9. In this row the words start
    // at 0, 5, 13 and 20; the third case returns five of its six characters.
    const std::u16string bytes = Widen(row);
    struct Case {
        const char* name;
        std::unique_ptr<CTrapRequest> request;
        std::u16string returned;
    };
    auto full = [&](const std::string& target, int length) {
        auto request = Request(TRAP_FULLSCREEN, target);
        request->m_nSearchStop = 1919;
        request->m_nReturnLength = length;
        return request;
    };
    auto rowColumn = Request(TRAP_ROWCOLUMN, "Stra\xDF");
    rowColumn->m_nReturnLength = 80;
    auto message = Request(TRAP_MESSAGE, "caf\xE9");
    message->m_nSearchStart = 1;
    message->m_nSearchStop = 24;
    // The ten key characters include two of the extended cells, so reading the key is covered as
    // well.
    message->m_nKeyLength = 10;
    message->m_nTrapRequestorID = 42;
    message->m_nTrapHistoryID = 7;
    // Not const, because each request is moved out of its case into the rig.
    Case cases[] = {
        {"full screen, Latin-1 e acute", full("caf\xE9", 4), bytes.substr(0, 4)},
        {"full screen, o umlaut", full("St\xF6rung", 7), bytes.substr(5, 7)},
        {"full screen, sharp s", full("Stra\xDF" "e", 5), bytes.substr(13, 5)},
        {"full screen, a UTF-8 pair", full("Stra\xC3\x9F" "e", 7), bytes.substr(20, 7)},
        {"row and column", std::move(rowColumn), bytes + std::u16string(80 - bytes.size(), u' ')},
        {"message", std::move(message), bytes + std::u16string(80 - bytes.size(), u' ')},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTrap* trap = rig.Add(std::move(c.request));
        const auto fired = ScanOnce(*trap);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].wide, c.returned);
        rig.handler.EraseTrap(trap->m_hTrap);
    }
}

// ---------------------------------------------------------------------------
// Firing

TEST_F(ScanTest, FiringDisablesOnRequestAndStopsWhileShuttingDown)
{
    ShowRows({"ONCE"});
    auto request = Request(TRAP_FULLSCREEN, "ONCE");
    request->m_nSearchStop = 1919;
    request->m_nReturnLength = 4;
    request->m_bDisableAfterFire = 1;
    request->m_wHint1 = 4;
    request->m_nA2TrapIndex = 6;
    CTrap* trap = rig.Add(std::move(request));
    std::vector<std::unique_ptr<CTrapResponse>> responses;
    rig.Scan(*trap);
    rig.requestor->runUntilIdle([&](const kvn::Message& m) {
        EXPECT_EQ(m.id, ACP_REQUESTOR_TRAPFIRED);
        EXPECT_EQ(m.lParam, 1);
        // The unique_ptr takes over the response that the message carried, so it is freed even
        // when a later check fails.
        responses.emplace_back(reinterpret_cast<CTrapResponse*>(m.wParam));
    });
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]->m_wHint1, 4);
    EXPECT_EQ(responses[0]->m_nA2TrapIndex, 6);
    EXPECT_EQ(responses[0]->m_fType, TRAP_FULLSCREEN);
    EXPECT_EQ(trap->m_bEnabled, 0);

    // A second trap is needed because the first has been disabled by its own firing.
    CTrap* other = rig.Add([] {
        auto r = Request(TRAP_FULLSCREEN, "ONCE");
        r->m_nSearchStop = 1919;
        r->m_nReturnLength = 4;
        return r;
    }());
    rig.handler.SetShuttingDown(true);
    EXPECT_TRUE(ScanOnce(*other).empty());
    // During shutdown a match is neither sent nor counted.
    EXPECT_EQ(other->m_nFired, 0);
    rig.handler.SetShuttingDown(false);

    // A requestor that has gone: the response is freed (the sanitizer's
    // leak check would see it otherwise) and nothing is counted as sent.
    rig.requestor->close(0);
    // TrapFired is called without a scan around it, so the test holds the list lock for it.
    std::lock_guard lock(rig.handler.TrapListLock());
    EXPECT_FALSE(rig.scanner.TrapFired(*other, u"TEXT"));
}

TEST_F(ScanTest, DetachedHandlerScansNothing)
{
    ShowRows({"HELLO"});
    // Without text this trap would fire on any screen, so only the missing session can keep it
    // silent.
    CTrap* rowColumn = rig.Add(Request(TRAP_ROWCOLUMN));
    CTrap* full = rig.Add(Request(TRAP_FULLSCREEN, "HELLO"));
    rig.handler.ForgetEmul();
    EXPECT_FALSE(rig.Scan(*rowColumn));
    EXPECT_FALSE(rig.Scan(*full));
    EXPECT_TRUE(rig.Take().empty());
}
