/*
 * Makes a console in two stages: ReserveConsole creates it and reserves its thread, and the caller
 * then starts or discards it. A failure to make one is answered here to both the client manager
 * and the main window, so a caller that gets null has nothing more to report. The manual starter
 * runs both stages in one call and keeps each console with its frame; the consoles' queues then
 * move when RunAll is called.
 */
#include "consol/console_starter.h"

#include "acp/acp_ids.h"
#include "acp/acp_request_bind_list.h"
#include "client/client_messages.h"
#include "client/session_descriptor.h"
#include "log/trace.h"

namespace kvn::consol {

namespace {

// The cast is unchecked: the binding's object has to be a session descriptor. A null binding or
// object gives an empty name.
std::string SessionNameOf(const CAcpRequestBind* binding)
{
    const auto* descriptor = binding ? static_cast<const CSessionDescriptor*>(binding->object) : nullptr;
    return descriptor ? descriptor->m_strName : std::string();
}

} // namespace

void ReportConsoleStartFailure(uintptr_t link, CAcpRequestBind* binding, const char* reason)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CServerCommHandler::SelectSession");
    KVN_LOG(LOG_ERROR, "Console not started: %s Session: %s", reason, SessionNameOf(binding).c_str());
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_INITNOTIFYSESSIONFAIL, link, 0);
    // Without a binding the close notice still goes out, with 0 as its descriptor.
    void* descriptor = binding ? binding->object : nullptr;
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(descriptor), 0);
}

std::unique_ptr<CHostSessionThread> ReserveConsole(CServerCommHandler& link, CAcpRequestBind* binding,
                                                   const ConsoleSettings& settings, kvn::Clock* clock)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CServerCommHandler::SelectSession");
    const uintptr_t report = reinterpret_cast<uintptr_t>(&link);
    if (!binding) {
        ReportConsoleStartFailure(report, binding, "no select binding.");
        return nullptr;
    }
    auto console = std::make_unique<CHostSessionThread>(settings, clock);
    console->Setup(std::make_unique<CServerConsoleLink>(link), link.GetServerName(), SessionNameOf(binding), binding);
    if (!console->Reserve()) {
        ReportConsoleStartFailure(report, binding, "its thread cannot be made.");
        return nullptr;
    }
    return console;
}

void DiscardConsole(std::unique_ptr<CHostSessionThread> console)
{
    if (console && console->isReserved())
        console->abandonReserved();
}

CManualConsoleStarter::CManualConsoleStarter(ConsoleSettings settings, kvn::Clock* clock)
    : m_settings(std::move(settings)), m_pClock(clock)
{
}

CManualConsoleStarter::~CManualConsoleStarter()
{
    // Frames go after their consoles have let them go.
    for (Entry& e : m_consoles) {
        if (e.console)
            e.console->SetFrame(nullptr);
    }
}

ConsoleStarter CManualConsoleStarter::Starter()
{
    // The function holds a plain pointer to this starter, which therefore has to outlive every
    // link it is installed on.
    return [this](CServerCommHandler& link, CAcpRequestBind* binding) { return Start(link, binding); };
}

bool CManualConsoleStarter::Start(CServerCommHandler& link, CAcpRequestBind* binding)
{
    if (m_bFailNext) {
        // Cleared at once, so one FailNextStart fails one start and the next goes through.
        m_bFailNext = false;
        ReportConsoleStartFailure(reinterpret_cast<uintptr_t>(&link), binding, "its thread cannot be made.");
        return false;
    }
    std::unique_ptr<CHostSessionThread> console = ReserveConsole(link, binding, m_settings, m_pClock);
    if (!console)
        return false;
    Entry e;
    if (m_frameFactory)
        e.frame = m_frameFactory(*console);
    // Set before the start, so the frame is in place when the console handles its first message.
    console->SetFrame(e.frame.get());
    console->startReserved(nullptr);
    e.console = std::move(console);
    // Growing the vector moves only the unique_ptrs; the consoles and frames stay where they are,
    // so pointers from Consoles() remain valid.
    m_consoles.push_back(std::move(e));
    return true;
}

std::vector<CHostSessionThread*> CManualConsoleStarter::Consoles() const
{
    std::vector<CHostSessionThread*> out;
    for (const Entry& e : m_consoles)
        out.push_back(e.console.get());
    return out;
}

size_t CManualConsoleStarter::RunAll()
{
    size_t n = 0;
    for (Entry& e : m_consoles)
        n += e.console->runUntilIdle();
    return n;
}

} // namespace kvn::consol
