// The voice library over the simulated boards and speech engine: each case
// writes the boards' definition with its lines' scripts and reads back what
// the boards and the engine were asked in the record file.
#include "voice/kvvoice.h"

#include "sim/voice/voice_board.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace v = kvn::voice;

namespace {

// Calls the library in-process and checks both the result code and the lines the simulator writes
// to its record file. The fixture gives the process its own folder, resets the library and points
// its files, engine, sleep and profile at test versions. A case then writes a definition with
// Define, which also drops old records, runs operations and compares Records. Library state is
// process-wide, so a case that needs the set-up to run again, as after a change of the parameter
// file, must call ResetForTest itself.
std::atomic<int> g_sleeps{0};

// Replaces the real pause: the longest flush has 90 pauses of 333 ms, about 30 seconds, and only
// their number matters here.
void CountSleep(int ms)
{
    EXPECT_EQ(ms, 333);
    ++g_sleeps;
}

// Cases change version between two calls without a reset and expect the next operation to follow
// it.
class TestProfile final : public IVoiceProfile {
public:
    int RexxVoiceVersion() override { return version; }
    int version = 2;
};

class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_dir = fs::temp_directory_path() / ("kvvoice-test-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "config");
        // Only the path is set here. The file appears with Define, and until then the board driver
        // counts as missing.
        m_definition = m_dir / "boards.txt";
        ::setenv("KVN_VOICESIM_FILE", m_definition.c_str(), 1);
        v::ResetForTest();
        v::SetConfigFolder((m_dir / "config").string());
        v::SetEngineLibraryPath(KVN_TTS_ENGINE);
        v::SetSleep(CountSleep);
        v::VoiceSetProfile(&m_profile);
        g_sleeps = 0;
    }
    void TearDown() override
    {
        // Lines are freed while the definition and the profile still exist; the folder goes last.
        v::ResetForTest();
        // m_profile dies with the fixture, so the library must not keep its address.
        v::VoiceSetProfile(nullptr);
        v::SetSleep(nullptr);
        ::unsetenv("KVN_VOICESIM_FILE");
        fs::remove_all(m_dir);
    }

    // Two boards (lines 1-8) and the scripts given; every definition
    // restarts the lines' scripts.
    void Define(const std::string& scripts, const std::string& boards = "board 1 D/41\nboard 2 D/20\n")
    {
        // The running number makes the text differ from the previous definition even when boards
        // and scripts are the same. The stream is a temporary, so the file is written and closed
        // when the statement ends.
        std::ofstream(m_definition) << "# definition " << ++m_definitions << "\n" << boards << scripts;
        // Records now covers only what follows. Lines opened earlier stay open, so a later case
        // may show no "open" record.
        fs::remove(m_definition.string() + ".record");
    }
    void ForgetRecords() { fs::remove(m_definition.string() + ".record"); }

    // A missing record file reads as no lines, which the checks for an empty record rely on.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_definition.string() + ".record");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The records that start with the prefix.
    std::vector<std::string> Records(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : Records()) {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        }
        return out;
    }

    fs::path m_dir;
    fs::path m_definition;
    TestProfile m_profile;
    int m_definitions = 0;
};

using Operation = std::function<int32_t(int32_t line)>;

// The operations that answer -13 without a driver. Hang-up (0) and the text calls (-77) answer
// differently and are left out; the line range case adds them.
std::vector<std::pair<const char*, Operation>> AllOperations()
{
    return {
        {"init", [](int32_t l) { return v::VoiceInit(l); }},
        {"dial", [](int32_t l) { return v::VoiceDial(l, "5551234", 2); }},
        {"answer", [](int32_t l) { return v::VoiceAnswer(l, 10, 1); }},
        {"beep", [](int32_t l) { return v::VoiceBeep(l, 1, 3); }},
        {"record", [](int32_t l) { return v::VoiceRecord(l, "x.vox", 1, 0, "adpcm24"); }},
        {"speak", [](int32_t l) { return v::VoiceSpeak(l, "x.vox", 0, "adpcm24"); }},
        {"gettones", [](int32_t l) {
             // Eight bytes are enough: four digits and the terminator need five.
             char out[8];
             return v::VoiceGetTones(l, 4, "#", 1, out);
         }},
    };
}

// A failed driver check is not remembered: once the definition exists, VoiceInit succeeds in the
// same process, without a reset.
TEST_F(VoiceTest, WithoutTheBoardDriverEveryOperationFailsUntilItAppears)
{
    // No definition file: no board driver.
    for (const auto& [name, op] : AllOperations()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(1), KVVOICE_ERR_NODRIVER);
    }
    EXPECT_EQ(v::VoiceHangup(1), 0); // never opened
    EXPECT_EQ(v::TTSString(1, "hello", nullptr), KVVOICE_ERR_NOTTS);
    EXPECT_EQ(v::TTSFile(1, "hello.txt", nullptr), KVVOICE_ERR_NOTTS);

    // The check is made again at the next call.
    Define("");
    EXPECT_EQ(v::VoiceInit(1), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"dxxxB1C1 open"});
}

TEST_F(VoiceTest, LinesOutsideOneToThirtyTwoAreRefusedByEveryOperation)
{
    Define("");
    auto operations = AllOperations();
    operations.push_back({"hangup", [](int32_t l) { return v::VoiceHangup(l); }});
    operations.push_back({"ttsstring", [](int32_t l) { return v::TTSString(l, "hi", nullptr); }});
    operations.push_back({"ttsfile", [](int32_t l) { return v::TTSFile(l, "hi.txt", nullptr); }});
    // 0 and 33 are the neighbours of the valid range 1 to 32.
    for (const int32_t line : {0, 33, -1}) {
        for (const auto& [name, op] : operations) {
            SCOPED_TRACE(std::string(name) + " line " + std::to_string(line));
            EXPECT_EQ(op(line), KVVOICE_ERR_LINE);
        }
    }
    // The refusal comes before the board is asked for anything.
    EXPECT_TRUE(Records().empty());
}

TEST_F(VoiceTest, LinesOpenTheirChannelOnceAndHangUpFreesThem)
{
    Define("fail 2 hook\n", "board 1 D/41\nboard 8 D/40\n");
    EXPECT_EQ(v::VoiceInit(32), 0);
    EXPECT_EQ(v::VoiceInit(5), KVVOICE_ERR_OPEN); // board 2 is not there
    EXPECT_EQ(v::VoiceInit(1), 0);
    // Zero beeps succeed, play nothing and use the channel already open, so the list below has
    // neither a tone nor a second open.
    EXPECT_EQ(v::VoiceBeep(1, 0, 0), 0);
    EXPECT_EQ(v::VoiceHangup(1), 0);
    // Hanging up a line that is already free answers 0 and leaves no record.
    EXPECT_EQ(v::VoiceHangup(1), 0);
    EXPECT_EQ(v::VoiceInit(1), 0);
    // A hang-up that cannot put the line on hook still frees it.
    EXPECT_EQ(v::VoiceInit(2), 0);
    // The error is reported, yet the channel is closed: the next VoiceInit has to open it again.
    EXPECT_EQ(v::VoiceHangup(2), KVVOICE_ERR_HOOK);
    EXPECT_EQ(v::VoiceInit(2), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"dxxxB8C4 open", "dxxxB1C1 open", "dxxxB1C1 onhook",
                                                   "dxxxB1C1 close", "dxxxB1C1 open", "dxxxB1C2 open",
                                                   "dxxxB1C2 close", "dxxxB1C2 open"}));
}

TEST_F(VoiceTest, AnalysedDialResults)
{
    // "99" is no known outcome and gives -1. The connect types here all give 0; type 4, the
    // answering machine, has its own case below.
    const struct {
        const char* outcome;
        int32_t result;
    } cases[] = {
        {"busy", -2},        {"noanswer", -5},   {"noringback", -7}, {"intercept", -4}, {"interrupted", -10},
        {"nodialtone", -12}, {"fax", -11},       {"caerror", -9},    {"error", -6},     {"connect:3", 0},
        {"connect:1", 0},    {"connect:9", 0},   {"99", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        Define(std::string("dial 1 ") + c.outcome + "\n");
        EXPECT_EQ(v::VoiceDial(1, "5551234", 2), c.result);
        // Filtered by "dial" because only the first round opens the channel.
        const auto dials = Records("dxxxB1C1 dial");
        ASSERT_EQ(dials.size(), 1u);
        // The defaults in terms of the parameter table: 7 is DX_PAMDENABLE, 1 is PAMD_FULL and 11
        // is PAMD_QUAL1TMP.
        EXPECT_EQ(dials[0], "dxxxB1C1 dial 5551234 analysis rings=2 intflg=7 pamdspeed=1 pamdqtemp=11");
    }
}

TEST_F(VoiceTest, DialWithoutRingsSendsTheDigitsWithoutAnalysis)
{
    Define("dial 1 busy\n");
    // Zero rings turn analysis off, so the scripted busy goes unnoticed and the call answers 0.
    EXPECT_EQ(v::VoiceDial(1, "5551234", 0), 0);
    // The line goes on hook and off again before the digits, so dialling starts from a fresh line.
    EXPECT_EQ(Records(), (std::vector<std::string>{"dxxxB1C1 open", "dxxxB1C1 onhook", "dxxxB1C1 offhook",
                                                   "dxxxB1C1 dial 5551234 plain"}));
    Define("fail 1 dial\n");
    EXPECT_EQ(v::VoiceDial(1, "5551234", 0), -6);
    Define("fail 1 hook\n");
    // The hook fails before any digit is sent, so plain and analysed dialling give the same error.
    EXPECT_EQ(v::VoiceDial(1, "5551234", 0), KVVOICE_ERR_HOOK);
    EXPECT_EQ(v::VoiceDial(1, "5551234", 3), KVVOICE_ERR_HOOK);
}

TEST_F(VoiceTest, PamdSpeedFollowsVersionAndRingsUnlessTheParameterFileSetsIt)
{
    Define("");
    // At four rings the current version dials with speed 1 (PAMD_FULL) and the first version with
    // speed 2 (PAMD_QUICK).
    EXPECT_EQ(v::VoiceDial(1, "1", 4), 0);
    m_profile.version = 1;
    EXPECT_EQ(v::VoiceDial(1, "2", 4), 0);
    const auto dials = Records("dxxxB1C1 dial");
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_NE(dials[0].find("rings=4 intflg=7 pamdspeed=1 "), std::string::npos) << dials[0];
    EXPECT_NE(dials[1].find("rings=4 intflg=7 pamdspeed=2 "), std::string::npos) << dials[1];

    // The parameter file is read once per process, so the new file needs a reset. The
    // configuration folder survives the reset.
    v::ResetForTest();
    std::ofstream(m_dir / "config" / "KvVoice.ini") << "PAMDSpeed = PAMD_ACCU\n";
    m_profile.version = 2;
    Define("");
    EXPECT_EQ(v::VoiceDial(1, "3", 4), 0);
    // A value from the file wins over the choice by version and rings. at() throws if there is no
    // dial record, which fails the case.
    EXPECT_NE(Records("dxxxB1C1 dial").at(0).find("pamdspeed=3 "), std::string::npos);
}

TEST_F(VoiceTest, GreetingFlushAfterAnAnsweringMachine)
{
    // Pauses lie between readings, so six silent readings take five. When the fourth reading
    // breaks the silence the count starts over: readings 5 to 10 are the six, with nine pauses.
    // Without silence the flush gives up after 90 pauses with -25.
    const struct {
        const char* name;
        const char* status;
        int version;
        int32_t result;
        int sleeps;
    } cases[] = {
        {"six silent readings", "0x80", 2, -24, 5},
        {"silence broken once", "0x80 0x80 0x80 0 0x80", 2, -24, 9},
        {"never silent", "0", 2, -25, 90},
        {"first version does not flush", "0", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_profile.version = c.version;
        g_sleeps = 0;
        // Connect type 4 is what starts the flush; the status values are the successive readings,
        // and the last one repeats.
        Define(std::string("dial 1 connect:4\nstatus 1 ") + c.status + "\n");
        EXPECT_EQ(v::VoiceDial(1, "5551234", 2), c.result);
        EXPECT_EQ(g_sleeps, c.sleeps);
    }
}

TEST_F(VoiceTest, TheFirstVOfTheNumberIsSentAsAPauseAndSkipsTheFlush)
{
    const struct {
        const char* number;
        const char* sent;
    } cases[] = {{"555v1234", "555-1234"}, {"555V1234", "555-1234"}, {"5V5v5", "5V5-5"}};
    // In "5V5v5" the later small v becomes the pause and the capital stays: a capital V is
    // replaced only where there is no small one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        g_sleeps = 0;
        // With this status a flush would end in -25 after 90 pauses, so 0 with no pause shows it
        // was skipped.
        Define("dial 1 connect:4\nstatus 1 0\n");
        EXPECT_EQ(v::VoiceDial(1, c.number, 2), 0);
        EXPECT_EQ(g_sleeps, 0);
        EXPECT_EQ(Records("dxxxB1C1 dial").at(0).rfind(std::string("dxxxB1C1 dial ") + c.sent + " analysis", 0), 0u);
    }
}

TEST_F(VoiceTest, ParameterFileLines)
{
    // A symbol of the wrong kind is ignored: IntFlag keeps 7 when given PAMD_FULL, and PAMDSpeed
    // given DX_OPTEN keeps its default 1 without counting as set. Fields cut values to their
    // width: 300 becomes 44 in a byte (300 - 256), and -1 becomes 0xFFFF in 16 bits.
    // RingsBeforeAnswer has no kind of its own and accepts DX_OPTDIS as 2. A line without its
    // newline is not used.
    const struct {
        const char* text;
        int field;
        int32_t value;
        bool pamdSet;
    } cases[] = {
        {"IntFlag = DX_PVDENABLE\n", 22, 4, false},
        {"IntFlag PAMD_FULL\n", 22, 7, false},
        {"CA_INTFLG=2\n", 22, 2, false},
        {"PAMDSpeed PAMD_QUICK\n", 50, 2, true},
        {"pamdspeed DX_OPTEN\n", 50, 1, false},
        {"PAMDQualTemplate PAMD_QUAL2TMP\n", 51, 12, false},
        {"PAMDQualTemplate 300\n", 51, 44, false},
        {"\tMaxDurationofAnswer\t=\t4000\r\n", 34, 4000, false},
        {"RingsBeforeAnswer 5 / five rings\n", 1, 5, false},
        {"/ RingsBeforeAnswer 5\n", 1, 0, false},
        {"RingsBeforeAnswer 5", 1, 0, false},
        {"RingsBeforeAnswer DX_OPTDIS\n", 1, 2, false},
        {"RingsBeforeAnswer -1\n", 1, 0xFFFF, false},
        {"Bogus 5\nDX_OPTEN 3\nRingsBeforeAnswer Bogus\n", 1, 0, false},
        {"AnswerSilenceDeglichValue 9\nNoSignalTImeoutDelay 8\n", 35, 9, false},
        {"AnswerSilenceDeglichValue 9\nNoSignalTImeoutDelay 8\n", 3, 8, false},
        {"", 35, 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        v::ResetForTest();
        // Binary mode keeps the "\r\n" of one case exactly as written.
        std::ofstream(m_dir / "config" / "KvVoice.ini", std::ios::binary) << c.text;
        Define("");
        // The fields mean something only after the set-up, which this first operation runs.
        ASSERT_EQ(v::VoiceInit(1), 0);
        EXPECT_EQ(v::CallAnalysisField(c.field), c.value);
        EXPECT_EQ(v::ParameterFileSetPamdSpeed(), c.pamdSet);
    }
    // Without the file the defaults stand.
    v::ResetForTest();
    fs::remove(m_dir / "config" / "KvVoice.ini");
    ASSERT_EQ(v::VoiceInit(1), 0);
    EXPECT_EQ(v::CallAnalysisField(34), 3000);
    EXPECT_EQ(v::CallAnalysisField(50), 1);
}

TEST_F(VoiceTest, TablesFindNamesInAnyCase)
{
    ASSERT_NE(v::FindSpeed("ADPCM32"), nullptr);
    EXPECT_EQ(v::FindSpeed("ADPCM32")->mode, 0x4000);
    EXPECT_EQ(v::FindSpeed("PcmA64")->dataFormat, 3);
    // "adpcm" is only the beginning of a name; the whole name has to match.
    EXPECT_EQ(v::FindSpeed("adpcm"), nullptr);
    EXPECT_EQ(v::FindSpeed(nullptr), nullptr);
    EXPECT_EQ(v::FindParameter("ca_pamd_spdval")->value, 50);
    EXPECT_EQ(v::FindParameter("noSignalTimeoutDelay")->value, 3);
    EXPECT_EQ(v::FindParameter("dx_pamdopten")->kind, 3);
}

TEST_F(VoiceTest, BeepsPlayTheClampedTone)
{
    // The frequencies fit 250 + 250 x tone: 3 gives 1000 and 8 gives 2250. Tone 12 plays as 8, and
    // -1 as 0.
    const struct {
        int32_t tone;
        int32_t frequency;
    } cases[] = {{12, 2250}, {-1, 250}, {0, 250}, {3, 1000}, {8, 2250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tone);
        Define("");
        EXPECT_EQ(v::VoiceBeep(1, 2, c.tone), 0);
        const std::string tone = "dxxxB1C1 tone " + std::to_string(c.frequency) + " 0 -10 -10 50";
        // Two beeps are two separate, equal tones on the board.
        EXPECT_EQ(Records("dxxxB1C1 tone"), (std::vector<std::string>{tone, tone}));
    }
    Define("fail 1 play\n");
    EXPECT_EQ(v::VoiceBeep(1, 1, 0), -2);
}

TEST_F(VoiceTest, RecordingsHaveTheLengthOfTheirFormatAndDuration)
{
    // Bytes are samples per second x bits / 8 x seconds. adpcm24 has 6000 samples of 4 bits, 3000
    // bytes a second, so 10 seconds make 30000 and a key after 2.5 seconds leaves 7500. pcmm48 has
    // 6000 bytes a second, so a hang-up after one second leaves 6000.
    const struct {
        const char* name;
        const char* script;
        const char* speed;
        int version;
        int32_t result;
        uintmax_t bytes;
    } cases[] = {
        {"maximum time at adpcm24", "", "adpcm24", 2, -18, 30000},
        {"first version ignores the reason", "", "adpcm24", 1, 0, 30000},
        {"capitals", "", "ADPCM32", 2, -18, 40000},
        {"mu-law 8 kHz", "", "pcmm64", 2, -18, 80000},
        {"A-law 6 kHz", "", "pcma48", 2, -18, 60000},
        {"key after 2.5 s", "record 1 key 25\n", "adpcm24", 2, 0, 7500},
        {"caller hangs up", "record 1 hangup 10\n", "pcmm48", 2, 0, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_profile.version = c.version;
        Define(c.script);
        // Removed so that the size checked below comes from this round.
        fs::remove(m_dir / "config" / "msg.vox");
        EXPECT_EQ(v::VoiceRecord(1, "msg.vox", 10, 0, c.speed), c.result);
        ASSERT_TRUE(fs::exists(m_dir / "config" / "msg.vox"));
        EXPECT_EQ(fs::file_size(m_dir / "config" / "msg.vox"), c.bytes);
    }
    // A negative length is no limit of billions of seconds.
    Define("");
    // A length of -5 ends at once as "maximum time reached" and leaves an empty file.
    EXPECT_EQ(v::VoiceRecord(1, "neg.vox", -5, 0, "adpcm24"), -18);
    EXPECT_EQ(fs::file_size(m_dir / "config" / "neg.vox"), 0u);
    // An unknown speed, no speed and a path that cannot be created share the result -3.
    EXPECT_EQ(v::VoiceRecord(1, "msg.vox", 10, 0, "adpcm"), -3);
    EXPECT_EQ(v::VoiceRecord(1, "msg.vox", 10, 0, nullptr), -3);
    EXPECT_EQ(v::VoiceRecord(1, (m_dir / "nowhere" / "msg.vox").c_str(), 10, 0, "adpcm24"), -3);
    Define("fail 1 clrdig\n");
    // Recording has its own result for a failed digit clear, -19, where playing answers -3.
    EXPECT_EQ(v::VoiceRecord(1, "msg.vox", 10, 0, "adpcm24"), -19);
}

TEST_F(VoiceTest, PlayingAVoiceFileEndsByTheCaller)
{
    std::ofstream(m_dir / "config" / "hello.vox") << std::string(3000, '\0');
    // The same key press gives -20 in the current version and 0 in the first, which does not
    // report how the playback ended.
    const struct {
        const char* end;
        int version;
        int32_t result;
    } cases[] = {
        {"end", 2, 0}, {"digit", 2, -20}, {"nonsilence", 2, -21}, {"hangup", 2, -23}, {"digit", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        m_profile.version = c.version;
        Define(std::string("play 1 ") + c.end + "\n");
        EXPECT_EQ(v::VoiceSpeak(1, "hello.vox", 0, "pcmm64"), c.result);
        const auto plays = Records("dxxxB1C1 play");
        ASSERT_EQ(plays.size(), 1u);
        // The record shows the relative name resolved against the configuration folder and the
        // format row of pcmm64.
        EXPECT_EQ(plays[0], "dxxxB1C1 play " + (m_dir / "config" / "hello.vox").string() +
                                " mode=0x4100 format=7 sampling=64 bits=8 bytes=3000");
    }
    m_profile.version = 2;
    EXPECT_EQ(v::VoiceSpeak(1, "missing.vox", 0, "pcmm64"), -3);
    EXPECT_EQ(v::VoiceSpeak(1, "hello.vox", 0, "fast"), -3);
}

TEST_F(VoiceTest, SpeechOptionsChangeOnlyTheSettingsGiven)
{
    // In the fourth row each value is just above its limit, so nothing is set. In the fifth,
    // "loud" and "x" start with a letter and are skipped while " 200 " sets the rate. The second
    // row shows that the pitch of the first did not carry over.
    const struct {
        const char* options;
        std::vector<std::string> settings;
        const char* spoken;
    } cases[] = {
        {",,200", {"tts pitch 200"}, "volume=8 rate=150 pitch=200 voice=0 context=0"},
        {nullptr, {}, "volume=8 rate=150 pitch=100 voice=0 context=0"},
        {"3,60,50,9,1",
         {"tts volume 3", "tts rate 60", "tts pitch 50", "tts voice 9", "tts context 1"},
         "volume=3 rate=60 pitch=50 voice=9 context=1"},
        {"17,251,401,10,2", {}, "volume=8 rate=150 pitch=100 voice=0 context=0"},
        {"loud, 200 ,x", {"tts rate 200"}, "volume=8 rate=200 pitch=100 voice=0 context=0"},
        {"1,,,,,5,5", {"tts volume 1"}, "volume=1 rate=150 pitch=100 voice=0 context=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        Define("");
        EXPECT_EQ(v::TTSString(1, "good morning", c.options), 0);
        std::vector<std::string> settings;
        for (const std::string& line : Records("tts ")) {
            // Open and close surround the speech in each round and are no settings.
            if (line != "tts open" && line != "tts close")
                settings.push_back(line);
        }
        EXPECT_EQ(settings, c.settings);
        EXPECT_EQ(Records("dxxxB1C1 speak"),
                  std::vector<std::string>{std::string("dxxxB1C1 speak string [good morning] ") + c.spoken});
    }
}

TEST_F(VoiceTest, SpeakingTextFilesAndEngineRefusals)
{
    std::ofstream(m_dir / "config" / "notice.txt") << "disk full";
    // The play script also governs speech: the first call ends normally, the second with the
    // caller hanging up.
    Define("play 1 end hangup\n");
    EXPECT_EQ(v::TTSFile(1, "notice.txt", nullptr), 0);
    EXPECT_EQ(v::TTSFile(1, "notice.txt", nullptr), -23);
    EXPECT_EQ(Records("dxxxB1C1 speak").at(0).rfind("dxxxB1C1 speak file [disk full] ", 0), 0u);
    EXPECT_EQ(v::TTSFile(1, "missing.txt", nullptr), -6);

    // Only a refused speak tells text (-7) from a file (-6). A refused pitch is harmless to the
    // result, and the options ",,200" are there so that the pitch is set at all.
    const struct {
        const char* refused;
        int32_t string;
        int32_t file;
    } cases[] = {{"open", -5, -5}, {"speak", -7, -6}, {"pitch", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        Define(std::string("ttsrefuse ") + c.refused + "\n");
        EXPECT_EQ(v::TTSString(1, "hi", ",,200"), c.string);
        EXPECT_EQ(v::TTSFile(1, "notice.txt", ",,200"), c.file);
    }
}

// Binding is all or nothing: one missing function turns speech off, while the beep needs no engine
// and still works.
TEST_F(VoiceTest, AnEngineLackingAFunctionDisablesOnlySpeech)
{
    v::SetEngineLibraryPath(KVN_TTS_LACKING);
    Define("");
    EXPECT_EQ(v::TTSString(1, "hi", nullptr), KVVOICE_ERR_NOTTS);
    EXPECT_EQ(v::TTSFile(1, "hi.txt", nullptr), KVVOICE_ERR_NOTTS);
    EXPECT_EQ(v::VoiceBeep(1, 1, 1), 0);
    // The engine is chosen once per process, so another path takes effect only after a reset.
    v::ResetForTest();
    v::SetEngineLibraryPath((m_dir / "none.so").string());
    EXPECT_EQ(v::TTSString(1, "hi", nullptr), KVVOICE_ERR_NOTTS);
}

TEST_F(VoiceTest, CollectedDigitsStopAtTheMaximumOrTheEndKey)
{
    // The end key is kept in the result: "12#456" gives "12#". With "x", which is not among the
    // keys pressed, collection goes on until they run out, and a maximum of 0 gives an empty
    // string.
    const struct {
        const char* pressed;
        int32_t maximum;
        const char* end;
        const char* collected;
    } cases[] = {
        {"123456", 4, "#", "1234"}, {"12#456", 6, "#", "12#"}, {"12*456", 6, "*", "12*"},
        {"12*456", 6, "#", "12*456"}, {"12#4", 6, "x", "12#4"}, {"12", 4, "#", "12"},
        {"123", 0, "#", ""},        {"", 4, "#", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressed);
        Define(std::string("digits 1 ") + c.pressed + "\n");
        // The buffer has the least size allowed and is filled with 'z', so the comparison also
        // proves that the terminator was written.
        std::string out(static_cast<size_t>(c.maximum) + 1, 'z');
        EXPECT_EQ(v::VoiceGetTones(1, c.maximum, c.end, 5, out.data()), 0);
        EXPECT_STREQ(out.c_str(), c.collected);
    }
    // Without a buffer nothing is written.
    Define("digits 1 123456\n");
    EXPECT_EQ(v::VoiceGetTones(1, 4, "#", 5, nullptr), 0);
    Define("fail 1 getdig\n");
    char out[8];
    EXPECT_EQ(v::VoiceGetTones(1, 4, "#", 5, out), -5);
}

TEST_F(VoiceTest, AnsweringWaitsForTheRings)
{
    // Asking for three rings when two come gives -4, while a board error gives -1 whatever its
    // number. Zero rings are refused with -1 although five arrive.
    const struct {
        const char* script;
        int32_t rings;
        int32_t result;
    } cases[] = {
        {"rings 1 2\n", 2, 0}, {"rings 1 2\n", 3, -4}, {"ringerror 1 1\n", 1, -1},
        {"ringerror 1 6\n", 1, -1}, {"ringerror 1 42\n", 1, -1}, {"rings 1 5\n", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Define(c.script);
        EXPECT_EQ(v::VoiceAnswer(1, 30, c.rings), c.result);
    }
}

TEST_F(VoiceTest, VersionIsAskedWithoutALine)
{
    Define("tsf 145\n");
    EXPECT_EQ(v::VoiceVersion(), KVVOICE_VERSION);
    // Asking the version neither opens a channel nor touches the board.
    EXPECT_TRUE(Records().empty());
}

TEST_F(VoiceTest, ASecondOperationOnABusyLineIsTurnedAway)
{
    std::ofstream(m_dir / "config" / "hello.vox") << std::string(100, '\0');
    Define("");
    ASSERT_EQ(v::VoiceInit(1), 0);
    // The hold is placed before the thread starts, so the playback cannot finish before the other
    // calls are made.
    vbsim_hold("dxxxB1C1");
    // 1 is no result of VoiceSpeak, so a 0 read later must come from the thread.
    std::atomic<int32_t> played{1};
    std::thread player([&] { played = v::VoiceSpeak(1, "hello.vox", 0, "adpcm24"); });
    // Waits until the player is really held on the board; only then is the line certain to be busy
    // for the checks below.
    ASSERT_EQ(vbsim_wait_held("dxxxB1C1", 10000), 1);
    EXPECT_EQ(v::VoiceBeep(1, 1, 1), KVVOICE_ERR_BUSY);
    EXPECT_EQ(v::VoiceInit(1), KVVOICE_ERR_BUSY);
    EXPECT_EQ(v::VoiceHangup(1), KVVOICE_ERR_BUSY);
    EXPECT_EQ(v::VoiceBeep(2, 1, 1), 0); // another line runs meanwhile
    vbsim_release("dxxxB1C1");
    player.join();
    EXPECT_EQ(played, 0);
    EXPECT_EQ(v::VoiceHangup(1), 0);
    // One close in all: the hang-up refused with -22 closed nothing.
    EXPECT_EQ(Records("dxxxB1C1 close").size(), 1u);
}

TEST_F(VoiceTest, TwoThreadsOpeningOneLineOpenItOnce)
{
    Define("");
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ok{0};
        std::atomic<int> busy{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                const int32_t rc = v::VoiceInit(3);
                (rc == 0 ? ok : busy)++;
                // A thread either gets the line or is told it is busy. Several may succeed in
                // turn, since VoiceInit gives the line back when it returns.
                EXPECT_TRUE(rc == 0 || rc == KVVOICE_ERR_BUSY) << rc;
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_GE(ok, 1);
        EXPECT_EQ(v::VoiceHangup(3), 0);
    }
    // One open per round: threads that come later find the line's record, and the hang-up frees it
    // for the next round.
    EXPECT_EQ(Records("dxxxB1C3 open").size(), 20u);
}

} // namespace
