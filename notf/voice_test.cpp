// The voice binding: a library lacking an entry is not bound and none of its
// entries is called; the real library is bound on the next try, handed the
// log and profile objects, and later loads only log that it is loaded.
#include "notf/voice.h"

#include "basui/test_support.h"
#include "voice/kvvoice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(VoiceBinding, ALibraryLackingAnEntryIsNotBoundAndTheNextTryLoadsTheRealOne)
{
    const fs::path dir = fs::temp_directory_path() / ("kvvoice-bind-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path calls = dir / "stub.calls";
    ::setenv("KVN_VOICE_STUB_CALLS", calls.c_str(), 1);
    ::setenv("KVN_VOICESIM_FILE", (dir / "boards.txt").c_str(), 1);
    kvn_test::LogCapture log;

    CVoice voice;
    CVoice::SetLibraryFolder(KVN_VOICE_STUB_DIR);
    EXPECT_FALSE(voice.LoadVoice());
    EXPECT_FALSE(voice.LoadVoice());
    EXPECT_FALSE(voice.IsLoaded());
    EXPECT_FALSE(fs::exists(calls)) << "an entry of the unbound library was called";

    CVoice::SetLibraryFolder("/nonexistent");
    EXPECT_FALSE(voice.LoadVoice());
    EXPECT_EQ(log.Count("KvVoice.dll load failed. LastError: 126"), 1u);

    CVoice::SetLibraryFolder(KVN_VOICE_DIR);
    ASSERT_TRUE(voice.LoadVoice()) << log.Text();
    EXPECT_TRUE(voice.IsLoaded());
    // The library writes to the server's log from now on.
    EXPECT_EQ(log.Count("KvVoice.Dll loaded. Version: 101"), 1u);
    EXPECT_EQ(log.Count("REXX Voice version in use: 1"), 1u);
    EXPECT_EQ(log.Count("already loaded"), 0u);
    EXPECT_TRUE(voice.LoadVoice());
    EXPECT_TRUE(voice.LoadVoice());
    EXPECT_EQ(log.Count("KvVoice.dll already loaded"), 2u);
    EXPECT_EQ(log.Count("KvVoice.Dll loaded. Version"), 1u);

    // The members forward: no board driver yet, then one.
    EXPECT_EQ(voice.KvnVoiceInit(1), KVVOICE_ERR_NODRIVER);
    EXPECT_EQ(voice.KvnVoiceHangup(1), 0);
    EXPECT_EQ(voice.KvnTTSString(1, "hi", nullptr), KVVOICE_ERR_NOTTS);
    std::ofstream(dir / "boards.txt") << "board 1 D/41\n";
    EXPECT_EQ(voice.KvnVoiceInit(33), KVVOICE_ERR_LINE);
    EXPECT_EQ(voice.KvnVoiceDial(1, "5551234", 0), 0);
    EXPECT_EQ(voice.KvnVoiceHangup(1), 0);
    EXPECT_EQ(log.Count("Ln[1] Ch[dxxxB1C1] - Generating touch tones"), 1u);

    CVoice::SetLibraryFolder("");
    ::unsetenv("KVN_VOICE_STUB_CALLS");
    ::unsetenv("KVN_VOICESIM_FILE");
    fs::remove_all(dir);
    // The library keeps the log object for the process: it is not used
    // again after the capture ends.
}

} // namespace
