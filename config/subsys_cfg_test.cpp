/*
 * Checks the defaults, stored form, copying and searching of the configuration records. Layout
 * tests spell out the expected bytes with ExpectedImage and compare them with StoreObject, so a
 * change in field order, width or default shows up as a difference. Round-trip tests load an
 * image, look at single fields and in places store it again to compare the bytes. The last test
 * writes a real log file and searches its text.
 */
#include "config/client_cfg.h"
#include "config/config_test_image.h"
#include "config/log_cfg.h"
#include "config/peer_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

using kvn::test::Bytes;
using kvn::test::ExpectedImage;
using kvn::test::LoadObject;
using kvn::test::StoreObject;

namespace {

std::string StdioDump(const CLogCfg& log)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    log.DumpContentsStdio(out);
    // The buffer and its size are final only once the stream is flushed or closed, so closing
    // comes before the string is built. The buffer then belongs to the caller and has to be freed.
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

} // namespace

// A version 1 record ends after the enabled flag. Reading fills in the two settings it lacks, and
// storing the result writes the version 2 layout with 50 and 7 at the end.
TEST(LogCfg, VersionOneRecordReadsAsFiftyMegabytesAndSevenDays)
{
    ExpectedImage v1;
    v1.NewClass("CLogCfg", 1).U32(1).Str("old.log").U32(5).Flag(false);
    auto log = LoadObject<CLogCfg>(v1.b);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->m_strFileName, "old.log");
    EXPECT_EQ(log->m_nLevel, 5u);
    EXPECT_FALSE(log->m_bEnabled);
    EXPECT_EQ(log->m_nMaxSizeMb, 50u);
    EXPECT_EQ(log->m_nRecycleDays, 7u);

    ExpectedImage v2;
    v2.NewClass("CLogCfg", 2).U32(2).Str("old.log").U32(5).Flag(false).U32(50).U32(7);
    EXPECT_EQ(StoreObject(*log), v2.b);
}

// A level with no name must survive storing and reading as its number. The stdio dump prints that
// number, whereas the dump to the log, tested at the end, says just UNKNOWN.
TEST(LogCfg, UnknownLevelIsKeptAndDumpedAsUnknown)
{
    CLogCfg log;
    log.m_strFileName = "x.log";
    log.m_nLevel = 9;
    auto back = LoadObject<CLogCfg>(StoreObject(log));
    EXPECT_EQ(back->m_nLevel, 9u);
    EXPECT_EQ(StdioDump(*back), "Log Filename. . . . . . x.log\n"
                                "Log type. . . . . . . . Unknown level: 9\n"
                                "Log Enabled . . . . . . YES\n"
                                "Log Maximum size. . . . 50\n"
                                "Log Recycle time. . . . 7 days\n");
    back->m_nLevel = LOG_LEVEL_INFORMATION;
    EXPECT_NE(StdioDump(*back).find("Log type. . . . . . . . Information\n"), std::string::npos);
}

TEST(LogCfg, NamesCompareExactlyAndSettingsReachTheLogManager)
{
    CLogCfg log;
    log.m_strFileName = "kvserver.log";
    EXPECT_TRUE(log.IsNameEqual("kvserver.log"));
    EXPECT_FALSE(log.IsNameEqual("KVSERVER.LOG"));

    // All four values differ from the defaults (error, enabled, 50 and 7), so a setting that is
    // not carried over shows up.
    log.m_nLevel = LOG_LEVEL_TRACE;
    log.m_bEnabled = false;
    log.m_nMaxSizeMb = 12;
    log.m_nRecycleDays = 3;
    const kvn::LogSettingValues values = log.ToLogSettingValues();
    EXPECT_FALSE(values.enabled);
    EXPECT_EQ(values.levelIndex, 5);
    EXPECT_EQ(values.maxSizeMb, 12);
    EXPECT_EQ(values.recycleDays, 3);
}

TEST(SerialCfg, TwoConstructorsAndStoredForm)
{
    CSerialCfg plain;
    CSerialCfg beeper(static_cast<CNotfBeeperCfg*>(nullptr));
    ExpectedImage expected;
    // In stored order: version 1, COM port 0, 38400 baud, 8 data bits, parity 1 (none), 1 stop
    // bit, flow control 1 (none) and the journal flag.
    expected.NewClass("CSerialCfg", 1).U32(1).U32(0).U32(38400).U32(8).U32(1).U32(1).U32(1).Flag(false);
    EXPECT_EQ(StoreObject(plain), expected.b);
    EXPECT_EQ(beeper.m_nBaudRate, 2400u);
    EXPECT_EQ(beeper.m_nDataBits, 7u);
    EXPECT_EQ(beeper.m_nParity, SERIAL_PARITY_EVEN);
    EXPECT_EQ(beeper.m_nStopBits, 1u);
    EXPECT_EQ(beeper.m_nFlowControl, SERIAL_FLOW_RTSCTS);
}

TEST(ConfiguredSubsystems, DefaultsAndStoredForm)
{
    CConfiguredSubsystems subsystems;
    EXPECT_EQ(subsystems.TotalLogs(), 0);
    EXPECT_EQ(subsystems.m_pSystemLogCfg->m_strFileName, "kvserver.log");
    EXPECT_EQ(subsystems.m_pSystemLogCfg->m_nLevel, LOG_LEVEL_ERROR);
    const CNotfBeeperCfg& beeper = *subsystems.m_pNotfBeeperCfg;
    EXPECT_EQ(beeper.m_strMonitorScript, "BEEP.REX");
    EXPECT_EQ(beeper.m_strPagingScript, "BEEPCALL.REX");
    EXPECT_EQ(beeper.m_strTriggerText, "!HKBEEP");
    EXPECT_FALSE(beeper.m_bAutoStart);
    EXPECT_EQ(beeper.m_pSerialCfg->m_nBaudRate, 2400u);
    CTimeAcqCfg& time = *subsystems.m_pTimeAcqCfg;
    EXPECT_EQ(time.m_strTimeScript, "TIME.REX");
    EXPECT_EQ(time.m_strCallScript, "TIMECALL.REX");
    EXPECT_EQ(time.m_nCallInterval, 604800u);
    EXPECT_EQ(time.m_pSerialCfg->m_nBaudRate, 38400u);
    EXPECT_EQ(time.m_pSerialCfg->m_nParity, SERIAL_PARITY_NONE);
    EXPECT_EQ(time.m_pSerialCfg->m_nFlowControl, SERIAL_FLOW_NONE);

    // The constructor took this from the clock; a fixed value makes the image predictable.
    time.m_tNextCall = 0x12345678;
    ExpectedImage e;
    e.NewClass("CConfiguredSubsystems", 1).U32(1);
    // The three leading ones are the version words of CSubsysCfg, CNotfCfg and CNotfBeeperCfg,
    // base first.
    e.NewClass("CNotfBeeperCfg", 1).U32(1).U32(1).U32(1).Str("BEEP.REX").Str("BEEPCALL.REX").Str("!HKBEEP")
        .Flag(false);
    // The beeper's own line: 2400 baud, 7 data bits, parity 2 (even), 1 stop bit, flow control 2
    // (RTS/CTS).
    e.NewClass("CSerialCfg", 1).U32(1).U32(0).U32(2400).U32(7).U32(2).U32(1).U32(2).Flag(false);
    // One version word here, as the base's is not stored. The next call takes a single 32-bit word
    // in the image, although the member has 64 bits.
    e.NewClass("CTimeAcqCfg", 1).U32(1).Str("TIME.REX").Str("TIMECALL.REX").Str(time.m_strServiceNumber)
        .U32(0x12345678).U32(604800).Flag(false);
    // Classes and objects share one numbering from 1 as they first appear: CConfiguredSubsystems
    // and its object are 1 and 2, CNotfBeeperCfg and its object 3 and 4, so the class CSerialCfg
    // is 5. A second object of that class refers to the number instead of repeating the name.
    e.ClassTag(5); // CSerialCfg again
    e.U32(1).U32(0).U32(38400).U32(8).U32(1).U32(1).U32(1).Flag(false);
    // Level 2 is LOG_LEVEL_ERROR; the flag, 50 and 7 are the enabled, size and recycle defaults.
    e.NewClass("CLogCfg", 2).U32(2).Str("kvserver.log").U32(2).Flag(true).U32(50).U32(7);
    EXPECT_EQ(StoreObject(subsystems), e.b);
}

TEST(ConfiguredSubsystems, LogListIsNotStoredAndSearchesExactly)
{
    CConfiguredSubsystems subsystems;
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        CLogCfg log;
        log.m_strFileName = name;
        subsystems.AddLog(log);
    }
    EXPECT_EQ(subsystems.FindLogByName("b.log"), 1);
    EXPECT_EQ(subsystems.FindLogByName("B.LOG"), -1);
    EXPECT_TRUE(subsystems.RemoveLog(0));
    EXPECT_FALSE(subsystems.RemoveLog(5));
    CLogCfg got;
    EXPECT_TRUE(subsystems.GetLog(0, got));
    EXPECT_EQ(got.m_strFileName, "b.log");
    // Index 2 was c.log before the removal; with two entries left it lies past the end.
    EXPECT_FALSE(subsystems.GetLog(2, got));

    subsystems.m_pNotfBeeperCfg->m_strTriggerText = "!PAGE";
    subsystems.m_pTimeAcqCfg->m_pSerialCfg->m_nComPort = 4;
    subsystems.m_pSystemLogCfg->m_nRecycleDays = 30;
    const Bytes image = StoreObject(subsystems);
    auto back = LoadObject<CConfiguredSubsystems>(image);
    // The two logs still listed in the source are absent after loading, while the changes made
    // inside the owned records come back.
    EXPECT_EQ(back->TotalLogs(), 0);
    EXPECT_EQ(back->m_pNotfBeeperCfg->m_strTriggerText, "!PAGE");
    EXPECT_EQ(back->m_pTimeAcqCfg->m_pSerialCfg->m_nComPort, 4u);
    EXPECT_EQ(back->m_pSystemLogCfg->m_nRecycleDays, 30u);
    EXPECT_EQ(StoreObject(*back), image);
}

TEST(ConfiguredSubsystems, BeeperCopyOwnsItsLine)
{
    CConfiguredSubsystems subsystems;
    CNotfBeeperCfg mine;
    mine.m_pSerialCfg->m_nComPort = 9;
    mine.m_bAutoStart = true;
    subsystems.SetNotfBeeperCfg(mine);
    // Changing the source after it was set shows whether the line was copied: the stored record
    // must still say 9.
    mine.m_pSerialCfg->m_nComPort = 10;
    CNotfBeeperCfg got;
    subsystems.GetNotfBeeperCfg(got);
    EXPECT_EQ(got.m_pSerialCfg->m_nComPort, 9u);
    EXPECT_TRUE(got.m_bAutoStart);
    EXPECT_NE(got.m_pSerialCfg.get(), subsystems.m_pNotfBeeperCfg->m_pSerialCfg.get());
}

TEST(ConfiguredSubsystems, NullOwnedRecordIsRefused)
{
    ExpectedImage e;
    // The 16-bit zero is a null object where the beeper record belongs.
    e.NewClass("CConfiguredSubsystems", 1).U32(1).U16(0);
    EXPECT_EQ(kvn::test::CauseOfLoading<CConfiguredSubsystems>(e.b), CArchiveException::badClass);
}

TEST(StartupScriptsKvn, StoredForms)
{
    CStartupCfg startup;
    ExpectedImage s;
    s.NewClass("CStartupCfg", 1).U32(1);
    for (int i = 0; i < 6; ++i)
        s.Flag(true);
    EXPECT_EQ(StoreObject(startup), s.b);
    startup.m_bRexxMgmt = false;
    CStartupCfg copy(startup);
    EXPECT_FALSE(copy.m_bRexxMgmt);
    EXPECT_TRUE(LoadObject<CStartupCfg>(StoreObject(copy))->m_bModemComm);

    CConfiguredScripts scripts;
    scripts.m_arrComPorts = {3, 12};
    ExpectedImage c;
    // The list is a 16-bit count, here 2, followed by one 32-bit word for each port.
    c.NewClass("CConfiguredScripts", 1).U32(1).U16(2).U32(3).U32(12);
    EXPECT_EQ(StoreObject(scripts), c.b);
    EXPECT_EQ(LoadObject<CConfiguredScripts>(c.b)->m_arrComPorts, (std::vector<uint32_t>{3, 12}));

    // The class is tagged with the current schema 2, but the version word inside says 1; reading
    // must raise that word to 2.
    auto kvn = LoadObject<CKvnCfg>(ExpectedImage().NewClass("CKvnCfg", 2).U32(1).b);
    EXPECT_EQ(kvn->m_nVersion, 2u);
    EXPECT_FALSE(IsLocalServerConfig());
    EXPECT_EQ(SetLocalServerConfig(1), 1);
    EXPECT_TRUE(CKvnCfg::IsLocalServerConfig());
    // The flag outlives this test, so it is put back to 0 for others in the same process. The
    // first check above relies on that starting value.
    SetLocalServerConfig(0);
}

TEST(ConfiguredPeers, DefaultsStoredFormAndCopies)
{
    CConfiguredPeers peers;
    ExpectedImage e;
    // The closing 16-bit zero is the count of an empty peer list.
    e.NewClass("CConfiguredPeers", 1).U32(1).U32(1040).Flag(false).Flag(false).U16(0);
    EXPECT_EQ(StoreObject(peers), e.b);

    CPeerCfg peer;
    peer.m_strHost = "hosta";
    peer.m_strDescription = "first";
    peers.AddPeer(peer);
    // The same object is changed and added again, so the later check that entry 0 is still hosta
    // proves that AddPeer copies.
    peer.m_strHost = "10.1.2.3";
    peers.AddPeer(peer);
    peers.m_bEnabled = true;
    auto back = LoadObject<CConfiguredPeers>(StoreObject(peers));
    ASSERT_EQ(back->TotalPeers(), 2);
    CPeerCfg got;
    EXPECT_TRUE(back->GetPeer(0, got));
    EXPECT_EQ(got.m_strHost, "hosta");
    EXPECT_EQ(got.m_strDescription, "first");
    EXPECT_TRUE(back->m_bEnabled);
    EXPECT_TRUE(back->RemovePeer(0));
    // One peer is left after the removal, so index 1 is already out of range.
    EXPECT_FALSE(back->RemovePeer(1));
    EXPECT_FALSE(back->GetPeer(1, got));
}

TEST(ConfiguredPeers, FindPeerByNameMatchesIgnoringCaseOrByResolvedAddress)
{
    CConfiguredPeers peers;
    for (const char* host : {"10.1.2.3", "hosta", "hostb"}) {
        CPeerCfg peer;
        peer.m_strHost = host;
        peers.AddPeer(peer);
    }
    int resolutions = 0;
    // The keys are upper case and the peers' hosts lower case, so a lookup succeeds only if the
    // search passes the host name on in upper case.
    const std::map<std::string, std::string> dns = {{"HOSTA", "10.9.9.9"}, {"HOSTB", "10.1.2.4"}};
    auto resolve = [&](const std::string& host, std::string& address) {
        ++resolutions;
        const auto it = dns.find(host);
        if (it == dns.end())
            return false;
        address = it->second;
        return true;
    };
    struct Case {
        const char* name;
        int expected;
    } cases[] = {
        {"10.1.2.3", 0}, {"HOSTA", 1}, {"hostA", 1}, {"10.9.9.9", 1}, {"10.1.2.4", 2}, {"10.1.2.5", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peers.FindPeerByName(c.name, resolve), c.expected);
    }
    // Confirms that the search really called the resolver given to it.
    EXPECT_GT(resolutions, 0);

    // A failed resolution matches nothing and the search goes on.
    auto failing = [](const std::string&, std::string&) { return false; };
    EXPECT_EQ(peers.FindPeerByName("10.1.2.4", failing), -1);
    EXPECT_EQ(peers.FindPeerByName("hostb", failing), 2);
}

TEST(ConfiguredClients, FreshStoredForm)
{
    CConfiguredClients clients;
    ExpectedImage e;
    e.NewClass("CConfiguredClients", 1).U32(1);
    e.NewClass("CClientTcpipCfg", 1).U32(1).U32(1035).Flag(false).Flag(false);
    e.NewClass("CClientIpcCfg", 1).U32(1);
    // Two empty lists, the serial lines and the modems, each stored as a 16-bit count.
    e.U16(0).U16(0);
    EXPECT_EQ(StoreObject(clients), e.b);
}

TEST(ConfiguredClients, ListsSearchesAndRoundTrip)
{
    CConfiguredClients clients;
    CClientSerialCfg line;
    line.m_pSerialCfg->m_nComPort = 5;
    clients.AddSerial(line);
    // Both lines use COM port 5 on purpose: FindSerialByPort must return the first, index 0, and
    // the baud rate tells the two apart.
    line.m_pSerialCfg->m_nComPort = 5;
    line.m_pSerialCfg->m_nBaudRate = 9600;
    clients.AddSerial(line);
    CClientModemCfg modem;
    modem.m_strModemName = "Modem A";
    modem.m_nComPort = 4;
    clients.AddModem(modem);
    CClientTcpipCfg tcpip;
    tcpip.m_nPort = 2000;
    tcpip.m_bEnabled = true;
    tcpip.m_bCompression = true;
    clients.SetTcpipCfg(tcpip);

    EXPECT_EQ(clients.FindSerialByPort(5), 0);
    EXPECT_EQ(clients.FindSerialByPort(6), -1);
    EXPECT_EQ(clients.FindModemByName("Modem A"), 0);
    // Modem names are compared with case, unlike the hosts in FindPeerByName.
    EXPECT_EQ(clients.FindModemByName("modem a"), -1);

    const Bytes image = StoreObject(clients);
    auto back = LoadObject<CConfiguredClients>(image);
    EXPECT_EQ(StoreObject(*back), image);
    CClientTcpipCfg gotTcpip;
    back->GetTcpipCfg(gotTcpip);
    EXPECT_EQ(gotTcpip.m_nPort, 2000u);
    EXPECT_TRUE(gotTcpip.m_bCompression);
    CClientSerialCfg gotLine;
    ASSERT_TRUE(back->GetSerial(1, gotLine));
    EXPECT_EQ(gotLine.m_pSerialCfg->m_nBaudRate, 9600u);

    // A copied line owns its own settings.
    gotLine.m_pSerialCfg->m_nBaudRate = 1200;
    back->GetSerial(1, line);
    EXPECT_EQ(line.m_pSerialCfg->m_nBaudRate, 9600u);
    EXPECT_FALSE(back->GetSerial(2, gotLine));
}

TEST(ConfiguredClients, RemovingFreesTheComPortEvenWhenOthersHoldIt)
{
    CSysCfg sys; // owns the usage tables
    // The CommPort functions take no object, so the test first makes sure that this CSysCfg is the
    // registered one.
    ASSERT_EQ(CSysCfg::GetRegistered(), &sys);
    CConfiguredClients& clients = *sys.m_pConfiguredClients;
    CClientModemCfg modem;
    modem.m_nComPort = 4;
    clients.AddModem(modem);
    CClientSerialCfg line;
    line.m_pSerialCfg->m_nComPort = 7;
    clients.AddSerial(line);
    EXPECT_EQ(CommPortCheckUsage(4), 0u); // adding registers nothing
    // With 2 registered for each port, a single removal has to bring the usage to 0 and not merely
    // lower it.
    CommPortRegisterUsage(4, 2);
    CommPortRegisterUsage(7, 2);
    EXPECT_TRUE(clients.RemoveModem(0));
    EXPECT_TRUE(clients.RemoveSerial(0));
    EXPECT_EQ(CommPortCheckUsage(4), 0u);
    EXPECT_EQ(CommPortCheckUsage(7), 0u);
    // The list is empty by now, so even index 0 is refused.
    EXPECT_FALSE(clients.RemoveModem(0));
    EXPECT_EQ(clients.TotalModems(), 0);
    EXPECT_EQ(clients.TotalSerials(), 0);
}

namespace {

// Gives the test below its own suite name on top of the LogDirTest fixture.
class LogCfgTrace : public LogDirTest {};

} // namespace

TEST_F(LogCfgTrace, DumpWritesOneLineASetting)
{
    // The trace threshold keeps the dump's lines from being filtered out.
    InstallLog(LOGKIND_SERVER, "../logs/dump.log", LogThresholdOfIndex(LOG_LEVEL_TRACE));
    CLogCfg log;
    log.m_strFileName = "a.log";
    log.m_nLevel = 9;
    log.m_bEnabled = false;
    log.DumpContents();
    log.m_nLevel = LOG_LEVEL_WARNING;
    log.DumpContents();
    // The files are closed before reading so that both dumps are complete on disk.
    CloseLogFiles();
    const std::string text = ReadAll("../logs/dump.log");
    // Level 9 gives the UNKNOWN line in the first dump and the second adds WARNING. Each text is
    // searched anywhere in the file, so neither line order nor prefixes matter.
    for (const char* line : {"Log Filename: a.log", "Log message level:  UNKNOWN", "Log message level:  WARNING",
                             "Log Enabled . . . . . . NO", "Log Maximum size. . . . 50",
                             "Log Recycle time. . . . 7 days"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos);
    }
}
