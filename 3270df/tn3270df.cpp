/*
 * Holds the life cycle of the 3270 display station, its code page set-up, the entry point for host
 * records, the sending of inbound messages and the trace dumps. Init needs m_pEmul to be set; it
 * sizes and empties the presentation space, then builds the order and translation tables. Process
 * checks the record's place in the session's receive buffer, points the stream members at it, lets
 * ProcessStream read it and copies the cursor back to the session. SendOutput goes the other way,
 * passing m_output with one secrecy mask to both the trace and MemToHost.
 */
#include "3270df/tn3270df.h"

#include "3270df/tn3270_codepage.h"
#include "emul2/emul_services.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace kvn::tn3270;

namespace {

// The ten orders of the 3270 data stream; every other byte is data.
constexpr uint8_t kOrders[] = {0x05, 0x08, 0x11, 0x12, 0x13, 0x1D, 0x28, 0x29, 0x2C, 0x3C};
constexpr int kDataStreamLogBytes = 8;
constexpr int kTraceLineBytes = 16;

} // namespace

CTN3270DF::CTN3270DF() : m_arrHostMessage(kHostMessageEntries, 0)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::CTN3270DF");
    // The name fills 9 of the 16 bytes; the zeros from memset end the string.
    std::memset(m_chEyeCatcherTN3270, 0, sizeof m_chEyeCatcherTN3270);
    std::memcpy(m_chEyeCatcherTN3270, "CTN3270DF", 9);
    KVN_LOG(LOG_STATE, "CTN3270DF HostMessage[] size: %d", static_cast<int>(m_arrHostMessage.size()));
}

// The pointer is cleared only while it still equals this object's buffer, so a buffer lent by
// another object is left in place.
CTN3270DF::~CTN3270DF()
{
    // The session must not keep the attribute buffer it was lent.
    if (m_pEmul && m_pEmul->m_pAttrBuffer == m_attrbuff.get())
        m_pEmul->m_pAttrBuffer = nullptr;
}

bool CTN3270DF::Init(const char* readyText)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Init");
    m_pEmul->m_iCursor = 0;
    m_pEmul->m_bAutoLineFeed = 0;
    if (CEmulTn3270Fields* tn = m_pEmul->m_pTn3270) {
        tn->m_nTn3270eMode = kTn3270eMode;
        tn->m_iCurrentState = kStartState;
    }
    // One session row is kept out of the presentation space for the status row: 25 rows by 80
    // columns give 24 x 80 = 1920 positions. The lower bound of 1 covers a session with no size
    // yet, and kMaxPositions caps the product at what the buffers hold.
    m_nSysRows = std::max(1, m_pEmul->m_nRowCount - 1);
    m_nSysCols = std::max(1, m_pEmul->m_nColCount);
    m_buffsize = std::min(m_nSysRows * m_nSysCols, kMaxPositions);
    CEmul2::Init(readyText);
    // A new connection starts from an empty presentation space.
    ClearBuffers();
    // Nothing drawn before the new start may be relied on, so the first write has to draw the
    // whole screen.
    m_bDrawAll = true;
    m_output.Clear();
    m_dwFlags &= ~kFlagFormatted;
    // Keeps the character set from the current character attributes and resets the rest to 0.
    m_dwCharAttr = ExtSet(0, kExtCharSet, ExtGet(m_dwCharAttr, kExtCharSet));
    m_iBufferAddress = 0;
    m_iFieldAttrPos = 0;
    InitTables();
    InitCodePage(m_nEbcdicCodePage, m_nCodePage);
    return true;
}

// An order's entry holds the order itself and all others hold 0, so a non-zero entry means
// "order": entry 0x11 is 0x11, entry 0xC1 is 0. This works because 0x00 is not an order.
void CTN3270DF::InitTables()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::InitTables");
    KVN_LOG(LOG_TRACE, "Initializing TN3270E Order table");
    std::memset(m_abOrderTable, 0, sizeof m_abOrderTable);
    for (uint8_t order : kOrders)
        m_abOrderTable[order] = order;
}

void CTN3270DF::InitCodePage(int ebcdicPage, int machinePage)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::InitCodePage");
    KVN_LOG(LOG_TRACE, "TN3270E EBCDIC code page .... %d", ebcdicPage);
    KVN_LOG(LOG_TRACE, "TN3270E ACP code page ....... %d", machinePage);
    CodePageResult result = BuildTranslationTables(ebcdicPage, machinePage, m_abEbcdicToAcp, m_abAcpToEbcdic);
    // An unsupported page is only logged; Init still returns true.
    if (result == CodePageResult::UnsupportedEbcdic)
        KVN_LOG(LOG_ERROR, "Unsupported or invalid QEL EBCDIC code page: %d", ebcdicPage);
}

// Goes through ConvertGraphic with the given machine page, not through the m_abEbcdicToAcp table.
uint8_t CTN3270DF::ConvertGraphicsEscape(uint8_t byte, int machinePage) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ConvertGraphicsEscape");
    uint8_t out = ConvertGraphic(byte, machinePage);
    KVN_LOG(LOG_STATE, "ACP Code Page: %d  InputChar: 0x%x  OutputChar: 0x%x", machinePage, byte, out);
    return out;
}

// Gives the same result as ConvertGraphicsEscape; only the name in the trace differs.
uint8_t CTN3270DF::ConvertAp(uint8_t byte, int machinePage) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ConvertAp");
    uint8_t out = ConvertGraphic(byte, machinePage);
    KVN_LOG(LOG_STATE, "ACP Code Page: %d  InputChar: 0x%x  OutputChar: 0x%x", machinePage, byte, out);
    return out;
}

void CTN3270DF::setAltScreenSize(bool useDefault)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::setAltScreenSize");
    const CEmulTn3270Fields* tn = m_pEmul ? m_pEmul->m_pTn3270 : nullptr;
    // Without the session's record fields the type stays an empty string. Otherwise the copy is
    // cut to leave room for the terminator.
    std::memset(m_szTermType, 0, sizeof m_szTermType);
    if (tn)
        std::snprintf(m_szTermType, sizeof m_szTermType, "%.*s", static_cast<int>(sizeof m_szTermType - 1),
                      tn->m_chTermType);
    SetScreenSize(m_szTermType, useDefault);
    KVN_LOG(LOG_TRACE, ":: termtype:%s m_buffsize:%d sysrows:%d syscols:%d", m_szTermType, m_buffsize,
            m_nSysRows, m_nSysCols);
}

uint16_t CTN3270DF::GetDefaultColor(uint8_t attribute) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::GetDefaultColor");
    // Protected counts 4, intensified 2 and detectable 1. A protected, intensified field gives 4 +
    // 2 = 6 and so colour 7; an unprotected, intensified one gives 2 and colour 4. Intensified
    // with detectable (3 or 7) is the non-display combination and falls to the default case.
    int index = ((attribute & kFaProtected) ? 4 : 0) + ((attribute & kFaIntensified) ? 2 : 0) +
                ((attribute & kFaDetectable) ? 1 : 0);
    uint16_t color = 0;
    switch (index) {
    case 0:
    case 1: color = static_cast<uint16_t>(m_pEmul->m_wDefaultAttr); break;
    case 2: color = 4; break;
    case 4:
    case 5: color = 3; break;
    case 6: color = 7; break;
    default: color = 0; break; // non-display
    }
    KVN_LOG(LOG_STATE, "uAttr: 0x%x   uiAttrIndex: 0x%x   wAcpColor: 0x%x", attribute, index, color);
    return color;
}

int CTN3270DF::Process()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Process");
    CEmulTn3270Fields* tn = m_pEmul->m_pTn3270;
    if (!tn) {
        KVN_LOG(LOG_ERROR, "TN3270 record without the session's record fields");
        return 0;
    }
    const int start = tn->iResume;
    const int length = tn->m_nRecordLen;
    // start is checked first and length is compared with the room left, because start + length
    // could overflow an int for bad values. A length of 0 passes and gives an empty record.
    if (start < 0 || length < 0 || start > EMUL_RECV_BUFFER_MAX || length > EMUL_RECV_BUFFER_MAX - start) {
        KVN_LOG(LOG_ERROR, "TN3270 record outside the receive buffer: offset %d length %d", start, length);
        return 0;
    }
    m_pStream = tn->m_achRecvBuffer;
    m_iStreamPos = start;
    m_iStreamEnd = start + length;
    if (trace.Enabled(LOG_STATE)) {
        // Two digits for each of at most 8 bytes, plus the terminator. Each snprintf writes its
        // own terminator, which the next one overwrites.
        char hex[kDataStreamLogBytes * 2 + 1] = {};
        for (int i = 0; i < std::min(length, kDataStreamLogBytes); ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", m_pStream[start + i]);
        trace.Log(__LINE__, LOG_STATE, "DataStream Input: szBuffer %s offset- first: %d last+1: %d", hex,
                  m_iStreamPos, m_iStreamEnd);
    }
    int flags = ProcessStream();
    // The session keeps its own cursor, so it is brought up to date after the whole record has
    // been read.
    m_pEmul->m_iCursor = m_iLoc;
    return flags;
}

// False also means there was nothing to send, which is not logged.
bool CTN3270DF::SendOutput()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::SendOutput");
    if (m_output.Overflowed()) {
        KVN_LOG(LOG_ERROR, "Inbound 3270 message longer than %zu bytes: not sent", CTn3270Output::kCapacity);
        // Dropped here so that the rejected message does not stay in the buffer.
        m_output.Clear();
        return false;
    }
    if (m_output.Size() == 0)
        return false;
    const int length = static_cast<int>(m_output.Size());
    // A null mask means nothing is hidden. With secrets, the same mask goes to the trace and to
    // MemToHost, so both hide the same bytes.
    const uint8_t* mask = m_output.HasSecret() ? m_output.Mask() : nullptr;
    IOTrace("SEND", m_output.Data(), length, mask);
    MemToHost(m_output.Data(), length, mask);
    return true;
}

std::string CTN3270DF::FormatIOTraceLine(unsigned offset, const uint8_t* bytes, int count,
                                         const uint8_t (&ebcdicToAcp)[256], const uint8_t* mask)
{
    // Keeps the loop within the caller's bytes and the two 16-character views.
    count = std::clamp(count, 0, kTraceLineBytes);
    char text[128];
    int n = std::snprintf(text, sizeof text, "%6u\t", offset);
    std::string line(text, static_cast<size_t>(n));
    char ebcdicView[kTraceLineBytes + 1] = {};
    char rawView[kTraceLineBytes + 1] = {};
    // Runs over all 16 columns even for a short block, so that the character views start in the
    // same column on every line.
    for (int i = 0; i < kTraceLineBytes; ++i) {
        if (i > 0 && i % 4 == 0)
            line += ' ';
        if (i >= count) {
            line += "  ";
            continue;
        }
        const uint8_t b = bytes[i];
        if (mask && mask[i]) {
            line += "**";
            ebcdicView[i] = '*';
            rawView[i] = '*';
            continue;
        }
        std::snprintf(text, sizeof text, "%-2.2x", b);
        line += text;
        const uint8_t shown = ebcdicToAcp[b];
        // Control codes, the EBCDIC blank 0x40 and bytes without a translation show as a dot. A
        // zero must not get into either view, since it would end the string early.
        ebcdicView[i] = (b < 0x41 || shown == 0) ? '.' : static_cast<char>(shown);
        rawView[i] = b < 0x21 ? '.' : static_cast<char>(b);
    }
    // A view of fewer than 16 characters is padded on the left, so a short last line ends flush
    // with the others.
    std::snprintf(text, sizeof text, "    * %16.16s *", ebcdicView);
    line += text;
    std::snprintf(text, sizeof text, "   * %16.16s *", rawView);
    line += text;
    return line;
}

void CTN3270DF::IOTrace(const char* name, const uint8_t* data, int length, const uint8_t* mask)
{
    KVN_TRACE(TRACE_MASK_HOST, name ? name : "IOTrace");
    if (!trace.Enabled(LOG_TRACE) || !data || length <= 0)
        return;
    // A block of 35 bytes gives lines at offsets 0, 16 and 32, the last with 3 bytes. The mask
    // moves along with the data, so each line sees the mask bytes of its own part.
    for (int offset = 0; offset < length; offset += kTraceLineBytes) {
        int count = std::min(kTraceLineBytes, length - offset);
        std::string line = FormatIOTraceLine(static_cast<unsigned>(offset), data + offset, count, m_abEbcdicToAcp,
                                             mask ? mask + offset : nullptr);
        // The text goes through "%s" because the dumped characters may include a percent sign.
        trace.Log(__LINE__, LOG_TRACE, "%s", line.c_str());
    }
}

void CTN3270DF::ScreenDump(const uint8_t* characters)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ScreenDump");
    if (!trace.Enabled(LOG_TRACE) || !characters)
        return;
    static const char kRuler[] =
        "....v....1....v....2....v....3....v....4....v....5....v....6....v....7....v....8";
    trace.Log(__LINE__, LOG_TRACE, "%s", kRuler);
    // The field in force at position 0 is the last one of the buffer.
    uint8_t field = 0;
    // Fields wrap round the end of the buffer, so the search runs backwards for the last
    // attribute. On a screen without fields it finds none and field stays 0.
    for (int p = m_buffsize - 1; p >= 0 && !field; --p)
        field = m_attrbuff[p];
    std::string row;
    for (int r = 0; r < m_nSysRows; ++r) {
        row.clear();
        for (int c = 0; c < m_nSysCols; ++c) {
            int p = r * m_nSysCols + c;
            // An attribute applies from its own position on and carries over into the following
            // rows. The bound matters because rows times columns can exceed m_buffsize when Init
            // has capped it.
            if (p < m_buffsize && m_attrbuff[p])
                field = m_attrbuff[p];
            // Hidden text, such as a password field, is written as blanks so that it does not
            // reach the log.
            bool hidden = (field & kFaDisplayMask) == kFaNonDisplay;
            uint8_t ch = p < m_buffsize && !hidden ? characters[p] : 0;
            row += ch ? static_cast<char>(ch) : ' ';
        }
        trace.Log(__LINE__, LOG_TRACE, "%s", row.c_str());
    }
    trace.Log(__LINE__, LOG_TRACE, "%s", kRuler);
}

// Reports the base class first, then this object, then its buffers one by one under the session's
// name. Without g_pEmulOs nothing is reported, not even the base class.
int CTN3270DF::ReportMemory(int marker)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ReportMemory");
    IEmulOs* os = g_pEmulOs;
    if (!os)
        return 0;
    CEmul2::ReportMemory(marker);
    const std::string name = m_pEmul->m_strSessionName + " CTN3270DF";
    os->ReportMemory(name.c_str(), marker, this, sizeof *this);
    const struct {
        const char* label;
        const void* block;
        size_t size;
    } blocks[] = {
        {" HostMessage Area", m_arrHostMessage.data(), m_arrHostMessage.size() * sizeof(uint32_t)},
        {" m_charbuff", m_charbuff.get(), kMaxPositions},
        {" m_attrbuff", m_attrbuff.get(), kMaxPositions},
        {" m_eab", m_eab.get(), kMaxPositions * sizeof(uint32_t)},
        {" m_sab", m_sab.get(), kMaxPositions * sizeof(uint32_t)},
        {" m_output", m_output.Data(), CTn3270Output::kCapacity},
    };
    // The joined name is a temporary that lives until the call returns.
    for (const auto& b : blocks)
        os->ReportMemory((name + b.label).c_str(), marker, b.block, b.size);
    return 0;
}
