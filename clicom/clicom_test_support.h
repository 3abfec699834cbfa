#pragma once
// Rig of the link tests: a scripted device standing for the server's end of
// the connection, test queues registered as the client's main thread and
// client manager, and consoles that are plain queues the test drains.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_request_bind_list.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "clicom/link_console.h"
#include "clicom/server_comm_handler.h"
#include "device/device.h"
#include "platform/message_queue.h"

#include <cstdio>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clicomtest {

inline void PutWord(std::vector<uint8_t>& v, size_t at, uint32_t w)
{
    if (v.size() < at + 4)
        v.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(w >> (8 * i));
}

inline uint32_t WordAt(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24;
}

// A message image: header and a body of the given bytes.
inline std::vector<uint8_t> Image(uint32_t msgid, uint32_t hAcp, uint32_t lParam, const std::vector<uint8_t>& body = {})
{
    std::vector<uint8_t> v(24);
    PutWord(v, 4, msgid);
    PutWord(v, 8, static_cast<uint32_t>(24 + body.size()));
    PutWord(v, 12, hAcp);
    PutWord(v, 16, lParam);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// A screen update image (48-byte head and count cells).
inline std::vector<uint8_t> ScreenImage(uint16_t hSession, uint32_t cursor, uint32_t flags, uint32_t rows,
                                        uint32_t cols, uint32_t first, const std::vector<uint32_t>& cells,
                                        uint32_t msgid = ACP_OUTPUT_DELTA)
{
    std::vector<uint8_t> body(24);
    PutWord(body, 0, cursor);
    PutWord(body, 4, flags);
    PutWord(body, 8, rows);
    PutWord(body, 12, cols);
    PutWord(body, 16, first);
    PutWord(body, 20, static_cast<uint32_t>(cells.size()));
    for (uint32_t c : cells)
        PutWord(body, body.size(), c);
    return Image(msgid, CAcp::MakeAcpHandle(hSession, 0), 0, body);
}

// The server's end: Push hands the link bytes (each push is what one read
// may return at most), Written collects what the link wrote.
class ScriptDevice : public CDevice {
public:
    ScriptDevice() : CDevice(DEVICE_KIND_TCPIP) { m_eStatus = DEVICE_STATUS_OPEN; }

    bool Init() override { return true; }
    bool Open() override { return true; }
    bool Close() override { return true; }

    size_t Read(void* buffer, size_t count) override
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_cancelled || m_closed || !m_chunks.empty(); });
        if (m_cancelled) {
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            return 0;
        }
        if (m_chunks.empty()) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            return 0;
        }
        std::vector<uint8_t>& chunk = m_chunks.front();
        const size_t n = std::min(count, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty())
            m_chunks.pop_front();
        ++m_reads;
        return n;
    }

    size_t Write(const void* buffer, size_t count) override
    {
        std::lock_guard lock(m_mutex);
        const auto* b = static_cast<const uint8_t*>(buffer);
        m_written.insert(m_written.end(), b, b + count);
        m_cv.notify_all();
        return count;
    }

    bool CancelBlocking() override
    {
        std::lock_guard lock(m_mutex);
        ++m_cancels;
        m_cancelled = true;
        m_cv.notify_all();
        return true;
    }

    // Chunks are returned in order; a read never spans two chunks.
    void Push(std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_chunks.push_back(std::move(bytes));
        m_cv.notify_all();
    }
    // The server closes its end once what was pushed has been read.
    void CloseByPeer()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }
    // Waits (bounded) until at least n bytes were written.
    bool WaitWritten(size_t n, int seconds = 20)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_written.size() >= n; });
    }
    std::vector<uint8_t> Written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    void ClearWritten()
    {
        std::lock_guard lock(m_mutex);
        m_written.clear();
    }
    size_t Cancels()
    {
        std::lock_guard lock(m_mutex);
        return m_cancels;
    }
    bool Drained()
    {
        std::lock_guard lock(m_mutex);
        return m_chunks.empty();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_chunks;
    std::vector<uint8_t> m_written;
    bool m_cancelled = false;
    bool m_closed = false;
    size_t m_reads = 0;
    size_t m_cancels = 0;
};

// A posted message as a queue hands it out; a log message keeps its number
// and text (the message itself is released at once).
struct Seen {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t number = 0;
    std::string text;
};

// A console standing for a console thread: a queue of its own the test
// drains, and the link's record of it.
struct TestConsole {
    explicit TestConsole(uint16_t hSession, uint32_t keypad = 15, std::string name = "SESSION")
    {
        queue = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        record = std::make_shared<CLinkConsole>(queue, std::move(name), &binding);
        record->SetSessionHandle(hSession);
        record->SetKeypadType(keypad);
        record->SetSelectionHAcp(CAcp::MakeAcpHandle(hSession, 300));
    }
    ~TestConsole()
    {
        Drain();
        for (const kvn::Message& m : queue->close(0))
            Release(m);
    }
    static void Release(const kvn::Message& m)
    {
        if (CAcpBuf::GetMessageClass(m.id) >= 0x2000 && m.lParam)
            reinterpret_cast<CAcpBuf*>(m.lParam)->Release(1);
    }
    // Hands out what arrived; extended messages are kept (the test releases
    // them through Drain's caller or the destructor).
    std::vector<kvn::Message> Take()
    {
        std::vector<kvn::Message> out;
        queue->runUntilIdle([&](const kvn::Message& m) { out.push_back(m); });
        return out;
    }
    void Drain()
    {
        for (const kvn::Message& m : Take())
            Release(m);
    }

    CAcpRequestBind binding;
    std::shared_ptr<kvn::MessageQueue> queue;
    LinkConsolePtr record;
};

// The client's main thread and client manager as queues the test drains;
// the client manager relays the link's reports as the real one does and
// deletes the link after ACP_CLIMGR_SHUTNOTIFY.
class LinkRig {
public:
    LinkRig()
    {
        ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        climgr = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_APP, ui->threadId());
        RegisterClientThread(KVCLIDEST_CLIMGR, climgr->threadId());
        server.m_strName = "TESTSVR";
        server.m_nEnableAutoConnect = 1;
        auto bind = std::make_unique<CAcpRequestBind>();
        bind->msgid = ACP_REQUEST_CONNECTCLIENT;
        bind->hRequest = CAcp::CreateRequestHandle();
        bind->hSession = ACP_HSESSION_MAIN;
        bind->key = 7;
        bind->object = &server;
        connectBind = bind.get();
        binds.AddRequest(std::move(bind));
    }
    ~LinkRig()
    {
        if (link) {
            // A test that did not close its link: stop its threads first.
            link->ShutSystem();
            WaitFor([&] { return link == nullptr; });
        }
        if (link) {
            // Its threads never reported: nothing more is relayed to it.
            std::fprintf(stderr, "link not closed\n");
            closeFailed = true;
            m_relay = false;
        }
        Pump();
        UnregisterClientThread(KVCLIDEST_APP, ui->threadId());
        UnregisterClientThread(KVCLIDEST_CLIMGR, climgr->threadId());
        for (const kvn::Message& m : ui->close(0))
            ReleaseUi(m);
        climgr->close(0);
    }

    // Builds and starts the link over a scripted device.
    bool Start(kvn::Clock* clock = nullptr, int32_t kind = 3)
    {
        auto dev = std::make_unique<ScriptDevice>();
        device = dev.get();
        link = new CServerCommHandler(kind);
        link->SetDevice(std::move(dev));
        link->SetConnectBinding(&binds, connectBind);
        link->SetServerName("TESTSVR");
        if (clock)
            link->SetThreadClock(clock);
        if (!link->Init() || !link->InitSystem())
            return false;
        return WaitFor([&] { return Saw(climgr_seen, ACP_CLIMGR_INITNOTIFY); });
    }

    static void ReleaseUi(const kvn::Message& m)
    {
        if (m.id == ACP_MESSAGE_LOGNOTIFYEX || CAcpBuf::GetMessageClass(m.id) >= 0x2000) {
            if (m.wParam)
                reinterpret_cast<CAcpBuf*>(m.wParam)->Release(1);
        }
    }

    void Pump()
    {
        climgr->runUntilIdle([&](const kvn::Message& m) {
            Seen s{m.id, m.wParam, m.lParam, 0, {}};
            climgr_seen.push_back(s);
            if (onClimgr && onClimgr(m))
                return;
            if (m.id == ACP_CLIMGR_SHUTNOTIFY) {
                delete reinterpret_cast<CServerCommHandler*>(m.wParam);
                if (reinterpret_cast<CServerCommHandler*>(m.wParam) == link)
                    link = nullptr;
                return;
            }
            if (m_relay)
                CServerCommHandler::RelayLinkReport(m);
        });
        ui->runUntilIdle([&](const kvn::Message& m) {
            Seen s{m.id, m.wParam, m.lParam, 0, {}};
            if (m.id == ACP_MESSAGE_LOGNOTIFYEX) {
                auto* msg = reinterpret_cast<CAcpLogMessageEx*>(m.wParam);
                s.number = msg->GetMessageNumber();
                s.text = msg->GetParameterText();
            }
            else if (CAcpBuf::GetMessageClass(m.id) >= 0x2000 && m.wParam) {
                auto* msg = reinterpret_cast<CAcpBuf*>(m.wParam);
                s.text.assign(reinterpret_cast<const char*>(msg->Image().data()), msg->cbLength);
            }
            ui_seen.push_back(s);
            ReleaseUi(m);
        });
    }

    // Pumps until cond holds; false after 20 s.
    bool WaitFor(const std::function<bool()>& cond)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            Pump();
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static bool Saw(const std::vector<Seen>& seen, uint32_t id)
    {
        for (const Seen& s : seen) {
            if (s.id == id)
                return true;
        }
        return false;
    }
    static const Seen* Catalogue(const std::vector<Seen>& seen, uint32_t number)
    {
        for (const Seen& s : seen) {
            if (s.id == ACP_MESSAGE_LOGNOTIFYEX && s.number == number)
                return &s;
        }
        return nullptr;
    }

    std::shared_ptr<kvn::MessageQueue> ui;
    std::shared_ptr<kvn::MessageQueue> climgr;
    std::vector<Seen> ui_seen;
    std::vector<Seen> climgr_seen;
    std::function<bool(const kvn::Message&)> onClimgr;
    CServerDescriptor server;
    CAcpRequestBindList binds;
    CAcpRequestBind* connectBind = nullptr;
    CServerCommHandler* link = nullptr;
    ScriptDevice* device = nullptr;
    bool m_relay = true;
    bool closeFailed = false;
};

} // namespace clicomtest
