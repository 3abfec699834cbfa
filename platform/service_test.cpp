// Service-mode test, single-instance lock and version block.
#include "platform/service_control.h"
#include "platform/key_store.h"
#include "platform/single_instance.h"
#include "platform/version_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>

namespace {

TEST(ServiceControlTest, ActiveStatesAreEveryStateAboveStopped)
{
    using S = kvn::ServiceState;
    // No state at all counts as inactive, like Stopped; the pending and paused states count as
    // active.
    const struct {
        std::optional<S> state;
        bool active;
    } cases[] = {
        {std::nullopt, false}, {S::Stopped, false},        {S::StartPending, true}, {S::StopPending, true},
        {S::Running, true},    {S::ContinuePending, true}, {S::PausePending, true}, {S::Paused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state ? static_cast<int>(*c.state) : 0);
        EXPECT_EQ(kvn::IsServiceActiveState(c.state), c.active);
    }
}

TEST(ServiceControlTest, ServiceNotInstalledIsNoServiceMode)
{
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    const auto dir = std::filesystem::temp_directory_path() / ("kvn-scm-" + std::to_string(::getpid()));
    kvn::KeyStore store((dir / "keys").string(), (dir / "user").string());
    auto control = kvn::CreateServiceControl(store);
    EXPECT_FALSE(control->QueryState("KVN_Primary").has_value());
    // The empty state from the query goes straight into the check, which takes it as inactive, as
    // in the first row of the table above.
    EXPECT_FALSE(kvn::IsServiceActiveState(control->QueryState("KVN_Primary")));
    std::filesystem::remove_all(dir);
}

// Two lock objects in one process can stand in for two programs, because flock belongs to the open
// file and each acquire opens the path anew.
TEST(SingleInstanceLockTest, SecondHolderIsRefusedUntilTheFirstReleases)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kvn-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "KvnServerClass.lock").string();
    int error = 0;
    kvn::SingleInstanceLock first;
    kvn::SingleInstanceLock second;
    ASSERT_EQ(first.acquire(path, error), kvn::SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(second.acquire(path, error), kvn::SingleInstanceLock::Result::HeldElsewhere);
    first.release();
    EXPECT_EQ(second.acquire(path, error), kvn::SingleInstanceLock::Result::Acquired);
    // The folder "missing" is never made, so the lock file cannot be created: this gives Failed
    // with an errno, not HeldElsewhere.
    EXPECT_EQ(first.acquire((dir / "missing" / "x.lock").string(), error), kvn::SingleInstanceLock::Result::Failed);
    EXPECT_NE(error, 0);
    // The second lock is still held here; Linux lets an open file be removed, and the destructor
    // closes it afterwards.
    std::filesystem::remove_all(dir);
}

// The folder is the caller's: made when missing; a file in its place fails.
TEST(SingleInstanceLockTest, PathsInTheFolderGivenWhichIsMadeWhenMissing)
{
    const auto base = std::filesystem::temp_directory_path() / ("kvn-single-" + std::to_string(::getpid()));
    // A folder left by an earlier run with the same process id would hide whether the call makes
    // it.
    std::filesystem::remove_all(base);
    int error = 0;
    const auto files = kvn::SingleInstancePaths((base / "pipes").string(), "KvnServerClass", error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(files.lock, (base / "pipes" / "KvnServerClass.lock").string());
    EXPECT_EQ(files.socket, (base / "pipes" / "KvnServerClass").string());
    EXPECT_TRUE(std::filesystem::is_directory(base / "pipes"));
    kvn::SingleInstanceLock first, second;
    EXPECT_EQ(first.acquire(files.lock, error), kvn::SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(second.acquire(files.lock, error), kvn::SingleInstanceLock::Result::HeldElsewhere);
    // The temporary stream closes at the end of this statement, so a regular file stands where the
    // next call wants its folder.
    std::ofstream(base / "file") << "x";
    EXPECT_TRUE(kvn::SingleInstancePaths((base / "file").string(), "KvnServerClass", error).lock.empty());
    EXPECT_NE(error, 0);
    std::filesystem::remove_all(base);
}

TEST(SingleInstanceLockTest, RuntimeDirectoryFollowsXdgWhenItIsAFolder)
{
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    const auto dir = std::filesystem::temp_directory_path().string();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(kvn::RuntimeDirectory(), dir);
    ::setenv("XDG_RUNTIME_DIR", "/no/such/folder", 1);
    EXPECT_EQ(kvn::RuntimeDirectory(), "/tmp/kvn-" + std::to_string(::getuid()));
    // Only whether the pointer was null matters here: a variable that was unset is removed again,
    // not left set to an empty text.
    if (old)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(VersionBlockTest, HoldsFourPartProductVersionAndTheOtherTexts)
{
    const auto product = kvn::QueryVersionValue("StringFileInfo\\040904b0\\ProductVersion");
    // Stops the test here when there is no value, since the next line dereferences it.
    ASSERT_TRUE(product);
    // Three commas separate four parts, as in "1,2,3,4".
    EXPECT_EQ(std::count(product->begin(), product->end(), ','), 3);
    EXPECT_TRUE(kvn::QueryVersionValue("StringFileInfo\\040904b0\\FileVersion"));
    EXPECT_TRUE(kvn::QueryVersionValue("StringFileInfo\\040904b0\\LegalCopyright"));
    EXPECT_FALSE(kvn::QueryVersionValue("StringFileInfo\\040904b0\\Nothing"));
    EXPECT_STRNE(kvn::VersionBuildDate(), "");
}

} // namespace

#include "platform/signal_pipe.h"

#include <csignal>

namespace {

TEST(SignalPipeTest, RaisedSignalArrivesAsByteOnThePipe)
{
    // Must succeed before the raise below: without a handler, SIGUSR2 would end the whole test
    // program.
    ASSERT_TRUE(kvn::SignalPipe::Install({SIGUSR2}));
    EXPECT_GE(kvn::SignalPipe::ReadFd(), 0);
    EXPECT_EQ(kvn::SignalPipe::Take(), 0);
    ::raise(SIGUSR2);
    // In the raising thread, raise returns only after the handler has run, so the byte is already
    // in the pipe and no wait is needed.
    EXPECT_EQ(kvn::SignalPipe::Take(), SIGUSR2);
    // One raise leaves one byte, and the Take above consumed it.
    EXPECT_EQ(kvn::SignalPipe::Take(), 0);
    kvn::SignalPipe::Uninstall();
    EXPECT_EQ(kvn::SignalPipe::ReadFd(), -1);
}

} // namespace
