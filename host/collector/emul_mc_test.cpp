// The Message Collector session on the real VT plug-in: started by the host
// manager, fed by senders over loopback, stopped and destroyed.
#include "host/collector/emul_mc.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "emul2/emul_fake_services.h"
#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/collector/mc_test_support.h"
#include "host/to_host_thread.h"
#include "log/log_test_dir.h"
#include "platform/event.h"
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

using namespace mctest;
using hosttest::Row;

namespace {

std::string StatusRow(CEmul& session)
{
    return Row(session, session.m_nCells / LINE_LEN - 1);
}

// The first row above the status row that begins with text, or -1.
int FindRow(CEmul& session, const std::string& text)
{
    for (int row = 0; row < session.m_nCells / LINE_LEN - 1; ++row)
        if (Row(session, row).starts_with(text))
            return row;
    return -1;
}

// A Message Collector host session on the port.
CHostCfg McHost(int port)
{
    CHostCfg host;
    host.m_strName = "MSGCOLLECTOR";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolMsgColCfg>();
    protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
    auto comm = std::make_unique<CHostCommTcpServerCfg>();
    comm->m_eType = HOST_COMM_TCP_SERVER;
    comm->m_nPort = static_cast<uint32_t>(port);
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// The server around the host manager and its session: the manager's own
// destination goes to its thread, the trap manager answers a session's
// binding with a trap handler at once, the server manager's answers are
// recorded. The trap handler is the tests' screen watch: every published
// screen wakes it.
class ServerDouble : public IHostMgrLinks, public IEmulRouter, public IEmulTrapHandler {
public:
    // IHostMgrLinks and IEmulRouter
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        if (destination == HOSTMGR_DEST_HOST)
            return kvn::PostToThread(hostThread, id, wParam, lParam);
        if (id == ACP_TRAPMGR_BINDEMUL)
            return kvn::PostToThread(hostThread, ACP_EMUL_BINDTRAPHANDLER, wParam,
                                     reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
        std::lock_guard lock(m);
        if (id == ACP_SVRMGR_INITNOTIFY)
            startAnswers.push_back(lParam);
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            ended = true;
        cv.notify_all();
        return true;
    }
    void LogServerMessage(uint32_t) override {}
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}

    // IEmulTrapHandler: no traps; a detached handler reports its end.
    bool ScanningEnabled() override { return false; }
    bool ClearWaitForEmul(bool) override
    {
        cv.notify_all();
        return true;
    }
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t session, intptr_t) override
    {
        if (id == ACP_TRAPHANDLER_DETACHEMUL)
            kvn::PostToThread(hostThread, ACP_EMUL_DETACHTRAPHANDLER, session, 0);
        return true;
    }

    // Waits (at most kWaitMs) until pred holds; it is tried again after
    // every post and every published screen.
    template <class Pred>
    bool WaitUntil(Pred pred)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // The condition is tried without m: it may read the screen, and the
        // session's threads call in here holding the screen's lock.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }

    kvn::ThreadId hostThread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> startAnswers;
    bool ended = false;
};

class McSessionTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        CToHostThread::s_nStartDelayMs = 0;
    }
    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        LogDirTest::TearDown();
    }

    // A running host manager with the Message Collector starter and one
    // Message Collector host session on the port, asked to start.
    void StartManager(int port)
    {
        ASSERT_TRUE(m_hosts.AddHost(0, McHost(port)));
        m_mgr.SetSessionStarter(HOST_COMM_TCP_SERVER, MakeMcSessionStarter(CEmulContext{&m_loader, &m_server}));
        ASSERT_TRUE(m_mgr.Init());
        m_server.hostThread = m_mgr.GetThread()->GetThreadId();
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
        ASSERT_TRUE(kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_INITSYSTEM));
        ASSERT_TRUE(m_server.WaitUntil([&] { std::lock_guard lock(m_server.m); return !m_server.startAnswers.empty(); }));
    }
    // Stops the manager; true when its thread has ended.
    bool StopManager()
    {
        return kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_SHUTSYSTEM) &&
               m_server.WaitUntil([&] { std::lock_guard lock(m_server.m); return m_server.ended; }) && m_mgrQueue->waitEnded(kWaitMs);
    }

    CFakeEmulProfile m_emulProfile;
    CFakeEmulOs m_emulOs;
    CEmul2Loader m_loader{KVN_PLUGIN_DIR, nullptr, &m_emulProfile, &m_emulOs};
    CConfiguredHosts m_hosts; // the registered configuration
    ServerDouble m_server;
    CHostMgr m_mgr{m_server};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

// The session through the host manager: the start is answered once the
// session (with its listener) has reported in; a sender's line reaches the
// screen, the log, the status row and the manager's statistics; the stop
// destroys the session and ends the log.
TEST_F(McSessionTest, StartedByTheHostManagerCollectsALineAndStops)
{
    const int port = FreePort();
    StartManager(port);
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{1});

    std::weak_ptr<IHostSession> listed = m_mgr.GetEmulPointer("msgcollector");
    std::shared_ptr<IHostSession> held = listed.lock();
    ASSERT_TRUE(held);
    auto& session = dynamic_cast<CEmulMc&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
    held.reset();
    EXPECT_STREQ(session.m_chEyeCatcher, "CEmulMc");
    EXPECT_EQ(session.m_nEmulType, EMUL_TYPE_MC);
    EXPECT_EQ(session.GetComponentStateFlags(), 0x2260u);
    ASSERT_NE(session.GetListener(), nullptr);
    EXPECT_TRUE(session.GetListener()->IsListening());
    EXPECT_EQ(session.GetListener()->GetPort(), port);
    EXPECT_NE(StatusRow(session).find("Waiting for a connection..."), std::string::npos);

    const std::string connected = " 1 current connection.  (Since startup: 1)";
    const std::string closed = " 0 current connections.  (Since startup: 1)";
    auto sender = Connect(port);
    SendAll(*sender, "HELLO");
    ASSERT_TRUE(m_server.WaitUntil([&] { return StatusRow(session).starts_with(connected); })) << StatusRow(session);
    const int row = FindRow(session, "HELLO ");
    ASSERT_GE(row, 0);
    EXPECT_EQ(session.GetCursorLocation(), (row + 1) * LINE_LEN); // CR LF was added
    const CMcStatistics stats = m_mgr.GetMcStatistics();
    EXPECT_EQ(stats.nMessagesReceived, 1);
    EXPECT_EQ(stats.strLastMessage, "HELLO\r\n");
    sender->Close();
    ASSERT_TRUE(m_server.WaitUntil([&] { return StatusRow(session).starts_with(closed); })) << StatusRow(session);

    ASSERT_TRUE(StopManager());
    EXPECT_TRUE(listed.expired());
    EXPECT_EQ(s_pMcLogFile, nullptr);

    const std::vector<std::string> lines = Lines(ReadAll("../logs/msgclect.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsStampedLine(lines[0], "Message Collector Log Initialization")) << lines[0];
    EXPECT_TRUE(IsStampedLine(lines[1], "HELLO")) << lines[1];
    EXPECT_TRUE(IsStampedLine(lines[2], "Message Collector Log Termination")) << lines[2];
}

// Bytes a sender has handed to its socket that the peer has not yet taken.
int Unacknowledged(kvn::TcpSocket& sender)
{
    int queued = -1;
    return ::ioctl(sender.Fd(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// An orderly stop reads what has already arrived on every connection before
// it closes them: the lines of four kept senders, waiting unread in the
// sockets while the reader is held, reach the log ahead of its termination
// line.
TEST_F(McSessionTest, AnOrderlyStopLogsWhatHasArrivedOnEveryConnection)
{
    const int port = FreePort();
    StartManager(port);
    std::shared_ptr<IHostSession> held = m_mgr.GetEmulPointer("msgcollector");
    ASSERT_TRUE(held);
    auto& session = dynamic_cast<CEmulMc&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
    held.reset();
    session.GetConnections().HoldReads(true);

    constexpr int kSenders = 4;
    std::vector<std::unique_ptr<kvn::TcpSocket>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(Connect(port));
        SendAll(*senders.back(), "last line of sender " + std::to_string(s));
    }
    // Every byte has left the senders (the collector's side has taken it
    // into its sockets) and the reader owns every connection.
    ASSERT_TRUE(m_server.WaitUntil([&] {
        return session.GetConnections().GetSinceStartup() == kSenders &&
               std::all_of(senders.begin(), senders.end(), [](auto& s) { return Unacknowledged(*s) == 0; });
    }));
    EXPECT_EQ(m_mgr.GetMcStatistics().nMessagesReceived, 0); // nothing read yet

    ASSERT_TRUE(StopManager());
    const std::vector<std::string> lines = Lines(ReadAll("../logs/msgclect.log"));
    ASSERT_EQ(lines.size(), kSenders + 2u) << ReadAll("../logs/msgclect.log");
    EXPECT_TRUE(IsStampedLine(lines.front(), "Message Collector Log Initialization")) << lines.front();
    EXPECT_TRUE(IsStampedLine(lines.back(), "Message Collector Log Termination")) << lines.back();
    for (int s = 0; s < kSenders; ++s) {
        const std::string text = "last line of sender " + std::to_string(s);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return IsStampedLine(l, text); }),
                  1)
            << text;
    }
}

// Ten senders at once, each connecting once per message as the command-line
// sender and most scripts do: every message reaches the log exactly once
// (a short listen queue drops handshakes, which stall a sender for seconds).
TEST_F(McSessionTest, TenSendersConnectingPerMessageAreLoggedOnceEach)
{
    constexpr int kSenders = 10;
    constexpr int kPerSender = 200;
    const int port = FreePort();
    StartManager(port);

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, port] {
            char text[40];
            for (int i = 0; i < kPerSender; ++i) {
                std::snprintf(text, sizeof text, "sender %02d message %03d", s, i);
                auto sender = Connect(port);
                SendAll(*sender, text);
                sender->Close();
            }
        });
    }
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(m_server.WaitUntil([&] { return m_mgr.GetMcStatistics().nMessagesReceived == kSenders * kPerSender; }))
        << m_mgr.GetMcStatistics().nMessagesReceived;
    ASSERT_TRUE(StopManager());

    const std::vector<std::string> lines = Lines(ReadAll("../logs/msgclect.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kSenders * kPerSender + 2));
    // The reader writes the termination line once it has ended: after every
    // message's line.
    EXPECT_TRUE(IsStampedLine(lines.back(), "Message Collector Log Termination")) << lines.back();
    std::map<std::string, int> seen;
    for (const std::string& line : lines) {
        const std::string text = line.substr(std::min<size_t>(18, line.size()));
        EXPECT_TRUE(IsStampedLine(line, text)) << line;
        ++seen[text];
    }
    EXPECT_EQ(seen["Message Collector Log Initialization"], 1);
    EXPECT_EQ(seen["Message Collector Log Termination"], 1);
    char text[40];
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kPerSender; ++i) {
            std::snprintf(text, sizeof text, "sender %02d message %03d", s, i);
            EXPECT_EQ(seen[text], 1) << text;
        }
    }
}

// A port another program holds: the listener reports its part anyway, so the
// session and the manager's start complete; the session just accepts nobody.
TEST_F(McSessionTest, ListenerThatCannotListenStillLetsTheStartComplete)
{
    kvn::TcpSocket holder;
    ASSERT_EQ(holder.Listen(kvn::kAnyAddress, 0, 1), 0);
    StartManager(holder.LocalPort());
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{1});
    EXPECT_EQ(m_mgr.GetStarted(), 1);
    EXPECT_TRUE(StopManager());
}

// Sessions made and driven by the test alone (no threads): the test plays
// the reader.
struct McRig {
    McRig(CEmul2Loader& loader, int displaySize, bool keys)
    {
        profile.m_nMsgCollectDisplaySize = displaySize;
        profile.m_bMsgCollectKeys = keys;
        session.reset(new CEmulMc(CEmulContext{&loader, &router}));
    }
    bool Init()
    {
        CEmulSessionConfig config;
        config.m_strName = "MC1";
        config.m_nConnectionKind = HOST_COMM_TCP_SERVER;
        return session->Init(config);
    }
    void Feed(const std::string& bytes)
    {
        std::memcpy(session->m_chProcess_data, bytes.data(), bytes.size());
        session->m_cbProcess_len = static_cast<int>(bytes.size());
        session->ProcessHostData();
    }

    CKvnServerProfile profile; // the process's server profile while it lives
    ServerDouble router;
    std::unique_ptr<CEmulMc> session;
};

TEST_F(McSessionTest, DisplaySizeFromTheServerProfile)
{
    struct Case {
        int displaySize;
        int cells;
        int rows;
    };
    for (const Case& c : {Case{2, 2000, 25}, Case{4, 3520, 44}}) {
        SCOPED_TRACE(c.displaySize);
        McRig rig(m_loader, c.displaySize, false);
        ASSERT_TRUE(rig.Init());
        EXPECT_EQ(rig.session->m_nCells, c.cells);
        int rows = 0, cols = 0, keypad = 0, reserved = 0;
        rig.session->GetSessionParms(rows, cols, keypad, reserved);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(cols, 80);
        // The status row is the last row.
        EXPECT_NE(StatusRow(*rig.session).find("Waiting for a connection..."), std::string::npos);
        // Text scrolls above it: more lines than the screen has rows.
        for (int i = 0; i < c.rows; ++i)
            rig.Feed("line " + std::to_string(i));
        EXPECT_EQ(Row(*rig.session, c.rows - 3).substr(0, 8), "line " + std::to_string(c.rows - 1) + " ");
        EXPECT_EQ(Row(*rig.session, c.rows - 2), std::string(LINE_LEN, ' ')); // the cursor's new line
        EXPECT_NE(StatusRow(*rig.session).find("current connections."), std::string::npos);
    }
}

// PF5 clears the screen above the status row, only with MSGCOLLECT_KEYS.
TEST_F(McSessionTest, KeysOnlyWithMsgCollectKeys)
{
    for (const bool keys : {false, true}) {
        SCOPED_TRACE(keys);
        McRig rig(m_loader, 2, keys);
        ASSERT_TRUE(rig.Init());
        rig.Feed("ALERT 1");
        ASSERT_GE(FindRow(*rig.session, "ALERT 1"), 0);
        const std::string status = StatusRow(*rig.session);
        rig.session->Keyput(1, kMcKeyPf5);
        EXPECT_EQ(FindRow(*rig.session, "ALERT 1") >= 0, !keys);
        EXPECT_EQ(StatusRow(*rig.session), status);
    }
}

// A message that begins with 0x05 continues the current line.
TEST_F(McSessionTest, ContinuedMessagesShareTheirLine)
{
    McRig rig(m_loader, 2, false);
    ASSERT_TRUE(rig.Init());
    rig.Feed("\x05" "ABC");
    rig.Feed("\x05" "DEF");
    rig.Feed("GHI");
    rig.Feed("JKL");
    const int row = FindRow(*rig.session, "ABCDEFGHI ");
    ASSERT_GE(row, 0);
    EXPECT_EQ(Row(*rig.session, row + 1).substr(0, 4), "JKL ");
}

} // namespace
