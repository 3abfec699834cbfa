// KvLogRd -? as an operator types it in a shell without a display: the
// usage on standard output and exit 0, no window and no platform error.
// The program runs under a hang guard: a process that does not end within
// its limit is killed and the test fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

ProgramRun RunGuarded(const std::string& arguments)
{
    // timeout ends a hung program (status 124) and kills it after 5 s more.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout -k 5 60 '" KVLOGRD_PATH
                                "' " + arguments + " 2>/dev/null";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

} // namespace

TEST(KvLogRdProgramTest, UsageWithoutADisplay)
{
    // Quoted: the shell would take a bare -? as a pattern of file names.
    const ProgramRun run = RunGuarded("'-?'");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_NE(WEXITSTATUS(run.status), 124) << "hung";
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_NE(run.out.find("KvLogRd [-?]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("<base>/logs/kvserver.log"), std::string::npos) << run.out;
}
