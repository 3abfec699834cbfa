// The application's pure rules: version number, slow-stop time, headless.
#include "server/ui/kvn_server_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ServerAppTest, ProductVersionNeedsFourNumbers)
{
    const struct {
        const char* text;
        bool ok;
        int version;
    } cases[] = {
        {"2, 1, 0, 121", true, 20100121},
        {"1,0,0,121", true, 10000121},
        {"2, 1, 0", false, 0},
        {"2, 1, 0, 1, 5", false, 0},
        {"2, x, 0, 1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int version = 0;
        EXPECT_EQ(CKvnServerApp::ParseProductVersion(c.text, version), c.ok);
        if (c.ok) {
            EXPECT_EQ(version, c.version);
        }
    }
}

TEST(ServerAppTest, SlowShutdownTimeGrowsWithSessions)
{
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(0), 30000u);
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(3), 54000u);
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(-1), 30000u);
}

TEST(ServerAppTest, OffscreenWithoutDisplayOrAsService)
{
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_TRUE(CKvnServerApp::NeedsOffscreen(false));
    ::setenv("DISPLAY", ":0", 1);
    EXPECT_FALSE(CKvnServerApp::NeedsOffscreen(false));
    EXPECT_TRUE(CKvnServerApp::NeedsOffscreen(true));
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    EXPECT_FALSE(CKvnServerApp::IsRunningAsService());
}

} // namespace
