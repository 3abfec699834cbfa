/*
 * Draws host text into the session's cell array, sends keyboard data to the device and journals
 * traffic. Each 32-bit cell has the attribute in its high half and the character in its low half.
 * Init needs m_pEmul set; it starts m_iLoc at the session cursor, and the text methods then
 * advance m_iLoc, with PutText scrolling when it passes m_iScrollEnd. Outgoing text runs from
 * SendString or SendChar through MemToHost, which journals it before calling m_pfnDeviceWrite. The
 * cells, cursor and error text belong to the session, while the journal file is closed here.
 */
#include "emul2/emul2.h"

#include "emul2/emul_services.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Both pointers may stay null: Init then skips the profile settings, and ReadLocale falls back to
// the fixed defaults below.
IEmulProfile* g_pEmulProfile = nullptr;
IEmulOs* g_pEmulOs = nullptr;

void IEmulOs::Pause(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Values used when no operating-system services object has been given.
constexpr int kDefaultOemCodePage = 437;
constexpr int kDefaultAnsiCodePage = 1252;
constexpr uint32_t kDefaultLocale = 0x0409;
constexpr size_t kTypeNameMax = 71;
constexpr size_t kStatusTextMax = 50;
constexpr int kTypeNameEndFromRight = 10; // the type name ends in status column 70

// A blank with the attribute, as SetCell (i, ' ', attribute) writes it.
uint32_t BlankCell(int attribute)
{
    // Attribute 7 gives 0x00070020.
    return (static_cast<uint32_t>(attribute) << 16) | ' ';
}

// 'A' gives 0x0041 and byte 0xE9 gives 0xFFE9. The cast through signed char makes this the same
// whether plain char is signed or not, and the final 16-bit cast keeps sign bits out of the
// attribute half.
uint32_t CharHalf(char ch)
{
    // The character half is the byte sign-extended to 16 bits.
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(ch)));
}

// Copies at most 255 characters; the zero fill beforehand guarantees the terminator when the text
// is longer.
void CopyName(char (&out)[256], const std::string& text)
{
    std::memset(out, 0, sizeof out);
    std::strncpy(out, text.c_str(), sizeof out - 1);
}

} // namespace

CEmul2::CEmul2()
{
    std::memset(m_chEyeCatcherEmul2, 0, sizeof m_chEyeCatcherEmul2);
    std::memcpy(m_chEyeCatcherEmul2, "CEMUL2", 6);
    std::memset(m_achKeys, 0, sizeof m_achKeys);
}

CEmul2::~CEmul2()
{
    if (m_fileJournal)
        std::fclose(m_fileJournal);
}

bool CEmul2::Init(const char* readyText)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2::Init");
    const std::string& name = m_pEmul->m_strSessionName;
    m_iLoc = m_pEmul->m_iCursor;
    if (g_pEmulProfile) {
        m_nFKMap = g_pEmulProfile->FindVKSessionFKMapEntry(name);
        m_nEbcdicCodePage = g_pEmulProfile->DefaultEbcdicCodePage();
        // A session entry overrides the default code page only when it is positive.
        int page = g_pEmulProfile->FindTN3270SessionEbcdicCodePageEntry(name);
        if (page > 0)
            m_nEbcdicCodePage = page;
        uint8_t bind = g_pEmulProfile->DefaultBindImageFeature();
        // A session entry inverts the default rather than giving a value: default 1 with an entry
        // becomes 0, default 0 becomes 1.
        if (g_pEmulProfile->FindTN3270SessionBindImageFeatureEntry(name))
            bind = bind ? 0 : 1;
        m_pEmul->m_bBindImageFeature = bind;
        if (g_pEmulProfile->JournalEnabled(name))
            m_bJournal = 1;
    }
    ReadLocale();
    if (trace.Enabled(LOG_TRACE)) {
        KVN_LOG(LOG_TRACE, "Using OEM Code Page ...........  %d", m_nOemCodePage);
        KVN_LOG(LOG_TRACE, "Using ANSI Code Page ..........  %d", m_nAnsiCodePage);
        KVN_LOG(LOG_TRACE, "Using EBCDIC Code Page ........  %d", m_nEbcdicCodePage);
        KVN_LOG(LOG_TRACE, "Using System Default Locale ...  %x", m_lcidSystem);
        KVN_LOG(LOG_TRACE, "Using User Default Locale .....  %x", m_lcidUser);
        KVN_LOG(LOG_TRACE, "Using Current Input Locale ....  %x", m_lcidInput);
        KVN_LOG(LOG_TRACE, "Using ISO Language ............  %s", m_szLanguage);
        KVN_LOG(LOG_TRACE, "Using ISO Country .............  %s", m_szCountry);
    }
    if (readyText) {
        PutText(readyText, true);
        // Null text writes nothing but still moves to the start of the next row, so later output
        // begins below the ready text.
        PutText(nullptr, true);
        if (*readyText && trace.Enabled(LOG_STATE))
            KVN_LOG(LOG_STATE, "SetText succeeded with string: %s", kvn::EscapeForLog(readyText).c_str());
    }
    // The cursor is copied back only after the ready text, because PutText moves m_iLoc and not
    // the session cursor.
    m_pEmul->m_iCursor = m_iLoc;
    if (m_pEmul->m_pfnMakeStatusLine)
        m_pEmul->m_pfnMakeStatusLine(m_pEmul, EMUL_STATUS_LINE_ATTR);
    if (m_bJournal)
        OpenJournal();
    else
        KVN_LOG(LOG_STATE, "Journalling not enabled for session: %s", name.c_str());
    return true;
}

void CEmul2::ReadLocale()
{
    IEmulOs* os = g_pEmulOs;
    CopyName(m_szLanguage, os ? os->LanguageName() : "English");
    CopyName(m_szCountry, os ? os->CountryName() : "United States");
    m_lcidUser = static_cast<int>(os ? os->UserDefaultLocale() : kDefaultLocale);
    m_lcidInput = static_cast<int>(os ? os->CurrentInputLocale() : kDefaultLocale);
    m_lcidSystem = static_cast<int>(os ? os->SystemDefaultLocale() : kDefaultLocale);
    m_nOemCodePage = os ? os->OemCodePage() : kDefaultOemCodePage;
    m_nAnsiCodePage = os ? os->AnsiCodePage() : kDefaultAnsiCodePage;
    m_nCodePage = m_nOemCodePage;
}

// Replaces everything but ASCII letters, digits, '-' and '_', so a session name cannot add a
// folder to the path: "host/1" gives "Journal_host_1.jrn". An empty name gives
// "Journal_session.jrn".
std::string CEmul2::JournalFileName(const std::string& sessionName)
{
    std::string safe = sessionName.empty() ? std::string("session") : sessionName;
    for (char& c : safe) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok)
            c = '_';
    }
    return "Journal_" + safe + ".jrn";
}

void CEmul2::OpenJournal()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2::OpenJournal");
    const std::string& name = m_pEmul->m_strSessionName;
    std::string folder = g_pEmulOs ? g_pEmulOs->LogsFolder() : std::string();
    std::string path = folder.empty() ? std::string("./") : folder + '/';
    path += JournalFileName(name);
    KVN_LOG(LOG_STATE, "Opening journal file %s for session: %s", path.c_str(), name.c_str());
    if (m_fileJournal) {
        std::fclose(m_fileJournal);
        m_fileJournal = nullptr;
    }
    // The journal holds typed keys: readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode passed to open applies only to a file it creates, so fchmod also narrows one that
    // already existed. If that fails, no stream is made and nothing is journalled.
    if (fd >= 0 && ::fchmod(fd, 0600) == 0)
        m_fileJournal = ::fdopen(fd, "wb");
    if (!m_fileJournal) {
        // Saved first because close may overwrite errno. The descriptor is closed by hand here
        // since no stream took ownership of it.
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        KVN_LOG(LOG_ERROR, "The following CEmul2 journal exception occurred: %s", std::strerror(err));
    }
}

int CEmul2::Keyput(int, int)
{
    return 0;
}

int CEmul2::MouseClick(int, int)
{
    return 0;
}

// Right-aligns the name in the status row, keeping the last 71 characters of a longer one.
void CEmul2::SetType(const char* name)
{
    std::string_view text = name ? name : "";
    if (text.size() > kTypeNameMax)
        text = text.substr(text.size() - kTypeNameMax);
    // The last character always lands on cell m_nCells - 10. Five characters start at m_nCells -
    // 14; the full 71 start at m_nCells - 80.
    int start = m_pEmul->m_nCells - kTypeNameEndFromRight - static_cast<int>(text.size()) + 1;
    for (size_t i = 0; i < text.size(); ++i)
        SetCell(start + static_cast<int>(i), static_cast<int>(CharHalf(text[i])), EMUL_STATUS_ATTR);
}

void CEmul2::SetVtType(int)
{
}

int CEmul2::Process()
{
    return 0;
}

int CEmul2::ReportMemory(int marker)
{
    if (g_pEmulOs) {
        std::string name = m_pEmul->m_strSessionName + " CEmul2";
        g_pEmulOs->ReportMemory(name.c_str(), marker, this, sizeof(CEmul2));
    }
    return 0;
}

// Changes the character and keeps the cell's attribute: 'B' over 0x00070041 gives 0x00070042.
// SetCell replaces both halves.
void CEmul2::SetCellChar(int index, char ch)
{
    // The cell array is the session's; an index outside it is dropped rather
    // than written past the end.
    if (index < 0 || static_cast<size_t>(index) >= m_pEmul->m_arrCells.size())
        return;
    uint32_t& cell = m_pEmul->m_arrCells[static_cast<size_t>(index)];
    cell = (cell & 0xFFFF0000u) | CharHalf(ch);
}

void CEmul2::SetCell(int index, int ch, int attribute)
{
    if (index < 0 || static_cast<size_t>(index) >= m_pEmul->m_arrCells.size())
        return;
    m_pEmul->m_arrCells[static_cast<size_t>(index)] =
        (static_cast<uint32_t>(attribute) << 16) | (static_cast<uint32_t>(ch) & 0xFFFFu);
}

// Writes from m_iLoc, wrapping from row to row. The scroll check follows each step, so after a
// scroll m_iLoc is back at the start of the region's last row. Null or empty text can still
// advance a row.
void CEmul2::PutText(const char* text, bool fromNextLine)
{
    if (fromNextLine) {
        // With 80-cell rows, position 85 goes to 160; position 80, already at a row start, goes to
        // 160 as well.
        m_iLoc = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
        if (m_iLoc > m_iScrollEnd)
            ScrollUp(0);
    }
    for (const char* p = text; p && *p; ++p) {
        SetCellChar(m_iLoc, *p);
        ++m_iLoc;
        if (m_iLoc > m_iScrollEnd)
            ScrollUp(0);
    }
}

// Stores the character on screen and in cLastLine, returning true when that line is full. Unlike
// PutText it never scrolls, so m_iLoc can pass m_iScrollEnd and the caller has to deal with it.
bool CEmul2::PutChar(char ch)
{
    SetCellChar(m_iLoc, ch);
    ++m_iLoc;
    if (m_iLineCol < 0 || m_iLineCol >= LINE_LEN)
        m_iLineCol = 0;
    m_pEmul->fe.cLastLine[m_iLineCol] = ch;
    ++m_iLineCol;
    // After the last column the terminator goes to index LINE_LEN, so cLastLine needs LINE_LEN + 1
    // bytes.
    m_pEmul->fe.cLastLine[m_iLineCol] = '\0';
    if (m_iLineCol >= LINE_LEN) {
        m_iLineCol = 0;
        return true;
    }
    return false;
}

// Returns true when automatic line feed also moved m_iLoc down a row. No scroll happens here, and
// m_iLineCol is left as it was.
bool CEmul2::CarriageReturn()
{
    m_iLoc -= m_iLoc % LINE_LEN;
    if (m_pEmul->m_bAutoLineFeed) {
        m_iLoc += LINE_LEN;
        return true;
    }
    return false;
}

void CEmul2::NewLine()
{
    m_iLineCol = 0;
    if (m_pfnNewLine)
        m_pfnNewLine(m_pEmul, 0, 0);
}

// Blanks the cells before the status row, limited to the array's size. The status row and m_iLoc
// stay unchanged.
void CEmul2::ClearScreen()
{
    auto& arr = m_pEmul->m_arrCells;
    const int end = std::min(StatusRowStart(), static_cast<int>(arr.size()));
    if (end > 0)
        std::fill_n(arr.begin(), end, BlankCell(m_pEmul->m_wDefaultAttr));
}

void CEmul2::ScrollUp(int attribute)
{
    int b = m_iScrollBegin;
    int e = m_iScrollEnd;
    int cells = static_cast<int>(m_pEmul->m_arrCells.size());
    // m_iScrollEnd is inclusive, hence the - 1: with 80-cell rows, 0 to 159 is the smallest region
    // that scrolls. On this return m_iLoc is unchanged too.
    if (b < 0 || e >= cells || e - b < 2 * LINE_LEN - 1)
        return; // no region of two whole rows inside the cells: nothing to scroll
    // One move of the region's rows below its first, then the blank row.
    uint32_t* arr = m_pEmul->m_arrCells.data();
    std::copy(arr + b + LINE_LEN, arr + e + 1, arr + b);
    std::fill(arr + e - LINE_LEN + 1, arr + e + 1, BlankCell(DefaultAttr(attribute)));
    m_iLoc = e - LINE_LEN + 1;
}

void CEmul2::ScrollDown(int attribute)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2::ScrollDown");
    int b = m_iScrollBegin;
    int e = m_iScrollEnd;
    KVN_LOG(LOG_STATE, "ScrollEnd %d, ScrollBegin %d, LINE_LEN %d, iLoc %d", e, b, LINE_LEN, m_iLoc);
    int cells = static_cast<int>(m_pEmul->m_arrCells.size());
    if (b < 0 || e >= cells || e - b < 2 * LINE_LEN - 1)
        return;
    uint32_t* arr = m_pEmul->m_arrCells.data();
    // Source and target overlap with the target higher, so the copy runs from the end; a forward
    // copy would overwrite rows before they were moved.
    std::copy_backward(arr + b, arr + e - LINE_LEN + 1, arr + e + 1);
    std::fill(arr + b, arr + b + LINE_LEN, BlankCell(DefaultAttr(attribute)));
    m_iLoc = b;
}

// Text starts in column 1, after a leading blank. Longer text keeps its last 50 characters, and
// null just blanks the field.
void CEmul2::SetStatus(const char* text)
{
    int row = StatusRowStart();
    for (int col = 0; col < static_cast<int>(kStatusTextMax); ++col)
        SetCell(row + col, ' ', EMUL_STATUS_ATTR);
    std::string_view s = text ? text : "";
    if (s.size() > kStatusTextMax)
        s = s.substr(s.size() - kStatusTextMax);
    for (size_t i = 0; i < s.size(); ++i)
        SetCell(row + 1 + static_cast<int>(i), static_cast<int>(CharHalf(s[i])), EMUL_STATUS_ATTR);
}

// Null sends nothing and only empties m_achKeys. The length comes from strlen, so data containing
// zero bytes must go through MemToHost directly.
void CEmul2::SendString(const char* text)
{
    if (!text) {
        m_achKeys[0] = '\0';
        return;
    }
    MemToHost(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

void CEmul2::SendChar(char ch)
{
    char text[2] = {ch, '\0'};
    SendString(text);
}

// Journals before writing, so the record exists even if the write fails. Nonzero mask bytes hide
// the matching data in the journal only; the device gets the real bytes.
void CEmul2::MemToHost(const uint8_t* bytes, int length, const uint8_t* journalMask)
{
    if (length <= 0)
        return;
    if (m_bJournal)
        Journal('S', bytes, length, journalMask);
    if (m_pfnDeviceWrite)
        m_pfnDeviceWrite(m_pEmul, bytes, length);
}

// Bytes 41 20 0D of kind 'S' give "Send 3 bytes\r A 20 0D\r". A blank is written as hex because
// blanks separate the items, and a masked byte becomes "**", which hides its value but not its
// position.
std::string CEmul2::FormatJournalRecord(char kind, const uint8_t* bytes, int length, const uint8_t* mask)
{
    const char* name = "Unknown";
    switch (kind) {
    case 'E': name = "Error"; break;
    case 'R': name = "Receive"; break;
    case 'S': name = "Send"; break;
    case 'T': name = "Text"; break;
    default: break;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%s %i bytes\r", name, length);
    std::string record = head;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < length; ++i) {
        uint8_t b = bytes[i];
        record += ' ';
        if (mask && mask[i]) {
            record += "**";
        } else if (b >= 0x21 && b <= 0x7E) {
            record += static_cast<char>(b);
        } else {
            record += kHex[b >> 4];
            record += kHex[b & 0x0F];
        }
    }
    record += '\r';
    return record;
}

void CEmul2::Journal(char kind, const uint8_t* bytes, int length, const uint8_t* mask)
{
    // Records are dropped when the journal file could not be opened.
    if (!m_fileJournal || length < 0)
        return;
    std::string record = FormatJournalRecord(kind, bytes, length, mask);
    std::fwrite(record.data(), 1, record.size(), m_fileJournal);
    // Flushed after each record so that the file is current even if the process ends abruptly.
    std::fflush(m_fileJournal);
}

// Null counts as empty text and is still journalled, as a record of 0 bytes. The return value is
// constant, so callers can pass it straight on.
int CEmul2::Error(const char* text)
{
    m_pEmul->m_strErrorText = text ? text : "";
    if (m_bJournal)
        Journal('E', reinterpret_cast<const uint8_t*>(m_pEmul->m_strErrorText.data()),
                static_cast<int>(m_pEmul->m_strErrorText.size()));
    return EMUL_PROCESS_ERROR;
}

// Numbers below 100 end at cell m_nCells - 2: 7 fills just that cell, 12 starts one earlier. Three
// digits end at m_nCells - 3, so 123 starts at m_nCells - 5.
void CEmul2::SetRexxID(int number)
{
    std::string digits = std::to_string(number);
    int width = std::max(static_cast<int>(digits.size()), 2);
    int last = m_pEmul->m_nCells - width;
    int first = last - static_cast<int>(digits.size()) + 1;
    for (size_t i = 0; i < digits.size(); ++i)
        SetCell(first + static_cast<int>(i), digits[i], EMUL_STATUS_ATTR);
}

// Keys 0xE002 to 0xE008 give 2 to 8; any other key, 0xE001 and 0xE009 included, gives 1.
int CEmul2::KeyType(int key)
{
    if (key >= 0xE002 && key <= 0xE008)
        return key - 0xE000;
    return 1;
}
