/*
 * Runs a host session whose screen sits in the memory of a 3270 adapter. The starter at the end
 * configures and opens the device, builds the session around it and hands that to the host
 * manager. From then on the reader thread polls the device, has the translation library turn
 * screen memory into cells and publishes them through NewScreen. Keys go the other way on the
 * to-host thread: Keyput converts them to bytes, writes them to the device and sets m_evKey, which
 * cuts the reader's wait short. The two threads share the cells under the emulator lock, which is
 * released before a screen is published.
 */
#include "host/emul_3270.h"

#include "basui/kvn_os.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "emul2/emul_keys.h"
#include "host/emul_host_session.h"
#include "log/log_escape.h"
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

KVN_IMPLEMENT_THREAD_CLASS(C3270FromHostThread)

namespace {

constexpr int kEmulTypeAdapter3270 = 1;
constexpr int kTranslationLibraryBit = 1;
constexpr int kKeystrokeBufferSize = 16;
constexpr uint32_t kBlankChar = 32;
// The "Connection Lost" box: its text and the rows and columns it covers.
constexpr char kConnectionLost[] = "Connection Lost";
// Counted from zero. The 15 letters fill columns 30 to 44, which leaves five columns of box on
// either side (25 to 29 and 45 to 49) and one row above and below. A longer text needs a wider
// box.
constexpr int kBoxTextRow = 10;
constexpr int kBoxTextColumn = 30;
constexpr int kBoxFirstRow = 9;
constexpr int kBoxLastRow = 11;
constexpr int kBoxFirstColumn = 25;
constexpr int kBoxLastColumn = 49;
constexpr uint32_t kBoxAttribute = 116;

// Null for a null session or one of another kind, so the reader thread tests the result before it
// polls.
CEmul3270* As3270(CEmul* session)
{
    return dynamic_cast<CEmul3270*>(session);
}

// Rows (with the status row) and columns of a 3270 model.
void ModelScreen(int model, int& rows, int& columns)
{
    // The row count includes the status row: model 3 has 32 rows of host screen and gives 33.
    // Model 5 gives 28 * 132 = 3696 cells, exactly kMaxCells, so a larger model would need that
    // limit raised. An unknown model gets the 25 by 80 screen.
    switch (model) {
    case 3: rows = 33; columns = 80; break;
    case 4: rows = 44; columns = 80; break;
    case 5: rows = 28; columns = 132; break;
    default: rows = 25; columns = 80; break;
    }
}

// The folder the server's logs go to.
std::string LogsFolder()
{
    std::string serverLog = s_pLogMgr ? s_pLogMgr->GetServerLogFileName() : std::string();
    if (serverLog.empty())
        serverLog = LOG_PATH_SERVER;
    // A log name without a folder has an empty parent path; "." then stands for the working
    // directory, so that DumpFileName does not build a path at the root.
    const std::filesystem::path folder = std::filesystem::path(serverLog).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// A clock listener that wakes a waiter each time a manual clock moves.
class ClockTick final : public kvn::ClockListener {
public:
    void clockAdvanced() override { m_tick.set(); }
    kvn::Event m_tick{false, false};
};

} // namespace

// Waits until the event is set or the clock has moved on by the given time; true means the event
// was set. A clock that runs in real time leaves the wait to the event itself. With a manual clock
// real time does not count, so the loop sleeps until the event or a clock move wakes it and then
// looks at both again.
bool WaitEventOnClock(kvn::Event& event, kvn::Clock& clock, uint32_t milliseconds)
{
    if (clock.realTime())
        return event.wait(milliseconds);
    ClockTick tick;
    // Registered before the loop first reads the time: a clock move between that check and WaitAny
    // then sets the tick and ends the wait, where otherwise it would go unnoticed.
    clock.addListener(&tick);
    const kvn::TimePoint deadline = clock.now() + std::chrono::milliseconds(milliseconds);
    bool set = false;
    for (;;) {
        // Looked at before the deadline, so an event set at the very moment the time runs out
        // still counts as set.
        if (event.isSet()) {
            set = true;
            break;
        }
        if (clock.now() >= deadline)
            break;
        kvn::Event* events[] = {&event, &tick.m_tick};
        kvn::Event::WaitAny(events);
    }
    // The tick lives on this stack frame; the clock must forget it before the function returns.
    // Both ways out of the loop lead here.
    clock.removeListener(&tick);
    return set;
}

// ---------------------------------------------------------------------------
// The reader thread

bool C3270FromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3270FromHostThread::DoWork");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** C3270FromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), kvn::EscapeForLog(m_strSessionName).c_str());
    if (CEmul3270* session = As3270(m_pEmul); session && m_bKeepWorking) {
        // Publishes the screen as the adapter holds it at the start; the loop after it translates
        // again only on a change or a long inhibited keyboard.
        session->PollStart();
        while (m_bKeepWorking) {
            session->PollOnce();
            // A stop that arrived during the poll ends the loop here, without another wait.
            if (!m_bKeepWorking)
                break;
            session->PollWait();
        }
        // Closed by the polling thread itself once its last poll is over, so its own reads never
        // meet a closed device.
        if (CDevice3270* device = session->GetAdapter())
            device->Close();
    }
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** C3270FromHostThread. Session: %s",
            static_cast<int>(GetThreadId()), kvn::EscapeForLog(m_strSessionName).c_str());
    return true;
}

bool C3270FromHostThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3270FromHostThread::StopWork");
    // Cleared before the reader is woken. In the other order the reader could wake, still find the
    // flag set and go back to waiting.
    m_bKeepWorking = false;
    if (CEmul3270* session = As3270(m_pEmul))
        session->WakeReader();
    return CFromHostThread::StopWork();
}

// ---------------------------------------------------------------------------
// The session

int CEmul3270::HostCode(int consoleType, uint32_t userAccess, uint32_t scriptAccess, bool beeper)
{
    // Gives the number that the translation library receives with each screen and keystroke. For a
    // VTAM terminal shared user access decides first and gives 12 whatever the script access is;
    // otherwise unlimited script access gives 14 and the rest 13. An MVS console gives 8 with a
    // beeper and 9 without. An unknown type is treated like the shared terminal.
    switch (consoleType) {
    case HOST_TYPE_3090_CONSOLE: return 1;
    case HOST_TYPE_308X_CONSOLE: return 2;
    case HOST_TYPE_43XX_CONSOLE: return 3;
    case HOST_TYPE_AMDAHL_5880_CONSOLE: return 4;
    case HOST_TYPE_AMDAHL_5890_CONSOLE: return 5;
    case HOST_TYPE_AMDAHL_MOC_SPIA_CONSOLE: return 6;
    case HOST_TYPE_HITACHI_EXCF_CONSOLE: return 7;
    case HOST_TYPE_3270_TERMINAL: return 10;
    case HOST_TYPE_VTAM_TERMINAL:
        if (userAccess == HOST_ACCESS_SHARED)
            return 12;
        return scriptAccess == SCRIPT_ACCESS_UNLIMITED ? 14 : 13;
    case HOST_TYPE_MVS_CONSOLE: return beeper ? 8 : 9;
    default: return 12;
    }
}

CEmul3270::CEmul3270(const CEmulContext& context, CDevice3270* device, const C3270SessionParms& parms,
                     const C3270Timing& timing)
    : CEmul(context)
    , m_pClock(timing.clock ? timing.clock : &kvn::DefaultClock())
    , m_wait(timing.wait)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::CEmul3270");
    std::strcpy(m_chEyeCatcher, "CEmul3270");
    m_nSessionKind = EMUL_KIND_ADAPTER3270;
    m_nHostCode = HostCode(parms.nConsoleType, parms.nUserAccess, parms.nScriptAccess, parms.bBeeper);
    m_nLanguage = parms.nLanguage;
    m_nEabType = parms.nEabType;
    // Both Japanese settings use code page 932, the Japanese one, and other languages use 437. The
    // library gets the page together with the language, so the two must stay in step.
    m_nCodePage = parms.nLanguage == HOST_LANG_JAPANESE_ENGLISH || parms.nLanguage == HOST_LANG_JAPANESE_KATAKANA
                      ? 932
                      : 437;
    int rows = 25;
    int columns = 80;
    ModelScreen(parms.nModel, rows, columns);
    m_nRowCount = rows;
    m_nColCount = columns;
    m_nCells = rows * columns;
    // The array covers the status row as well: 25 * 80 = 2000 cells for the default model.
    // Translate checks for this size before it lets the library write.
    SizeScreen(m_nCells);
    if (device) {
        if (timing.sleeper)
            device->SetSleeper(timing.sleeper);
        // Fetches the screen memory address that Translate reads from. The starter has already
        // configured and opened the device at this point.
        device->GetAdapterAddresses(&m_nBoardKind, &m_pScreenMemory);
    }
    // Ownership of the device passes to the session here, which is why the starter releases its
    // own pointer in the constructor call.
    SetDevice(device);
    KVN_LOG(LOG_STATE, "Host code: %d Language: %d Code page: %d EAB type: %d Board kind: %d", m_nHostCode,
            m_nLanguage, m_nCodePage, m_nEabType, m_nBoardKind);
}

CEmul3270::~CEmul3270()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::~CEmul3270");
    // The reader polls this object: it ends before the object goes.
    if (m_pFromHostThread)
        m_pFromHostThread->StopWork();
    // Must follow StopWork, which wakes a reader sleeping in PollWait. It also has to happen in
    // this destructor: once it is done, the members the poll uses are gone and the cast in As3270
    // no longer finds a CEmul3270.
    ReleaseReader();
    m_pFromHostThread = nullptr;
}

CDevice3270* CEmul3270::GetAdapter() const
{
    // Null when there is no device or it is of another class; callers test for that.
    return dynamic_cast<CDevice3270*>(GetDevice());
}

const CKvnThreadClass& CEmul3270::GetFromHostThreadClass()
{
    return C3270FromHostThread::ThreadClass();
}

int CEmul3270::SelectEmulation(int emulType)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::SelectEmulation");
    // Only the adapter type is handled here, other types go to the base class. The result is 0 on
    // success and 1 when the library or one of its entries cannot be had.
    if (emulType != kEmulTypeAdapter3270)
        return CEmul::SelectEmulation(emulType);
    if (!m_context.pLoader || !m_context.pLoader->LoadEmul2(kTranslationLibraryBit))
        return 1;
    const CEmulEntries* entries = m_context.pLoader->Entries(kTranslationLibraryBit);
    // Both entries are required, since a session with only one could show a screen but take no
    // keys, or the reverse. Nothing has been stored yet when this fails.
    if (!entries || !entries->pfnTranslateScreen || !entries->pfnConvertKeystroke) {
        KVN_LOG(LOG_ERROR, "The 3270 translation library lacks its translate or keystroke entry.");
        return 1;
    }
    {
        // Translate tests and calls its entry under this same lock, so it sees the emulation type
        // and entry change together.
        std::lock_guard emul(m_emulLock);
        m_nEmulType = kEmulTypeAdapter3270;
        m_pfnTranslateScreen = entries->pfnTranslateScreen;
        m_pfnConvertKeystroke = entries->pfnConvertKeystroke;
    }
    KVN_LOG(LOG_TRACE, "3270 emulation selected.");
    return 0;
}

int CEmul3270::ReportMemory(int argument)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::ReportMemory");
    // Reports this object's size only while the eye catcher still holds the name the constructor
    // wrote; the base class reports in either case.
    if (std::strcmp(m_chEyeCatcher, "CEmul3270") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmul3270));
    return CEmul::ReportMemory(argument);
}

int CEmul3270::Send3270(const std::string& keys)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::Send3270");
    KVN_LOG(LOG_STATE, "Send3270 supported by CEmul3270");
    const int rc = Send3270Common(keys);
    KVN_LOG(LOG_STATE, "Send3270 returning rc: %d", rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Keys (to-host thread)

int CEmul3270::Keyput(uint32_t hAcp, int keyCode)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::Keyput");
    // A typed character may be part of a password: only its kind is logged.
    // Ctrl and Alt combinations type their character on the adapter, so they
    // count as what they type.
    const int key = kvn::emul::RemapCombinedKey(keyCode);
    const std::string shown = kvn::emul::KeyCarriesCharacter(static_cast<uint32_t>(key))
                                  ? std::string("char")
                                  : kvn::emul::KeyForLog(static_cast<uint32_t>(keyCode));
    KVN_LOG(LOG_STATE, "wparam: 0x%x lparam: %s", hAcp, shown.c_str());
    // Held until the last byte is written, so the bytes of one key cannot mix with those of
    // another.
    std::lock_guard input(m_inputLock);
    m_tKeyTime = static_cast<int64_t>(std::time(nullptr));
    KVN_LOG(LOG_STATE, "Kana Mode: %d", m_nKanaMode);
    uint8_t bytes[kKeystrokeBufferSize] = {};
    int length = 0;
    // The Kana mode goes in by address, so a change the library makes to it carries over to the
    // next key. A key that does not convert writes nothing.
    if (m_pfnConvertKeystroke &&
        m_pfnConvertKeystroke(m_nHostCode, m_nLanguage, m_nCodePage, &m_nKanaMode, key, bytes, &length)) {
        // Keeps the loop inside the buffer whatever length comes back: 20 becomes 16 and a
        // negative length becomes 0.
        length = std::clamp(length, 0, kKeystrokeBufferSize);
        CDevice3270* device = GetAdapter();
        for (int i = 0; i < length; ++i) {
            // Bytes go one at a time. The first one the adapter refuses ends the key: its
            // remaining bytes are dropped and the box replaces the screen.
            if (!device || device->Write(&bytes[i], 1) != 1) {
                KVN_LOG(LOG_TRACE, "The adapter did not take a keystroke. LastError: %d",
                        device ? device->m_nLastError.load() : 0);
                ShowConnectionLost();
                break;
            }
        }
    }
    // Wakes the reader, which polls again and returns to its shortest interval to catch the host's
    // answer early. It is set even when the key produced no bytes.
    m_evKey.set();
    return 0;
}

void CEmul3270::ShowConnectionLost()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::ShowConnectionLost");
    {
        std::lock_guard emul(m_emulLock);
        Cls();
        const int columns = m_nColCount;
        const int cells = static_cast<int>(m_arrCells.size());
        // Cells are stored row by row: the text starts at 10 * 80 + 30 = 830 on an 80-column
        // screen. Each index is checked against the array size before use.
        auto at = [&](int row, int column) { return row * columns + column; };
        for (int row = kBoxFirstRow; row <= kBoxLastRow; ++row) {
            for (int column = kBoxFirstColumn; column <= kBoxLastColumn && at(row, column) < cells; ++column) {
                uint32_t& cell = m_arrCells[static_cast<size_t>(at(row, column))];
                // Replaces the attribute in the high half and keeps the character; the text loop
                // below does the opposite, so the letters take on the box's attribute.
                cell = (kBoxAttribute << 16) | (cell & 0xFFFF);
            }
        }
        for (size_t i = 0; kConnectionLost[i] != '\0'; ++i) {
            const int index = at(kBoxTextRow, kBoxTextColumn + static_cast<int>(i));
            if (index < cells) {
                uint32_t& cell = m_arrCells[static_cast<size_t>(index)];
                cell = (cell & 0xFFFF0000u) | static_cast<uint8_t>(kConnectionLost[i]);
            }
        }
    }
    // Called after the emulator lock is released, because publishing needs the screen lock and
    // that one comes first in the lock order.
    NewScreen(EMUL_NEWSCREEN_SPAN);
}

// ---------------------------------------------------------------------------
// The poll (reader thread)

std::string CEmul3270::DumpFileName(const std::string& logsFolder, const std::string& sessionName,
                                   uint32_t tickCount)
{
    // Makes a file name out of the session name. Each byte other than an ASCII letter, digit,
    // dash, underscore or dot becomes an underscore, so no path separator survives: "A/B 1" at
    // tick 5000 ends as "A_B_1_5000.txt".
    std::string name;
    for (char c : sessionName) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        name += kept ? c : '_';
    }
    // A name of dots alone would name the folder or its parent.
    if (name.find_first_not_of('.') == std::string::npos)
        name = std::string(name.size(), '_');
    return logsFolder + "/" + name + "_" + std::to_string(tickCount) + ".txt";
}

std::string CEmul3270::GetLastDumpFile() const
{
    // The reader thread writes the name under this lock in Translate, so it is copied out under it
    // too.
    std::lock_guard lock(m_dumpLock);
    return m_strLastDump;
}

void CEmul3270::Translate()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::Translate");
    bool dumping;
    {
        std::lock_guard emul(m_emulLock);
        // Only the flag is read under the lock; the file is opened outside it, so a slow disk does
        // not hold up others who need the cells.
        dumping = m_bDumpRequested != 0;
    }
    std::FILE* dump = nullptr;
    if (dumping) {
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(Clock().now().time_since_epoch());
        const std::string path =
            DumpFileName(LogsFolder(), m_strSessionName, static_cast<uint32_t>(ticks.count()));
        // If the file cannot be opened, the screen is still translated with a null dump and the
        // request is used up, so the failure is not repeated at each poll.
        dump = std::fopen(path.c_str(), "w");
        if (dump) {
            std::fprintf(dump, "Buffer dump for KORVANE host session %s\n", m_strSessionName.c_str());
            KVN_LOG(LOG_TRACE, "Dumping session %s buffer to file %s", kvn::EscapeForLog(m_strSessionName).c_str(),
                    kvn::EscapeForLog(path).c_str());
            std::lock_guard lock(m_dumpLock);
            m_strLastDump = path;
        } else {
            KVN_LOG(LOG_ERROR, "Cannot open the buffer dump file %s. errno: %d", kvn::EscapeForLog(path).c_str(),
                    errno);
        }
    }
    int status = 0;
    {
        std::lock_guard emul(m_emulLock);
        const int rows = m_nRowCount - 1;
        // The library is told the rows without the status row, yet the array must have room for
        // it: 24 rows are passed for a 25-row screen, and 25 * 80 cells are required.
        const bool fits = rows > 0 && m_nColCount > 0 &&
                          m_arrCells.size() >= static_cast<size_t>((rows + 1) * m_nColCount);
        if (m_pfnTranslateScreen && m_pScreenMemory && fits)
            status = m_pfnTranslateScreen(m_nHostCode, m_pScreenMemory, rows, m_nColCount, m_arrCells.data(),
                                          m_nEabType, m_nLanguage, m_nCodePage, dump);
        // Any status but 0 marks the keyboard as inhibited; one above 1 also logs that a reset is
        // required. When no translation took place the status stays 0 and the mark is cleared.
        m_bAdapterInputInhibited = status != 0 ? 1 : 0;
        // Cleared only if this pass saw the request. One that arrives after the flag was read
        // stays set and is served by the next translation.
        if (dumping)
            m_bDumpRequested = 0;
    }
    if (status > 1)
        KVN_LOG(LOG_STATE, "Keyboard input is inhibited. Reset is required.");
    if (dump)
        std::fclose(dump);
}

bool CEmul3270::KeyboardCheck()
{
    bool found = false;
    {
        std::lock_guard emul(m_emulLock);
        const size_t cells = m_arrCells.size();
        const size_t columns = static_cast<size_t>(std::max(m_nColCount, 0));
        // Scans the last row alone for an 'X', cells 1920 to 1999 of a 2000-cell screen. With
        // fewer cells than one row it scans whatever is there.
        for (size_t i = cells >= columns ? cells - columns : 0; i < cells && !found; ++i)
            found = (m_arrCells[i] & 0xFFFF) == 'X';
    }
    if (!found) {
        m_bDeadlineSet = false;
        return false;
    }
    const kvn::TimePoint now = Clock().now();
    // The first sighting only starts the limit. Once that has passed, each call returns true until
    // the 'X' is gone, which makes PollOnce translate even though the device reports no change.
    // Otherwise an inhibited mark could stay on the screen after the adapter had dropped it.
    if (!m_bDeadlineSet) {
        m_bDeadlineSet = true;
        m_tDeadline = now + kInhibitedDeadline;
        return false;
    }
    return now > m_tDeadline;
}

void CEmul3270::PollStart()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul3270::PollStart");
    Translate();
    int cursor = 0;
    // When the device cannot tell the cursor, the previous position stays.
    if (CDevice3270* device = GetAdapter(); device && device->ReadPortStatus(&cursor)) {
        std::lock_guard emul(m_emulLock);
        m_iCursor = cursor;
    }
    NewScreen(EMUL_NEWSCREEN_SPAN);
}

bool CEmul3270::PollOnce()
{
    CDevice3270* device = GetAdapter();
    if (!device)
        return false;
    uint8_t beep = 0;
    // A beep by itself only sets the bell mark; it neither translates nor publishes the screen.
    if (device->ReadPortByte(&beep) && beep) {
        std::lock_guard emul(m_emulLock);
        m_bBell = 1;
    }
    uint8_t cursor[4] = {};
    // A full four-byte read means the screen changed and carries the new cursor; a shorter one
    // counts as no change.
    const bool changed = device->Read(cursor, sizeof cursor) == sizeof cursor;
    if (changed) {
        std::lock_guard emul(m_emulLock);
        // The lowest byte comes first: 0x50, 0x01, 0, 0 give 0x150, cell 336. The top byte is
        // widened to unsigned before its shift, since shifting it as an int could reach the sign
        // bit.
        m_iCursor = static_cast<int>(cursor[0] | cursor[1] << 8 | cursor[2] << 16 | static_cast<uint32_t>(cursor[3]) << 24);
    }
    // Called on each poll, also when the screen changed, because it starts and clears the limit on
    // an inhibited keyboard as well as testing it.
    const bool inhibited = KeyboardCheck();
    if (!changed && !inhibited)
        return false;
    if (changed) {
        // Only a change seen by the device brings back the shortest interval; a refresh for an
        // inhibited keyboard lets the pauses go on growing. The step is 1 because entry 0 is now
        // in use.
        m_nPollInterval = kPollIntervals[0];
        m_nPollStep = 1;
    }
    Translate();
    NewScreen(EMUL_NEWSCREEN_SPAN);
    return true;
}

bool CEmul3270::PollWait()
{
    const bool signalled =
        m_wait ? m_wait(m_evKey, m_nPollInterval) : WaitEventOnClock(m_evKey, Clock(), m_nPollInterval);
    if (signalled) {
        m_evKey.reset();
        m_nPollInterval = kPollIntervals[0];
        m_nPollStep = 1;
    } else if (m_nPollStep < std::size(kPollIntervals)) {
        // Each wait that runs out moves one entry along the table, and past its end the last
        // interval holds. A quiet session is thus polled less and less often until a key or a
        // change starts the table again.
        m_nPollInterval = kPollIntervals[m_nPollStep++];
    } else {
        m_nPollInterval = kPollIntervalLast;
    }
    return signalled;
}

// ---------------------------------------------------------------------------
// The host manager's starter

namespace {

// Configures the device by the adapter kind; false when the settings do not
// fit the kind or the device refuses them.
bool Configure3270Device(CDevice3270& device, uint32_t kind, const CHostCommBaseCfg* comm, int model, int& eabType)
{
    // The casts check that the settings object really fits the adapter kind; a mismatch or a null
    // object gives false before the device is touched. A PCI adapter is found by its slot, the
    // others by memory address and register location, and the IRMA kind adds its mode and
    // microcode file.
    if (kind == HOST_COMM_ATTACHMATE_PCI) {
        const auto* pci = dynamic_cast<const CHostCommAttachmatePciCfg*>(comm);
        if (!pci)
            return false;
        eabType = static_cast<int>(pci->m_nEabDetection);
        return device.SetConfig(static_cast<int>(kind), pci->m_nPciSlot, model);
    }
    const auto* adapter = dynamic_cast<const CHostComm3270Cfg*>(comm);
    if (!adapter)
        return false;
    eabType = static_cast<int>(adapter->m_nEabDetection);
    if (kind == HOST_COMM_IRMA3T) {
        const auto* irma = dynamic_cast<const CHostCommIrma3tCfg*>(comm);
        if (!irma)
            return false;
        return device.SetConfig(static_cast<int>(kind), irma->m_strMemoryAddress, irma->m_strRegisterLocation,
                                irma->m_bQelMode, irma->m_strMicrocodeFile, model);
    }
    return device.SetConfig(static_cast<int>(kind), adapter->m_strMemoryAddress, adapter->m_strRegisterLocation,
                            model);
}

} // namespace

CHostMgr::SessionStarter Make3270SessionStarter(const CEmulContext& context, const C3270Timing& timing)
{
    // The context and timing are copied into the starter, but the pointers inside them are not
    // followed: what they point to must outlive it.
    return [context, timing](CHostMgr& mgr, const CHostCfg& host) {
        KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
        const std::string name = kvn::EscapeForLog(host.m_strName);
        const CHostCommBaseCfg* comm = host.GetCommCfg();
        const uint32_t kind = comm ? comm->m_eType : HOST_COMM_NONE;
        const auto* protocol = dynamic_cast<const CProtocol3270Cfg*>(host.GetProtocolCfg());
        // The range test relies on the adapter kinds standing next to each other in their
        // enumeration, from the first named here to the last.
        if (!protocol || kind < HOST_COMM_3270_AB || kind > HOST_COMM_ATTACHMATE_PCI) {
            KVN_LOG(LOG_ERROR, "Invalid 3270 adapter session configured. Unable to start host emulation: %s",
                    name.c_str());
            return false;
        }
        auto device = std::make_unique<CDevice3270>();
        // Given to the device before Init, since the session's constructor hands it over only
        // after the device has been opened.
        if (timing.sleeper)
            device->SetSleeper(timing.sleeper);
        if (!device->Init()) {
            mgr.LogServerMessage(HOSTMGR_MSG_ADAPTER_FAILED);
            return false;
        }
        const int model = static_cast<int>(protocol->m_nModel);
        int eabType = 2;
        // Open is tried only once the settings were accepted. On failure the unique pointer
        // deletes the device, as no session owns it yet.
        if (!Configure3270Device(*device, kind, comm, model, eabType) || !device->Open()) {
            KVN_LOG(LOG_ERROR, "Failed to open 3270 device for host session %s", name.c_str());
            return false;
        }
        const int consoleType = static_cast<int>(protocol->m_eSessionType);
        if (consoleType == HOST_TYPE_MVS_CONSOLE && protocol->m_bBeeperConsole)
            KVN_LOG(LOG_STATE, "Setting beeper attribute for MVS Console: %s", name.c_str());
        C3270SessionParms parms;
        parms.nConsoleType = consoleType;
        parms.nLanguage = static_cast<int>(protocol->m_eLanguage);
        parms.nUserAccess = host.m_eUserAccess;
        parms.nScriptAccess = host.m_eScriptAccess;
        parms.bBeeper = protocol->m_bBeeperConsole;
        parms.nEabType = eabType;
        parms.nModel = model;
        auto emul = std::make_unique<CEmul3270>(context, device.release(), parms, timing);
        // A session that cannot translate its screen never runs: it is not
        // kept, and its start counts as failed.
        if (!emul->Init(MakeEmulSessionConfig(host))) {
            KVN_LOG(LOG_ERROR, "Failed to initialize 3270 emulation session %s", name.c_str());
            return false;
        }
        emul->InitSystem();
        // Taken before the move, which leaves emul empty. The log line after it still needs the
        // session, which the manager's list keeps alive.
        CEmul3270* session = emul.get();
        mgr.AddSession(std::make_shared<CEmulHostSession>(std::move(emul)));
        KVN_LOG(LOG_TRACE, "3270 emulation session %s started successfully. Total emulators: %d.",
                kvn::EscapeForLog(session->GetSessionName()).c_str(), mgr.GetSessionCount());
        return true;
    };
}
