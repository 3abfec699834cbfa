/*
 * Starts host session consoles for the link layer and keeps each one's frame and message pump
 * until its loop ends. Start runs on the caller's thread, reserves a console and puts it in
 * m_handovers. The m_handover timer then brings TakeHandovers, and through it Run, onto the GUI
 * thread, where the console moves into m_consoles. Sweep polls that list and removes ended
 * consoles. The lock covers m_handovers alone; m_consoles is without one, so it must be used on
 * the GUI thread.
 */
#include "consol/ui/gui_console_starter.h"

#include "acp/acp_ids.h"
#include "basui/ui/qt_message_pump.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/session_descriptor.h"
#include "clicom/link_console.h"
#include "consol/console_starter.h"
#include "consol/host_session_thread.h"
#include "consol/ui/console_mainframe.h"
#include "log/trace.h"

#include <QMetaObject>
#include <QPointer>

namespace kvn::consol {

namespace {

// The link finds a bound console's frame by this handle (the main window
// brings an open console forward with it).
void SetLinkWindow(CHostSessionThread& console, QWidget* frame)
{
    if (const LinkConsolePtr& record = console.GetLinkConsole())
        record->SetFrameWindow(frame);
}

} // namespace

// What one running console needs. Members are destroyed in reverse order, so the pump and the
// frame, which both refer to the console, go before it.
struct CGuiConsoleStarter::Entry {
    std::unique_ptr<CHostSessionThread> console;
    std::unique_ptr<CConsoleMainframe> frame;
    std::unique_ptr<CQtMessagePump> pump;
};

CGuiConsoleStarter::CGuiConsoleStarter(std::function<ConsoleSettings()> settings, bool bufferDump, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_bBufferDump(bufferDump)
{
    // The sweep interval is in milliseconds: an ended console is noticed about a fifth of a second
    // later at worst while the GUI thread is idle. The timer stays stopped until Run adds a
    // console.
    m_sweep.setInterval(200);
    connect(&m_sweep, &QTimer::timeout, this, [this] { Sweep(); });
    m_handover.setSingleShot(true);
    connect(&m_handover, &QTimer::timeout, this, [this] { TakeHandovers(); });
}

CGuiConsoleStarter::~CGuiConsoleStarter()
{
    // Consoles handed over too late to start give their reservation back.
    std::vector<Handover> pending;
    {
        // Swapping the list out keeps the lock short; the consoles are discarded after it is
        // released.
        std::lock_guard lock(m_handoverLock);
        pending.swap(m_handovers);
    }
    for (Handover& handover : pending)
        DiscardConsole(std::move(handover.console));
    // The entries are destroyed with the members after this body, so the link record and the
    // console first drop their pointers to frames about to go.
    for (auto& e : m_consoles) {
        if (e->console) {
            SetLinkWindow(*e->console, nullptr);
            e->console->SetFrame(nullptr);
        }
    }
}

ConsoleStarter CGuiConsoleStarter::Starter()
{
    QPointer<CGuiConsoleStarter> self(this);
    return [this, self](CServerCommHandler& link, CAcpRequestBind* binding) {
        if (!self) {
            ReportConsoleStartFailure(reinterpret_cast<uintptr_t>(&link), binding, "the client is closing.");
            return false;
        }
        return Start(link, binding);
    };
}

bool CGuiConsoleStarter::Start(CServerCommHandler& link, CAcpRequestBind* binding)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CGuiConsoleStarter::Start");
    std::unique_ptr<CHostSessionThread> console =
        ReserveConsole(link, binding, m_settings ? m_settings() : ConsoleSettings{});
    if (!console)
        return false;
    // Ownership moves into the list below, and the GUI thread may take the console at once. From
    // then on this pointer serves to compare addresses and must not be dereferenced.
    CHostSessionThread* reserved = console.get();
    {
        std::lock_guard lock(m_handoverLock);
        m_handovers.push_back({&link, std::move(console)});
    }
    // The GUI thread takes it over; this thread does not wait. Only the
    // timer's start crosses in Qt's queued call: the console itself goes
    // through the list, under its lock.
    if (QMetaObject::invokeMethod(&m_handover, "start", Qt::QueuedConnection, Q_ARG(int, 0)))
        return true;
    KVN_LOG(LOG_ERROR, "The console could not be handed to the GUI thread.");
    std::unique_ptr<CHostSessionThread> back;
    {
        std::lock_guard lock(m_handoverLock);
        // Other handovers may be in the list, so this call's console is found by address, not by
        // position.
        for (auto it = m_handovers.begin(); it != m_handovers.end(); ++it) {
            if (it->console.get() == reserved) {
                back = std::move(it->console);
                m_handovers.erase(it);
                break;
            }
        }
    }
    DiscardConsole(std::move(back));
    return false;
}

void CGuiConsoleStarter::TakeHandovers()
{
    // One firing takes the whole list: if three consoles are waiting, all three run now in the
    // order they were added, and a later firing that finds the list empty does nothing. Run works
    // without the lock, so building a frame does not hold up Start on the other thread.
    std::vector<Handover> taken;
    {
        std::lock_guard lock(m_handoverLock);
        taken.swap(m_handovers);
    }
    for (Handover& handover : taken)
        Run(handover.link, handover.console.release());
}

// Takes ownership of the released console. Frame and pump must exist before startReserved, and the
// entry joins m_consoles just when that succeeds, so Count and FrameOf do not see a failed start.
void CGuiConsoleStarter::Run(CServerCommHandler* link, CHostSessionThread* console)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CGuiConsoleStarter::Run");
    auto entry = std::make_unique<Entry>();
    entry->console.reset(console);
    ConsoleFrameContext context;
    // The callbacks keep raw pointers to the console and the link, so both must outlive the frame
    // that holds them. The document is looked up at each call and may be null.
    context.document = [console] { return console->GetDocument(); };
    context.input = &console->Input();
    context.postImmediate = [link](uint32_t id, uint32_t hAcp, uint32_t lParam) {
        return link->PostImmediateMessageToHandler(id, hAcp, lParam);
    };
    context.postExtended = [link](uint32_t id, CAcpBuf* message) {
        return link->PostExtendedMessageToHandler(id, message);
    };
    // Closing asks the client manager to deselect the session instead of ending the console here.
    // Without a document the handle sent is 0.
    context.deselect = [link, console] {
        CHostSessionDoc* doc = console->GetDocument();
        const uint32_t hSession = doc ? doc->GetSessionHandle() : 0;
        KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnClose");
        KVN_LOG(LOG_TRACE, "pHandler: %p, hSession: %d", static_cast<void*>(link), hSession);
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_DESELECTSESSION, reinterpret_cast<uintptr_t>(link),
                         static_cast<intptr_t>(hSession));
    };
    context.postMoveWindow = [console] { console->post(ACP_CONSOLE_MOVEWINDOW, 0, 0); };
    context.rexxGeometry = [this, link, console](CSessionDescriptor& descriptor, const CConsoleMainframe& frame) {
        RexxGeometry(*link, *console, descriptor, frame);
    };
    context.serverName = console->GetServerName();
    context.bufferDumpButton = m_bBufferDump;
    // Read at this point, so a command or printer source set later reaches just the consoles run
    // after that.
    context.about = m_about;
    context.printer = m_printer;
    entry->frame = std::make_unique<CConsoleMainframe>(std::move(context));
    entry->pump = std::make_unique<CQtMessagePump>(*console);
    console->SetFrame(entry->frame.get());
    SetLinkWindow(*console, entry->frame.get());
    if (!console->startReserved(entry->pump.get())) {
        KVN_LOG(LOG_ERROR, "The console could not be started.");
        SetLinkWindow(*console, nullptr);
        console->SetFrame(nullptr);
        DiscardConsole(std::move(entry->console));
        return;
    }
    m_consoles.push_back(std::move(entry));
    if (!m_sweep.isActive())
        m_sweep.start();
}

// Chooses where a REXX session's window goes. The only such session gets the generic settings from
// the registry; a further one is placed relative to the previous session's window. If that session
// or its descriptor cannot be found, the descriptor is left as it came.
void CGuiConsoleStarter::RexxGeometry(CServerCommHandler& link, CHostSessionThread& console,
                                      CSessionDescriptor& descriptor, const CConsoleMainframe& frame)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::OnSelectSession");
    if (link.IsOnlyRexxSession(console.GetLinkConsole().get())) {
        CClientRegistry* registry = CClientRegistry::Get();
        const int ret = registry ? registry->LoadGenericRexxSession(descriptor) : CClientRegistry::kUnavailable;
        // A result of 2 means no defaults are stored, which is an ordinary case and so is traced,
        // not logged as an error.
        if (ret == 2)
            KVN_LOG(LOG_TRACE, "Registry defaults not found for Generic REXX session");
        else if (ret != 0)
            KVN_LOG(LOG_ERROR, "Registry access error: %d for Generic REXX session", ret);
        return;
    }
    const LinkConsolePtr previous = link.GetLastRexxSession(console.GetLinkConsole().get());
    if (!previous)
        return;
    for (const auto& e : m_consoles) {
        if (e->console->GetLinkConsole() != previous)
            continue;
        CHostSessionDoc* doc = e->console->GetDocument();
        CSessionDescriptor* before = doc ? doc->GetDescriptor() : nullptr;
        if (!before || !e->frame)
            return;
        // Uses the earlier window's present geometry, so the new position follows a window the
        // user has moved.
        CConsoleMainframe::RexxWindowPosition(*before, e->frame->frameGeometry(), frame.MaximumWindowSize(),
                                              frame.DefaultWindowSize(), descriptor);
        return;
    }
}

void CGuiConsoleStarter::Sweep()
{
    for (auto it = m_consoles.begin(); it != m_consoles.end();) {
        Entry& e = **it;
        // A wait of 0 makes this a poll, so a console still running does not block the GUI thread.
        if (e.console->queue().waitEnded(0)) {
            // The order matters: first the link and the console let go of the frame, then the
            // frame and pump go, and last the console they refer to.
            SetLinkWindow(*e.console, nullptr);
            e.console->SetFrame(nullptr);
            e.frame.reset();
            e.pump.reset();
            e.console.reset();
            // erase returns the next element, so the iterator is not advanced here. With A, B and
            // C where B has ended, C moves into B's place and is checked next.
            it = m_consoles.erase(it);
        } else {
            ++it;
        }
    }
    // Run starts the timer again with the next console.
    if (m_consoles.empty())
        m_sweep.stop();
}

// An index holds just until the next Sweep: when console 0 ends, the former 1 becomes 0. An index
// past the end, such as 2 with two consoles, gives null. The starter keeps ownership of the
// result.
CConsoleMainframe* CGuiConsoleStarter::FrameOf(size_t index) const
{
    return index < m_consoles.size() ? m_consoles[index]->frame.get() : nullptr;
}

CHostSessionThread* CGuiConsoleStarter::ConsoleOf(size_t index) const
{
    return index < m_consoles.size() ? m_consoles[index]->console.get() : nullptr;
}

} // namespace kvn::consol
