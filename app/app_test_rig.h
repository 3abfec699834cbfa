// The application component in a test process: a recording thread in place of
// the REXX and server managers, a peer written in the test and the fixture
// that starts and stops the component with them.
#pragma once

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "config/peer_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "peer/peer_record.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_thread.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace apptest {

using namespace kvn::peer;

// Tries the condition at least once, then about every 5 ms, and returns false on time-out without
// failing the test itself. The limit is checked between tries, so a slow condition can overrun it.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds plain copies, since the script info they come from is deleted as soon as the start has
// been recorded.
struct StartSeen {
    std::string name;
    std::string parameters;
    std::string owner;
    std::string linkId;
    uint64_t token = 0;
    int32_t reply = 0;
    bool systemStarted = false;
};

// Records what reaches the REXX and server managers.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    // Waits for the thread to end before the lock and the lists that dispatch uses are destroyed.
    ~Recorder() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    std::optional<kvn::Message> WaitFor(uint32_t id, uintptr_t wParam)
    {
        std::optional<kvn::Message> found;
        Eventually([&] {
            std::lock_guard lock(m_lock);
            // The loop does not stop at a match, so the latest matching message wins. Nothing is
            // removed either: a second call with the same id and wParam returns at once with what
            // is already recorded.
            for (const kvn::Message& m : m_messages)
                if (m.id == id && m.wParam == wParam)
                    found = m;
            return found.has_value();
        });
        return found;
    }
    std::vector<StartSeen> Starts()
    {
        std::lock_guard lock(m_lock);
        return m_starts;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        if (m.id == ACP_REXXMGR_STARTSCRIPT) {
            // The message hands over ownership of the object in wParam. It is freed at the end of
            // this branch, which is why the message is not added to m_messages, where it would
            // keep a dangling pointer.
            std::unique_ptr<CRexxScriptInfo> info(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
            // The 64-bit token arrives as two 32-bit halves. Converting through uint32_t stops a
            // negative half from filling the upper bits: halves of -1 and 1 give 0x1FFFFFFFF.
            m_starts.push_back({info->m_strScriptName, info->m_strParameters, info->m_strOwner, info->m_strPeerLinkId,
                                static_cast<uint32_t>(info->m_lPeerRequest1) |
                                    (static_cast<uint64_t>(static_cast<uint32_t>(info->m_lPeerRequest2)) << 32),
                                info->m_lPeerReply, info->m_bSystemStarted});
            return;
        }
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
    std::vector<StartSeen> m_starts;
};

// A peer on loopback that writes and reads raw records.
class TestPeer {
public:
    // connectNow false: the socket is made, Connect() connects it later.
    explicit TestPeer(int port, bool connectNow = true)
    {
        m_device.SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
        // The chain stops at the first failure. With connectNow false the device is still
        // initialised and opened, but Connect is not called and the peer counts as not connected.
        m_bConnected = m_device.Init() && m_device.Open() && connectNow && m_device.Connect(5000);
    }
    bool Connect()
    {
        m_bConnected = m_device.Connect(5000);
        return m_bConnected;
    }
    ~TestPeer() { m_device.Close(); }
    bool Connected() const { return m_bConnected; }
    bool Send(const std::vector<uint8_t>& bytes) { return m_device.Write(bytes.data(), bytes.size()) == bytes.size(); }
    bool Send(std::string_view text) { return Send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Exactly n bytes within the limit; fewer when the link ended.
    std::vector<uint8_t> Read(size_t n, int limitMs = 30000)
    {
        std::vector<uint8_t> out;
        // One deadline covers the whole read, not each receive. If 4 of 10 bytes arrive after 100
        // ms of a 200 ms limit, the next receive asks for 6 bytes and waits at most about 100 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            std::vector<uint8_t> buf(n - out.size());
            const kvn::IoResult r = m_device.GetSocket().Receive(buf.data(), buf.size(), static_cast<int>(left));
            // Zero bytes without an error means the other side closed the connection; whatever was
            // read so far is returned.
            if (r.error != 0 || r.bytes == 0)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
        return out;
    }
    std::optional<PeerRecord> ReadRecord()
    {
        std::vector<uint8_t> header = Read(kHeaderSize);
        // The header has a fixed size and tells how much data follows, so nothing more can be read
        // without all of it.
        if (header.size() != kHeaderSize)
            return std::nullopt;
        std::vector<uint8_t> data = Read(HeaderDataLength(header));
        header.insert(header.end(), data.begin(), data.end());
        PeerRecord rec;
        ParsePeerData(header, rec);
        return rec;
    }
    // The server ended the link.
    bool Closed(int limitMs = 30000)
    {
        uint8_t b;
        const kvn::IoResult r = m_device.GetSocket().Receive(&b, 1, limitMs);
        // Zero bytes is an orderly end, and an error other than a time-out, such as a reset,
        // counts as ended too. A byte that arrives means the link is open and is consumed, so
        // pending records must be read before asking.
        return r.error == 0 ? r.bytes == 0 : r.error != ETIMEDOUT;
    }

private:
    CDeviceTcpip m_device;
    bool m_bConnected = false;
};

inline std::vector<uint8_t> IdRecord(const std::string& linkId, const std::string& data)
{
    return BuildPeerRecord(kTypeId, linkId, 0, 0, data);
}

class AppMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetServerStopping(false);
        m_previousPipes = CDeviceIpc::GetPipeFolder();
        m_pipes = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipes);
        // One recorder stands in for both managers. It is registered before the application
        // manager starts, so the notice that StartManager waits for has somewhere to go.
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_REXXMGR})
            RegisterComponentThread(dest, rec.threadId());
    }
    void TearDown() override
    {
        // Must come first: the shutdown notice is sent to the recorder, which has to be registered
        // still, and the pipe folder may go only when the manager no longer uses it.
        StopManager();
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            // Prints the last 30000 characters at most; a log of 45000 is shown from position
            // 15000.
            std::cout << text.substr(text.size() > 30000 ? text.size() - 30000 : 0) << std::endl;
        }
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_REXXMGR})
            UnregisterComponentThread(dest, rec.threadId());
        CDeviceIpc::SetPipeFolder(m_previousPipes);
        std::filesystem::remove_all(m_pipes);
    }

    // before: settings of the manager made before it starts.
    void StartManager(bool withLoopback = true, int nonZoPort = 0, const std::function<void(CAppMgr&)>& before = {})
    {
        peers = std::make_unique<CConfiguredPeers>();
        peers->m_bEnabled = true;
        CPeerCfg peer;
        peer.m_strHost = withLoopback ? "127.0.0.1" : "192.0.2.1";
        peers->AddPeer(peer);
        mgr = std::make_unique<CAppMgr>();
        // With port 0 the system picks a free one, so tests do not collide on a fixed number. The
        // port actually in use is read back at the end.
        mgr->SetPeerPortOverride(0);
        mgr->SetNonZoPortOverride(nonZoPort);
        mgr->SetClock(&clock);
        if (before)
            before(*mgr);
        ASSERT_TRUE(mgr->Init());
        // Kept as a shared pointer so that StopManager can wait on the queue while the manager's
        // thread is ending.
        queue = mgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITSYSTEM, 0, 0));
        auto started = rec.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_APP);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->lParam, 1);
        ASSERT_TRUE(Eventually([&] { return mgr->GetPeerPort() != 0; }));
        port = mgr->GetPeerPort();
    }

    // May be called by a test and again by TearDown; the second call finds no manager and returns.
    // The manager is destroyed after its queue has ended, and the configured peers after the
    // manager.
    void StopManager()
    {
        if (!mgr)
            return;
        ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTSYSTEM, 0, 0);
        EXPECT_TRUE(rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_APP));
        EXPECT_TRUE(queue->waitEnded(30000));
        mgr.reset();
        peers.reset();
    }

    // Completes the ID exchange of a new link.
    std::unique_ptr<TestPeer> Link(const std::string& linkId, const std::string& extra = "")
    {
        // Checks here use EXPECT because ASSERT needs a function returning void. The caller must
        // keep the returned peer, as destroying it closes the link.
        auto peer = std::make_unique<TestPeer>(port);
        EXPECT_TRUE(peer->Connected());
        // The extra text is appended as it stands, so it has to bring its own leading semicolon.
        EXPECT_TRUE(peer->Send(IdRecord(linkId, "NAME=TEST;REPLY=YES" + extra)));
        auto answer = peer->ReadRecord();
        EXPECT_TRUE(answer);
        if (answer) {
            EXPECT_EQ(answer->linkId, linkId);
        }
        return peer;
    }

    kvn_test::LogCapture log;
    Recorder rec;
    // The manager holds a pointer to this clock. Being declared earlier, the clock is destroyed
    // later than the manager.
    kvn::ManualClock clock;
    std::unique_ptr<CConfiguredPeers> peers;
    std::unique_ptr<CAppMgr> mgr;
    std::shared_ptr<kvn::MessageQueue> queue;
    int port = 0;
    std::string m_pipes;
    std::string m_previousPipes;
};

} // namespace apptest
