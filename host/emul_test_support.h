#pragma once
// Test doubles of what a session reaches outside itself (client connections,
// trap handler, scripts, the server's routing, a device), the test plug-in's
// loader and a session fixture. Used by the host tests and benchmark.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "basui/test_support.h"
#include "device/device.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "host/emul.h"
#include "host/emul_links.h"
#include "log/log_file.h"
#include "log/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace hosttest {

using kvn_test::LogCapture;

struct Posted {
    uint32_t destination;
    uint32_t id;
    uintptr_t wParam;
    intptr_t lParam;
};

class FakeRouter : public IEmulRouter {
public:
    // How long a test waits for a post (far above a loaded machine's pace).
    static constexpr std::chrono::seconds kPostLimit{60};

    bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override
    {
        // Notified under the lock: a waiter that saw the post may end the
        // test (and this object) at once.
        std::lock_guard lock(m);
        posts.push_back({destination, messageId, wParam, lParam});
        cv.notify_all();
        return true;
    }
    // Waits until a post of the id has come (threads report by posting) and
    // takes it; false when none came within kPostLimit.
    [[nodiscard]] bool WaitFor(uint32_t id, Posted* taken = nullptr)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kPostLimit, [&] {
            for (auto it = posts.begin(); it != posts.end(); ++it) {
                if (it->id == id) {
                    if (taken)
                        *taken = *it;
                    posts.erase(it);
                    return true;
                }
            }
            return false;
        });
    }
    bool IsUserMgrRunning() override { return userMgrRunning; }
    bool DisableSessionLock(const std::string& name) override
    {
        std::lock_guard lock(m);
        locks.push_back("disable " + name);
        return true;
    }
    bool RemoveSessionLock(const std::string& name) override
    {
        std::lock_guard lock(m);
        locks.push_back("remove " + name);
        return true;
    }
    void LogClientMessage(IEmulClient*, uint32_t number, const std::string& insert) override
    {
        std::lock_guard lock(m);
        clientMessages.push_back(std::to_string(number) + " " + insert);
    }
    void ShowMessageBox(const std::string& text) override
    {
        std::lock_guard lock(m);
        boxes.push_back(text);
    }
    // How many posts of an id went out.
    int Count(uint32_t id) const
    {
        std::lock_guard lock(m);
        int n = 0;
        for (const Posted& p : posts)
            n += p.id == id;
        return n;
    }
    std::vector<Posted> Take()
    {
        std::lock_guard lock(m);
        return std::exchange(posts, {});
    }

    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Posted> posts;
    std::vector<std::string> locks;
    std::vector<std::string> clientMessages;
    std::vector<std::string> boxes;
    bool userMgrRunning = true;
};

// What a fake connection received of a screen update.
struct Update {
    uint32_t cbLength;
    uint32_t hAcp;
    AcpScreenUpdate fields;
};

// A client connection that keeps what it is sent until the test drains it
// (a slow reader), or releases at once when told to.
class FakeClient : public IEmulClient {
public:
    explicit FakeClient(std::string user = "user1", bool releaseAtOnce = false)
        : m_user(std::move(user)), m_releaseAtOnce(releaseAtOnce)
    {
    }
    ~FakeClient() override { Drain(); }

    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        if (m_releaseAtOnce) {
            message->Release();
            ++received;
            return true;
        }
        std::lock_guard lock(m);
        queued.push_back({messageId, message});
        // Counted once it is queued: a test that sees the count drains it.
        ++received;
        return true;
    }
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override
    {
        std::lock_guard lock(m);
        immediate.push_back({0, messageId, wParam, static_cast<intptr_t>(lParam)});
        return true;
    }
    // As the to-client thread: drop the session's queued updates, then
    // confirm (the test calls QueuePurgeNotify, as the to-host thread would).
    bool EnableToClientQueueCleanup(CEmul* session) override
    {
        std::lock_guard lock(m);
        ++cleanups;
        purgeFor = session;
        std::vector<std::pair<uint32_t, CAcpBuf*>> kept;
        for (auto& [id, msg] : queued) {
            if (id == ACP_OUTPUT_DELTA) {
                msg->Release();
                ++dropped;
            } else {
                kept.push_back({id, msg});
            }
        }
        queued.swap(kept);
        return true;
    }
    std::string GetUserId() const override { return m_user; }

    // Reads and releases what is queued; returns the screen updates.
    std::vector<Update> Drain()
    {
        std::vector<std::pair<uint32_t, CAcpBuf*>> taken;
        {
            std::lock_guard lock(m);
            taken.swap(queued);
        }
        std::vector<Update> updates;
        for (auto& [id, msg] : taken) {
            if (id == ACP_OUTPUT_DELTA) {
                Update u{msg->cbLength, msg->hAcp, {}};
                CAcpFullScreen::ReadScreenUpdate(*msg, u.fields);
                updates.push_back(std::move(u));
            } else {
                others.push_back(id);
            }
            msg->Release();
        }
        return updates;
    }

    std::mutex m;
    std::vector<std::pair<uint32_t, CAcpBuf*>> queued;
    std::vector<Posted> immediate;
    std::vector<uint32_t> others;
    std::atomic<int> received{0};
    int cleanups = 0;
    int dropped = 0;
    CEmul* purgeFor = nullptr;

private:
    std::string m_user;
    bool m_releaseAtOnce;
};

class FakeTrapHandler : public IEmulTrapHandler {
public:
    bool ScanningEnabled() override { return scanning; }
    bool ClearWaitForEmul(bool lineMode) override
    {
        ++wakeups;
        lastLineMode = lineMode;
        if (session && scanAtOnce)
            session->ClearWaitForTrap();
        return true;
    }
    bool PostAcpMessageToTrapHandler(uint32_t messageId, uintptr_t, intptr_t lParam) override
    {
        messages.push_back({0, messageId, 0, lParam});
        return true;
    }
    std::atomic<bool> scanning{false};
    std::atomic<bool> scanAtOnce{true};
    std::atomic<int> wakeups{0};
    std::atomic<bool> lastLineMode{false};
    CEmul* session = nullptr;
    std::vector<Posted> messages;
};

class FakeRexxSession : public IEmulRexxSession {
public:
    void SignalWait() override { ++signals; }
    bool HasScript() const override { return true; }
    std::string ScriptName() const override { return "test.rex"; }
    bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t, intptr_t) override
    {
        messages.push_back(messageId);
        return true;
    }
    std::atomic<int> signals{0};
    std::vector<uint32_t> messages;
};

// A device that records what is written to the host.
class FakeDevice : public CDevice {
public:
    FakeDevice() : CDevice(DEVICE_KIND_TCPIP) {}
    bool Init() override { return true; }
    bool Open() override { return true; }
    bool Close() override { return true; }
    size_t Write(const void* buffer, size_t count) override
    {
        std::lock_guard lock(m);
        written.append(static_cast<const char*>(buffer), count);
        return count;
    }
    // Blocks until the test gives bytes or the read is cancelled.
    size_t Read(void* buffer, size_t count) override
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return cancelled || !toRead.empty(); });
        if (toRead.empty()) {
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            return 0;
        }
        const size_t n = std::min(count, toRead.size());
        std::memcpy(buffer, toRead.data(), n);
        toRead.erase(0, n);
        return n;
    }
    bool CancelBlocking() override
    {
        {
            std::lock_guard lock(m);
            cancelled = true;
        }
        cv.notify_all();
        return true;
    }
    void Give(const std::string& bytes)
    {
        {
            std::lock_guard lock(m);
            toRead += bytes;
        }
        cv.notify_all();
    }
    std::string Written()
    {
        std::lock_guard lock(m);
        return written;
    }
    std::mutex m;
    std::condition_variable cv;
    std::string written;
    std::string toRead;
    bool cancelled = false;
};

// The characters of one row of a session's screen.
inline std::string Row(CEmul& session, int row)
{
    uint16_t cells[LINE_LEN];
    int count = LINE_LEN;
    session.GetDisplay(cells, row * LINE_LEN, count);
    std::string text;
    for (int i = 0; i < count; ++i)
        text += static_cast<char>(cells[i] & 0xFF);
    return text;
}

// A serial VT session wired to the test plug-in, with no threads: the test
// plays the reader and the to-host thread.
struct SessionRig {
    explicit SessionRig(const char* pluginDir, int sessionType = 19)
        : loader(pluginDir, nullptr, &profile, &os), session(CEmulContext{&loader, &router})
    {
        session.m_nSessionKind = EMUL_KIND_SERIAL;
        session.m_nSessionHandle = 7;
        config.m_strName = "HOST1";
        config.m_nConnectionKind = HOST_COMM_SERIAL_DIRECT;
        config.m_nSessionType = sessionType;
        device = new FakeDevice;
        session.SetDevice(device);
    }
    bool Init() { return session.Init(config); }
    // Publishes what the plug-in's start wrote, so later updates are diffs.
    void Settle() { session.NewScreen(EMUL_NEWSCREEN_SPAN); }
    // Binds a client as the host manager and the connection would.
    void Bind(FakeClient& client)
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &client;
        request->hAcp = static_cast<uint32_t>(session.m_nSessionHandle);
        session.SelectSession(std::move(request));
        session.BindEmulNotify(0, &client);
    }
    void Feed(const std::string& bytes)
    {
        std::memcpy(session.m_chProcess_data, bytes.data(), bytes.size());
        session.m_cbProcess_len = static_cast<int>(bytes.size());
        session.ProcessHostData();
    }

    FakeRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader;
    CEmulSessionConfig config;
    FakeDevice* device; // owned by the session
    CEmul session;
};

} // namespace hosttest
