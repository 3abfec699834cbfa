#pragma once
// CKvnClientMainframe: the client's main window as start-up and shut-down
// need it: its rectangle (loaded from and saved to the registry), the
// placement at ACP_CLIAPP_MOVEWINDOW, the log-recycle timer, the start
// (ACP_CLIMGR_INITSYSTEM) and the two roads of closing: OnClose (the window's
// close) and OnQueryEndSession (the operator's session ends, or SIGTERM or
// SIGINT), which waits for the client manager's end without blocking the GUI
// thread. The bars, menus and the connection road come with the full window.
#include "client/client_registry.h"

#include <QMainWindow>
#include <QTimer>

#include <memory>

class QPrinter;

class CKvnClientMainframe : public QMainWindow {
public:
    // How long the end-of-session road waits for the client manager.
    static constexpr int kShutdownWaitMs = 5000;
    static constexpr int kLogRecycleCheckMs = 60 * 1000;

    CKvnClientMainframe();
    ~CKvnClientMainframe() override;

    // Logs the start and asks the client manager to initialise.
    void OnKvnClientStart();
    void StartLogRecycleTimer();
    // Places the window at the rectangle when one was loaded.
    void MoveClientWindow();
    // Sets the closing flag, saves the rectangle (unless minimised) and asks
    // the client manager to shut down; the window goes when the manager's
    // end is reported (ACP_CLIAPP_SHUTNOTIFY). A second call does nothing.
    void OnClose();
    // OnClose, then waits up to kShutdownWaitMs for the shut-down event
    // while the event loop runs; false on the time-out (logged).
    bool OnQueryEndSession();
    void BringToFront();

    // The printer settings the consoles print with (print set-up).
    QPrinter& GetPrinter();

    ClientWindowRect m_rect;      // screen rectangle, loaded by the registry
    bool m_bRectLoaded = false;   // the registry held all four sides

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void UpdateRect();

    QTimer m_logRecycleTimer;
    bool m_bClosing = false;
    std::unique_ptr<QPrinter> m_pPrinter;
};
