/*
 * Runs the configuration queries against configurations built in memory. Keyboard maps are written
 * to an archive image and loaded back, then taken through find, copy, compile and map, the order
 * in which each result feeds the next call. Groups and host sessions are filled in field by field
 * and asked by index or port. A log capture holds the trace lines, so that the logged part of an
 * answer can be checked beside its return value.
 */
#include "server/config_queries.h"

#include "basui/test_support.h"
#include "config/class_registry.h"
#include "config/client_cfg.h"
#include "config/compiled_keyboard_map.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/keyboard_map.h"
#include "config/keyboard_maps.h"
#include "config/protocol_cfg.h"
#include "config/user_cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using KeyPairs = std::vector<std::pair<uint32_t, uint32_t>>;

// One row's keyboard map before it is stored. In the rows below, scope 0 serves every session and
// -1 relies on the sessions list.
struct MapSpec {
    std::string name;
    int32_t scope;
    std::vector<std::string> sessions;
    KeyPairs keys;
};

// A map as a stored set would hold it, with key cells as they stand
// (including cells a mapping file could never produce).
std::unique_ptr<CConfiguredKeyboardMap> MakeMap(const MapSpec& spec)
{
    // The writes must keep the order in which Serialize reads the fields. A field added or moved
    // there has to be added or moved here as well, or all later values are read from the wrong
    // place.
    CArchive out;
    out << uint32_t{1} << spec.name << uint32_t{KEYBOARD_MAP_SERVER} << spec.scope;
    out.WriteFlag(true);
    out << std::string("test map") << static_cast<uint32_t>(spec.sessions.size());
    // The server list gets the same length as the session list: a map for the one session MVS1 is
    // written with one SRV1.
    out.WriteStrings(std::vector<std::string>(spec.sessions.size(), "SRV1"));
    out.WriteStrings(spec.sessions);
    out.WriteStrings({});
    out.WriteCount(spec.keys.size());
    for (const auto& [from, to] : spec.keys)
        out.Write(CMappedKey(from, to, "key").ToRecord());
    // The image is a named local, so it stays alive until Serialize has finished with the archive
    // that reads it.
    const std::vector<uint8_t> image = out.TakeImage();
    static const CClassRegistry registry;
    CArchive in(image, registry, "map");
    auto map = std::make_unique<CConfiguredKeyboardMap>();
    map->Serialize(in);
    return map;
}

// Takes each row through the whole chain, because the steps depend on each other: the index found
// selects the map copied, the copy is compiled, and the keystrokes go through the compiled table.
TEST(KeyboardMaps, FindCompileAndMapAsOneTable)
{
    struct Case {
        const char* name;
        // Order matters, since the first map that fits is the answer.
        std::vector<MapSpec> set;
        std::string session;
        // Position in set, or -1 when no map serves the session; the keystrokes of a -1 row are
        // not looked at.
        int expectedMap;
        std::vector<std::pair<uint32_t, uint32_t>> keystrokes; // key, cell it becomes
        const char* logged;                                    // a line the case writes, or null
    };
    // In the first row both maps fit MVS1, and index 0 wins, so 0x10 becomes 0x20 and not 0x30. In
    // the last row the second key is 0x10 + 0xC50 = 0xC60; shifted right by four the keys are 1
    // and 198, which are equal modulo 197, yet each must keep its own to-key.
    const std::vector<Case> cases = {
        {"scope 0 first serves every session",
         {{"ALL", 0, {}, {{0x10, 0x20}}}, {"MVS", -1, {"MVS1"}, {{0x10, 0x30}}}},
         "MVS1", 0, {{0x10, 0x20}}, nullptr},
        {"listed session after a session-type map",
         {{"TYPE", 3, {}, {}}, {"MVS", -1, {"MVS1"}, {{0x10, 0x30}}}},
         "MVS1", 1, {{0x10, 0x30}, {0x11, 0x11}}, nullptr},
        {"names compare with case", {{"MVS", -1, {"MVS1"}, {}}}, "mvs1", -1, {},
         "Keyboard map for session mvs1 not found in keyboard list."},
        {"scope not set is passed over", {{"NONE", -2, {"MVS1"}, {}}}, "MVS1", -1, {}, nullptr},
        {"later duplicate from-key wins",
         {{"DUP", 0, {}, {{0x00010041, 0x100}, {0x00010041, 0x200}}}},
         "ANY", 0, {{0x00010041, 0x200}}, nullptr},
        {"zero to-key is skipped and the key maps to itself",
         {{"ZERO", 0, {}, {{0x41, 0}, {0x42, 0x43}}}},
         "ANY", 0, {{0x41, 0x41}, {0x42, 0x43}}, "Invalid key mapping encountered. FromKey: 0x41 ToKey: 0x0"},
        {"zero from-key is skipped", {{"ZERO", 0, {}, {{0, 0x43}}}}, "ANY", 0, {{0, 0}},
         "Invalid key mapping encountered. FromKey: 0x0 ToKey: 0x43"},
        {"keys in one bucket stay apart",
         {{"BUCKET", 0, {}, {{0x10, 0x1}, {0x10 + (197u << 4), 0x2}}}},
         "ANY", 0, {{0x10, 0x1}, {0x10 + (197u << 4), 0x2}, {0x11, 0x11}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, made before the queries run, so that a line logged by an
        // earlier row cannot satisfy this one.
        kvn_test::LogCapture log;
        CConfiguredKeyboardMaps maps;
        // Adding in row order keeps the indexes of maps and c.set equal, which the name check
        // below relies on.
        for (const MapSpec& spec : c.set)
            maps.AddKeyboardMap(*MakeMap(spec));
        const int index = FindKeyboardMapByMapName(maps, c.session);
        // A wrong index ends the whole test, as the checks that follow would compare against
        // another map.
        ASSERT_EQ(index, c.expectedMap);
        if (index >= 0) {
            // GetKeyboardMap wants an empty map, so each row copies into a new one.
            CConfiguredKeyboardMap copy;
            ASSERT_TRUE(GetKeyboardMap(maps, index, copy));
            const auto compiled = CompileKeyboardMap(copy, 7);
            ASSERT_NE(compiled, nullptr);
            EXPECT_EQ(compiled->m_strName, c.set[static_cast<size_t>(index)].name);
            EXPECT_EQ(compiled->m_hSession, 7u);
            for (const auto& [key, expected] : c.keystrokes) {
                // A start value that no row expects shows that MapKey really wrote the cell. With
                // 0 here, the row that expects key 0 to stay 0 would pass even if nothing was
                // written.
                uint32_t cell = 0xDEAD;
                EXPECT_TRUE(MapKey(*compiled, key, cell));
                EXPECT_EQ(cell, expected) << "key 0x" << std::hex << key;
            }
        }
        // A null only means that the row does not look at the log, not that nothing was logged.
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
    }
}

// With an empty set even index 0 is outside. The -1 case matters because a failed find returns it,
// and a caller may pass it straight on.
TEST(KeyboardMaps, IndexOutsideTheSetIsRefused)
{
    CConfiguredKeyboardMaps maps;
    CConfiguredKeyboardMap map;
    EXPECT_FALSE(GetKeyboardMap(maps, 0, map));
    EXPECT_FALSE(GetKeyboardMap(maps, -1, map));
}

// Two groups with opposite authorities show that each flag comes from its own field and from the
// group asked for.
TEST(GroupQueries, AuthoritiesAndClassesByGroupIndex)
{
    CUserCfg users;
    {
        // Authorities not named here must start as false in a new CGroupInfo; the expected values
        // count on it.
        CGroupInfo admins;
        admins.m_strName = "ADMINS";
        admins.m_bModifyServerConfig = true;
        admins.m_bUseScripts = true;
        admins.m_bRespondToMessages = true;
        admins.m_lstClasses = {"PROD", "TEST"};
        users.AddGroup(admins);
        CGroupInfo viewers;
        viewers.m_strName = "VIEWERS";
        viewers.m_bManageScripts = true;
        viewers.m_bLogoffUsers = true;
        viewers.m_bReadOnlySession = true;
        users.AddGroup(viewers);
    }
    const int admins = users.FindGroupByName("ADMINS");
    const int viewers = users.FindGroupByName("VIEWERS");
    // These are not reset between the two groups, so the viewers' round also proves that false is
    // written over an earlier true, as with modify.
    bool modify = false, manage = false, use = false, logoff = false, respond = false, readOnly = false;

    EXPECT_TRUE(GetConfigAuthorizations(users, admins, modify));
    EXPECT_TRUE(GetGroupScriptAuthorizations(users, admins, manage, use));
    EXPECT_TRUE(GetGroupUserAuthorizations(users, admins, logoff, respond, readOnly));
    EXPECT_EQ(std::vector<bool>({modify, manage, use, logoff, respond, readOnly}),
              std::vector<bool>({true, false, true, false, true, false}));

    EXPECT_TRUE(GetConfigAuthorizations(users, viewers, modify));
    EXPECT_TRUE(GetGroupScriptAuthorizations(users, viewers, manage, use));
    EXPECT_TRUE(GetGroupUserAuthorizations(users, viewers, logoff, respond, readOnly));
    EXPECT_EQ(std::vector<bool>({modify, manage, use, logoff, respond, readOnly}),
              std::vector<bool>({false, true, false, true, false, true}));

    // The entry already present shows that classes are appended: the list grows to three while the
    // answer counts just the two added.
    std::vector<std::string> classes = {"EARLIER"};
    EXPECT_EQ(GetGroupSessionClasses(users, admins, classes), 2);
    EXPECT_EQ(classes, std::vector<std::string>({"EARLIER", "PROD", "TEST"}));
    // A group without classes appends nothing and answers 1.
    EXPECT_EQ(GetGroupSessionClasses(users, viewers, classes), 1);
    EXPECT_EQ(classes.size(), 3u);

    // An index that names no group answers no authority.
    modify = true;
    // Only two groups exist, so 5 is past the end. The flag was set to true first, so the false
    // below must come from the query.
    EXPECT_FALSE(GetConfigAuthorizations(users, 5, modify));
    EXPECT_FALSE(modify);
    // The 0 here is distinct from the 1 that a group without classes gives.
    EXPECT_EQ(GetGroupSessionClasses(users, -1, classes), 0);
}

// Takes over comm, which may be null: the host then has a protocol but no connection settings.
CHostCfg MakeHost(const std::string& name, std::unique_ptr<CHostCommBaseCfg> comm)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_pProtocolCfg = std::make_unique<CProtocolVtCfg>();
    host.m_pProtocolCfg->m_pCommCfg = std::move(comm);
    return host;
}

// The type tag is set by hand to match the class made here, so the two must be kept in step.
std::unique_ptr<CHostCommBaseCfg> SerialOn(uint32_t port)
{
    auto serial = std::make_unique<CHostCommSerialDirectCfg>();
    serial->m_eType = HOST_COMM_SERIAL_DIRECT;
    serial->m_nComPort = port;
    return serial;
}

// The telnet host and the one without connection settings come first, so the search has to pass
// both. Port 3 is on hosts 2 and 3, and the answer must be 2.
TEST(HostQueries, FirstDirectSerialSessionOnThePort)
{
    kvn_test::LogCapture log;
    CConfiguredHosts hosts;
    auto telnet = std::make_unique<CHostCommTelnetClientCfg>();
    telnet->m_eType = HOST_COMM_TELNET_CLIENT;
    hosts.m_arrHosts.push_back(MakeHost("TELNET", std::move(telnet)));
    hosts.m_arrHosts.push_back(MakeHost("NOCOMM", nullptr));
    hosts.m_arrHosts.push_back(MakeHost("SERIAL3", SerialOn(3)));
    hosts.m_arrHosts.push_back(MakeHost("SERIAL3B", SerialOn(3)));
    hosts.m_arrHosts.push_back(MakeHost("SERIAL4", SerialOn(4)));

    EXPECT_EQ(FindHostByCommPort(hosts, 3), 2);
    EXPECT_EQ(FindHostByCommPort(hosts, 4), 4);
    // Checked before the search for port 5, because the capture keeps its lines and that search
    // logs this one.
    EXPECT_FALSE(log.Has("not found in Host list"));
    EXPECT_EQ(FindHostByCommPort(hosts, 5), -1);
    EXPECT_TRUE(log.Has("Comm port number 5 not found in Host list."));
}

} // namespace
