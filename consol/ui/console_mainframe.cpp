/*
 * Runs the top-level window of one host session console: its menus, bars, size and place on the
 * screen, and the dialogs for connecting, disconnecting, printing and saving. The window reaches
 * the session, the input and the rest of the program through m_context, and asks for the document
 * again whenever it needs it, as there may be none. The constructor builds the menus and bars;
 * Opened() later adds the view, fits the menus to the keypad type, works out the sizes and shows
 * the window. Menu and toolbar triggers meet in OnCommand(), and UpdateCommandStates() then brings
 * the menu marks back in line with the document and the bar flags. Closing takes two steps: the
 * user's close asks for a deselect, and Close() lets the window go.
 */
#include "consol/ui/console_mainframe.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/ui/about_box.h"
#include "basui/ui/command_icons.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/lock_indicators.h"
#include "client/session_descriptor.h"
#include "consol/console_input.h"
#include "consol/console_placement.h"
#include "consol/host_session_doc.h"
#include "consol/screen_save.h"
#include "consol/ui/connect_dialogs.h"
#include "consol/ui/console_icons.h"
#include "consol/ui/host_session_view.h"
#include "log/trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include <utility>

#include <chrono>

namespace {

// Pairs a command id with a text. In the key tables the text is a menu label, in kPrompts a prompt
// and a tip. The texts are string literals, so the pointers stay valid for the whole run.
struct Item {
    int id;
    const char* text;
};

// The 3270 keys of the menu (42791, 42798 and 42799 are not in it).
constexpr Item k3270Items[] = {
    {42786, "2ndSelMaint"}, {42787, "AltPA1"},       {42788, "AltPA2"},     {42789, "AltRule"},
    {42790, "AssignCons"},  {42792, "ChgSc"},        {42793, "Clear"},      {42794, "CursrSel"},
    {42795, "DelWd"},       {42796, "Dup"},          {42797, "DvCnl"},      {42800, "FieldMark"},
    {42801, "Ident"},       {42802, "IStep"},        {42803, "Mon"},        {42804, "PA1"},
    {42805, "PA2"},         {42806, "PA3"},          {42807, "Reset"},      {42808, "Rstrt"},
    {42809, "RuptCPU"},     {42810, "SelMaintMode"}, {42811, "SelOprMode"}, {42812, "SelSysMode"},
    {42813, "SysOpr"},      {42814, "SysRq"},        {42815, "SwapCons"},   {42816, "Test"},
};
// What a TN3270E console keeps of the 3270 menu.
constexpr int kTn3270Keys[] = {42793, 42804, 42805, 42806, 42807};

// The order here is the order in the menu. It doesn't follow the ids, so sorting the table by id
// would rearrange the menu.
constexpr Item kHpItems[] = {{42781, "Block/Char Mode Toggle"},
                             {42779, "Display Default Function Keys"},
                             {42778, "Function Keys On/Off"},
                             {42782, "Memory Lock Toggle"},
                             {42780, "Reset"}};
constexpr Item kTandemItems[] = {{42817, "Block/Char Mode Toggle"}, {42818, "Reset"}};

// Status-bar prompts and tool tips of the commands ("prompt\ntip").
constexpr Item kPrompts[] = {
    {57602, "Deselect the session and close the session window\nClose"},
    {57603, "Save the session screen to a text file\nSave"},
    {57604, "Save the session screen to a test file to be named\nSave As"},
    {57607, "Print the current session screen\nPrint"},
    {57609, "Display the session screen as it will print\nPrint Preview"},
    {57606, "Change the printer and printing options\nPrint Setup"},
    {59392, "Show or hide the toolbar\nShow or hide ToolBar"},
    {59393, "Show or hide the status bar\nShow or hide StatusBar"},
};

// Tells whether a command is a host key that OnCommand() hands to the view. The first range is
// wider than the menu: 42791, 42798 and 42799 have no entry there, yet they count as keys if such
// a command arrives.
bool IsKeypadCommand(int id)
{
    return (id >= 42786 && id <= 42816) || (id >= 42778 && id <= 42782) || id == 42817 || id == 42818;
}

// The console opened last, which the next one cascades from.
QPointer<CConsoleMainframe> s_lastOpened;

// Copies the width and height, not right() and bottom(), because QRect's right edge is left +
// width - 1 and would make the result one pixel too small.
kvn::consol::PlaceRect ToPlace(const QRect& r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

// The window manager's frame: the console's own once it is known, else
// that of another window of the program already shown (the same window
// manager draws the same frame), else none.
QMargins FrameOf(const QWidget* self)
{
    // windowHandle() is null until the native window exists, and the margins can still be zero
    // just after the window is shown. Both cases go on to the other windows below.
    if (const QWindow* own = self->windowHandle(); own && self->isVisible() && !own->frameMargins().isNull())
        return own->frameMargins();
    // Menus and tool tips can be top-level widgets too. They have no frame, so the test for null
    // margins passes over them.
    for (const QWidget* top : QApplication::topLevelWidgets()) {
        if (top == self || !top->isVisible() || !top->windowHandle())
            continue;
        if (const QMargins m = top->windowHandle()->frameMargins(); !m.isNull())
            return m;
    }
    return {};
}

} // namespace

// Builds the window without a view, which Opened() adds. BuildMenus() has to run before the
// toolbar is filled, because the toolbar reuses the actions that the menus registered in
// m_actions. One action then serves both places, with one enabled state and one trigger.
CConsoleMainframe::CConsoleMainframe(ConsoleFrameContext context, QWidget* parent)
    : QMainWindow(parent), m_context(std::move(context))
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnCreate");
    m_locale.Read();
    m_locale.Log("Client Session Window: ");
    // The session name is read when the signal fires, not now, so the log line names the session
    // as it is at that time. With this window as the context object, the connection ends when the
    // window is destroyed.
    if (QInputMethod* method = QGuiApplication::inputMethod()) {
        connect(method, &QInputMethod::localeChanged, this, [this] {
            CHostSessionDoc* doc = Doc();
            const std::string title = doc && !doc->GetSessionName().empty()
                                          ? "Session " + doc->GetSessionName() + " Input Locale Change: "
                                          : std::string("Client Session Window Input Locale Change: ");
            m_locale.OnInputLanguageChange(QGuiApplication::inputMethod()->locale(), title.c_str());
        });
    }
    BuildMenus();
    // F1 and Shift+F1 are host keys: help comes from the Help menu and the
    // toolbar only. A click of context help elsewhere shows the console's page.
    CKvnHelp::SetHelpKeysOwned(this);
    CKvnHelp::SetTemplate(this, IDR_CONSOLE);
    m_pToolBar = addToolBar(QStringLiteral("Toolbar"));
    m_pToolBar->setObjectName(QStringLiteral("toolbar"));
    m_pToolBar->addAction(Action(ID_HELP_FINDER));
    m_pToolBar->addAction(Action(ID_FILE_SAVE));
    m_pToolBar->addAction(Action(ID_FILE_PRINT));
    // The dump command has no menu entry, so it gets its own data, registration and connection
    // here, the same three that BuildMenus() gives to the others.
    if (m_context.bufferDumpButton) {
        QAction* dump = m_pToolBar->addAction(QStringLiteral("Buffer Dump"));
        dump->setData(ID_BUFFER_DUMP);
        m_actions[ID_BUFFER_DUMP] = dump;
        connect(dump, &QAction::triggered, this, [this] { OnCommand(ID_BUFFER_DUMP); });
    }
    // The toolbar's commands show pictures, as the client's do (the menus
    // show them beside their texts too).
    const std::pair<int, CommandIcon> icons[] = {{ID_HELP_FINDER, CommandIcon::HelpTopics},
                                                 {ID_FILE_SAVE, CommandIcon::Save},
                                                 {ID_FILE_PRINT, CommandIcon::Print},
                                                 {ID_BUFFER_DUMP, CommandIcon::BufferDump}};
    // Without the dump button there is no action for ID_BUFFER_DUMP and Action() returns null, so
    // the test is needed.
    for (const auto& [id, icon] : icons)
        if (QAction* action = Action(id))
            action->setIcon(DrawnCommandIcon(icon));
    m_pToolBar->setIconSize(QSize(16, 16));
    m_pToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ClearPromptsOfMenus(this);
    // The message pane shows "Ready" while no prompt is up; the lock-key
    // panes follow the keyboard.
    auto* idle = new QLabel(QStringLiteral("Ready"), statusBar());
    // ShowHostLink() finds the label by this name to change its text, so the two strings must stay
    // the same.
    idle->setObjectName(QStringLiteral("idleMessage"));
    // Added as a normal and not a permanent widget, so a temporary status message covers the label
    // and it comes back when the message is cleared. The stretch of 1 gives it the free width.
    statusBar()->addWidget(idle, 1);
    CLockIndicators::Get().AddPanes(statusBar());
    // Bars that the descriptor switches off have to be hidden before RecalcSize(), since
    // NonClientHeight() counts the bars that are shown.
    if (CSessionDescriptor* d = Descriptor())
        SetRexxControlBars(*d);
    RecalcSize();
}

CConsoleMainframe::~CConsoleMainframe() = default;

// Asks the context each time and keeps no pointer. Callers must test for null, and handlers that
// run after a dialog call this again instead of holding on to the document they started with.
CHostSessionDoc* CConsoleMainframe::Doc() const
{
    return m_context.document ? m_context.document() : nullptr;
}

// Null when there is no document, and also when the document has no descriptor.
CSessionDescriptor* CConsoleMainframe::Descriptor() const
{
    CHostSessionDoc* doc = Doc();
    return doc ? doc->GetDescriptor() : nullptr;
}

// Returns null for an id that was never registered. UpdateMenu() and UpdateCommandStates() use the
// result without a test, so the ids they name must stay in BuildMenus().
QAction* CConsoleMainframe::Action(int id) const
{
    const auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

// Creates the menus for all keypad types at once. UpdateMenu() later takes out the ones that a
// session has no use for, so the actions exist whatever the type is.
void CConsoleMainframe::BuildMenus()
{
    // Registers the action under its id and sends its trigger to OnCommand(). It returns the
    // action so that the caller can make it checkable or give it a shortcut.
    auto add = [this](QMenu* menu, int id, const char* text) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setData(id);
        m_actions[id] = action;
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        return action;
    };
    m_menus[kFile] = menuBar()->addMenu(QStringLiteral("&File"));
    add(m_menus[kFile], ID_FILE_SAVE, "&Save");
    add(m_menus[kFile], ID_FILE_SAVE_AS, "Save &As...");
    add(m_menus[kFile], ID_FILE_PRINT, "&Print...");
    add(m_menus[kFile], ID_FILE_PRINT_PREVIEW, "Print Pre&view");
    add(m_menus[kFile], ID_FILE_PRINT_SETUP, "Print Set&up...");
    add(m_menus[kFile], ID_FILE_CLOSE, "&Close");
    m_menus[kView] = menuBar()->addMenu(QStringLiteral("&View"));
    // Qt flips the mark of a checkable action on the click itself. UpdateCommandStates(), at the
    // end of OnCommand(), sets the mark again from m_bToolBar, so the flag decides and not the
    // click.
    add(m_menus[kView], ID_VIEW_TOOLBAR, "&Toolbar")->setCheckable(true);
    add(m_menus[kView], ID_VIEW_STATUS_BAR, "&Status Bar")->setCheckable(true);
    m_menus[k3270] = menuBar()->addMenu(QStringLiteral("&3270 Special Keys"));
    for (const Item& item : k3270Items)
        add(m_menus[k3270], item.id, item.text);
    m_menus[kHp] = menuBar()->addMenu(QStringLiteral("&HP Special Keys"));
    for (const Item& item : kHpItems)
        add(m_menus[kHp], item.id, item.text);
    m_menus[kTandem] = menuBar()->addMenu(QStringLiteral("&Tandem Special Keys"));
    for (const Item& item : kTandemItems)
        add(m_menus[kTandem], item.id, item.text);
    m_menus[kTelnet] = menuBar()->addMenu(QStringLiteral("&Telnet"));
    QAction* connectAction = add(m_menus[kTelnet], ID_TELNET_CONNECT, "&Connect...");
    connectAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    add(m_menus[kTelnet], ID_TELNET_DISCONNECT, "&Disconnect");
    add(m_menus[kTelnet], ID_TELNET_ECHO, "&Local Echo")->setCheckable(true);
    m_menus[kTn3270] = menuBar()->addMenu(QStringLiteral("&Telnet 3270"));
    add(m_menus[kTn3270], ID_TN3270_CONNECT, "&Connect...");
    add(m_menus[kTn3270], ID_TN3270_DISCONNECT, "&Disconnect");
    m_menus[kHelp] = menuBar()->addMenu(QStringLiteral("&Help"));
    add(m_menus[kHelp], ID_HELP_FINDER, "&Help Topics");
    add(m_menus[kHelp], ID_APP_ABOUT, "&About KORVANE Client...");
    // Runs after all the menus are filled, because each prompt is attached to an action looked up
    // by its id.
    for (const Item& prompt : kPrompts)
        SetCommandPrompt(Action(prompt.id), prompt.text);
    for (QMenu* menu : m_menus) {
        // The telnet state and the pending flag can change between two commands, so the states are
        // worked out again whenever a menu opens.
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandStates(); });
        // A menu closed without a choice (Esc, a click elsewhere) gives the
        // keyboard back to the session: typed keys go to the host, never to
        // the menu bar as menu letters.
        connect(menu, &QMenu::aboutToHide, this, [this] {
            // The closing menu still counts as the active popup while aboutToHide is sent, and
            // ReturnKeyboardToView() does nothing while a popup is open. A timer of 0 ms moves the
            // check to the next turn of the event loop, when the menu is gone.
            QTimer::singleShot(0, this, [this] { ReturnKeyboardToView(); });
        });
    }
    UpdateCommandStates();
}

// Lists the menus to keep for a keypad type: File and View first, then those of the type, then
// Help. Type 16, for instance, gives kFile, kView, k3270, kTn3270, kHelp. The caller may pass null
// for logText if it needs no log line.
std::vector<int> CConsoleMainframe::MenusOfKeypad(uint32_t keypadType, std::string* logText)
{
    std::vector<int> keep{kFile, kView};
    const char* text = nullptr;
    switch (keypadType) {
    case 1:
        keep.push_back(kTelnet);
        text = "TELNET KEYPAD:  removing Tandem, HP, 3270, TN3270E";
        break;
    case 7: text = "GLASS KEYPAD:  removing Telnet, Tandem, HP, 3270, TN3270E"; break;
    case 8:
        keep.push_back(kHp);
        text = "HP2392 KEYPAD:  removing Telnet, Tandem, 3270, TN3270E";
        break;
    case 9:
        keep.push_back(kTandem);
        text = "TANDEM KEYPAD:  removing Telnet, HP, 3270, TN3270E";
        break;
    case 13:
    case 14: text = "REXX KEYPAD:  removing Telnet, Tandem, HP, 3270, TN3270E"; break;
    case 15:
        keep.push_back(k3270);
        text = "3270 KEYPAD:  removing Telnet, Tandem, HP, TN3270E";
        break;
    case 16:
        keep.push_back(k3270);
        keep.push_back(kTn3270);
        text = "TELNET KEYPAD:  removing Tandem, HP";
        break;
    case 17: text = "3151 KEYPAD:  removing Telnet, Tandem, HP, 3270, TN3270E"; break;
    default:
        // For an unknown type the list is replaced with all the menus, so no command is lost. Help
        // is left out here because it is appended after the switch for all types.
        keep = {kFile, kView, k3270, kHp, kTandem, kTelnet, kTn3270};
        // UpdateMenu() compares with this exact text to log it as an error, so both places have to
        // change together.
        text = "Unknown KEYPAD type";
        break;
    }
    keep.push_back(kHelp);
    if (logText)
        *logText = text;
    return keep;
}

// Fits the menu bar to a keypad type. It can run again for another type, because it first clears
// the bar and then sets the visibility of each menu and 3270 key, whether kept or not.
void CConsoleMainframe::UpdateMenu(uint32_t keypadType)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::UpdateMenu");
    // These two are greyed out for each keypad type. UpdateCommandStates() doesn't touch them, so
    // they stay that way.
    Action(ID_FIELD_MARK)->setEnabled(false);
    Action(ID_ISTEP)->setEnabled(false);
    std::string text;
    const std::vector<int> keep = MenusOfKeypad(keypadType, &text);
    if (text == "Unknown KEYPAD type")
        KVN_LOG(LOG_ERROR, "%s", text.c_str());
    else
        KVN_LOG(LOG_TRACE, "%s", text.c_str());
    // The menus not kept leave the menu bar, so that their Alt letters do
    // not stand in the way of the kept ones (Alt+T: Telnet, not the Tandem
    // menu; Alt+H: Help, not the HP menu).
    for (int i = 0; i < kMenuCount; ++i)
        menuBar()->removeAction(m_menus[i]->menuAction());
    // Since the bar was emptied first, adding the kept menus in index order gives the same order
    // whatever was on the bar before.
    for (int i = 0; i < kMenuCount; ++i) {
        const bool kept = std::find(keep.begin(), keep.end(), i) != keep.end();
        m_menus[i]->menuAction()->setVisible(kept);
        if (kept)
            menuBar()->addAction(m_menus[i]->menuAction());
    }
    const bool tn3270 = keypadType == 16;
    // With type 16, 5 of the 28 keys stay: 42793 is shown, 42786 is hidden. With any other type
    // all 28 are made visible again, which undoes an earlier call with type 16.
    for (const Item& item : k3270Items) {
        const bool kept = !tn3270 || std::find(std::begin(kTn3270Keys), std::end(kTn3270Keys), item.id) !=
                                         std::end(kTn3270Keys);
        Action(item.id)->setVisible(kept);
    }
}

// Works out the enabled and checked states from the document and the two bar flags, and keeps
// nothing of its own. Without a document the state counts as disconnected, but the connect entries
// are still disabled because they need a document as well.
void CConsoleMainframe::UpdateCommandStates()
{
    CHostSessionDoc* doc = Doc();
    const bool pending = doc && doc->IsOperationPending();
    const uint32_t state = doc ? doc->GetTelnetState() : CHostSessionDoc::kTelnetDisconnected;
    // A telnet state that is neither disconnected nor connected disables connect and disconnect
    // alike, and so does a pending operation. This keeps a second request from starting while one
    // is under way.
    const bool canConnect = doc && !pending && state == CHostSessionDoc::kTelnetDisconnected;
    const bool canDisconnect = doc && !pending && state == CHostSessionDoc::kTelnetConnected;
    Action(ID_TELNET_CONNECT)->setEnabled(canConnect);
    Action(ID_TN3270_CONNECT)->setEnabled(canConnect);
    Action(ID_TELNET_DISCONNECT)->setEnabled(canDisconnect);
    Action(ID_TN3270_DISCONNECT)->setEnabled(canDisconnect);
    // Echo can be changed under the same condition as disconnecting: a connected session with
    // nothing pending.
    Action(ID_TELNET_ECHO)->setEnabled(canDisconnect);
    Action(ID_TELNET_ECHO)->setChecked(doc && doc->GetEcho() != 0);
    Action(ID_VIEW_TOOLBAR)->setChecked(m_bToolBar);
    Action(ID_VIEW_STATUS_BAR)->setChecked(m_bStatusBar);
}

// Sorts each command into one of three paths. Host keys go straight to the view and leave at once;
// telnet commands may be refused on a read-only session; the rest is carried out in the switch,
// after which the menu states are refreshed.
void CConsoleMainframe::OnCommand(int id)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnCommand");
    if (IsKeypadCommand(id)) {
        // There is no view until Opened() has run, so a key chosen earlier is dropped. The print
        // commands below are guarded in the same way.
        if (m_pView)
            m_pView->SendMenuKey(static_cast<uint32_t>(id));
        return;
    }
    if (RefusedOnReadOnly(id))
        return;
    switch (id) {
    case ID_FILE_SAVE: FileSave(); break;
    case ID_FILE_SAVE_AS: FileSaveAs(); break;
    case ID_FILE_PRINT:
        if (m_pView)
            m_pView->FilePrint();
        break;
    case ID_FILE_PRINT_PREVIEW:
        if (m_pView)
            m_pView->FilePrintPreview();
        break;
    case ID_FILE_PRINT_SETUP:
        if (m_pView)
            m_pView->FilePrintSetup();
        break;
    // This doesn't end the window by itself. closeEvent() turns it into a request to deselect the
    // session, just as a click on the window's close button does.
    case ID_FILE_CLOSE: close(); break;
    case ID_VIEW_TOOLBAR: SetToolBar(!m_bToolBar); break;
    case ID_VIEW_STATUS_BAR: SetStatusBar(!m_bStatusBar); break;
    case ID_BUFFER_DUMP: BufferDump(); break;
    case ID_APP_ABOUT: About(); break;
    case ID_HELP_FINDER:
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->ShowContents();
        break;
    case ID_TELNET_CONNECT: TelnetConnect(false); break;
    case ID_TN3270_CONNECT: TelnetConnect(true); break;
    case ID_TELNET_DISCONNECT:
    case ID_TN3270_DISCONNECT:
        // TelnetDisconnect() and TelnetEcho() serve sessions of either protocol and read
        // m_nProtocol, so it has to be set before they are called.
        m_nProtocol = id == ID_TN3270_DISCONNECT ? kvn::consol::CTN3270ConDlg::kProtocol
                                                 : kvn::consol::CTelConDlg::kProtocol;
        TelnetDisconnect();
        break;
    case ID_TELNET_ECHO:
        m_nProtocol = kvn::consol::CTelConDlg::kProtocol;
        TelnetEcho();
        break;
    default: KVN_LOG(LOG_TRACE, "Command %d has no handler here.", id); break;
    }
    UpdateCommandStates();
}

// Returns true when the command has been refused and the caller must stop. Ids other than the five
// telnet commands return false at once, so saving and printing stay possible on a read-only
// session.
bool CConsoleMainframe::RefusedOnReadOnly(int id)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::RefusedOnReadOnly");
    switch (id) {
    case ID_TELNET_CONNECT:
    case ID_TN3270_CONNECT:
    case ID_TELNET_DISCONNECT:
    case ID_TN3270_DISCONNECT:
    case ID_TELNET_ECHO: break;
    default: return false;
    }
    // Connecting, disconnecting or echoing changes what every operator of
    // the session sees: a read-only session refuses it as it refuses keys.
    if (!m_context.input || !m_context.input->RefuseIfReadOnly(kvn::consol::KeyPath::AltOrMenu))
        return false;
    KVN_LOG(LOG_TRACE, "Telnet command %d refused on a read-only session.", id);
    // A click on Local Echo has already flipped its mark. OnCommand() returns early after a
    // refusal, so the mark is put back here.
    UpdateCommandStates();
    return true;
}

// Adds up fixed heights for two frame edges, the caption, the menu and the bars that are shown.
// The sum changes with m_bToolBar and m_bStatusBar, which is why switching a bar is followed by
// RecalcSize().
int CConsoleMainframe::NonClientHeight() const
{
    return 2 * kFrameHeight + kCaptionHeight + kMenuHeight + (m_bStatusBar ? kStatusBarHeight : 0) +
           (m_bToolBar ? kToolBarHeight : 0);
}

// Works out the largest, smallest and default window sizes from the screen, the session's rows and
// columns and its font, and sets the minimum size. The three sizes include frame and caption.
// Without a document it assumes 25 rows of 80 columns, as the constructor may run before there is
// one. The bar flags must be settled before the call.
void CConsoleMainframe::RecalcSize()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::SetSizes");
    CHostSessionDoc* doc = Doc();
    const uint32_t rows = doc ? doc->GetRows() : 25;
    const uint32_t cols = doc ? doc->GetCols() : 80;
    const std::string face = doc ? doc->Settings().sessionFont : "Lucida Console";
    const int ncx = NonClientWidth();
    const int ncy = NonClientHeight();
    KVN_LOG(LOG_TRACE, "nFrameHt: %d  nCaptionHt: %d  nMenuBarHt: %d", kFrameHeight, kCaptionHeight, kMenuHeight);
    KVN_LOG(LOG_TRACE, "nStatusBarHt: %d  nToolBarHt: %d", m_bStatusBar ? kStatusBarHeight : 0,
            m_bToolBar ? kToolBarHeight : 0);
    KVN_LOG(LOG_TRACE, "m_nMaxNCYFrame: %d", ncy);
    // Stands in for the screen when Qt reports no primary one, so that the sizes still come out
    // usable.
    QRect screen(0, 0, 1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen())
        screen = s->availableGeometry();
    // On a screen smaller than the frame and bars the difference would be negative, so it is held
    // at 0.
    const QSize area(std::max(0, screen.width() - ncx), std::max(0, screen.height() - ncy));
    const QSize maxCell = CHostSessionView::FitCell(area.width(), area.height(), rows, cols);
    m_maxWindow = QSize(ncx + area.width(), ncy + area.height());
    // Scales the largest cell by a factor. The width is scaled directly, while the height is what
    // the font really measures at the scaled pixel size. A cell 12 wide and 24 high with factor
    // 0.25 gives width 3 and the measured height of a 6 pixel font, which needn't be 6. The pixel
    // size is kept at 1 or more because Qt accepts no font of size 0.
    auto measured = [&](double factor) {
        const int h = static_cast<int>(maxCell.height() * factor);
        const int w = static_cast<int>(factor * maxCell.width());
        QFont font = CHostSessionView::SessionFont(face);
        font.setPixelSize(std::max(1, h));
        const QFontMetrics metrics(font);
        return QSize(w, metrics.height());
    };
    const QSize minCell = measured(0.25);
    // A cell of 3 by 7 pixels on a screen of 80 columns and 25 rows, for example, makes a smallest
    // session area of 240 by 175.
    const QSize minSession(minCell.width() * static_cast<int>(cols), minCell.height() * static_cast<int>(rows));
    m_minWindow = QSize(ncx + minSession.width(), ncy + minSession.height());
    KVN_LOG(LOG_TRACE, "m_nMinTextHeight: %d", minCell.height());
    KVN_LOG(LOG_TRACE, "m_nMinCYSession: %d", minSession.height());
    const QSize defCell = measured(1.0);
    const QSize defSession(defCell.width() * static_cast<int>(cols), defCell.height() * static_cast<int>(rows));
    KVN_LOG(LOG_TRACE, "m_nDefTextHeight: %d", defCell.height());
    KVN_LOG(LOG_TRACE, "m_nDefCYSession: %d", defSession.height());
    const CSessionDescriptor* d = Descriptor();
    // A rectangle in the descriptor wins over the computed size if it has both a width and a
    // height. Edges 100 and 900, 50 and 650 give 800 by 600. Equal edges, as in a descriptor full
    // of zeros, mean that there is no size to take over.
    if (d && d->m_nLeft != d->m_nRight && d->m_nBottom != d->m_nTop)
        m_defWindow = QSize(d->m_nRight - d->m_nLeft, d->m_nBottom - d->m_nTop);
    else
        m_defWindow = QSize(ncx + defSession.width(), ncy + defSession.height());
    KVN_LOG(LOG_TRACE, "dwLeft: %d  dwRight: %d  cx: %d  cy: %d", d ? d->m_nLeft : 0, d ? d->m_nRight : 0,
            m_defWindow.width(), m_defWindow.height());
    // Our window's size excludes the frame and caption.
    const int outside = 2 * kFrameHeight + kCaptionHeight;
    // The menu, toolbar and status bar heights stay in the result, because a QMainWindow counts
    // them as part of its own size. The lower limit of 1 covers a difference that comes out at 0
    // or below.
    setMinimumSize(std::max(1, m_minWindow.width() - ncx), std::max(1, m_minWindow.height() - outside));
}

// Shows or hides the toolbar and records the choice in the descriptor, if there is one. The flag
// is set first because RecalcSize(), at the end, reads it through NonClientHeight().
void CConsoleMainframe::SetToolBar(bool shown)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnToolBar");
    m_bToolBar = shown;
    KVN_LOG(LOG_TRACE, shown ? "Setting the ToolBar to checked." : "Setting the ToolBar to unchecked.");
    if (CSessionDescriptor* d = Descriptor())
        d->m_nToolBar = shown ? 1 : 0;
    m_pToolBar->setVisible(shown);
    // The bar takes its room from the view or gives it back, so both the view and the document are
    // told to draw again.
    if (m_pView) {
        m_pView->SetFirstDraw();
        if (CHostSessionDoc* doc = Doc())
            doc->SetRedraw(true);
    }
    RecalcSize();
}

// Takes the same steps as SetToolBar(), for the status bar. A change in the order of one most
// likely belongs in the other too.
void CConsoleMainframe::SetStatusBar(bool shown)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnStatusBar");
    m_bStatusBar = shown;
    KVN_LOG(LOG_TRACE, shown ? "Setting the StatusBar to checked." : "Setting the StatusBar to unchecked.");
    if (CSessionDescriptor* d = Descriptor())
        d->m_nStatusBar = shown ? 1 : 0;
    statusBar()->setVisible(shown);
    if (m_pView) {
        m_pView->SetFirstDraw();
        if (CHostSessionDoc* doc = Doc())
            doc->SetRedraw(true);
    }
    RecalcSize();
}

// Can only hide bars: a descriptor value other than 0 leaves a bar as it is. The sizes aren't
// worked out again here, so the caller has to run RecalcSize() afterwards, as the constructor and
// Opened() do. Despite its name it is applied whatever the keypad type is.
void CConsoleMainframe::SetRexxControlBars(const CSessionDescriptor& descriptor)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::SetRexxControlBars");
    if (descriptor.m_nToolBar == 0) {
        KVN_LOG(LOG_TRACE, "Unchecking the toolbar.");
        m_bToolBar = false;
        m_pToolBar->setVisible(false);
    }
    if (descriptor.m_nStatusBar == 0) {
        KVN_LOG(LOG_TRACE, "Unchecking the statusbar.");
        m_bStatusBar = false;
        statusBar()->setVisible(false);
    }
    UpdateCommandStates();
}

// Works out where the next console goes: kRexxStep to the right of the previous one and the same
// distance below it. The result is written to next, whose right and bottom edges lie just past the
// window.
void CConsoleMainframe::RexxWindowPosition(const CSessionDescriptor& previous, const QRect& previousWindow,
                                           const QSize& maximum, const QSize& defaults, CSessionDescriptor& next)
{
    // A left and right edge of 0 mean that the previous descriptor has no position, and the real
    // window rectangle is used instead. Only the first case passes on the bar settings; in the
    // other, those of next stay as they are.
    if (previous.m_nLeft != 0 || previous.m_nRight != 0) {
        next.m_nLeft = previous.m_nLeft + kRexxStep;
        next.m_nRight = previous.m_nRight + kRexxStep;
        next.m_nTop = previous.m_nTop + kRexxStep;
        next.m_nBottom = previous.m_nBottom + kRexxStep;
        next.m_nToolBar = previous.m_nToolBar;
        next.m_nStatusBar = previous.m_nStatusBar;
    } else {
        next.m_nLeft = previousWindow.left() + kRexxStep;
        // Left plus width is used because QRect::right() is one less: with left 10 and width 800
        // it gives 809, while the descriptor's edge should be 810 before the step is added.
        next.m_nRight = previousWindow.left() + previousWindow.width() + kRexxStep;
        next.m_nTop = previousWindow.top() + kRexxStep;
        next.m_nBottom = previousWindow.top() + previousWindow.height() + kRexxStep;
    }
    // A window that would pass the right limit starts again at 0 with the default width. With a
    // maximum of 1000, a right edge of 1010 wraps, while 1000 does not. The vertical test below is
    // separate, so a window can jump back to the left and still move down.
    if (next.m_nRight > maximum.width()) {
        next.m_nLeft = 0;
        next.m_nRight = defaults.width();
    }
    if (next.m_nBottom > maximum.height()) {
        next.m_nTop = 0;
        next.m_nBottom = defaults.height();
    }
}

// Brings the console up once its document is there, and does nothing without a document or input.
// The steps build on each other: title, bars, menus, sizes, place, show. A second call keeps the
// existing view and refreshes the rest.
void CConsoleMainframe::Opened()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::Opened");
    CHostSessionDoc* doc = Doc();
    if (!doc || !m_context.input)
        return;
    const std::string title = kvn::consol::DocumentTitle(doc->GetSessionName(), m_context.serverName);
    if (!m_pView) {
        m_pView = new CHostSessionView(*doc, *m_context.input, this);
        m_pView->SetPrinterSource(m_context.printer);
        setCentralWidget(m_pView);
    }
    m_pView->SetTitle(title);
    // Has to follow SetTitle(), because the window title is built from the view's title.
    ShowHostLink();
    if (CSessionDescriptor* d = Descriptor()) {
        // For type 14 the callback receives the descriptor to write to before anything below reads
        // it. The bar settings and the default size are then taken from whatever it holds
        // afterwards.
        if (doc->GetKeypadType() == 14 && m_context.rexxGeometry)
            m_context.rexxGeometry(*d, *this);
        SetRexxControlBars(*d);
    }
    UpdateMenu(doc->GetKeypadType());
    setWindowIcon(kvn::consol::ConsoleIcon(kvn::consol::ConsoleIconId(doc->GetKeypadType())));
    // PlaceRect() below uses the default and minimum sizes set here, so the two calls can't change
    // places.
    RecalcSize();
    m_pView->InitialUpdate();
    setGeometry(PlaceRect(nullptr));
    // Set after PlaceRect(), so that while the place was worked out the pointer still named the
    // earlier console to cascade from.
    s_lastOpened = this;
    show();
    m_pView->setFocus();
    UpdateCommandStates();
    if (m_context.postMoveWindow)
        m_context.postMoveWindow();
}

void CConsoleMainframe::Redraw()
{
    if (m_pView)
        m_pView->Redraw();
}

bool CConsoleMainframe::Beep()
{
    QApplication::beep();
    return true;
}

// Opens the box and returns at once, without waiting for an answer. The box blocks only this
// window and deletes itself when closed, so callers must not count on it having been read. The
// icon is a QMessageBox::Icon value passed as an int.
void CConsoleMainframe::Box(int icon, const std::string& title, const std::string& text)
{
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), QString::fromStdString(title),
                                QString::fromStdString(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void CConsoleMainframe::ShowError(const std::string& title, const std::string& text)
{
    Box(QMessageBox::Critical, title, text);
}

void CConsoleMainframe::ShowMessage(const std::string& text)
{
    Box(QMessageBox::Information, "", text);
}

void CConsoleMainframe::HostLinkChanged()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::HostLinkChanged");
    ShowHostLink();
    UpdateCommandStates();
}

// Shows the state of the host link in the window title and in the idle pane of the status bar.
// With the view title "A" and the word "Down" the title starts "A (Down)"; an empty word adds no
// brackets, and an empty sentence brings "Ready" back.
void CConsoleMainframe::ShowHostLink()
{
    const CHostSessionDoc* doc = Doc();
    if (!doc || !m_pView)
        return; // the title is set when the console opens
    const kvn::HostLinkState& link = doc->GetHostLink();
    const std::string word = kvn::HostLinkWord(link.link);
    std::string title = m_pView->Title();
    if (!word.empty())
        title += " (" + word + ")";
    setWindowTitle(QString::fromStdString(title) + QStringLiteral(" - KORVANE Client"));
    const std::string sentence = kvn::HostLinkSentence(link);
    if (auto* idle = statusBar()->findChild<QLabel*>(QStringLiteral("idleMessage")))
        idle->setText(sentence.empty() ? QStringLiteral("Ready") : QString::fromStdString(sentence));
}

// The minimum window size depends on rows and columns, so it is worked out again when the host
// screen changes its size.
void CConsoleMainframe::ScreenSizeChanged()
{
    if (m_pView)
        m_pView->ScreenSizeChanged();
    RecalcSize();
}

// Moves the focus to the view only if the menu bar itself holds it. An open popup means that the
// user went on to another menu, and a modal dialog needs the keyboard for itself, so both are left
// alone.
void CConsoleMainframe::ReturnKeyboardToView()
{
    if (!m_pView || QApplication::activePopupWidget() || QApplication::activeModalWidget())
        return;
    if (QWidget* focus = QApplication::focusWidget(); focus == menuBar())
        m_pView->setFocus(Qt::OtherFocusReason);
}

// Collects the screen, the frame, the wanted and smallest sizes and the last console, and leaves
// the choice to PlaceConsole(). A saved rectangle is optional: Opened() passes null, MoveWindow()
// passes the one from the descriptor.
QRect CConsoleMainframe::PlaceRect(const QRect* saved) const
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::PlaceRect");
    QRect available(0, 0, 1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen())
        available = s->availableGeometry();
    const QMargins frame = FrameOf(this);
    kvn::consol::PlaceRequest request;
    request.available = ToPlace(available);
    request.frame = {frame.left(), frame.top(), frame.right(), frame.bottom()};
    // The request holds a pointer to this value, and later one to last, so both are declared at
    // function level to live until PlaceConsole() has run.
    const kvn::consol::PlaceRect savedPlace = saved ? ToPlace(*saved) : kvn::consol::PlaceRect{};
    request.saved = saved ? &savedPlace : nullptr;
    // m_defWindow includes frame and caption, while setGeometry() takes a size without them, so
    // they are taken off here. The result never goes below the minimum size.
    request.wantedWidth = std::max(minimumWidth(), m_defWindow.width() - NonClientWidth());
    request.wantedHeight = std::max(minimumHeight(), m_defWindow.height() - (2 * kFrameHeight + kCaptionHeight));
    request.minWidth = minimumWidth();
    request.minHeight = minimumHeight();
    kvn::consol::PlaceRect last;
    // A hidden, maximized or minimized console has no useful position to cascade from. The
    // QPointer turns null by itself when that console is destroyed.
    if (s_lastOpened && s_lastOpened != this && s_lastOpened->isVisible() && !s_lastOpened->isMaximized() &&
        !s_lastOpened->isMinimized()) {
        last = ToPlace(s_lastOpened->geometry());
        request.last = &last;
    }
    const kvn::consol::PlaceRect r = kvn::consol::PlaceConsole(request);
    KVN_LOG(LOG_TRACE, "Console window placed at %d,%d size %dx%d in %d,%d %dx%d", r.x, r.y, r.width, r.height,
            available.x(), available.y(), available.width(), available.height());
    return QRect(r.x, r.y, r.width, r.height);
}

// Puts the window at the descriptor's rectangle and then applies its state. The geometry comes
// first, so that leaving the minimized or maximized state later returns to the saved place. A
// rectangle without width or height is passed over, and so is any state text other than "Min" and
// "Max".
void CConsoleMainframe::MoveWindow(const CSessionDescriptor& d)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::MoveWindow");
    if (d.m_nLeft != d.m_nRight && d.m_nTop != d.m_nBottom) {
        const QRect saved(d.m_nLeft, d.m_nTop, d.m_nRight - d.m_nLeft, d.m_nBottom - d.m_nTop);
        setGeometry(PlaceRect(&saved));
    }
    if (d.m_strWindowSize == "Min")
        showMinimized();
    else if (d.m_strWindowSize == "Max")
        showMaximized();
}

// Reports the window in the form that MoveWindow() reads back. Right and bottom lie just past the
// window: left 10 and width 800 give right 810, from which MoveWindow() gets 800 again.
bool CConsoleMainframe::GetPlacement(kvn::consol::ConsolePlacement& out)
{
    // While maximized or minimized, the rectangle to restore to is reported and not the current
    // one, which would otherwise be saved as the normal size.
    const QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    out.left = r.left();
    out.top = r.top();
    out.right = r.left() + r.width();
    out.bottom = r.top() + r.height();
    // Minimized is tested first because a window minimized from the maximized state can carry both
    // flags.
    out.windowSize = isMinimized() ? "Min" : isMaximized() ? "Max" : "Win";
    out.toolBar = m_bToolBar ? 1 : 0;
    out.statusBar = m_bStatusBar ? 1 : 0;
    return true;
}

// Ends the window for good. The flag must be set before close(), because closeEvent() lets the
// window go only when it finds it set.
void CConsoleMainframe::Close()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::CloseSession");
    m_bClosed = true;
    close();
}

// Accepting the ShortcutOverride event tells Qt to deliver F1 as an ordinary key press and not to
// look for a shortcut. key() leaves out the modifiers, so Shift+F1 is covered too.
bool CConsoleMainframe::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnHelpInfo");
        KVN_LOG(LOG_TRACE, "VK_F1 caused help.  Ignore it.");
        event->accept();
        return true;
    }
    return QMainWindow::event(event);
}

void CConsoleMainframe::About()
{
    if (m_context.about) {
        m_context.about();
        return;
    }
    OpenAboutBox(this, "KORVANE Client");
}

// Has three outcomes. After Close() the window really closes; during print preview only the
// preview ends; otherwise the session is asked to deselect and the window stays open until Close()
// is called.
void CConsoleMainframe::closeEvent(QCloseEvent* event)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnClose");
    if (m_bClosed) {
        event->accept();
        return;
    }
    // Ignored up front, so both paths below keep the window open.
    event->ignore();
    if (m_pView && m_pView->IsPrintPreview()) {
        KVN_LOG(LOG_TRACE, "Closing print preview window");
        if (auto* preview = m_pView->findChild<QPrintPreviewDialog*>())
            preview->reject();
        m_pView->EndPrintPreview();
        return;
    }
    KVN_LOG(LOG_TRACE, "Closing console window");
    KVN_LOG(LOG_TRACE, "Requesting deselect session.");
    if (m_context.deselect)
        m_context.deselect();
}

// Can run before Opened() has created the view, hence the test. The cell size depends on the
// window size, so the session has to be drawn anew.
void CConsoleMainframe::resizeEvent(QResizeEvent* event)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnSize");
    KVN_LOG(LOG_TRACE, "New window dimensions.  height: %d  width: %d", height(), width());
    if (m_pView) {
        m_pView->SetFirstDraw();
        if (CHostSessionDoc* doc = Doc())
            doc->SetRedraw(true);
    }
    QMainWindow::resizeEvent(event);
}

// Only posts the request for this session's handle. Nothing comes back to this function, and
// without a document or a callback it does nothing.
void CConsoleMainframe::BufferDump()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnBufferDump");
    CHostSessionDoc* doc = Doc();
    if (!doc || !m_context.postImmediate)
        return;
    KVN_LOG(LOG_TRACE, "Host buffer dump requested for session: %s", doc->GetSessionName().c_str());
    m_context.postImmediate(ACP_MESSAGE_DUMPBUFFER, doc->GetSessionHandle(), 0);
}

// Packs a telnet request with the session's handle and screen size and posts it. True means that
// the message was posted, not that the host has carried it out.
bool CConsoleMainframe::SendTelnetOperation(uint32_t operation, const std::string& host, const std::string& lu,
                                            uint32_t port, uint32_t protocol, uint32_t echo)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::SendTelnetOperation");
    CHostSessionDoc* doc = Doc();
    if (!doc)
        return false;
    CAcpTelnetOperation* message =
        CAcpTelnetOperation::Create(doc->GetSessionHandle(), operation, host, lu, port, doc->GetRows(),
                                    doc->GetCols(), protocol, static_cast<uint8_t>(echo));
    if (!message) {
        KVN_LOG(LOG_ERROR, "Telnet operation failed.");
        return false;
    }
    if (!m_context.postExtended || !m_context.postExtended(ACP_MESSAGE_TELNETOPERATION, message)) {
        // Without a callback nobody has received the message, so it is released here. Once it has
        // been passed to postExtended it isn't touched again, even if the call returns false.
        if (!m_context.postExtended)
            message->Release(1);
        KVN_LOG(LOG_ERROR, "Telnet operation failed.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Telnet operation sent.");
    return true;
}

// The argument is what the caller noted before it removed the cursor, so a session that showed
// none doesn't gain one when the dialog closes.
void CConsoleMainframe::RestoreCursor(bool wasShown)
{
    if (wasShown && m_pView)
        m_pView->ShowCursor();
}

// Opens the dialog for either protocol and returns at once; the rest happens in the finished
// handler. The pending flag is set before the dialog opens, which keeps the connect and disconnect
// entries disabled while it is up. Cancelling clears the flag again.
void CConsoleMainframe::TelnetConnect(bool tn3270)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnTelnetConnect");
    CHostSessionDoc* doc = Doc();
    if (!doc)
        return;
    doc->SetOperationPending(true);
    // Has to be read before RemoveCursor(), or the handler would not know whether to bring the
    // cursor back.
    const bool cursorShown = m_pView && m_pView->IsCursorDisplayed();
    if (m_pView)
        m_pView->RemoveCursor();
    kvn::consol::CConnectDlgBase* dialog = nullptr;
    if (tn3270) {
        auto* d = new kvn::consol::CTN3270ConDlg(this);
        d->SetLuNames(doc->GetLuNames());
        d->SetEcho(doc->GetEcho());
        dialog = d;
    } else {
        auto* d = new kvn::consol::CTelConDlg(this);
        d->SetEcho(doc->GetEcho());
        dialog = d;
    }
    dialog->SetHosts(doc->GetHostNames());
    dialog->SetPort(doc->GetPort());
    dialog->SetScreen(doc->GetRows(), doc->GetCols());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The document is fetched again because it may have gone while the dialog was open. The dialog
    // can still be read here: deletion on close is deferred until control is back in the event
    // loop.
    connect(dialog, &QDialog::finished, this, [this, dialog, tn3270, cursorShown](int result) {
        KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnTelnetConnect");
        CHostSessionDoc* d = Doc();
        if (d && result == QDialog::Accepted) {
            std::string lu;
            // tn3270 was captured when the dialog was created, so the cast matches the type made
            // above. A plain telnet connection sends an empty LU name.
            if (tn3270)
                lu = static_cast<kvn::consol::CTN3270ConDlg*>(dialog)->LuName();
            KVN_LOG(LOG_TRACE, "Requested echo setting: %d", dialog->Echo());
            SendTelnetOperation(KV_TELNET_CONNECT, dialog->HostName(), lu, dialog->Port(), dialog->ProtocolValue(),
                                dialog->Echo());
        } else if (d) {
            KVN_LOG(LOG_TRACE, "Cancel button selected.");
            d->SetOperationPending(false);
        }
        RestoreCursor(cursorShown);
        UpdateCommandStates();
    });
    dialog->open();
}

// Asks before disconnecting, in the same pattern as TelnetConnect(): mark as pending, hide the
// cursor, open the box, finish in the handler.
void CConsoleMainframe::TelnetDisconnect()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnTelnetDisconnect");
    CHostSessionDoc* doc = Doc();
    if (!doc)
        return;
    doc->SetOperationPending(true);
    const bool cursorShown = m_pView && m_pView->IsCursorDisplayed();
    if (m_pView)
        m_pView->RemoveCursor();
    // The first entry of the host list is taken as the current host, both for the title and for
    // the request. An empty list gives an empty name, as front() must not be called on it.
    const std::string host = doc->GetHostNames().empty() ? std::string() : doc->GetHostNames().front();
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(doc->GetSessionName() + " : " + host),
                                QStringLiteral("Are you sure you want to disconnect from this Telnet host?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("disconnectQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Copied now, so that the answer applies to the protocol of the command that asked, whatever
    // m_nProtocol holds by then.
    const uint32_t protocol = m_nProtocol;
    connect(box, &QMessageBox::finished, this, [this, box, host, protocol, cursorShown](int) {
        KVN_TRACE(TRACE_MASK_CONSOLE, "CConsoleMainframe::OnTelnetDisconnect");
        CHostSessionDoc* d = Doc();
        // Only a click on Yes disconnects. No, or closing the box in another way, clears the
        // pending flag.
        if (d && box->standardButton(box->clickedButton()) == QMessageBox::Yes) {
            SendTelnetOperation(KV_TELNET_DISCONNECT, host, "", d->GetPort(), protocol, d->GetEcho());
        } else if (d) {
            KVN_LOG(LOG_TRACE, "Telnet disconnect operation cancelled.");
            d->SetOperationPending(false);
        }
        RestoreCursor(cursorShown);
        UpdateCommandStates();
    });
    box->open();
}

// Asks for the opposite of the document's present echo: 0 sends 1, any other value sends 0. The
// document isn't changed here, so the menu mark follows once its echo value does.
void CConsoleMainframe::TelnetEcho()
{
    CHostSessionDoc* doc = Doc();
    if (!doc)
        return;
    doc->SetOperationPending(true);
    SendTelnetOperation(KV_TELNET_ECHO, "", "", 0, m_nProtocol, doc->GetEcho() ? 0 : 1);
}

// The box opens without blocking, so the window is raised and activated straight away, while the
// box is still on show.
void CConsoleMainframe::SaveReport(bool ok, const std::string& path)
{
    const std::string title = m_pView ? m_pView->Title() : std::string();
    if (ok)
        Box(QMessageBox::Information, title, "Session screen saved to " + path);
    else
        Box(QMessageBox::Critical, title, "Session screen save error. See log.");
    raise();
    activateWindow();
}

// Saves under a name that SaveScreen() chooses and returns; an empty path means that the save
// failed. The tick comes from the steady clock, so it is a count of milliseconds and not a time of
// day.
void CConsoleMainframe::FileSave()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSave");
    CHostSessionDoc* doc = Doc();
    if (!doc || !m_pView)
        return;
    const auto tick = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    std::string error;
    // Override cursors are stacked, so each one set needs exactly one restore, or the wait cursor
    // would stay.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::string path = kvn::consol::SaveScreen(*doc, m_pView->Title(), tick, error);
    QApplication::restoreOverrideCursor();
    SaveReport(!path.empty(), path);
}

// Lets the user pick the file. The function returns while the dialog is still open, and the saving
// happens in the fileSelected handler, which doesn't run after a cancel.
void CConsoleMainframe::FileSaveAs()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSaveAs");
    CHostSessionDoc* doc = Doc();
    if (!doc || !m_pView)
        return;
    const auto tick = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    auto* dialog = new QFileDialog(this, QStringLiteral("Save As"), QString::fromStdString(kvn::consol::GetSaveDirectory()));
    dialog->setObjectName(QStringLiteral("saveAs"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilters({QStringLiteral("All Files (*.*)"), QStringLiteral("Text Documents (*.txt)")});
    // The suggested name is made when the dialog opens, so its tick dates from then and not from
    // the moment of saving.
    dialog->selectFile(QString::fromStdString(kvn::consol::GenerateSaveFileName("", m_pView->Title(), tick)));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSaveAs");
        // The dialog may have been open for a long time, so the document is fetched again. If it
        // has gone, nothing is saved and no report is shown.
        CHostSessionDoc* d = Doc();
        if (!d)
            return;
        const std::string path = file.toStdString();
        std::string error;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool ok = kvn::consol::SaveScreenAs(*d, path, error);
        QApplication::restoreOverrideCursor();
        SaveReport(ok, path);
    });
    connect(dialog, &QFileDialog::rejected, this, [] {
        KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionDoc::OnFileSaveAs");
        KVN_LOG(LOG_TRACE, "FileSaveAs dialog cancelled. SaveAs not done");
    });
    dialog->open();
}
