#pragma once
// CGuiConsoleStarter: the console starter of the client program. On the
// caller's thread (the client manager's) it reserves the console (id and
// queue, so the link can post to it at once) and hands it to the GUI thread
// through a locked list and a queued wake-up; it never waits for that
// thread. On the GUI thread the
// console gets its frame and a Qt message pump and starts. A console whose
// loop has ended is deleted with its frame and pump.
#include "clicom/server_comm_handler.h"
#include "consol/console_settings.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CConsoleMainframe;
class CHostSessionThread;
class CQtMessagePump;
class CSessionDescriptor;
class QPrinter;

namespace kvn::consol {

class CGuiConsoleStarter : public QObject {
public:
    // settings: the client's values at each start (called on the client
    // manager's thread); bufferDump: the client's -B switch.
    CGuiConsoleStarter(std::function<ConsoleSettings()> settings, bool bufferDump, QObject* parent = nullptr);
    ~CGuiConsoleStarter() override;

    // The starter to install (CServerCommHandler::SetDefaultConsoleStarter).
    ConsoleStarter Starter();
    // The client application's About command, run on the GUI thread by a
    // console's Help > About (the frame shows its own box without one).
    void SetAboutCommand(std::function<void()> about) { m_about = std::move(about); }
    // The application's printer, which its Print Setup sets up for every
    // console's printing.
    void SetPrinterSource(std::function<QPrinter*()> printer) { m_printer = std::move(printer); }

    // GUI thread: the consoles running now.
    size_t Count() const { return m_consoles.size(); }
    CConsoleMainframe* FrameOf(size_t index) const;
    CHostSessionThread* ConsoleOf(size_t index) const;

private:
    struct Entry;
    // A console reserved for a link, on its way to the GUI thread.
    struct Handover {
        CServerCommHandler* link;
        std::unique_ptr<CHostSessionThread> console;
    };
    bool Start(CServerCommHandler& link, CAcpRequestBind* binding);
    void TakeHandovers();
    void Run(CServerCommHandler* link, CHostSessionThread* console);
    void Sweep();
    void RexxGeometry(CServerCommHandler& link, CHostSessionThread& console, CSessionDescriptor& descriptor,
                      const CConsoleMainframe& frame);

    std::function<ConsoleSettings()> m_settings;
    bool m_bBufferDump;
    std::function<void()> m_about;
    std::function<QPrinter*()> m_printer;
    std::vector<std::unique_ptr<Entry>> m_consoles;
    QTimer m_sweep;
    std::mutex m_handoverLock;
    std::vector<Handover> m_handovers; // under m_handoverLock
    QTimer m_handover;                 // started (queued) for each handover
};

} // namespace kvn::consol
