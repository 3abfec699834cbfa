// Wiring a session to its emulator plug-in: the library of the emulation
// type is loaded once per process, the session copies the entries it calls,
// the library creates the session's emulator object and is handed the
// session's callbacks.
#include "host/emul.h"

#include "emul2/emul2.h"
#include "log/trace.h"

namespace {

// Turns a requested emulation type into a working set of plug-in entry pointers on the session. A
// table row gives the library bit, the type to store and which optional entries to take.
// SelectEmulation first resets the session to EMUL_TYPE_NONE, then finds the row, loads the
// library and, under m_emulLock, fills in the entries before calling into the library.
struct EmulationRow {
    int requested;
    int libraryBit;
    int storedType;
    bool mouseClick;
    bool cursorEntries; // the 3151's set-buffer-cursor and show-cursor
    const char* selectedLine;
};

// Several types can share a library: VT, Rexx, Telnet and MC all use bit 4. A Telnet request is
// stored as EMUL_TYPE_VT, so code that later reads m_nEmulType can't tell the two apart.
constexpr EmulationRow kEmulations[] = {
    {EMUL_TYPE_GLASS, 2, EMUL_TYPE_GLASS, false, false, "Glass emulation selected."},
    {EMUL_TYPE_HP, 16, EMUL_TYPE_HP, false, false, "HP emulation selected."},
    {EMUL_TYPE_VT, 4, EMUL_TYPE_VT, true, false, "VT emulation selected."},
    {EMUL_TYPE_TANDEM, 8, EMUL_TYPE_TANDEM, false, false, "Tandem emulation selected."},
    {EMUL_TYPE_REXX, 4, EMUL_TYPE_REXX, false, false, "Rexx emulation selected."},
    {EMUL_TYPE_TELNET, 4, EMUL_TYPE_VT, true, false, "Telnet emulation selected."},
    {EMUL_TYPE_MC, 4, EMUL_TYPE_MC, false, false, "Message Collector emulation selected."},
    {EMUL_TYPE_3151, 32, EMUL_TYPE_3151, false, true, "3151 emulation selected."},
    {EMUL_TYPE_TN3270E, 64, EMUL_TYPE_TN3270E, true, false, "TN3270E emulation selected"},
};

constexpr int kEmulTypeAdapter3270 = 1;

} // namespace

// A return of 0 does not prove that a plug-in is wired: the adapter type, and telnet without VT
// settings, also return 0 with m_nEmulType left at EMUL_TYPE_NONE. An unknown type, a failed load
// or a missing required entry returns 1.
int CEmul::SelectEmulation(int emulType)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::SelectEmulation");
    {
        // Reset before any early return, in a scope of its own so that the message box and the
        // library load run without this lock.
        std::lock_guard emul(m_emulLock);
        m_nEmulType = EMUL_TYPE_NONE;
        m_pfnMouseClick = nullptr;
        m_bPluginClicks = false;
    }
    if (emulType == kEmulTypeAdapter3270)
        return 0; // the adapter session translates its screen itself
    const EmulationRow* row = nullptr;
    for (const EmulationRow& r : kEmulations)
        if (r.requested == emulType)
            row = &r;
    if (!row) {
        KVN_LOG(LOG_TRACE, "Select Emulation: Unspecified emul type");
        if (m_context.pRouter)
            m_context.pRouter->ShowMessageBox("Unspecified CEmul type");
        return 1;
    }
    // Logged before the settings check, so the choice is traced even when nothing gets wired; the
    // later log call skips telnet to avoid a second line.
    if (emulType == EMUL_TYPE_TELNET) {
        KVN_LOG(LOG_TRACE, "%s", row->selectedLine);
        if (!m_config.m_bVtProtocol)
            return 0; // telnet without VT settings: nothing to wire
    }
    if (!m_context.pLoader || !m_context.pLoader->LoadEmul2(row->libraryBit))
        return 1;
    const CEmulEntries* entries = m_context.pLoader->Entries(row->libraryBit);
    // The loader refuses a library without these; never call an empty entry.
    if (!entries || !entries->pfnNew || !entries->pfnProcess || !entries->pfnKeyput || !entries->pfnGiveDevice ||
        !entries->pfnGiveFn)
        return 1;

    // Held to the end: the REXX reader tests m_nEmulType without this lock, but its
    // ProcessHostData takes it and so waits until the wiring is complete.
    std::lock_guard emul(m_emulLock);
    m_nEmulType = row->storedType;
    m_pfnProcess = entries->pfnProcess;
    m_pfnProcessBlock = entries->pfnProcessBlock;
    m_pfnKeyput = entries->pfnKeyput;
    m_pfnReport = entries->pfnReport;
    if (row->mouseClick)
        m_pfnMouseClick = entries->pfnMouseClick;
    // Taken from the pointer, not the row, because pfnMouseClick is not among the required entries
    // and may be null.
    m_bPluginClicks = m_pfnMouseClick != nullptr;
    if (row->cursorEntries) {
        m_pfnSetBufferCur = entries->pfnSetBufferCur;
        m_pfnShowCursorPos = entries->pfnShowCursorPos;
    }
    entries->pfnNew(this);
    entries->pfnGiveDevice(this, &CEmul::DeviceWriteFn);
    entries->pfnGiveFn(this, &CEmul::ClsFn, &CEmul::NewLineFn);
    if (emulType != EMUL_TYPE_TELNET)
        KVN_LOG(LOG_TRACE, "%s", row->selectedLine);
    if (emulType == EMUL_TYPE_TN3270E) {
        KVN_LOG(LOG_STATE, "CEmul size: %d  CEmul2 size: %d", static_cast<int>(sizeof(CEmul)),
                static_cast<int>(sizeof(CEmul2)));
        if (m_pEmul2) {
            KVN_LOG(LOG_STATE, "CEmul Address of m_pEmul2   -> m_chEyeCatcherEmul2:  0x%p",
                    static_cast<void*>(m_pEmul2->m_chEyeCatcherEmul2));
            KVN_LOG(LOG_STATE, "CEmul Address of m_pEmul2   -> m_iLoc:               0x%p",
                    static_cast<void*>(&m_pEmul2->m_iLoc));
        }
    }
    return 0;
}
