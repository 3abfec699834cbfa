/*
 * Tests the way from mapping-file lines to finished maps in two stages. The first fixture hands
 * single lines to AssignEntry and checks the result, the log and the map. The second installs a
 * KeyboardMappingFiles builder in the server profile and reads fixture files from disk, so that
 * line parsing, the begin, assign and end calls and the resulting set are tested together. Log
 * texts are part of the expected behaviour and are read back through m_log.
 */
#include "acp/acp.h"
#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"
#include "config/keyboard_map_file.h"
#include "config/test_log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The fixtures stand in the config folder of a small installation tree.
#define FIXTURE_FOLDER KVN_CONFIG_TESTDATA "/config"

namespace {

using kvn::KeyboardMappingFiles;

class KeyboardMappingFileTest : public ::testing::Test {
protected:
    // Key names are looked up as ACP values, so the ACP is initialised before the first test.
    // GoogleTest calls this once for each suite, so MappingFileReadTest, which inherits it, gets
    // its own call.
    static void SetUpTestSuite() { CAcp::InitAcp(); }
    config_test::LogCapture m_log;
};

TEST_F(KeyboardMappingFileTest, EntriesOfAMappingFile)
{
    struct Case {
        const char* keyword;
        const char* value;
        bool accepted;
        const char* line; // expected in the log, or nullptr
    };
    // Two refused rows show that _KEY is appended to the new key: CLEAR_KEY becomes CLEAR_KEY_KEY,
    // and the empty value becomes a bare _KEY.
    const Case cases[] = {
        {"KEYBOARD_MAPPING_TYPE", "client", true, nullptr},
        {"KEYBOARD_MAPPING_TYPE", "BOTH", false, "Invalid Keyboard Map Type value detected: BOTH"},
        {"KEYBOARD_MAPPING_DESCRIPTION", "Two words // kept", true, nullptr},
        {"KEYBOARD_MAPPING_FOR", "SRV1::MVS1", true, "Adding keyboard map for SRV1::MVS1"},
        {"KEYBOARD_MAPPING_FOR", "all", true, nullptr},
        {"KEYBOARD_MAPPING_FOR", "MVS1", false, "Invalid keyboard mapping session entry: MVS1"},
        {"KEYBOARD_MAPPING_FOR", "::MVS1", false, "Invalid keyboard mapping session entry: ::MVS1"},
        {"KEYBOARD_MAPPING_FOR", "SRV1::", false, "Invalid keyboard mapping session entry: SRV1::"},
        {"RESET_KEY", "CLEAR", true, "Key RESET_KEY remapped to key CLEAR_KEY"},
        {"RESET_KEY", "clear", true, "Key RESET_KEY remapped to key CLEAR_KEY"},
        {"RESET_KEY", "CLEAR_KEY", false, "Invalid new key: CLEAR_KEY. No change made to RESET_KEY"},
        {"RESET_KEY", "", false, "Invalid new key: . No change made to RESET_KEY"},
        {"NOT_A_KEY", "CLEAR", false, "Invalid key name: NOT_A_KEY. New key CLEAR not remapped"},
        {"_KEY", "CLEAR", false, "Unknown profile keyword: _KEY"},
        {"RESET", "CLEAR", false, "Unknown profile keyword: RESET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.value);
        // Neighbouring rows can expect the same line, as CLEAR and clear do, so the log of the row
        // before must not satisfy this one.
        m_log.Clear();
        // A new map for each row keeps the ALL row from changing the scope that other rows see.
        CConfiguredKeyboardMap map("MAP1");
        EXPECT_EQ(KeyboardMappingFiles::AssignEntry(map, c.keyword, c.value), c.accepted);
        if (c.line) {
            EXPECT_TRUE(m_log.RecentContains(c.line)) << m_log.Recent();
        }
        // A refused line has to leave the map as it was constructed.
        if (!c.accepted) {
            EXPECT_EQ(map.m_nMapType, static_cast<uint32_t>(KEYBOARD_MAP_SERVER));
            EXPECT_EQ(map.m_nScope, KEYBOARD_MAP_SCOPE_NOT_SET);
            EXPECT_TRUE(map.GetMappedKeys().empty());
        }
    }
}

TEST_F(KeyboardMappingFileTest, EntryValuesReachTheMap)
{
    CConfiguredKeyboardMap map("MAP1");
    KeyboardMappingFiles::AssignEntry(map, "KEYBOARD_MAPPING_TYPE", "client");
    EXPECT_EQ(map.m_nMapType, static_cast<uint32_t>(KEYBOARD_MAP_CLIENT));
    KeyboardMappingFiles::AssignEntry(map, "KEYBOARD_MAPPING_DESCRIPTION", "Two words // kept");
    EXPECT_EQ(map.m_strDescription, "Two words // kept");
    // A second description replaces the first, and the apostrophe ends it.
    KeyboardMappingFiles::AssignEntry(map, "KEYBOARD_MAPPING_DESCRIPTION", "It's short");
    EXPECT_EQ(map.m_strDescription, "It");
    KeyboardMappingFiles::AssignEntry(map, "RESET_KEY", "CLEAR");
    ASSERT_EQ(map.GetMappedKeys().size(), 1u);
    EXPECT_EQ(map.GetMappedKeys()[0].m_dwFromKey, 0xE1F0u);
    EXPECT_EQ(map.GetMappedKeys()[0].m_dwToKey, 0xE201u);
    EXPECT_EQ(map.GetMappedKeys()[0].GetLabel(), "RESET_KEY->CLEAR_KEY");
}

// The server profile reads the files and hands their lines to the builder.
class MappingFileReadTest : public KeyboardMappingFileTest {
protected:
    // Both settings are static and must stand before the first read: the base directory decides
    // where the files are looked for, and the target receives their lines.
    void SetUp() override
    {
        CKvnOs::SetBaseDirectory(KVN_CONFIG_TESTDATA);
        CKvnServerProfile::SetKeyboardMappingTarget(&m_files);
    }
    // m_files ends with the fixture, so the static target is cleared first and cannot point to a
    // destroyed builder. Whatever the test has read, s_pProfile must point to the fixture's
    // profile again.
    void TearDown() override
    {
        CKvnServerProfile::SetKeyboardMappingTarget(nullptr);
        CKvnOs::SetBaseDirectory("");
        EXPECT_EQ(s_pProfile, &m_profile) << "profile object put back";
    }

    CKvnServerProfile m_profile; // the program's profile
    KeyboardMappingFiles m_files;
};

TEST_F(MappingFileReadTest, FixtureBuildsItsMap)
{
    // Enters through the profile keyword, as a line of the server profile would; the later tests
    // call ReadKeyboardMappingFile directly.
    EXPECT_TRUE(m_profile.AssignEntry("KEYBOARD_MAPPING_NAME", "tso_keys"));
    CConfiguredKeyboardMaps* maps = m_files.GetKeyboardMaps();
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), maps);
    ASSERT_EQ(maps->TotalKeyboardMaps(), 1);
    const CConfiguredKeyboardMap& map = *maps->GetKeyboardMaps()[0];
    EXPECT_EQ(map.m_strName, "tso_keys");
    EXPECT_EQ(map.m_nMapType, static_cast<uint32_t>(KEYBOARD_MAP_CLIENT));
    // The blank at the end is part of the expected text, since SetDescription reads the value as
    // if quoted.
    EXPECT_EQ(map.m_strDescription, "PA keys on the function row ");
    EXPECT_EQ(map.m_nScope, KEYBOARD_MAP_SCOPE_SESSIONS);
    // The two lists run in parallel: index 0 is SRV1::MVS1 and index 1 is SRV1::TSO2, so a server
    // appears once for each of its sessions.
    EXPECT_EQ(map.m_lstServerNames, (std::vector<std::string>{"SRV1", "SRV1"}));
    EXPECT_EQ(map.m_lstSessionNames, (std::vector<std::string>{"MVS1", "TSO2"}));
    EXPECT_EQ(map.m_nSessionMapEntries, 2u);

    struct Expected {
        uint32_t from;
        uint32_t to;
        const char* label;
    };
    // Listed in file order. The high half of a cell holds the modifier: 0x0002E262 is modifier
    // 0x0002 with key value 0xE262.
    const Expected keys[] = {
        {0xE220, 0xE100, "PA1_KEY->ENTER_KEY"},
        {0xE1F0, 0xE201, "RESET_KEY->CLEAR_KEY"},
        {0x0002E262, 0x0001E295, "CTRL_A_KEY->ALT_B_KEY"},
        {0xE222, 0xE201, "PA3_KEY->CLEAR_KEY"},
    };
    ASSERT_EQ(map.GetMappedKeys().size(), std::size(keys));
    for (size_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(keys[i].label);
        EXPECT_EQ(map.GetMappedKeys()[i].m_dwFromKey, keys[i].from);
        EXPECT_EQ(map.GetMappedKeys()[i].m_dwToKey, keys[i].to);
        EXPECT_EQ(map.GetMappedKeys()[i].GetLabel(), keys[i].label);
    }
    // The line with a hyphen in its keyword cannot be read: an invalid entry.
    EXPECT_TRUE(m_log.Contains("Total profile entries:   14"));
    // Of the 14 entries 6 are invalid, which leaves the 8 checked above: the type, the
    // description, two sessions and four keys.
    EXPECT_TRUE(m_log.Contains("Invalid profile entries: 6"));
    EXPECT_TRUE(m_log.Contains("Opened keyboard mapping file: " FIXTURE_FOLDER "/tso_keys.txt"));
}

TEST_F(MappingFileReadTest, SecondFileAddsToTheSameSet)
{
    EXPECT_EQ(m_profile.ReadKeyboardMappingFile("tso_keys"), 0);
    CConfiguredKeyboardMaps* maps = m_files.GetKeyboardMaps();
    m_log.Clear();
    EXPECT_EQ(m_profile.ReadKeyboardMappingFile("all_sessions"), 0);
    // Same pointer as after the first file: the second BeginKeyboardMap must reuse the set.
    ASSERT_EQ(m_files.GetKeyboardMaps(), maps);
    ASSERT_EQ(maps->TotalKeyboardMaps(), 2);
    const CConfiguredKeyboardMap& all = *maps->GetKeyboardMaps()[1];
    EXPECT_EQ(all.m_strName, "all_sessions");
    EXPECT_EQ(all.m_strDescription, "Every session");
    EXPECT_EQ(all.m_nScope, KEYBOARD_MAP_SCOPE_ALL);
    EXPECT_TRUE(all.m_lstSessionNames.empty());
    EXPECT_TRUE(m_log.RecentContains("Scope of this keyboard mapping already set to all sessions. Entry not added"));
    // The same key twice keeps both entries in file order.
    ASSERT_EQ(all.GetMappedKeys().size(), 2u);
    EXPECT_EQ(all.GetMappedKeys()[0].m_dwToKey, 0xE201u);
    EXPECT_EQ(all.GetMappedKeys()[1].m_dwToKey, 0xE100u);
    // The session line dropped because of the ALL scope still counts as valid, as
    // AddSessionMapEntry returns true for it.
    EXPECT_TRUE(m_log.RecentContains("Invalid profile entries: 0"));
}

TEST_F(MappingFileReadTest, FilesThatAddNoMap)
{
    struct Case {
        const char* name;
        int result;
        const char* line;
    };
    // Result 2 stands for an empty file, 3 for a file that cannot be opened or a refused name. The
    // name ../config/tso_keys leads back to an existing fixture, so only the name check can make
    // it fail.
    const Case cases[] = {
        {"empty", 2, "Keyboard mapping file is empty: " FIXTURE_FOLDER "/empty.txt"},
        {"absent", 3,
         "Keyboard mapping file open failure: " FIXTURE_FOLDER "/absent.txt LastError: 2"},
        // Names that could lead out of the folder are never opened.
        {"../config/tso_keys", 3, "Keyboard mapping name invalid syntax"},
        {"tso_keys.txt", 3, "Keyboard mapping name invalid syntax"},
        {"sub/tso_keys", 3, "Keyboard mapping name invalid syntax"},
        {"", 3, "Keyboard mapping name invalid syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        EXPECT_EQ(m_profile.ReadKeyboardMappingFile(c.name), c.result);
        EXPECT_TRUE(m_log.RecentContains(c.line)) << m_log.Recent();
        // BeginKeyboardMap makes the set, so it must not be called until the file has proved to
        // have content. The builder is shared by all rows, so a set made by one would show in the
        // next.
        EXPECT_EQ(m_files.GetKeyboardMaps(), nullptr) << "no set without a map";
        EXPECT_EQ(s_pProfile, &m_profile);
    }
}

TEST_F(MappingFileReadTest, LinesWithoutAFileAreRefused)
{
    // Lines handed over outside a file have no map to go to.
    EXPECT_FALSE(m_files.AssignKeyboardMappingEntry("PA1_KEY", "ENTER"));
    // Ending without a beginning must neither fail nor create a set.
    m_files.EndKeyboardMap();
    EXPECT_EQ(m_files.GetKeyboardMaps(), nullptr);
}

} // namespace
