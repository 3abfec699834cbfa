// The Tandem 6530 object: creation, Init, reset, the frame layer, the host
// stream with its ESC table and multi-byte sequences, pages, replies and
// block reads.
#include "tandem/tandem.h"

#include "emul2/emul_plugin.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDc1 = 0x11;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kEsc = 0x1B;
constexpr int kStatusAttr = 0x74;
// Size of m_aPages, which serves two uses: SavePage, LoadPage and PageCell address it as pages
// counted from 1, while in mode 'C' Character and MemoryAdvanceRow treat it as one run of rows
// indexed by m_iMemPos.
constexpr int kMemoryCells = TANDEM_MEMORY_PAGES * TANDEM_PAGE_CELLS;
constexpr int kMemoryRows = kMemoryCells / LINE_LEN; // 168

uint8_t Xor(const std::string& bytes)
{
    uint8_t check = 0;
    for (char c : bytes)
        check ^= static_cast<uint8_t>(c);
    return check;
}

// Rows travel as the byte 32 + row, so 32 is row 0 and 56 is row 24. Any other byte gives the
// fallback, which lets callers keep the current row.
int RowFromByte(int byte, int fallbackRow)
{
    const int row = byte - 32;
    return row >= 0 && row <= 24 ? row : fallbackRow;
}

} // namespace

std::string CTandem::s_resetReply;

void CTandem::SetResetReply(const std::string& reply)
{
    s_resetReply = reply;
}

CTandem::CTandem() : m_aPages(kMemoryCells, 0)
{
    m_bWork = 1;
    // Tab stops every eight columns: 7, 15, 23 and so on.
    for (int c = 7; c < LINE_LEN; c += 8)
        m_abTabs[c] = 1;
    m_pfnEsc = &CTandem::EscIdle;
}

CTandem::~CTandem() = default;

int CTandem::Create(CEmulBase* session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::Create");
    return kvn::emul::AttachNew(session, new CTandem, "Tandem emulation ready.", "Tandem");
}

bool CTandem::Init(const char* readyText)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::Init");
    m_pEmul->m_bAutoLineFeed = 0;
    CEmul2::Init(readyText);
    const int status = StatusRowStart();
    // Recolours the first 25 cells of the status row. The character in the low 16 bits of each
    // cell is kept and only the attribute in the high 16 bits is replaced.
    for (int col = 0; col <= 24; ++col) {
        const uint32_t cell = m_pEmul->m_arrCells[static_cast<size_t>(status + col)];
        SetCell(status + col, static_cast<int>(cell & 0xFFFF), kStatusAttr);
    }
    VideoAttr() = m_pEmul->m_wDefaultAttr;
    ClearPageMemory();
    Status(10, m_chMode);
    return true;
}

void CTandem::Status(int column, char ch)
{
    SetCellChar(StatusRowStart() + column, ch);
}

// The status row doubles as storage: Control reads column 6 back from the screen to learn whether
// anything is shown there.
char CTandem::StatusAt(int column) const
{
    return static_cast<char>(m_pEmul->m_arrCells[static_cast<size_t>(StatusRowStart() + column)] & 0xFF);
}

// Translates a field's attribute bits into a cell attribute. Only one bit takes effect, in the
// order 0x08, 0x01, 0x04, 0x10, 0x02, so 0x0A gives 0x400 and its 0x02 is ignored. With 0x08 the
// caller is also told to draw the field's start cell in the default attribute.
int CTandem::MapAttribute(int fieldAttr, bool* usesDefault) const
{
    *usesDefault = false;
    if (fieldAttr & 0x08) {
        *usesDefault = true;
        return 0x400;
    }
    if (fieldAttr & 0x01)
        return 0xA00;
    // Moves the default attribute's low four bits up by four: a default of 0x07 becomes 0x70.
    if (fieldAttr & 0x04)
        return (m_pEmul->m_wDefaultAttr << 4) & 0xFFFF;
    if (fieldAttr & 0x10)
        return 0x200;
    if (fieldAttr & 0x02)
        return 0x100;
    return m_pEmul->m_wDefaultAttr;
}

// Pages

uint32_t* CTandem::PageCell(int page, int cell)
{
    if (cell < 0 || cell >= TANDEM_PAGE_CELLS || page < 0 || page >= TANDEM_PAGES)
        return nullptr;
    if (page == m_nDisplayPage)
        return &m_pEmul->m_arrCells[static_cast<size_t>(cell)];
    if (page == 0)
        return nullptr; // page 0 has no page memory
    return &m_aPages[static_cast<size_t>((page - 1) * TANDEM_PAGE_CELLS + cell)];
}

uint32_t CTandem::ReadCell(int page, int cell) const
{
    // A cell without storage reads as a space in the default attribute.
    return const_cast<CTandem*>(this)->PageCell(page, cell) ? *const_cast<CTandem*>(this)->PageCell(page, cell)
                                                            : ((static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ');
}

void CTandem::WriteCell(int page, int cell, int ch, int attribute)
{
    uint32_t* p = PageCell(page, cell);
    if (p)
        *p = (static_cast<uint32_t>(attribute) << 16) | (static_cast<uint32_t>(ch) & 0xFFFF);
}

// Blanks the cells from "from" up to but not including "to"; both ends are clipped to the page.
// With removeProtected, attribute bytes carrying 0x20 are cleared as well, while those without it
// stay: 0xA0 becomes 0 and 0xC0 remains a field start. Without it no attribute byte changes.
void CTandem::BlankRange(int page, int from, int to, bool removeProtected)
{
    to = std::min(to, TANDEM_PAGE_CELLS);
    for (int c = std::max(from, 0); c < to; ++c) {
        WriteCell(page, c, ' ', m_pEmul->m_wDefaultAttr);
        if (page >= 0 && page < TANDEM_PAGES && (!removeProtected || (m_abAttr[page][c] & 0x20)))
            m_abAttr[page][c] = removeProtected ? 0 : m_abAttr[page][c];
    }
}

void CTandem::ClearPageMemory()
{
    // The attribute 2 stands in while no session is attached.
    const uint32_t blank = (static_cast<uint32_t>(m_pEmul ? m_pEmul->m_wDefaultAttr : 2) << 16) | ' ';
    std::fill(m_aPages.begin(), m_aPages.end(), blank);
}

// Copies the screen into page memory together with the cursor. The caller passes the page now on
// display, because the source is always the screen. Page 0 has no memory, so its content is not
// kept.
void CTandem::SavePage(int page)
{
    if (page < 1 || page >= TANDEM_PAGES)
        return;
    std::copy_n(m_pEmul->m_arrCells.begin(), TANDEM_PAGE_CELLS,
                m_aPages.begin() + static_cast<long>((page - 1) * TANDEM_PAGE_CELLS));
    m_aSavedCursor[page] = m_iLoc;
}

void CTandem::LoadPage(int page)
{
    // Page 0 always comes up blank with the cursor at the start, as nothing was saved for it.
    if (page < 1 || page >= TANDEM_PAGES) {
        ClearScreen();
        m_iLoc = 0;
        return;
    }
    std::copy_n(m_aPages.begin() + static_cast<long>((page - 1) * TANDEM_PAGE_CELLS), TANDEM_PAGE_CELLS,
                m_pEmul->m_arrCells.begin());
    m_iLoc = m_aSavedCursor[page];
}

// Reset and modes

void CTandem::Reset()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::Reset");
    m_nWritePage = m_nDisplayPage = 1;
    m_iLoc = 0;
    m_iBufferAddr = 0;
    m_bKeyboardLocked = 0;
    m_nFrameState = m_nFramePos = m_nFrameCheck = 0;
    m_nState = 0;
    m_bEscapePending = 0;
    m_bProtectSubmode = m_bReplied = m_bFlagM = m_bReadAll = 0;
    m_nCheck = m_nSavedCheck = 0;
    m_pfnEsc = &CTandem::EscIdle;
    m_chMode = 'C';
    Status(0, ' ');
    Status(8, ' ');
    Status(6, ' ');
    Status(2, ' ');
    Status(12, 'S');
    Status(10, 'C');
    ClearPageMemory();
    std::memset(m_abAttr, 0, sizeof m_abAttr);
    std::memset(m_aSavedCursor, 0, sizeof m_aSavedCursor);
    ClearScreen();
    m_iMemPos = m_iMemTop = m_iViewPos = m_iViewEnd = 0;
    // A saved live screen left here would be copied over the cleared one by the next host byte.
    m_liveScreen.clear();
}

// Changes between 'C', where text goes to the cursor and is also kept as a run of rows, and 'B',
// where text goes to the buffer address of the write page. Either way the tab stops, the screen
// and the page memory are lost and page 1 becomes both write and display page.
void CTandem::SwitchMode(char mode)
{
    std::memset(m_abTabs, 0, sizeof m_abTabs);
    m_iLoc = 0;
    m_chMode = mode;
    Status(10, mode);
    ClearScreen();
    ClearPageMemory();
    m_iMemPos = m_iMemTop = m_iViewPos = m_iViewEnd = 0;
    m_nWritePage = m_nDisplayPage = 1;
    Status(20, '1');
    m_bProtectSubmode = 0;
}

// The frame layer

int CTandem::ProcessFrame()
{
    const int ch = m_pEmul->m_nProcessChar & 0xFF;
    if (m_nFrameState == 0) {
        if (ch != kStx)
            return Process();
        m_nFramePos = 0;
        m_nFrameCheck = 0;
        m_nFrameState = 1;
        return 0;
    }
    if (m_nFrameState == 2) {
        m_nFrameState = 0;
        // The check is the XOR of everything after STX, ETX included. For STX, ' ', 'A', ETX it is
        // 0x20 ^ 0x41 ^ 0x03 = 0x62. Of the three stored bytes only 'A' is then processed.
        if (ch == m_nFrameCheck) {
            int flags = 0;
            // The first byte after STX is a header byte; ETX is the last stored.
            for (int i = 1; i + 1 < m_nFramePos; ++i) {
                m_pEmul->m_nProcessChar = m_achFrame[i];
                flags |= Process();
            }
            m_nFramePos = 0;
            // Sent after the payload has run, so replies the payload causes go out ahead of the
            // ACK.
            SendChar(static_cast<char>(kAck));
            return flags;
        }
        Status(2, 'N');
        m_nFrameCheck = 0;
        m_nFramePos = 0;
        SendChar(static_cast<char>(kNak));
        return EMUL_PROCESS_SCREEN;
    }
    // Tested before the store, so the index stays inside m_achFrame. The bytes collected so far
    // are dropped without a reply.
    if (m_nFramePos >= TANDEM_FRAME_MAX) {
        KVN_TRACE(TRACE_MASK_HOST, "CTandem::ProcessFrame");
        KVN_LOG(LOG_TRACE, "6530 STX buffer exceeded");
        m_nFrameState = 0;
        m_nFramePos = 0;
        return EMUL_PROCESS_CURSOR;
    }
    m_achFrame[m_nFramePos++] = static_cast<uint8_t>(ch);
    m_nFrameCheck ^= ch;
    if (ch == kEtx)
        m_nFrameState = 2;
    return 0;
}

// The host stream

int CTandem::Process()
{
    m_nChar = m_pEmul->m_nProcessChar & 0xFF;
    const int ch = m_nChar;
    if (!m_liveScreen.empty()) {
        // Host data while the operator looks back: the live screen returns.
        std::copy(m_liveScreen.begin(), m_liveScreen.end(), m_pEmul->m_arrCells.begin());
        m_liveScreen.clear();
    }
    m_nCheck ^= ch;
    Status(12, ' ');
    int flags = 0;
    // ETX ends a message even in the middle of a sequence. In state 3 the byte is the check
    // itself, whose value may happen to be 0x03, so it must not be taken for another ETX.
    if (ch == kEtx && m_nState != 3) {
        // Kept aside because the check byte is itself XORed into m_nCheck when it arrives.
        m_nSavedCheck = m_nCheck;
        m_nState = 3;
    } else {
        switch (m_nState) {
        case 0:
            flags = Control(ch);
            break;
        case 1:
            // Cleared before the call, since EscapeByte may set state 1 or, through Begin, state
            // 2.
            m_nState = 0;
            flags = EscapeByte(ch);
            break;
        case 2: {
            ++m_nEscCount;
            // Handlers answer 1 to receive another byte. Other results end the sequence: 2 without
            // a refresh, 4 as an error, and 0 with a screen refresh.
            const int r = (this->*m_pfnEsc)(ch);
            if (r != 1) {
                m_pfnEsc = &CTandem::EscIdle;
                m_nState = 0;
                flags = r == 2 ? 0 : EMUL_PROCESS_SCREEN;
                if (r == 4)
                    flags = EMUL_PROCESS_ERROR;
            }
            break;
        }
        case 3:
            m_nState = 0;
            if (ch != (m_nSavedCheck & 0xFF)) {
                SendChar(static_cast<char>(kNak));
                Status(2, 'N');
                flags = EMUL_PROCESS_SCREEN;
            } else if (!m_bReplied) {
                SendChar(static_cast<char>(kAck));
            }
            m_nCheck = 0;
            break;
        default:
            KVN_TRACE(TRACE_MASK_HOST, "CTandem::Process");
            KVN_LOG(LOG_TRACE, "Invalid Tandem state: %i", 0);
            m_nState = 0;
            flags = EMUL_PROCESS_ERROR;
            break;
        }
    }
    // If scrolling did not bring the cursor back, it goes to the first column of the last
    // scrolling row: with an end of 1919 and 80 columns that is cell 1840.
    if (m_iLoc > m_iScrollEnd) {
        ScrollUp(0);
        if (m_iLoc > m_iScrollEnd)
            m_iLoc = m_iScrollEnd - LINE_LEN + 1;
    }
    if (m_iLoc < 0)
        m_iLoc = 0;
    m_pEmul->m_iCursor = m_iLoc;
    return flags;
}

// Makes the handler receive the following bytes. Process raises m_nEscCount before each call, so
// the handler sees its first byte with a count of 1.
int CTandem::Begin(EscHandler handler)
{
    m_pfnEsc = handler;
    m_nEscCount = 0;
    m_nState = 2;
    return 0;
}

// Moves the memory position to the start of the next row. Past the last row the oldest row is
// dropped, the others move up one and the position steps back onto the blank last row: with 80
// columns, 13440 becomes 13360.
void CTandem::MemoryAdvanceRow()
{
    m_iMemPos = m_iMemPos - m_iMemPos % LINE_LEN + LINE_LEN;
    if (m_iMemPos >= kMemoryCells) {
        std::copy(m_aPages.begin() + LINE_LEN, m_aPages.end(), m_aPages.begin());
        const uint32_t blank = (static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ';
        std::fill(m_aPages.end() - LINE_LEN, m_aPages.end(), blank);
        m_iMemPos -= LINE_LEN;
    }
    m_iMemTop = m_iMemPos;
    m_iViewEnd = std::max(m_iViewEnd, m_iMemPos);
}

void CTandem::NewLineHandling()
{
    m_iLoc = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
    if (m_chMode == 'C')
        MemoryAdvanceRow();
    NewLine();
}

int CTandem::Control(int ch)
{
    switch (ch) {
    case 0x00:
    case 0x0E:
    case 0x0F:
    case 0x7F:
        return 0;
    case kSoh:
        // The check starts after SOH, so SOH itself is not part of it.
        m_nCheck = 0;
        m_bReplied = 0;
        return Begin(&CTandem::EscSoh);
    case kEot: {
        // Column 6 is read before it is cleared, so a refresh is asked for only if something was
        // shown.
        const bool shown = StatusAt(6) != ' ';
        Status(6, ' ');
        return shown ? EMUL_PROCESS_SCREEN : 0;
    }
    case 0x05:
        if (m_chMode == 'B') {
            Status(6, 'E');
            return EMUL_PROCESS_SCREEN;
        }
        SendChar(static_cast<char>(kAck));
        return 0;
    case kAck:
        Status(2, ' ');
        SendChar(static_cast<char>(kEot));
        return EMUL_PROCESS_SCREEN;
    case 0x07:
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    case 0x08:
        if (m_iLoc > 0)
            --m_iLoc;
        return EMUL_PROCESS_CURSOR2;
    case 0x09:
        // In mode 'B' a tab goes to the next unprotected field and the cursor stays put if there
        // is none. Otherwise it goes to the next tab stop and halts in the last column without
        // wrapping: with the initial stops, column 7 leads to 15.
        if (m_chMode == 'B') {
            const int next = NextUnprotectedField(m_iLoc);
            if (next >= 0)
                m_iLoc = next;
        } else {
            const int rowStart = m_iLoc - m_iLoc % LINE_LEN;
            int col = m_iLoc % LINE_LEN + 1;
            while (col < LINE_LEN - 1 && !m_abTabs[col])
                ++col;
            m_iLoc = rowStart + std::min(col, LINE_LEN - 1);
        }
        return EMUL_PROCESS_CURSOR2;
    case 0x0A:
        m_iLoc += LINE_LEN;
        if (m_chMode == 'B') {
            if (m_iLoc > TANDEM_PAGE_CELLS)
                m_iLoc = 0;
        } else {
            MemoryAdvanceRow();
        }
        NewLine();
        return EMUL_PROCESS_CURSOR2 | EMUL_PROCESS_LINE;
    case 0x0D:
        m_iLoc -= m_iLoc % LINE_LEN;
        if (m_chMode == 'C')
            m_iMemPos -= m_iMemPos % LINE_LEN;
        return EMUL_PROCESS_SCREEN;
    case kDc1:
        m_iAddrRow = m_iBufferAddr / LINE_LEN;
        return Begin(&CTandem::EscSetBufferAddress);
    case 0x13:
        return Begin(&CTandem::EscSetCursor);
    case kNak:
        Status(2, 'N');
        return EMUL_PROCESS_SCREEN;
    case 0x18:
    case 0x19:
        m_pfnEsc = &CTandem::EscIdle;
        m_nState = 0;
        return 0;
    case kEsc:
        m_nState = 1;
        return 0;
    case 0x1D:
        return Begin(&CTandem::EscStartField);
    default:
        return Character(ch);
    }
}

int CTandem::Character(int ch)
{
    // In mode 'B' the text goes to the buffer address and the visible cursor does not move.
    // Writing over a field start removes that field, and the cell keeps its colour. At address
    // TANDEM_PAGE_CELLS the character is dropped and the address wraps to 0.
    if (m_chMode == 'B') {
        if (m_iBufferAddr >= 0 && m_iBufferAddr < TANDEM_PAGE_CELLS && m_nWritePage >= 0 && m_nWritePage < TANDEM_PAGES)
            m_abAttr[m_nWritePage][m_iBufferAddr] = 0;
        const uint32_t old = ReadCell(m_nWritePage, m_iBufferAddr);
        WriteCell(m_nWritePage, m_iBufferAddr, ch, static_cast<int>(old >> 16));
        ++m_iBufferAddr;
        if (m_iBufferAddr > TANDEM_PAGE_CELLS - 1)
            m_iBufferAddr = 0;
        return EMUL_PROCESS_SCREEN;
    }
    // In mode 'C' each character is stored twice: at the cursor on the write page and at m_iMemPos
    // in the run of rows, which keeps more rows than the screen shows.
    if (m_iLoc >= 0 && m_iLoc < TANDEM_PAGE_CELLS)
        WriteCell(m_nWritePage, m_iLoc, ch, VideoAttr());
    if (m_iMemPos >= 0 && m_iMemPos < kMemoryCells)
        m_aPages[static_cast<size_t>(m_iMemPos)] = (static_cast<uint32_t>(VideoAttr()) << 16) | static_cast<uint32_t>(ch);
    ++m_iMemPos;
    m_iViewEnd = std::max(m_iViewEnd, m_iMemPos);
    ++m_iLoc;
    // Leaves room for the character and the terminating zero written below.
    if (m_iLineCol < 0 || m_iLineCol >= EMUL_LAST_LINE_MAX - 1)
        m_iLineCol = 0;
    m_pEmul->fe.cLastLine[m_iLineCol++] = static_cast<char>(ch);
    m_pEmul->fe.cLastLine[m_iLineCol] = '\0';
    // A line is reported once 82 characters have been collected, even if the host sends no line
    // feed.
    if (m_iLineCol > 81) {
        NewLine();
        return EMUL_PROCESS_SCREEN | EMUL_PROCESS_LINE;
    }
    return EMUL_PROCESS_SCREEN;
}

// Handles the byte after ESC. Codes complete in themselves act here and return flags; the others
// call Begin and leave the rest to their handler. In mode 'B' replies are sent in the SOH form
// with a check byte, in mode 'C' ended by a carriage return.
int CTandem::EscapeByte(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscapeByte");
    switch (ch) {
    case kEsc:
        m_nState = 1;
        return 0;
    case '-':
        m_nHyphenValue = 0;
        m_nHyphenRow = -1;
        m_bHyphenDigits = false;
        return Begin(&CTandem::EscHyphen);
    // Accepted without effect, so these codes do not reach the log as unknown.
    case '0': case 'N': case 'S': case 'T': case 'U': case 'V': case 'f': case 't':
        return 0;
    case '1':
        m_abTabs[m_iLoc % LINE_LEN] = 1;
        return 0;
    case '2':
        m_abTabs[m_iLoc % LINE_LEN] = 0;
        return 0;
    case '3':
        std::memset(m_abTabs, 0, sizeof m_abTabs);
        return 0;
    case '6':
        return Begin(&CTandem::EscFieldAttribute);
    case '7':
        return Begin(&CTandem::EscVideoAttribute);
    case ':':
        return Begin(&CTandem::EscWritePage);
    case ';':
        return Begin(&CTandem::EscDisplayPage);
    case '<':
        BlockRead(0, TANDEM_PAGE_CELLS, m_bReadAll);
        // The data sent is the reply, so Process sends no ACK when the message ends.
        m_bReplied = 1;
        return 0;
    case '=':
    case ']':
        m_bReadAll = ch == ']';
        return Begin(&CTandem::EscReadWithAddress);
    case '>':
        if (m_nWritePage >= 0 && m_nWritePage < TANDEM_PAGES)
            for (uint8_t& a : m_abAttr[m_nWritePage])
                if (a & 0x80)
                    a &= ~0x01;
        return 0;
    case '?':
        if (m_chMode == 'B')
            SendSoh("!A 1B80C 1D 0E 0F 0G 1H15I 3J 0L 0M 0N 0O 0P 0S 0T 0U 1V 1W 0X 7e 1f 0i 1", true);
        else
            SendSoh("!A 1F 0G 0S 0", false);
        return 0;
    case 'A':
        // Up one row, wrapping from the top row to row 23: with 80 columns, cell 5 becomes 1845.
        m_iLoc = m_iLoc < LINE_LEN ? m_iLoc + 23 * LINE_LEN : m_iLoc - LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 'C':
        if (m_chMode == 'B') {
            ++m_iLoc;
            if (m_iLoc > TANDEM_PAGE_CELLS)
                m_iLoc = 0;
            return EMUL_PROCESS_CURSOR2;
        }
        if (m_iLoc >= m_iScrollEnd) {
            NewLine();
            return EMUL_PROCESS_CURSOR2 | EMUL_PROCESS_LINE;
        }
        ++m_iLoc;
        return EMUL_PROCESS_CURSOR2;
    case 'F':
        m_iLoc = m_chMode == 'B' ? std::max(LastUnprotectedField(), 0) : 0;
        return EMUL_PROCESS_CURSOR2;
    case 'H':
        m_iLoc = m_chMode == 'B' ? std::max(FirstUnprotectedField(), 0) : 0;
        return EMUL_PROCESS_CURSOR2;
    case 'I':
        if (m_chMode == 'B')
            return Begin(&CTandem::EscClearRange);
        ClearScreen();
        ClearPageMemory();
        m_iMemPos = m_iMemTop = 0;
        return EMUL_PROCESS_SCREEN;
    case 'J':
        if (m_chMode == 'B') {
            for (int c = std::max(m_iLoc, 0); c < TANDEM_PAGE_CELLS; ++c) {
                bool prot = false;
                // Looks back for the field start that governs this cell. A cell is blanked only if
                // that field is unprotected or no start precedes it, and the start cells
                // themselves are kept.
                for (int p = c; p >= 0; --p)
                    if (m_abAttr[m_nWritePage][p] & 0x80) {
                        prot = m_abAttr[m_nWritePage][p] & 0x20;
                        break;
                    }
                if (!prot && !(m_abAttr[m_nWritePage][c] & 0x80))
                    WriteCell(m_nWritePage, c, ' ', m_pEmul->m_wDefaultAttr);
            }
        } else {
            for (int c = std::max(m_iLoc, 0); c < TANDEM_PAGE_CELLS; ++c)
                SetCell(c, ' ', m_pEmul->m_wDefaultAttr);
            m_iMemPos = m_iMemTop = 0;
            ClearPageMemory();
        }
        return EMUL_PROCESS_SCREEN;
    case 'K': {
        const int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
        for (int c = std::max(m_iLoc, 0); c < end && c < TANDEM_PAGE_CELLS; ++c) {
            // In mode 'B' the erase also ends at the next field start, so the following field
            // survives.
            if (m_chMode == 'B' && (m_abAttr[m_nWritePage][c] & 0x80))
                break;
            WriteCell(m_nWritePage, c, ' ', m_pEmul->m_wDefaultAttr);
        }
        return EMUL_PROCESS_SCREEN;
    }
    case 'L':
    case 'M': {
        const int row = std::max(m_iLoc, 0) / LINE_LEN;
        if (row > 23)
            return EMUL_PROCESS_SCREEN;
        auto& cells = m_pEmul->m_arrCells;
        if (ch == 'L') {
            // Runs from the bottom up so that each row is copied before it is overwritten; the
            // delete below runs from the top down for the same reason. The screen cells are
            // changed directly, so this acts on the displayed page.
            for (int r = 22; r >= row; --r)
                std::copy_n(cells.begin() + r * LINE_LEN, LINE_LEN, cells.begin() + (r + 1) * LINE_LEN);
            for (int c = 0; c < LINE_LEN; ++c)
                SetCell(row * LINE_LEN + c, ' ', m_pEmul->m_wDefaultAttr);
        } else {
            for (int r = row; r < 23; ++r)
                std::copy_n(cells.begin() + (r + 1) * LINE_LEN, LINE_LEN, cells.begin() + r * LINE_LEN);
            for (int c = 0; c < LINE_LEN; ++c)
                SetCell(23 * LINE_LEN + c, ' ', m_pEmul->m_wDefaultAttr);
        }
        return EMUL_PROCESS_SCREEN;
    }
    case 'W':
    case 'X':
        m_iLoc = 0;
        m_iBufferAddr = 0;
        ProtectSubmode(ch == 'W');
        return EMUL_PROCESS_SCREEN;
    case '[':
        return Begin(&CTandem::EscStartFieldExtended);
    case '^':
        if (m_chMode == 'B') {
            SendSoh("?AFCJ^@", true);
            m_bReplied = 1;
        } else {
            SendSoh("?CFC", false);
        }
        return 0;
    case '_':
        SendSoh("#C00TOC00", false);
        return 0;
    case 'a': {
        const int row = std::max(m_iLoc, 0) / LINE_LEN;
        const int col = std::max(m_iLoc, 0) % LINE_LEN;
        if (m_chMode == 'B') {
            // Page, row and column are sent as 32 plus the value: page 1, row 2, column 10 become
            // '!', '"' and '*'. The other mode always sends '!' in the page's place.
            std::string body = "_";
            body += static_cast<char>(m_nWritePage + 32);
            body += static_cast<char>(row + 32);
            body += static_cast<char>(col + 32);
            SendSoh(body, true);
            m_bReplied = 1;
        } else {
            std::string body = "_!";
            body += static_cast<char>(row + 32);
            body += static_cast<char>(col + 32);
            SendSoh(body, false);
        }
        return 0;
    }
    case 'b':
        m_bKeyboardLocked = 0;
        Status(8, ' ');
        return 0;
    case 'c':
        m_bKeyboardLocked = 1;
        Status(8, 'K');
        return 0;
    case 'o':
    case 'x':
        return Begin(&CTandem::EscSkipToCr);
    case 'p':
        return Begin(&CTandem::EscSkipOne);
    case 'q':
        m_bKeyboardLocked = 0;
        Status(8, ' ');
        VideoAttr() = m_pEmul->m_wDefaultAttr;
        return 0;
    case 'v':
        // EscParameters appends to m_achEsc as a zero-terminated string, so it has to start out
        // empty.
        m_achEsc[0] = 0;
        return Begin(&CTandem::EscParameters);
    default:
        KVN_LOG(LOG_TRACE, "%s Unknown Esc: %c", "error6530", ch >= 0x20 && ch < 0x7F ? ch : '?');
        return 0;
    }
}

// Chooses how BlockRead collects data, by fields when on and by rows when off. Turning it on or
// off also blanks the pages and locks the keyboard, which stays locked until the host sends ESC b
// or ESC q or the emulation is reset.
void CTandem::ProtectSubmode(bool on)
{
    m_bProtectSubmode = on ? 1 : 0;
    m_bKeyboardLocked = 1;
    Status(8, 'K');
    m_nWritePage = m_nDisplayPage = 1;
    Status(20, '1');
    ClearScreen();
    ClearPageMemory();
    m_iMemPos = m_iMemTop = 0;
}

// Multi-byte sequences

int CTandem::EscIdle(int)
{
    return 0;
}

int CTandem::EscSoh(int ch)
{
    if (ch == 'B' || ch == 'C') {
        SwitchMode(static_cast<char>(ch));
        return 0;
    }
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscSoh");
    KVN_LOG(LOG_TRACE, "Unknown SOH code: %c", ch >= 0x20 && ch < 0x7F ? ch : '?');
    return 2;
}

// Takes a row byte and then a column byte, each 32 plus the value. The bytes 34 and 42 mean row 2,
// column 10, which is cell 170 with 80 columns. A byte out of range keeps the current row or
// column.
int CTandem::EscSetBufferAddress(int ch)
{
    if (m_nEscCount == 1) {
        m_iAddrRow = RowFromByte(ch, m_iBufferAddr / LINE_LEN);
        return 1;
    }
    if (m_nEscCount == 2) {
        const int row = std::min(m_iAddrRow, 23);
        if (ch >= 32 && ch <= 112)
            m_iBufferAddr = row * LINE_LEN + std::min(ch - 32, LINE_LEN - 1);
        else
            m_iBufferAddr = row * LINE_LEN + m_iBufferAddr % LINE_LEN;
        if (m_iAddrRow > 23)
            m_iBufferAddr = TANDEM_PAGE_CELLS; // row 24: nothing is written there
        return 0;
    }
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscSetBufferAddress");
    KVN_LOG(LOG_TRACE, "6530 SetBuffAddr state error");
    return 2;
}

int CTandem::EscSetCursor(int ch)
{
    if (m_nEscCount == 1) {
        m_iAddrRow = RowFromByte(ch, m_iLoc / LINE_LEN);
        return 1;
    }
    if (m_nEscCount == 2) {
        int col = m_iLoc % LINE_LEN;
        if (ch >= 32 && ch <= 112)
            col = std::min(ch - 32, LINE_LEN - 1);
        m_iLoc = m_iAddrRow * LINE_LEN + col;
        // A cursor set on a field's start cell is moved on to the data of the next unprotected
        // field; without one it stays where it was put.
        if (m_chMode == 'B' && m_iLoc < TANDEM_PAGE_CELLS && (m_abAttr[m_nWritePage][m_iLoc] & 0x80)) {
            const int next = NextUnprotectedField(m_iLoc);
            if (next >= 0)
                m_iLoc = next;
        }
        return 0;
    }
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscSetCursor");
    KVN_LOG(LOG_TRACE, "6530 SetCursorLocation error");
    return 2;
}

// Packs the host's two bytes into one attribute byte: 0x80 marks a field start, 0x20 protected and
// 0x40 changed data, and the low five bits are the display bits. The bytes 0x24 and 0x21 give 0x80
// | 0x04 | 0x40 | 0x20 = 0xE4. The start takes up a blank cell, so the field's data begins one
// cell later.
int CTandem::StartField(int attrByte, int flags)
{
    int attr = 0x80 | (attrByte & 0x1F);
    if (flags & 0x01)
        attr |= 0x40;
    if (flags & 0x20)
        attr |= 0x20;
    bool usesDefault = false;
    const int mapped = MapAttribute(attr, &usesDefault);
    VideoAttr() = mapped;
    if (m_iBufferAddr >= 0 && m_iBufferAddr < TANDEM_PAGE_CELLS) {
        m_abAttr[m_nWritePage][m_iBufferAddr] = static_cast<uint8_t>(attr);
        WriteCell(m_nWritePage, m_iBufferAddr, ' ', usesDefault ? m_pEmul->m_wDefaultAttr : mapped);
    }
    ++m_iBufferAddr;
    if (m_iBufferAddr > TANDEM_PAGE_CELLS - 1)
        m_iBufferAddr = 0;
    return 0;
}

int CTandem::EscStartField(int ch)
{
    if (m_nEscCount == 1) {
        m_achEsc[0] = static_cast<uint8_t>(ch);
        return 1;
    }
    if (m_nEscCount == 2)
        return StartField(m_achEsc[0], ch);
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscStartField");
    KVN_LOG(LOG_TRACE, "6530 Start field error");
    return 2;
}

int CTandem::EscStartFieldExtended(int ch)
{
    if (m_nEscCount == 1) {
        m_achEsc[0] = static_cast<uint8_t>(ch);
        return 1;
    }
    // The field is complete after two bytes, but 1 is returned so that the third byte is swallowed
    // here and not shown as text.
    if (m_nEscCount == 2) {
        StartField(m_achEsc[0], ch);
        return 1;
    }
    if (m_nEscCount == 3)
        return 0;
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscStartFieldExtended");
    KVN_LOG(LOG_TRACE, "6530 Start field error");
    return 2;
}

int CTandem::EscFieldAttribute(int ch)
{
    const int at = m_chMode == 'B' ? m_iBufferAddr : m_iLoc;
    bool usesDefault = false;
    MapAttribute(ch, &usesDefault);
    int stored = ch;
    if (usesDefault)
        stored |= 0x01;
    // Unlike StartField this stores the byte without adding 0x80, so the cell counts as a field
    // start only if the host's byte has that bit.
    if (at >= 0 && at < TANDEM_PAGE_CELLS) {
        m_abAttr[m_nWritePage][at] = static_cast<uint8_t>(stored);
        WriteCell(m_nWritePage, at, ' ', usesDefault ? m_pEmul->m_wDefaultAttr : ch);
    }
    if (m_chMode == 'B') {
        if (m_iBufferAddr > TANDEM_PAGE_CELLS)
            m_iBufferAddr = 0;
    } else {
        ++m_iLoc;
        if (m_iLoc > TANDEM_PAGE_CELLS)
            m_iLoc = 0;
    }
    return 0;
}

int CTandem::EscVideoAttribute(int ch)
{
    bool usesDefault = false;
    VideoAttr() = MapAttribute(ch, &usesDefault);
    return 2;
}

// Changes where text is written and leaves the displayed page as it is. The position on the page
// being left is saved, but the new page's saved position is not brought back here. An invalid page
// is reported as an error, while EscDisplayPage ignores one.
int CTandem::EscWritePage(int ch)
{
    const int page = ch - 32;
    if (page < 0 || page >= TANDEM_PAGES) {
        Error("6530 Invalid Page Request");
        return 4;
    }
    if (m_nWritePage >= 0 && m_nWritePage < TANDEM_PAGES)
        m_aSavedCursor[m_nWritePage] = m_chMode == 'B' ? m_iBufferAddr : m_iLoc;
    m_nWritePage = page;
    if (m_chMode == 'C') {
        m_iMemPos = m_iMemTop = 0;
        ClearPageMemory();
    }
    return 2;
}

int CTandem::EscDisplayPage(int ch)
{
    const int page = ch - 32;
    if (page < 0 || page >= TANDEM_PAGES)
        return 2; // a page outside 0-7 is ignored
    // The order matters: the old page has to be saved while its content is still on the screen,
    // before LoadPage overwrites it.
    SavePage(m_nDisplayPage);
    m_nDisplayPage = page;
    LoadPage(page);
    Status(20, static_cast<char>('0' + page));
    return 0;
}

// Collects four bytes: start row and column, then end row and column. The end cell is not cleared:
// 32, 32, 33, 32 mean cells 0 to 79 with 80 columns.
int CTandem::EscClearRange(int ch)
{
    m_achEsc[m_nEscCount - 1] = static_cast<uint8_t>(ch);
    if (m_nEscCount < 4)
        return 1;
    const int from = RowFromByte(m_achEsc[0], 0) * LINE_LEN + std::clamp(m_achEsc[1] - 32, 0, LINE_LEN - 1);
    const int to = RowFromByte(m_achEsc[2], 0) * LINE_LEN + std::clamp(m_achEsc[3] - 32, 0, LINE_LEN - 1);
    BlankRange(m_nWritePage, from, std::min(to, TANDEM_PAGE_CELLS), true);
    return 0;
}

int CTandem::EscReadWithAddress(int ch)
{
    // Tested first so that the count cannot index past the four bytes used.
    if (m_nEscCount > 4) {
        KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscReadWithAddress");
        KVN_LOG(LOG_TRACE, "6530 Read w Address error");
        return 2;
    }
    m_achEsc[m_nEscCount - 1] = static_cast<uint8_t>(ch);
    if (m_nEscCount < 4)
        return 1;
    const auto row = [](int b) { return b >= 32 && b <= 56 ? b - 32 : 0; };
    const int from = row(m_achEsc[0]) * LINE_LEN + std::clamp(m_achEsc[1] - 32, 0, LINE_LEN - 1);
    const int to = std::min(row(m_achEsc[2]) * LINE_LEN + std::clamp(m_achEsc[3] - 32, 0, LINE_LEN - 1),
                            TANDEM_PAGE_CELLS);
    BlockRead(from, to, m_bReadAll);
    m_bReplied = 1;
    return 2;
}

// Reads decimal parameters ended by a letter. With 80 columns, "2;10C" puts the cursor at 2 * 80 +
// 10 = 170, and "80 160I" clears cells 80 to 159. A ';' makes the number before it the row and a
// space makes it the range start.
int CTandem::EscHyphen(int ch)
{
    if (ch >= '0' && ch <= '9') {
        // The cap keeps a long run of digits from overflowing the int.
        m_nHyphenValue = std::min(m_nHyphenValue * 10 + (ch - '0'), 9999);
        m_bHyphenDigits = true;
        return 1;
    }
    if (ch == ';') {
        // A row above 24 is replaced by the cursor's row.
        m_nHyphenRow = m_nHyphenValue > 24 ? m_iLoc / LINE_LEN : m_nHyphenValue;
        m_nHyphenValue = 0;
        m_bHyphenDigits = false;
        return 1;
    }
    const int row = m_nHyphenRow >= 0 ? m_nHyphenRow : std::max(m_iLoc, 0) / LINE_LEN;
    const int value = m_nHyphenValue;
    switch (ch) {
    case 'C':
    case 'D': {
        const int location = row * LINE_LEN + value;
        if (location < m_pEmul->m_nCells)
            m_iLoc = location;
        return 0;
    }
    case ' ':
        m_iRangeStart = value;
        m_nHyphenValue = 0;
        return 1;
    case 'I':
        BlankRange(m_nWritePage, m_iRangeStart, std::min(value, TANDEM_PAGE_CELLS), true);
        return 0;
    case 'J':
    case 'K':
        // An end of 0, also the result of giving no number, means the end of the page.
        BlockRead(m_iRangeStart, value == 0 ? TANDEM_PAGE_CELLS : std::min(value, TANDEM_PAGE_CELLS), m_bReadAll);
        m_bReplied = 1;
        return 2;
    case 'W': case 'X': case 'Y': case 'Z':
        if (m_nEscCount == 1)
            return 2;
        [[fallthrough]];
    default:
        KVN_TRACE(TRACE_MASK_HOST, "CTandem::EscHyphen");
        KVN_LOG(LOG_TRACE, "6530 Hyphen state error");
        return 2;
    }
}

int CTandem::EscSkipToCr(int ch)
{
    return ch == '\r' ? 2 : 1;
}

int CTandem::EscSkipOne(int)
{
    return 2;
}

// Collects text up to a carriage return but acts as soon as a digit follows its letter. n is the
// length before this byte, so with "G1" the '1' finds 'G' at n - 1 and switches to mode 'B'. Text
// beyond the buffer is dropped, and the sequence still lasts until the carriage return.
int CTandem::EscParameters(int ch)
{
    if (ch != '\r') {
        const size_t n = std::strlen(reinterpret_cast<char*>(m_achEsc));
        if (n + 1 < sizeof m_achEsc) {
            m_achEsc[n] = static_cast<uint8_t>(ch);
            m_achEsc[n + 1] = 0;
        }
        if (n >= 1 && m_achEsc[n - 1] == 'G' && (ch == '0' || ch == '1'))
            SwitchMode(ch == '1' ? 'B' : 'C');
        if (n >= 1 && m_achEsc[n - 1] == 'M' && (ch == '0' || ch == '1'))
            m_bFlagM = ch == '1';
        return 1;
    }
    return 0;
}

// Replies and block reads

void CTandem::SendSoh(const std::string& body, bool block)
{
    std::string reply(1, static_cast<char>(kSoh));
    reply += body;
    if (block) {
        reply += static_cast<char>(kEtx);
        // The check covers the body and ETX but not SOH, the same rule Process applies to messages
        // from the host.
        reply += static_cast<char>(Xor(body + static_cast<char>(kEtx)));
    } else {
        reply += '\r';
    }
    MemToHost(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int>(reply.size()));
}

// Sends the write page's data between "from" and "to" (exclusive) as one or more STX frames,
// passed on in a single MemToHost call. Frames carry a header byte that counts up from ' ' through
// '!' and '"', then the data, ETX and a check over everything after STX, as ProcessFrame expects
// of the host's frames.
void CTandem::BlockRead(int from, int to, bool all)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::BlockRead");
    from = std::max(from, 0);
    to = std::min(to, TANDEM_PAGE_CELLS);
    std::string frame = std::string(1, static_cast<char>(kStx)) + ' ';
    std::string out;
    char sequence = '!';
    const auto add = [&](const std::string& part) {
        // A field or row is not split: if it does not fit, the current frame is closed and the
        // whole part opens the next one. The limit is compared without the closing ETX and check
        // byte.
        if (frame.size() + part.size() > TANDEM_READ_FRAME_MAX) {
            frame += static_cast<char>(kEtx);
            frame += static_cast<char>(Xor(frame.substr(1)));
            out += frame;
            frame = std::string(1, static_cast<char>(kStx)) + sequence;
            ++sequence;
        }
        frame += part;
    };
    const uint8_t* attrs = m_abAttr[m_nWritePage];
    if (m_bProtectSubmode) {
        for (int p = from; p < to; ++p) {
            const uint8_t a = attrs[p];
            if (!(a & 0x80))
                continue;
            // Unless everything is asked for, only fields that are unprotected and marked 0x40 are
            // sent.
            if (!all && ((a & 0x20) || !(a & 0x40)))
                continue;
            // The address sent is that of the first data cell. A field start at cell 169 gives
            // 170, so with 80 columns the bytes after DC1 are 34 and 42. An empty field still
            // sends its address.
            const int first = p + 1;
            std::string part;
            part += static_cast<char>(kDc1);
            part += static_cast<char>(first / LINE_LEN + 32);
            part += static_cast<char>(first % LINE_LEN + 32);
            std::string text;
            // The text runs to the next field start even beyond "to", so a field that begins
            // inside the range is sent whole.
            for (int q = first; q < TANDEM_PAGE_CELLS && !(attrs[q] & 0x80); ++q)
                text += static_cast<char>(ReadCell(m_nWritePage, q) & 0xFF);
            const size_t end = text.find_last_not_of(' ');
            text.resize(end == std::string::npos ? 0 : end + 1);
            add(part + text);
        }
    } else {
        for (int rowStart = from - from % LINE_LEN; rowStart < to; rowStart += LINE_LEN) {
            std::string text;
            for (int q = std::max(rowStart, from); q < std::min(rowStart + LINE_LEN, to); ++q) {
                const char c = static_cast<char>(ReadCell(m_nWritePage, q) & 0xFF);
                text += static_cast<unsigned char>(c) < '!' ? ' ' : c;
            }
            const size_t end = text.find_last_not_of(' ');
            text.resize(end == std::string::npos ? 0 : end + 1);
            // A blank row still sends its carriage return, so the host can count rows.
            add(text + '\r');
        }
    }
    frame += static_cast<char>(kEtx);
    frame += static_cast<char>(Xor(frame.substr(1)));
    out += frame;
    KVN_LOG(LOG_STATE, "Block read of %d bytes", static_cast<int>(out.size()));
    MemToHost(reinterpret_cast<const uint8_t*>(out.data()), static_cast<int>(out.size()));
}

// Searches from the cell after "from" to the page's end, then from the top up to and including
// "from", so a lone field finds itself again. Returns the first data cell, one past the start and
// held to the page's last cell, or -1 without an unprotected field.
int CTandem::NextUnprotectedField(int from) const
{
    const uint8_t* attrs = m_abAttr[m_nWritePage];
    for (int p = std::max(from + 1, 0); p < TANDEM_PAGE_CELLS; ++p)
        if ((attrs[p] & 0x80) && !(attrs[p] & 0x20))
            return std::min(p + 1, TANDEM_PAGE_CELLS - 1);
    for (int p = 0; p <= std::min(from, TANDEM_PAGE_CELLS - 1); ++p)
        if ((attrs[p] & 0x80) && !(attrs[p] & 0x20))
            return std::min(p + 1, TANDEM_PAGE_CELLS - 1);
    return -1;
}

int CTandem::PreviousUnprotectedField(int from) const
{
    const uint8_t* attrs = m_abAttr[m_nWritePage];
    // Starts two cells back so that a cursor on a field's first data cell skips its own field.
    // With starts at 10 and 30, cell 31 leads to 11, while cell 33 leads to 31. The search does
    // not wrap.
    for (int p = std::min(from - 2, TANDEM_PAGE_CELLS - 1); p >= 0; --p)
        if ((attrs[p] & 0x80) && !(attrs[p] & 0x20))
            return p + 1;
    return -1;
}

int CTandem::FirstUnprotectedField() const
{
    // Starting from -1 makes the search begin at cell 0 and leaves its wrap-around part empty.
    return NextUnprotectedField(-1);
}

int CTandem::LastUnprotectedField() const
{
    const uint8_t* attrs = m_abAttr[m_nWritePage];
    for (int p = TANDEM_PAGE_CELLS - 1; p >= 0; --p)
        if ((attrs[p] & 0x80) && !(attrs[p] & 0x20))
            return std::min(p + 1, TANDEM_PAGE_CELLS - 1);
    return -1;
}
