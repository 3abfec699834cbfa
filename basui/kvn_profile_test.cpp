/*
 * Checks how profile files become settings: a test writes a file into a temporary configuration
 * folder, calls InitProfile, then compares the fields, entry counts and captured log lines of the
 * object in s_pProfile with what it expects. One fixture converts stored sample files to both
 * kinds of line end, the other writes its files from strings in the tests, and the value tests
 * call the static parsers with no file at all. The base directory and s_pProfile are shared by the
 * whole process, so both fixtures reset them after a test. Messages are logged while the profile
 * is being read, so a LogCapture has to exist before InitProfile is called.
 */
#include "acp/acp.h"
#include "basui/kvn_client_profile.h"
#include "basui/kvn_os.h"
#include "basui/kvn_profile.h"
#include "basui/kvn_server_profile.h"
#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <sys/stat.h>

namespace {

using kvn_test::LogCapture;

// Each fixture profile is read once with CR LF and once with LF line ends.
class ProfileFixture : public ::testing::TestWithParam<const char*> {
protected:
    // The configuration folder has to exist before a fixture is installed in it. A fatal assertion
    // here makes googletest skip the test body, but TearDown still runs.
    void SetUp() override
    {
        m_base = kvn_test::MakeTempFolder();
        ASSERT_FALSE(m_base.empty());
        ASSERT_EQ(::mkdir((m_base + "/config").c_str(), 0700), 0);
        CKvnOs::SetBaseDirectory(m_base);
    }
    void TearDown() override
    {
        // The result is ignored because a test may already have destroyed its profile, in which
        // case the call returns false. The base directory is cleared before the folder it names is
        // removed.
        CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE);
        CKvnOs::SetBaseDirectory("");
        std::system(("rm -rf " + m_base).c_str());
    }
    // Copies testdata/<name> to the configuration folder as file, with the
    // parameter's line ends.
    void InstallFixture(const char* name, const char* file)
    {
        // A fatal assertion in a helper leaves the helper alone, not the test that called it. With
        // no file installed InitProfile still succeeds, because a missing profile means defaults,
        // so the failure would show up again in the entry counts.
        std::string text = kvn_test::ReadFile(std::string(KVN_BASUI_TESTDATA) + "/" + name);
        ASSERT_FALSE(text.empty());
        std::string converted;
        for (char c : text) {
            // The stored fixture is expected to have bare LF line ends. With the CR LF parameter
            // "a\nb" becomes "a\r\nb"; a CR already in the stored text would be doubled to
            // "\r\r\n".
            if (c == '\n')
                converted += GetParam();
            else
                converted += c;
        }
        kvn_test::WriteFile(m_base + "/config/" + file, converted);
    }

    std::string m_base;
};

TEST_P(ProfileFixture, ReaderSyntax)
{
    LogCapture log;
    InstallFixture("reader.txt", "kvsvrprf.txt");
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    auto* p = static_cast<CKvnServerProfile*>(s_pProfile);
    ASSERT_NE(p, nullptr);

    EXPECT_EQ(p->GetTotalEntryCount(), 15);
    EXPECT_EQ(p->GetInvalidEntryCount(), 6);

    EXPECT_EQ(p->m_strLogAppend, "YES");              // lower-case keyword and value
    EXPECT_EQ(p->m_nTelnetListeningPort, 2300);       // integer then a comment
    EXPECT_EQ(p->m_nSend3270KeyboardDelay, -1);       // 23x rejected
    EXPECT_EQ(p->m_strTelnetHotKey[0], "two words");  // quoted
    EXPECT_EQ(p->m_strTelnetHotKey[1], "two");        // unquoted: first word
    EXPECT_EQ(p->m_strTelnetHotKey[2], "");           // the over-long line took nothing
    EXPECT_EQ(p->m_strTelnetHotKey[3], "");           // empty quotes
    EXPECT_EQ(p->m_nRexxVoiceVersion, 1);
    EXPECT_EQ(p->m_nUserDisconnectWarningTimeout, 15); // beyond 32 bits
    EXPECT_EQ(p->m_nRxapiTerminateDelay, 0);          // a lone sign reads 0
    // 0x10F is bits 0 to 3 and bit 8, and 0x10 is bit 4 alone. Comparing all three masks shows
    // that ports given for one signal do not spill into another signal's mask.
    EXPECT_EQ(p->m_dwDsrPortMask, 0x10Fu);
    EXPECT_EQ(p->m_dwCtsPortMask, 0x10Fu);
    EXPECT_EQ(p->m_dwRlsdPortMask, 0x10u);

    EXPECT_TRUE(log.Has("Invalid keyword token found: SERVER-LOG"));
    EXPECT_TRUE(log.Has("Invalid keyword detected: SERVER-LOG = yes"));
    EXPECT_EQ(log.Count("Invalid value detected for keyword REXX_VOICE_VERSION"), 2u);
    EXPECT_TRUE(log.Has("Profile line longer than 255 characters ignored"));
    EXPECT_TRUE(log.Has("Integer value out of range: 99999999999"));
    // A bad signal name and a port outside 1 to 32 are logged, yet no DIRECT_CONNECT_CONTROL entry
    // appears in the invalid list below, so these complaints do not make the entry count as
    // invalid.
    EXPECT_TRUE(log.Has("Invalid event mask name in profile: NOPE"));
    EXPECT_TRUE(log.Has("Invalid port number in profile: StartPort: 33 EndPort: 33"));
    EXPECT_TRUE(log.Has("Invalid port number in profile: StartPort: 0 EndPort: 2"));
    EXPECT_TRUE(log.Has("Total profile entries:   15"));
    EXPECT_TRUE(log.Has("Invalid profile entries: 6"));

    // The invalid entries by line and keyword (none for the line whose
    // keyword cannot be read, "?", nor for the line too long, "+"), for a
    // program whose log opens after its profile was read.
    std::string named;
    for (const CKvnProfile::InvalidEntry& entry : p->GetInvalidEntries()) {
        using Kind = CKvnProfile::InvalidEntry::Kind;
        // Everything is joined into one string so that a single comparison covers the order, the
        // number, the keyword and the kind of the entries. An entry of kind Value adds no mark, as
        // in "8:SEND_3270_KEYBOARD_DELAY ".
        named += std::to_string(entry.line) + ":" + entry.keyword +
                 (entry.kind == Kind::Unreadable ? "?" : entry.kind == Kind::TooLong ? "+" : "") + " ";
    }
    EXPECT_EQ(named, "6:? 8:SEND_3270_KEYBOARD_DELAY 12:REXX_VOICE_VERSION 13:REXX_VOICE_VERSION 14:+ "
                     "15:USER_DISCONNECT_WARNING_TIMEOUT ");
}

TEST_P(ProfileFixture, ServerKeywords)
{
    LogCapture log;
    InstallFixture("server.txt", "kvsvrprf.txt");
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    auto* p = static_cast<CKvnServerProfile*>(s_pProfile);

    // The messages checked below complain about ten different keywords, while nine entries count
    // as invalid. A logged complaint therefore does not by itself mean that the invalid count went
    // up, and a change to either has to be checked separately.
    EXPECT_EQ(p->GetTotalEntryCount(), 28);
    EXPECT_EQ(p->GetInvalidEntryCount(), 9);

    EXPECT_EQ(p->m_strLogAppend, "NO");
    EXPECT_EQ(p->m_strTelnetHotKey[0], std::string(64, 'H'));
    // The two-letter prefix and the leading zero drop out, so KV01202 is stored as 1202. A number
    // given twice is kept twice; the list is not reduced to distinct values.
    EXPECT_EQ(p->m_arrHiddenMessages, (std::vector<int32_t>{1202, 1202}));
    EXPECT_EQ(p->FindVKSessionFKMapEntry("SESS2"), 2);  // the first entry, any case
    EXPECT_EQ(p->FindVKSessionFKMapEntry("SESS1"), -1); // map 4 added nothing
    EXPECT_EQ(p->FindVKSessionFKMapEntry(""), -1);
    // These lookups return -1 when the session has no entry. Session names may contain a blank,
    // and their case does not matter, unlike the server names of the client profile.
    EXPECT_EQ(p->FindTN3270SessionEbcdicCodePageEntry("prod a"), 273);
    EXPECT_EQ(p->FindTN3270SessionEbcdicCodePageEntry("other"), -1);
    EXPECT_EQ(p->m_nDefaultEbcdicCodePage, 871);
    EXPECT_EQ(p->m_listBindImageSessions.size(), 1u);
    EXPECT_TRUE(p->FindTN3270SessionBindImageFeatureEntry("Tso1"));
    EXPECT_FALSE(p->FindTN3270SessionBindImageFeatureEntry("TSO2"));
    EXPECT_EQ(p->m_nAlarmPort, 0);
    EXPECT_EQ(p->m_nPeerPortNonZoPacket, 0);
    EXPECT_EQ(p->GetLogTraceLevel(), 5);
    EXPECT_EQ(p->GetMaxLogSize(), 20);
    EXPECT_EQ(p->GetLogRecycleInterval(), 7);
    EXPECT_EQ(p->m_strRxapiTerminateOption, "AT_SERVER_STOP");
    EXPECT_EQ(p->m_nMsgCollectDisplaySize, 4);
    EXPECT_FALSE(p->m_bMsgCollectKeys);
    EXPECT_TRUE(p->m_bAlarmXml);
    EXPECT_EQ(p->m_nDuplicateLogons, 2);
    EXPECT_EQ(p->m_nJournalPort, 3);

    for (const char* message : {
             "Invalid Server Log Append value detected: maybe",
             "Invalid message number for NODISP_MSG: 0",
             "Invalid VT Function Key Map Number detected: 4",
             "Invalid VT_FUNCTION_KEY_MAP value detected",
             "Invalid TN3270E EBCDIC CodePage Default value detected: 278",
             "Invalid Alarm port: 0. Not assigned",
             "Invalid Peer Port for for Non ZO Connections: -5. Not assigned",
             "Keyboard mapping name invalid syntax",
             "Invalid KVN Server Maximum Log Size value detected: 501",
             "Invalid Message Collector Keys: maybe. Not assigned",
             "Unknown profile keyword: UNKNOWN_WORD",
             "NODISP MSG: KV01202 [value=1202]",
             "KVN Server Maximum Log Size (in MB) Profile assignment: SERVER_MAXIMUM_LOG_SIZE = 20",
         }) {
        SCOPED_TRACE(message);
        EXPECT_TRUE(log.Has(message));
    }
    EXPECT_EQ(log.Count("Keyboard mapping name invalid syntax"), 2u);
    EXPECT_FALSE(log.Has("Keyboard mapping file open failure")); // no file was tried
}

TEST_P(ProfileFixture, ClientKeywords)
{
    LogCapture log;
    InstallFixture("client.txt", "kvcliprf.txt");
    CAcp::InitAcp();
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_CLIENT_PROFILE));
    auto* p = static_cast<CKvnClientProfile*>(s_pProfile);

    EXPECT_EQ(p->GetTotalEntryCount(), 12);
    EXPECT_EQ(p->GetInvalidEntryCount(), 3);
    EXPECT_EQ(p->m_nPageUpKey, 0xE220u);
    // The position named for this key is unknown, which the log reports as "not remapped", so the
    // field still has the value it held before that entry.
    EXPECT_EQ(p->m_nPageDownKey, 0xE0C5u);
    EXPECT_EQ(p->FindServerVersionEntry("ALPHA"), 7); // the first of two
    // Zero is the answer for a server with no entry, which is why an entry giving version 0 is
    // refused with a message: it could not be told apart from no entry. Both accepted entries are
    // stored and counted, though a lookup stops at the first match.
    EXPECT_EQ(p->FindServerVersionEntry("alpha"), 0); // names are exact
    EXPECT_EQ(p->FindServerVersionEntry("BETA"), 0);
    EXPECT_EQ(p->m_nServerVersions, 2);
    EXPECT_TRUE(p->m_b3270Beep);
    // Blinking is also on by default, so this shows that the bad value "x" did not switch it off.
    EXPECT_TRUE(p->m_bCursorBlink);
    EXPECT_TRUE(p->m_bCursorBlock);
    EXPECT_EQ(p->m_nJournalPort, 3);
    EXPECT_EQ(p->m_arrHiddenMessages, (std::vector<int32_t>{7}));
    EXPECT_EQ(p->m_dwRlsdPortMask, 0x2u);

    EXPECT_TRUE(log.Has("Invalid key position: NOSUCH. PAGE_DOWN_KEY key not remapped"));
    EXPECT_TRUE(log.Has("Invalid server version detected: 0"));
    EXPECT_TRUE(log.Has("Invalid ENABLE_CURSOR_BLINK value: x"));
    EXPECT_TRUE(log.Has("Unknown profile keyword: SERVER_LOG_APPEND"));
}

// Each TEST_P above runs once per line end. The name generator is needed because googletest
// accepts only letters, digits and underscores in a parameter's name, and the parameters here are
// control characters.
INSTANTIATE_TEST_SUITE_P(LineEnds, ProfileFixture, ::testing::Values("\r\n", "\n"),
                         [](const auto& info) { return std::string(info.param[0] == '\r' ? "CrLf" : "Lf"); });

// Base of the tests that write their own files. Each test gets a new folder with an empty
// configuration folder inside, so a profile that a test does not write is a missing one.
class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = kvn_test::MakeTempFolder();
        ::mkdir((m_base + "/config").c_str(), 0700);
        CKvnOs::SetBaseDirectory(m_base);
    }
    void TearDown() override
    {
        CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE);
        CKvnOs::SetBaseDirectory("");
        std::system(("rm -rf " + m_base).c_str());
    }
    // Writes lines, each ended by CR LF, as the server profile and reads it;
    // the profile read, none when the read failed.
    CKvnServerProfile* ReadServerProfile(const std::string& lines)
    {
        // The closing line end is added here, so callers leave it off their last line. It also
        // means that an empty string gives a file holding one blank line, not a file of zero
        // bytes: the former reads successfully with all defaults, the latter makes InitProfile
        // fail. The cases with an empty line rely on this to check the defaults.
        kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt", lines + "\r\n");
        // After a failed read s_pProfile may still point to an object with defaults, so the null
        // result is what tells the caller of the failure. The pointer returned is the global one,
        // and callers fetch it again after each new read.
        return CKvnProfile::InitProfile(KV_SERVER_PROFILE) ? static_cast<CKvnServerProfile*>(s_pProfile) : nullptr;
    }
    std::string m_base;
};

TEST_F(ProfileFiles, MissingEmptyAndUnreadableFiles)
{
    LogCapture log;
    // No file: every setting keeps its default.
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_CLIENT_PROFILE));
    auto* client = static_cast<CKvnClientProfile*>(s_pProfile);
    EXPECT_EQ(client->m_nEnterKey, 0xE100u);
    EXPECT_TRUE(client->m_bCursorBlink);
    EXPECT_FALSE(client->m_bCursorBlock);
    EXPECT_FALSE(client->m_b3270Beep);
    EXPECT_TRUE(log.Has("Profile not found or not accessible: " + m_base + "/config/kvcliprf.txt"));

    // A file of zero bytes fails; the object stays with its defaults.
    kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt", "");
    // An empty file is a failure while a missing one is not, but the object is created in both
    // cases. Callers can therefore go on with the defaults after a false result.
    EXPECT_FALSE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    ASSERT_NE(s_pProfile, nullptr);
    EXPECT_EQ(static_cast<CKvnServerProfile*>(s_pProfile)->m_nDefaultEbcdicCodePage, 37);
    EXPECT_TRUE(log.Has("Profile file is empty: "));
    EXPECT_TRUE(log.Has("Profile initialization failure: " + m_base + "/config/kvsvrprf.txt"));

    // A folder in the file's place is not read.
    ::unlink((m_base + "/config/kvsvrprf.txt").c_str());
    ::mkdir((m_base + "/config/kvsvrprf.txt").c_str(), 0700);
    EXPECT_FALSE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    EXPECT_TRUE(log.Has("Profile is not a regular file: " + m_base + "/config/kvsvrprf.txt"));

    // Unknown types are refused; a plain profile reads nothing.
    EXPECT_FALSE(CKvnProfile::InitProfile(7));
    EXPECT_TRUE(CKvnProfile::InitProfile(KV_PLAIN_PROFILE));
    EXPECT_EQ(s_pProfile->m_nProfileType, KV_PLAIN_PROFILE);
    EXPECT_TRUE(CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE));
    EXPECT_EQ(s_pProfile, nullptr);
    // With no profile left there is nothing to destroy, and the second call says so by returning
    // false.
    EXPECT_FALSE(CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE));
}

// What reading found, for a program whose log opens after its profile was
// read: a file that gives no setting, and one refused whole (a zero byte
// in it, or not a regular file: a pipe is not waited on).
TEST_F(ProfileFiles, EachFileStateInWords)
{
    using State = CKvnProfile::FileState;
    const std::string path = m_base + "/config/kvsvrprf.txt";
    // The length is needed for contents with zero bytes, because building a string from a plain
    // pointer stops at the first one. In the 30-byte case the setting and its line end fill bytes
    // 0 to 28, so the zero byte is at 29, counted from 0. The valid setting before it must be
    // dropped too.
    const struct {
        const char* name;
        const char* contents; // null: none, "|": a pipe, "/": a folder
        size_t length; // 0: up to the first zero byte
        State state;
        const char* problem;
        int32_t invalid;
    } cases[] = {
        {"missing", nullptr, 0, State::Missing, "does not exist", 0},
        {"empty", "", 0, State::NoEntries, "is empty", 0},
        {"comments", "// one\r\n  // two\r\n\t\r\n", 0, State::NoEntries, "holds only comments and blank lines", 0},
        {"read", "SERVER_LOG_TRACE_LEVEL STATE\n", 0, State::Read, "", 0},
        {"unreadable lines", "#!x\n= 3\nSERVER_LOG_TRACE_LEVEL STATE\n", 0, State::Read, "", 2},
        {"zeroed", "\0\0\0\0", 4, State::Refused, "holds a zero byte (at byte 0): it is damaged, and none of "
                                                  "its settings was taken", 0},
        {"a zero byte", "SERVER_LOG_TRACE_LEVEL STATE\n\0", 30, State::Refused,
         "holds a zero byte (at byte 29): it is damaged, and none of its settings was taken", 0},
        {"a folder", "/", 0, State::Refused, "is not a regular file (a folder)", 0},
        {"a pipe", "|", 0, State::Refused, "is not a regular file (a special file)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file, a folder or a pipe at this path, and mkdir and
        // mkfifo fail when the name is already taken.
        std::system(("rm -rf " + path).c_str());
        if (c.contents && std::string(c.contents) == "/") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else if (c.contents && std::string(c.contents) == "|") {
            // Opening a pipe for reading normally blocks until something opens it for writing, and
            // nothing here does. If the reader opened it that way, the test would hang instead of
            // failing.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.contents) {
            kvn_test::WriteFile(path, c.length ? std::string(c.contents, c.length) : std::string(c.contents));
        }
        // The result is not checked, since it differs between the cases: a missing file succeeds
        // and an empty one fails. What has to hold throughout is that an object exists and
        // describes what was found. The trace level must be nonzero exactly in the cases whose
        // state is Read.
        CKvnProfile::InitProfile(KV_SERVER_PROFILE);
        ASSERT_NE(s_pProfile, nullptr);
        EXPECT_EQ(s_pProfile->GetFileState(), c.state);
        EXPECT_EQ(s_pProfile->GetFileProblem(), c.problem);
        EXPECT_EQ(s_pProfile->GetInvalidEntryCount(), c.invalid);
        EXPECT_EQ(s_pProfile->m_strPath, path);
        // Nothing of a refused file is taken.
        EXPECT_EQ(static_cast<CKvnServerProfile*>(s_pProfile)->GetLogTraceLevel() == 0, c.state != State::Read);
    }
}

TEST_F(ProfileFiles, KeyboardMappingFileIsReadWithATemporaryReader)
{
    LogCapture log;
    kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt",
                        "KEYBOARD_MAPPING_NAME tso-map_1\r\nKEYBOARD_MAPPING_NAME absent\r\n"
                        "KEYBOARD_MAPPING_NAME empty\r\n");
    kvn_test::WriteFile(m_base + "/config/tso-map_1.txt", "KEYBOARD_MAPPING_TYPE SERVER\r\n");
    kvn_test::WriteFile(m_base + "/config/empty.txt", "");
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    auto* p = s_pProfile;
    EXPECT_EQ(p->m_nProfileType, KV_SERVER_PROFILE); // put back after each file
    // The entries stand whatever the files hold.
    EXPECT_EQ(p->GetTotalEntryCount(), 3);
    EXPECT_EQ(p->GetInvalidEntryCount(), 0);
    EXPECT_TRUE(log.Has("Opened keyboard mapping file: " + m_base + "/config/tso-map_1.txt"));
    EXPECT_TRUE(log.Has("Keyboard mapping file open failure: " + m_base + "/config/absent.txt LastError: 2"));
    EXPECT_TRUE(log.Has("Keyboard mapping file is empty: " + m_base + "/config/empty.txt"));
}

TEST_F(ProfileFiles, FactoryAdministratorPasswordIsKeptButNeverLogged)
{
    LogCapture log;
    kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt", "FACTORY_ADMIN_PASSWORD \"qwerty\"\r\n");
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    auto* p = static_cast<CKvnServerProfile*>(s_pProfile);
    EXPECT_EQ(p->m_strFactoryAdminPassword, "qwerty");
    EXPECT_EQ(p->GetInvalidEntryCount(), 0);
    EXPECT_TRUE(log.Has("Profile assignment: FACTORY_ADMIN_PASSWORD = ********"));
    // The search covers all that was logged since the capture began, before the file was read, so
    // the value may not appear in any other message either.
    EXPECT_FALSE(log.Has("qwerty"));
}

TEST_F(ProfileFiles, PamServiceNameIsAFileNameOrAnInvalidEntry)
{
    struct Case {
        const char* line;
        const char* name;
        int invalid;
    };
    // A dot inside the name is accepted, but an empty name, a slash, a leading dot or a blank is
    // refused. A refused name leaves the default "kvserver" in place and adds one invalid entry.
    const Case cases[] = {
        {"", "kvserver", 0},
        {"PAM_SERVICE_NAME \"kv-ops.2\"", "kv-ops.2", 0},
        {"PAM_SERVICE_NAME \"\"", "kvserver", 1},
        {"PAM_SERVICE_NAME \"../etc/passwd\"", "kvserver", 1},
        {"PAM_SERVICE_NAME \".hidden\"", "kvserver", 1},
        {"PAM_SERVICE_NAME \"two words\"", "kvserver", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* p = ReadServerProfile(c.line);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_strPamServiceName, c.name);
        EXPECT_EQ(p->GetInvalidEntryCount(), c.invalid);
    }
}

TEST_F(ProfileFiles, LogonBoundsKeepTheirDefaultsUnlessInRange)
{
    struct Case {
        const char* line;
        int32_t timeout, total, perAddress, delay;
        int invalid;
    };
    // A value out of range is not clamped: a failure delay of 30 is taken, while 31 gives back the
    // default 1, not 30. Zero is a valid delay but not a valid timeout. Each row states all four
    // fields, so a keyword that wrote to the wrong one would be noticed.
    const Case cases[] = {
        {"", 150, 4096, 32, 1, 0},
        {"LOGON_TIMEOUT 20", 20, 4096, 32, 1, 0},
        {"MAX_PENDING_LOGONS 3\r\nMAX_PENDING_LOGONS_PER_ADDRESS 2", 150, 3, 2, 1, 0},
        {"LOGON_FAILURE_DELAY 0", 150, 4096, 32, 0, 0},
        {"LOGON_FAILURE_DELAY 30", 150, 4096, 32, 30, 0},
        {"LOGON_FAILURE_DELAY 31", 150, 4096, 32, 1, 1},
        {"LOGON_TIMEOUT 0", 150, 4096, 32, 1, 1},
        {"MAX_PENDING_LOGONS_PER_ADDRESS -1", 150, 4096, 32, 1, 1},
        {"MAX_PENDING_LOGONS many", 150, 4096, 32, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* p = ReadServerProfile(c.line);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nLogonTimeout, c.timeout);
        EXPECT_EQ(p->m_nMaxPendingLogons, c.total);
        EXPECT_EQ(p->m_nMaxPendingLogonsPerAddress, c.perAddress);
        EXPECT_EQ(p->m_nLogonFailureDelay, c.delay);
        EXPECT_EQ(p->GetInvalidEntryCount(), c.invalid);
    }
}

TEST_F(ProfileFiles, KnownSourcesPenaltiesAndPacingKeepTheirDefaultsUnlessInRange)
{
    struct Case {
        const char* line;
        int32_t known, ends, penalty, pacing;
        int invalid;
    };
    // Zero is accepted for the ends before a penalty and for the failed logons before pacing, but
    // refused for the connections of known sources. For the penalty 600 is still taken, and 601
    // falls back to the default 10.
    const Case cases[] = {
        {"", 256, 20, 10, 20, 0},
        {"KNOWN_MAX_CONNECTIONS_BEFORE_LOGON 64\r\nSTRANGER_ENDS_BEFORE_PENALTY 0", 64, 0, 10, 20, 0},
        {"STRANGER_PENALTY_SECONDS 600\r\nFAILED_LOGONS_BEFORE_ID_PACING 0", 256, 20, 600, 0, 0},
        {"STRANGER_PENALTY_SECONDS 601", 256, 20, 10, 20, 1},
        {"KNOWN_MAX_CONNECTIONS_BEFORE_LOGON 0", 256, 20, 10, 20, 1},
        {"FAILED_LOGONS_BEFORE_ID_PACING -1", 256, 20, 10, 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* p = ReadServerProfile(c.line);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nKnownMaxConnectionsBeforeLogon, c.known);
        EXPECT_EQ(p->m_nStrangerEndsBeforePenalty, c.ends);
        EXPECT_EQ(p->m_nStrangerPenaltySeconds, c.penalty);
        EXPECT_EQ(p->m_nFailedLogonsBeforeIdPacing, c.pacing);
        EXPECT_EQ(p->GetInvalidEntryCount(), c.invalid);
    }
}

TEST_F(ProfileFiles, StrangerLinesAndConnectionBoundsKeepTheirDefaultsUnlessInRange)
{
    struct Case {
        const char* line;
        int32_t lines, linesPerAddress, mcTotal, mcPerAddress, reserve, idTimeout, peerLinks;
        int invalid;
    };
    // Whether zero is allowed depends on the keyword: DESCRIPTOR_RESERVE takes it,
    // STRANGER_LOG_LINES does not. A word in place of a number counts as invalid just like a
    // number out of range.
    const Case cases[] = {
        {"", 200, 20, 1000, 100, 256, 30, 64, 0},
        {"STRANGER_LOG_LINES 5\r\nSTRANGER_LOG_LINES_PER_ADDRESS 2", 5, 2, 1000, 100, 256, 30, 64, 0},
        {"MSGCOLLECT_MAX_CONNECTIONS 4\r\nMSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS 2", 200, 20, 4, 2, 256, 30, 64, 0},
        {"DESCRIPTOR_RESERVE 0\r\nPEER_ID_TIMEOUT 5\r\nMAX_PEER_LINKS_PER_ADDRESS 3", 200, 20, 1000, 100, 0, 5, 3, 0},
        {"STRANGER_LOG_LINES 0", 200, 20, 1000, 100, 256, 30, 64, 1},
        {"MSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS -1", 200, 20, 1000, 100, 256, 30, 64, 1},
        {"DESCRIPTOR_RESERVE many", 200, 20, 1000, 100, 256, 30, 64, 1},
        {"PEER_ID_TIMEOUT 86401", 200, 20, 1000, 100, 256, 30, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* p = ReadServerProfile(c.line);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nStrangerLogLines, c.lines);
        EXPECT_EQ(p->m_nStrangerLogLinesPerAddress, c.linesPerAddress);
        EXPECT_EQ(p->m_nMcMaxConnections, c.mcTotal);
        EXPECT_EQ(p->m_nMcMaxConnectionsPerAddress, c.mcPerAddress);
        EXPECT_EQ(p->m_nDescriptorReserve, c.reserve);
        EXPECT_EQ(p->m_nPeerIdTimeout, c.idTimeout);
        EXPECT_EQ(p->m_nMaxPeerLinksPerAddress, c.peerLinks);
        EXPECT_EQ(p->GetInvalidEntryCount(), c.invalid);
    }
}

// MSGCOLLECT_ALLOWED_SENDERS: addresses and prefixes, comma-separated, the
// keyword's lines adding up; an entry that cannot be read is named and left
// out. MSGCOLLECT_LOG_COPIES takes 0 to 1000.
TEST_F(ProfileFiles, McAllowedSendersAddUpAndLeaveOutWhatCannotBeRead)
{
    kvn_test::LogCapture log;
    kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt",
                        "MSGCOLLECT_ALLOWED_SENDERS 10.1.2.0/24, 127.0.0.2\r\n"
                        "MSGCOLLECT_ALLOWED_SENDERS \"fd00::/64,192.168.7.9/33, 172.16.0.0/12\"\r\n"
                        "MSGCOLLECT_ALLOWED_SENDERS host.example, ::ffff:10.9.0.0/112 // the old net\r\n"
                        "MSGCOLLECT_LOG_COPIES 0\r\n");
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
    auto* p = static_cast<CKvnServerProfile*>(s_pProfile);
    EXPECT_TRUE(p->m_bMcAllowedSendersGiven);
    // The three lines name seven entries and two are left out: a prefix length of 33, more than
    // the 32 bits of an IPv4 address, and a host name. The first and third lines are unquoted
    // lists with a blank after the comma, so this keyword reads on past the first word, where
    // other unquoted string values stop. The trailing comment is still dropped.
    EXPECT_EQ(p->m_listMcAllowedSenders.size(), 5u);
    EXPECT_EQ(p->m_nMcLogCopies, 0);
    EXPECT_EQ(log.Count("Invalid MSGCOLLECT_ALLOWED_SENDERS entry left out: "), 2u);
    EXPECT_TRUE(log.Has("entry left out: 192.168.7.9/33"));
    EXPECT_TRUE(log.Has("entry left out: host.example"));
    // The check that the address parses is a nonfatal one because googletest's fatal assertions
    // need a function returning void, and this lambda returns bool.
    const auto allows = [&](const char* address) {
        uint32_t value = 0;
        EXPECT_TRUE(kvn::ParseIPv4(address, &value)) << address;
        return std::any_of(p->m_listMcAllowedSenders.begin(), p->m_listMcAllowedSenders.end(),
                           [&](const kvn::AddressPrefix& prefix) { return kvn::PrefixHolds(prefix, value); });
    };
    const struct {
        const char* address;
        bool allowed;
    } senders[] = {{"10.1.2.0", true},    {"10.1.2.255", true},  {"10.1.3.1", false},  {"127.0.0.2", true},
                   {"127.0.0.1", false},  {"172.31.255.1", true}, {"172.32.0.1", false}, {"10.9.200.1", true},
                   {"192.168.7.9", false}};
    for (const auto& s : senders)
        EXPECT_EQ(allows(s.address), s.allowed) << s.address;

    // The literals decay to const char*, which gives the four tuples the same type, as a braced
    // list in a range-for requires.
    for (const auto& [line, copies, invalid] : {std::tuple{"", 5, 0}, std::tuple{"MSGCOLLECT_LOG_COPIES 1000", 1000, 0},
                                                std::tuple{"MSGCOLLECT_LOG_COPIES 1001", 5, 1},
                                                std::tuple{"MSGCOLLECT_LOG_COPIES -1", 5, 1}}) {
        SCOPED_TRACE(line);
        kvn_test::WriteFile(m_base + "/config/kvsvrprf.txt", std::string(line) + "\r\n");
        ASSERT_TRUE(CKvnProfile::InitProfile(KV_SERVER_PROFILE));
        p = static_cast<CKvnServerProfile*>(s_pProfile);
        EXPECT_EQ(p->m_nMcLogCopies, copies);
        EXPECT_EQ(p->GetInvalidEntryCount(), invalid);
        // The senders read earlier in this test must not carry over into a newly read profile.
        EXPECT_FALSE(p->m_bMcAllowedSendersGiven);
    }
}

TEST_F(ProfileFiles, McLogSizeTakesOneToFiveHundredMegabytes)
{
    // Zero is the default but not an accepted value, so the field reads 0 in the first case and in
    // the refused ones alike. Only the invalid count tells them apart.
    const struct {
        const char* line;
        int32_t size;
        int invalid;
    } cases[] = {
        {"", 0, 0},
        {"MSGCOLLECT_MAXIMUM_LOG_SIZE 1", 1, 0},
        {"MSGCOLLECT_MAXIMUM_LOG_SIZE 500", 500, 0},
        {"MSGCOLLECT_MAXIMUM_LOG_SIZE 0", 0, 1},
        {"MSGCOLLECT_MAXIMUM_LOG_SIZE 501", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto* p = ReadServerProfile(c.line);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nMsgCollectMaxLogSize, c.size);
        EXPECT_EQ(p->GetInvalidEntryCount(), c.invalid);
    }
}

TEST(ProfileValues, StringAndIntegerRules)
{
    struct Case {
        const char* token;
        bool stringOk;
        const char* string;
        bool intOk;
        int32_t integer;
    };
    // The two parsers treat the same token differently: "12 13" is the string "12" but no integer,
    // since after a number only a comment may follow. A quoted string ends at the same kind of
    // quote that opened it, so an apostrophe inside double quotes is kept, and one left open is
    // refused. An unquoted word also ends where "//" begins.
    const Case cases[] = {
        {"2300 // port", true, "2300", true, 2300},
        {"23x", true, "23x", false, 0},
        {"-17", true, "-17", true, -17},
        {"+", true, "+", true, 0},
        {"2147483647", true, "2147483647", true, INT32_MAX},
        {"-2147483648", true, "-2147483648", true, INT32_MIN},
        {"2147483648", true, "2147483648", false, 0},
        {"12 13", true, "12", false, 0},
        {"'a b' tail", true, "a b", false, 0},
        {"\"x'y\"", true, "x'y", false, 0},
        {"'open", false, "", false, 0},
        {"//x", false, "", false, 0},
        {"word//x", true, "word", false, 0},
        {"", false, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        std::string s;
        EXPECT_EQ(CKvnProfile::ParseStringValue(c.token, s), c.stringOk);
        if (c.stringOk) {
            EXPECT_EQ(s, c.string);
        }
        // 99 is not an expected result of any case, so a parser that reported success without
        // storing a number would be caught. After a failure the output is not compared.
        int32_t n = 99;
        EXPECT_EQ(CKvnProfile::ParseIntegerValue(c.token, n), c.intOk);
        if (c.intOk) {
            EXPECT_EQ(n, c.integer);
        }
    }
}

TEST(ProfileValues, KeyboardMappingNames)
{
    // Here 0 means an acceptable name and 1 a refused one. The name becomes part of a path, with
    // ".txt" added, in the configuration folder, so separators and dots are refused along with
    // blanks and line ends.
    for (const char* good : {"tso", "TSO_map-2", "a"})
        EXPECT_EQ(CKvnServerProfile::ValidateKeyboardMappingName(good), 0) << good;
    for (const char* bad : {"", "my.map", "..", "a/b", "a\\b", "a b", "x\n"})
        EXPECT_EQ(CKvnServerProfile::ValidateKeyboardMappingName(bad), 1) << bad;
}

} // namespace

TEST_F(ProfileFiles, SerialPortDeviceEntries)
{
    // Both profile kinds take the entries; a malformed one counts as invalid
    // and a repeated port keeps its first value.
    const std::string text =
        "SERIAL_PORT_DEVICE = \"3::/dev/pts/7\"\n"
        "SERIAL_PORT_DEVICE = 4::/dev/ttyUSB0\n"
        "SERIAL_PORT_DEVICE = \"3::/dev/pts/9\"\n"
        "SERIAL_PORT_DEVICE = \"33::/dev/ttyS1\"\n"
        "SERIAL_PORT_DEVICE = \"0::/dev/ttyS1\"\n"
        "SERIAL_PORT_DEVICE = \"x5::/dev/ttyS1\"\n"
        "SERIAL_PORT_DEVICE = \"5:/dev/ttyS1\"\n"
        "SERIAL_PORT_DEVICE = \"5::\"\n"
        "SERIAL_PORT_DEVICE = \"5::dev/ttyS1\"\n";
    for (int type : {KV_SERVER_PROFILE, KV_CLIENT_PROFILE}) {
        SCOPED_TRACE(type);
        // The capture is made anew for each profile type, so a message logged for the server
        // profile cannot satisfy the checks for the client profile.
        LogCapture log;
        kvn_test::WriteFile(m_base + "/config/" + (type == KV_SERVER_PROFILE ? "kvsvrprf.txt" : "kvcliprf.txt"),
                            text);
        ASSERT_TRUE(CKvnProfile::InitProfile(type));
        EXPECT_EQ(s_pProfile->GetTotalEntryCount(), 9);
        // Only the first two of the nine lines are taken. The repeated port 3 counts as invalid
        // along with the ports 33, 0 and x5, the single colon, the empty path and the relative
        // path.
        EXPECT_EQ(s_pProfile->GetInvalidEntryCount(), 7);
        EXPECT_EQ(s_pProfile->SerialPortDevice(3), "/dev/pts/7");
        EXPECT_EQ(s_pProfile->SerialPortDevice(4), "/dev/ttyUSB0");
        // No entry for port 5 was accepted, so the name is derived from the number: 5 - 1 gives
        // /dev/ttyS4.
        EXPECT_EQ(s_pProfile->SerialPortDevice(5), "/dev/ttyS4");
        EXPECT_EQ(s_pProfile->SerialPortDevice(1), "/dev/ttyS0");
        EXPECT_TRUE(log.Has("SERIAL_PORT_DEVICE of port 3 given again; the first entry is kept"));
        EXPECT_TRUE(log.Has("SERIAL_PORT_DEVICE of port 5 is not an absolute path"));
        CKvnProfile::DestroyProfile(type);
    }
}
