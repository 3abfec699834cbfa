/*
 * Keeps a session's lines in fixed-width slots of one flat buffer and walks each script through
 * them. NewLine passes a line to StoreLine, which first adjusts the positioned readers and then
 * overwrites the next slot. GetLine makes the ring if there is none, places a new reader by time
 * stamp and afterwards steps it slot by slot. CreateRing, StoreLine and FindReader expect m_lock
 * to be held; it is not recursive, so they must not call the public methods.
 */
#include "host/line_history.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>

CLineHistory::CLineHistory(ILineSource& source, Clock clock)
    : m_source(source)
    , m_clock(std::move(clock))
{
}

// Line stamps are compared with a reader's tBound, so both must come from the same clock.
int64_t CLineHistory::Now() const
{
    return m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
}

void CLineHistory::AddReader(const void* reader, int64_t tBound)
{
    std::lock_guard lock(m_lock);
    if (!FindReader(reader))
        m_readers.push_back({reader, -1, 0, tBound});
}

void CLineHistory::RemoveReader(const void* reader)
{
    std::lock_guard lock(m_lock);
    std::erase_if(m_readers, [reader](const Reader& r) { return r.key == reader; });
}

// The pointer leads into m_readers: use it only under the lock and before a reader is added or
// removed.
CLineHistory::Reader* CLineHistory::FindReader(const void* key)
{
    for (Reader& r : m_readers) {
        if (r.key == key)
            return &r;
    }
    return nullptr;
}

bool CLineHistory::IsEnabled() const
{
    std::lock_guard lock(m_lock);
    return m_bEnabled;
}

int CLineHistory::GetLinesHeld() const
{
    std::lock_guard lock(m_lock);
    return m_nLines;
}

// The count stays 0 until a read gives the reader a position, even if lines are held.
int CLineHistory::GetLinesBehind(const void* reader) const
{
    std::lock_guard lock(m_lock);
    for (const Reader& r : m_readers) {
        if (r.key == reader)
            return r.nLinesBehind;
    }
    return -1;
}

bool CLineHistory::NewLine()
{
    KVN_TRACE(TRACE_MASK_HOST, "CLineHistory::NewLine");
    const std::string line = m_source.GetCurrentLine();
    std::lock_guard lock(m_lock);
    if (!m_bEnabled) {
        KVN_LOG(LOG_STATE, "GetLine not enabled. Skipping");
        return true;
    }
    StoreLine(line);
    return true;
}

void CLineHistory::CreateRing()
{
    KVN_TRACE(TRACE_MASK_HOST, "CLineHistory::CreateRing");
    // The width is fixed here for the ring's life, because slot offsets are computed from it. With
    // 80 columns a slot takes 81 bytes, the last for the zero, and the buffer 81 * 1024 = 82944.
    m_nCols = std::clamp(m_source.GetLineColumns(), 1, kMaxColumns);
    m_buffer.assign(static_cast<size_t>(m_nCols + 1) * kLines, 0);
    m_timeStamps.assign(kLines, 0);
    m_nLines = 0;
    m_iFirstLine = -1;
    m_iLastLine = -1;
    m_iNextLine = 0;
    m_bEnabled = true;
    KVN_LOG(LOG_TRACE, "Created GetLine buffer for session: %s", m_source.GetSessionName().c_str());
    KVN_LOG(LOG_TRACE, "m_nLinesGetLineBuffer: %d m_cbGetLineBuffer: %d", kLines, static_cast<int>(m_buffer.size()));
}

void CLineHistory::StoreLine(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CLineHistory::StoreLine");
    KVN_LOG(LOG_STATE, "At entry: m_nLines: %d first: %d last: %d next: %d", m_nLines, m_iFirstLine, m_iLastLine,
            m_iNextLine);
    // Every reader that has a position falls one line further behind; one
    // a whole ring behind loses its oldest unread line, which is about to
    // be overwritten.
    for (Reader& r : m_readers) {
        if (r.iLastLine < 0)
            continue;
        // This has to run before the copy below, while the lost line can still be logged. A reader
        // at slot 0 and 1024 behind would reach 1025: it is held at 1024 and moved to slot 1, so
        // its next read returns slot 2.
        if (++r.nLinesBehind > kLines) {
            r.nLinesBehind = kLines;
            r.iLastLine = Next(r.iLastLine);
            KVN_LOG(LOG_STATE, "Rexx session lapped. Skipping line: %s",
                    kvn::EscapeForLog(Slot(r.iLastLine)).c_str());
        }
        KVN_LOG(LOG_STATE, "Reader position: %d nLinesBehind: %d", r.iLastLine, r.nLinesBehind);
    }
    // With all 1024 slots in use the next slot is also the oldest, so the start moves and the
    // count stays.
    if (m_nLines > 0 && m_iFirstLine == m_iNextLine) {
        KVN_LOG(LOG_STATE, "GetLine queue full.");
        m_iFirstLine = Next(m_iFirstLine);
    } else {
        if (m_nLines == 0)
            m_iFirstLine = m_iNextLine;
        ++m_nLines;
    }
    char* slot = &m_buffer[static_cast<size_t>(m_iNextLine) * (m_nCols + 1)];
    const size_t len = std::min(std::strlen(text.c_str()), static_cast<size_t>(m_nCols));
    std::memcpy(slot, text.data(), len);
    slot[len] = 0;
    m_timeStamps[m_iNextLine] = Now();
    m_iLastLine = m_iNextLine;
    m_iNextLine = Next(m_iNextLine);
    KVN_LOG(LOG_STATE, "At exit: m_nLines: %d first: %d last: %d next: %d", m_nLines, m_iFirstLine, m_iLastLine,
            m_iNextLine);
}

bool CLineHistory::GetLine(const void* reader, std::span<uint16_t> destination)
{
    KVN_TRACE(TRACE_MASK_HOST, "CLineHistory::GetLine");
    if (destination.empty())
        return false;
    const std::string current = m_source.GetCurrentLine();
    std::lock_guard lock(m_lock);
    if (!m_bEnabled) {
        CreateRing();
        if (!current.empty() && current[0] != 0)
            StoreLine(current);
    }
    Reader* r = FindReader(reader);
    // The destination is left untouched here, unlike in the null-line returns below, so callers
    // must go by the result.
    if (m_nLines == 0 || !r)
        return false;
    // The slot alone does not show that a reader has caught up: one that was lapped also stands on
    // the newest slot, but with a count of 1024.
    if (r->iLastLine == m_iLastLine && r->nLinesBehind == 0) {
        destination[0] = 0;
        KVN_LOG(LOG_STATE, "Returning null line");
        return false;
    }
    if (r->iLastLine < 0) {
        // First read: start at the oldest line written since the script
        // bound. When even the newest is older, the script has read up to
        // now and waits for the next line.
        if (m_timeStamps[m_iLastLine] < r->tBound) {
            r->iLastLine = m_iLastLine;
            r->nLinesBehind = 0;
            destination[0] = 0;
            KVN_LOG(LOG_STATE, "No line since the script bound. Returning null line");
            return false;
        }
        int pos = m_iLastLine;
        int count = 1;
        // A stamp equal to tBound counts as written after the bind. With old lines in slots 0 to 4
        // and new ones in 5 to 7, pos goes 7, 6, 5 and count ends at 3.
        while (count < m_nLines && m_timeStamps[Prev(pos)] >= r->tBound) {
            pos = Prev(pos);
            ++count;
        }
        r->iLastLine = pos;
        r->nLinesBehind = count;
        KVN_LOG(LOG_STATE, "pRexxSessionInfo->pLastLine NULL. nLinesBehind: %d pPrevLine: %s", count,
                kvn::EscapeForLog(Slot(pos)).c_str());
    } else {
        KVN_LOG(LOG_STATE, "pRexxSessionInfo->pLastLine non-NULL. Advancing m_nCols+1");
        r->iLastLine = Next(r->iLastLine);
        if (r->iLastLine == 0)
            KVN_LOG(LOG_STATE, "Buffer wraparound condition encountered");
    }
    const char* line = Slot(r->iLastLine);
    const size_t room = std::min(destination.size() - 1, static_cast<size_t>(kMaxReturned));
    size_t k = 0;
    // The cast prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; k < room && line[k] != 0; ++k)
        destination[k] = static_cast<uint8_t>(line[k]);
    destination[k] = 0;
    KVN_LOG(LOG_STATE, "Line to be returned: %s", kvn::EscapeForLog(line).c_str());
    --r->nLinesBehind;
    return true;
}
