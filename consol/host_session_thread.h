#pragma once
// CHostSessionThread: one console, the thread of one open host session. It
// owns the session's document (CHostSessionDoc), the input side of its view
// (CConsoleInput) and the record its server link keeps of it
// (CLinkConsole), and serves the console's message map:
//
//   WM_TIMER                      blink (800 ms) and heartbeat (30000 ms)
//   ACP_CONSOLE_INITSYSTEM        the select binding: handles, hAcp; reports
//                                 ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS
//   ACP_CONSOLE_INITNOTIFY        the same report again
//   ACP_CONSOLE_SHUTSYSTEM        window record, close notice, shut-down
//   ACP_CONSOLE_SHUTNOTIFY        the shut-down's end (result 1)
//   ACP_CONSOLE_DESTROY           ends the loop
//   ACP_CONSOLE_MESSAGESINK       nothing
//   ACP_CONSOLE_MOVEWINDOW        the frame placed from the descriptor
//   ACP_RESPONSE_SELECTSESSION    the session context: open the document
//   ACP_OUTPUT_FULLSCREEN(_DELTA), ACP_OUTPUT_DELTA   screen updates
//   ACP_MESSAGE_TELNETOPERATION   telnet answers
//
// Consoles live on the GUI thread, where their widgets are: a console is a
// driven message thread whose id and queue are reserved on the client
// manager's thread (posts queue at once) and whose queue the GUI thread's
// event loop drains through a pump, also while a modal dialog runs. Tests
// drain it with runUntilIdle. Everything here runs on that one thread. A
// console is always driven (never CreateThread); deleting one that has not
// ended releases what was posted to it.
#include "basui/kvn_thread.h"
#include "clicom/link_console.h"
#include "consol/console_frame.h"
#include "consol/console_input.h"
#include "consol/console_link.h"
#include "consol/console_settings.h"
#include "consol/host_session_doc.h"

#include <cstdint>
#include <memory>
#include <string>

class CAcpRequestBind;

class CHostSessionThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CHostSessionThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    static constexpr uint32_t kHeartbeatMs = 30000;
    static constexpr uint32_t kBlinkMs = 800;
    // Servers from this ACP version on take the heartbeat.
    static constexpr uint32_t kHeartbeatVersion = 16;

    CHostSessionThread();
    explicit CHostSessionThread(const kvn::consol::ConsoleSettings& settings, kvn::Clock* clock = nullptr);
    ~CHostSessionThread() override;

    // Before the start (the client manager's thread): the link, the names and
    // the select binding (owned by the main window's binding list). Makes the
    // link's record of the console once the queue exists.
    void Setup(std::unique_ptr<kvn::consol::IConsoleLink> link, std::string serverName, std::string sessionName,
               CAcpRequestBind* binding);
    // Reserves id and queue (reserveDriven) and makes the record; false when
    // the queue cannot be made.
    bool Reserve();
    // The window side (not owned); set before the start, cleared by the
    // frame when it goes.
    void SetFrame(kvn::consol::IConsoleFrame* frame);

    const LinkConsolePtr& GetLinkConsole() const { return m_record; }
    // The document; null before the start and after the shut-down.
    CHostSessionDoc* GetDocument() const { return m_bDocumentDetached ? nullptr : m_pDoc.get(); }
    kvn::consol::CConsoleInput& Input() { return m_input; }
    const std::string& GetServerName() const { return m_strServerName; }
    const std::string& GetSessionName() const { return m_strSessionName; }
    bool IsOpened() const { return m_bOpened; }
    uint32_t GetHeartbeatTimerId() const { return m_nHeartbeatTimer; }
    uint32_t GetBlinkTimerId() const { return m_nBlinkTimer; }

    // The closing steps (also the message handlers' work).
    void ShutSystem();
    void ShutNotify(uint32_t result);

    // Handlers of the message map.
    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnMessageSink(uintptr_t wParam, intptr_t lParam);
    void OnMoveWindow(uintptr_t wParam, intptr_t lParam);
    void OnSelectSession(uintptr_t wParam, intptr_t lParam);
    void OnFullScreen(uintptr_t wParam, intptr_t lParam);
    void OnDelta(uintptr_t wParam, intptr_t lParam);
    void OnTelnetOperation(uintptr_t wParam, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    void InitNotify();
    void PostReport(uint32_t id, intptr_t lParam);
    void EndConsole(const char* reason);
    bool SendImmediate(uint32_t id, uint32_t hAcp, uint32_t lParam);

    kvn::consol::ConsoleSettings m_settings;
    std::unique_ptr<kvn::consol::IConsoleLink> m_pLink;
    std::string m_strServerName;
    std::string m_strSessionName;
    CAcpRequestBind* m_pBinding = nullptr;
    LinkConsolePtr m_record;

    // The session context of the select answer.
    uint32_t m_nContextValid = 0;
    uint32_t m_nContextSecond = 0;
    uint32_t m_nOptions = 0;
    uint32_t m_nRows = 25;
    uint32_t m_nCols = 80;
    uint32_t m_nKeypadType = 0;

    kvn::consol::IConsoleFrame m_noFrame;
    kvn::consol::IConsoleFrame* m_pFrame = &m_noFrame;
    std::unique_ptr<CHostSessionDoc> m_pDoc;
    bool m_bDocumentDetached = false;
    bool m_bOpened = false;
    bool m_bShutDown = false;
    kvn::consol::CConsoleInput m_input;
    uint32_t m_nHeartbeatTimer = 0;
    uint32_t m_nBlinkTimer = 0;
};
