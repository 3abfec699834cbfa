// The TN3270 session: construction and settings, client and script requests,
// the screen (status row, size changes, NVT text), writing to the host, and
// the host manager's starter of TN3270 sessions.
#include "host/telnet/emul_telnet3270.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "device/device_tcpip.h"
#include "emul2/emul2.h"
#include "host/emul_host_session.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

// Settings fix the terminal model, and from it the screen size: the model's rows plus one status
// row, which takes up the last cells of the cell array. Requests are filtered here and then handed
// to CEmulTelnet, while bytes for the host go through SendText, where one lock keeps writes whole.
// When the reader starts or ends a connection, ResetNegotiation puts the model's screen and the
// first negotiation state back. m_emulLock guards the cells, m_luLock the LU name and m_screenLock
// the list of bound clients. The methods that write cells take m_emulLock themselves, so callers
// here release it before calling them.
KVN_IMPLEMENT_THREAD_CLASS(CTN3270FromHostThread)

namespace {

constexpr uint32_t kBlankChar = 32;
constexpr int kStatusTypeColumn = 64;
constexpr int kStatusLuColumn = 30;
constexpr int kStatusLuWidth = 20;
constexpr int kStatusIndicatorColumn = 10;
// Longer NVT text is dropped whole, not cut.
constexpr int kNvtTextMax = 251;

// Packs a screen cell: the attribute goes above bit 16 and the character into the low byte. For
// example, 'A' with attribute 2 gives 0x00020041, and shifting a cell right by 16 gives the
// attribute back.
uint32_t Cell(uint8_t ch, int attribute)
{
    return (static_cast<uint32_t>(attribute) << 16) | ch;
}

struct ModelSize {
    int rows;
    int cols;
};

// The sizes leave out the status row, so callers add one row for the screen they allocate. An
// unknown model gets 24 by 80.
ModelSize SizeOfModel(int model)
{
    switch (model) {
    case 3: return {32, 80};
    case 4: return {43, 80};
    case 5: return {27, 132};
    default: return {24, 80};
    }
}

} // namespace

// The rows choose the model, and any value other than 32, 43 or 27 means model 2. For 43 rows the
// model is 4, the host sees 43 by 80, and the screen has 44 rows and 3520 cells. Init may still
// replace the model with the configured one.
CEmulTelnet3270::CEmulTelnet3270(const CEmulContext& context, int rows) : CEmulTelnet(context)
{
    std::strcpy(m_chEyeCatcher, "CEmulTelnet3270");
    m_nSessionKind = EMUL_KIND_TN3270;
    std::memset(m_chHostName, 0, sizeof m_chHostName);
    m_pTn3270 = &m_tn3270;
    // A static function, because the hook receives the session as an argument; MakeStatusRowFn
    // casts it back to this class.
    m_pfnMakeStatusLine = &CEmulTelnet3270::MakeStatusRowFn;
    m_tn3270.m_iCurrentState = 402;
    m_tn3270.m_nTn3270eMode = kRegimeTn3270e;
    switch (rows) {
    case 32: m_Model = 3; break;
    case 43: m_Model = 4; break;
    case 27: m_Model = 5; break;
    default: m_Model = 2; break;
    }
    const ModelSize size = SizeOfModel(m_Model);
    m_nAltRows = size.rows;
    m_nAltCols = size.cols;
    m_nCurRows = m_nAltRows + 1;
    m_nCurCols = m_nAltCols;
    m_nCellCount = m_nCurRows * m_nCurCols;
    m_nRowCount = m_nCurRows;
    m_nColCount = m_nCurCols;
    m_nCells = m_nCellCount;
    m_nHostRows = m_nAltRows;
}

CEmulTelnet3270::~CEmulTelnet3270()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::~CEmulTelnet3270");
    // The reader calls this class's overrides and uses its members, so it has to be stopped here,
    // before those members are destroyed.
    StopReader();
}

const CKvnThreadClass& CEmulTelnet3270::GetFromHostThreadClass()
{
    return CTN3270FromHostThread::ThreadClass();
}

// Reads at most max characters, so a name that fills its field without a terminator is not
// overrun, and escapes the result for the log.
std::string CEmulTelnet3270::LogName(const char* text, size_t max)
{
    return kvn::EscapeForLog(std::string(text, strnlen(text, max)));
}

// Applies the configuration on top of what the constructor set. The base goes first, and its
// failure ends the start before anything here is changed. The model is settled before the terminal
// type and screen size, since both are derived from it.
bool CEmulTelnet3270::Init(const CEmulSessionConfig& config)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::Init");
    if (!CEmul::Init(config))
        return false;
    m_chSessionName = config.m_strName.substr(0, 256);
    std::memset(m_chHostName, 0, sizeof m_chHostName);
    if (!config.m_strHostName.empty()) {
        std::strncpy(m_chHostName, config.m_strHostName.c_str(), kHostNameMax);
        // Ports outside 1 to 65535 fall back to the telnet default. Without a host name the port
        // stays 0.
        m_dwPort = config.m_nHostPort > 0 && config.m_nHostPort < 65536 ? static_cast<uint32_t>(config.m_nHostPort)
                                                                         : kTelnetDefaultPort;
    } else {
        m_dwPort = 0;
    }
    {
        // GetLUName and ShowLUName read the name under the same lock, so they can't see it half
        // copied.
        std::lock_guard lock(m_luLock);
        std::memset(m_chLUName, 0, sizeof m_chLUName);
        std::strncpy(m_chLUName, config.m_strLUName.c_str(), kLuNameMax);
        m_nLUNameLen = static_cast<int>(std::strlen(m_chLUName));
    }
    m_bGenericLUName = config.m_bGenericLU ? 1 : 0;
    m_b3270EnhancedDataStream = config.m_bExtendedDataStream ? 1 : 0;
    KVN_LOG(LOG_STATE,
            "%s m_chHostName %s m_chLUName %s m_dwPort %d m_bGenericLUName %d m_b3270EnhancedDataStream %d",
            kvn::EscapeForLog(m_chSessionName).c_str(), LogName(m_chHostName, kHostNameMax).c_str(),
            LogName(m_chLUName, kLuNameMax).c_str(), static_cast<int>(m_dwPort), m_bGenericLUName,
            m_b3270EnhancedDataStream);
    // A model of 0 or less means none is configured and keeps the constructor's. A positive one
    // outside 2 to 5, such as 7, becomes 2 with a warning.
    int model = config.m_nModel > 0 ? config.m_nModel : m_Model;
    if (model < 2 || model > 5) {
        KVN_LOG(LOG_WARNING, "m_Model %d is not known, setting mod 2 for: %s %s  %s %d", model,
                kvn::EscapeForLog(m_chSessionName).c_str(), LogName(m_chHostName, kHostNameMax).c_str(),
                LogName(m_chLUName, kLuNameMax).c_str(), static_cast<int>(m_dwPort));
        model = 2;
    }
    m_Model = model;
    const ModelSize size = SizeOfModel(m_Model);
    m_nAltRows = size.rows;
    m_nAltCols = size.cols;
    m_nHostRows = m_nAltRows;
    // Model 4 with the extended data stream gives "IBM-3278-4-E", and without it "IBM-3278-4". The
    // copy in m_tn3270 must hold the same text.
    std::snprintf(m_chTerminalType, sizeof m_chTerminalType, "IBM-3278-%d%s", m_Model,
                  m_b3270EnhancedDataStream ? "-E" : "");
    std::snprintf(m_tn3270.m_chTermType, sizeof m_tn3270.m_chTermType, "%s", m_chTerminalType);
    // Needed when the configured model differs from the constructor's: a session built with 24
    // rows has a 25 by 80 screen, and model 5 changes it to 28 by 132.
    if (m_nAltRows + 1 != m_nCurRows || m_nAltCols != m_nCurCols)
        SendChangeScreenSize(m_nAltRows + 1, m_nAltCols);
    m_nCellCount = (m_nAltRows + 1) * m_nAltCols;
    if (m_context.pLoader)
        if (const CEmulEntries* entries = m_context.pLoader->Entries(64))
            m_pfnIOTrace = entries->pfnIOTrace;
    CheckStatusLine();
    return true;
}

// ---------------------------------------------------------------------------
// Requests (to-host thread)

bool CEmulTelnet3270::TelnetOperation(CAcpBuf* message, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::TelnetOperation");
    return ClientTelnetOperation(message, kLuNameMax, hUser);
}

// Handles what differs for TN3270 and passes the rest to the base. A request that another thread
// has claimed or answered counts as done and returns true; it may already be freed, so it must not
// be read.
bool CEmulTelnet3270::CommonTelnetOperation(CTelnetInfo* request, int flag)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::CommonTelnetOperation");
    if (!request)
        return false;
    const std::optional<int> operation = UnclaimedOperation(request);
    if (!operation)
        return true;
    switch (*operation) {
    case TELNET_OP_CONNECT:
        // A TN3270 connection has no echo negotiation: the connect is
        // answered as soon as the connection stands.
        request->m_bEcho = 0;
        SetEchoOn(false);
        break;
    case TELNET_OP_ECHO_SET:
        // Not served: answered at once so that nobody waits on it.
        KVN_LOG(LOG_ERROR, "Undefined Telnet operation: %d", *operation);
        // Reading the operation did not claim the request. Only the one whose claim succeeds may
        // answer, which keeps it to a single answer.
        if (ClaimTelnetInfo(request))
            Answer(request, TELNET_RESULT_FAILED);
        return true;
    default: break;
    }
    return CEmulTelnet::CommonTelnetOperation(request, flag);
}

// While no protocol text is set yet, a nonzero configured session type is enough to report
// TN3270E. In other cases the reply is left as it came, and the request is still answered.
bool CEmulTelnet3270::GetProtocol(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::GetProtocol");
    const std::string text = GetProtocolText();
    if (text == "TN3270E" || (text.empty() && m_config.m_nSessionType != 0))
        request->m_strReply = "TN3270E";
    return PostTelnetResponse(request);
}

int CEmulTelnet3270::Send3270(const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::Send3270");
    KVN_LOG(LOG_TRACE, "Send3270 supported by CEmulTelnet3270");
    const int rc = Send3270Common(keys);
    // Here -1 is the success value: the whole string was sent. Any other result means that sending
    // stopped early.
    if (rc == -1)
        KVN_LOG(LOG_TRACE, "Send3270 completed sending string. rc: %d", rc);
    else
        KVN_LOG(LOG_TRACE, "Send3270 did not complete sending string. rc: %d", rc);
    return rc;
}

std::string CEmulTelnet3270::GetLUName() const
{
    std::lock_guard lock(m_luLock);
    return std::string(m_chLUName);
}

// This class's size is reported only while the eye-catcher still names it; the base's report
// follows in either case.
int CEmulTelnet3270::ReportMemory(int argument)
{
    if (std::strcmp(m_chEyeCatcher, "CEmulTelnet3270") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this),
                             sizeof(CEmulTelnet3270));
    return CEmulTelnet::ReportMemory(argument);
}

// ---------------------------------------------------------------------------
// Writing to the host

bool CEmulTelnet3270::SendText(const uint8_t* bytes, size_t length)
{
    // Held for the whole write, so that blocks sent by different threads do not mix on the
    // connection.
    std::lock_guard lock(m_writeLock);
    return CEmulTelnet::SendText(bytes, length);
}

// Unlike the base, this does not double 0xFF. The bytes must already be in telnet form when they
// get here.
void CEmulTelnet3270::DeviceWrite(const uint8_t* bytes, int length)
{
    if (bytes && length > 0)
        SendText(bytes, static_cast<size_t>(length));
}

void CEmulTelnet3270::IOTrace(const char* tag, const uint8_t* bytes, int length)
{
    if (m_pfnIOTrace && length > 0)
        m_pfnIOTrace(this, tag, bytes, length);
}

// Traces the bytes before writing them, so the trace shows a block even when the write fails. The
// result of the write is not passed on to the caller.
void CEmulTelnet3270::Send(const uint8_t* bytes, int length)
{
    if (length <= 0)
        return;
    IOTrace("SEND", bytes, length);
    Tn32ExtractTelnetCode("Sent", bytes, length);
    SendText(bytes, static_cast<size_t>(length));
}

void CEmulTelnet3270::Send(std::initializer_list<uint8_t> bytes)
{
    Send(bytes.begin(), static_cast<int>(bytes.size()));
}

// ---------------------------------------------------------------------------
// The reader's side

void CEmulTelnet3270::OnConnectionStart()
{
    // The screen is the model's again before the plug-in starts over.
    ResetNegotiation();
    CEmulTelnet::OnConnectionStart();
}

void CEmulTelnet3270::OnConnectionEnded()
{
    // The reverse of the order at the start: the base finishes with the old connection first, and
    // only then are the screen size and negotiation state reset.
    CEmulTelnet::OnConnectionEnded();
    ResetNegotiation();
}

// Runs at both the start and the end of a connection, so it must be harmless when repeated. The
// size is changed only if it differs from the model's, which spares the clients a needless screen
// size message.
void CEmulTelnet3270::ResetNegotiation()
{
    // A new connection starts with the model's screen and a new negotiation.
    if (m_nCurRows != m_nAltRows + 1 || m_nCurCols != m_nAltCols)
        SendChangeScreenSize(m_nAltRows + 1, m_nAltCols);
    m_tn3270.m_iCurrentState = 402;
    m_nPublishedState = 402;
    m_bNegotiating = true;
    m_bAppend = false;
    m_bWaitForInput = false;
    m_iStoreIndex = 0;
    m_cbMsg = 0;
    m_iEnd = 0;
    m_tn3270.iResume = 0;
    m_nNextNegLen = 0;
    std::memset(m_abPrevNeg, 0, sizeof m_abPrevNeg);
    SetRegime(kRegimeTn3270e);
    // Taken only now, because SendChangeScreenSize and SetRegime take this lock themselves.
    std::lock_guard emul(m_emulLock);
    m_wTn3270eSeqNum = 0;
}

// The regime is kept in three places, and changing it through here keeps them equal. Only the copy
// in m_tn3270 is written under m_emulLock.
void CEmulTelnet3270::SetRegime(int regime)
{
    m_iRegime = regime;
    m_nPublishedRegime = regime;
    std::lock_guard emul(m_emulLock);
    m_tn3270.m_nTn3270eMode = regime;
}

// ---------------------------------------------------------------------------
// Screen

void CEmulTelnet3270::MakeStatusRowFn(CEmulBase* session, int attribute)
{
    if (session)
        static_cast<CEmulTelnet3270*>(session)->MakeStatusRow(attribute);
}

// Blanks the last m_nColCount cells of the array, so text already in the row is lost and has to be
// written again. With 25 rows of 80 these are cells 1920 to 1999. An array shorter than one row is
// blanked from its start.
void CEmulTelnet3270::MakeStatusRow(int attribute)
{
    std::lock_guard emul(m_emulLock);
    const int cells = static_cast<int>(m_arrCells.size());
    for (int i = std::max(0, cells - m_nColCount); i < cells; ++i)
        m_arrCells[static_cast<size_t>(i)] = Cell(kBlankChar, attribute);
}

// Text that would pass the right edge is cut. The loop goes by length and not by a terminator, so
// text must hold that many characters. On a 25 by 80 screen, column 64 is cell 1984.
void CEmulTelnet3270::WriteStatusText(int column, const char* text, int length)
{
    std::lock_guard emul(m_emulLock);
    const int cells = static_cast<int>(m_arrCells.size());
    const int row = cells - m_nColCount;
    for (int i = 0; i < length && column + i < m_nColCount; ++i) {
        const int at = row + column + i;
        if (at >= 0 && at < cells)
            m_arrCells[static_cast<size_t>(at)] =
                Cell(static_cast<uint8_t>(text[i]), kTn3270StatusAttribute);
    }
}

// Ten characters are read whatever the text, so shorter texts must be padded by the caller; the
// padding also wipes the previous indicator.
void CEmulTelnet3270::SetIndicator(const char* text)
{
    WriteStatusText(kStatusIndicatorColumn, text, 10);
}

void CEmulTelnet3270::ShowLUName()
{
    char shown[kStatusLuWidth];
    // The field is filled with spaces first so that a short name wipes out a longer one shown
    // before. Names over 20 characters are cut on the screen only.
    std::memset(shown, ' ', sizeof shown);
    {
        std::lock_guard lock(m_luLock);
        std::memcpy(shown, m_chLUName, std::min<size_t>(std::strlen(m_chLUName), kStatusLuWidth));
    }
    WriteStatusText(kStatusLuColumn, shown, kStatusLuWidth);
}

// Makes the status row only when it isn't there, judged by the attribute of the row's first cell.
// Repeated calls therefore leave the row's text alone.
void CEmulTelnet3270::CheckStatusLine()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::CheckStatusLine");
    const int row = m_nCurRows - 1;
    bool made;
    {
        std::lock_guard emul(m_emulLock);
        const size_t first = static_cast<size_t>(row) * static_cast<size_t>(m_nColCount);
        made = first < m_arrCells.size() && (m_arrCells[first] >> 16) == kTn3270StatusAttribute;
    }
    if (made)
        return;
    KVN_LOG(LOG_STATE, "Setting status line on row: %d", row);
    MakeStatusRow(kTn3270StatusAttribute);
    WriteStatusText(kStatusTypeColumn, "TN3270E ", 8);
    ShowLUName();
}

// Rows include the status row: 25 by 80 is a 24-row host screen. The screen is resized first, then
// the status row is made, and the bound clients are told last.
void CEmulTelnet3270::SendChangeScreenSize(int rows, int columns)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::SendChangeScreenSize");
    // At least one row stays above the status row, and rows times columns stays within kMaxCells.
    rows = std::clamp(rows, 2, kMaxCells / std::max(columns, 1));
    {
        std::lock_guard emul(m_emulLock);
        // The old status row is located with the old size, so this has to come before the new size
        // is stored.
        if (rows < m_nCurRows) {
            const size_t first = static_cast<size_t>(m_nCurRows - 1) * static_cast<size_t>(m_nCurCols);
            for (size_t i = first; i < first + static_cast<size_t>(m_nCurCols) && i < m_arrCells.size(); ++i)
                m_arrCells[i] = Cell(kBlankChar, 0);
        }
        m_nCurRows = rows;
        m_nCurCols = columns;
        m_nRowCount = rows;
        m_nColCount = columns;
        m_nCellCount = rows * columns;
        SizeScreen(rows * columns);
        std::fill(m_arrPrevCells.begin(), m_arrPrevCells.end(), Cell(kBlankChar, 2));
        // A cursor that no longer fits goes to the first cell; it is not mapped to its old row and
        // column.
        if (m_iCursor >= m_nCells)
            m_iCursor = 0;
    }
    m_nHostRows = rows - 1;
    CheckStatusLine();
    // Held from the check of the list until the clients are notified, so the count given to the
    // message matches the list.
    std::lock_guard screen(m_screenLock);
    if (m_listBound.empty())
        return;
    KVN_LOG(LOG_TRACE, "::ScreenSize: %d %d", rows - 1, columns);
    CAcpTelnetOperation* message = CAcpTelnetOperation::Create(
        static_cast<uint32_t>(m_nSessionHandle), KV_TELNET_SCREENSIZE, std::string(), std::string(),
        m_nDevicePort > 0 ? static_cast<uint32_t>(m_nDevicePort) : CAcpTelnetOperation::kDefaultPort,
        static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), 0, GetEchoSetting(), m_pOutQueueSet.get(),
        static_cast<int32_t>(m_listBound.size()));
    // If the message could not be made, the new size still stands and the clients are simply not
    // told.
    if (message)
        NotifyClients(ACP_MESSAGE_TELNETOPERATION, message, static_cast<uint32_t>(m_nSessionHandle));
}

// Sets the cells above the status row to 0 and moves the cursor to the first cell; the status row
// keeps its text. The index limit of 4096 covers the largest model, which has 27 by 132, or 3564,
// cells above that row.
void CEmulTelnet3270::ClearScreen()
{
    std::lock_guard emul(m_emulLock);
    const size_t above = static_cast<size_t>(m_nCurRows - 1) * static_cast<size_t>(m_nCurCols);
    for (size_t i = 0; i < above && i < m_arrCells.size(); ++i) {
        m_arrCells[i] = 0;
        if (m_pAttrBuffer && i < 4096)
            m_pAttrBuffer[i] = 0;
    }
    m_iCursor = 0;
}

// With show false the text is only noted in the log as unsupported. Otherwise it is written at the
// cursor like simple terminal output, without scrolling: output that passes the last row continues
// at the top.
void CEmulTelnet3270::BuildNVTMessage(bool show, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::BuildNVTMessage");
    if (text.size() > kNvtTextMax)
        return;
    if (!show) {
        KVN_LOG(LOG_ERROR, "T3270E: Unsupported NVT data encountered");
        return;
    }
    KVN_LOG(LOG_ERROR, "%s", kvn::EscapeForLog(text).c_str());
    std::lock_guard emul(m_emulLock);
    const int cols = std::max(m_nCurCols, 1);
    const int above = (m_nCurRows - 1) * cols; // the status row is never written
    if (above <= 0)
        return;
    // Keeps the first write inside the area above the status row, even if the cursor was on that
    // row.
    int cursor = std::clamp(m_iCursor, 0, above - 1);
    for (char c : text) {
        if (c == '\r') {
            cursor -= cursor % cols;
        } else if (c == '\n') {
            // A line feed keeps the column. With 24 rows of 80 above the status row, cell 1850
            // (column 10 of the last row) becomes 1930, which wraps to cell 10.
            cursor += cols;
            if (cursor >= above)
                cursor %= cols; // from the row above the status row back to the first
        } else {
            m_arrCells[static_cast<size_t>(cursor)] = Cell(static_cast<uint8_t>(c), 2);
            if (++cursor >= above)
                cursor = 0;
        }
    }
    m_iCursor = cursor;
    // The emulator object holds its own cursor position, which has to follow.
    if (m_pEmul2)
        m_pEmul2->m_iLoc = cursor;
}

// The data is the last count bytes before end: with end 40 and count 12 it starts at offset 28, so
// end must not be less than count. Blocks of one or two bytes are ignored. The text is never
// shown, since show is passed as false.
void CEmulTelnet3270::HandleNvtData(const uint8_t* data, int end, int count)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::HandleNvtData");
    if (count <= 2 || !data)
        return;
    KVN_LOG(LOG_TRACE, "NVT Data Received - %d bytes at offset %d", count, end - count);
    BuildNVTMessage(false, std::string(reinterpret_cast<const char*>(data + end - count), static_cast<size_t>(count)));
}

// ---------------------------------------------------------------------------
// Checks

CTn3270CheckOptions CEmulTelnet3270::CheckOptions() const
{
    CTn3270CheckOptions options;
    options.nCells = m_nCellCount;
    options.nAltRows = m_nAltRows;
    options.nAltCols = m_nAltCols;
    // With no profile, or one of another type, the cast gives null and the options keep their
    // defaults.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        options.bAcceptReadPartitionFE = profile->m_bAcceptReadPartitionFE;
        options.bAcceptSetBufferAddress10 = profile->m_bAcceptSetBufferAddress10;
    }
    return options;
}

bool CEmulTelnet3270::ValidateWsf(const uint8_t* record, int length) const
{
    // The leading :: is needed: inside the class the plain name finds this method instead of the
    // free function.
    return ::ValidateWsf(record, length, CheckOptions());
}

bool CEmulTelnet3270::Validate3270DataStream(const uint8_t* data, int length) const
{
    return ::Validate3270DataStream(data, length, CheckOptions());
}

int CEmulTelnet3270::FormQueryReply(const uint8_t* field, int fieldLength, uint8_t* out, int space) const
{
    return ::FormQueryReply(field, fieldLength, out, space, CheckOptions());
}

// ---------------------------------------------------------------------------
// The host manager's starter

CHostMgr::SessionStarter MakeTn3270SessionStarter(const CEmulContext& context)
{
    return [context](CHostMgr& mgr, const CHostCfg& host) {
        KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
        const auto* protocol = dynamic_cast<const CProtocolTN3270Cfg*>(host.GetProtocolCfg());
        // Communication settings may be missing, in which case the default port is used. Missing
        // protocol settings end the start.
        const auto* comm = dynamic_cast<const CHostCommTn3270Cfg*>(host.GetCommCfg());
        if (!protocol) {
            KVN_LOG(LOG_TRACE, "Invalid Telnet session configured. Unable to start host emulation.");
            return false;
        }
        std::unique_ptr<CDeviceTcpip> device = OpenTelnetSessionDevice(mgr, host);
        if (!device)
            return false;
        // The constructor takes rows, not a model, and turns them back: model 5 becomes 27 rows
        // and then model 5 again.
        int rows = 24;
        switch (protocol->m_nModel) {
        case 3: rows = 32; break;
        case 4: rows = 43; break;
        case 5: rows = 27; break;
        default: break;
        }
        auto emul = std::make_unique<CEmulTelnet3270>(context, rows);
        const int port = comm && comm->m_nPort > 0 && comm->m_nPort < 65536 ? static_cast<int>(comm->m_nPort)
                                                                            : kTelnetDefaultPort;
        device->SetConfig(port);
        emul->m_nDevicePort = port;
        // The session takes the device over here, so the failure return below has no device of its
        // own to release.
        emul->SetDevice(device.release());
        if (!emul->Init(MakeEmulSessionConfig(host))) {
            KVN_LOG(LOG_ERROR, "Failed to initialize Telnet emulation session %s",
                    kvn::EscapeForLog(host.m_strName).c_str());
            return false;
        }
        // A TN3270 connection has no local echo: the session starts with echo off.
        emul->SetEchoOn(false);
        if (emul->m_chHostName[0] == '\0')
            emul->SetDevice(nullptr); // made at the first connect
        // emul is empty after the move below, while the session object stays where it is, so this
        // pointer serves the log line.
        CEmulTelnet3270* session = emul.get();
        // Done before AddSession, so the manager never lists a session that has not been through
        // it.
        emul->InitSystem();
        mgr.AddSession(std::make_shared<CEmulHostSession>(std::move(emul)));
        KVN_LOG(LOG_TRACE, "Telnet emulation session %s started successfully. Total emulators: %d.",
                kvn::EscapeForLog(session->GetSessionName()).c_str(), mgr.GetSessionCount());
        return true;
    };
}
