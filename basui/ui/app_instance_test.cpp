// The end of a program with a window: Qt's shared worker threads are gone,
// not only idle or finished, once EndQtWorkerThreads returns.
#include "basui/ui/app_instance.h"
#include "platform/process_threads.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

int PooledThreads()
{
    return kvn::ThreadsNamed(kvn::kQtPooledThreadName);
}

// Held by a worker thread: its end, after the pool has heard the worker
// finish, takes a while, as a thread's last clean-up can.
struct SlowThreadEnd {
    bool used = false;
    ~SlowThreadEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};
thread_local SlowThreadEnd t_slowEnd;

TEST(EndQtWorkerThreads, BusyAndIdleWorkersHaveEndedOnReturn)
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    std::atomic<int> done{0};
    // Some workers finish at once and sit idle, the rest are still busy;
    // each thread ends slowly.
    for (int i = 0; i < 4; ++i)
        pool.start([&done, i] {
            t_slowEnd.used = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 50 : 0));
            ++done;
        });
    while (done.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(PooledThreads(), 0);

    kvn::EndQtWorkerThreads();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(PooledThreads(), 0);
}

} // namespace
