// The trap component in a whole server, in this process: kvserver's own
// server manager (CreateServerMgrLink) starts its managers in order from a
// starter configuration with a Message Collector session; a test requestor
// binds to that session by name and sets traps; socat sends the messages
// the traps watch for; a REXX console comes up for a double of its script
// and gets a trap of its own; then the server stops with traps on both
// sessions. The program sits beside the VT plug-in, which the server loads
// from its own folder.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/test_support.h"
#include "host/emul_rexx.h"
#include "host/host_mgr.h"
#include "host/collector/mc_test_support.h"
#include "host/rexx_console_script.h"
#include "host/to_host_thread.h"
#include "platform/key_store.h"
#include "platform/message_thread.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/server_mgr_link.h"
#include "tools/mkconfig/starter_config.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

std::string Narrow(const char16_t* text)
{
    std::string out;
    for (size_t i = 0; text && text[i]; ++i)
        out.push_back(static_cast<char>(text[i] & 0xFF));
    return out;
}

WideText Wide(const std::string& text)
{
    std::u16string wide;
    for (unsigned char ch : text)
        wide.push_back(ch);
    return MakeWideText(wide);
}

// A thread that keeps every message it is posted, in order, until the test
// takes it; what is never taken is freed at the end. It is the test
// requestor (binds, adds, deletes and collects the answers and firings) and
// the application's thread the server manager answers.
class Collector final : public kvn::MessageThread {
public:
    Collector() { create(false); }
    ~Collector() override
    {
        post(kQuit);
        queue().waitEnded(30000);
        for (const kvn::Message& m : m_messages)
            Free(m);
    }

    // Waits (bounded) for the first message of the id that the condition
    // accepts, takes it out and returns it: its objects are the caller's.
    std::optional<kvn::Message> Take(uint32_t id, const std::function<bool(const kvn::Message&)>& accept = {})
    {
        std::unique_lock lock(m_lock);
        std::optional<kvn::Message> found;
        m_cv.wait_for(lock, kWait, [&] {
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
                if (it->id == id && (!accept || accept(*it))) {
                    found = *it;
                    m_messages.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The firings of the trap received so far, taken out (texts kept).
    std::vector<std::string> TakeFirings(int32_t hTrap)
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> texts;
        for (auto it = m_messages.begin(); it != m_messages.end();) {
            auto* response = it->id == ACP_REQUESTOR_TRAPFIRED ? reinterpret_cast<CTrapResponse*>(it->wParam) : nullptr;
            if (response && response->m_hTrap == hTrap) {
                texts.push_back(Narrow(response->m_wcReturnText.get()));
                delete response;
                it = m_messages.erase(it);
            } else {
                ++it;
            }
        }
        return texts;
    }

    // Frees everything not taken.
    void FreePending()
    {
        std::lock_guard lock(m_lock);
        for (const kvn::Message& m : m_messages)
            Free(m);
        m_messages.clear();
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    static void Free(const kvn::Message& m)
    {
        if (m.id == ACP_REQUESTOR_TRAPFIRED)
            delete reinterpret_cast<CTrapResponse*>(m.wParam);
        if (m.id == ACP_REQUESTOR_BINDREQUESTORNOTIFY)
            delete reinterpret_cast<CTrapHandlerRef*>(m.wParam);
        if (m.id == ACP_MESSAGE_LOGNOTIFYEX && m.wParam)
            reinterpret_cast<CAcpBuf*>(m.wParam)->Release();
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<kvn::Message> m_messages;
};

// The script side of a REXX console, as the REXX component will be: it
// records what its console posts it.
class ScriptDouble final : public IRexxConsoleScript {
public:
    bool PostAcpMessageToRexx(uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        std::lock_guard lock(m_lock);
        m_posts.push_back({id, wParam, lParam});
        m_cv.notify_all();
        return true;
    }
    int GetScriptState() const override { return 3; }
    std::string GetProgramName() const override { return "NIGHTLY.REX"; }
    std::string GetScriptName() const override { return "NIGHTLY"; }
    int GetScriptNumber() const override { return 12; }
    bool SignalRequestor() override { return true; }

    // Waits (bounded) for a post of the id.
    std::optional<kvn::Message> WaitFor(uint32_t id)
    {
        std::unique_lock lock(m_lock);
        std::optional<kvn::Message> found;
        m_cv.wait_for(lock, kWait, [&] {
            for (const kvn::Message& m : m_posts)
                if (m.id == id)
                    found = m;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<kvn::Message> m_posts;
};

// As a host sends one message: `printf 'TEXT' | socat - TCP:127.0.0.1:PORT`
// (socat reads the text from a pipe, sends it and closes). Returns socat's
// exit status, or -1 when it did not end in time.
int SendWithSocat(int port, const std::string& text)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("socat", "socat", "-", target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return -1;
    }
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return written && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Waits (bounded) until the condition holds.
bool Eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How often the text stands in the log before the position.
size_t CountBefore(const std::string& log, const std::string& text, size_t end)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos && at < end; at = log.find(text, at + 1))
        ++n;
    return n;
}

class TrapServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kvn_trapsrv_XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_base = folder;
        for (const char* sub : {"bin", "config", "logs", "keys/machine", "keys/user", "pipes"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "pipes", fs::perms::owner_all, fs::perm_options::replace);
        // The installation's key store, the clients' local pipe, and the
        // server's working folder (bin, beside config and logs) as the
        // program runs it.
        ::setenv(kvn::KeyStore::kMachineRootVariable, (m_base / "keys/machine").c_str(), 1);
        ::setenv(kvn::KeyStore::kUserRootVariable, (m_base / "keys/user").c_str(), 1);
        ::setenv("KVN_PIPE_DIR", (m_base / "pipes").c_str(), 1);
        m_oldCwd = fs::current_path();
        fs::current_path(m_base / "bin");
        ASSERT_TRUE(CKvnOs::InitBaseDirectory());
        m_nPort = mctest::FreePort();
        ASSERT_NE(m_nPort, 0);
        int clientPort = mctest::FreePort();
        while (clientPort == m_nPort)
            clientPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef",
                                                   static_cast<uint32_t>(m_nPort), error,
                                                   static_cast<uint32_t>(clientPort)))
            << error;
        CToHostThread::s_nStartDelayMs = 0;
        CAcp::InitAcp();
        RegisterAcpMessages();
    }

    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        CKvnOs::SetBaseDirectory("");
        ::unsetenv("KVN_PIPE_DIR");
        if (!m_oldCwd.empty())
            fs::current_path(m_oldCwd);
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Binds the requestor to the session by name; the handler's reference
    // from the answer (null when refused).
    std::unique_ptr<CTrapHandlerRef> Bind(const std::string& sessionName)
    {
        EXPECT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDREQUESTOR,
                                     static_cast<uintptr_t>(MakeRequestorParam(requestor.queueHandle())),
                                     reinterpret_cast<intptr_t>(new std::string(sessionName))));
        // Every add binds its requestor as well and is answered the same way,
        // with the trap's handle: this answer is the one with none.
        auto bound = requestor.Take(ACP_REQUESTOR_BINDREQUESTORNOTIFY, [](const kvn::Message& m) { return m.lParam == 0; });
        EXPECT_TRUE(bound);
        return std::unique_ptr<CTrapHandlerRef>(bound ? reinterpret_cast<CTrapHandlerRef*>(bound->wParam) : nullptr);
    }

    // Adds through the trap manager, routed by session handle; the answer's
    // result (1 added, 0 refused, -1 no answer).
    intptr_t Add(std::unique_ptr<CTrapRequest> request, int sessionHandle)
    {
        request->m_pRequestor = requestor.queueHandle();
        const int32_t hTrap = request->m_hTrap;
        EXPECT_TRUE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, reinterpret_cast<uintptr_t>(request.release()),
                                     sessionHandle));
        auto answer = requestor.Take(ACP_REQUESTOR_ADDTRAPNOTIFY, [hTrap](const kvn::Message& m) {
            return m.wParam == static_cast<uintptr_t>(hTrap);
        });
        return answer ? answer->lParam : -1;
    }

    // Waits (bounded) for the trap's next firing; its return text, or none.
    std::optional<std::string> Fired(int32_t hTrap)
    {
        auto fired = requestor.Take(ACP_REQUESTOR_TRAPFIRED, [hTrap](const kvn::Message& m) {
            return reinterpret_cast<CTrapResponse*>(m.wParam)->m_hTrap == hTrap;
        });
        if (!fired)
            return std::nullopt;
        std::unique_ptr<CTrapResponse> response(reinterpret_cast<CTrapResponse*>(fired->wParam));
        return Narrow(response->m_wcReturnText.get());
    }

    static int McMessages()
    {
        CHostMgr* host = CHostMgr::s_pHostMgr;
        return host ? host->GetMcStatistics().nMessagesReceived : -1;
    }

    fs::path m_base;
    fs::path m_oldCwd;
    int m_nPort = 0;
    // Declared first: everything the server logs lands here, and it outlives
    // the plug-ins that were handed it.
    kvn_test::LogCapture log;
    Collector app;
    Collector requestor;
};

TEST_F(TrapServerTest, TrapsFireOnCollectedMessagesAndTheStopEmptiesEveryHandlerBeforeTheAnswer)
{
    auto link = CreateServerMgrLink(app.threadId());
    ASSERT_TRUE(link->Init());
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0));
    auto started = app.Take(ACP_SVRAPP_INITNOTIFY);
    ASSERT_TRUE(started) << log.Text();
    EXPECT_EQ(started->wParam, static_cast<uintptr_t>(KVCID_SVRMGR));
    EXPECT_EQ(started->lParam, 1);
    EXPECT_EQ(link->GetErrorCount(), 0);

    // The Message Collector session has its handler: a bind by name (in
    // another case) answers with it.
    std::unique_ptr<CTrapHandlerRef> collector = Bind("msgcollector");
    ASSERT_TRUE(collector && collector->Handler());
    const int hCollector = collector->Handler()->GetSessionHandle();
    EXPECT_NE(hCollector, 0);

    auto full = std::make_unique<CTrapRequest>();
    full->m_fType = TRAP_FULLSCREEN;
    full->m_wcTriggerText1 = Wide("DISK FULL");
    full->m_nSearchStop = 1919;
    full->m_nReturnLength = 9;
    const int32_t hFull = full->m_hTrap;
    ASSERT_EQ(Add(std::move(full), hCollector), 1);
    // A message trap keyed on the message number: it keeps a history.
    auto message = std::make_unique<CTrapRequest>();
    message->m_fType = TRAP_MESSAGE;
    message->m_wcTriggerText1 = Wide("IEA");
    message->m_nSearchStart = 1;
    message->m_nSearchStop = 24;
    message->m_nBeginCol1 = 9;
    message->m_nKeyLength = 8;
    message->m_nTrapRequestorID = 77;
    message->m_nTrapHistoryID = 1;
    const int32_t hMessage = message->m_hTrap;
    ASSERT_EQ(Add(std::move(message), hCollector), 1);

    // Meanwhile a script asks for its console: the console waits for its
    // trap handler, then tells the script it runs.
    ScriptDouble script;
    ASSERT_TRUE(::PostAcpMessage(
        AcpPack<CHostMgrThread, ACP_HOSTMGR_BINDREXX>(static_cast<IRexxConsoleScript*>(&script), 0u)));
    auto running = script.WaitFor(ACP_REXX_BINDREXXNOTIFY);
    ASSERT_TRUE(running) << log.Text();
    EXPECT_EQ(running->lParam, 1);
    ASSERT_NE(running->wParam, 0u);
    // The console binds as the script's IRexxBinder.
    auto* console = dynamic_cast<CEmulRexx*>(reinterpret_cast<IRexxBinder*>(running->wParam));
    ASSERT_NE(console, nullptr);

    // A host reports the disk: the trap fires with the text it returns.
    ASSERT_EQ(SendWithSocat(m_nPort, "DISK FULL"), 0);
    EXPECT_EQ(Fired(hFull), "DISK FULL");

    // The console's own trap fires on what its script says.
    std::unique_ptr<CTrapHandlerRef> nightly = Bind("Nightly");
    ASSERT_TRUE(nightly && nightly->Handler());
    EXPECT_NE(nightly->Handler(), collector->Handler());
    auto said = std::make_unique<CTrapRequest>();
    said->m_fType = TRAP_FULLSCREEN;
    said->m_wcTriggerText1 = Wide("JOB ENDED");
    said->m_nSearchStop = 1919;
    said->m_nReturnLength = 9;
    const int32_t hSaid = said->m_hTrap;
    ASSERT_EQ(Add(std::move(said), nightly->Handler()->GetSessionHandle()), 1);
    ASSERT_TRUE(console->GetDeviceRexx()->Say("JOB ENDED"));
    EXPECT_EQ(Fired(hSaid), "JOB ENDED");

    // Deleted through the handler's reference, with an answer: every firing
    // of the trap was posted before the answer.
    const intptr_t answerTo = MakeRequestorParam(requestor.queueHandle());
    if (!collector->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DELETETRAP, static_cast<uintptr_t>(hFull), answerTo))
        delete reinterpret_cast<RequestorParam*>(answerTo);
    auto deleted = requestor.Take(ACP_REQUESTOR_DELETETRAPNOTIFY);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->wParam, static_cast<uintptr_t>(hFull));
    EXPECT_EQ(deleted->lParam, 1);
    for (const std::string& text : requestor.TakeFirings(hFull))
        EXPECT_EQ(text, "DISK FULL");
    EXPECT_FALSE(collector->Handler()->FindTrap(hFull).has_value());

    // The same line again fires nothing. The session's reader takes one
    // message after another and scans each screen before the next: once a
    // later message has fired the message trap, the second line's screen
    // has been scanned, and its firing would have come first.
    ASSERT_EQ(SendWithSocat(m_nPort, "DISK FULL"), 0);
    ASSERT_TRUE(Eventually([] { return McMessages() >= 2; }));
    ASSERT_EQ(SendWithSocat(m_nPort, "IEA00001 IEA DISK MARKED"), 0);
    auto marked = Fired(hMessage);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->substr(0, 24), "IEA00001 IEA DISK MARKED");
    EXPECT_TRUE(requestor.TakeFirings(hFull).empty());
    ASSERT_EQ(collector->Handler()->GetHistoryCount(), 1);

    // The stop, with traps on both sessions (one with its history).
    EXPECT_EQ(collector->Handler()->GetTrapCount(), 1);
    EXPECT_EQ(nightly->Handler()->GetTrapCount(), 1);
    std::weak_ptr<CTrapHandler> handlers[] = {collector->Handler()->weak_from_this(),
                                              nightly->Handler()->weak_from_this()};
    const int sessions = link->GetHostSessionCount();
    EXPECT_EQ(sessions, 2);
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0));
    // Bounded by the stop's slow-stop time, as the application waits.
    ASSERT_TRUE(link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions))) << log.Text();
    auto stopped = app.Take(ACP_SVRAPP_SHUTNOTIFY);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->wParam, static_cast<uintptr_t>(KVCID_SVRMGR));
    // The console let its script go.
    EXPECT_TRUE(script.WaitFor(ACP_REXX_DETACHREXXNOTIFY));

    // Each handler ended its scanner, destroyed its traps and histories and
    // ended its thread before the trap component answered the server
    // manager, which then stopped the host sessions.
    const std::string text = log.Text();
    const size_t trapStopped = text.find("KVCID_TRAP ShutNotify received");
    ASSERT_NE(trapStopped, std::string::npos) << text;
    EXPECT_LT(trapStopped, text.find("KVCID_HOST ShutNotify received"));
    for (const char* line : {"Ending ** CTrapScannerThread.", "[ CTrapHandler::Destroy ] Entering",
                             "Ending ** CTrapHandlerThread.", "Removing CTrapHandler"})
        EXPECT_EQ(CountBefore(text, line, trapStopped), 2u) << line;
    for (CTrapHandlerRef* ref : {collector.get(), nightly.get()}) {
        CTrapHandler* handler = ref->Handler();
        EXPECT_EQ(handler->GetScanner(), nullptr) << handler->GetSessionName();
        EXPECT_EQ(handler->GetTrapCount(), 0) << handler->GetSessionName();
        EXPECT_EQ(handler->GetHistoryCount(), 0) << handler->GetSessionName();
        EXPECT_EQ(handler->GetRequestorBindInfoCount(), 0) << handler->GetSessionName();
        // The thread has gone: a post fails and what was posted stays ours.
        const intptr_t param = MakeRequestorParam(requestor.queueHandle());
        EXPECT_FALSE(ref->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHREQUESTOR, static_cast<uintptr_t>(param), 0));
        delete reinterpret_cast<RequestorParam*>(param);
    }
    EXPECT_FALSE(collector->Handler()->FindTrap(hMessage).has_value());
    // Only the requestor's references kept the handlers.
    collector.reset();
    nightly.reset();
    requestor.FreePending();
    for (const auto& handler : handlers)
        EXPECT_TRUE(handler.expired());
    link.reset();
}

} // namespace
