/*
 * Runs one host session console from its message queue. InitInstance creates the document and the
 * timers, the binding message then supplies the session handles, and the select answer gives the
 * screen size that opens the document. From then on screen and telnet messages are passed to the
 * document and released here, while timers drive blinking and the heartbeat. Shut-down saves the
 * window placement, reports to the link and ends the loop; its flags make later output and input
 * do nothing.
 */
#include "consol/host_session_thread.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_request_bind_list.h"
#include "client/client_messages.h"
#include "client/session_descriptor.h"
#include "client/client_registry.h"
#include "log/trace.h"

using kvn::consol::ConsolePlacement;

KVN_IMPLEMENT_THREAD_CLASS(CHostSessionThread)

namespace {

const AcpMessageEntry s_consoleMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, CHostSessionThread, OnTimer),
    KVN_ON_MESSAGE(ACP_CONSOLE_INITSYSTEM, CHostSessionThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_CONSOLE_INITNOTIFY, CHostSessionThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_CONSOLE_SHUTSYSTEM, CHostSessionThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_CONSOLE_SHUTNOTIFY, CHostSessionThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_CONSOLE_DESTROY, CHostSessionThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_CONSOLE_MESSAGESINK, CHostSessionThread, OnMessageSink),
    KVN_ON_MESSAGE(ACP_CONSOLE_MOVEWINDOW, CHostSessionThread, OnMoveWindow),
    KVN_ON_MESSAGE(ACP_RESPONSE_SELECTSESSION, CHostSessionThread, OnSelectSession),
    KVN_ON_MESSAGE(ACP_OUTPUT_FULLSCREEN, CHostSessionThread, OnFullScreen),
    KVN_ON_MESSAGE(ACP_OUTPUT_FULLSCREEN_DELTA, CHostSessionThread, OnFullScreen),
    KVN_ON_MESSAGE(ACP_OUTPUT_DELTA, CHostSessionThread, OnDelta),
    KVN_ON_MESSAGE(ACP_MESSAGE_TELNETOPERATION, CHostSessionThread, OnTelnetOperation),
};

// For messages whose lParam is the address of a CAcpBuf. Zero means that no buffer came along.
void ReleaseMessage(intptr_t lParam)
{
    if (lParam)
        reinterpret_cast<CAcpBuf*>(lParam)->Release(1);
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CHostSessionThread, CKvnThread, s_consoleMap)

CHostSessionThread::CHostSessionThread()
    : CHostSessionThread(kvn::consol::ConsoleSettings{})
{
}

// The two callbacks given to the input side capture this object and look up the link and the frame
// at each call. A link set later by Setup, or a frame exchanged by SetFrame, is therefore used
// without wiring the input again.
CHostSessionThread::CHostSessionThread(const kvn::consol::ConsoleSettings& settings, kvn::Clock* clock)
    : CKvnThread(clock)
    , m_settings(settings)
    , m_input([this](uint32_t id, uint32_t hAcp, uint32_t lParam) { return SendImmediate(id, hAcp, lParam); },
              [this](const std::string& text) { m_pFrame->ShowMessage(text); })
{
    // Driven on the GUI thread: its owner deletes it after its end.
    setAutoDelete(false);
}

CHostSessionThread::~CHostSessionThread()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::~CHostSessionThread");
    // Without a queue, or with one already closed, there is nothing left to release.
    if (!GetQueueHandle() || queue().closed())
        return;
    // A console deleted before its end (the client going down): what was
    // posted to it is released here, where the messages' owner is known.
    queue().killTimer(m_nHeartbeatTimer);
    queue().killTimer(m_nBlinkTimer);
    // close hands back what was still waiting. This must happen in this destructor: once the base
    // class destructor runs, a virtual call no longer reaches this class's ReleaseQueuedMessage.
    for (const kvn::Message& m : queue().close(0))
        ReleaseQueuedMessage(m);
    queue().markEnded();
}

// Only stores its arguments. Reserve and InitInstance build the record from the session name and
// the binding, so this call has to come first.
void CHostSessionThread::Setup(std::unique_ptr<kvn::consol::IConsoleLink> link, std::string serverName,
                               std::string sessionName, CAcpRequestBind* binding)
{
    m_pLink = std::move(link);
    m_strServerName = std::move(serverName);
    m_strSessionName = std::move(sessionName);
    m_pBinding = binding;
}

void CHostSessionThread::SetFrame(kvn::consol::IConsoleFrame* frame)
{
    // Null selects the built-in stand-by frame, so m_pFrame can be called everywhere without a
    // test. The document holds its own frame pointer and must be switched too, or it would go on
    // calling the old frame.
    m_pFrame = frame ? frame : &m_noFrame;
    if (m_pDoc)
        m_pDoc->SetFrame(m_pFrame);
}

bool CHostSessionThread::Reserve()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::Reserve");
    if (!reserveDriven()) {
        KVN_LOG(LOG_ERROR, "Console thread not created. Server: %s Session: %s", m_strServerName.c_str(),
                m_strSessionName.c_str());
        return false;
    }
    // Made after the queue, because the record takes the queue's handle.
    m_record = std::make_shared<CLinkConsole>(GetQueueHandle(), m_strSessionName, m_pBinding);
    return true;
}

// Refuses without a link and after the shut-down. The input side sends through here as well, so
// late keystrokes stop at the same check.
bool CHostSessionThread::SendImmediate(uint32_t id, uint32_t hAcp, uint32_t lParam)
{
    return m_pLink && !m_bShutDown && m_pLink->PostImmediateMessageToHandler(id, hAcp, lParam);
}

// Reports go to the client manager with the link's handle, or 0 when there is no link. The result
// of the post is not passed on.
void CHostSessionThread::PostReport(uint32_t id, intptr_t lParam)
{
    const uintptr_t link = m_pLink ? m_pLink->ReportHandle() : 0;
    ::PostAcpMessage(KVCLIDEST_CLIMGR, id, link, lParam);
}

bool CHostSessionThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CHostSessionThread. Server: %s Session: %s", GetThreadId(),
            m_strServerName.c_str(), m_strSessionName.c_str());
    // Covers a start in which Reserve has not already made the record.
    if (!m_record)
        m_record = std::make_shared<CLinkConsole>(GetQueueHandle(), m_strSessionName, m_pBinding);
    m_pDoc = std::make_unique<CHostSessionDoc>(m_pFrame, m_settings);
    // The view's creation tells the link the console exists.
    PostReport(ACP_SVRHNDLR_CREATESESSIONNOTIFY, reinterpret_cast<intptr_t>(m_record.get()));
    // The returned ids are kept because OnTimer tells the two timers apart by them and
    // ExitInstance cancels by them.
    m_nHeartbeatTimer = queue().setTimer(0, kHeartbeatMs);
    m_nBlinkTimer = queue().setTimer(0, kBlinkMs);
    return true;
}

int CHostSessionThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::ExitInstance");
    queue().killTimer(m_nHeartbeatTimer);
    queue().killTimer(m_nBlinkTimer);
    m_nHeartbeatTimer = 0;
    m_nBlinkTimer = 0;
    KVN_LOG(LOG_INFO, "** Thread %d Ending ** CHostSessionThread. Server: %s Session: %s", GetThreadId(),
            m_strServerName.c_str(), m_strSessionName.c_str());
    return CKvnThread::ExitInstance();
}

void CHostSessionThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // From class 0x2000 up, lParam is taken to be a CAcpBuf address. A message in that range must
    // not be posted with a plain number there.
    if (CAcpBuf::GetMessageClass(msg.id) >= 0x2000) {
        ReleaseMessage(msg.lParam);
        return;
    }
    CKvnThread::ReleaseQueuedMessage(msg);
}

void CHostSessionThread::OnTimer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::OnTimer");
    const auto id = static_cast<uint32_t>(wParam);
    // After the shut-down GetDocument returns null, so a blink tick still in the queue does
    // nothing.
    if (id == m_nBlinkTimer) {
        if (CHostSessionDoc* doc = GetDocument())
            doc->ToggleBlink();
        return;
    }
    if (id != m_nHeartbeatTimer || !m_pLink)
        return;
    // A server at version 15 gets no heartbeat, one at 16 does.
    if (m_pLink->GetServerAcpVersion() < kHeartbeatVersion) {
        KVN_LOG(LOG_TRACE, "Not sending session heartbeat to older server");
        return;
    }
    KVN_LOG(LOG_TRACE, "Sending session heartbeat");
    // The heartbeat is a keystroke message with 0 as its last argument. The request half of its
    // handle is 0 too.
    const uint16_t hSession = m_pDoc ? m_pDoc->GetSessionHandle() : 0;
    SendImmediate(ACP_INPUT_KEYSTROKE, CAcp::MakeAcpHandle(hSession, 0), 0);
}

// A binding in the message replaces the one from Setup; without one, Setup's stays in use.
// InitInstance must have run, since the document and the record come from there.
void CHostSessionThread::OnInitSystem(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::InitSystem");
    auto* binding = reinterpret_cast<CAcpRequestBind*>(wParam);
    if (binding)
        m_pBinding = binding;
    if (!m_pBinding || !m_pDoc) {
        KVN_LOG(LOG_ERROR, "Console without a select binding. Not bound.");
        return;
    }
    auto* descriptor = static_cast<CSessionDescriptor*>(m_pBinding->object);
    // SetSession comes before GetSessionAcpHandle, which combines both handles: request 3 and
    // session 9 give 0x00030009. The record then holds the same handles as the document.
    m_pDoc->SetSession(descriptor, m_strSessionName, m_pBinding->hRequest, m_pBinding->hSession);
    m_input.SetSessionHandle(m_pBinding->hSession);
    m_record->SetSessionHandle(m_pBinding->hSession);
    m_record->SetSelectionHAcp(m_pDoc->GetSessionAcpHandle());
    InitNotify();
}

void CHostSessionThread::OnInitNotify(uintptr_t, intptr_t)
{
    InitNotify();
}

void CHostSessionThread::InitNotify()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::InitNotify");
    KVN_LOG(LOG_TRACE, "Successful initnotify result.");
    // The report carries the record's bare address and no share in its ownership; m_record is what
    // keeps it alive.
    PostReport(ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS, reinterpret_cast<intptr_t>(m_record.get()));
}

// Copies what it needs out of the context first, since the message is released before the values
// are used.
void CHostSessionThread::OnSelectSession(uintptr_t, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::OnSelectSession");
    KVN_LOG(LOG_TRACE, "Received ACP_RESPONSE_SELECTSESSION");
    auto* context = reinterpret_cast<CAcpSessionContext*>(lParam);
    if (!context)
        return;
    m_nContextValid = context->GetU32(24);
    m_nContextSecond = context->GetU32(28);
    m_nOptions = context->GetU32(32);
    m_nRows = context->GetRows();
    m_nCols = context->GetCols();
    m_nKeypadType = context->GetKeypad();
    const bool readOnly = context->IsReadOnly();
    ReleaseMessage(lParam);
    // Zero means there is no usable context: the client message is logged and the console stays
    // unopened.
    if (m_nContextValid == 0) {
        ::LogClientMessageEx(nullptr, 6216, 0, m_strSessionName.c_str());
        return;
    }
    KVN_LOG(LOG_TRACE, "Session context options: %x Rows: %d Cols: %d", m_nOptions, m_nRows, m_nCols);
    // A second answer on an open console still updates the stored values, but neither the document
    // nor the frame.
    if (!m_pDoc || m_bShutDown || m_bOpened)
        return;
    if (!m_pDoc->OnNewDocument(m_nRows, m_nCols, m_nKeypadType, m_nOptions)) {
        // A screen the buffer cannot hold: the console ends without opening.
        EndConsole("Session screen size not supported.");
        return;
    }
    // The flag, the keypad type and the read-only state are in place before the frame hears of the
    // opening, so whatever it asks from Opened sees the final state.
    m_bOpened = true;
    m_record->SetKeypadType(m_nKeypadType);
    m_input.SetReadOnly(readOnly);
    m_pFrame->Opened();
}

// Ends nothing by itself and sets no flag: it posts the request, and the loop runs on until a
// closing message arrives.
void CHostSessionThread::EndConsole(const char* reason)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::EndConsole");
    KVN_LOG(LOG_ERROR, "%s Server: %s Session: %s", reason, m_strServerName.c_str(), m_strSessionName.c_str());
    // As the frame's close does: the link deselects the session and shuts
    // the console down, which tells the main window.
    const uint16_t hSession = m_pDoc ? m_pDoc->GetSessionHandle() : 0;
    const uintptr_t link = m_pLink ? m_pLink->ReportHandle() : 0;
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_DESELECTSESSION, link, hSession);
}

// Serves the full-screen kinds and, through OnDelta, the plain delta. The document gets no id from
// here and finds the kind in the message. The message is released even when the console is shut
// down or the update is refused.
void CHostSessionThread::OnFullScreen(uintptr_t, intptr_t lParam)
{
    auto* message = reinterpret_cast<CAcpBuf*>(lParam);
    if (!message)
        return;
    if (CHostSessionDoc* doc = GetDocument(); doc && !m_bShutDown)
        doc->ApplyScreenMessage(*message);
    message->Release(1);
}

void CHostSessionThread::OnDelta(uintptr_t wParam, intptr_t lParam)
{
    OnFullScreen(wParam, lParam);
}

void CHostSessionThread::OnTelnetOperation(uintptr_t, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::OnTelnetOperation");
    auto* message = reinterpret_cast<CAcpBuf*>(lParam);
    if (!message)
        return;
    auto* op = static_cast<CAcpTelnetOperation*>(message);
    if (CHostSessionDoc* doc = GetDocument(); doc && !m_bShutDown) {
        // The cast above checks nothing, so the length is tested before the document reads the
        // operation's fields.
        if (op->IsComplete())
            doc->TelnetOperation(*op);
        else
            KVN_LOG(LOG_ERROR, "Telnet operation of a wrong length dropped. cbLength: %u", message->cbLength);
    }
    message->Release(1);
}

void CHostSessionThread::OnMoveWindow(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionThread::OnMoveWindow");
    CHostSessionDoc* doc = GetDocument();
    CSessionDescriptor* descriptor = doc ? doc->GetDescriptor() : nullptr;
    if (!descriptor)
        return;
    // The frame is placed while the descriptor still holds its former window size word; only then
    // is that set to "Win".
    m_pFrame->MoveWindow(*descriptor);
    descriptor->m_strWindowSize = "Win";
}

void CHostSessionThread::OnShutSystem(uintptr_t, intptr_t)
{
    ShutSystem();
}

void CHostSessionThread::OnShutNotify(uintptr_t, intptr_t lParam)
{
    ShutNotify(static_cast<uint32_t>(lParam));
}

// Leaves the loop directly: no placement is saved, no report is posted and m_bShutDown stays as it
// was.
void CHostSessionThread::OnDestroy(uintptr_t, intptr_t)
{
    queue().quit(0);
}

void CHostSessionThread::OnMessageSink(uintptr_t, intptr_t) {}

void CHostSessionThread::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::ShutSystem");
    if (m_bShutDown)
        return;
    CSessionDescriptor* descriptor = m_pDoc ? m_pDoc->GetDescriptor() : nullptr;
    // A console that never opened has no placement worth keeping, but the close notice and the
    // shut-down below still follow.
    bool save = m_bOpened && descriptor;
    bool generic = false;
    if (m_bOpened && m_nKeypadType == LINK_REXX_KEYPAD) {
        // Only the first REXX console closed in a client run saves the shared
        // REXX entry.
        generic = CHostSessionDoc::CountRexxShutdown() == 0;
        save = save && generic;
    }
    ConsolePlacement placement;
    if (save && m_pFrame->GetPlacement(placement)) {
        // 1 only for a session saved under its own name while its link is closing. Closing a
        // single console on an open link gives 0, as does the shared REXX entry.
        descriptor->m_nRegAutoSelect = !generic && m_pLink && m_pLink->IsClosing() ? 1 : 0;
        descriptor->m_nTop = placement.top;
        descriptor->m_nBottom = placement.bottom;
        descriptor->m_nLeft = placement.left;
        descriptor->m_nRight = placement.right;
        auto record = std::make_unique<CRegSessionRecord>();
        record->m_pServer = descriptor->m_pServer;
        record->m_nTop = placement.top;
        record->m_nBottom = placement.bottom;
        record->m_nLeft = placement.left;
        record->m_nRight = placement.right;
        record->m_strFont = m_settings.sessionFont;
        // "Min" and "Max" are kept; any other word, an empty one included, is stored as "Win".
        record->m_strWindowSize = placement.windowSize == "Min" || placement.windowSize == "Max" ? placement.windowSize
                                                                                                 : "Win";
        record->m_nStatusBar = placement.statusBar ? 1 : 0;
        record->m_nToolBar = placement.toolBar ? 1 : 0;
        if (generic) {
            record->m_nAutoSelect = 0;
            record->m_strSessionName = KVCLI_GENERIC_REXX_SESSION;
            KVN_LOG(LOG_TRACE, "REXX saving window. top: %d left: %d bottom: %d right: %d size: %s", placement.top,
                    placement.left, placement.bottom, placement.right, record->m_strWindowSize.c_str());
        } else {
            record->m_nAutoSelect = descriptor->m_nRegAutoSelect;
            record->m_strSessionName = m_strSessionName;
            KVN_LOG(LOG_TRACE, "Session %s saving window. top: %d left: %d bottom: %d right: %d size: %s",
                    m_strSessionName.c_str(), placement.top, placement.left, placement.bottom, placement.right,
                    record->m_strWindowSize.c_str());
        }
        // The record travels by address. Ownership is given up only when the post succeeded;
        // otherwise the unique_ptr frees the record.
        if (::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_REGSETSESSION, reinterpret_cast<uintptr_t>(record.get()), 0))
            record.release();
    }
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_CLOSESESSIONNOTIFY, reinterpret_cast<uintptr_t>(descriptor), 0);
    // Comes last because it closes and detaches the frame, after which the placement could no
    // longer be read.
    ShutNotify(1);
}

void CHostSessionThread::ShutNotify(uint32_t result)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::ShutNotify");
    // Any result but 1 is logged and leaves the console running.
    if (result != 1) {
        KVN_LOG(LOG_TRACE, "Unsuccessful shutnotify result.");
        return;
    }
    if (m_bShutDown)
        return;
    KVN_LOG(LOG_TRACE, "Successful shutnotify result.");
    // Both flags are set before Close, so a call that comes back from the frame finds the console
    // shut down and returns early. The document object stays allocated; GetDocument just stops
    // handing it out.
    m_bShutDown = true;
    m_bDocumentDetached = true;
    m_pFrame->Close();
    // Detached after Close, so the real frame gets that last call and later ones go to the
    // stand-by frame.
    SetFrame(nullptr);
    PostReport(ACP_SVRHNDLR_SHUTNOTIFYSESSION, 1);
    queue().quit(0);
}
