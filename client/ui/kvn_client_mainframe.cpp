/*
 * Builds the client's main window and carries it from start-up to shutdown. Create makes the
 * actions first, because menus, toolbar and the Sessions, Scripts and Users bars refer to them by
 * id, and then restores the saved dock layout or applies a default one. From there menu clicks,
 * bar callbacks and dock signals end in handlers that change a shown flag, the dock and the
 * action's check mark together and refit the frame through KvnRecalcFrame. Closing saves the
 * layout and window rectangle, takes down open dialogs and asks the client manager to shut down;
 * closeEvent itself leaves the window open.
 */
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp_ids.h"
#include "basui/comm_handler.h"
#include "basui/help_file.h"
#include "basui/ui/about_box.h"
#include "basui/ui/command_icons.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/lock_indicators.h"
#include "basui/ui/server_status_dlg.h"
#include "clicom/client_mgr.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/ses_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "config/sys_cfg.h"
#include "consol/ui/console_icons.h"
#include "config/user_cfg.h"
#include "log/log_file.h"
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileInfo>
#include <QFontMetrics>
#include <QEventLoop>
#include <QInputMethod>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPrinter>
#include <QScreen>
#include <QSettings>
#include <QSizeGrip>
#include <QStyle>
#include <QToolBar>
#include <QWindow>

#include <algorithm>

namespace {

constexpr uint32_t kAllSessions = 4094; // hAcp (4094, 0): the whole link

// One row per command. CreateActions turns a row into a QAction whose object name is the id in
// decimal, and other code reads the id back from that name.
struct CommandText {
    int id;
    const char* text;
    const char* prompt; // status tip, then "\n" and the tool tip
};

// An id that CreateActions, CreateMenus or CreateToolBar looks up needs a row here: m_actions[id]
// would insert a null pointer for a missing one, and the next call would go through it.
const CommandText kCommands[] = {
    {CKvnClientMainframe::ID_VIEW_SESSIONS, "S&essions", "Show or hide KORVANE Sessions\nShow or hide Sessions"},
    {CKvnClientMainframe::ID_VIEW_SCRIPTS, "S&cripts", "Show or hide KORVANE Scripts\nShow or hide Scripts"},
    {CKvnClientMainframe::ID_VIEW_USERS, "U&sers", "Show or hide KORVANE Users\nShow or hide Users"},
    {CKvnClientMainframe::ID_VIEW_TOOLBAR, "&Toolbar", "Show or hide the toolbar\nShow or hide ToolBar"},
    {CKvnClientMainframe::ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar\nShow or hide StatusBar"},
    {CKvnClientMainframe::ID_VIEW_RESET, "&Reset ", "Reset client window\nReset window"},
    {CKvnClientMainframe::ID_CONFIG_CLIENT, "&Client...", "Manage KORVANE Client Configuration"},
    {CKvnClientMainframe::ID_LOG_CLIENT, "Client...", "View the client log\nView log"},
    {CKvnClientMainframe::ID_HELP_FINDER, "&Help Topics", "List Help topics\nHelp Topics"},
    {CKvnClientMainframe::ID_APP_ABOUT, "&About KORVANE Client...", ""},
    {CKvnClientMainframe::ID_CONTEXT_HELP, "What's This",
     "Display help for clicked on buttons, menus and windows\nWhat's This"},
    {CKvnClientMainframe::ID_HELP, "Help", "Display help for current task or command\nHelp"},
};

// The help ids of commands start here (the framework's command help base).
constexpr int kCommandHelpBase = 0x10000;

// Names for the layout log lines of CheckDockedBars; they have no effect on where a bar docks.
const char* DockAreaName(Qt::DockWidgetArea area)
{
    switch (area) {
    case Qt::TopDockWidgetArea: return "AFX_IDW_DOCKBAR_TOP";
    case Qt::LeftDockWidgetArea: return "AFX_IDW_DOCKBAR_LEFT";
    case Qt::RightDockWidgetArea: return "AFX_IDW_DOCKBAR_RIGHT";
    case Qt::BottomDockWidgetArea: return "AFX_IDW_DOCKBAR_BOTTOM";
    default: return "AFX_IDW_DOCKBAR_FLOAT";
    }
}

// Besides the log lines, this supplies the dock's window title when a bar has no caption text, so
// a change here can become visible to the operator.
const char* BarTypeName(int kind)
{
    switch (kind) {
    case CKvnDlgBar::BAR_SESSIONS: return "Servers and Sessions";
    case CKvnDlgBar::BAR_SCRIPTS: return "Scripts";
    case CKvnDlgBar::BAR_USERS: return "User";
    case CKvnDlgBar::BAR_SERVER_STATUS: return "Server Status";
    default: return "Unknown";
    }
}

} // namespace

// Wires the two timers but starts neither; the widgets come later, in Create, which can fail and
// report it.
CKvnClientMainframe::CKvnClientMainframe()
    : m_boxes(this)
{
    setWindowTitle("KORVANE Client");
    setObjectName("KvnClientClass");
    // The program's own icon in the title bar and the task list.
    setWindowIcon(kvn::consol::ConsoleIcon(kvn::consol::IDI_CONSOLE));
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowNestedDocks);
    QObject::connect(&m_logRecycleTimer, &QTimer::timeout, this, [this] { OnTimer(TIMER_LOG_RECYCLE); });
    // One start gives at most one timeout, so a stalled configuration exchange is abandoned once
    // and not again at every interval.
    m_configTimer.setSingleShot(true);
    QObject::connect(&m_configTimer, &QTimer::timeout, this, [this] { AbandonConfigExchange(12201); });
}

// This clean-up has to happen here, while the window is still whole: the base class destructor
// deletes the remaining child widgets, and by then the panels must have been taken out.
CKvnClientMainframe::~CKvnClientMainframe()
{
    // The local copies of a server's configuration never outlive the window.
    EndConfigExchange();
    // The panels are the descriptors' but live in this window.
    RemoveServerStatusBars();
    m_mapResourceIds.clear();
    m_boxes.DeleteAll();
}

// Returns false when one of the three dialog bars cannot be created; the window is then not
// usable. An empty iniPath selects the ini file in the configuration directory, and the same path
// later serves SaveBarState.
bool CKvnClientMainframe::Create(CKvnClientConfig* config, const std::string& iniPath)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnCreate");
    // While this is set, QueueFit and KvnRecalcFrame return at once. Docking the bars below emits
    // dockLocationChanged, and a fit in the middle of it would measure a half-built layout.
    m_bCreating = true;
    m_pConfig = config;
    m_strIniPath = iniPath.empty() ? CKvnClientConfig::GetConfigDirectory() + kIniFile : iniPath;
    m_locale.Read();
    m_locale.Log("Client Control Window: ");
    QObject::connect(QGuiApplication::inputMethod(), &QInputMethod::localeChanged, this,
                     [this] { OnInputLanguageChange(QGuiApplication::inputMethod()->locale()); });
    // The order matters: menus and toolbar take their entries from m_actions, and CreateBars ends
    // in DockDefault, which sets check marks on the view actions.
    CreateActions();
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    if (!CreateBars()) {
        KVN_LOG(LOG_ERROR, "KVN control bar initializationfailed. Exiting.");
        m_bCreating = false;
        return false;
    }
    // Cleared before the layout is loaded, because both LoadBarState and the fallback end in
    // KvnRecalcFrame, which does nothing while the flag is set. LoadBarState does its own fit on
    // success, so the hugging fit is for a start without a usable saved layout.
    m_bCreating = false;
    if (!LoadBarState())
        KvnRecalcFrame(true);
    UpdateServerStatusCommands();
    return true;
}

void CKvnClientMainframe::OnInputLanguageChange(const QLocale& inputLanguage)
{
    m_locale.OnInputLanguageChange(inputLanguage, "Client Control Window Input Locale Change: ");
}

// Creates the actions with their texts, icons, keys and handlers. It must run once and before the
// first use of m_actions; the actions are children of the window and go with it.
void CKvnClientMainframe::CreateActions()
{
    for (const CommandText& c : kCommands) {
        auto* action = new QAction(c.text, this);
        action->setObjectName(QString::number(c.id));
        SetCommandPrompt(action, c.prompt);
        m_actions[c.id] = action;
    }
    // Qt flips the check mark of a checkable action before it emits triggered. The handlers then
    // set it again from their own shown flag, so the flag decides and the mark follows.
    for (int id : {ID_VIEW_SESSIONS, ID_VIEW_SCRIPTS, ID_VIEW_USERS, ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR}) {
        m_actions[id]->setCheckable(true);
        m_actions[id]->setChecked(true);
    }
    m_actions[ID_HELP]->setShortcut(QKeySequence(Qt::Key_F1));
    m_actions[ID_CONTEXT_HELP]->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1));
    // Each command its own picture.
    m_actions[ID_VIEW_SESSIONS]->setIcon(DrawnCommandIcon(CommandIcon::Sessions));
    m_actions[ID_VIEW_SCRIPTS]->setIcon(DrawnCommandIcon(CommandIcon::Scripts));
    m_actions[ID_VIEW_USERS]->setIcon(DrawnCommandIcon(CommandIcon::Users));
    m_actions[ID_LOG_CLIENT]->setIcon(DrawnCommandIcon(CommandIcon::Log));
    m_actions[ID_VIEW_RESET]->setIcon(DrawnCommandIcon(CommandIcon::Reset));
    m_actions[ID_HELP_FINDER]->setIcon(DrawnCommandIcon(CommandIcon::HelpTopics));
    m_actions[ID_CONTEXT_HELP]->setIcon(DrawnCommandIcon(CommandIcon::WhatsThis));

    connect(m_actions[ID_VIEW_SESSIONS], &QAction::triggered, this, [this] { OnSessions(); });
    connect(m_actions[ID_VIEW_SCRIPTS], &QAction::triggered, this, [this] { OnScripts(); });
    connect(m_actions[ID_VIEW_USERS], &QAction::triggered, this, [this] { OnUsers(); });
    connect(m_actions[ID_VIEW_TOOLBAR], &QAction::triggered, this, [this] { OnToolBar(); });
    connect(m_actions[ID_VIEW_STATUS_BAR], &QAction::triggered, this, [this] { OnStatusBar(); });
    connect(m_actions[ID_VIEW_RESET], &QAction::triggered, this, [this] { OnReset(); });
    connect(m_actions[ID_LOG_CLIENT], &QAction::triggered, this, [this] { OnLogClient(); });
    connect(m_actions[ID_CONFIG_CLIENT], &QAction::triggered, this, [this] { OnConfigurationClient(); });
    // Help: the contents, context help (the next click shows the help of
    // what was clicked) and the help of what has the focus.
    connect(m_actions[ID_HELP_FINDER], &QAction::triggered, this, [] {
        // Without a help object the command is ignored.
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->ShowContents();
    });
    connect(m_actions[ID_CONTEXT_HELP], &QAction::triggered, this, [] {
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->EnterContextHelpMode();
    });
    connect(m_actions[ID_HELP], &QAction::triggered, this, [this] {
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->HelpForWindow(this);
    });
    CKvnHelp::SetTemplate(this, IDR_MAINFRAME);
    connect(m_actions[ID_APP_ABOUT], &QAction::triggered, this, [this] {
        OpenAboutBox(this, "KORVANE Client");
    });
}

// Places the actions in the menu bar. F1 is attached to the window itself at the end, since a
// shortcut works only for an action that belongs to some widget.
void CKvnClientMainframe::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QString::number(IDR_MAINFRAME));
    QMenu* view = bar->addMenu("&View");
    view->addAction(m_actions[ID_VIEW_SESSIONS]);
    view->addAction(m_actions[ID_VIEW_SCRIPTS]);
    view->addAction(m_actions[ID_VIEW_USERS]);
    m_pServerStatusMenu = view->addMenu("Server St&atus");
    m_pServerStatusMenu->setObjectName(QString::number(ID_SERVER_STATUS_FIRST));
    view->addSeparator();
    view->addAction(m_actions[ID_VIEW_TOOLBAR]);
    view->addAction(m_actions[ID_VIEW_STATUS_BAR]);
    view->addSeparator();
    view->addAction(m_actions[ID_VIEW_RESET]);

    QMenu* config = bar->addMenu("&Config");
    config->addAction(m_actions[ID_CONFIG_CLIENT]);
    m_pServerConfigMenu = config->addMenu("&Server");
    m_pServerConfigMenu->setObjectName(QString::number(ID_CONFIG_SERVER_FIRST));
    // The submenu begins with one disabled entry and is itself disabled, so it shows greyed in the
    // Config menu and cannot be opened in this state.
    QAction* placeholder = m_pServerConfigMenu->addAction("placeholder");
    placeholder->setObjectName(QString::number(ID_CONFIG_SERVER_FIRST));
    placeholder->setEnabled(false);
    m_pServerConfigMenu->setEnabled(false);

    bar->addMenu("&Log")->addAction(m_actions[ID_LOG_CLIENT]);
    QMenu* help = bar->addMenu("&Help");
    help->addAction(m_actions[ID_HELP_FINDER]);
    // What's This shows its key, Shift+F1, in the menu.
    help->addAction(m_actions[ID_CONTEXT_HELP]);
    help->addSeparator();
    help->addAction(m_actions[ID_APP_ABOUT]);
    // A key that lives in no menu.
    addAction(m_actions[ID_HELP]);
    // A prompt goes from the status bar when the pointer leaves its menu.
    ClearPromptsOfMenus(this);
}

void CKvnClientMainframe::CreateToolBar()
{
    m_pToolBar = new QToolBar("Toolbar", this);
    m_pToolBar->setObjectName(QString::number(ID_VIEW_TOOLBAR));
    // The bottom edge is left out, so the toolbar can be docked at the other three sides but not
    // next to the status bar.
    m_pToolBar->setAllowedAreas(Qt::TopToolBarArea | Qt::LeftToolBarArea | Qt::RightToolBarArea);
    m_pToolBar->setIconSize(QSize(16, 16));
    m_pToolBar->addAction(m_actions[ID_VIEW_SESSIONS]);
    m_pToolBar->addAction(m_actions[ID_VIEW_SCRIPTS]);
    m_pToolBar->addAction(m_actions[ID_VIEW_USERS]);
    m_pToolBar->addAction(m_actions[ID_LOG_CLIENT]);
    m_pToolBar->addAction(m_actions[ID_VIEW_RESET]);
    m_pToolBar->addSeparator();
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(m_actions[ID_HELP_FINDER]);
    m_pToolBar->addAction(m_actions[ID_CONTEXT_HELP]);
    // Each button is a control of the window whose help is its command's
    // topic (its name is the command's help id, which no bar shares).
    for (QAction* action : m_pToolBar->actions()) {
        // Qt returns a widget for a separator too, so the null test alone would give separators a
        // help id; isSeparator keeps them out.
        QWidget* button = m_pToolBar->widgetForAction(action);
        if (!button || action->isSeparator())
            continue;
        // The id comes back from the action's object name. The button's own name adds 0x10000
        // (65536): a command with id 1000 gets a button named 66536, which keeps it apart from the
        // action and from bars named by the plain id.
        const int command = action->objectName().toInt();
        button->setObjectName(QString::number(kCommandHelpBase + command));
        CKvnHelp::SetHelpId(button, kvn::help::ControlHelpId(IDR_MAINFRAME, command));
    }
    addToolBar(Qt::TopToolBarArea, m_pToolBar);
    m_bToolBarShown = true;
}

void CKvnClientMainframe::CreateStatusBar()
{
    m_pStatusBar = new CKvnStatusBar(this);
    m_pStatusBar->setObjectName(QString::number(ID_VIEW_STATUS_BAR));
    // The window's size grip, as a console has it: the last lock pane ends
    // before it, not at the window's edge.
    m_pStatusBar->setSizeGripEnabled(true);
    CLockIndicators::Get().AddPanes(m_pStatusBar);
    setStatusBar(m_pStatusBar);
    m_bStatusBarShown = true;
}

// Creates the three bars, connects their callbacks, then docks them. It stops at the first bar
// that fails, before anything has been connected or docked, and Create passes the failure on.
bool CKvnClientMainframe::CreateBars()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::InitializeKvnControlBars");
    m_pSesDlg = new CSesDlg(this);
    if (!m_pSesDlg->Create(this, CSesDlg::IDD, 0x2830, ID_VIEW_SESSIONS, 0)) {
        KVN_LOG(LOG_ERROR, "Failed to create Sessions dialog bar");
        return false;
    }
    m_pRexDlg = new CRexDlg(this);
    if (!m_pRexDlg->Create(this, CRexDlg::IDD, 0x2830, ID_VIEW_SCRIPTS, 0)) {
        KVN_LOG(LOG_ERROR, "Failed to create Scripts dialog bar");
        return false;
    }
    m_pUserDlg = new CUserControlDlg(this);
    if (!m_pUserDlg->Create(this, CUserControlDlg::IDD, 0x2830, ID_VIEW_USERS, 0)) {
        KVN_LOG(LOG_ERROR, "Failed to create Users dialog bar");
        return false;
    }
    // The configuration and callbacks are set before InitDlgItems, so a notification raised while
    // the controls are being filled already has its receiver.
    m_pSesDlg->SetConfig(m_pConfig);
    m_pSesDlg->SetCurrentServerNotify([this](CServerDescriptor* server) { CurrentServerNotify(server); });
    m_pSesDlg->SetCommandTarget([this](int id) { OnBarCommand(id); });
    m_pSesDlg->SetDoubleClickTarget([this] { OnSessionTreeLDblClk(); });
    // Looks up the pending select request of the session and removes it from the request list; a
    // session without one leaves the list untouched.
    m_pSesDlg->SetSelectBindingRemover([this](CSessionDescriptor* session) {
        if (CAcpRequestBind* bind = FindSelectRequestBinding(session))
            m_listRequestBind.DeleteRequest(bind);
    });
    m_pSesDlg->InitDlgItems();
    m_pRexDlg->InitDlgItems();
    m_pUserDlg->InitDlgItems();
    // The template sizes are noted before docking because DockDefault uses them as the widths and
    // heights of the docks, both now and on a later Reset.
    m_pSesDlg->m_sizeDefault = m_pSesDlg->sizeHint();
    m_pRexDlg->m_sizeDefault = m_pRexDlg->sizeHint();
    m_pUserDlg->m_sizeDefault = m_pUserDlg->sizeHint();
    // Wrapping comes before DockDefault, which finds each dock as the parent widget of its bar and
    // would get null pointers otherwise.
    for (CKvnDlgBar* bar : std::initializer_list<CKvnDlgBar*>{m_pSesDlg, m_pRexDlg, m_pUserDlg})
        DockBar(bar);
    DockDefault();
    return true;
}

// Puts a bar into a dock of its own. setWidget makes the dock the bar's parent, and DockOf relies
// on that relation to find the way back.
QDockWidget* CKvnClientMainframe::DockBar(CKvnDlgBar* bar, Qt::DockWidgetArea area)
{
    // The dock needs a stable, unique object name: saveState and restoreState match docks by name,
    // so changing the scheme would make saved layouts lose these bars.
    auto* dock = new QDockWidget(this);
    // The bar carries its resource id; its dock is named after it.
    dock->setObjectName("Dock" + bar->objectName());
    dock->setAllowedAreas(Qt::TopDockWidgetArea | Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    // The dock is not closable from its title bar. Hiding goes through the view commands, which
    // keep flag, check mark and dock in step.
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(bar);
    ShowDockTitle(dock, false);
    addDockWidget(area, dock, Qt::Horizontal);
    // Both signals arrive while Qt is still rearranging docks, so the fit is queued and not run
    // here.
    connect(dock, &QDockWidget::dockLocationChanged, this, [this] { QueueFit(); });
    connect(dock, &QDockWidget::topLevelChanged, this, [this, dock](bool floating) {
        ShowDockTitle(dock, floating);
        QueueFit();
    });
    bar->m_bLayoutEnabled = true;
    return dock;
}

void CKvnClientMainframe::ShowDockTitle(QDockWidget* dock, bool floating)
{
    // The bar's caption control is its title. Docked, the dock's own title
    // bar gives way to a thin grip (the bar can still be dragged by it); a
    // floating bar's window shows the caption's text.
    auto* bar = dynamic_cast<CKvnDlgBar*>(dock->widget());
    QString title = bar ? bar->CaptionText() : QString();
    if (title.isEmpty())
        title = QString::fromLatin1(BarTypeName(bar ? bar->GetBarKind() : 0));
    // The title is set in both states, so it is already right when the operator drags the bar
    // loose.
    dock->setWindowTitle(title);
    if (floating) {
        // A null title bar widget brings back the dock's native title. Qt does not delete the old
        // widget, so that is done here, and with deleteLater because this can run inside
        // topLevelChanged during a drag that began on this very grip.
        if (QWidget* grip = dock->titleBarWidget()) {
            dock->setTitleBarWidget(nullptr);
            grip->deleteLater();
        }
    } else if (!dock->titleBarWidget()) {
        // Reached only when no title widget is set, so repeated calls for a docked bar keep the
        // grip they have.
        auto* grip = new QWidget(dock);
        grip->setObjectName(QStringLiteral("grip"));
        grip->setFixedHeight(kDockGripHeight);
        grip->setCursor(Qt::SizeAllCursor);
        dock->setTitleBarWidget(grip);
    }
}

// Rebuilds the standard arrangement from any state, with floating or hidden bars brought back as
// well. It needs the docks made by DockBar and the default sizes noted in CreateBars.
void CKvnClientMainframe::DockDefault()
{
    // Sessions at the top left, Scripts to its right, Users under both.
    QDockWidget* ses = DockOf(m_pSesDlg);
    QDockWidget* rex = DockOf(m_pRexDlg);
    QDockWidget* usr = DockOf(m_pUserDlg);
    for (QDockWidget* dock : {ses, rex, usr}) {
        // The docks are all taken out before the first is placed, so nothing of the former
        // arrangement influences the splits below.
        dock->setFloating(false);
        removeDockWidget(dock);
    }
    addDockWidget(Qt::TopDockWidgetArea, ses);
    // The vertical split comes first so that Users spans the full width. Splitting Sessions and
    // Scripts side by side first would then put Users under the Sessions column alone.
    splitDockWidget(ses, usr, Qt::Vertical);
    splitDockWidget(ses, rex, Qt::Horizontal);
    // removeDockWidget hides a dock, and adding it again does not show it.
    for (QDockWidget* dock : {ses, rex, usr})
        dock->show();
    // The sizes are wishes that Qt scales to the space there is. With default widths of 300 and
    // 200, the two upper docks share the row about 3 to 2, within their minimum sizes.
    resizeDocks({ses, rex}, {m_pSesDlg->m_sizeDefault.width(), m_pRexDlg->m_sizeDefault.width()}, Qt::Horizontal);
    resizeDocks({ses, usr}, {m_pSesDlg->m_sizeDefault.height(), m_pUserDlg->m_sizeDefault.height()}, Qt::Vertical);
    // Brings flags, layout switches and check marks in line with the docks just shown; after a
    // Reset they may still say hidden.
    SetBarShown(m_pSesDlg, m_bSessionsShown, ID_VIEW_SESSIONS, true);
    SetBarShown(m_pRexDlg, m_bScriptsShown, ID_VIEW_SCRIPTS, true);
    SetBarShown(m_pUserDlg, m_bUsersShown, ID_VIEW_USERS, true);
}

// Works only after DockBar has made the dock the bar's parent. A null bar, or one whose parent is
// no dock, gives null.
QDockWidget* CKvnClientMainframe::DockOf(const CKvnDlgBar* bar) const
{
    return bar ? qobject_cast<QDockWidget*>(bar->parentWidget()) : nullptr;
}

// Uses find and not operator[], so asking for an unknown id gives null and leaves no empty entry
// in the map.
QAction* CKvnClientMainframe::Action(int id) const
{
    const auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

// The one place where a bar's flag, layout switch, dock and check mark change together; flag is
// the caller's member, passed by reference. setChecked does not emit triggered, so the command
// handler is not entered again. The action must exist.
void CKvnClientMainframe::SetBarShown(CKvnDlgBar* bar, bool& flag, int actionId, bool shown)
{
    flag = shown;
    bar->m_bLayoutEnabled = shown;
    if (QDockWidget* dock = DockOf(bar))
        dock->setVisible(shown);
    m_actions[actionId]->setChecked(shown);
}

// ---- Layout ---------------------------------------------------------------------

void CKvnClientMainframe::QueueFit()
{
    // Several dock signals in one turn of the event loop lead to a single fit: the first queues it
    // and the others find the flag set.
    if (m_bFitQueued || m_bCreating)
        return;
    m_bFitQueued = true;
    // With a delay of 0 the fit runs once control is back in the event loop, when the docks have
    // settled. The flag is cleared first, so a move caused by the fit can queue another. The
    // context object drops the call if the window is gone by then.
    QTimer::singleShot(0, this, [this] {
        m_bFitQueued = false;
        KvnRecalcFrame();
    });
}

void CKvnClientMainframe::KvnRecalcFrame(bool fitToBars)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::KvnRecalcFrame");
    // Delivering posted events and resizing below can lead back here; the guard makes such a
    // nested call return.
    if (m_bFitting || m_bCreating)
        return;
    m_bFitting = true;
    CheckDockedBars();
    // At the first start and on Reset the window hugs its docked bars: the
    // layout's wish with the bars' template sizes, nothing spare. Otherwise
    // it keeps the operator's size (bars shown or hidden, panels and servers
    // coming and going change what is inside it) and grows only to what its
    // bars need at least.
    QCoreApplication::sendPostedEvents(this, QEvent::LayoutRequest);
    // Drops the cached sizes, so the minimum and the hint read next reflect the bars as they are
    // now.
    layout()->invalidate();
    const QSize least = layout()->minimumSize();
    // Width and height are raised separately. A 900x600 window whose bars need 950x500 becomes
    // 950x600. When hugging, the hint takes the place of the current size, so the window can also
    // shrink.
    QSize wanted = fitToBars ? layout()->sizeHint().expandedTo(least) : size().expandedTo(least);
    // The first size also shows every prompt whole beside the lock panes.
    if (fitToBars)
        wanted.setWidth(std::max(wanted.width(), StatusBarWidthForPrompts()));
    if (wanted != size()) {
        resize(wanted);
        layout()->activate();
    }
    // Notes the frame after the resize.
    UpdateRect();
    m_bFitting = false;
}

// Width at which the longest status tip fits beside the lock panes. With a longest tip of 300
// pixels, three panes with a hint of 30 and a grip of 16, this is 300 + 3 * (30 + 8) + 16 + 24 =
// 454. Returns 0 before the status bar exists.
int CKvnClientMainframe::StatusBarWidthForPrompts() const
{
    if (!m_pStatusBar)
        return 0;
    const QFontMetrics metrics(m_pStatusBar->font());
    int longest = 0;
    // findChildren searches the whole tree, so menu actions and the controls inside the bars count
    // too. That is why this must run after they have been created.
    for (const QAction* action : findChildren<QAction*>())
        longest = std::max(longest, metrics.horizontalAdvance(action->statusTip()));
    for (const QWidget* widget : findChildren<QWidget*>())
        longest = std::max(longest, metrics.horizontalAdvance(widget->statusTip()));
    int panes = 0;
    // Panes are found by object name; one that is missing adds nothing to the width.
    for (const char* name : {"CAP", "NUM", "SCRL"})
        if (const auto* pane = m_pStatusBar->findChild<QWidget*>(name))
            panes += pane->sizeHint().width() + 8;
    if (const auto* grip = m_pStatusBar->findChild<QSizeGrip*>())
        panes += grip->sizeHint().width();
    // The message's own margins and the window's frame.
    return longest + panes + 24;
}

// Writes the docked bars and their rectangles to the log. It moves and changes nothing, so the fit
// does not depend on its result.
void CKvnClientMainframe::CheckDockedBars()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnDockBar::CalcFixedLayout");
    // Bars are direct children of the window, also when floating, so floating ones are sorted out
    // by the isFloating test. The bottom area is not listed because DockBar does not allow it.
    const QList<QDockWidget*> docks = findChildren<QDockWidget*>(Qt::FindDirectChildrenOnly);
    for (Qt::DockWidgetArea area : {Qt::TopDockWidgetArea, Qt::LeftDockWidgetArea, Qt::RightDockWidgetArea}) {
        std::vector<QDockWidget*> inArea;
        for (QDockWidget* dock : docks)
            if (!dock->isFloating() && dockWidgetArea(dock) == area)
                inArea.push_back(dock);
        if (inArea.empty())
            continue;
        KVN_LOG(LOG_STATE, "Calculating layout for: %s  bHorz: %d Number of entries: %d", DockAreaName(area),
                area == Qt::TopDockWidgetArea ? 1 : 0, static_cast<int>(inArea.size()));
        int saved = 0;
        int pos = 0;
        for (QDockWidget* dock : inArea) {
            auto* bar = dynamic_cast<CKvnDlgBar*>(dock->widget());
            const QRect r = dock->geometry();
            KVN_LOG(LOG_STATE, "%d: %s State: %s Top: %d Bottom: %d Left: %d Right: %d", pos,
                    BarTypeName(bar ? bar->GetBarKind() : 0), dock->isHidden() ? "Hidden" : "Visible", r.top(),
                    r.bottom(), r.left(), r.right());
            // pos counts the docks of the area, saved the visible KVN bars among them. With a
            // hidden bar first and two visible ones after it, the visible ones are logged as pos 1
            // and 2 but nRect 0 and 1. At kMaxKvnBars the rest are reported and not counted.
            if (bar && bar->IsKvnBar() && !dock->isHidden()) {
                if (saved >= kMaxKvnBars) {
                    KVN_LOG(LOG_TRACE, "Max KVN bars exceeded");
                } else {
                    KVN_LOG(LOG_STATE, "Saved bar. nPos: %d nRect: %d rect: Top: %d Bottom %d Left: %d Right: %d", pos,
                            saved, r.top(), r.bottom(), r.left(), r.right());
                    ++saved;
                }
            }
            ++pos;
        }
    }
}

// Takes the server status panels out first, so the stored state describes the standing bars. It
// therefore changes the window and suits the moment of closing, not a save in between.
void CKvnClientMainframe::SaveBarState()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::SaveBarState");
    RemoveServerStatusBars();
    QSettings ini(QString::fromStdString(m_strIniPath), QSettings::IniFormat);
    ini.beginGroup(kBarGroup);
    ini.setValue("State", saveState());
    ini.endGroup();
    // Writes the file now, so that status() can report a failure here; otherwise the write would
    // come later, unnoticed. A failure is logged and closing goes on.
    ini.sync();
    if (ini.status() != QSettings::NoError)
        KVN_LOG(LOG_ERROR, "The control bar layout could not be saved to %s", m_strIniPath.c_str());
}

// Restores docks and toolbar from the ini file, then derives the flags from what was restored. It
// must run after the docks and toolbar exist with their object names, since restoreState can place
// only what it finds.
bool CKvnClientMainframe::LoadBarState()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::LoadBarState");
    QSettings ini(QString::fromStdString(m_strIniPath), QSettings::IniFormat);
    ini.beginGroup(kBarGroup);
    const QByteArray state = ini.value("State").toByteArray();
    ini.endGroup();
    // An empty value, as at the first start, or a state Qt does not accept leaves the default
    // arrangement, and the caller fits the window.
    if (state.isEmpty() || !restoreState(state))
        return false;
    struct {
        CKvnDlgBar* bar;
        bool* flag;
        int id;
        const char* name;
    } bars[] = {{m_pSesDlg, &m_bSessionsShown, ID_VIEW_SESSIONS, "Servers and Sessions"},
                {m_pRexDlg, &m_bScriptsShown, ID_VIEW_SCRIPTS, "Scripts"},
                {m_pUserDlg, &m_bUsersShown, ID_VIEW_USERS, "Users"}};
    for (auto& b : bars) {
        QDockWidget* dock = DockOf(b.bar);
        // isHidden tells whether the dock was hidden explicitly. isVisible would be false for
        // every bar here as long as the main window itself is not on the screen.
        const bool shown = dock && !dock->isHidden();
        *b.flag = shown;
        b.bar->m_bLayoutEnabled = shown;
        m_actions[b.id]->setChecked(shown);
        KVN_LOG(LOG_STATE, "%s dialog bar is %s", b.name, dock && dock->isFloating() ? "floating" : "docked");
    }
    m_bToolBarShown = !m_pToolBar->isHidden();
    m_actions[ID_VIEW_TOOLBAR]->setChecked(m_bToolBarShown);
    m_bStatusBarShown = !m_pStatusBar->isHidden();
    m_actions[ID_VIEW_STATUS_BAR]->setChecked(m_bStatusBarShown);
    // A plain fit without hugging: the window keeps its size unless the restored bars need more
    // room.
    KvnRecalcFrame();
    return true;
}

// ---- View commands --------------------------------------------------------------

void CKvnClientMainframe::OnToolBar()
{
    // The flag is the state; widget and check mark are set from it, so the three cannot drift
    // apart on repeated toggles.
    m_bToolBarShown = !m_bToolBarShown;
    m_pToolBar->setVisible(m_bToolBarShown);
    m_actions[ID_VIEW_TOOLBAR]->setChecked(m_bToolBarShown);
    KvnRecalcFrame();
}

void CKvnClientMainframe::OnStatusBar()
{
    m_bStatusBarShown = !m_bStatusBarShown;
    m_pStatusBar->setVisible(m_bStatusBarShown);
    m_actions[ID_VIEW_STATUS_BAR]->setChecked(m_bStatusBarShown);
    KvnRecalcFrame();
}

void CKvnClientMainframe::OnSessions()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnSessions");
    SetBarShown(m_pSesDlg, m_bSessionsShown, ID_VIEW_SESSIONS, !m_bSessionsShown);
    KvnRecalcFrame();
}

void CKvnClientMainframe::OnUsers()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnUsers");
    SetBarShown(m_pUserDlg, m_bUsersShown, ID_VIEW_USERS, !m_bUsersShown);
    KvnRecalcFrame();
}

void CKvnClientMainframe::OnScripts()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnScripts");
    const bool shown = !m_bScriptsShown;
    // The list is emptied before the bar goes, so showing it again does not bring back old script
    // rows.
    if (!shown)
        m_pRexDlg->RemoveAll();
    SetBarShown(m_pRexDlg, m_bScriptsShown, ID_VIEW_SCRIPTS, shown);
    // Servers send script status only while the bar is shown.
    PostToServers(ACP_MESSAGE_SCRSTATUSNOTIFY, shown ? 1 : 0);
    // CurrentServerNotify does nothing while the bar is hidden, so the Start button may still
    // reflect an earlier server. It is refreshed here, after SetBarShown has set the flag.
    if (shown)
        CurrentServerNotify(m_pSesDlg->GetCurrentServer());
    KvnRecalcFrame();
}

// Sends one message to the servers that are logged on, addressed to the whole link and not to a
// session. The value travels as the message's first parameter.
void CKvnClientMainframe::PostToServers(uint32_t messageId, intptr_t value)
{
    if (!m_pConfig)
        return;
    for (const auto& server : m_pConfig->GetServers()) {
        // Other servers are passed over without a log line. The binding is tested because the post
        // goes straight through it.
        if (server->m_nConnectState != SVRSTATE_LOGGEDON || !server->IsBound())
            continue;
        server->m_pConnectBind->PostImmediate(messageId, kAllSessions, static_cast<uintptr_t>(value));
    }
}

// Enables or disables the Start button of the Scripts bar for the given server. The Sessions bar
// calls it on a change of server and OnScripts when the bar appears. The button is found by its id
// in decimal as object name.
void CKvnClientMainframe::CurrentServerNotify(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CurrentServerNotify");
    if (!m_bScriptsShown || !m_pRexDlg)
        return;
    if (QWidget* start = m_pRexDlg->findChild<QWidget*>(QString::number(CRexDlg::IDC_START)))
        start->setEnabled(m_pRexDlg->CanStartScript(server));
}

void CKvnClientMainframe::OnReset()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnReset");
    QMessageBox question(QMessageBox::Question, "KORVANE Client",
                         "Are you sure you want to reset the client control windows to their original positions?",
                         QMessageBox::Yes | QMessageBox::No, this);
    // exec runs an event loop of its own, so other messages, a close included, are handled while
    // the question is open. That is why the state is checked again afterwards.
    question.setWindowModality(Qt::WindowModal);
    const int answer = question.exec();
    if (m_bClosing)
        return; // answered after the window began to close
    if (answer != QMessageBox::Yes) {
        KVN_LOG(LOG_TRACE, "Client control window reset action cancelled.");
        return;
    }
    // The status panels go first, so the three standing bars have the dock areas to themselves
    // when they are laid out again.
    RemoveServerStatusBars();
    DockDefault();
    KvnRecalcFrame(true);
}

void CKvnClientMainframe::OnLogClient()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnLogClient");
    if (!s_pLogMgr)
        return;
    // The file this client writes: its own log while another client holds kvclient.log.
    const std::string written = s_pLogMgr->GetProgramLogFileName();
    OpenClientLog(written.empty() ? s_pLogMgr->GetClientLogFileName() : written);
}

// Starts the editor on the log file. On failure program is used in the text of the box, so the
// operator learns both which program was tried and the full path of the log.
void CKvnClientMainframe::OpenClientLog(const std::string& path)
{
    std::string program;
    if (StartEditorProcess(path, &program))
        return;
    // Without a viewer the operator still learns where the log is.
    auto* box = new QMessageBox(QMessageBox::Warning, "KORVANE Client Log",
                                QString("The client log cannot be shown: %1 could not be started.\n\n"
                                        "The client log is the file %2.")
                                    .arg(QString::fromStdString(program),
                                         QFileInfo(QString::fromStdString(path)).absoluteFilePath()),
                                QMessageBox::Ok, this);
    box->setObjectName("LogViewerBox");
    // open() returns at once, so the box must outlive this function; it deletes itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The path can be selected with the mouse or the keys and copied.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

// Common entry for commands from the Sessions bar and for double clicks. Select and deselect need
// a current session, the others a current server; an id without a case is logged and ignored.
void CKvnClientMainframe::OnBarCommand(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnBarCommand");
    // The bar's current server or session; a command without one, or on
    // one that went away, does nothing.
    CServerDescriptor* server = m_pSesDlg ? m_pSesDlg->GetCurrentServer() : nullptr;
    CSessionDescriptor* session = m_pSesDlg ? m_pSesDlg->GetCurrentSession() : nullptr;
    const bool sessionCommand = id == CSesDlg::ID_SESSION_SELECT || id == CSesDlg::ID_SESSION_DESELECT;
    if (sessionCommand ? !session : !server) {
        KVN_LOG(LOG_STATE, "Command %d: no current %s.", id, sessionCommand ? "session" : "server");
        return;
    }
    // The name comes from the pointer that the test above has just found valid. The other one may
    // be null, so the two choices must use the same condition.
    KVN_LOG(LOG_STATE, "Command %d for %s", id,
            sessionCommand ? session->m_strName.c_str() : server->GetName().c_str());
    switch (id) {
    case CSesDlg::ID_SERVER_CONNECT: OnServerConnect(); break;
    case CSesDlg::ID_SERVER_DISCONNECT: OnServerDisconnect(); break;
    case CSesDlg::ID_SERVER_LOGLEVEL: OnServerChangeLogLevel(); break;
    case CSesDlg::ID_SESSION_SELECT: OnSessionSelect(); break;
    case CSesDlg::ID_SESSION_DESELECT: OnSessionDeselect(); break;
    default: break;
    }
}

// A double click selects a session that has no console, or brings its console forward; on a server
// it connects. The session is looked at first and ends the handler whenever there is one.
void CKvnClientMainframe::OnSessionTreeLDblClk()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnSessionTreeLDblClk");
    if (!m_pSesDlg)
        return;
    if (CSessionDescriptor* session = m_pSesDlg->GetCurrentSession()) {
        // With a select still pending no second one is sent; the code below then looks for a
        // console window and stops if there is none.
        if (!session->m_bConsoleOpen && !session->m_bSelectPending) {
            OnBarCommand(CSesDlg::ID_SESSION_SELECT);
            return;
        }
        // The console comes forward, restored when minimized, with the
        // box or dialog it has open on top.
        QWidget* console = FindConsoleWindow(m_pSesDlg->GetCurrentSessionItem());
        if (!console)
            return;
        // Only the minimized bit is cleared, so a maximized console returns maximized.
        if (console->isMinimized())
            console->setWindowState((console->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        console->show();
        // A visible modal window of the console holds the input, so it is raised in place of the
        // console. When there are several, the last one found is taken.
        QWidget* front = console;
        for (QWidget* popup : console->findChildren<QWidget*>()) {
            if (popup->isWindow() && popup->isVisible() && popup->isModal())
                front = popup;
        }
        front->raise();
        front->activateWindow();
        return;
    }
    CServerDescriptor* server = m_pSesDlg->GetCurrentServer();
    // A connected or busy server is left alone, so a double click cannot repeat a connect under
    // way or drop a link.
    if (server && !server->m_bConnected && !server->m_bBusy)
        OnBarCommand(CSesDlg::ID_SERVER_CONNECT);
}

// ---- Start, timers and closing --------------------------------------------------

void CKvnClientMainframe::OnKvnClientStart()
{
    // Start-up is handed to the client manager as a message; nothing is brought up in this
    // function itself.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnKvnClientStart");
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Client Initialization Beginning  ******");
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITSYSTEM, 0, 0);
}

void CKvnClientMainframe::StartLogRecycleTimer()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::StartLogRecycleTimer");
    // Unlike the configuration timer this one repeats, so the countdown in OnTimer goes on until
    // the client ends.
    m_logRecycleTimer.start(kLogRecycleTimerMs);
    KVN_LOG(LOG_INFO, "Client Log Recycle interval is %d days", s_pLogFile ? s_pLogFile->m_nRecycleDays : 0);
}

void CKvnClientMainframe::OnTimer(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnTimer");
    if (id != TIMER_LOG_RECYCLE || !s_pLogFile)
        return;
    // A result of 1 waits for the next tick; 0 or less logs the server message and then recycles
    // the log.
    const int32_t left = s_pLogFile->CountDownRecycleDays();
    KVN_LOG(LOG_ERROR, "%d days left until recycle", left);
    if (left <= 0) {
        ::LogServerMessage(100, 4095);
        RecycleClientLog(s_pLogFile);
    }
}

// Returns frame unchanged when the left part of its title bar lies wholly on one screen, even if
// the rest hangs over. Otherwise it returns a rectangle moved, and if needed shrunk, to fit the
// chosen screen.
QRect CKvnClientMainframe::KeepOnScreen(const QRect& frame, const QList<QRect>& screens, const QRect& primary)
{
    // Visible: the title bar's left part lies on a screen.
    const QRect title(frame.topLeft(), QSize(std::min(frame.width(), kMinTitleOnScreen), kTitleBarHeight));
    for (const QRect& screen : screens)
        if (screen.contains(title))
            return frame;
    // Else onto the screen it overlaps most (the primary one when none),
    // whole where it fits.
    QRect target = primary;
    // Starting at 0 with a strict comparison leaves the primary screen as target when nothing
    // overlaps, and the first screen listed on a tie. The area is computed in 64 bits so large
    // rectangles do not overflow.
    qint64 best = 0;
    for (const QRect& screen : screens) {
        const QRect common = screen.intersected(frame);
        const qint64 area = static_cast<qint64>(common.width()) * common.height();
        if (area > best) {
            best = area;
            target = screen;
        }
    }
    // Shrinking first keeps the upper limit of the clamps at or above the lower one, as std::clamp
    // requires. On a 1920x1080 screen at 0,0 a frame of 800x600 at 2500,200 gets left = 1920 - 800
    // = 1120 and stays at top 200. left() + width() is used because QRect::right() is one less.
    const QSize size = frame.size().boundedTo(target.size());
    const int left = std::clamp(frame.left(), target.left(), target.left() + target.width() - size.width());
    const int top = std::clamp(frame.top(), target.top(), target.top() + target.height() - size.height());
    return {QPoint(left, top), size};
}

// Moves the window to the loaded rectangle. It should run once the window is on the screen, since
// the frame's borders are not known earlier; PlaceWhenShown sees to that.
void CKvnClientMainframe::MoveClientWindow()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::MoveClientWindow");
    const ClientWindowRect& r = m_rectLoaded;
    KVN_LOG(LOG_STATE, "Mainframe window: m_dwTop: %d m_dwBottom: %d m_dwLeft: %d m_dwRight: %d", r.top, r.bottom,
            r.left, r.right);
    // Without a loaded rectangle, or with one of no width or height, the window stays where it is.
    if (!m_bRectLoaded || r.left == r.right || r.top == r.bottom)
        return;
    QList<QRect> screens;
    // The available geometry leaves out space reserved by the desktop, such as a task bar, so the
    // title is not placed under it.
    for (const QScreen* screen : QGuiApplication::screens())
        screens.push_back(screen->availableGeometry());
    // With no primary screen the saved rectangle stands in for it and is returned as it was.
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect saved(r.left, r.top, r.right - r.left, r.bottom - r.top);
    const QRect frame = KeepOnScreen(saved, screens, primary ? primary->availableGeometry() : saved);
    if (frame != saved)
        KVN_LOG(LOG_TRACE, "Mainframe window off screen; placed at Top: %d Left: %d", frame.top(), frame.left());
    // The rectangle is the window's frame. A window manager places a window
    // where the program asks once it is shown: move() places the frame's
    // top-left, resize() the inside, without the frame's own borders.
    const QSize borders = frameGeometry().size() - geometry().size();
    move(frame.topLeft());
    // With borders of 2x30 in total, a frame of 800x600 gives an inside of 798x570. Resizing to
    // the frame's size would let the window grow by its borders from one start to the next.
    resize(frame.size() - borders);
}

void CKvnClientMainframe::PlaceWhenShown()
{
    // A window manager places a window as it maps it and keeps a place asked
    // for before: the saved place is taken once the window is on the screen.
    QWindow* window = windowHandle();
    // Not yet exposed: the move waits for eventFilter. A window already exposed, or without a
    // native window to watch, is moved at once.
    if (window && !window->isExposed()) {
        m_bPlacePending = true;
        window->installEventFilter(this);
        return;
    }
    MoveClientWindow();
}

bool CKvnClientMainframe::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends an expose event also when a window stops being exposed, so isExposed is tested as
    // well.
    if (m_bPlacePending && watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        // Flag and filter are dropped at the first exposure, so later ones, such as after a
        // restore, do not move the window back. The event is still passed on to the base class.
        m_bPlacePending = false;
        windowHandle()->removeEventFilter(this);
        // After the exposure has been handled.
        QTimer::singleShot(0, this, [this] { MoveClientWindow(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

// Stores top, bottom, left, right with bottom and right one past the edge: top 100 and height 600
// give 700, where QRect::bottom() would say 699. MoveClientWindow subtracts them to get the size
// back.
void CKvnClientMainframe::UpdateRect()
{
    const QRect r = frameGeometry();
    m_rect = {r.top(), r.top() + r.height(), r.left(), r.left() + r.width()};
}

// Begins the shutdown once; a second close request or the end of the desktop session finds
// m_bClosing set and returns. The layout is saved first, while the bars are still in place.
void CKvnClientMainframe::OnClose()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnClose");
    if (m_bClosing)
        return;
    SaveBarState();
    m_bClosing = true;
    SetClientClosing(true);
    OnKvnClientStop();
}

void CKvnClientMainframe::OnKvnClientStop()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnKvnClientStop");
    // A minimized window has no useful geometry, so the rectangle stored earlier is kept.
    if (!isMinimized()) {
        UpdateRect();
        if (CClientRegistry* registry = CClientRegistry::Get())
            registry->RegSetGeneralParameters(m_rect);
    }
    // Dialogs and boxes that belong to links or sessions are closed before the manager is told to
    // shut those down.
    DestroyLoginPromptDlg(nullptr);
    EndConfigExchange();
    DestroyRexxPromptDlg(nullptr);
    DestroyUserSendMsgDlg(nullptr);
    m_boxes.DeleteAll();
    if (CKvnMsgBox::GetMsgBoxCount() > 0)
        CKvnMsgBox::DeleteMsgBox();
    // The shutdown request goes out only to a running manager; without one, or in another state,
    // nothing is posted.
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    if (mgr && mgr->GetState() == MGR_STATE_RUNNING)
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
}

// Closes the client as the desktop session ends and waits for it. True means the shutdown event
// was set, false that the wait ran out.
bool CKvnClientMainframe::OnQueryEndSession()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnQueryEndSession");
    KVN_LOG(LOG_PRIORITY, "Desktop session ending. Closing KV client.");
    OnClose();
    // Nothing left to wait for.
    if (ClientShutdownEvent().isSet())
        return true;
    // Links and consoles finish closing meanwhile: the loop serves them.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
        if (ClientShutdownEvent().isSet())
            loop.quit();
    });
    // The event is polled every 10 ms from within the loop, because blocking this thread would
    // also stop the messages that the shutdown depends on. The single shot sets the upper limit of
    // the wait.
    poll.start(10);
    QTimer::singleShot(kShutdownWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // The loop ends by the event or by the time limit, so the event itself is asked which it was.
    if (!ClientShutdownEvent().isSet()) {
        KVN_LOG(LOG_STATE, "Client shutdown timeout occurred.");
        return false;
    }
    return true;
}

void CKvnClientMainframe::BringToFront()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

// Creates the printer on first use, which spares start-up the cost. Later calls return the same
// object, so settings made on it carry over.
QPrinter& CKvnClientMainframe::GetPrinter()
{
    if (!m_pPrinter)
        m_pPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_pPrinter;
}

void CKvnClientMainframe::closeEvent(QCloseEvent* event)
{
    // The window goes once the client manager has ended.
    event->ignore();
    // A repeated click on the close button is harmless: OnClose returns once closing has begun.
    OnClose();
}
