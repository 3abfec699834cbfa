/*
 * Merges queued screen updates per session and builds the smallest single span that brings the
 * client up to date. Merge writes an update's cells into the session's shadow and widens the open
 * run; CloseRuns or TakeRun freezes the run's cells, and BuildTaken compares them with what was
 * last sent. The queueing side works on m_streams and BuildTaken on m_sent alone, which is why a
 * taken run must carry its own copy of the cells. Only Forget touches both maps.
 */
#include "svrcom/pending_updates.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"

#include <algorithm>

namespace {

// Offsets of the update's fields.
constexpr size_t kCursorAt = 24;
constexpr size_t kFlagsAt = 28;
constexpr size_t kRowsAt = 32;
constexpr size_t kColsAt = 36;
constexpr size_t kFirstAt = 40;
constexpr size_t kCountAt = 44;

// A cell no update has carried yet: a blank of the default attribute.
constexpr uint32_t kBlankCell = 0x00020020;

// The two cells a cursor-only update carries unchanged.
constexpr int kCursorCellFirst = 1;
constexpr int kCursorCellCount = 2;

// Cells are little-endian and read byte by byte, so neither alignment nor the host's byte order
// matters: 20 00 02 00 reads as 0x00020020.
inline uint32_t GetCell(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void PutCell(uint8_t* p, uint32_t cell)
{
    p[0] = static_cast<uint8_t>(cell);
    p[1] = static_cast<uint8_t>(cell >> 8);
    p[2] = static_cast<uint8_t>(cell >> 16);
    p[3] = static_cast<uint8_t>(cell >> 24);
}

} // namespace

bool CPendingUpdates::Merge(const CAcpBuf& update, Token& token)
{
    if (update.msgid != ACP_OUTPUT_DELTA || update.cbLength < CAcpFullScreen::kFixedPart)
        return false;
    const uint32_t rows = update.GetU32(kRowsAt);
    const uint32_t cols = update.GetU32(kColsAt);
    const uint32_t first = update.GetU32(kFirstAt);
    const uint32_t count = update.GetU32(kCountAt);
    const uint64_t cells = static_cast<uint64_t>(rows) * cols;
    // The order of the tests matters: count > cells comes before cells - count, which could
    // otherwise wrap. For 25 rows of 80, 2000 cells, first 1990 with count 10 fits and first 1991
    // does not. A refused update returns before any stream is created or changed.
    if (cells == 0 || cells > CAcpFullScreen::kMaxCells || count > cells || first > cells - count ||
        update.cbLength != CAcpFullScreen::kFixedPart + 4 * count)
        return false;

    const uint32_t hSession = update.GetSessionHandle();
    Stream& stream = m_streams[hSession];
    // Rows and columns are compared too, as 24 x 80 and 80 x 24 have equally many cells. The open
    // run must be frozen before assign wipes the shadow it still reads from.
    if (stream.shadow.size() != cells || stream.rows != rows || stream.cols != cols) {
        // Another screen size: what is queued keeps the old one.
        if (!stream.runs.empty() && stream.runs.back().open)
            Freeze(stream, stream.runs.back());
        stream.shadow.assign(static_cast<size_t>(cells), kBlankCell);
        stream.rows = rows;
        stream.cols = cols;
    }
    const uint8_t* in = update.Body().data() + (CAcpFullScreen::kFixedPart - CAcpBuf::kHeaderSize);
    uint32_t* out = stream.shadow.data() + first;
    for (uint32_t i = 0; i < count; ++i, in += 4)
        out[i] = GetCell(in);

    token.queued = !stream.runs.empty() && stream.runs.back().open;
    if (!token.queued) {
        Run run;
        run.id = m_nNextRun++;
        // Ids skip 0 when the counter wraps, so 0, a Token's default, never names a run.
        if (m_nNextRun == 0)
            m_nNextRun = 1;
        stream.runs.push_back(std::move(run));
    }
    Run& run = stream.runs.back();
    run.hAcp = update.hAcp;
    run.rows = rows;
    run.cols = cols;
    run.cursor = update.GetU32(kCursorAt);
    // The bell rings once if any merged update rang it; the other flags are
    // the latest update's.
    run.flags = (run.flags & ACP_SCREEN_BELL) | update.GetU32(kFlagsAt);
    if (count > 0) {
        const int lo = static_cast<int>(first);
        const int hi = static_cast<int>(first + count - 1);
        // An empty span has hi below lo, as in a new run or one whose updates carried no cells.
        // Otherwise the span grows to cover both: 10..19 and 40..49 give 10..49, with 20..39
        // filled from the shadow.
        if (run.hi < run.lo) {
            run.lo = lo;
            run.hi = hi;
        } else {
            run.lo = std::min(run.lo, lo);
            run.hi = std::max(run.hi, hi);
        }
    }
    token.hSession = hSession;
    token.run = run.id;
    return true;
}

void CPendingUpdates::Freeze(Stream& stream, Run& run)
{
    run.open = false;
    // The end iterator is one past hi. frozen[0] is cell lo, the offset BuildTaken subtracts; an
    // empty span leaves frozen empty.
    if (run.hi >= run.lo)
        run.frozen.assign(stream.shadow.begin() + run.lo, stream.shadow.begin() + run.hi + 1);
}

void CPendingUpdates::CloseRuns()
{
    // Looking at the last run is enough, because Merge adds a run only when the one before it is
    // closed.
    for (auto& [hSession, stream] : m_streams) {
        if (!stream.runs.empty() && stream.runs.back().open)
            Freeze(stream, stream.runs.back());
    }
}

CAcpBuf* CPendingUpdates::Take(uint32_t hSession, uint32_t run)
{
    TakenRun taken;
    return TakeRun(hSession, run, taken) ? BuildTaken(taken) : nullptr;
}

bool CPendingUpdates::TakeRun(uint32_t hSession, uint32_t run, TakenRun& taken)
{
    auto found = m_streams.find(hSession);
    if (found == m_streams.end())
        return false;
    Stream& stream = found->second;
    auto it = std::find_if(stream.runs.begin(), stream.runs.end(), [run](const Run& r) { return r.id == run; });
    if (it == stream.runs.end())
        return false;
    // Later updates will overwrite the shadow, so an open run gets its copy before it leaves. The
    // stream itself stays when its last run goes, so the next run builds on the same shadow.
    if (it->open)
        Freeze(stream, *it);
    taken.hSession = hSession;
    taken.run = std::move(*it);
    stream.runs.erase(it);
    return true;
}

CAcpBuf* CPendingUpdates::BuildTaken(const TakenRun& taken)
{
    const Run& run = taken.run;
    Sent& sent = m_sent[taken.hSession];
    const int cells = static_cast<int>(run.rows * run.cols);
    if (sent.cells.size() != static_cast<size_t>(cells)) {
        // A new screen size: nothing of it has been sent yet.
        sent.cells.assign(static_cast<size_t>(cells), 0);
        sent.known.assign(static_cast<size_t>(cells), 0);
        sent.cursorKnown = false;
    }
    const auto cell = [&](int i) { return run.frozen[static_cast<size_t>(i - run.lo)]; };
    const auto same = [&](int i) { return sent.known[i] && sent.cells[i] == cell(i); };
    // Trims unchanged cells from both ends only: if 13 and 15 alone differ in 10..19, the span
    // becomes 13..15 and 14 is sent again. A cell never sent counts as changed. An empty run has
    // last = -1 and falls through to the cursor case.
    int first = run.lo;
    int last = std::min(run.hi, cells - 1);
    while (first <= last && same(first))
        ++first;
    while (last > first && same(last))
        --last;
    // The bell is an event, not a state, so it is kept out of the remembered flags; each run that
    // rang it sends an update even when nothing else changed.
    const uint32_t lasting = run.flags & ~static_cast<uint32_t>(ACP_SCREEN_BELL);
    const bool bell = (run.flags & ACP_SCREEN_BELL) != 0;
    bool cursorOnly = false;
    if (first > last) {
        // No cell to change: only a moved cursor, a bell or a changed cursor
        // flag still needs an update, the two unchanged cells 1 and 2.
        if (sent.cursorKnown && sent.cursor == run.cursor && sent.flags == lasting && !bell)
            return nullptr;
        if (cells < kCursorCellFirst + kCursorCellCount)
            return nullptr;
        first = kCursorCellFirst;
        last = kCursorCellFirst + kCursorCellCount - 1;
        cursorOnly = true;
    }
    const int count = last - first + 1;
    CAcpBuf* update = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA,
                                                 CAcpFullScreen::kFixedPart + 4u * static_cast<uint32_t>(count),
                                                 run.hAcp, 0, nullptr, 1);
    if (!update)
        return nullptr;
    update->SetU32(kCursorAt, run.cursor);
    update->SetU32(kFlagsAt, run.flags);
    update->SetU32(kRowsAt, run.rows);
    update->SetU32(kColsAt, run.cols);
    update->SetU32(kFirstAt, static_cast<uint32_t>(first));
    update->SetU32(kCountAt, static_cast<uint32_t>(count));
    uint8_t* out = update->Body().data() + (CAcpFullScreen::kFixedPart - CAcpBuf::kHeaderSize);
    for (int i = first; i <= last; ++i, out += 4) {
        uint32_t value;
        // Cells 1 and 2 of a cursor-only update may lie outside the run's span, where frozen holds
        // nothing for them; their last sent values are repeated, or a blank if none was sent.
        if (!cursorOnly || (i >= run.lo && i <= run.hi))
            value = cell(i);
        else
            value = sent.known[i] ? sent.cells[i] : kBlankCell;
        PutCell(out, value);
        // The cell counts as sent once built, so the caller must send updates in the order they
        // were built, or later comparisons would start from a wrong image.
        sent.cells[i] = value;
        sent.known[i] = 1;
    }
    sent.cursor = run.cursor;
    sent.flags = lasting;
    sent.cursorKnown = true;
    return update;
}

// A token still queued for the session then finds no run, and TakeRun returns false. With m_sent
// gone too, every cell of the next run counts as changed.
void CPendingUpdates::Forget(uint32_t hSession)
{
    m_streams.erase(hSession);
    m_sent.erase(hSession);
}

size_t CPendingUpdates::PendingRuns() const
{
    size_t runs = 0;
    for (const auto& [hSession, stream] : m_streams)
        runs += stream.runs.size();
    return runs;
}
