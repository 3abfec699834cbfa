// The application's pure rules: version number, slow-stop time, headless.
#include "server/ui/kvn_server_app.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "server/ui/app_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// All four numbers go into one integer: "2, 1, 0, 121" gives (2 * 10000 + 1 * 100 + 0) * 1000 +
// 121 = 20100121. Blanks after the commas are optional, and a fifth number is refused just like a
// missing one.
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
        // The number is compared on success only, so the test sets no rule for what a refused text
        // leaves in version.
        if (c.ok) {
            EXPECT_EQ(version, c.version);
        }
    }
}

// Three sessions give 30000 + 3 * 8000 = 54000 ms; a negative count is treated as none.
TEST(ServerAppTest, SlowShutdownTimeGrowsWithSessions)
{
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(0), 30000u);
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(3), 54000u);
    EXPECT_EQ(CKvnServerApp::SlowShutdownTime(-1), 30000u);
}

TEST(ServerAppTest, OffscreenWithoutDisplayOrAsService)
{
    const char* display = std::getenv("DISPLAY");
    // Copied because the calls below change the environment, after which the pointer from getenv
    // may no longer be valid.
    const std::string saved = display ? display : "";
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_TRUE(CKvnServerApp::NeedsOffscreen(false));
    ::setenv("DISPLAY", ":0", 1);
    EXPECT_FALSE(CKvnServerApp::NeedsOffscreen(false));
    // Service mode wins even though DISPLAY is set at this point.
    EXPECT_TRUE(CKvnServerApp::NeedsOffscreen(true));
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    EXPECT_FALSE(CKvnServerApp::IsRunningAsService());
}


// Both forms of a log notice reach the panel with their text, and the
// routing's message object is given back (LeakSanitizer sees it otherwise).
TEST(ServerAppTest, LogNoticeIsReadFromEitherFormAndFreed)
{
    const std::string text = "\\kvsvrprf.txt";
    // The number takes 4 bytes at offset 24 and the text starts at 28. With 13 characters and the
    // closing zero the buffer is 28 + 13 + 1 = 42 bytes, the zero at offset 41.
    CAcpBuf* buffer = CAcpBuf::CreateByMessageId(ACP_MESSAGE_LOGNOTIFYEX, static_cast<uint32_t>(28 + text.size() + 1),
                                                 0x0FFF, static_cast<uint32_t>(text.size() + 1), nullptr, 1);
    ASSERT_NE(buffer, nullptr);
    buffer->SetU32(24, 1202);
    buffer->SetBytes(28, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    buffer->SetU8(28 + text.size(), 0);

    const auto fromBuffer = TakeAppLogNotice(reinterpret_cast<uintptr_t>(buffer), 0);
    ASSERT_NE(fromBuffer, nullptr);
    EXPECT_EQ(fromBuffer->number, 1202u);
    EXPECT_EQ(fromBuffer->hAcp, 0x0FFFu);
    EXPECT_EQ(fromBuffer->parameter, text);

    // Handed over to TakeAppLogNotice, so the test must not delete it.
    auto* own = new CAppLogMessage{601, 0, "bob"};
    const auto fromRecord = TakeAppLogNotice(0, reinterpret_cast<intptr_t>(own));
    ASSERT_NE(fromRecord, nullptr);
    EXPECT_EQ(fromRecord->parameter, "bob");

    // With neither form given there is no notice, and the result is null.
    EXPECT_EQ(TakeAppLogNotice(0, 0), nullptr);
}

} // namespace
