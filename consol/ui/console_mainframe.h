#pragma once
// CConsoleMainframe: the top-level window of one console: the menus kept by
// keypad type, the toolbar and status bar (their shown state written to the
// session descriptor at once), the size limits from the screen and the
// font, the telnet and TN3270E commands with their connect dialogs, the
// buffer dump, File Save and Save As, the error boxes of the console and
// its placement. It is the console's IConsoleFrame and holds the view once
// the select answer opens the document. Closing it only asks for the
// deselect; the console closes it when the link shuts it down.
#include "basui/ui/locale_values.h"
#include "consol/console_frame.h"

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CAcpBuf;
class CConsoleMainframe;
class CHostSessionDoc;
class CHostSessionView;
class CSessionDescriptor;
class QMenu;
class QPrinter;
class QToolBar;

namespace kvn::consol {
class CConsoleInput;
}

// What a frame uses of its console and link.
struct ConsoleFrameContext {
    // The console's document (null before the start).
    std::function<CHostSessionDoc*()> document;
    kvn::consol::CConsoleInput* input = nullptr;
    // Immediate message to the server (buffer dump).
    std::function<bool(uint32_t id, uint32_t hAcp, uint32_t lParam)> postImmediate;
    // Extended message to the server (the message is handed over).
    std::function<bool(uint32_t id, CAcpBuf* message)> postExtended;
    // Asks the client manager for the deselect of the session.
    std::function<void()> deselect;
    // Posts ACP_CONSOLE_MOVEWINDOW to the console (placement from the
    // descriptor once the frame shows).
    std::function<void()> postMoveWindow;
    // A REXX console's geometry: read from the registry for the server's
    // only REXX console, else derived from the previous one.
    std::function<void(CSessionDescriptor&, const CConsoleMainframe&)> rexxGeometry;
    // The client application's About command (the frame shows the same box
    // itself when it is not given).
    std::function<void()> about;
    // The application's printer (its Print Setup serves console printing);
    // the view keeps its own without it.
    std::function<QPrinter*()> printer;
    std::string serverName;
    // The client was started with its buffer-dump switch.
    bool bufferDumpButton = false;
};

class CConsoleMainframe : public QMainWindow, public kvn::consol::IConsoleFrame {
public:
    // Command ids of the menus, toolbar and status bar.
    enum : int {
        ID_FILE_CLOSE = 57602,
        ID_FILE_SAVE = 57603,
        ID_FILE_SAVE_AS = 57604,
        ID_FILE_PRINT_SETUP = 57606,
        ID_FILE_PRINT = 57607,
        ID_FILE_PRINT_PREVIEW = 57609,
        ID_APP_ABOUT = 57664,
        ID_HELP_FINDER = 57667,
        ID_VIEW_TOOLBAR = 59392,
        ID_VIEW_STATUS_BAR = 59393,
        ID_TELNET_CONNECT = 42783,
        ID_TELNET_DISCONNECT = 42784,
        ID_TELNET_ECHO = 42785,
        ID_TN3270_CONNECT = 42825,
        ID_TN3270_DISCONNECT = 42826,
        ID_BUFFER_DUMP = 42820,
        ID_FIELD_MARK = 42800,
        ID_ISTEP = 42802,
    };
    // The frame's resource (menu, toolbar, accelerators) and help topic.
    static constexpr int IDR_CONSOLE = 400;
    // Menu positions.
    enum MenuIndex : int { kFile, kView, k3270, kHp, kTandem, kTelnet, kTn3270, kHelp, kMenuCount };

    // Non-client sizes of our window layer.
    static constexpr int kFrameWidth = 4;
    static constexpr int kFrameHeight = 4;
    static constexpr int kCaptionHeight = 23;
    static constexpr int kMenuHeight = 20;
    static constexpr int kStatusBarHeight = 22;
    static constexpr int kToolBarHeight = 30;
    static constexpr int kRexxStep = 25;

    explicit CConsoleMainframe(ConsoleFrameContext context, QWidget* parent = nullptr);
    ~CConsoleMainframe() override;

    // The menus a keypad type keeps (by position) and the log text.
    static std::vector<int> MenusOfKeypad(uint32_t keypadType, std::string* logText = nullptr);

    // The next REXX console's rectangle from the previous one: its saved
    // rectangle (with bar states) or its window's rectangle, 25 pixels right
    // and down; past the maximum width it starts at the left edge with the
    // default width, past the maximum height at the top with the default
    // height.
    static void RexxWindowPosition(const CSessionDescriptor& previous, const QRect& previousWindow,
                                   const QSize& maximum, const QSize& defaults, CSessionDescriptor& next);

    // IConsoleFrame.
    void Opened() override;
    void Redraw() override;
    bool Beep() override;
    void ShowError(const std::string& title, const std::string& text) override;
    void ShowMessage(const std::string& text) override;
    void ScreenSizeChanged() override;
    void HostLinkChanged() override;
    void MoveWindow(const CSessionDescriptor& descriptor) override;
    bool GetPlacement(kvn::consol::ConsolePlacement& out) override;
    void Close() override;

    // Menus and commands.
    void UpdateMenu(uint32_t keypadType);
    QAction* Action(int id) const;
    QMenu* Menu(MenuIndex index) const { return m_menus[index]; }
    // Runs the update handlers (enabled and checked states).
    void UpdateCommandStates();
    void OnCommand(int id);

    // Sizes.
    int NonClientWidth() const { return 2 * kFrameWidth + 4; }
    int NonClientHeight() const;
    void RecalcSize();
    QSize MinimumWindowSize() const { return m_minWindow; }
    QSize DefaultWindowSize() const { return m_defWindow; }
    QSize MaximumWindowSize() const { return m_maxWindow; }
    void SetRexxControlBars(const CSessionDescriptor& descriptor);

    CHostSessionView* View() const { return m_pView; }
    QToolBar* ToolBar() const { return m_pToolBar; }
    bool IsToolBarShown() const { return m_bToolBar; }
    bool IsStatusBarShown() const { return m_bStatusBar; }
    bool IsClosed() const { return m_bClosed; }

protected:
    // F1 is a host key: a help request that F1 raises is ignored, so the
    // key reaches the view; any other request takes the usual course.
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where the window goes: the saved rectangle (the window's own, without
    // the frame) kept within the screen's available area, or without one the
    // default size cascaded from the last console.
    QRect PlaceRect(const QRect* saved) const;
    // After a menu closed: the menu bar's keyboard mode ends and the view
    // takes the keys again.
    void ReturnKeyboardToView();
    CHostSessionDoc* Doc() const;
    CSessionDescriptor* Descriptor() const;
    void BuildMenus();
    void SetToolBar(bool shown);
    void SetStatusBar(bool shown);
    void BufferDump();
    // A telnet command on a read-only session: the read-only box; true
    // when it was refused.
    bool RefusedOnReadOnly(int id);
    void TelnetConnect(bool tn3270);
    void TelnetDisconnect();
    void TelnetEcho();
    bool SendTelnetOperation(uint32_t operation, const std::string& host, const std::string& lu, uint32_t port,
                             uint32_t protocol, uint32_t echo);
    void FileSave();
    void FileSaveAs();
    void SaveReport(bool ok, const std::string& path);
    void Box(int icon, const std::string& title, const std::string& text);
    // The title and the status bar's message pane with the host
    // connection's state (the screen itself never shows it).
    void ShowHostLink();
    void RestoreCursor(bool wasShown);
    void About();

    ConsoleFrameContext m_context;
    CHostSessionView* m_pView = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_menus[kMenuCount] = {};
    std::map<int, QAction*> m_actions;
    uint32_t m_nProtocol = 4; // of the connect menu last used
    bool m_bToolBar = true;
    bool m_bStatusBar = true;
    bool m_bClosed = false;
    QSize m_minWindow;
    QSize m_defWindow;
    QSize m_maxWindow;
    CLocaleValues m_locale;
};
