#pragma once
// CKvnClientApp: the application object of kvclient, a message thread
// attached to the GUI thread: its ACP thread messages (destination 1) are
// served by the Qt event loop through CQtMessagePump, also while a modal
// dialog runs. InitInstance brings the client up in order (base folder,
// profile, single instance, message names, log and banner, command line,
// kvclient.dat, client manager, main window, registry, the first messages);
// ExitInstance frees what start-up made.
#include "basui/kvn_thread.h"
#include "basui/ui/app_instance.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKvnHelp;
class CClientCommandLine;
class CClientMgr;
class CClientRegistry;
class CKvnClientConfig;
class CKvnClientMainframe;
class CLogMgr;
class CQtMessagePump;
class QSocketNotifier;
namespace kvn::consol {
class CGuiConsoleStarter;
}

class CKvnClientApp final : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The window class; also the name of the single-instance lock and socket.
    static constexpr const char* kWindowClass = "KvnClientClass";
    static constexpr uint32_t kClientMgrComponent = 64;

    explicit CKvnClientApp(std::vector<std::string> arguments);
    ~CKvnClientApp() override;

    static CKvnClientApp* Instance() { return s_pApp; }

    // Runs the client on the calling (GUI) thread; the process's exit code.
    int Run();

    static bool ParseProductVersion(const std::string& text, int& version);
    bool GetVersionInfo();

    CKvnClientMainframe* GetMainFrame() const { return m_pMainFrame.get(); }
    CKvnClientConfig* GetConfig() const { return m_pConfig.get(); }
    uint32_t GetInitMask() const { return m_nInitMask; }

    // The thread-message handlers.
    void OnInitNotify(uintptr_t component, intptr_t flag);
    void OnShutNotify(uintptr_t component, intptr_t flag);
    void OnMessageSink(uintptr_t wParam, intptr_t lParam);
    void OnRegSetServer(uintptr_t wParam, intptr_t lParam);
    void OnRegDeleteServer(uintptr_t wParam, intptr_t lParam);
    void OnRegSetSession(uintptr_t wParam, intptr_t lParam);
    void OnRegDeleteSession(uintptr_t wParam, intptr_t lParam);
    void OnMoveWindow(uintptr_t wParam, intptr_t lParam);
    void OnPrintSetup(uintptr_t wParam, intptr_t lParam);
    void OnMsgBoxNotify(uintptr_t wParam, intptr_t lParam);
    void OnMsgBoxDelete(uintptr_t wParam, intptr_t lParam);
    // Messages for the main window: handed to its ACP entry table (without a
    // main window or an entry, what the message carries is released).
    template <uint32_t Id>
    void OnForward(uintptr_t wParam, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    bool InitWithLog();
    bool OpenLog();
    void WriteBanner();
    void InitSignals();
    void OnSignal();

    static CKvnClientApp* s_pApp;

    std::vector<std::string> m_arguments;
    std::unique_ptr<CQtMessagePump> m_pPump;
    kvn::AppInstance m_instance;
    std::unique_ptr<QSocketNotifier> m_pSignalNotifier;
    std::unique_ptr<CLogMgr> m_pLogMgr;
    std::unique_ptr<CClientCommandLine> m_pCommandLine;
    std::unique_ptr<CKvnClientConfig> m_pConfig;
    std::unique_ptr<CClientMgr> m_pClientMgr;
    std::unique_ptr<kvn::consol::CGuiConsoleStarter> m_pConsoleStarter;
    std::unique_ptr<CClientRegistry> m_pRegistry;
    // The client's help (its windows and consoles); it outlives the window.
    std::unique_ptr<CKvnHelp> m_pHelp;
    std::unique_ptr<CKvnClientMainframe> m_pMainFrame;
    uint32_t m_nInitMask = 0;
    bool m_bUserIdOnCommandLine = false;
    bool m_bSessionOnCommandLine = false;
    bool m_bLogOpen = false;
    int m_nExitCode = 1;
    int m_nFileVersion = 0;
    int m_nProductVersion = 0;
    std::string m_strProductVersion;
    std::string m_strLegalCopyright;
    std::string m_strSaveDirectory;
};
