/*
 * Tests the keyboard-map classes without the file reader: building a map from session entries and
 * mapped keys, renaming, copying, storing and loading, the lookup table of the compiled map, and
 * the set that registers itself as the active one. Table-driven tests run each row on a new map
 * with a cleared log. Store and Load pass a single object through its Serialize, while a whole set
 * goes through WriteObject and ReadObject. SampleMap and ExpectSameMap supply the filled map and
 * the comparison that the copy and storage tests share.
 */
#include "acp/acp.h"
#include "config/archive.h"
#include "config/class_registry.h"
#include "config/compiled_keyboard_map.h"
#include "config/host_cfg.h"
#include "config/keyboard_map.h"
#include "config/keyboard_map_link.h"
#include "config/keyboard_maps.h"
#include "config/test_log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Built on first use and kept until the program ends, so an archive can refer to it for its whole
// life.
const CClassRegistry& Registry()
{
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddKeyboardMapClasses(r);
        return r;
    }();
    return registry;
}

// An archive made without an image writes, and one made over an image reads. Serialize serves both
// directions, which is why the object cannot be const here.
std::vector<uint8_t> Store(CObject& object)
{
    CArchive ar;
    object.Serialize(ar);
    return ar.TakeImage();
}

// Also checks that the whole image was used up; a reader that stops early would otherwise pass
// unnoticed when the fields it did read are right.
template <class T>
void Load(const std::vector<uint8_t>& image, T& object)
{
    CArchive ar(image, Registry());
    object.Serialize(ar);
    EXPECT_EQ(ar.BytesLeft(), 0u);
}

// Gives the bare characters, without length or terminator; the caller adds the padding.
std::vector<uint8_t> Bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

class KeyboardMapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CAcp::InitAcp(); }
    config_test::LogCapture m_log;
};

TEST_F(KeyboardMapTest, NewMapHasDefaults)
{
    CConfiguredKeyboardMap map;
    EXPECT_EQ(map.m_nVersion, 1u);
    EXPECT_EQ(map.m_nMapType, static_cast<uint32_t>(KEYBOARD_MAP_SERVER));
    EXPECT_EQ(map.m_nScope, KEYBOARD_MAP_SCOPE_NOT_SET);
    EXPECT_TRUE(map.m_bFlag);
    EXPECT_EQ(map.m_nSessionMapEntries, 0u);
    EXPECT_TRUE(map.GetMappedKeys().empty());
}

TEST_F(KeyboardMapTest, SessionEntriesFollowTheScope)
{
    struct Case {
        const char* name;
        int32_t scope;
        int32_t scopeAfter;
        size_t entriesAfter;
        const char* line;
    };
    // The first entry moves an unset scope to SESSIONS. The scopes ALL and 22, a session type,
    // must survive unchanged and keep the lists empty.
    const Case cases[] = {
        {"not set", KEYBOARD_MAP_SCOPE_NOT_SET, KEYBOARD_MAP_SCOPE_SESSIONS, 1, "Adding keyboard map for SRV1::MVS1"},
        {"sessions", KEYBOARD_MAP_SCOPE_SESSIONS, KEYBOARD_MAP_SCOPE_SESSIONS, 1, "Adding keyboard map for SRV1::MVS1"},
        {"all", KEYBOARD_MAP_SCOPE_ALL, KEYBOARD_MAP_SCOPE_ALL, 0,
         "Scope of this keyboard mapping already set to all sessions. Entry not added"},
        {"type 22", 22, 22, 0,
         "Scope of this keyboard mapping already set to all sessions of type 22. Entry not added"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        CConfiguredKeyboardMap map("MAP1");
        map.m_nScope = c.scope;
        // The result is true for a dropped entry too, so only the lists, the counter and the log
        // tell the outcomes apart.
        EXPECT_TRUE(map.AddSessionMapEntry("SRV1", "MVS1"));
        EXPECT_EQ(map.m_nScope, c.scopeAfter);
        EXPECT_EQ(map.m_lstServerNames.size(), c.entriesAfter);
        EXPECT_EQ(map.m_lstSessionNames.size(), c.entriesAfter);
        EXPECT_EQ(map.m_nSessionMapEntries, c.entriesAfter);
        EXPECT_TRUE(m_log.RecentContains(c.line)) << m_log.Recent();
        if (c.entriesAfter == 0) {
            // The severity letter stands between blanks in a log line: W for a warning, and E for
            // an error in AddMappedKeyResults.
            EXPECT_NE(m_log.Recent().find(" W "), std::string::npos) << "a refused entry is a warning";
        }
    }
}

// A session entry is the pair of names at one index, so both lists and the counter must grow
// together.
TEST_F(KeyboardMapTest, SecondSessionEntryExtendsBothLists)
{
    CConfiguredKeyboardMap map("MAP1");
    map.AddSessionMapEntry("SRV1", "MVS1");
    map.AddSessionMapEntry("SRV2", "MVS2");
    EXPECT_EQ(map.m_lstServerNames, (std::vector<std::string>{"SRV1", "SRV2"}));
    EXPECT_EQ(map.m_lstSessionNames, (std::vector<std::string>{"MVS1", "MVS2"}));
    EXPECT_EQ(map.m_nSessionMapEntries, 2u);
}

TEST_F(KeyboardMapTest, AddMappedKeyResults)
{
    struct Case {
        const char* from;
        const char* to;
        int result;
        uint32_t fromCell;
        uint32_t toCell;
        const char* label;
        const char* line;
    };
    // Names are matched in exact case, and only the new key gets _KEY appended. A key with a
    // modifier has its own key value: ENTER_KEY is 0xE100 but SHIFT_ENTER_KEY is 0x0004E2D0, so a
    // cell cannot be formed by adding modifier bits to the plain key.
    const Case cases[] = {
        {"PA1_KEY", "ENTER", MAPPED_KEY_ADDED, 0xE220, 0xE100, "PA1_KEY->ENTER_KEY",
         "Keyboard Map: MAP1 From Key: PA1_KEY To Key: ENTER"},
        // The modifier word stands in the high half of each cell.
        {"CTRL_A_KEY", "ALT_B", MAPPED_KEY_ADDED, 0x0002E262, 0x0001E295, "CTRL_A_KEY->ALT_B_KEY", nullptr},
        {"SHIFT_ENTER_KEY", "0", MAPPED_KEY_ADDED, 0x0004E2D0, 0x30, "SHIFT_ENTER_KEY->0_KEY", nullptr},
        // Longer than 31 characters: cut.
        {"SHIFT_NUMPAD_PERIOD_KEY", "CTRL_CURSOR_RIGHT", MAPPED_KEY_ADDED, 0x0004E2D1, 0x0002E0E9,
         "SHIFT_NUMPAD_PERIOD_KEY->CTRL_C", nullptr},
        {"PA1_KEY", "ENTER_KEY", MAPPED_KEY_BAD_TO_KEY, 0, 0, nullptr, "To-Key name ENTER_KEY has no ACP value"},
        {"pa1_key", "ENTER", MAPPED_KEY_BAD_FROM_KEY, 0, 0, nullptr, "From-Key name pa1_key has no ACP value"},
        {"PA1", "ENTER", MAPPED_KEY_BAD_FROM_KEY, 0, 0, nullptr, "From-Key name PA1 has no ACP value"},
        {"PA1_KEY", "", MAPPED_KEY_BAD_TO_KEY, 0, 0, nullptr, "To-Key name  has no ACP value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        m_log.Clear();
        CConfiguredKeyboardMap map("MAP1");
        EXPECT_EQ(map.AddMappedKey(c.from, c.to), c.result);
        if (c.result == MAPPED_KEY_ADDED) {
            ASSERT_EQ(map.GetMappedKeys().size(), 1u);
            const CMappedKey& key = map.GetMappedKeys()[0];
            EXPECT_EQ(key.m_dwFromKey, c.fromCell);
            EXPECT_EQ(key.m_dwToKey, c.toCell);
            EXPECT_EQ(key.GetLabel(), c.label);
            // The cut label shows the limit: SHIFT_NUMPAD_PERIOD_KEY has 23 characters and the
            // arrow 2, which leaves 6 for the new key, CTRL_C.
            EXPECT_LE(key.GetLabel().size(), 31u);
        } else {
            EXPECT_TRUE(map.GetMappedKeys().empty());
            EXPECT_NE(m_log.Recent().find(" E "), std::string::npos) << "a bad key name is an error";
        }
        if (c.line) {
            EXPECT_TRUE(m_log.RecentContains(c.line)) << m_log.Recent();
        }
    }
}

// The configured map keeps duplicates in the order they were added; it is SetKey of the compiled
// map that lets a later entry replace an earlier one.
TEST_F(KeyboardMapTest, SameFromKeyTwiceKeepsBothEntries)
{
    CConfiguredKeyboardMap map("MAP1");
    EXPECT_EQ(map.AddMappedKey("PA1_KEY", "ENTER"), 0);
    EXPECT_EQ(map.AddMappedKey("PA1_KEY", "CLEAR"), 0);
    ASSERT_EQ(map.GetMappedKeys().size(), 2u);
    EXPECT_EQ(map.GetMappedKeys()[1].m_dwToKey, 0xE201u);
}

TEST_F(KeyboardMapTest, RenameSession)
{
    struct Case {
        const char* name;
        std::vector<std::string> sessions;
        const char* oldName;
        bool result;
        std::vector<std::string> after;
        const char* line;
    };
    // Only the first exact match is renamed, so a second MVS1 keeps its name and mvs1 does not
    // match at all. A failed rename changes nothing.
    const Case cases[] = {
        {"first of two", {"MVS1", "TSO", "MVS1"}, "MVS1", true, {"MVSX", "TSO", "MVS1"},
         "Name of session in session class MAP1 changed from MVS1 to MVSX"},
        {"exact case", {"mvs1", "MVS1"}, "MVS1", true, {"mvs1", "MVSX"}, nullptr},
        {"absent", {"MVS1"}, "MVS2", false, {"MVS1"}, "Session MVS2 in keyboard map MAP1 not found"},
        {"no sessions", {}, "MVS1", false, {}, "Keyboard map MAP1 not associated with specific sessions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        CConfiguredKeyboardMap map("MAP1");
        // A row without sessions stands for a map that serves all sessions, which has its own log
        // line instead of "not found".
        if (c.sessions.empty())
            map.m_nScope = KEYBOARD_MAP_SCOPE_ALL;
        for (const auto& s : c.sessions)
            map.AddSessionMapEntry("SRV1", s);
        EXPECT_EQ(map.RenameSession(c.oldName, "MVSX"), c.result);
        EXPECT_EQ(map.m_lstSessionNames, c.after);
        // The server list must keep its length and contents, or the pairs would no longer match.
        EXPECT_EQ(map.m_lstServerNames.size(), c.sessions.size());
        for (const auto& server : map.m_lstServerNames)
            EXPECT_EQ(server, "SRV1");
        if (c.line) {
            EXPECT_TRUE(m_log.RecentContains(c.line)) << m_log.Recent();
        }
    }
}

// Type, flag, description and lists all differ from a new map's defaults, so a field that a copy
// or a load forgets shows up in ExpectSameMap. The scope becomes SESSIONS through
// AddSessionMapEntry.
CConfiguredKeyboardMap SampleMap()
{
    CConfiguredKeyboardMap map("TSOMAP");
    map.m_nMapType = KEYBOARD_MAP_CLIENT;
    map.m_bFlag = false;
    map.m_strDescription = "PA keys for TSO";
    map.AddSessionMapEntry("SRV1", "MVS1");
    map.AddSessionMapEntry("SRV2", "MVS2");
    map.m_lstMappingsUsedBy = {"USER1"};
    map.AddMappedKey("PA1_KEY", "ENTER");
    map.AddMappedKey("CTRL_A_KEY", "ALT_B");
    return map;
}

// Leaves out m_nVersion, which does not follow the source map through a load; tests that care
// check it themselves.
void ExpectSameMap(const CConfiguredKeyboardMap& a, const CConfiguredKeyboardMap& b)
{
    EXPECT_EQ(a.m_strName, b.m_strName);
    EXPECT_EQ(a.m_nMapType, b.m_nMapType);
    EXPECT_EQ(a.m_nScope, b.m_nScope);
    EXPECT_EQ(a.m_bFlag, b.m_bFlag);
    EXPECT_EQ(a.m_strDescription, b.m_strDescription);
    EXPECT_EQ(a.m_nSessionMapEntries, b.m_nSessionMapEntries);
    EXPECT_EQ(a.m_lstServerNames, b.m_lstServerNames);
    EXPECT_EQ(a.m_lstSessionNames, b.m_lstSessionNames);
    EXPECT_EQ(a.m_lstMappingsUsedBy, b.m_lstMappingsUsedBy);
    // The assertion protects the indexing below. It leaves only this function, so the calling test
    // goes on after a failure.
    ASSERT_EQ(a.GetMappedKeys().size(), b.GetMappedKeys().size());
    for (size_t i = 0; i < a.GetMappedKeys().size(); ++i) {
        EXPECT_EQ(a.GetMappedKeys()[i].m_dwFromKey, b.GetMappedKeys()[i].m_dwFromKey);
        EXPECT_EQ(a.GetMappedKeys()[i].m_dwToKey, b.GetMappedKeys()[i].m_dwToKey);
        EXPECT_EQ(a.GetMappedKeys()[i].GetLabel(), b.GetMappedKeys()[i].GetLabel());
    }
}

TEST_F(KeyboardMapTest, StoredMapReadsBackTheSame)
{
    CConfiguredKeyboardMap map = SampleMap();
    // A value other than the current version shows that a loaded map ends up with version 1
    // whatever the stored map held.
    map.m_nVersion = 9;
    const std::vector<uint8_t> image = Store(map);
    CConfiguredKeyboardMap loaded;
    Load(image, loaded);
    ExpectSameMap(loaded, map);
    EXPECT_EQ(loaded.m_nVersion, 1u);
}

// Pins the stored bytes, so that a change of field order or width is noticed even when storing and
// loading still agree with each other. Numbers take four bytes with the low byte first, the flag
// included; a short string has a one-byte length in front, and lists and keys have a two-byte
// count.
TEST_F(KeyboardMapTest, StoredMapLayout)
{
    CConfiguredKeyboardMap map("M");
    map.m_nScope = KEYBOARD_MAP_SCOPE_ALL;
    map.AddMappedKey("PA1_KEY", "ENTER");
    std::vector<uint8_t> expected = {
        1, 0, 0, 0,     // version
        1, 'M',         // name
        1, 0, 0, 0,     // server map
        0, 0, 0, 0,     // all sessions
        1, 0, 0, 0,     // flag
        0,              // description
        0, 0, 0, 0,     // session entries
        0, 0, 0, 0, 0, 0, // three empty name lists
        1, 0,           // one key
    };
    // Four reserved bytes, then version 1, then the two cells with the low byte first: 0xE220 is
    // stored as 20 E2 00 00.
    const uint8_t record[16] = {0, 0, 0, 0, 1, 0, 0, 0, 0x20, 0xE2, 0, 0, 0x00, 0xE1, 0, 0};
    expected.insert(expected.end(), record, record + 16);
    const std::vector<uint8_t> label = Bytes("PA1_KEY->ENTER_KEY");
    expected.insert(expected.end(), label.begin(), label.end());
    // The label field is 32 bytes wide. PA1_KEY->ENTER_KEY has 18 characters, so 14 zeros follow
    // and the whole record takes 16 + 32 = 48 bytes.
    expected.resize(expected.size() + 32 - label.size(), 0);
    EXPECT_EQ(Store(map), expected);
}

TEST_F(KeyboardMapTest, KeyRecordIgnoresReservedBytesAndKeepsItsVersion)
{
    CMappedKey key(0xE220, 0xE100, "PA1_KEY->ENTER_KEY");
    std::array<uint8_t, CMappedKey::kRecordSize> record = key.ToRecord();
    // The OR is zero only if all four reserved bytes are.
    EXPECT_EQ(record[0] | record[1] | record[2] | record[3], 0);
    // Values in the reserved bytes must not disturb the fields that follow them.
    record[0] = 0xAB;
    record[3] = 0xCD;
    record[4] = 7; // version
    // A label filling all 32 bytes is cut to 31 characters.
    for (size_t i = 16; i < 48; ++i)
        record[i] = 'X';
    const CMappedKey loaded = CMappedKey::FromRecord(record);
    // FromRecord keeps the version it finds, unlike a key loaded through Serialize, which gets
    // version 1.
    EXPECT_EQ(loaded.m_nVersion, 7u);
    EXPECT_EQ(loaded.m_dwFromKey, 0xE220u);
    EXPECT_EQ(loaded.m_dwToKey, 0xE100u);
    EXPECT_EQ(loaded.GetLabel(), std::string(31, 'X'));
}

TEST_F(KeyboardMapTest, MappedKeyAsObject)
{
    CMappedKey key(0x0002E262, 0xE100, "CTRL_A_KEY->ENTER_KEY");
    key.m_nVersion = 5;
    const std::vector<uint8_t> image = Store(key);
    // As an object a key lacks the four reserved bytes of the record: three numbers of 4 bytes and
    // the 32-byte label make 44.
    ASSERT_EQ(image.size(), 44u);
    EXPECT_EQ(image[0], 5);
    // The last byte of the label field stays zero, as a label has at most 31 characters.
    EXPECT_EQ(image[43], 0);
    CMappedKey loaded;
    Load(image, loaded);
    // The image holds version 5, but loading sets the current one.
    EXPECT_EQ(loaded.m_nVersion, 1u);
    EXPECT_EQ(loaded.m_dwFromKey, 0x0002E262u);
    EXPECT_EQ(loaded.GetLabel(), "CTRL_A_KEY->ENTER_KEY");

    CMappedKey copy;
    // 3 differs from both the default 1 and the source's 5, so either value would reveal that the
    // copy had touched the version.
    copy.m_nVersion = 3;
    copy.Assign(key);
    EXPECT_EQ(copy.m_nVersion, 3u) << "Copy leaves the version";
    EXPECT_EQ(copy.m_dwToKey, 0xE100u);
    EXPECT_EQ(copy.GetLabel(), key.GetLabel());
}

TEST_F(KeyboardMapTest, DamagedKeyCountIsRefused)
{
    CConfiguredKeyboardMap map = SampleMap();
    std::vector<uint8_t> image = Store(map);
    // Claim one key more than the image holds.
    const size_t countAt = image.size() - 2 * CMappedKey::kRecordSize - 2;
    // The keys end the image, so the low byte of their two-byte count lies just before two 48-byte
    // records. Checking the old value first makes a layout change fail here and not damage some
    // other byte.
    ASSERT_EQ(image[countAt], 2);
    image[countAt] = 3;
    CConfiguredKeyboardMap loaded;
    CArchive ar(image, Registry());
    // The third record would lie beyond the end of the image; the reader must throw and not return
    // a shortened map.
    EXPECT_THROW(loaded.Serialize(ar), CArchiveException);
}

TEST_F(KeyboardMapTest, CopyAppendsListsAndCopiesKeys)
{
    const CConfiguredKeyboardMap map = SampleMap();
    CConfiguredKeyboardMap copy;
    copy.Assign(map);
    ExpectSameMap(copy, map);
    // Copying again appends the name lists; the keys are copied by index.
    copy.Assign(map);
    EXPECT_EQ(copy.m_lstSessionNames, (std::vector<std::string>{"MVS1", "MVS2", "MVS1", "MVS2"}));
    // The second copy replaces keys 0 and 1 in place, so the number stays at 2 while the name
    // lists double.
    EXPECT_EQ(copy.GetMappedKeys().size(), 2u);
}

TEST_F(KeyboardMapTest, CompiledMapStoresOnlyNameFlagAndDescription)
{
    CCompiledKeyboardMap compiled;
    EXPECT_EQ(compiled.m_hSession, 0u);
    EXPECT_TRUE(compiled.m_bFlag);
    compiled.m_strName = "MAP1";
    compiled.m_strDescription = "Desc";
    // m_hSession and the key table are filled so that the tests below can show that neither is
    // stored or copied.
    compiled.m_hSession = 12;
    compiled.m_bFlag = false;
    compiled.SetKey(0xE220, 0xE100);
    const std::vector<uint8_t> image = Store(compiled);
    // Version, name with its length, the cleared flag as four zero bytes and the description with
    // its length: 4 + 5 + 4 + 5 = 18 bytes.
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 4, 'M', 'A', 'P', '1', 0, 0, 0, 0, 4, 'D', 'e', 's', 'c'};
    EXPECT_EQ(image, expected);

    CCompiledKeyboardMap loaded;
    Load(image, loaded);
    EXPECT_EQ(loaded.m_strName, "MAP1");
    EXPECT_EQ(loaded.m_strDescription, "Desc");
    EXPECT_FALSE(loaded.m_bFlag);
    // Back at its default, not 12, since the image does not carry it.
    EXPECT_EQ(loaded.m_hSession, 0u);
    EXPECT_EQ(loaded.GetKeyCount(), 0u);

    CCompiledKeyboardMap copy;
    copy.Assign(compiled);
    EXPECT_EQ(copy.m_strName, "MAP1");
    // Assign leaves out the same two things as storing does, so a copy has to be given its session
    // and keys again.
    EXPECT_EQ(copy.m_hSession, 0u);
    EXPECT_EQ(copy.GetKeyCount(), 0u);
}

TEST_F(KeyboardMapTest, CompiledKeyTable)
{
    CCompiledKeyboardMap compiled;
    // The low four bits are dropped before the division, so 0xE220 to 0xE22F share a bucket.
    // 0xE220 >> 4 is 3618, and 3618 % 197 gives bucket 72.
    EXPECT_EQ(CCompiledKeyboardMap::BucketOf(0xE220), (0xE220u >> 4) % 197);
    // Keys 197 * 16 apart share a bucket and stay apart.
    const uint32_t a = 0xE220;
    const uint32_t b = a + 197 * 16;
    // The second key gives 3618 + 197 = 3815, whose remainder is 72 again, so the pair really
    // tests a collision.
    ASSERT_EQ(CCompiledKeyboardMap::BucketOf(a), CCompiledKeyboardMap::BucketOf(b));
    compiled.SetKey(a, 0xE100);
    compiled.SetKey(b, 0xE201);
    // Replaces the first entry for this key and leaves its neighbour in the bucket alone, so the
    // count stays at 2.
    compiled.SetKey(a, 0xE206); // the later entry wins
    uint32_t to = 0;
    EXPECT_TRUE(compiled.LookupKey(a, to));
    EXPECT_EQ(to, 0xE206u);
    EXPECT_TRUE(compiled.LookupKey(b, to));
    EXPECT_EQ(to, 0xE201u);
    EXPECT_FALSE(compiled.LookupKey(0x41, to));
    EXPECT_EQ(compiled.GetKeyCount(), 2u);
}

TEST_F(KeyboardMapTest, ActiveSetFollowsTheNewestSet)
{
    // The active set is shared by the whole process, so this holds only if earlier tests have left
    // no set behind.
    EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), nullptr);
    {
        CConfiguredKeyboardMaps first;
        EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), &first);
        // A set registers in two places, its own static pointer and the host link, and both must
        // agree.
        EXPECT_EQ(kvn::GetActiveKeyboardMaps(), &first);
        {
            auto second = std::make_unique<CConfiguredKeyboardMaps>();
            EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), second.get());
            {
                // An older set going away leaves the active one alone.
                auto third = std::make_unique<CConfiguredKeyboardMaps>();
                auto* active = third.get();
                // The second set is no longer active when it goes. Its destructor must clear the
                // registration only when it names that same set, or the third would be lost here.
                second.reset();
                EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), active);
            }
        }
        // When the active set goes, nothing takes its place: the first set still exists but does
        // not become active again.
        EXPECT_EQ(CConfiguredKeyboardMaps::GetActive(), nullptr);
    }
    EXPECT_EQ(kvn::GetActiveKeyboardMaps(), nullptr);
}

TEST_F(KeyboardMapTest, SetAddsCopiesAndRenamesThroughTheHostLink)
{
    CConfiguredKeyboardMaps maps;
    CConfiguredKeyboardMap map = SampleMap();
    EXPECT_TRUE(maps.AddKeyboardMap(map));
    CConfiguredKeyboardMap all("ALLMAP");
    all.m_nScope = KEYBOARD_MAP_SCOPE_ALL;
    EXPECT_TRUE(maps.AddKeyboardMap(all));
    map.m_lstSessionNames.clear(); // the set holds its own copy
    ASSERT_EQ(maps.TotalKeyboardMaps(), 2);
    EXPECT_EQ(maps.GetKeyboardMaps()[0]->m_lstSessionNames.size(), 2u);

    m_log.Clear();
    // Reaches the set through the interface that the host list uses, not through the object
    // itself.
    kvn::KeyboardMapRenameTarget* target = kvn::GetActiveKeyboardMaps();
    ASSERT_EQ(target, &maps);
    EXPECT_TRUE(target->RenameSessionInKeyboardMap("MVS2", "MVS9"));
    EXPECT_EQ(maps.GetKeyboardMaps()[0]->m_lstSessionNames, (std::vector<std::string>{"MVS1", "MVS9"}));
    // The count in the log includes both maps, although only TSOMAP has session names to change.
    EXPECT_TRUE(m_log.RecentContains("Old session name: MVS2 New session name: MVS9 nKeyboardMaps: 2"));
    EXPECT_TRUE(m_log.RecentContains("Session renamed from MVS2 to MVS9 in keyboard map TSOMAP"));
    // ALLMAP has no session entries, so no rename may be reported for it; the call as a whole
    // still returns true.
    EXPECT_FALSE(m_log.RecentContains("in keyboard map ALLMAP"));

    EXPECT_TRUE(maps.RemoveAllKeyboardMaps());
    EXPECT_EQ(maps.TotalKeyboardMaps(), 0);
    m_log.Clear();
    // An empty set is no failure: the result stays true and only the log tells that there was
    // nothing to rename.
    EXPECT_TRUE(maps.RenameSessionInKeyboardMap("MVS1", "MVS2"));
    EXPECT_TRUE(m_log.RecentContains("No keyboard maps are defined"));
}

// The host list is given no reference to the set; the two meet only through the active
// registration, so the set must exist before the rename.
TEST_F(KeyboardMapTest, HostRenameReachesTheActiveSet)
{
    CConfiguredKeyboardMaps maps;
    maps.AddKeyboardMap(SampleMap());
    CConfiguredHosts hosts;
    EXPECT_EQ(hosts.RenameHostReferences("MVS1", "PROD"), RENAME_HOST_OK);
    EXPECT_EQ(maps.GetKeyboardMaps()[0]->m_lstSessionNames, (std::vector<std::string>{"PROD", "MVS2"}));
    // A session rename must leave the server names alone.
    EXPECT_EQ(maps.GetKeyboardMaps()[0]->m_lstServerNames, (std::vector<std::string>{"SRV1", "SRV2"}));
}

TEST_F(KeyboardMapTest, StoredSetReadsBackTheSame)
{
    CConfiguredKeyboardMaps maps;
    maps.AddKeyboardMap(SampleMap());
    CConfiguredKeyboardMap second("SECOND");
    // A session type as scope, with no entries or keys, makes the second map differ from the first
    // and tests that empty lists load in a set.
    second.m_nScope = 3;
    maps.AddKeyboardMap(second);

    CArchive out;
    out.WriteObject(&maps);
    const std::vector<uint8_t> image = out.TakeImage();

    CArchive in(image, Registry());
    std::unique_ptr<CConfiguredKeyboardMaps> loaded = in.ReadObject<CConfiguredKeyboardMaps>();
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->TotalKeyboardMaps(), 2);
    // Maps are compared by index, so their order in the set must survive storage as well.
    ExpectSameMap(*loaded->GetKeyboardMaps()[0], *maps.GetKeyboardMaps()[0]);
    ExpectSameMap(*loaded->GetKeyboardMaps()[1], *maps.GetKeyboardMaps()[1]);
    EXPECT_EQ(loaded->m_nVersion, 1u);
}

} // namespace
