#pragma once
// CKvnClientMainframe: the operator's main window of kvclient. It owns the
// menu bar, the toolbar, the status bar (message pane, CAP, NUM, SCRL), the
// three dock bars (Servers and Sessions, Scripts, Users), one status panel
// per logged-on server, the user interface's pending request bindings, the
// lists of modeless dialogs servers open on the client and the message boxes.
//
// Docking follows these rules over Qt's docking: the bars dock at the top,
// left or right; bars the user stacked stay stacked; a bar never overlaps the
// toolbar (Qt keeps toolbar areas outside the dock areas); the window is
// fitted to its docked bars whenever they change; the layout is kept in
// kvclient.ini (group "MyControlBars"), saved without the server status
// panels.
//
// Every ACP message of the main thread reaches one member here through the
// application's message map (DispatchAcpMessage). All members run on the
// main (GUI) thread.
#include "acp/acp_request_bind_list.h"
#include "basui/ui/locale_values.h"
#include "client/client_registry.h"
#include "client/editor/server_list_owner.h"
#include "client/ui/client_msg_boxes.h"

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CAcpFileResponse;
class CAcpRequestBind;
class CClientCommandLine;
class CCommHandler;
class CKvnClientConfig;
class CKvnDlgBar;
class CKvnStatusBar;
class CLoginPromptDlg;
class CRexDlg;
class CRexxPromptDlg;
class CServerDescriptor;
class CServerConnectBind;
class CServerStatusDlg;
class CSysCfg;
class CUserCfg;
class CSesDlg;
class CSessionDescriptor;
class CUserControlDlg;
class CUserSendMsgDlg;
class QAction;
class QDockWidget;
class QLabel;
class QMenu;
class QLocale;
class QPrinter;
class QToolBar;

class CKvnClientMainframe : public QMainWindow, public CServerListOwner {
public:
    // How long the end-of-session road waits for the client manager.
    static constexpr int kShutdownWaitMs = 5000;
    static constexpr int TIMER_LOG_RECYCLE = 600;
    static constexpr int kLogRecycleTimerMs = 86400000;
    static constexpr int kMaxKvnBars = 20;
    // Height of a docked bar's grip (its dock's title bar).
    static constexpr int kDockGripHeight = 5;

    // Command ids.
    enum : int {
        ID_VIEW_TOOLBAR = 59392,
        ID_VIEW_STATUS_BAR = 59393,
        ID_VIEW_SESSIONS = 59396,
        ID_VIEW_SCRIPTS = 59398,
        ID_VIEW_USERS = 59399,
        ID_SERVER_STATUS_BAR = 59400,
        ID_SERVER_STATUS_FIRST = 32807,
        ID_SERVER_STATUS_LAST = 32854,
        ID_VIEW_RESET = 32995,
        ID_CONFIG_CLIENT = 32790,
        ID_CONFIG_SERVER_FIRST = 32935,
        ID_CONFIG_SERVER_LAST = 32982,
        ID_LOG_CLIENT = 32994,
        ID_HELP_FINDER = 57667,
        ID_APP_ABOUT = 57664,
        ID_CONTEXT_HELP = 57669,
        ID_HELP = 57670,
    };
    static constexpr int IDR_MAINFRAME = 103;
    static constexpr const char* kBarGroup = "MyControlBars";
    static constexpr const char* kIniFile = "kvclient.ini";

    CKvnClientMainframe();
    ~CKvnClientMainframe() override;

    // Builds menus, toolbar, status bar and the three bars and restores the
    // saved layout from iniPath (empty: kvclient.ini in the configuration
    // folder); false (logged) when a part cannot be made.
    bool Create(CKvnClientConfig* config, const std::string& iniPath = {});

    // Logs the start and asks the client manager to initialise.
    void OnKvnClientStart();
    void StartLogRecycleTimer();
    void OnTimer(int id);
    // Places the shown window at the rectangle when one was loaded (its
    // frame's rectangle), kept on a visible screen.
    void MoveClientWindow();
    // MoveClientWindow once the shown window is on the screen.
    void PlaceWhenShown();
    // Takes the window's screen rectangle (its frame) into m_rect.
    void UpdateRect();
    // A frame rectangle whose title bar lies on none of the screens'
    // available areas moves onto the screen it overlaps most (the primary
    // one when none), whole where it fits; a visible one stays.
    static QRect KeepOnScreen(const QRect& frame, const QList<QRect>& screens, const QRect& primary);
    static constexpr int kTitleBarHeight = 20;
    static constexpr int kMinTitleOnScreen = 100;
    // Saves the layout, sets the closing flag and runs OnKvnClientStop; the
    // window goes when the manager's end is reported. A second call does
    // nothing.
    void OnClose();
    // Saves the rectangle (unless minimised), destroys the logon prompts,
    // deletes the message boxes and asks the client manager to shut down.
    void OnKvnClientStop();
    // OnClose, then waits up to kShutdownWaitMs for the shut-down event
    // while the event loop runs; false on the time-out (logged).
    bool OnQueryEndSession();
    void BringToFront();
    bool IsClosing() const { return m_bClosing; }

    // The printer settings the consoles print with (print set-up).
    QPrinter& GetPrinter();

    // ---- Bars and layout ----
    void OnToolBar();
    void OnStatusBar();
    void OnSessions();
    void OnScripts();
    void OnUsers();
    // Asks first; No logs and changes nothing.
    void OnReset();
    // The layout pass after the docked bars changed (not while fitting or
    // creating): the window keeps its size, growing only to what the bars
    // need at least; fitToBars (the first start, Reset) fits it to them.
    void KvnRecalcFrame(bool fitToBars = false);
    // The layout pass over each dock area: logs the bars and remembers at
    // most kMaxKvnBars of the client's bars per area.
    void CheckDockedBars();
    // The window's width at which the status bar shows the longest prompt
    // of its commands and bars whole beside its lock panes.
    int StatusBarWidthForPrompts() const;
    void SaveBarState();
    bool LoadBarState();
    // Docks a bar in a dock widget of its own at the top.
    QDockWidget* DockBar(CKvnDlgBar* bar, Qt::DockWidgetArea area = Qt::TopDockWidgetArea);
    // Called by the Servers and Sessions bar when its current item changes.
    void CurrentServerNotify(CServerDescriptor* server);

    // ---- Server status panels ----
    uint32_t AllocResourceID(CServerDescriptor* server);
    void FreeResourceID(uint32_t id);
    // The View > Server Status item of a server that logged on, and its
    // removal when the link ends (the panel goes with it, no message sent).
    uint32_t AddServerStatusItem(CServerDescriptor* server);
    void RemoveServerStatusItem(CServerDescriptor* server);
    void OnServerStatus(uint32_t id);
    void RemoveServerStatusBars();
    // The server's open status panel, or null.
    static CServerStatusDlg* StatusPanelOf(const CServerDescriptor* server);

    // ---- Client messages ----
    // The number form (parameter null) and the text form.
    void UpdateClientUI(uint32_t hAcp, uint32_t number, const std::string* parameter);
    // ACP_BASUI_MSGBOXDELETE: every box of the number, open or waiting.
    void OnMsgBoxDelete(uintptr_t wParam, intptr_t lParam);
    CClientMsgBoxes& MsgBoxes() { return m_boxes; }

    // ---- ACP entry table ----
    // Hands a message of the main thread to its member; false when the id
    // has no entry (the caller releases what it carries).
    bool DispatchAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam);
    // Releases what a message to the main thread carries on the heap.
    static void ReleaseAcpPayload(uint32_t id, uintptr_t wParam);

    // Members of the entry table; each logs its message and releases it
    // until its road is built.
    void ConnectClientResponse(uintptr_t wParam, intptr_t lParam);
    void LoginClientResponse(uintptr_t wParam, intptr_t lParam);
    void DialBackClientResponse(uintptr_t wParam, intptr_t lParam);
    void LogTraceLevelResponse(uintptr_t wParam, intptr_t lParam);
    void ShutServerNotify(uintptr_t wParam, intptr_t lParam);
    void CloseConnectRequest(uintptr_t wParam, intptr_t lParam);
    void SessionList(uintptr_t wParam, intptr_t lParam);
    void CreateSessionNotify(uintptr_t wParam, intptr_t lParam);
    void CloseSessionNotify(uintptr_t wParam, intptr_t lParam);
    void ShutSessionNotify(uintptr_t wParam, intptr_t lParam);
    void SessionLocked(uintptr_t wParam, intptr_t lParam);
    void UpdateSvrStatus(uintptr_t wParam, intptr_t lParam);
    void UpdateSesStatus(uintptr_t wParam, intptr_t lParam);
    void UpdateScrStatus(uintptr_t wParam, intptr_t lParam);
    void UpdateUsrStatus(uintptr_t wParam, intptr_t lParam);
    void UserList(uintptr_t wParam, intptr_t lParam);
    void UserOperationResponse(uintptr_t wParam, intptr_t lParam);
    void KvnPrompt(uintptr_t wParam, intptr_t lParam);
    void KvnMsg(uintptr_t wParam, intptr_t lParam);
    void FileTransferResponse(uintptr_t wParam, intptr_t lParam);
    void LogNotify(uintptr_t wParam, intptr_t lParam);
    void LogNotifyEx(uintptr_t wParam, intptr_t lParam);

    // ---- Connection and logon road (mainframe_connect.cpp) ----
    // The command line the automatic connect and logon read; pendingLogon:
    // a user id came with it (the first connect response logs on with it).
    void SetCommandLine(const CClientCommandLine* commandLine, bool pendingLogon);
    // Connect (command 32800) on the bar's current server.
    void OnServerConnect();
    // Connects a server that is not busy: its item becomes current. False
    // for a busy server or one without item.
    bool StartAutoConnect(CServerDescriptor* server);
    // At the client's start: the command-line server, then every server
    // whose registry entry is complete, AutoConnect 1 and Enable Auto
    // Connect set. The number of connects started.
    int StartAutoConnects();
    bool StartAutoLogin(bool fromCommandLine, uint32_t hAcp, CServerDescriptor* server, CAcpRequestBind* logonBind);
    // Disconnect (command 32801) of the bar's current server.
    void OnServerDisconnect();
    // Change Log Level (command 32802) of the bar's current server.
    void OnServerChangeLogLevel();
    // The current server's connect binding, or null.
    CAcpRequestBind* FindConnectRequestBinding();
    void LoginSuccess(CServerDescriptor* server);
    void* AddServer(CServerDescriptor* server);
    void UpdateSessionTree();
    bool RemoveServerFromTree(const std::string& name);
    bool SetCurrentServerConnection(const std::string& name);
    CServerDescriptor* FindConfigServer(const std::string& name) const;

    // The logon prompts.
    bool AddLoginPromptDlg(CLoginPromptDlg* prompt);
    CLoginPromptDlg* FindLoginPromptDlg(const std::string& name) const;
    bool RemoveLoginPromptDlg(CLoginPromptDlg* prompt);
    // For the client sheet's Server Connections page: a server with a logon
    // prompt open is in use; a removed server leaves the tree.
    bool IsLogonPromptOpen(const std::string& name) const override { return FindLoginPromptDlg(name) != nullptr; }
    void RemoveServerItem(const std::string& name) override { RemoveServerFromTree(name); }
    // A prompt, or every prompt (of the link named by handler when given).
    void DestroyLoginPromptDlg(CLoginPromptDlg* prompt, const CCommHandler* handler = nullptr);
    int LoginPromptCount() const { return static_cast<int>(m_listLoginPrompts.size()); }
    const std::vector<CLoginPromptDlg*>& LoginPrompts() const { return m_listLoginPrompts; }
    // A logon the prompt could not build: the refusal shown, the logon
    // offered again through a connect response built here.
    void ShowLogonRefusal(const char* text);
    void OfferLogonAgain(CLoginPromptDlg* prompt, CServerDescriptor* server);
    // Runs the log level dialog (tests replace it): the threshold to send,
    // or the reported one for no change.
    void SetLogLevelDialog(std::function<uint32_t(CServerDescriptor*, uint32_t reported)> run)
    {
        m_runLogLevelDlg = std::move(run);
    }
    size_t PendingLogLevelQueries() const { return m_logLevelQueries.size(); }

    // ---- Commands of the bar's popups ----
    void OnBarCommand(int id);
    // A double click in the tree: a server not connected nor busy is
    // connected, a session without console selected, the console of an
    // open one brought forward.
    void OnSessionTreeLDblClk();
    // The pending or active select binding of a session, or null.
    CAcpRequestBind* FindSelectRequestBinding(const CSessionDescriptor* session);
    // The frame window of the console bound to the session of a tree item
    // on its server's link, or null when no console of it is bound.
    QWidget* FindConsoleWindow(void* sessionItem) const;

    // ---- Sessions and users from servers (mainframe_sessions.cpp) ----
    // Select (command 32796) of the bar's current session: a select binding
    // and the console asked of the client manager; a session the server has
    // shut down only logs.
    void OnSessionSelect();
    // Deselect (command 32797): the link closes the session's console.
    void OnSessionDeselect();
    // The session's item made current and selected; false for a session
    // without a name or item.
    bool StartAutoSelect(CSessionDescriptor* session);
    // A -S session name waits for the first session list that offers it.
    bool IsSessionOnCommandLinePending() const { return m_bSessionPending; }
    // Whether the Users bar lists the user of the server as active.
    bool IsActiveUser(uint32_t hUser, const CServerDescriptor* server) const;
    // How the main window asks a link to close a session's console (tests
    // replace it; default: the client manager's link, while it is one).
    void SetDeselectTarget(std::function<void(CCommHandler* link, uint16_t hSession)> deselect)
    {
        m_deselect = std::move(deselect);
    }

    // ---- Script prompts and send-message windows (mainframe_prompts.cpp) ----
    bool AddRexxPromptDlg(CRexxPromptDlg* prompt);
    // Called by a prompt once it has answered: it leaves the list and goes.
    void RemoveRexxPromptDlg(CRexxPromptDlg* prompt);
    // One prompt, or every prompt of the link (all when link is null), goes
    // without an answer.
    void DestroyRexxPromptDlg(CRexxPromptDlg* prompt, const CCommHandler* link = nullptr);
    const std::vector<CRexxPromptDlg*>& RexxPrompts() const { return m_listRexxPrompts; }
    bool AddUserSendMsgDlg(CUserSendMsgDlg* window);
    void RemoveUserSendMsgDlg(CUserSendMsgDlg* window);
    void DestroyUserSendMsgDlg(CUserSendMsgDlg* window, const CCommHandler* link = nullptr);
    const std::vector<CUserSendMsgDlg*>& SendMsgWindows() const { return m_listSendMsgs; }
    // The Users bar's recipients (empty without the bar).
    void LoadActiveUsersList(std::vector<std::string>& list) const;

    void OnLogClient();
    // The client log in the operator's viewer; without one that starts, a
    // box over this window names the file.
    void OpenClientLog(const std::string& path);

    // ---- Config > Server items (one a logged-on server, ids 32935..32982) ----
    bool AddCfgSvrMenuItem(const std::string& name);
    bool RemoveCfgSvrMenuItem(const std::string& name);
    // Command of a Config > Server item: the configuration exchange with that
    // server starts here.
    void OnServerConfig(int id);
    // A configuration file of the running exchange arrived (the response is
    // the caller's).
    void CfgTransferResponse(const CAcpFileResponse& response);
    // Ends a running exchange: the sheet closed by its owner, both files
    // answered with status 8 while the link lasts, the local copies deleted;
    // message 12201 when number is nonzero.
    void AbandonConfigExchange(uint32_t number);
    // The end of the session: an open sheet rejected, the exchange answered
    // and its private folder deleted.
    void EndConfigExchange();
    bool IsConfigExchangeRunning() const { return m_hConfigAcp != 0; }
    uint32_t ConfigExchangeAcp() const { return m_hConfigAcp; }
    const std::string& ConfigExchangeFolder() const { return m_strConfigFolder; }
    QWidget* ConfigSheet() const { return m_pConfigSheet; }
    // The objects the server sheet edits while it runs (null otherwise).
    CUserCfg* ConfigExchangeUsers() const { return m_pConfigUsers.get(); }
    CSysCfg* ConfigExchangeSystem() const { return m_pConfigSystem.get(); }
    // Test seams: how long an exchange waits for its files, and a local
    // write made to fail (true: the file of that kind fails).
    void SetConfigWaitMs(int ms) { m_nConfigWaitMs = ms; }
    void SetConfigWriteFailure(std::function<bool(uint32_t kind)> fails) { m_configWriteFails = std::move(fails); }
    // Config > Client: the client's own configuration, saved to kvclient.dat
    // on OK.
    void OnConfigurationClient();
    // Writes the client configuration to kvclient.dat (scrambled, replaced
    // whole); false (logged) when it could not be.
    bool SaveClientConfiguration();

    // ---- Accessors ----
    CSesDlg* SessionsBar() const { return m_pSesDlg; }
    CRexDlg* ScriptsBar() const { return m_pRexDlg; }
    CUserControlDlg* UsersBar() const { return m_pUserDlg; }
    CKvnClientConfig* ClientConfig() const { return m_pConfig; }
    CKvnStatusBar* StatusBar() const { return m_pStatusBar; }
    QToolBar* ToolBar() const { return m_pToolBar; }
    QDockWidget* DockOf(const CKvnDlgBar* bar) const;
    QAction* Action(int id) const;
    QMenu* ServerStatusMenu() const { return m_pServerStatusMenu; }
    QMenu* ServerConfigMenu() const { return m_pServerConfigMenu; }
    CAcpRequestBindList& RequestBindList() { return m_listRequestBind; }
    bool IsSessionsShown() const { return m_bSessionsShown; }
    bool IsScriptsShown() const { return m_bScriptsShown; }
    bool IsUsersShown() const { return m_bUsersShown; }
    const CLocaleValues& LocaleValues() const { return m_locale; }
    // The user switched the input language (the input method's locale).
    void OnInputLanguageChange(const QLocale& inputLanguage);

    // Test links: how a server is found by its server handle (default: the
    // client manager's links) and the registry's clock-free save.
    void SetServerLookup(std::function<CServerDescriptor*(uint16_t)> lookup) { m_serverLookup = std::move(lookup); }

    ClientWindowRect m_rect;      // screen rectangle (the frame's), kept by the fits
    // The rectangle the registry held at start (all four sides when
    // m_bRectLoaded); MoveClientWindow places the window there, whatever
    // the fits made of m_rect meanwhile.
    ClientWindowRect m_rectLoaded;
    bool m_bRectLoaded = false;
    bool m_bPlacePending = false; // PlaceWhenShown waits for the exposure

    // Set by the server configuration editor's pages; read and cleared by
    // the configuration exchange.
    bool m_bUserCfgChanged = false;
    bool m_bSysCfgChanged = false;
    // The local copies of a server's configuration during an exchange.
    std::string m_strLocalSysCfgPath;
    std::string m_strLocalUserCfgPath;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    bool CreateBars();
    void DockDefault();
    void SetBarShown(CKvnDlgBar* bar, bool& flag, int actionId, bool shown);
    void PostToServers(uint32_t messageId, intptr_t value);
    void UpdateServerStatusCommands();
    CServerDescriptor* FindServerByHandle(uint16_t hServer) const;
    void QueueFit();
    void ShowDockTitle(QDockWidget* dock, bool floating);

    CKvnClientConfig* m_pConfig = nullptr;
    std::string m_strIniPath;
    CAcpRequestBindList m_listRequestBind;
    std::vector<CRexxPromptDlg*> m_listRexxPrompts;
    std::vector<CUserSendMsgDlg*> m_listSendMsgs;
    std::vector<CLoginPromptDlg*> m_listLoginPrompts;

    bool m_bStatusBarShown = true;
    bool m_bToolBarShown = true;
    bool m_bScriptsShown = true;
    bool m_bSessionsShown = true;
    bool m_bUsersShown = true;
    bool m_bFitting = false;
    bool m_bCreating = false;
    bool m_bFitQueued = false;
    bool m_bClosing = false;

    CSesDlg* m_pSesDlg = nullptr;
    CRexDlg* m_pRexDlg = nullptr;
    CUserControlDlg* m_pUserDlg = nullptr;
    CKvnStatusBar* m_pStatusBar = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_pServerStatusMenu = nullptr;
    QMenu* m_pServerConfigMenu = nullptr;
    std::map<int, QAction*> m_actions;
    std::map<uint32_t, CServerDescriptor*> m_mapResourceIds;

    // The configuration exchange (the sheet while shown, the files
    // received, the link being configured and the exchange's hAcp).
    QWidget* m_pConfigSheet = nullptr;
    uint32_t m_nFilesReceived = 0;
    CCommHandler* m_pConfigHandler = nullptr;
    uint32_t m_hConfigAcp = 0;
    std::shared_ptr<CServerConnectBind> m_pConfigLink;
    std::string m_strConfigServer;       // the connection name
    std::string m_strConfigFolder;       // private folder of the local copies
    std::string m_strConfigReason[3];    // reason text of each kind's response
    bool m_bConfigData[3] = {};          // the kind's file arrived with data
    std::unique_ptr<CUserCfg> m_pConfigUsers;
    std::unique_ptr<CSysCfg> m_pConfigSystem;
    QTimer m_configTimer;
    int m_nConfigWaitMs = 60000;
    std::function<bool(uint32_t)> m_configWriteFails;
    void ClearConfigExchange();
    void RemoveConfigFolder();
    void AnswerConfigCancelled();
    void RunServerSheet();

    QTimer m_logRecycleTimer;
    std::unique_ptr<QPrinter> m_pPrinter;
    std::function<CServerDescriptor*(uint16_t)> m_serverLookup;
    CClientMsgBoxes m_boxes;
    CLocaleValues m_locale;

    // The connection road.
    const CClientCommandLine* m_pCommandLine = nullptr;
    bool m_bCmdlineLogonPending = false;
    std::map<uint16_t, CServerDescriptor*> m_logLevelQueries; // request handle -> server asked
    std::function<uint32_t(CServerDescriptor*, uint32_t)> m_runLogLevelDlg;

    // The session road.
    bool m_bSessionPending = false; // a -S session not yet found
    std::function<void(CCommHandler*, uint16_t)> m_deselect;
    void DeselectOnLink(CCommHandler* link, uint32_t hSession);
    // A binding of this window's list read under its lock: the server of a
    // connect binding and its link, false when the binding is gone.
    bool ReadConnectBinding(const CAcpRequestBind* binding, CServerDescriptor*& server, CCommHandler*& link);
    void AutoSelectSessions(CServerDescriptor* server);
};
