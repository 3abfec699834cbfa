#pragma once
// Starting consoles. A server link's SelectSession calls the console
// starter the application installed (CServerCommHandler's ConsoleStarter);
// the starter makes the console on the caller's thread (the client
// manager's) with its id and queue reserved, so the link can post to it at
// once, and hands it to the thread that serves it: the GUI form (the widget
// layer's) posts it to the GUI thread, which makes its frame and pump and
// starts it; it never waits for that thread. The manual form here starts
// consoles at once on the caller's thread and keeps them for the caller to
// drain (tests).
//
// A console that cannot be started is logged and answered as one that
// closed at once: ACP_SVRHNDLR_INITNOTIFYSESSIONFAIL to the client manager
// (the link drops it) and ACP_CLIAPP_CLOSESESSIONNOTIFY with the session's
// descriptor to the main window (which drops its select binding).
#include "clicom/server_comm_handler.h"
#include "consol/console_settings.h"
#include "consol/host_session_thread.h"

#include <functional>
#include <memory>
#include <vector>

class CAcpRequestBind;

namespace kvn::consol {

// The client manager's side of a start: a console for the select binding,
// given its link and names, with id and queue reserved; null when it cannot
// be made (already reported through ReportConsoleStartFailure).
std::unique_ptr<CHostSessionThread> ReserveConsole(CServerCommHandler& link, CAcpRequestBind* binding,
                                                   const ConsoleSettings& settings, kvn::Clock* clock = nullptr);

// The answers for a console that could not be started (link: the report
// handle of its link).
void ReportConsoleStartFailure(uintptr_t link, CAcpRequestBind* binding, const char* reason);

// A console thread the application ends: one that never started is
// abandoned (what was posted to it released); the object is deleted.
void DiscardConsole(std::unique_ptr<CHostSessionThread> console);

class CManualConsoleStarter {
public:
    using FrameFactory = std::function<std::unique_ptr<IConsoleFrame>(CHostSessionThread& console)>;

    explicit CManualConsoleStarter(ConsoleSettings settings = {}, kvn::Clock* clock = nullptr);
    ~CManualConsoleStarter();
    CManualConsoleStarter(const CManualConsoleStarter&) = delete;
    CManualConsoleStarter& operator=(const CManualConsoleStarter&) = delete;

    // The starter to install on a link (SetConsoleStarter).
    ConsoleStarter Starter();
    // Frames for the consoles started from now on (default: none).
    void SetFrameFactory(FrameFactory factory) { m_frameFactory = std::move(factory); }
    // The next start fails as when no thread can be made.
    void FailNextStart() { m_bFailNext = true; }

    // The consoles started, oldest first (ended ones too).
    std::vector<CHostSessionThread*> Consoles() const;
    // Hands out what every live console has queued; returns the count.
    size_t RunAll();

private:
    bool Start(CServerCommHandler& link, CAcpRequestBind* binding);

    struct Entry {
        std::unique_ptr<IConsoleFrame> frame;
        std::unique_ptr<CHostSessionThread> console;
    };
    ConsoleSettings m_settings;
    kvn::Clock* m_pClock;
    FrameFactory m_frameFactory;
    bool m_bFailNext = false;
    std::vector<Entry> m_consoles;
};

} // namespace kvn::consol
