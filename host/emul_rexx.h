#pragma once
// CEmulRexx: the console of a running REXX script, a host session whose
// "host" is the script. What the script says is read from the console's
// device (CDeviceRexx) by the reader, CRexxFromHostThread, and shown through
// the VT emulation; what an operator types reaches the device's input buffer
// through the plug-in's keyboard and becomes the script's PULL input. The
// status row shows the script's program name, its state and its number.
//
// The console reports itself started when its threads, its trap handler and
// the script (part 4096, counted when the trap handler binds) are in. When
// the script stops, the console keeps its screen but shrinks its update
// pools to a single element and stops trap scanning; the script's detach
// ends it.
#include "host/device_rexx.h"
#include "host/emul.h"
#include "host/from_host_thread.h"
#include "host/host_mgr.h"
#include "host/rexx_console_script.h"

#include <string>

class CEmulRexx : public CEmul, public CDeviceRexxSession, public IRexxBinder {
public:
    static constexpr int kUpdatePoolElemSize = 14832; // the one element left after the script's end
    static constexpr int kStatusRowAttr = 112;

    // Creates the console's device and binds it to this session and to the
    // script (none: a console nobody writes to).
    CEmulRexx(const CEmulContext& context, IRexxConsoleScript* script);
    ~CEmulRexx() override;

    CDeviceRexx* GetDeviceRexx() const { return m_pDeviceRexx; }
    // The script tells its binders apart by kind: the console is KV_EMUL_REXX.
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return m_nSessionHandle; }

    // ---- Overrides of the session ----
    // The trap handler's binding brings the script in (part 4096).
    bool BindEmulNotify(uint32_t handle, CEmulBinder* binder) override;
    bool NewScreenRequest() override;
    // The script has stopped: pools shrink to one element, trap scanning
    // ends. False while the session stops or a pool cleanup runs.
    bool StopScriptNotify() override;
    // The device forgets the script, the script hears so, and part 4096 ends.
    bool DetachRexx() override;
    // As a session does, but a backspace erases the character before the
    // cursor, and a line end sends no line-mode update.
    int ProcessHostData() override;
    int ReportMemory(int argument) override;
    const CKvnThreadClass& GetFromHostThreadClass() override;
    // No host to wait for: the script's program starts at once.
    uint32_t GetStartPauseMs() const override { return 0; }

    // ---- Status row (any thread) ----
    // The text at the left of the status row (the script's program name).
    int UpdateStatusLine(const std::string& text);
    // The state text at the right of the status row, then the script's number.
    int SetScriptStatus(const std::string& text);
    // The state text of a script state: "  Halted", "    Done", "  Failed",
    // " Running".
    static const char* ScriptStateText(int state);
    // Moves the plug-in's cursor to the first cell.
    void HomeCursor();

    // ---- What the device asks of its session ----
    int GetAnsiEmulation() const override;
    void SetAnsiEmulation(int on) override;
    // Stopping, or a stop waits for selections to end.
    bool IsShuttingDown() const override;

private:
    CDeviceRexx* m_pDeviceRexx; // owned through CEmul::SetDevice
};

// The console's reader: takes the script's output from the device, feeds it
// to the session and acts on the device's conditions (clear screen, new
// screen).
class CRexxFromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CRexxFromHostThread)

public:
    CRexxFromHostThread() = default;

    bool DoWork() override;
    bool StopWork() override;
    // Publishes the screen with the status row rewritten from the script;
    // false when the console has no script.
    bool NewScreenFromCondition(int condition);

private:
    CEmulRexx* Console() const { return static_cast<CEmulRexx*>(m_pEmul); }
};

// The host manager's console starter (StartEmulRexx): creates the console
// of the script (an IRexxConsoleScript*), initializes and starts it, and adds
// it to the manager. A console that cannot start is added, ended at once and
// not returned, so that the script is told.
CHostMgr::RexxSessionStarter MakeRexxSessionStarter(const CEmulContext& context);
