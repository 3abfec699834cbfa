#pragma once
// Helpers shared by the device tests: a captured trace log, a private pipe
// folder, and a thread that runs one blocking device call.
#include "device/device.h"
#include "log/log_file.h"
#include "log/trace.h"
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace devtest {

// Sends every trace line of the test to a file of its own.
class LogCapture {
public:
    LogCapture()
    {
        char name[] = "/tmp/kvn_device_log_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        m_path = name;
        m_log.Open(m_path, false);
        m_log.SetEnabled(true);
        m_log.SetTrace(true);
        m_log.SetMask(TRACE_MASK_ALL);
        m_log.SetThreshold(LOG_STATE);
        s_pLogFile = &m_log;
    }
    ~LogCapture()
    {
        s_pLogFile = nullptr;
        m_log.Close();
        ::unlink(m_path.c_str());
    }
    std::string Text()
    {
        std::lock_guard<std::recursive_mutex> lock(m_log.m_lock);
        if (m_log.m_pFile)
            std::fflush(m_log.m_pFile);
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& text) { return Text().find(text) != std::string::npos; }

private:
    CLogFile m_log{LOGKIND_SERVER};
    std::string m_path;
};

// A folder of socket files for one test, reachable by every local user.
class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/kvn_pipes_XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
        ::chmod(m_path.c_str(), 0755);
    }
    ~TempFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Runs call on a thread of its own; Started() is true once the thread is
// about to make the call, Done() once it has returned.
class BlockingCall {
public:
    explicit BlockingCall(std::function<void()> call)
        : m_thread([this, call = std::move(call)] {
            m_started.store(true);
            call();
            m_done.store(true);
        })
    {
    }
    ~BlockingCall()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits (up to 5 s) until the thread is about to block.
    bool WaitStarted()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_started.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        return m_started.load();
    }
    bool Done() const { return m_done.load(); }
    // Joins and returns the time the join took.
    std::chrono::milliseconds Join()
    {
        const auto start = std::chrono::steady_clock::now();
        m_thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Runs call, a device call that blocks, on a thread of its own; cancels the
// device once the thread is about to block and checks that the call comes
// back within 100 ms. Returns what the call returned.
inline bool CancelWhileBlocked(CDevice& device, const std::function<bool()>& call)
{
    bool result = true;
    BlockingCall blocked([&] { result = call(); });
    EXPECT_TRUE(blocked.WaitStarted());
    EXPECT_TRUE(device.CancelBlocking());
    EXPECT_LT(blocked.Join(), std::chrono::milliseconds(100));
    return result;
}

// Runs call, a device call that must not wait, on a thread of its own and
// waits up to 5 s for it to return; when it has not, fails and cancels the
// device so that the thread ends.
inline void ExpectNoWait(CDevice& device, const std::function<void()>& call)
{
    BlockingCall running(call);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!running.Done() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!running.Done()) {
        ADD_FAILURE() << "the call waited";
        device.CancelBlocking();
    }
    running.Join();
}

// Writes blocks of blockSize through device.TryWrite until it would block;
// the bytes the device took, each write at most maxWrite.
template <class Device>
size_t FillUntilWouldBlock(Device& device, size_t blockSize, size_t maxWrite)
{
    const std::string block(blockSize, 'x');
    size_t sent = 0;
    for (;;) {
        const DeviceIoResult r = device.TryWrite(block.data(), block.size());
        if (r.status == DeviceIo::WouldBlock)
            return sent;
        EXPECT_EQ(r.status, DeviceIo::Done);
        EXPECT_LE(r.bytes, maxWrite);
        sent += r.bytes;
        if (r.status != DeviceIo::Done || sent > (256u << 20)) {
            ADD_FAILURE() << "the connection never filled";
            return sent;
        }
    }
}

// Waits on poller (10 s in all) until the descriptor added with token is
// reported with one of the events in mask, doing between waits what step
// does (a peer that drains, say). The events reported; 0 when the time ran
// out.
inline uint32_t PollFor(kvn::Poller& poller, uint64_t token, uint32_t mask,
                        const std::function<void()>& step = nullptr)
{
    struct Seen final : kvn::PollHandler {
        uint64_t token = 0;
        uint32_t events = 0;
        void Ready(uint64_t t, uint32_t e) override
        {
            if (t == token)
                events |= e;
        }
        void TimerDue(uint64_t) override {}
    } seen;
    seen.token = token;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((seen.events & mask) == 0 && std::chrono::steady_clock::now() < limit) {
        seen.events = 0;
        if (step)
            step();
        EXPECT_EQ(poller.Wait(seen, std::chrono::milliseconds(50)), 0);
    }
    return (seen.events & mask) != 0 ? seen.events : 0;
}

} // namespace devtest
