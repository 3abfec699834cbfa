#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/keyboard_map_link.h"
#include "config/usage_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// In-memory usage tables standing in for the configuration root.
class FakeUsageTables : public kvn::ConfigUsageTables {
public:
    bool CommPortRegisterUsage(uint32_t port, uint32_t value) override
    {
        return Set(com, port, value);
    }
    bool CommPortUnregisterUsage(uint32_t port) override { return Set(com, port, 0); }
    uint32_t CommPortCheckUsage(uint32_t port) const override
    {
        // A port past the table reads as unused, matching Set, which refuses to write there.
        return port < com.size() ? com[port] : 0;
    }
    bool CommPortGetAll(std::vector<uint32_t>& usage) const override
    {
        usage = com;
        return true;
    }
    bool Pci3270RegisterUsage(uint32_t slot, uint32_t value) override
    {
        return Set(pci, slot, value);
    }
    bool Pci3270UnregisterUsage(uint32_t slot) override { return Set(pci, slot, 0); }
    bool Pci3270GetAll(std::vector<uint32_t>& usage) const override
    {
        usage = pci;
        return true;
    }
    bool IpPortRegisterUsage(uint32_t port, uint32_t value) override
    {
        // A map has no upper bound, so unlike the COM and PCI tables this one accepts any port
        // number and overwrites an earlier entry.
        ip[port] = value;
        return true;
    }
    // False when the port had no entry, so a second release can be told from the first.
    bool IpPortUnregisterUsage(uint32_t port) override { return ip.erase(port) == 1; }
    uint32_t IpPortCheckUsage(uint32_t port) const override
    {
        auto it = ip.find(port);
        return it == ip.end() ? 0 : it->second;
    }

    // 33 entries allow the indexes 0 to 32; the 17 PCI entries below allow 0 to 16.
    std::vector<uint32_t> com = std::vector<uint32_t>(33, 0);
    std::vector<uint32_t> pci = std::vector<uint32_t>(17, 0);
    std::map<uint32_t, uint32_t> ip;

private:
    static bool Set(std::vector<uint32_t>& table, uint32_t i, uint32_t value)
    {
        if (i >= table.size())
            return false;
        table[i] = value;
        return true;
    }
};

class RecordingKeyboardMaps : public kvn::KeyboardMapRenameTarget {
public:
    bool RenameSessionInKeyboardMap(const std::string& oldName, const std::string& newName) override
    {
        renames.emplace_back(oldName, newName);
        return true;
    }
    // Pairs of old and new name in the order of the calls.
    std::vector<std::pair<std::string, std::string>> renames;
};

// Builds a session of type HOST_TYPE_3151 whose connection has the given kind. The resource number
// goes into the field that the connection class uses for it, and is dropped when none of the four
// classes matches, as with HOST_COMM_NONE.
CHostCfg MakeHost(const std::string& name, uint32_t kind, uint32_t resource, bool enabled = true)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolBaseCfg>();
    host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_3151;
    // Has to come before GetCommCfg, because this call decides which connection class the casts
    // below will meet.
    host.m_pProtocolCfg->SetConnectionKind(kind);
    CHostCommBaseCfg* comm = host.GetCommCfg();
    if (auto* c = dynamic_cast<CHostCommSerialDirectCfg*>(comm))
        c->m_nComPort = resource;
    else if (auto* c = dynamic_cast<CHostCommTcpServerCfg*>(comm))
        c->m_nPort = resource;
    else if (auto* c = dynamic_cast<CHostCommAttachmatePciCfg*>(comm))
        c->m_nPciSlot = resource;
    else if (auto* c = dynamic_cast<CHostCommTelnetClientCfg*>(comm))
        c->m_nPort = resource;
    return host;
}

class HostList : public ::testing::Test {
protected:
    void SetUp() override { kvn::SetConfigUsageTables(&usage); }
    void TearDown() override
    {
        // Both targets live no longer than the test, so the global pointers must not outlast them.
        kvn::SetConfigUsageTables(nullptr);
        kvn::SetActiveKeyboardMaps(nullptr);
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& h : hosts.m_arrHosts)
            names.push_back(h.m_strName);
        return names;
    }

    // Declared before hosts and therefore destroyed after it.
    FakeUsageTables usage;
    CConfiguredHosts hosts;
};

TEST_F(HostList, AddHostClampsTheIndex)
{
    // The list grows as B, then A B, then A B D with 99 clamped to 2; the insertion at 2 puts C
    // before D.
    hosts.AddHost(0, MakeHost("B", HOST_COMM_NONE, 0));
    hosts.AddHost(-5, MakeHost("A", HOST_COMM_NONE, 0));
    hosts.AddHost(99, MakeHost("D", HOST_COMM_NONE, 0));
    hosts.AddHost(2, MakeHost("C", HOST_COMM_NONE, 0));
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(hosts.FindHostByName("C"), 2);
    EXPECT_EQ(hosts.FindHostByName("c"), -1);

    // The list holds copies: changing the caller's object changes nothing.
    CHostCfg mine = MakeHost("E", HOST_COMM_TELNET_CLIENT, 23);
    hosts.AddHost(4, mine);
    // Only the caller's connection gets port 24. A shared connection object would show 24 in the
    // list as well, where the test expects 23.
    static_cast<CHostCommTelnetClientCfg*>(mine.GetCommCfg())->m_nPort = 24;
    CHostCfg got;
    ASSERT_TRUE(hosts.GetHost(4, got));
    EXPECT_EQ(static_cast<CHostCommTelnetClientCfg*>(got.GetCommCfg())->m_nPort, 23u);
    // GetHost must hand out a copy too, so the two connection objects have different addresses.
    EXPECT_NE(got.GetCommCfg(), hosts.m_arrHosts[4].GetCommCfg());
    // Five sessions use the indexes 0 to 4, so 5 is the first one refused.
    EXPECT_FALSE(hosts.GetHost(5, got));
    EXPECT_FALSE(hosts.RemoveHost(-1));
}

TEST_F(HostList, AddHostRegistersTheResourceOfEnabledSessions)
{
    hosts.AddHost(0, MakeHost("com", HOST_COMM_SERIAL_DIRECT, 3));
    hosts.AddHost(0, MakeHost("tcp", HOST_COMM_TCP_SERVER, 1090));
    hosts.AddHost(0, MakeHost("pci", HOST_COMM_ATTACHMATE_PCI, 4));
    hosts.AddHost(0, MakeHost("off", HOST_COMM_SERIAL_DIRECT, 5, false));
    hosts.AddHost(0, MakeHost("telnet", HOST_COMM_TELNET_CLIENT, 23));
    CHostCfg bare;
    bare.m_strName = "bare";
    hosts.AddHost(0, bare);
    // The value 2 is what AddHost writes as USAGE_IN_USE. Port 5 stays 0 because its session is
    // disabled, and port 23 because a telnet client holds no resource.
    EXPECT_EQ(::CommPortCheckUsage(3), 2u);
    EXPECT_EQ(::CommPortCheckUsage(5), 0u);
    EXPECT_EQ(::IpPortCheckUsage(1090), 2u);
    EXPECT_EQ(::IpPortCheckUsage(23), 0u);
    EXPECT_EQ(usage.pci[4], 2u);
    EXPECT_EQ(hosts.TotalHosts(), 6);
}

// Which usage entry is left after removing the first of two sessions.
TEST_F(HostList, RemoveHostReleasesOnlyUnsharedResources)
{
    struct Case {
        const char* name;
        uint32_t kind;
        bool removedEnabled;
        bool otherPresent;
        bool otherEnabled;
        uint32_t usageAfter;
    } cases[] = {
        {"COM port of an enabled session", HOST_COMM_SERIAL_DIRECT, true, false, false, 0},
        {"COM port of a disabled session is not its own", HOST_COMM_SERIAL_DIRECT, false, false, false, 2},
        {"COM port still used by an enabled session", HOST_COMM_SERIAL_DIRECT, true, true, true, 2},
        {"COM port used only by a disabled session", HOST_COMM_SERIAL_DIRECT, true, true, false, 0},
        {"TCP port of an enabled session", HOST_COMM_TCP_SERVER, true, false, false, 0},
        {"TCP port of a disabled session", HOST_COMM_TCP_SERVER, false, false, false, 0},
        {"TCP port still used by an enabled session", HOST_COMM_TCP_SERVER, false, true, true, 2},
        {"PCI slot of a disabled session", HOST_COMM_ATTACHMATE_PCI, false, false, false, 0},
        {"PCI slot still used by an enabled session", HOST_COMM_ATTACHMATE_PCI, true, true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New tables for each case, so an entry left over from one case cannot decide the next.
        FakeUsageTables tables;
        kvn::SetConfigUsageTables(&tables);
        CConfiguredHosts list;
        // Must fit the smaller fake table, whose last index is 16; beyond that the PCI
        // registration would be refused.
        const uint32_t number = 9;
        // Reads the entry of the table that belongs to the kind of this case.
        auto usageOf = [&] {
            switch (c.kind) {
            case HOST_COMM_SERIAL_DIRECT:
                return ::CommPortCheckUsage(number);
            case HOST_COMM_TCP_SERVER:
                return ::IpPortCheckUsage(number);
            default:
                return tables.pci[number];
            }
        };
        // Whatever registered the resource before, it is in use now.
        switch (c.kind) {
        case HOST_COMM_SERIAL_DIRECT:
            ::CommPortRegisterUsage(number, 2);
            break;
        case HOST_COMM_TCP_SERVER:
            ::IpPortRegisterUsage(number, 2);
            break;
        default:
            ::Pci3270RegisterUsage(number, 2);
        }
        // A disabled session registers nothing by itself. The entry made above is what lets a case
        // show whether RemoveHost released it (0) or left it (2).
        list.AddHost(0, MakeHost("removed", c.kind, number, c.removedEnabled));
        if (c.otherPresent)
            list.AddHost(1, MakeHost("other", c.kind, number, c.otherEnabled));
        // Index 0 is the session called "removed"; the other one, if present, moves down from 1 to
        // 0.
        ASSERT_TRUE(list.RemoveHost(0));
        EXPECT_EQ(usageOf(), c.usageAfter);
        EXPECT_EQ(list.TotalHosts(), c.otherPresent ? 1 : 0);
    }
    // The tables of the last case are gone by now, so the global pointer goes back to the
    // fixture's own.
    kvn::SetConfigUsageTables(&usage);
}

TEST_F(HostList, RenameHostReturnCodes)
{
    hosts.AddHost(0, MakeHost("MVS1", HOST_COMM_NONE, 0));
    hosts.AddHost(1, MakeHost("MVS2", HOST_COMM_NONE, 0));
    struct Case {
        const char* name;
        // The cases build on one another and must keep their order: the fourth turns MVS1 into
        // mvs2, and the fifth turns MVS2 into PROD, which the names expected later include.
        int index;
        std::string newName;
        int rc;
        std::vector<std::string> namesAfter;
    } cases[] = {
        {"empty name", 0, "", RENAME_HOST_EMPTY, {"MVS1", "MVS2"}},
        {"same name", 0, "MVS1", RENAME_HOST_SAME, {"MVS1", "MVS2"}},
        {"name of another session", 0, "MVS2", RENAME_HOST_EXISTS, {"MVS1", "MVS2"}},
        {"names compare exactly", 0, "mvs2", RENAME_HOST_OK, {"mvs2", "MVS2"}},
        {"fresh name", 1, "PROD", RENAME_HOST_OK, {"mvs2", "PROD"}},
        {"no session at the index", 2, "X", RENAME_HOST_BAD_INDEX, {"mvs2", "PROD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hosts.RenameHost(c.index, c.newName), c.rc);
        EXPECT_EQ(Names(), c.namesAfter);
    }
}

TEST_F(HostList, RenameFollowsIntoClassesAndKeyboardMaps)
{
    CConfiguredClasses classes;
    // The rename reaches the classes through GetRegistered, so the test means nothing unless this
    // object is the registered one.
    ASSERT_EQ(CConfiguredClasses::GetRegistered(), &classes);
    CClassCfg ops;
    ops.m_strName = "OPS";
    // MVS1 is listed twice to show how far a rename goes within one class.
    ops.m_lstSessions = {"A", "MVS1", "MVS1"};
    CClassCfg other;
    other.m_strName = "OTHER";
    other.m_lstSessions = {"B"};
    classes.AddClass(ops);
    classes.AddClass(other);
    RecordingKeyboardMaps maps;
    kvn::SetActiveKeyboardMaps(&maps);

    hosts.AddHost(0, MakeHost("MVS1", HOST_COMM_NONE, 0));
    EXPECT_EQ(hosts.RenameHost(0, "PROD"), RENAME_HOST_OK);
    // Only the first entry of a class takes the new name.
    EXPECT_EQ(classes.m_arrClasses[0].m_lstSessions, (std::vector<std::string>{"A", "PROD", "MVS1"}));
    EXPECT_EQ(classes.m_arrClasses[1].m_lstSessions, std::vector<std::string>{"B"});
    ASSERT_EQ(maps.renames.size(), 1u);
    EXPECT_EQ(maps.renames[0], (std::pair<std::string, std::string>{"MVS1", "PROD"}));

    // A refused rename touches nothing.
    EXPECT_EQ(hosts.RenameHost(0, ""), RENAME_HOST_EMPTY);
    // Still one entry: the empty name is refused before the classes and maps are told.
    EXPECT_EQ(maps.renames.size(), 1u);

    // Without keyboard maps or classes the rename still succeeds.
    kvn::SetActiveKeyboardMaps(nullptr);
    // Called directly, so only the references change: the class entry becomes TEST while the
    // session in the list is still called PROD.
    EXPECT_EQ(hosts.RenameHostReferences("PROD", "TEST"), RENAME_HOST_OK);
    EXPECT_EQ(classes.m_arrClasses[0].m_lstSessions[1], "TEST");
}

TEST_F(HostList, FindHostByTypeSkipsDisabledSessions)
{
    hosts.AddHost(0, MakeHost("off", HOST_COMM_NONE, 0, false));
    CHostCfg bare;
    bare.m_strName = "bare";
    hosts.AddHost(1, bare);
    hosts.AddHost(2, MakeHost("on", HOST_COMM_NONE, 0));
    // Index 0 has the right type but is disabled, and index 1 is enabled but has no protocol
    // settings, so the search goes on to 2.
    EXPECT_EQ(hosts.FindHostByType(HOST_TYPE_3151), 2);
    EXPECT_EQ(hosts.FindHostByType(HOST_TYPE_VT220), -1);
}

TEST_F(HostList, MacroSets)
{
    CMacroCfg set;
    set.m_strName = "VT";
    hosts.AddMacro(set);
    // Reusing the object also shows that AddMacro copies; with a shared object both sets would now
    // be called TANDEM.
    set.m_strName = "TANDEM";
    hosts.AddMacro(set);
    EXPECT_EQ(hosts.TotalMacros(), 2);
    EXPECT_EQ(hosts.FindMacroByName("TANDEM"), 1);
    EXPECT_EQ(hosts.FindMacroByName("tandem"), -1);
    ASSERT_TRUE(hosts.RemoveMacro(0));
    CMacroCfg got;
    // Removing index 0 moved TANDEM down from 1, which leaves index 1 out of range.
    ASSERT_TRUE(hosts.GetMacro(0, got));
    EXPECT_EQ(got.m_strName, "TANDEM");
    EXPECT_FALSE(hosts.GetMacro(1, got));
    hosts.RemoveAllMacros();
    EXPECT_EQ(hosts.TotalMacros(), 0);
}

TEST(HostCfg, CopyReplacesProtocolOfAnotherClass)
{
    CHostCfg source = MakeHost("S", HOST_COMM_TCP_SERVER, 1090);
    source.m_eUserAccess = HOST_ACCESS_EXCLUSIVE;
    source.m_eScriptAccess = SCRIPT_ACCESS_LIMITED;
    source.m_nScriptLimit = 4;
    source.m_strClass = "OPS";
    source.m_bEnabled = false;

    CHostCfg target;
    // Starts with a protocol object of a different class. Copying field by field into it would
    // keep the wrong class, so the exact type is compared below.
    target.m_pProtocolCfg = std::make_unique<CProtocolVtCfg>();
    target.Copy(source);
    ASSERT_NE(target.GetProtocolCfg(), nullptr);
    EXPECT_EQ(typeid(*target.GetProtocolCfg()), typeid(CProtocolBaseCfg));
    // Different addresses prove that the connection settings were copied, not shared.
    EXPECT_NE(target.GetCommCfg(), source.GetCommCfg());
    EXPECT_EQ(static_cast<CHostCommTcpServerCfg*>(target.GetCommCfg())->m_nPort, 1090u);
    EXPECT_EQ(target.m_eUserAccess, 2u);
    EXPECT_EQ(target.m_eScriptAccess, 2u);
    EXPECT_EQ(target.m_nScriptLimit, 4u);
    EXPECT_EQ(target.m_strName, "S");
    EXPECT_EQ(target.m_strClass, "OPS");
    EXPECT_FALSE(target.m_bEnabled);

    // A source without protocol settings must clear the target's, not leave the earlier ones in
    // place.
    CHostCfg empty;
    target.Copy(empty);
    EXPECT_EQ(target.GetProtocolCfg(), nullptr);
}

TEST(ClassCfg, CopyKeepsReservedFlagsAndRenameFindsFirst)
{
    CClassCfg source;
    source.m_strName = "OPS";
    source.m_strDescription = "operators";
    // Both flags are set in the source and still false in the copy, so Copy does not carry them
    // over, while the name, description and both lists do arrive.
    source.m_bReserved1 = true;
    source.m_bReserved2 = true;
    source.m_lstSessions = {"A"};
    source.m_lstSecondNames = {"X", "Y"};
    CClassCfg copy;
    copy.Copy(source);
    EXPECT_FALSE(copy.m_bReserved1);
    EXPECT_FALSE(copy.m_bReserved2);
    EXPECT_EQ(copy.m_strName, "OPS");
    EXPECT_EQ(copy.m_strDescription, "operators");
    EXPECT_EQ(copy.m_lstSessions, source.m_lstSessions);
    EXPECT_EQ(copy.m_lstSecondNames, source.m_lstSecondNames);

    // A name that is not in the list gives false; the checks after it show that a hit replaces the
    // entry in place.
    EXPECT_FALSE(copy.RenameSession("B", "C"));
    EXPECT_TRUE(copy.RenameSession("A", "C"));
    EXPECT_EQ(copy.m_lstSessions, std::vector<std::string>{"C"});
    CClassCfg empty;
    EXPECT_FALSE(empty.RenameSession("A", "B"));
}

TEST(ConfiguredLists, FirstConstructedIsRegistered)
{
    // Needs a start with no list alive, which is why this test does not use the fixture: its hosts
    // member would already be registered.
    ASSERT_EQ(CConfiguredHosts::GetRegistered(), nullptr);
    {
        CConfiguredHosts first;
        {
            CConfiguredHosts second;
            EXPECT_EQ(CConfiguredHosts::GetRegistered(), &first);
        }
        // The end of second must leave first registered, since only the registered list clears the
        // pointer.
        EXPECT_EQ(CConfiguredHosts::GetRegistered(), &first);
    }
    EXPECT_EQ(CConfiguredHosts::GetRegistered(), nullptr);
    CConfiguredHosts next;
    // After first is gone the place is free again, and the next list constructed takes it.
    EXPECT_EQ(CConfiguredHosts::GetRegistered(), &next);

    CConfiguredClasses classes;
    CClassCfg c;
    c.m_strName = "OPS";
    classes.AddClass(c);
    EXPECT_EQ(classes.FindClassByName("OPS"), 0);
    EXPECT_EQ(classes.FindClassByName("ops"), -1);
    EXPECT_TRUE(classes.RemoveClass(0));
    // The first removal emptied the list, so the same index is now refused.
    EXPECT_FALSE(classes.RemoveClass(0));
}

TEST(UsageForwarders, DoNothingWithoutTables)
{
    kvn::SetConfigUsageTables(nullptr);
    // Filled beforehand so that the check for an empty vector proves CommPortGetAll clears it even
    // when it returns false.
    std::vector<uint32_t> all = {1, 2};
    EXPECT_FALSE(::CommPortRegisterUsage(3, 2));
    EXPECT_EQ(::CommPortCheckUsage(3), 0u);
    EXPECT_FALSE(::CommPortGetAll(all));
    EXPECT_TRUE(all.empty());
    EXPECT_FALSE(::IpPortUnregisterUsage(80));
    EXPECT_FALSE(::Pci3270RegisterUsage(1, 2));
}

} // namespace
