// The manager's command line, the event types of an event level and the
// folder where the service's server listens.
#include "svcmgr/svc_mgr_settings.h"
#include "svrsvc/kvn_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <unistd.h>

using namespace kvn;
using namespace kvn::svcmgr;

// The cases with both S and P, in either order, pin down that the later switch clears the earlier
// one's flag while batch stays set.
TEST(SvcMgrCommandLineTest, SwitchesByFirstLetterTheLastOfStartAndStopWins)
{
    const struct {
        std::vector<const char*> args;
        bool batch, start, stop;
    } cases[] = {
        {{}, false, false, false},
        {{"-S"}, true, true, false},
        {{"/p"}, true, false, true},
        {{"-B"}, true, false, false},
        {{"-S", "-P"}, true, false, true},
        {{"-P", "/start"}, true, true, false},
        {{"-b", "-s"}, true, true, false},
        {{"S", "P"}, false, false, false},       // not switches
        {{"-x", "-Stop", "junk"}, true, true, false}, // only the first letter counts
        {{"-"}, false, false, false},
    };
    for (const auto& c : cases) {
        // Parse skips the first argument as the program's name, so without this entry a case's
        // first switch would be lost.
        std::vector<const char*> argv = {"kvsvcmgr"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        CKvnSvcMgrCommandLine line;
        line.Parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.m_bBatch, c.batch);
        EXPECT_EQ(line.m_bStartService, c.start);
        EXPECT_EQ(line.m_bStopService, c.stop);
    }
}

TEST(SvcMgrSettingsTest, TypesSupportedOfEachEventLevel)
{
    // Levels 6 and 7 lie past the end of the table and, like the largest 32-bit value below, must
    // give 0 instead of a read beyond it.
    const uint32_t expected[] = {0, 1, 3, 7, 15, 31, 0, 0};
    for (uint32_t level = 0; level < 8; ++level)
        EXPECT_EQ(TypesSupportedOf(level), expected[level]) << level;
    EXPECT_EQ(TypesSupportedOf(0xFFFFFFFFu), 0u);
}

TEST(SvcMgrSettingsTest, ServersPipeFolderFromTheServicesEnvironmentElseTheBaseFolder)
{
    // The process id in the name keeps test runs at the same time out of each other's folders;
    // leftovers under that name are removed before use.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("svcmgr-pipes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    KeyStore keys((root / "keys").string(), (root / "user").string());
    EXPECT_EQ(ServicePipeFolder(keys, "/opt/kvn"), "/opt/kvn/pipes");
    EXPECT_EQ(ServicePipeFolder(keys, "/opt/kvn/"), "/opt/kvn/pipes");
    // The key now exists but names no pipe folder, so the base folder still decides.
    ASSERT_TRUE(keys.SetString(KeyRoot::Machine, svc::kServiceKey, "Environment", "XDG_RUNTIME_DIR=/run/x\n"));
    EXPECT_EQ(ServicePipeFolder(keys, "/opt/kvn"), "/opt/kvn/pipes");
    // The wanted line stands between others, ends in CR LF and has a blank in its path: only the
    // CR may be stripped.
    ASSERT_TRUE(keys.SetString(KeyRoot::Machine, svc::kServiceKey, "Environment",
                               "A=1\r\nKVN_PIPE_DIR=/srv/kvn pipes\r\nB=2\r\n"));
    EXPECT_EQ(ServicePipeFolder(keys, "/opt/kvn"), "/srv/kvn pipes");

    // Opening keys: found, missing.
    EXPECT_EQ(OpenKey(keys, svc::kServiceKey), KEY_OK);
    // The writes above created the service key only.
    EXPECT_EQ(OpenKey(keys, svc::kParametersKey), KEY_NOT_FOUND);
    std::filesystem::remove_all(root);
}
