// The start and end of a program with a window: its runtime folder, and
// Qt's shared worker threads gone,
// not only idle or finished, once EndQtWorkerThreads returns.
#include "basui/ui/app_instance.h"
#include "platform/process_threads.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

namespace {

// The start's runtime folder: a missing or wrong XDG_RUNTIME_DIR becomes a
// folder of the user's own, mode 0700; a folder the variable names is kept.
TEST(EnsureRuntimeFolder, GivesQtAFolderOfTheUsersOwnAndKeepsAGivenOne)
{
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = was ? was : "";
    for (const char* value : {static_cast<const char*>(nullptr), "", "/nonexistent/kvn-run"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value)
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        const std::string folder = kvn::EnsureRuntimeFolder();
        ASSERT_FALSE(folder.empty());
        ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
        EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), folder);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    char own[] = "/tmp/kvn-run-XXXXXX";
    ASSERT_NE(::mkdtemp(own), nullptr);
    ::setenv("XDG_RUNTIME_DIR", own, 1);
    EXPECT_EQ(kvn::EnsureRuntimeFolder(), own);
    EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), own);
    ::rmdir(own);
    if (was)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
