// Client serial lines through the communications manager over socat
// pseudo-terminal pairs and the real serial line library: a caller raises
// the line, is served once the users stand-in has bound a user (CONNECTREADY
// at the far end, location "COM11"), hangs up (carrier drop), and the line
// serves the next caller; the stop ends the line's listener.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_ids.h"
#include "basui/kvn_profile.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "config/serial_cfg.h"
#include "device/device_ipc.h"
#include "device/device_serial.h"
#include "platform/fake/manual_clock.h"
#include "platform/serial_port.h"
#include "platform/shared_library.h"
#include "serial/kvserial.h"
#include "serial/serial_test_support.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_serial_asst.h"
#include "svrcom/comm_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace svrcomtest;

namespace {

constexpr int kPort = 11;
// All three signals up stand for a caller on the line; the test hangs up by leaving only CTS
// raised, which drops DSR and the carrier signal RLSD.
constexpr int kRaised = kvn::kSerialLineCts | kvn::kSerialLineDsr | kvn::kSerialLineRlsd;

// The caller's end of the line: the far side of the pair as a device.
class FarLine : public CDevice {
public:
    explicit FarLine(int fd) : CDevice(DEVICE_KIND_SERIAL), m_fd(fd) {}
    bool Init() override { return true; }
    bool Open() override { return true; }
    // The descriptor is not owned: Close leaves it open, and the test opens and closes it through
    // the pair.
    bool Close() override { return true; }
    size_t Write(const void* buffer, size_t count) override
    {
        const ssize_t n = ::write(m_fd, buffer, count);
        // A short write is returned as its real count, and a failed one (-1) as 0.
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t Read(void* buffer, size_t count) override
    {
        pollfd p{m_fd, POLLIN, 0};
        // Waits at most 10 seconds. A timeout or a poll error is reported as a closed connection,
        // so a message that never comes fails the test instead of hanging it.
        if (::poll(&p, 1, 10000) <= 0) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            return 0;
        }
        const ssize_t n = ::read(m_fd, buffer, count);
        if (n <= 0)
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

private:
    int m_fd;
};

class ClientSerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pair.Ready());
        // This event and the stopping flag are shared by the whole process, so they are reset here
        // and again in TearDown to keep one test from affecting the next.
        s_evServerInitialized.reset();
        SetServerStopping(false);
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near();
        s_pProfile = &m_profile;
        CDeviceSerial::SetLibraryFolder(KVN_SERIAL_DIR);
        CDeviceSerial::SetPauses(9000, 0, 50);
        // Shortened from 2000 ms, as the line is reopened between the two calls.
        CCommSerialListenThread::s_nReopenPauseMs = 50;
        ASSERT_TRUE(kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, &m_log.Log(), &m_profile));
        ASSERT_TRUE(m_library.Open(std::string(KVN_SERIAL_DIR) + "/libkvserial.so"));
        // The library's test entry sets the modem signals of a port, which a pseudo-terminal pair
        // does not carry.
        m_setLines = reinterpret_cast<PfnKvSerialTestSetLines>(m_library.Symbol("KvSerialTestSetLines"));
        ASSERT_NE(m_setLines, nullptr);
        m_setLines(kPort, 0); // nobody on the line yet

        m_clients = std::make_unique<CConfiguredClients>();
        CClientTcpipCfg tcpip;
        tcpip.m_bEnabled = false;
        m_clients->SetTcpipCfg(tcpip);
        CClientSerialCfg line;
        line.m_pSerialCfg->m_nComPort = kPort;
        line.m_pSerialCfg->m_nBaudRate = 19200;
        ASSERT_TRUE(m_clients->AddSerial(line));
    }
    void TearDown() override
    {
        // m_mgr is null when the test has already called Stop or when SetUp failed before Start;
        // TearDown runs in both cases.
        if (m_mgr)
            Stop();
        s_evServerInitialized.reset();
        SetServerStopping(false);
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_pipeFolder);
        s_pProfile = nullptr;
        kvn_test::PointSerialLibrary(KVN_SERIAL_DIR, nullptr, nullptr);
    }
    Posted Start()
    {
        m_mgr = std::make_unique<CCommMgr>();
        m_mgr->SetThreadClock(&m_clock);
        EXPECT_TRUE(m_mgr->Init());
        // Kept apart from the manager so that Stop can wait for the end of its thread through the
        // queue.
        m_mgrQueue = m_mgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &answer));
        return answer;
    }
    Posted Stop()
    {
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        Posted answer;
        EXPECT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_SHUTNOTIFY, &answer));
        // The shut report can be read before the manager's thread has ended, so its end is awaited
        // before the manager is destroyed.
        EXPECT_TRUE(m_mgrQueue->waitEnded(20000));
        m_mgr.reset();
        return answer;
    }
    CClientCommHandler* HandlerOfConnection(int n)
    {
        // Counts over the whole log, earlier calls included: for n = 2 the first notify brings
        // seen to 1 and is passed over, the second is returned. Null means the n-th never came.
        if (!m_users.Log().WaitForCount(ACP_USERMGR_CONNECTNOTIFY, n))
            return nullptr;
        int seen = 0;
        for (const Posted& p : m_users.Log().All())
            if (p.id == ACP_USERMGR_CONNECTNOTIFY && ++seen == n)
                return CClientCommHandler::FromParam(p.wParam);
        return nullptr;
    }
    // A caller raises the line and reads CONNECTREADY.
    void Call(ClientEnd& caller)
    {
        m_setLines(kPort, kRaised);
        std::vector<uint8_t> ready;
        ASSERT_TRUE(caller.Receive(ready));
        // The size is checked first because the reads at offsets 4 and 12 depend on it. A failed
        // ASSERT leaves only Call, not the test that called it.
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(WireU32(ready, 4), ACP_MESSAGE_CONNECTREADY);
        EXPECT_EQ(WireU32(ready, 12), 0x00020FFDu); // compression proposed
        EXPECT_TRUE(SpeakFirst(caller));
    }

    LogCapture m_log;
    kvn_test::SocatPtyPair m_pair;
    CKvnProfile m_profile;
    kvn::SharedLibrary m_library;
    PfnKvSerialTestSetLines m_setLines = nullptr;
    kvn::ManualClock m_clock;
    std::string m_pipeFolder;
    std::unique_ptr<CConfiguredClients> m_clients;
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    UsersStub m_users;
    std::unique_ptr<CCommMgr> m_mgr;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
};

TEST_F(ClientSerialTest, ALineServesOneCallerAfterAnother)
{
    const Posted started = Start();
    EXPECT_EQ(started.lParam, 1);
    EXPECT_TRUE(m_log.Has("Client Serial Assistant InitNotify successful. m_nFailedInitNotify: 0"));
    EXPECT_TRUE(m_log.Has("SerialOpen successful for listening port 11"));
    // The listener holds back from accepting until the server has started, so the call below needs
    // this event.
    s_evServerInitialized.set();

    const int far = m_pair.OpenFar();
    ASSERT_GE(far, 0);
    ClientEnd caller(std::make_unique<FarLine>(far));
    Call(caller);
    CClientCommHandler* first = HandlerOfConnection(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetClientLocation(), "COM11");
    EXPECT_EQ(first->GetConnectionType(), KV_CLIENT_TYPE_SERIAL);
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);

    // The caller hangs up: the handler ends, the line waits for the next one.
    m_setLines(kPort, kvn::kSerialLineCts);
    // The count must reach 0 before the signals are raised again, otherwise the drop might pass
    // unnoticed. The far descriptor stays open throughout, so the same caller object can call
    // twice.
    ASSERT_TRUE(Eventually([&] { return m_mgr->GetHandlerCount() == 0; }));
    Call(caller);
    // The first caller's notify is still in the log, hence number 2. The pointer in first is not
    // used after the hang-up.
    ASSERT_NE(HandlerOfConnection(2), nullptr);
    EXPECT_EQ(m_mgr->GetHandlerCount(), 1);

    EXPECT_EQ(Stop().lParam, 1);
    EXPECT_TRUE(m_log.Has("Client Serial Assistant ShutNotify successful."));
    m_pair.CloseFar();
}

TEST_F(ClientSerialTest, ALineThatCannotBeOpenedIsAFailedListener)
{
    // s_pProfile points at m_profile, so replacing the path here, before Start, is enough to make
    // the open fail.
    m_profile.m_mapSerialPortDevices[kPort] = m_pair.Near() + ".missing";
    const Posted started = Start();
    // The manager still reports 1 although its only line failed; the failure shows in the
    // assistant's log lines.
    EXPECT_EQ(started.lParam, 1);
    EXPECT_TRUE(m_log.Has("Failed to open serial device for port 11"));
    EXPECT_TRUE(m_log.Has("Client Serial Assistant InitNotify failed."));
    // The stop must also complete when the line was never opened.
    EXPECT_EQ(Stop().lParam, 1);
}

} // namespace
