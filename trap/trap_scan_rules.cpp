// The five scan rules of CTrapScanner and their return texts. Every rule
// reads only cells of the current screen (above the status row): a window,
// text or key that would reach past the last cell is not compared. A scan
// that fires nothing allocates nothing. Cells and targets are compared, and
// return texts taken, by the byte each cell holds (TrapScreen::At).
#include "host/emul.h"
#include "log/trace.h"
#include "trap/trap.h"
#include "trap/trap_handler.h"
#include "trap/trap_history.h"
#include "trap/trap_scanner.h"

#include <algorithm>
#include <string>

namespace {

constexpr char16_t kBlank = u' ';
constexpr char16_t kAsterisk = u'*';
constexpr char16_t kAtSign = u'@';
constexpr int kWtorLimit = 10;
// Added to the limit once a marker is found: on the first row the scan then reads up to column 44
// (10 + 35 - 1), whatever the marker's column.
constexpr int kWtorMarkerSpan = 35;
constexpr int kDuplicateSeconds = 60;
constexpr int kLastReturnRow = 43; // rows copied end below it
constexpr int kMaxMessageReturn = 480;
constexpr int kKeyBuffer = 80; // a key and its ending 0

bool IsDigit(char16_t ch)
{
    return ch >= u'0' && ch <= u'9';
}

// True when the n characters of text stand in the cells from index on
// (the caller keeps index + n within the screen).
bool CellsEqual(const TrapScreen& screen, int index, const char16_t* text, int n)
{
    // The text goes through TrapChar so that both sides are compared in the same form. With n 0
    // the result is true, which is how MessageScan accepts rows for a trap without a trigger text.
    for (int k = 0; k < n; ++k) {
        if (screen.At(index + k) != TrapChar(text[k]))
            return false;
    }
    return true;
}

// The characters of count cells from index on, cut to the screen.
void AppendCells(const TrapScreen& screen, int index, int count, std::u16string& out)
{
    // The end is worked out from the index as given, so cells before 0 are dropped, not shifted:
    // index -5 with count 20 appends cells 0 to 14.
    const int end = std::min(screen.count, index + std::max(0, count));
    for (int i = std::max(0, index); i < end; ++i)
        out.push_back(screen.At(i));
}

// The MVS console's write-to-operator-with-reply recogniser over one row:
// a marker (asterisk or at sign) in columns 4 to 9 followed by a reply
// number and a blank; a marker under it on the next row continues the
// message there unless that row holds a reply number of its own.
struct WtorRow {
    // lines counts only when found is set, since state 3 can leave 2 behind without having read a
    // reply number.
    bool found = false;
    int lines = 1;
};

// Walks the row as a state machine, with i and limit as offsets from rowStart. State 0 seeks the
// first marker, 1 reads digits right after it, 2 seeks a second marker of the same kind, 3 reads
// digits there, and 4 and 5 look along the row below. With an asterisk in column 5, then 05 and a
// blank, state 1 counts two digits, the blank in column 8 sets found, and column 5 of the next row
// is checked for another asterisk.
WtorRow RecogniseWtor(const TrapScreen& screen, int rowStart)
{
    WtorRow result;
    int state = 0;
    int digits = 0;
    char16_t marker = 0;
    int markerCol = 0;
    int i = 4;
    int16_t limit = kWtorLimit;
    char16_t previous = 0;

    // Moves the marker column down a row; true when the row below goes on
    // the message (scanning continues after its marker).
    auto nextRowCheck = [&]() {
        // The offsets simply run on into the next row. With LINE_LEN 80 and a marker in column 5,
        // i becomes 85 and limit 120; the increment at the loop's end leads to 86, so columns 6 to
        // 39 of the lower row are read.
        markerCol += LINE_LEN;
        const int below = rowStart + markerCol;
        // Below the last row there is nothing to check: lines stays 1 and a found already set is
        // kept.
        if (below >= screen.count)
            return;
        const char16_t ch = screen.At(below);
        previous = ch;
        if (ch == marker) {
            result.lines = 2;
            state = 4;
            i = markerCol;
            limit = static_cast<int16_t>(markerCol + kWtorMarkerSpan);
        } else {
            // i is never below 4, so limit 0 ends the loop; states 2 and 5 stop it the same way.
            limit = 0;
        }
    };

    while (i < limit) {
        if (rowStart + i >= screen.count)
            break;
        const char16_t ch = screen.At(rowStart + i);
        // Saved ahead of the update, because states 2 and 4 need the cell before this one to see
        // whether a blank precedes the marker.
        const char16_t before = previous;
        previous = ch;
        switch (state) {
        case 0:
            if (ch == kAsterisk || ch == kAtSign) {
                marker = ch;
                markerCol = i;
                state = 1;
                limit = static_cast<int16_t>(limit + kWtorMarkerSpan);
            }
            break;
        case 1:
            if (IsDigit(ch)) {
                ++digits;
            } else if (ch == kBlank && digits > 0) {
                result.found = true;
                nextRowCheck();
            } else {
                // Anything else, also a blank straight after the marker, means there is no reply
                // number here. Digits read so far are dropped so that they do not count for the
                // second marker.
                state = 2;
                digits = 0;
            }
            break;
        case 2:
            if (ch == marker) {
                if (before == kBlank)
                    state = 3;
                else
                    limit = 0;
            }
            break;
        case 3:
            if (IsDigit(ch)) {
                ++digits;
            } else {
                if (ch == kBlank && digits > 0)
                    result.found = true;
                nextRowCheck();
            }
            break;
        case 4:
            if (ch == marker && before == kBlank)
                state = 5;
            break;
        case 5:
            if (IsDigit(ch)) {
                ++digits;
            } else if (ch == kBlank && digits > 0) {
                result.lines = 1;
                limit = 0;
            }
            break;
        default:
            break;
        }
        ++i;
    }
    return result;
}

} // namespace

// Fits the last search cell to a screen whose size can change between scans. m_nOrigSearchStop
// keeps the requested value and m_nSearchStop is the working one. A requested 3000 on a screen of
// 1920 cells becomes 1919; on a later screen of 3440 cells it is put back to 3000. With count 0 a
// stop of 0 or more becomes -1, so the search loops do not run.
void CTrapScanner::FitSearchStop(CTrap& trap, int count) const
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::FitSearchStop");
    if (trap.m_nOrigSearchStop != trap.m_nSearchStop && trap.m_nOrigSearchStop < count) {
        trap.m_nSearchStop = trap.m_nOrigSearchStop;
        KVN_LOG(LOG_STATE, "Search restored to original length");
    }
    if (trap.m_nSearchStop >= count) {
        trap.m_nSearchStop = count - 1;
        KVN_LOG(LOG_STATE, "Search truncated to end of display");
    }
}

// ---------------------------------------------------------------------------
// Full screen

bool CTrapScanner::FullScreenScan(CTrap& trap)
{
    // The result tells whether the text was found, even if no return text could be built and so
    // nothing was reported.
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::FullScreenScan");
    TrapScreen screen;
    if (!View(screen))
        return false;
    FitSearchStop(trap, screen.count);
    const char16_t* text = trap.m_wcTriggerText1.get();
    const int n = static_cast<int>(WstrLen(text));
    // Without a text this trap never fires, unlike the row/column and line-mode rules. The loop
    // also relies on text[0] being a real character.
    if (n == 0)
        return false;
    int k = 0;
    // i stands for the last cell of a possible match, so the whole text must lie between start and
    // stop. Rows are read as one stretch, so a match may cross a row end. FitSearchStop has put
    // the stop below the cell count, which keeps At(i) on the screen.
    for (int i = std::max(0, trap.m_nSearchStart); i <= trap.m_nSearchStop; ++i) {
        if (screen.At(i) != TrapChar(text[k])) {
            k = 0;
            continue;
        }
        if (++k < n)
            continue;
        KVN_LOG(LOG_STATE, "Match found at screen offset: %d for trap handle: %d", i, trap.m_hTrap);
        // i is the match's last cell: 4 characters ending at cell 12 start at 9.
        if (!BuildFullScreenReturnBuffer(trap, i - n + 1))
            KVN_LOG(LOG_ERROR, "Failed to create the trap return string for trap handle: %d", trap.m_hTrap);
        return true;
    }
    return false;
}

bool CTrapScanner::BuildFullScreenReturnBuffer(CTrap& trap, int start)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::BuildFullScreenReturnBuffer");
    TrapScreen screen;
    if (!View(screen))
        return false;
    // Widened before the addition, as the requested offset may be negative or large enough to
    // overflow an int.
    const int64_t p = static_cast<int64_t>(start) + trap.m_nReturnOffset;
    // p equal to the cell count passes here, but then no length above 0 is left after the cut
    // below, and the length check refuses it.
    if (p > screen.count || p < 0) {
        KVN_LOG(LOG_ERROR,
                "The trap fired for trap handle: %d but the return offset goes outside the bounds of the screen area.",
                trap.m_hTrap);
        return false;
    }
    // The cut length is stored in the trap, so later firings use it too: 480 from cell 1900 of
    // 1920 becomes 20.
    if (p + trap.m_nReturnLength > screen.count)
        trap.m_nReturnLength = screen.count - static_cast<int>(p);
    if (trap.m_nReturnLength < 1) {
        KVN_LOG(LOG_ERROR, "No return length was specified for trap handle: %d", trap.m_hTrap);
        return false;
    }
    std::u16string text;
    AppendCells(screen, static_cast<int>(p), trap.m_nReturnLength, text);
    trap.m_tLastFired = NowSeconds();
    trap.m_nLastFiredOffset = start;
    TrapFired(trap, text);
    return true;
}

// ---------------------------------------------------------------------------
// WTOR

bool CTrapScanner::WtorScan(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::WtorScan");
    TrapScreen screen;
    if (!View(screen))
        return false;
    FitSearchStop(trap, screen.count);
    if (trap.m_nSearchStart > trap.m_nSearchStop) {
        KVN_LOG(LOG_ERROR, "Search start point is after search stop point. Exiting");
        return false;
    }
    const char16_t* text = trap.m_wcTriggerText1.get();
    const int n = static_cast<int>(WstrLen(text));
    const int first = std::max(0, trap.m_nSearchStart);
    bool fired = false;
    // Starts at the beginning of the row that holds the first search cell, since RecogniseWtor
    // counts columns from there. With LINE_LEN 80, a start of 100 gives r 80, and from still keeps
    // the text search at 100 or later.
    for (int r = (first / LINE_LEN) * LINE_LEN; r <= trap.m_nSearchStop && !fired; r += LINE_LEN) {
        const WtorRow row = RecogniseWtor(screen, r);
        if (!row.found || n == 0)
            continue;
        // Naive search within the message's rows and the search window.
        const int from = std::max(r, first);
        // The last cell allowed, inclusive: with LINE_LEN 80 a two-row message at 80 runs to 239,
        // unless the search stop comes first. The text may cross from the first row into the
        // second.
        const int to = std::min(r + row.lines * LINE_LEN - 1, trap.m_nSearchStop);
        for (int j = from; j + n - 1 <= to; ++j) {
            if (!CellsEqual(screen, j, text, n))
                continue;
            KVN_LOG(LOG_STATE, "Match found at screen offset: %i for trap handle: %d", j + n - 1, trap.m_hTrap);
            // The reported text begins at the message's first cell, wherever in it the trigger
            // text was found.
            if (!BuildWtorReturnBuffer(trap, r))
                KVN_LOG(LOG_ERROR, "Failed to create the trap return string for trap handle: %d", trap.m_hTrap);
            KVN_LOG(LOG_STATE, "Number of lines in this WTOR: %d", row.lines);
            fired = true;
            break;
        }
        // The second row belongs to the message just read; the extra step keeps it from being
        // tried as a message of its own.
        if (row.lines == 2)
            r += LINE_LEN;
    }
    // True means that the scan was carried out, fired or not; false is left for a missing screen
    // or an empty search window.
    return true;
}

bool CTrapScanner::BuildWtorReturnBuffer(CTrap& trap, int rowStart)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::BuildWtorReturnBuffer");
    TrapScreen screen;
    if (!View(screen))
        return false;
    if (static_cast<int64_t>(rowStart) + trap.m_nReturnLength > screen.count)
        trap.m_nReturnLength = screen.count - rowStart;
    if (trap.m_nReturnLength < 1) {
        KVN_LOG(LOG_ERROR, "No return length was specified for trap handle: %d", trap.m_hTrap);
        return false;
    }
    std::u16string text;
    AppendCells(screen, rowStart, trap.m_nReturnLength, text);
    trap.m_tLastFired = NowSeconds();
    trap.m_nLastFiredOffset = rowStart;
    TrapFired(trap, text);
    return true;
}

// ---------------------------------------------------------------------------
// Row and column

bool CTrapScanner::RowColumnScan(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::RowColumnScan");
    TrapScreen screen;
    if (!View(screen)) {
        KVN_LOG(LOG_STATE, "Trap scan not done. TrapHandler detached from Emul. hTrap: %d", trap.m_hTrap);
        return false;
    }
    const char16_t* text = trap.m_wcTriggerText1.get();
    const int n = static_cast<int>(WstrLen(text));
    // This path does not go through the duplicate check, so each scan of a trap without text
    // reports again.
    if (n == 0) {
        KVN_LOG(LOG_STATE, "Null TriggerText. Returning fullscreen");
        BuildRowColumnReturnBuffer(trap, 0);
        return true;
    }
    int beginCol = 0;
    int endCol = LINE_LEN - 1;
    if (trap.m_nBeginCol1 != 0) {
        beginCol = trap.m_nBeginCol1 - 1;
        // m_nBeginCol1 counts from 1. The end is set so that the loop tries m_nScanLength + 1
        // starts: column 11, scan length 2 and 4 characters give beginCol 10, endCol 16 and the
        // starts 10, 11 and 12.
        endCol = beginCol + trap.m_nScanLength + n;
    }
    int beginRow = 0;
    int endRow = screen.count / LINE_LEN - 1;
    // Counted from 1 as well; 0 keeps all rows. A row beyond a smaller screen is turned away by
    // the cell check in the loop.
    if (trap.m_nBeginRow != 0)
        beginRow = endRow = trap.m_nBeginRow - 1;
    KVN_LOG(LOG_STATE, "hTrap: %d nBgnCol: %d nEndCol: %d nBgnRow: %d nEndRow: %d", trap.m_hTrap, beginCol, endCol,
            beginRow, endRow);
    const uint32_t now = NowSeconds();
    for (int row = beginRow; row <= endRow; ++row) {
        for (int col = beginCol; col < endCol - n + 1; ++col) {
            const int index = row * LINE_LEN + col;
            // The whole text must lie on the screen, not only its start.
            if (index < 0 || index + n > screen.count)
                continue;
            if (!CellsEqual(screen, index, text, n))
                continue;
            KVN_LOG(LOG_STATE, "Match found at row: %i col: %i for Trap: %d", row, col, trap.m_hTrap);
            KVN_LOG(LOG_STATE, "Current time: %u, LastTrapFiredTime: %u", now, trap.m_tLastFired);
            // A text left standing is found again by each scan, so the same offset is passed over
            // for 60 seconds. Fired at second 1000, it is ignored at 1059 and reported at 1060, as
            // an ignored match does not renew m_tLastFired. The test of m_nFired comes first
            // because time and offset mean nothing before the first firing.
            if (trap.m_nFired > 0 && index == trap.m_nLastFiredOffset && now - trap.m_tLastFired < kDuplicateSeconds) {
                KVN_LOG(LOG_STATE, "Ignoring duplicate trap firing.");
                break; // on with the next row
            }
            if (!BuildRowColumnReturnBuffer(trap, index))
                KVN_LOG(LOG_ERROR, "Failed to create the trap return string for trap: %d", trap.m_hTrap);
            return true;
        }
    }
    KVN_LOG(LOG_STATE, "Match not found. hTrap: %d", trap.m_hTrap);
    // True without a match too, so the result does not tell whether the trap fired.
    return true;
}

bool CTrapScanner::BuildRowColumnReturnBuffer(CTrap& trap, int index)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::BuildRowColumnReturnBuffer");
    TrapScreen screen;
    if (!View(screen))
        return false;
    // Cut in a local copy: unlike in the full-screen and WTOR builders, the trap keeps its own
    // return length.
    int length = trap.m_nReturnLength;
    if (static_cast<int64_t>(index) + length > screen.count)
        length = std::max(0, screen.count - index);
    // A return row (the Alert Adapter's, counted from 1) replaces the
    // match row.
    const int firstRow = trap.m_nReturnRow > 0 ? trap.m_nReturnRow - 1 : index / LINE_LEN;
    // Clamped here so that the division below has a divisor of at least 1.
    const int returnCol = std::clamp(trap.m_nReturnCol, 0, LINE_LEN - 1);
    // Only whole rows are counted. With LINE_LEN 80, a length of 240 from column 0 gives 3 rows
    // and 200 gives 2, that is 160 cells; from column 40, 200 gives 5 rows of 40.
    int rows = length <= LINE_LEN ? 1 : length / (LINE_LEN - returnCol);
    // Keeps firstRow + rows at 43 or less: from row 42, counted from 0, one row is copied, and
    // from row 43 on none.
    rows = std::max(0, std::min(rows, kLastReturnRow - firstRow));
    std::u16string text;
    for (int row = firstRow; row < firstRow + rows; ++row) {
        for (int col = returnCol; col < LINE_LEN && static_cast<int>(text.size()) < length; ++col) {
            const int cell = row * LINE_LEN + col;
            if (cell >= screen.count)
                break;
            text.push_back(screen.At(cell));
        }
    }
    trap.m_tLastFired = NowSeconds();
    trap.m_nLastFiredOffset = index;
    TrapFired(trap, text);
    return true;
}

// ---------------------------------------------------------------------------
// Line mode

bool CTrapScanner::LineModeScan(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::LineModeScan");
    if (!trap.m_bLineModeTrap) {
        KVN_LOG(LOG_STATE, "Trap %d is not a linemode trap. Trap scan not done", trap.m_hTrap);
        return false;
    }
    TrapScreen screen;
    if (!View(screen)) {
        KVN_LOG(LOG_STATE, "TrapHandler detached from Emul. Trap scan not done. hTrap: %d", trap.m_hTrap);
        return false;
    }
    if (screen.lastLineLength == 0) {
        KVN_LOG(LOG_STATE, "Last console line is null. Trap scan not done");
        return false;
    }
    struct Target {
        const char16_t* text;
        int n;
        int begin; // first start position
        int end;   // last start position (below begin: none)
    };
    auto makeTarget = [&](const WideText& wide, int column, int which) {
        // An end of -1 below begin 0 stands for no start position. It stays so when the text is
        // empty or does not fit at its column.
        Target t{wide.get(), static_cast<int>(WstrLen(wide.get())), 0, -1};
        if (t.n == 0) {
            KVN_LOG(LOG_STATE, "TriggerText%d not defined", which);
            return t;
        }
        KVN_LOG(LOG_STATE, "TriggerText%d defined", which);
        if (column == 0) {
            // Column 0 allows every start: a line of 20 bytes and a text of 5 give 0 to 15. A text
            // longer than the line makes end negative, which again means none.
            t.end = screen.lastLineLength - t.n;
        } else if (column - 1 + t.n <= screen.lastLineLength) {
            // A column counts from 1 and allows a single start: column 10 gives 9, provided that 9
            // plus the text's length fits the line.
            t.begin = t.end = column - 1;
        }
        KVN_LOG(LOG_STATE, "nBgnCol%d: %d nEndCol%d: %d nwcTriggerText%d: %d", which, t.begin, which, t.end, which,
                t.n);
        return t;
    };
    const Target targets[2] = {makeTarget(trap.m_wcTriggerText1, trap.m_nBeginCol1, 1),
                               makeTarget(trap.m_wcTriggerText2, trap.m_nBeginCol2, 2)};
    if (targets[0].n == 0 && targets[1].n == 0) {
        KVN_LOG(LOG_STATE, "Null TriggerText. Returning full line");
        BuildLineModeReturnBuffer(trap);
        return true;
    }
    // The second text is an alternative, not a further condition. It is tried only when the first
    // is missing, does not fit or is not found, and a scan reports at most once.
    for (int which = 1; which <= 2; ++which) {
        const Target& t = targets[which - 1];
        if (t.n == 0) {
            if (which == 1)
                KVN_LOG(LOG_STATE, "TriggerText1 not defined. Skipping to TriggerText2");
            else
                KVN_LOG(LOG_STATE, "TriggerText2 not defined.");
            continue;
        }
        if (t.end < t.begin) {
            if (which == 1)
                KVN_LOG(LOG_STATE, "Line too short for TriggerText1. Skipping to TriggerText2");
            else
                KVN_LOG(LOG_STATE, "Line too short for TriggerText2.");
            continue;
        }
        for (int col = t.begin; col <= t.end; ++col) {
            int k = 0;
            // The cast keeps bytes from 0x80 up from turning negative where char is signed. col +
            // k stays inside the line because end leaves room for the whole text.
            while (k < t.n && static_cast<uint8_t>(screen.lastLine[col + k]) == TrapChar(t.text[k]))
                ++k;
            if (k < t.n)
                continue;
            KVN_LOG(LOG_STATE, "Match found at col: %i for Trap: %d", col, trap.m_hTrap);
            if (!BuildLineModeReturnBuffer(trap))
                KVN_LOG(LOG_STATE, "Failed to create the trap return string for TriggerText%d. hTrap: %d", which,
                        trap.m_hTrap);
            return true;
        }
        KVN_LOG(LOG_STATE, "Match not found for TriggerText%d. hTrap: %d", which, trap.m_hTrap);
    }
    return false;
}

bool CTrapScanner::BuildLineModeReturnBuffer(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::BuildLineModeReturnBuffer");
    TrapScreen screen;
    if (!View(screen))
        return false;
    // Nothing is reported for an empty line, yet the result is true, so the caller logs no
    // failure.
    if (screen.lastLineLength == 0)
        return true;
    std::u16string text;
    text.reserve(static_cast<size_t>(screen.lastLineLength));
    // Bytes are widened without sign: 0x80 to 0xFF stay U+0080 to U+00FF.
    for (int i = 0; i < screen.lastLineLength; ++i)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(screen.lastLine[i])));
    TrapFired(trap, text);
    return true;
}

// ---------------------------------------------------------------------------
// Message

bool CTrapScanner::MessageScan(CTrap& trap)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::MessageScan");
    TrapScreen screen;
    if (!View(screen))
        return false;
    CTrapHistory* history = trap.m_pTrapHistory;
    if (!history) {
        KVN_LOG(LOG_ERROR, "No trap history for message trap: %d", trap.m_hTrap);
        return false;
    }
    // The search fields are row numbers here, which is why FitSearchStop is not used. An empty
    // window also forgets the keys, so a message seen later counts as new.
    if (trap.m_nSearchStop < trap.m_nSearchStart) {
        history->Flush();
        return false;
    }
    const int w = screen.columns;
    if (w <= 0)
        return false;
    const int rows = screen.count / w;
    const char16_t* text = trap.m_wcTriggerText1.get();
    const int n = static_cast<int>(WstrLen(text));
    // At most 79, so the zeroed key buffer keeps an ending 0 for WstrLen.
    const int keyLength = std::clamp(trap.m_nKeyLength, 0, kKeyBuffer - 1);
    bool targets = false;
    // Rows count from 1 and are tried from the bottom up, so the lowest new message is reported
    // first.
    for (int row = std::min(trap.m_nSearchStop, rows); row >= std::max(trap.m_nSearchStart, 1); --row) {
        const int s = (row - 1) * w;
        // Here m_nBeginCol1 counts from 0, unlike in RowColumnScan.
        const int64_t at = static_cast<int64_t>(s) + trap.m_nBeginCol1;
        if (at < 0 || at + n > screen.count || !CellsEqual(screen, static_cast<int>(at), text, n))
            continue;
        const int64_t keyAt = static_cast<int64_t>(s) + trap.m_nKeyOffset;
        // A row whose key would leave the screen is no match, so it does not set targets either.
        if (keyAt < 0 || keyAt + keyLength > screen.count)
            continue;
        targets = true;
        char16_t key[kKeyBuffer] = {};
        for (int k = 0; k < keyLength; ++k)
            key[k] = screen.At(static_cast<int>(keyAt) + k);
        // True means that the key is already in the history, and the search goes on upward. A new
        // key is recorded by this same call, so a later scan can pass this row and reach another
        // new message above it.
        if (history->OpenKey(std::u16string_view(key, WstrLen(key))))
            continue;
        if (BuildMessageReturnBuffer(trap, s))
            KVN_LOG(LOG_STATE, "Trap fired. Discontinuing search for Trap: %d", trap.m_hTrap);
        else
            KVN_LOG(LOG_ERROR, "Failed to create the trap return string for trap handle: %d", trap.m_hTrap);
        return true;
    }
    // While a matching row is on the screen the keys are kept, so that it is not reported at each
    // scan. Once there is none, they are forgotten and the same message can fire again when it
    // returns.
    if (!targets)
        history->Flush();
    return false;
}

bool CTrapScanner::BuildMessageReturnBuffer(CTrap& trap, int rowStart)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::BuildMessageReturnBuffer");
    TrapScreen screen;
    if (!View(screen))
        return false;
    const int w = screen.columns;
    const int64_t p = static_cast<int64_t>(rowStart) + trap.m_nReturnOffset;
    const int rowEnd = std::min(rowStart + w, screen.count); // one past the row
    std::u16string text;
    const char16_t* cont = trap.m_wcTriggerText2.get();
    const int k = static_cast<int>(WstrLen(cont));
    // A given length takes that stretch of cells, across row ends if need be, and ignores the
    // continuation text. Otherwise the rest of the row is taken, then its continuation rows.
    if (trap.m_nReturnLength > 0) {
        // A return offset outside the screen leaves the text empty, and the trap is still
        // reported.
        if (p >= 0 && p < screen.count)
            AppendCells(screen, static_cast<int>(p), trap.m_nReturnLength, text);
    } else {
        if (p >= 0 && p < rowEnd)
            AppendCells(screen, static_cast<int>(p), rowEnd - static_cast<int>(p), text);
        if (k > 0) {
            // Following rows are added while they hold the continuation text at m_nBeginCol2,
            // counted from 0; the first without it ends the message.
            for (int q = rowStart + w; static_cast<int>(text.size()) < kMaxMessageReturn; q += w) {
                const int64_t c = static_cast<int64_t>(q) + trap.m_nBeginCol2;
                if (q + k >= screen.count || c < 0 || c + k > screen.count ||
                    !CellsEqual(screen, static_cast<int>(c), cont, k))
                    break;
                const int end = std::min(q + w, screen.count);
                bool blank = true;
                // A continuation text made of blanks would match empty rows as well, so a row of
                // blanks and zeros ends the message.
                for (int i = q; i < end && blank; ++i)
                    blank = screen.At(i) == kBlank || screen.At(i) == 0;
                if (blank)
                    break;
                AppendCells(screen, q, end - q, text);
            }
            // The size is tested only before a row is added: with 132 columns and return offset 0,
            // the fourth row brings 396 to 528, which is cut to 480.
            if (text.size() > kMaxMessageReturn)
                text.resize(kMaxMessageReturn);
        }
    }
    TrapFired(trap, text);
    return true;
}
