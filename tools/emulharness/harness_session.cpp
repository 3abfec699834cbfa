/*
 * Plays the part of a host session for an emulator plug-in and records what the plug-in does to
 * it. Bind must succeed before Feed, Keyput or MouseClick, since these call through the entries it
 * stores. Host bytes go to the process entry singly, or as whole records for TN3270, and the
 * returned flags decide which update counter grows and when the cursor hook runs. The plug-in
 * answers through static callbacks that write to the session's device text, line store and cells.
 * The last LINE_LEN cells are the status row at every screen size.
 */
#include "tools/emulharness/harness_session.h"

#include "emul2/emul2.h"

#include <algorithm>
#include <cstring>

namespace {

// Keyput writes the key at the current length and a NUL after it, so with this limit the highest
// index written is 2045.
constexpr int kKeysWrapAt = 2045;
constexpr char kFkeyText[] = "Fkey pressed"; // written with its NUL
constexpr int kClickPlaceCursor = 1;
constexpr int kKeyCursorUp = 0xE0C6;
constexpr int kKeyCursorDown = 0xE0C7;
constexpr int kKeyCursorLeft = 0xE0C8;
constexpr int kKeyCursorRight = 0xE0C9;
constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kEor = 0xEF;
constexpr int kTn3270Mode = 1576;   // plain TN3270 records, no header
constexpr size_t kTn3270eHeader = 5;
constexpr int kTn3270Positions = 4096;

CHarnessSession* Self(CEmulBase* session)
{
    // The cast holds because the callbacks that use it are handed over by Bind, which passes its
    // own CHarnessSession along with them.
    return static_cast<CHarnessSession*>(session);
}

} // namespace

CHarnessSession::CHarnessSession(int kind, int emulType, int rows)
{
    m_nSessionKind = kind;
    m_nEmulType = emulType;
    m_nRowCount = rows;
    m_nColCount = LINE_LEN;
    m_nCells = rows * LINE_LEN;
    // A cell holds its attribute in the upper 16 bits and its character in the lower 16.
    uint32_t blank = (static_cast<uint32_t>(m_wDefaultAttr) << 16) | ' ';
    m_arrCells.assign(static_cast<size_t>(m_nCells), blank);
    // Zero cannot equal a blank cell, whose low half is 0x20, so the two arrays start out
    // different in every cell.
    m_arrPrevCells.assign(static_cast<size_t>(m_nCells), 0);
    m_bAutoLineFeed = (kind == EMUL_KIND_TELNET || kind == EMUL_KIND_MC || kind == EMUL_KIND_TN3270) ? 0 : 1;
    m_pfnMakeStatusLine = &CHarnessSession::MakeStatusLine;
    if (kind == EMUL_KIND_TN3270)
        m_pTn3270 = &m_tn3270;
}

CHarnessSession::~CHarnessSession()
{
    // The plug-in's new entry creates this object, but the session owns it; it is still null when
    // Bind failed early, which delete accepts.
    delete m_pEmul2;
}

bool CHarnessSession::Bind(const CEmulEntries& entries, bool messageCollector)
{
    // The message collector has its own pair of new and keyput entries; the process entry is the
    // same for both.
    PfnEmulNew create = messageCollector ? entries.pfnMcNew : entries.pfnNew;
    m_pfnKeyput = messageCollector ? entries.pfnMcKeyput : entries.pfnKeyput;
    if (!create || !m_pfnKeyput || !entries.pfnProcess || !entries.pfnGiveDevice || !entries.pfnGiveFn)
        return false;
    // Only the address is kept, so the entries must outlive the session.
    m_pEntries = &entries;
    // Success needs both a zero result and an emulator object left in m_pEmul2; the callbacks are
    // handed over only after that.
    if (create(this) != 0 || !m_pEmul2)
        return false;
    entries.pfnGiveDevice(this, &CHarnessSession::DeviceWrite);
    entries.pfnGiveFn(this, &CHarnessSession::Cls, &CHarnessSession::NewLineFn);
    return true;
}

// Walks the bytes in telnet pairs so that a doubled IAC is not taken for the start of an end mark.
// For 41 FF FF EF FF EF, the FF FF at 1 is skipped as a pair, EF at 3 is plain data, and FF EF at
// 4 ends the record, giving (0, 6) and consumed 6.
std::vector<std::pair<size_t, size_t>> CHarnessSession::SplitRecords(std::span<const uint8_t> bytes,
                                                                     size_t* consumed)
{
    std::vector<std::pair<size_t, size_t>> records;
    size_t start = 0;
    // The bound leaves an IAC in the last position unread; its partner may come with the next
    // feed, and consumed never passes it.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != kIac)
            continue;
        if (bytes[i + 1] == kEor) {
            records.emplace_back(start, i + 2 - start);
            start = i + 2;
        }
        ++i; // IAC IAC, IAC EOR or another telnet command: both bytes go together
    }
    if (consumed)
        *consumed = start;
    return records;
}

std::vector<int> CHarnessSession::FeedRecords(std::span<const uint8_t> bytes)
{
    std::vector<int> results;
    m_pendingRecord.insert(m_pendingRecord.end(), bytes.begin(), bytes.end());
    size_t consumed = 0;
    auto records = SplitRecords(m_pendingRecord, &consumed);
    // Records are laid one after another in the buffer. One that would run past the end starts
    // again at 0, which may overwrite earlier records because those have been processed by then.
    size_t used = 0; // where the next record goes in the receive buffer
    for (const auto& [offset, length] : records) {
        if (length > sizeof m_tn3270.m_achRecvBuffer) {
            m_strErrorText = "record of " + std::to_string(length) + " bytes dropped: longer than the receive buffer";
            // The dropped record still gets a result, so results stay in step with the records.
            results.push_back(EMUL_PROCESS_ERROR);
            continue;
        }
        if (used + length > sizeof m_tn3270.m_achRecvBuffer)
            used = 0;
        std::memcpy(m_tn3270.m_achRecvBuffer + used, m_pendingRecord.data() + offset, length);
        // The process entry receives only the session, so the record's place and length must be
        // set here before the call.
        m_tn3270.iResume = static_cast<int32_t>(used);
        m_tn3270.m_nRecordLen = static_cast<int32_t>(length);
        used += length;
        BeforeRecord(m_tn3270.m_achRecvBuffer + m_tn3270.iResume, length);
        results.push_back(m_pEntries->pfnProcess(this));
    }
    // The erase waits until the loop is over because the record offsets count from the start of
    // m_pendingRecord.
    m_pendingRecord.erase(m_pendingRecord.begin(), m_pendingRecord.begin() + static_cast<std::ptrdiff_t>(consumed));
    // Without this limit, input that never brings an IAC EOR would grow the pending bytes without
    // end. The error result added here belongs to no whole record.
    if (m_pendingRecord.size() > sizeof m_tn3270.m_achRecvBuffer) {
        m_strErrorText = "unfinished record of more than " + std::to_string(sizeof m_tn3270.m_achRecvBuffer) +
                         " bytes dropped";
        m_pendingRecord.clear();
        results.push_back(EMUL_PROCESS_ERROR);
    }
    return results;
}

void CHarnessSession::Resize(int rows, int cols)
{
    if (rows == m_nRowCount && cols == m_nColCount)
        return;
    // The status row is saved first because assign overwrites all cells; it goes back to the new
    // end of the array.
    std::vector<uint32_t> status(m_arrCells.end() - LINE_LEN, m_arrCells.end());
    m_nRowCount = rows;
    m_nColCount = cols;
    // Screen rows are cols wide but the status row keeps LINE_LEN cells. A 27 by 132 screen
    // arrives as rows 28, so it has 27 * 132 = 3564 cells plus LINE_LEN.
    m_nCells = (rows - 1) * cols + LINE_LEN;
    uint32_t blank = (static_cast<uint32_t>(m_wDefaultAttr) << 16) | ' ';
    m_arrCells.assign(static_cast<size_t>(m_nCells), blank);
    m_arrPrevCells.assign(static_cast<size_t>(m_nCells), 0);
    std::copy(status.begin(), status.end(), m_arrCells.end() - LINE_LEN);
}

void CHarnessSession::BeforeRecord(const uint8_t* record, size_t length)
{
    // What the TN3270 session does before it hands a write to the plug-in:
    // the erase commands' screen size and the write control character.
    size_t i = 0;
    if (m_tn3270.m_nTn3270eMode != kTn3270Mode) {
        // With a header, only data type 0x00, which carries 3270 data, has a command to act on;
        // other records go to the plug-in untouched.
        if (length < kTn3270eHeader || record[0] != 0x00)
            return;
        // The last two header bytes are a sequence number, and a 0xFF in it is sent doubled. For
        // 00 00 00 00 FF FF the index goes 3, 4, 6, so the command is read at 6 and not at 5.
        i = 3;
        for (int n = 0; n < 2 && i < length; ++n)
            i += (record[i] == kIac && i + 1 < length && record[i + 1] == kIac) ? 2 : 1;
    }
    if (i >= length)
        return;
    const uint8_t command = record[i];
    int rows = 0;
    int cols = 0;
    // These are the two codes of Erase/Write, which selects the default 24 by 80 screen.
    if (command == 0x05 || command == 0xF5) {
        rows = 24;
        // Erase/Write Alternate takes the size of the terminal model. Ten characters are compared,
        // so a suffix such as -E makes no difference, and a type not in the table stays at 24 by
        // 80.
        cols = 80;
    } else if (command == 0x0D || command == 0x7E) {
        rows = 24;
        cols = 80;
        static const struct {
            const char* model;
            int rows;
            int cols;
        } kModels[] = {{"IBM-3278-3", 32, 80}, {"IBM-3279-3", 32, 80}, {"IBM-3278-4", 43, 80},
                       {"IBM-3279-4", 43, 80}, {"IBM-3278-5", 27, 132}, {"IBM-3279-5", 27, 132}};
        for (const auto& m : kModels)
            if (std::strncmp(m_tn3270.m_chTermType, m.model, 10) == 0) {
                rows = m.rows;
                cols = m.cols;
            }
    } else if (command != 0x01 && command != 0xF1) {
        return;
    }
    // One row is added for the status row. A plain Write leaves rows at 0 and so keeps the current
    // size.
    if (rows)
        Resize(rows + 1, cols);
    if (i + 1 >= length)
        return;
    const uint8_t wcc = record[i + 1];
    // Keyboard restore blanks columns 10 to 19 of the status row, keeping their attributes, and
    // lifts the input lock.
    if (wcc & 0x02) {
        for (int c = 10; c < 20; ++c)
            m_arrCells[static_cast<size_t>(m_nCells - LINE_LEN + c)] =
                (m_arrCells[static_cast<size_t>(m_nCells - LINE_LEN + c)] & 0xFFFF0000u) | ' ';
        m_bInputInhibited = 0;
    }
    // The loop stops at the smaller of the screen without its status row and kTn3270Positions.
    if ((wcc & 0x01) && m_pAttrBuffer)
        for (int p = 0; p < std::min(m_nCells - LINE_LEN, kTn3270Positions); ++p)
            m_pAttrBuffer[p] &= static_cast<uint8_t>(~0x01);
    if (wcc & 0x04)
        m_bBell = 1;
}

std::vector<int> CHarnessSession::Feed(std::span<const uint8_t> bytes)
{
    if (m_pTn3270) {
        std::vector<int> results = FeedRecords(bytes);
        // However many records a feed completes, it counts as one screen update at most.
        for (int flags : results)
            if (flags & EMUL_PROCESS_SCREEN) {
                ++m_nScreenUpdates;
                break;
            }
        return results;
    }
    std::vector<int> results;
    bool screen = false;
    bool cursor = false;
    for (uint8_t b : bytes) {
        m_nProcessChar = b;
        int flags = m_pEntries->pfnProcess(this);
        results.push_back(flags);
        // A line update drops the screen and cursor marks of earlier bytes. The checks below still
        // see this byte's own flags and can set them again.
        if (flags & EMUL_PROCESS_LINE) {
            ++m_nLineUpdates;
            screen = cursor = false;
            CursorHook();
        }
        if (flags & (EMUL_PROCESS_CURSOR | EMUL_PROCESS_CURSOR2))
            cursor = true;
        if (flags & EMUL_PROCESS_SCREEN)
            screen = true;
    }
    // The rest of the feed counts as a single update, and a screen update takes the place of a
    // cursor update.
    if (screen)
        ++m_nScreenUpdates;
    else if (cursor)
        ++m_nCursorUpdates;
    if (screen || cursor)
        CursorHook();
    return results;
}

int CHarnessSession::Keyput(int key)
{
    if (m_pEmul2) {
        // The key's low byte is appended to the emulator's key string before the entry is called;
        // a full string starts again from the beginning.
        size_t used = std::strlen(m_pEmul2->m_achKeys);
        if (used >= kKeysWrapAt)
            used = 0;
        m_pEmul2->m_achKeys[used] = static_cast<char>(key & 0xFF);
        m_pEmul2->m_achKeys[used + 1] = '\0';
    }
    int result = m_pfnKeyput(this, key);
    ActOnKeyResult(result);
    if (result == EMUL_KEY_SCREEN || result == EMUL_KEY_CURSOR || result == EMUL_KEY_CURSOR2)
        CursorHook();
    return result;
}

int CHarnessSession::MouseClick(int click)
{
    if (m_pEntries->pfnMouseClick) {
        int result = m_pEntries->pfnMouseClick(this, click);
        ActOnKeyResult(result);
        return result;
    }
    // The click packs the action in the top byte, the row in bits 8-15 and the column in the low
    // byte. With LINE_LEN 80, click 0x0100050A and the cursor at cell 170 (row 2, column 10) give
    // three cursor-down keys and no sideways ones.
    if (((click >> 24) & 0xFF) != kClickPlaceCursor)
        return 0;
    int row = (click >> 8) & 0xFF;
    int col = click & 0xFF;
    int curRow = m_iCursor / LINE_LEN;
    int curCol = m_iCursor % LINE_LEN;
    // The loops count on local copies, so the number of keys is fixed by the starting position,
    // wherever the emulator really moves the cursor.
    for (; curRow < row; ++curRow)
        Keyput(kKeyCursorDown);
    for (; curRow > row; --curRow)
        Keyput(kKeyCursorUp);
    for (; curCol < col; ++curCol)
        Keyput(kKeyCursorRight);
    for (; curCol > col; --curCol)
        Keyput(kKeyCursorLeft);
    return 0;
}

void CHarnessSession::CursorHook()
{
    // A serial 3151 session records the cursor for the host's queries at
    // these points; other libraries have no such entry.
    if (m_pEntries && m_pEntries->pfnSetBufferCur)
        m_pEntries->pfnSetBufferCur(this);
}

void CHarnessSession::ActOnKeyResult(int result)
{
    if (result == EMUL_KEY_SCREEN)
        ++m_nScreenUpdates;
    else if (result == EMUL_KEY_CURSOR || result == EMUL_KEY_CURSOR2)
        ++m_nCursorUpdates;
    else if (result == EMUL_KEY_FKEY)
        m_device.append(kFkeyText, sizeof kFkeyText);
}

std::string CHarnessSession::RowText(int row) const
{
    std::string text;
    if (row < 0 || row >= m_nRowCount)
        return text;
    // Rows of the screen are m_nColCount cells wide; the status row is the
    // last LINE_LEN cells.
    const bool status = row == m_nRowCount - 1;
    // The status row is found from the end of the cells, because row * m_nColCount misses it when
    // the screen is not LINE_LEN wide.
    const int first = status ? m_nCells - LINE_LEN : row * m_nColCount;
    const int width = status ? LINE_LEN : m_nColCount;
    for (int col = 0; col < width; ++col) {
        uint16_t ch = Character(first + col);
        text += ch == 0 ? ' ' : static_cast<char>(ch & 0xFF);
    }
    size_t end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

uint16_t CHarnessSession::Attribute(int cell) const
{
    if (cell < 0 || static_cast<size_t>(cell) >= m_arrCells.size())
        return 0;
    return static_cast<uint16_t>(m_arrCells[static_cast<size_t>(cell)] >> 16);
}

uint16_t CHarnessSession::Character(int cell) const
{
    if (cell < 0 || static_cast<size_t>(cell) >= m_arrCells.size())
        return 0;
    return static_cast<uint16_t>(m_arrCells[static_cast<size_t>(cell)] & 0xFFFF);
}

void CHarnessSession::DeviceWrite(CEmulBase* session, const uint8_t* bytes, int length)
{
    if (length > 0)
        Self(session)->m_device.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

bool CHarnessSession::Cls(CEmulBase* session)
{
    session->m_iCursor = 0;
    uint32_t blank = (static_cast<uint32_t>(session->m_wDefaultAttr) << 16) | ' ';
    // This blanks the status row along with the screen.
    std::fill(session->m_arrCells.begin(), session->m_arrCells.end(), blank);
    return true;
}

void CHarnessSession::NewLineFn(CEmulBase* session, int, int)
{
    // The terminator in the last byte bounds the copy below even if the emulator filled the whole
    // buffer.
    session->fe.cLastLine[EMUL_LAST_LINE_MAX - 1] = '\0';
    Self(session)->m_lines.emplace_back(session->fe.cLastLine);
    session->fe.cLastLine[0] = '\0';
}

void CHarnessSession::MakeStatusLine(CEmulBase* session, int attribute)
{
    uint32_t blank = (static_cast<uint32_t>(attribute) << 16) | ' ';
    size_t cells = session->m_arrCells.size();
    // If there are fewer than LINE_LEN cells the loop starts at 0, which keeps the subtraction
    // from wrapping around.
    for (size_t i = cells >= LINE_LEN ? cells - LINE_LEN : 0; i < cells; ++i)
        session->m_arrCells[i] = blank;
}
