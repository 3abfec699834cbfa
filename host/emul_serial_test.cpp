// The serial host session over socat pseudo-terminal pairs, started by the
// host manager: host bytes reach the cells through the glass plug-in and keys
// reach the far side; the 3151 branch on the tests' plug-in built under the
// 3151 library's name and prefix; lines that cannot be opened.
#include "host/emul_serial.h"

#include "acp/acp_ids.h"
#include "basui/kvn_profile.h"
#include "basui/test_support.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "device/device_serial.h"
#include "emul2/emul_fake_services.h"
#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/to_host_thread.h"
#include "platform/message_queue.h"
#include "platform/shared_library.h"
#include "serial/serial_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using hosttest::Row;

namespace {

constexpr uint32_t kWaitMs = 10000;
constexpr int kPort = 9;

// The first row that holds text, or -1.
int FindRow(CEmul& session, const std::string& text)
{
    for (int row = 0; row < session.m_nCells / LINE_LEN; ++row)
        if (Row(session, row).find(text) != std::string::npos)
            return row;
    return -1;
}

// Polls (bounded) until pred holds: for what no published screen announces.
template <class Pred>
bool Poll(Pred pred)
{
    for (int i = 0; i < 2000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

CHostCfg SerialHost(uint32_t sessionType, int port)
{
    CHostCfg host;
    host.m_strName = "SERIAL1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolBaseCfg>();
    protocol->m_eSessionType = sessionType;
    auto comm = std::make_unique<CHostCommSerialDirectCfg>();
    comm->m_eType = HOST_COMM_SERIAL_DIRECT;
    comm->m_nComPort = static_cast<uint32_t>(port);
    comm->m_nBaudRate = 9600;
    comm->m_nParity = 2;
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// The server around the host manager: its own destination goes to its
// thread, a session's trap binding is answered at once, the server
// manager's answers and the catalogue messages are recorded.
class ServerDouble : public IHostMgrLinks, public IEmulRouter, public IEmulTrapHandler {
public:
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
    void LogServerMessage(uint32_t number) override
    {
        std::lock_guard lock(m);
        messages.push_back(number);
    }
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}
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
    bool HasMessage(uint32_t number)
    {
        std::lock_guard lock(m);
        return std::find(messages.begin(), messages.end(), number) != messages.end();
    }

    kvn::ThreadId hostThread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> startAnswers;
    std::vector<uint32_t> messages;
    bool ended = false;
};

class SerialSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pair.Ready());
        CToHostThread::s_nStartDelayMs = 0;
        m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near();
        s_pProfile = &m_profile;
        CDeviceSerial::SetLibraryFolder(KVN_SERIAL_DIR);
        ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, &m_log.Log(), &m_profile));
    }
    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        s_pProfile = nullptr;
        kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, nullptr, nullptr);
    }
    void StartManager(const CHostCfg& host, const char* pluginDir)
    {
        m_loader = std::make_unique<CEmul2Loader>(pluginDir, nullptr, &m_emulProfile, &m_emulOs);
        CEmul2Loader& loader = *m_loader;
        ASSERT_TRUE(m_hosts.AddHost(0, host));
        m_mgr.SetSessionStarter(HOST_COMM_SERIAL_DIRECT, MakeSerialSessionStarter(CEmulContext{&loader, &m_server}));
        ASSERT_TRUE(m_mgr.Init());
        m_server.hostThread = m_mgr.GetThread()->GetThreadId();
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
        ASSERT_TRUE(kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_INITSYSTEM));
        ASSERT_TRUE(m_server.WaitUntil([&] { std::lock_guard lock(m_server.m); return !m_server.startAnswers.empty(); }));
    }
    bool StopManager()
    {
        return kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_SHUTSYSTEM) &&
               m_server.WaitUntil([&] { std::lock_guard lock(m_server.m); return m_server.ended; }) && m_mgrQueue->waitEnded(kWaitMs);
    }
    CEmulSerial& Session()
    {
        std::shared_ptr<IHostSession> held = m_mgr.GetEmulPointer("serial1");
        EXPECT_TRUE(held);
        return dynamic_cast<CEmulSerial&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
    }

    kvn_test::LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
    CFakeEmulProfile m_emulProfile;
    CFakeEmulOs m_emulOs;
    std::unique_ptr<CEmul2Loader> m_loader; // outlives the manager's sessions
    CConfiguredHosts m_hosts;
    ServerDouble m_server;
    CHostMgr m_mgr{m_server};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

TEST_F(SerialSessionTest, GlassSessionShowsHostBytesAndSendsKeys)
{
    StartManager(SerialHost(HOST_TYPE_GLASS_TTY, kPort), KVN_PLUGIN_DIR);
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{1});
    EXPECT_TRUE(m_server.HasMessage(HOSTMGR_MSG_SERIAL_OK));
    EXPECT_TRUE(m_log.Has("Serial emulation session SERIAL1 started successfully."));
    CEmulSerial& session = Session();
    EXPECT_STREQ(session.m_chEyeCatcher, "CEmulSerial");
    EXPECT_EQ(session.m_nSessionKind, EMUL_KIND_SERIAL);
    EXPECT_EQ(session.m_nEmulType, EMUL_TYPE_GLASS);
    auto* device = dynamic_cast<CDeviceSerial*>(session.GetDevice());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_nBaudRate, 9600);
    EXPECT_EQ(device->m_chParity, 'E');

    ASSERT_TRUE(m_pair.WriteFar("HELLO SERIAL"));
    ASSERT_TRUE(m_server.WaitUntil([&] { return FindRow(session, "HELLO SERIAL") >= 0; })) << Row(session, 0);
    EXPECT_TRUE(m_log.Has("Received 12 byte(s)"));

    session.Keyput(static_cast<uint32_t>(session.m_nSessionHandle), 'k');
    EXPECT_EQ(m_pair.ReadFar(1), "k");
    // The typed character never reaches the log.
    EXPECT_EQ(kvn_test::FindLeak(m_log.Text(), {"lparam: 0x6b", "lparam: k"}), "");

    ASSERT_TRUE(StopManager());
}

TEST_F(SerialSessionTest, The3151BranchCallsTheCursorHookAndSendsFkeyText)
{
    StartManager(SerialHost(HOST_TYPE_3151_ES9000, kPort), KVN_HOST_TEST_PLUGINS);
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{1});
    CEmulSerial& session = Session();
    ASSERT_EQ(session.m_nEmulType, EMUL_TYPE_3151);
    kvn::SharedLibrary plugin;
    ASSERT_TRUE(plugin.Open(std::string(KVN_HOST_TEST_PLUGINS) + "/libkv3151.so"));
    auto hookCalls = reinterpret_cast<int (*)()>(plugin.Symbol("Kv3151_TestCursorHookCalls"));
    ASSERT_NE(hookCalls, nullptr);

    // A key whose result is 64: the key's byte, then "Fkey pressed" and its NUL.
    const uint32_t handle = static_cast<uint32_t>(session.m_nSessionHandle);
    session.Keyput(handle, 'F');
    EXPECT_EQ(m_pair.ReadFar(14), std::string("F") + std::string("Fkey pressed\0", 13));

    // A result of 8 sends the cursor and calls the hook; so does a redraw (2).
    int before = hookCalls();
    session.Keyput(handle, 'C');
    EXPECT_EQ(hookCalls(), before + 1);
    session.Keyput(handle, 'S');
    EXPECT_EQ(hookCalls(), before + 2);
    m_pair.ReadFar(2);

    // Host bytes: a line end sends the line and calls the hook (the marks
    // before it are dropped); a character left for the end of the block is
    // a redraw, then the hook.
    before = hookCalls();
    ASSERT_TRUE(m_pair.WriteFar("Z\n"));
    ASSERT_TRUE(Poll([&] { return hookCalls() >= before + 1; })) << hookCalls() - before;
    ASSERT_TRUE(m_pair.WriteFar("Y"));
    ASSERT_TRUE(Poll([&] { return hookCalls() >= before + 2 && FindRow(session, "ZY") >= 0; }))
        << hookCalls() - before << " " << Row(session, 0);
    ASSERT_TRUE(StopManager());
}

TEST_F(SerialSessionTest, ALineThatCannotBeOpenedFailsTheStart)
{
    m_profile.m_mapSerialPortDevices[kPort + 1] = m_pair.Near() + ".missing";
    StartManager(SerialHost(HOST_TYPE_GLASS_TTY, kPort + 1), KVN_PLUGIN_DIR);
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{0});
    EXPECT_TRUE(m_server.HasMessage(HOSTMGR_MSG_SERIAL_FAILED));
    EXPECT_TRUE(m_log.Has("Failed to open serial device on port 10"));
    ASSERT_TRUE(StopManager());
    // The status panel's serial line is reset: sessions were enabled, none added.
    EXPECT_TRUE(m_log.Has("Resetting Serial Communications status"));
}

} // namespace
