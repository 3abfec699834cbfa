// The voice functions in a running kvserver: the server, installed in a base
// tree of its own with the interpreter bridge, runs autoexec.rex on Regina,
// which calls the voice functions on the simulated boards and starts a
// second script; both write their results to files. Three installations:
// the voice library with its board library and engine, none, and a library
// lacking TTSString.
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The 'end=1' line is written last and the bare lineout call then closes the file, so a reader
// that finds "end" has all the other results too.
const char kFirst[] = R"(/* voice functions on the simulated boards */
out = '%RESULTS%/first.txt'
call lineout out, 'speaker=' || KVN_VOICESPEAKER('a', 'b', 'c')
call lineout out, 'find=' || KVN_VOICEFIND()
call lineout out, 'dial=' || KVN_VOICEDIAL('5551234', 2)
call lineout out, 'record=' || KVN_VOICERECORD('msg.vox', 10, 0)
call lineout out, 'tones=' || KVN_VOICEGETTONES(4, '#', 5)
call lineout out, 'tts=' || KVN_TTS_STRING(1, 'disk full', ',,200')
call lineout out, 'beep=' || KVN_VOICEBEEP(2, 12)
call lineout out, 'hangup=' || KVN_VOICEHANGUP()
call KVN_START_PROGRAM 'second.rex'
call lineout out, 'end=1'
call lineout out
exit 0
)";

const char kSecond[] = R"(/* a second script's voice call */
out = '%RESULTS%/second.txt'
call lineout out, 'init=' || KVN_VOICEINIT(2)
call lineout out, 'end=1'
call lineout out
exit 0
)";

// Fills in each placeholder; 9 is the length of "%RESULTS%". The search restarts at the front
// after each replacement, so the results path must not contain the placeholder itself, or the loop
// would not end.
std::string Replace(std::string text, const std::string& results)
{
    for (size_t at = text.find("%RESULTS%"); at != std::string::npos; at = text.find("%RESULTS%"))
        text.replace(at, 9, results);
    return text;
}

// Each test gets a fresh base tree from SetUp, may add a voice library with InstallVoice, then
// calls Start and polls the result files. Libraries must be in place before Start, because
// autoexec.rex runs as the server comes up.
class VoiceServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; the removal clears what
        // an earlier process with the same id may have left.
        m_base = fs::temp_directory_path() / ("kvserver-voice-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\nleak:libregina\n", KVSERVER_PATH);
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
        fs::create_directories(m_base / "results");
    }
    void TearDown() override
    {
        // The server is killed before its tree is removed. Setting KVN_KEEP_TEST_TREE in the
        // environment keeps the tree for a look at its logs and results.
        kvntest::KillProgram(m_pid);
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Whatever library is passed is stored as libkvvoice.so, so a test can put a substitute in its
    // place. copy_file refuses to overwrite, so this can be called only once for a tree.
    void InstallVoice(const fs::path& voiceLibrary)
    {
        fs::copy_file(voiceLibrary, m_base / "bin" / "libkvvoice.so");
        for (const char* library : {"libkvvoicebrd.so", "libkvttssim.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "bin" / library);
    }

    void Start()
    {
        const int collector = mctest::FreePort();
        int client = mctest::FreePort();
        // The collector and client ports must differ, so the second is drawn again while it equals
        // the first.
        while (client == collector)
            client = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", collector, error, client))
            << error;
        // Each of these temporary streams closes at the end of its statement, so the files are
        // complete before the server starts. The voice version 2 set here is the one the first
        // test looks for in the log.
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD abcdef\nREXX_VOICE_VERSION 2\n";
        const std::string results = (m_base / "results").string();
        std::ofstream(m_base / "scripts" / "autoexec.rex") << Replace(kFirst, results);
        std::ofstream(m_base / "scripts" / "second.rex") << Replace(kSecond, results);
        // The line has six digits waiting while the script asks for at most 4, which is why the
        // test expects "1234" from "123456".
        std::ofstream(m_base / "boards.txt") << "board 1 D/41\n"
                                             << "record 1 key 20\n"
                                             << "digits 1 123456\n";
        auto env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("KVN_VOICESIM_FILE=" + (m_base / "boards.txt").string());
        m_pid = kvntest::StartProgram(m_program, m_base / "bin", env, m_base / "stdout");
    }

    // The results a script wrote, once its "end" line is there.
    std::map<std::string, std::string> Results(const char* file)
    {
        // Polls every 50 ms for up to 90 seconds. A file without its "end" line counts as not
        // ready, and a timeout gives an empty map, which the callers test for.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            std::map<std::string, std::string> results = kvntest::ReadResults(m_base / "results" / file);
            if (results.count("end"))
                return results;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // A missing record file gives an empty list, because the stream fails to open and the loop
    // body never runs.
    std::vector<std::string> BoardRecords() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_base / "boards.txt.record");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    // The search moves on by one character after a match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    fs::path m_base;
    fs::path m_program;
    pid_t m_pid = -1;
};

TEST_F(VoiceServerTest, ScriptsDriveTheSimulatedLines)
{
    InstallVoice(fs::path(KVN_PLUGIN_DIR) / "libkvvoice.so");
    Start();
    auto first = Results("first.txt");
    ASSERT_FALSE(first.empty()) << Log();
    EXPECT_EQ(first["speaker"], "-1");
    EXPECT_EQ(first["find"], "-1");
    EXPECT_EQ(first["dial"], "0");
    EXPECT_EQ(first["record"], "0");
    EXPECT_EQ(first["tones"], "1234");
    EXPECT_EQ(first["tts"], "0");
    EXPECT_EQ(first["beep"], "0");
    EXPECT_EQ(first["hangup"], "0");
    auto second = Results("second.txt");
    ASSERT_FALSE(second.empty()) << Log();
    EXPECT_EQ(second["init"], "0");

    const std::vector<std::string> records = BoardRecords();
    // Matches on the start of a record only, so a record may carry more text after the expected
    // part.
    const auto has = [&](const std::string& line) {
        for (const std::string& r : records) {
            if (r.rfind(line, 0) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("dxxxB1C1 dial 5551234 analysis rings=2 intflg=7 pamdspeed=1 pamdqtemp=11"));
    // A relative name is in the configuration folder beside the parameter
    // file, "../config" from the server's working folder.
    EXPECT_TRUE(has("dxxxB1C1 record ../config/msg.vox mode=0x2000 format=1 sampling=48 bits=4 bytes=6000"));
    EXPECT_EQ(fs::file_size(m_base / "config" / "msg.vox"), 6000u);
    EXPECT_TRUE(has("dxxxB1C1 digits 1234"));
    EXPECT_TRUE(has("tts pitch 200"));
    // The script's third argument ',,200' leaves its first two fields empty, so only the pitch
    // takes a value from it; the other numbers are not set by the script.
    EXPECT_TRUE(has("dxxxB1C1 speak string [disk full] volume=8 rate=150 pitch=200 voice=0 context=0"));
    EXPECT_TRUE(has("dxxxB1C1 tone 2250 0 -10 -10 50"));
    EXPECT_TRUE(has("dxxxB1C2 open"));

    // The server is stopped before the log is read, so that lines written up to its exit are
    // counted.
    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
    const std::string log = Log();
    // Bound once; every later voice call only finds it loaded.
    EXPECT_EQ(Count(log, "KvVoice.Dll loaded. Version: 101"), 1u) << log;
    EXPECT_EQ(Count(log, "REXX Voice version in use: 2"), 1u);
    // Seven script calls need the library: dial, record, tones, tts, beep and hangup in the first
    // script and init in the second. One of them loads it, which leaves six.
    EXPECT_GE(Count(log, "KvVoice.dll already loaded"), 6u);
}

TEST_F(VoiceServerTest, WithoutTheLibraryEveryVoiceFunctionAnswersMinus99)
{
    Start();
    auto first = Results("first.txt");
    ASSERT_FALSE(first.empty()) << Log();
    // These two answer -1 with the library as well, so they do not show whether it was bound; the
    // -99 answers below do.
    EXPECT_EQ(first["speaker"], "-1");
    EXPECT_EQ(first["find"], "-1");
    for (const char* name : {"dial", "record", "tones", "tts", "beep", "hangup"})
        EXPECT_EQ(first[name], "-99") << name;
    // Should the second script never finish, the empty map yields an empty string here and the
    // comparison fails.
    EXPECT_EQ(Results("second.txt")["init"], "-99");
    EXPECT_TRUE(BoardRecords().empty());
    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
    EXPECT_NE(Log().find("Voice DLL load failed. Voice functions not available"), std::string::npos);
}

TEST_F(VoiceServerTest, ALibraryLackingTTSStringIsNotBound)
{
    // The substitute sits beside the real board library and engine, so the missing function is
    // what sets this installation apart from the first test's. The answers must equal those with
    // no library.
    InstallVoice(KVN_VOICE_STUB);
    Start();
    auto first = Results("first.txt");
    ASSERT_FALSE(first.empty()) << Log();
    EXPECT_EQ(first["speaker"], "-1");
    for (const char* name : {"dial", "record", "tones", "tts", "beep", "hangup"})
        EXPECT_EQ(first[name], "-99") << name;
    EXPECT_EQ(Results("second.txt")["init"], "-99");
    kvntest::StopProgram(m_pid, std::chrono::seconds(60));
}

} // namespace
