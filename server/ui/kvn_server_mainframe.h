#pragma once
// CKvnServerMainframe: the server's only window, of fixed size: a toolbar
// (Start Server, Stop Server, View Log, Help Topics, context help), the
// server status panel and a one-pane status bar. It carries the start and
// stop commands with the stop confirmation and the slow-shutdown timers, the
// daily log-recycle timer, the message-box expiry timer, and shows server
// messages (status bar, panel, boxes; boxes are only logged when there is no
// display).
#include <QMainWindow>
#include <QTimer>

#include <cstdint>
#include <string>

class CKvnServerApp;
class CKvnStatusBar;
class CServerStatusDlg;
class QAction;
class QToolBar;

class CKvnServerMainframe : public QMainWindow {
public:
    // Timer ids.
    enum : int {
        TIMER_SLOW_SHUTDOWN = 500,
        TIMER_FORCED_SHUTDOWN = 501,
        TIMER_LOG_RECYCLE = 502,
        TIMER_MSGBOX_EXPIRY = 503,
    };
    // The frame's resource: menu, toolbar, icon and its help topic.
    static constexpr int IDR_MAINFRAME = 102;
    static constexpr int kForcedShutdownMs = 5000;
    static constexpr int kMsgBoxTimerMs = 30000;
    static constexpr int kLogRecycleTimerMs = 86400000;

    explicit CKvnServerMainframe(CKvnServerApp& app);
    ~CKvnServerMainframe() override;

    // Builds toolbar, panel and status bar; false when one cannot be made.
    bool Create();

    void OnKvnServerStart();
    void OnKvnServerStop();
    void OnClose();
    void OnViewLog();
    void OnTimer(int id);

    // Shows a server message: panel row, status bar text, box by level.
    void UpdateServerUI(uint32_t hAcp, uint32_t number, const std::string* parameter);
    // The status panel's eight states to the clients: to the connection of
    // the user of hUser, or with 0 to every subscriber.
    bool UpdateSvrStatus(uint32_t hAcp, uint32_t hUser = 0);
    bool ReInitSvrStatus(int row);
    bool UpdateServerName();
    bool RestartServer();
    bool StartMsgBoxTimer();
    bool StartLogRecycleTimer();

    // Enables Start in states 3 and 8, Stop and Reset in state 5.
    void UpdateCommandUI();
    void KillStopTimers();
    // True once the result banner of this stop was written (and marks it).
    bool TakeStopResultBanner();
    bool IsRestartRequested() const { return m_bRestart; }
    void BringToFront();

    CServerStatusDlg* StatusPanel() const { return m_pStatusPanel; }
    CKvnStatusBar* StatusBar() const { return m_pStatusBar; }
    bool IsTimerRunning(int id) const;
    bool IsStartEnabled() const;
    bool IsStopEnabled() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowTextBox(const char* text);
    void ToggleToolBar(bool show);
    void ToggleStatusBar(bool show);

    CKvnServerApp& m_app;
    QToolBar* m_pToolBar = nullptr;
    CKvnStatusBar* m_pStatusBar = nullptr;
    CServerStatusDlg* m_pStatusPanel = nullptr;
    QAction* m_pStart = nullptr;
    QAction* m_pStop = nullptr;
    QAction* m_pViewLog = nullptr;
    QTimer m_timerSlow;
    QTimer m_timerForced;
    QTimer m_timerRecycle;
    QTimer m_timerMsgBox;
    bool m_bRestart = false;
    bool m_bStopBeginLogged = false;
    bool m_bStopResultLogged = false;
    int m_nWidth = 220;
    int m_nHeight = 318;
};
