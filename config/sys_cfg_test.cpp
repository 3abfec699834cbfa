/*
 * Checks the configuration root and the file functions by comparing stored byte images. Most tests
 * store a default configuration, patch or cut the image at computed offsets, load the result and
 * then inspect the object or store it again. The offset helpers depend on the exact record layout,
 * so a change to the stored format must be carried into them. Registration is process-wide state:
 * several tests expect no CSysCfg to be alive when they start, which holds as long as each test
 * destroys its own. The last tests work on real files, both prepared ones and ones written to a
 * temporary directory.
 */
#include "basui/kvn_os.h"
#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/config_test_image.h"
#include "config/host_cfg.h"
#include "config/peer_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using kvn::test::Bytes;
using kvn::test::ExpectedImage;
using kvn::test::LoadObject;
using kvn::test::StoreObject;

namespace {

// Offsets in a stored CSysCfg image: its class record (6 + 7 bytes), then
// the version pair.
constexpr size_t kMajorOffset = 13;
// The major version takes the four bytes 13..16, so the minor version starts at 17.
constexpr size_t kMinorOffset = 17;
// The tail of a default image: COM table, PCI table, empty IP map.
constexpr size_t kDefaultTablesSize = (2 + 33 * 4) + (2 + 17 * 4) + 2;

// A default configuration with fixed times, so two images compare.
std::unique_ptr<CSysCfg> DefaultSysCfg()
{
    // While it lives, this object is the registered root if no other was. Tests that need the
    // registration free use it as a temporary, which dies at the end of the statement.
    auto sys = std::make_unique<CSysCfg>();
    sys->m_pConfiguredSubsystems->m_pTimeAcqCfg->m_tNextCall = 1000000;
    return sys;
}

size_t Find(const Bytes& image, const std::string& text)
{
    // Finds the first occurrence only, so the text must not appear earlier in the image, for
    // instance in a server name. A miss is a non-fatal failure and returns image.size().
    const auto it = std::search(image.begin(), image.end(), text.begin(), text.end());
    EXPECT_NE(it, image.end()) << text;
    return static_cast<size_t>(it - image.begin());
}

// The default image as a major version 1 file holds it: no peers record.
Bytes MajorOneImage(const Bytes& defaultImage)
{
    Bytes image = defaultImage;
    // A class name is preceded by 6 bytes of its record (tag, schema and name length), so stepping
    // back 6 gives the record's start.
    const size_t peers = Find(image, "CConfiguredPeers") - 6;
    // This comes to 40 bytes and is right only for an empty peer list; with a peer in it the cut
    // would end inside the record.
    const size_t peersRecord = 6 + 16 + 4 * 4 + 2; // class record, 4 words, count
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(peers),
                image.begin() + static_cast<std::ptrdiff_t>(peers + peersRecord));
    // The version lies before the removed bytes, so its offset is still valid after the erase.
    kvn::test::PutU32(image, kMajorOffset, 1);
    return image;
}

// The default image with other usage tables.
Bytes WithTables(const Bytes& defaultImage, const std::vector<uint32_t>& com, const std::vector<uint32_t>& pci)
{
    // Drops the last 206 bytes (134 for COM, 70 for PCI, 2 for the map count). The source image
    // must have default-sized tables and no IP ports, or the cut falls in the wrong place.
    Bytes image(defaultImage.begin(), defaultImage.end() - kDefaultTablesSize);
    ExpectedImage tables;
    // Each table is a 16-bit count followed by 32-bit values, so a test may pass any length,
    // including ones the class itself would not create.
    tables.U16(static_cast<uint16_t>(com.size()));
    for (uint32_t v : com)
        tables.U32(v);
    tables.U16(static_cast<uint16_t>(pci.size()));
    for (uint32_t v : pci)
        tables.U32(v);
    tables.U16(0);
    image.insert(image.end(), tables.b.begin(), tables.b.end());
    return image;
}

std::string TestDataPath(const char* name)
{
    return std::string(KVN_CONFIG_TESTDATA) + "/" + name;
}

// A directory of its own for one test, removed with its contents when the object goes out of
// scope, also after a failed ASSERT returns early.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvn-syscfg-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
        // string literal.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace

// Pins the layout as well as the round trip: a store and load that changed in the same way would
// still agree with each other, but not with the hand-built head.
TEST(SysCfg, DefaultObjectRoundTrips)
{
    auto sys = DefaultSysCfg();
    EXPECT_EQ(sys->m_nMajorVersion, 2u);
    EXPECT_EQ(sys->m_nMinorVersion, 5u);
    EXPECT_EQ(sys->m_nSadTimeout, 0u);
    EXPECT_EQ(sys->m_arrCommPortUsage, std::vector<uint32_t>(33, 0));
    EXPECT_EQ(sys->m_arrPci3270Usage, std::vector<uint32_t>(17, 0));

    const Bytes image = StoreObject(*sys);
    ExpectedImage head;
    // In order: the class record with schema 2, version 2,5, two empty strings, timeout 0, then
    // the start of the first child's record. Nothing may stand between the timeout and the hosts.
    head.NewClass("CSysCfg", 2).U32(2).U32(5).Str("").Str("").U32(0).NewClass("CConfiguredHosts", 1);
    ASSERT_GE(image.size(), head.b.size());
    EXPECT_TRUE(std::equal(head.b.begin(), head.b.end(), image.begin()));
    // The children in store order.
    const char* order[] = {"CConfiguredHosts", "CConfiguredSubsystems", "CConfiguredClasses",
                           "CConfiguredClients", "CConfiguredScripts", "CStartupCfg", "CConfiguredPeers"};
    // Compares neighbours, so it starts at 1; six comparisons fix the order of seven children.
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(Find(image, order[i - 1]), Find(image, order[i])) << order[i];

    auto back = LoadObject<CSysCfg>(image);
    EXPECT_EQ(StoreObject(*back), image);
    EXPECT_EQ(back->m_pConfiguredPeers->m_nPort, 1040u);
    EXPECT_EQ(back->m_pConfiguredSubsystems->m_pSystemLogCfg->m_strFileName, "kvserver.log");
}

TEST(SysCfg, FilledObjectRoundTrips)
{
    auto sys = DefaultSysCfg();
    sys->m_strMotd = std::string(300, 'm'); // a long text
    sys->m_strServerName = "SERVER";
    sys->m_nSadTimeout = 15;
    sys->m_pConfiguredScripts->m_arrComPorts = {9};
    sys->m_pStartupCfg->m_bTcpipComm = false;
    CPeerCfg peer;
    peer.m_strHost = "peer1";
    sys->m_pConfiguredPeers->AddPeer(peer);
    CClassCfg cls;
    cls.m_strName = "PROD";
    sys->m_pConfiguredClasses->AddClass(cls);
    // 32 and 16 are the highest legal indices, so the last entry of each table has to survive the
    // round trip.
    sys->CommPortRegisterUsage(32, 2);
    sys->Pci3270RegisterUsage(16, 2);
    sys->IpPortRegisterUsage(1090, 2);
    // Entered after 1090 although it is lower; the map is ordered by key, so insertion order does
    // not affect the stored image.
    sys->IpPortRegisterUsage(23, 1);

    const Bytes image = StoreObject(*sys);
    auto back = LoadObject<CSysCfg>(image);
    EXPECT_EQ(back->m_strMotd, sys->m_strMotd);
    EXPECT_EQ(back->m_nSadTimeout, 15u);
    EXPECT_EQ(back->m_pConfiguredPeers->TotalPeers(), 1);
    EXPECT_EQ(back->m_pConfiguredClasses->TotalClasses(), 1);
    EXPECT_FALSE(back->m_pStartupCfg->m_bTcpipComm);
    EXPECT_EQ(back->CommPortCheckUsage(32), 2u);
    EXPECT_EQ(back->IpPortCheckUsage(23), 1u);
    EXPECT_EQ(StoreObject(*back), image);
}

TEST(SysCfg, MajorVersionOneLoadsWithoutPeersAndSavesAsTwoFive)
{
    auto sys = DefaultSysCfg();
    sys->m_strServerName = "OLD";
    const Bytes current = StoreObject(*sys);
    const Bytes old = MajorOneImage(current);
    // Confirms that the peers record was really cut out before the old image is used.
    ASSERT_LT(old.size(), current.size());

    auto back = LoadObject<CSysCfg>(old);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->m_strServerName, "OLD");
    EXPECT_EQ(back->m_pConfiguredPeers->TotalPeers(), 0);
    EXPECT_EQ(back->m_pConfiguredPeers->m_nPort, 1040u);
    EXPECT_EQ(back->m_nMajorVersion, 2u);
    EXPECT_EQ(back->m_nMinorVersion, 5u);
    // Byte equality holds because loading resets the version pair to 2,5 and supplies default
    // peers, which are what the current image contains.
    EXPECT_EQ(StoreObject(*back), current);
}

TEST(SysCfg, MinorVersionsAboveFiveAreRefused)
{
    const Bytes current = StoreObject(*DefaultSysCfg());
    // 5 and 6 sit on either side of the limit. The largest value guards against a signed
    // comparison, which would see it as -1 and accept it.
    for (uint32_t minor : {0u, 3u, 5u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(minor);
        Bytes image = current;
        kvn::test::PutU32(image, kMinorOffset, minor);
        if (minor <= 5) {
            // Older minor versions load, and the object then reports 5 rather than the stored
            // number.
            EXPECT_EQ(LoadObject<CSysCfg>(image)->m_nMinorVersion, 5u);
            continue;
        }
        try {
            LoadObject<CSysCfg>(image);
            // Reached only if the load did not throw.
            ADD_FAILURE() << "loaded";
        } catch (const CArchiveException& e) {
            EXPECT_EQ(e.m_cause, CArchiveException::badSchema);
            EXPECT_EQ(e.m_strFileName, "CSysCfg");
        }
    }
}

TEST(SysCfg, WrongOrMissingChildIsRefusedAndLeavesAWholeObject)
{
    const Bytes current = StoreObject(*DefaultSysCfg());
    // The hosts record replaced by a null record, then by a start-up record.
    const size_t hosts = Find(current, "CConfiguredHosts") - 6;
    // Keeps everything before the hosts record, so the version, strings and timeout load normally
    // and the first child read is the one that fails.
    Bytes nullChild(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(hosts));
    // Two zero bytes form a null object tag: a valid record that yields no child.
    nullChild.push_back(0);
    nullChild.push_back(0);
    EXPECT_EQ(kvn::test::CauseOfLoading<CSysCfg>(nullChild), CArchiveException::badClass);

    Bytes wrongChild(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(hosts));
    // A complete record of a known class, so it is refused for its type and not for damaged data.
    const Bytes startup = StoreObject(CStartupCfg());
    wrongChild.insert(wrongChild.end(), startup.begin(), startup.end());
    EXPECT_EQ(kvn::test::CauseOfLoading<CSysCfg>(wrongChild), CArchiveException::badClass);

    // A load that throws hands back no object to look at, so here Serialize is called directly on
    // an existing one.
    CSysCfg target;
    CArchive ar(wrongChild, kvn::ServerConfigRegistry(), "test.dat");
    uint16_t tag = 0;
    uint16_t schema = 0;
    uint16_t length = 0;
    // Serialize expects the archive to stand at the version pair. These reads consume the class
    // record first: 6 bytes of header, then the 7 bytes of the name.
    ar >> tag >> schema >> length;
    ar.Read(length);
    EXPECT_THROW(target.Serialize(ar), CArchiveException);
    // Loading had already deleted the old children and failed on the first new one, so all seven
    // pointers checked here are replacements made during the failure.
    EXPECT_TRUE(target.m_pConfiguredHosts && target.m_pConfiguredSubsystems && target.m_pConfiguredClasses &&
                target.m_pConfiguredClients && target.m_pConfiguredScripts && target.m_pStartupCfg &&
                target.m_pConfiguredPeers);
}

TEST(SysCfg, ShortUsageTablesGrowAndLongOnesStay)
{
    const Bytes current = StoreObject(*DefaultSysCfg());
    // The COM table has 3 entries and the PCI table 2, so loading must pad them to 33 and 17
    // without moving the values at indices 2 and 1.
    auto shortTables = LoadObject<CSysCfg>(WithTables(current, {0, 0, 2}, {0, 2}));
    EXPECT_EQ(shortTables->m_arrCommPortUsage.size(), 33u);
    EXPECT_EQ(shortTables->m_arrPci3270Usage.size(), 17u);
    EXPECT_EQ(shortTables->CommPortCheckUsage(2), 2u);
    EXPECT_EQ(shortTables->CommPortCheckUsage(32), 0u);
    EXPECT_TRUE(shortTables->CommPortRegisterUsage(32, 2));
    EXPECT_TRUE(shortTables->Pci3270RegisterUsage(16, 2));
    std::vector<uint32_t> com(33, 0);
    com[2] = com[32] = 2;
    std::vector<uint32_t> pci(17, 0);
    pci[1] = pci[16] = 2;
    // The padded entries become part of the file: storing writes 33 and 17 entries where the
    // loaded image had 3 and 2.
    EXPECT_EQ(StoreObject(*shortTables), WithTables(current, com, pci));

    // Seven entries more than there are ports. They stay in the object, but the access methods do
    // not show them.
    std::vector<uint32_t> longCom(40, 1);
    auto longTables = LoadObject<CSysCfg>(WithTables(current, longCom, pci));
    EXPECT_EQ(longTables->m_arrCommPortUsage.size(), 40u);
    std::vector<uint32_t> all;
    EXPECT_TRUE(longTables->CommPortGetAll(all));
    EXPECT_EQ(all, std::vector<uint32_t>(33, 1));
    // Entry 33 holds 1 in the table, yet the check answers 0 because the port is above the limit.
    EXPECT_EQ(longTables->CommPortCheckUsage(33), 0u);
    // The surplus entries are written back, so loading and saving does not shorten a longer table.
    EXPECT_EQ(StoreObject(*longTables), WithTables(current, longCom, pci));
}

TEST(SysCfg, UsageTablesAndTheirForwarders)
{
    // Starts non-empty so that the later check proves a failed GetAll clears the vector.
    std::vector<uint32_t> all{7};
    // The unqualified calls are the global functions, which act on the registered root. None
    // exists yet, so they fail or answer 0.
    EXPECT_FALSE(CommPortRegisterUsage(3, 2));
    EXPECT_FALSE(CommPortGetAll(all));
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(IpPortCheckUsage(80), 0u);
    {
        CSysCfg sys;
        // A second root does not take over the registration; the global call below changes sys and
        // leaves other alone.
        CSysCfg other;
        EXPECT_EQ(CSysCfg::GetRegistered(), &sys);
        EXPECT_TRUE(CommPortGetAll(all));
        EXPECT_EQ(all, std::vector<uint32_t>(33, 0));
        EXPECT_TRUE(CommPortRegisterUsage(3, 2));
        EXPECT_EQ(sys.CommPortCheckUsage(3), 2u);
        EXPECT_EQ(other.CommPortCheckUsage(3), 0u);
        CommPortGetAll(all);
        // 33 entries less the one just registered.
        EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 32);
        EXPECT_EQ(all[3], 2u);
        EXPECT_TRUE(CommPortUnregisterUsage(3));
        EXPECT_EQ(CommPortCheckUsage(3), 0u);

        struct Case {
            uint32_t index;
            bool com;
            bool pci;
        } cases[] = {{0, true, true}, {16, true, true}, {17, true, false}, {32, true, false}, {33, false, false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.index);
            EXPECT_EQ(CommPortRegisterUsage(c.index, 2), c.com);
            EXPECT_EQ(CommPortUnregisterUsage(c.index), c.com);
            EXPECT_EQ(Pci3270RegisterUsage(c.index, 2), c.pci);
            EXPECT_EQ(Pci3270UnregisterUsage(c.index), c.pci);
        }
        EXPECT_TRUE(Pci3270GetAll(all));
        EXPECT_EQ(all, std::vector<uint32_t>(17, 0));

        EXPECT_FALSE(IpPortUnregisterUsage(1035));
        EXPECT_EQ(IpPortCheckUsage(1035), 0u);
        EXPECT_TRUE(IpPortRegisterUsage(1035, 1));
        // The second value replaces the first instead of counting uses, so a single unregister
        // frees the port and the next one returns false.
        EXPECT_TRUE(IpPortRegisterUsage(1035, 2));
        EXPECT_EQ(IpPortCheckUsage(1035), 2u);
        EXPECT_TRUE(IpPortUnregisterUsage(1035));
        EXPECT_FALSE(IpPortUnregisterUsage(1035));
    }
    EXPECT_EQ(CSysCfg::GetRegistered(), nullptr);
    EXPECT_FALSE(Pci3270GetAll(all));
    // Once the former root is gone the next one constructed is registered, and its children have
    // to become the registered ones of their classes too.
    CSysCfg next;
    EXPECT_EQ(CSysCfg::GetRegistered(), &next);
    EXPECT_EQ(CConfiguredPeers::GetRegistered(), next.m_pConfiguredPeers.get());
    EXPECT_EQ(CConfiguredClients::GetRegistered(), next.m_pConfiguredClients.get());
    EXPECT_EQ(CConfiguredSubsystems::GetRegistered(), next.m_pConfiguredSubsystems.get());
    EXPECT_EQ(CConfiguredScripts::GetRegistered(), next.m_pConfiguredScripts.get());
    EXPECT_EQ(CConfiguredHosts::GetRegistered(), next.m_pConfiguredHosts.get());
    EXPECT_EQ(CConfiguredClasses::GetRegistered(), next.m_pConfiguredClasses.get());
}

TEST(SysCfg, LoadedRootAndItsLoadedChildrenAreRegistered)
{
    const Bytes image = StoreObject(*DefaultSysCfg());
    // A root left alive by an earlier test would keep the registration and make the checks below
    // fail for the wrong reason.
    ASSERT_EQ(CSysCfg::GetRegistered(), nullptr);
    auto loaded = LoadObject<CSysCfg>(image);
    EXPECT_EQ(CSysCfg::GetRegistered(), loaded.get());
    EXPECT_EQ(CConfiguredPeers::GetRegistered(), loaded->m_pConfiguredPeers.get());
    EXPECT_EQ(CConfiguredHosts::GetRegistered(), loaded->m_pConfiguredHosts.get());
    EXPECT_EQ(CConfiguredClients::GetRegistered(), loaded->m_pConfiguredClients.get());
    EXPECT_EQ(CConfiguredSubsystems::GetRegistered(), loaded->m_pConfiguredSubsystems.get());
    // Goes through the global function to show that the loaded object's tables, and not just its
    // pointer, are installed.
    CommPortRegisterUsage(9, 2);
    EXPECT_EQ(loaded->CommPortCheckUsage(9), 2u);
}

TEST(SysCfg, DirectoriesComeFromTheInstallationAndGetATrailingSlash)
{
    CKvnOs::SetBaseDirectory("");
    EXPECT_FALSE(CSysCfg::SetDirectories());
    EXPECT_FALSE(CUserCfg::SetDirectories());
    CKvnOs::SetBaseDirectory("/opt/kvn");
    EXPECT_TRUE(CSysCfg::SetDirectories());
    EXPECT_EQ(CSysCfg::GetConfigDirectory(), "/opt/kvn/config/");
    EXPECT_EQ(CSysCfg::GetTempDirectory(), "/opt/kvn/temp/");
    EXPECT_TRUE(CUserCfg::SetDirectories());
    EXPECT_EQ(CUserCfg::GetConfigDirectory(), "/opt/kvn/config/");
    // The base directory is process-wide, so it is put back to the unset state for the tests that
    // follow.
    CKvnOs::SetBaseDirectory("");

    // One path without a trailing slash and one with it: the first gains a slash, the second is
    // not given another.
    CSysCfg::SetDirectories("/etc/kvn", "/tmp/");
    EXPECT_EQ(CSysCfg::GetConfigDirectory(), "/etc/kvn/");
    EXPECT_EQ(CSysCfg::GetTempDirectory(), "/tmp/");
    CUserCfg::SetDirectories("/etc/kvn");
    EXPECT_EQ(CUserCfg::GetConfigDirectory(), "/etc/kvn/");
}

// Hand-assembled files (testdata/make_golden.py) load and are written back
// byte for byte.
TEST(ConfigFiles, GoldenServerFileLoadsAndWritesBackByteForByte)
{
    const std::string path = TestDataPath("kvserver_small.dat");
    std::vector<uint8_t> file;
    ASSERT_EQ(kvn::ReadWholeFile(path, file), 0);
    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(path);
    ASSERT_TRUE(loaded.root) << loaded.detail;
    EXPECT_TRUE(loaded.scrambled);
    auto* sys = dynamic_cast<CSysCfg*>(loaded.root.get());
    ASSERT_TRUE(sys);

    EXPECT_EQ(sys->m_strServerName, "OPSRV1");
    EXPECT_EQ(sys->m_strMotd, "Welcome to the operations server");
    EXPECT_EQ(sys->m_nSadTimeout, 30u);
    const CConfiguredSubsystems& subsystems = *sys->m_pConfiguredSubsystems;
    EXPECT_TRUE(subsystems.m_pNotfBeeperCfg->m_bAutoStart);
    EXPECT_EQ(subsystems.m_pNotfBeeperCfg->m_pSerialCfg->m_nComPort, 3u);
    EXPECT_EQ(subsystems.m_pTimeAcqCfg->m_tNextCall, 1700000000);
    EXPECT_TRUE(subsystems.m_pTimeAcqCfg->m_pSerialCfg->m_bJournal);
    EXPECT_EQ(subsystems.m_pSystemLogCfg->m_nLevel, 4u);
    EXPECT_EQ(subsystems.m_pSystemLogCfg->m_nMaxSizeMb, 20u);
    // The find methods return a position, so 0 here means the first entry and not a failure.
    EXPECT_EQ(sys->m_pConfiguredClasses->FindClassByName("PRODUCTION"), 0);
    const CConfiguredClients& clients = *sys->m_pConfiguredClients;
    EXPECT_TRUE(clients.m_pTcpipCfg->m_bEnabled);
    EXPECT_EQ(clients.FindSerialByPort(5), 0);
    EXPECT_EQ(clients.m_arrSerials[0]->m_pSerialCfg->m_nFlowControl, SERIAL_FLOW_XONXOFF);
    EXPECT_EQ(clients.FindModemByName("Standard Modem"), 0);
    EXPECT_EQ(sys->m_pConfiguredScripts->m_arrComPorts, (std::vector<uint32_t>{7, 8}));
    EXPECT_FALSE(sys->m_pStartupCfg->m_bHostMgmt);
    EXPECT_FALSE(sys->m_pStartupCfg->m_bSerialComm);
    EXPECT_TRUE(sys->m_pConfiguredPeers->m_bEnabled);
    EXPECT_EQ(sys->m_pConfiguredPeers->FindPeerByName("HOSTA"), 0);
    EXPECT_EQ(sys->CommPortCheckUsage(6), 2u);
    // Read from the table directly because CSysCfg has no check method for a single PCI slot.
    EXPECT_EQ(sys->m_arrPci3270Usage[2], 2u);
    EXPECT_EQ(sys->IpPortCheckUsage(1090), 2u);

    // Compares with the bytes read from disk, so a field lost or reordered on the way shows up
    // even if no check above names it.
    EXPECT_EQ(kvn::StoreConfigImage(*sys), file);
}

TEST(ConfigFiles, GoldenUserFileLoadsAndWritesBackByteForByte)
{
    const std::string path = TestDataPath("kvuser_small.dat");
    std::vector<uint8_t> file;
    ASSERT_EQ(kvn::ReadWholeFile(path, file), 0);
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    ASSERT_TRUE(loaded.root) << loaded.detail;
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    ASSERT_TRUE(users);
    ASSERT_EQ(users->TotalUsers(), 2);
    // The returned position is used as an index at once, so the user must be in the file.
    const CUserInfo& admin = users->m_arrUsers[users->FindUserById("administrator")];
    EXPECT_EQ(admin.m_arrIpAddresses, (std::vector<std::string>{"10.1.2.3", "192.168.7.20"}));
    EXPECT_TRUE(admin.m_bLocalAccessOnly && admin.m_bCallbackRequired && admin.m_bTcpipRestricted &&
                admin.m_bEnabled);
    EXPECT_FALSE(users->m_arrUsers[1].m_bLocalAccessOnly);
    const CGroupInfo& ops = users->m_arrGroups[users->FindGroupByName("OPERATORS")];
    EXPECT_TRUE(ops.m_bRespondToMessages);
    EXPECT_FALSE(ops.m_bManageScripts);
    EXPECT_TRUE(ops.m_bUseScripts);
    EXPECT_FALSE(ops.m_bLogoffUsers);
    EXPECT_TRUE(ops.m_bModifyServerConfig);
    EXPECT_FALSE(ops.m_bReadOnlySession);
    EXPECT_EQ(ops.m_lstClasses, (std::vector<std::string>{"PRODUCTION"}));

    EXPECT_EQ(kvn::StoreConfigImage(*users), file);
}

TEST(ConfigFiles, BothFilesAreWrittenAndReadThroughTheFileImages)
{
    TempDir dir;
    auto sys = DefaultSysCfg();
    sys->m_strServerName = "FILES";
    ASSERT_TRUE(kvn::SaveServerConfigFile(dir.File("kvserver.dat"), *sys).ok());
    kvn::ConfigLoadResult server = kvn::LoadServerConfigFile(dir.File("kvserver.dat"));
    ASSERT_TRUE(server.root) << server.detail;
    EXPECT_TRUE(server.scrambled);
    // Comparing stored images covers the whole tree of children without naming each field.
    EXPECT_EQ(StoreObject(*server.root), StoreObject(*sys));

    CUserCfg users;
    CUserInfo user;
    user.m_strUserId = "op";
    user.m_strPassword = "hidden";
    users.AddUser(user);
    ASSERT_TRUE(kvn::SaveUserConfigFile(dir.File("kvuser.dat"), users).ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("kvuser.dat").c_str(), &st), 0);
    // Masks off the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(dir.File("kvuser.dat"));
    ASSERT_TRUE(loaded.root) << loaded.detail;
    // Both at and the reference cast throw on a mismatch, so an empty user list or a wrong root
    // type fails the test instead of reading a bad object.
    EXPECT_EQ(dynamic_cast<CUserCfg&>(*loaded.root).m_arrUsers.at(0).m_strPassword, "hidden");

    // A user file of minor version 3 is refused as a bad schema.
    std::vector<uint8_t> image = StoreObject(users);
    // Offset 18 is the minor version: 6 bytes of record header, 8 for the name CUserCfg and 4 for
    // the major version.
    kvn::test::PutU32(image, 6 + 8 + 4, 3);
    // Writes the plain object image without the save function, which is why the result below must
    // report scrambled as false.
    ASSERT_EQ(kvn::ReplaceFileContents(dir.File("new.dat"), image), 0);
    kvn::ConfigLoadResult refused = kvn::LoadUserConfigFile(dir.File("new.dat"));
    // The loader reports the refusal in its result, with a null root and the archive's cause, and
    // lets no exception out.
    EXPECT_FALSE(refused.root);
    EXPECT_EQ(refused.archiveCause, CArchiveException::badSchema);
    EXPECT_FALSE(refused.scrambled);
}
