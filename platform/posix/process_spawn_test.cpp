// Starting programs: what the child gets (its standard descriptors, the
// descriptor limit the process began with) and a program that is not there.
#include "platform/descriptor_limit.h"
#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the child wrote to its standard output, once it has ended.
std::string OutputOf(const std::string& script, int& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe";
    kvn::SpawnSetup setup;
    setup.stdOut = fds[1];
    setup.closeOthers = true;
    const pid_t pid = kvn::SpawnProcess("/bin/sh", {"sh", "-c", script}, setup, error);
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return text;
}

TEST(ProcessSpawn, ChildrenGetTheDescriptorLimitTheProcessBeganWith)
{
    rlimit rl;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves no room below it";
    // This process begins with a soft limit under its hard limit.
    rlimit low = rl;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const kvn::DescriptorLimit limit = kvn::RaiseDescriptorLimit();
    EXPECT_EQ(limit.error, 0);
    EXPECT_EQ(limit.before, 256u);
    EXPECT_EQ(limit.soft, rl.rlim_max);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(low.rlim_cur, rl.rlim_max);

    int error = 0;
    EXPECT_EQ(OutputOf("ulimit -Sn; ulimit -Hn", error),
              "256\n" + std::to_string(rl.rlim_max) + "\n");
    EXPECT_EQ(error, 0);
}

TEST(ProcessSpawn, AProgramThatIsNotThereIsReported)
{
    int error = 0;
    EXPECT_EQ(kvn::SpawnProcess("/nonexistent/kvn-program", {"kvn-program"}, {}, error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(kvn::SpawnDetached({"kvn-no-such-program"}, error));
    EXPECT_EQ(error, ENOENT);
}

} // namespace
