// KVN_GETENV's reading of a server configuration built in memory: the
// session forms by number, the COM-port forms only for ports marked in use,
// the beeper's parity table with a stored code outside it, and the move of
// the next time-acquisition call.
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "config/serial_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "platform/server_zone.h"
#include "rexx/rexx_env_settings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

// Each lookup also checks that flag and value agree, so an expected empty string in the tests
// below asserts that the function returned false as well.
std::string Get(const CSysCfg& config, const std::string& name)
{
    std::string value;
    const bool found = RexxConfigSetting(config, name, value);
    EXPECT_EQ(found, !value.empty()) << name;
    return value;
}

class RexxEnvSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Session 1: an MVS beeper console, 3270 model 4, German keyboard.
        auto mvs = std::make_unique<CProtocol3270Cfg>();
        mvs->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
        mvs->m_bBeeperConsole = true;
        mvs->m_nModel = HOST_MODEL_4;
        mvs->m_eLanguage = HOST_LANG_GERMAN;
        AddHost("MVS1", "PROD", std::move(mvs));
        // Session 2: a VT220 with 43 rows on COM port 5.
        auto vt = std::make_unique<CProtocolVtCfg>();
        vt->m_nRows = 43;
        auto serial = std::make_unique<CHostCommSerialDirectCfg>();
        serial->m_nComPort = 5;
        serial->m_nBaudRate = 9600;
        serial->m_nParity = 3;
        serial->m_nFlowControl = 2;
        vt->m_pCommCfg = std::move(serial);
        AddHost("VT2", "", std::move(vt));
        // Sessions now run to 12, which gives a two-digit number to look up and makes 13 the first
        // one past the end.
        for (int i = 3; i <= 12; ++i) {
            auto base = std::make_unique<CProtocolBaseCfg>();
            base->m_eSessionType = i == 12 ? HOST_TYPE_3151_UNIX : HOST_TYPE_HMC;
            AddHost("S" + std::to_string(i), "", std::move(base));
        }
        // Client serial lines on ports 3 (not marked in use) and 7.
        for (uint32_t port : {3u, 7u}) {
            auto line = std::make_unique<CClientSerialCfg>();
            line->m_pSerialCfg = std::make_unique<CSerialCfg>();
            line->m_pSerialCfg->m_nComPort = port;
            line->m_pSerialCfg->m_nBaudRate = 19200;
            line->m_pSerialCfg->m_nParity = 9;
            config.m_pConfiguredClients->m_arrSerials.push_back(std::move(line));
        }
        config.m_pConfiguredScripts->m_arrComPorts = {9, 11};
        // Ports 3 and 11 are configured above but get no mark, so C3_USE, P3_RATE and C11_USE must
        // come back empty.
        for (uint32_t port : {5u, 7u, 9u})
            config.m_arrCommPortUsage[port] = 1;
        CNotfBeeperCfg beeper;
        beeper.m_pSerialCfg = std::make_unique<CSerialCfg>();
        beeper.m_pSerialCfg->m_nParity = 9;
        beeper.m_pSerialCfg->m_nComPort = 2;
        config.m_pConfiguredSubsystems->SetNotfBeeperCfg(beeper);
        config.m_nSadTimeout = 45;
    }

    // Takes over the protocol object and appends the host, so its session number is its place in
    // the order of these calls, counted from 1.
    void AddHost(const std::string& name, const std::string& cls, std::unique_ptr<CProtocolBaseCfg> protocol)
    {
        CHostCfg host;
        host.m_strName = name;
        host.m_strClass = cls;
        host.m_pProtocolCfg = std::move(protocol);
        config.m_pConfiguredHosts->m_arrHosts.push_back(std::move(host));
    }

    // GoogleTest builds a new fixture for each test, so changes to this configuration do not reach
    // other tests.
    CSysCfg config;
};

TEST_F(RexxEnvSettingsTest, SessionFormsByNumber)
{
    // Both 3440 values are 43 rows times 80 columns, once from 3270 model 4 and once from the VT
    // row count. The blank ending the session 12 use text is part of the value.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"E1_USE", "MVS Console/Beeper"}, {"E1_CLASS", "PROD"},  {"E1_TITLE", "MVS1"},
        {"E1_LANGUAGE", "German (Enhanced)"}, {"E1_SCREEN", "3440"}, {"E2_USE", "VT220 Terminal"},
        {"E2_SCREEN", "3440"},            {"E2_LANGUAGE", ""},    {"E12_TITLE", "S12"},
        {"E12_USE", "UNIX 3151 Console "}, {"E3_SCREEN", ""},     {"E0_TITLE", ""},
        {"E13_TITLE", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(config, c.name), c.expected) << c.name;
}

TEST_F(RexxEnvSettingsTest, PortFormsOnlyForPortsInUse)
{
    // The use text depends on what holds the port: a host session for 5, a client line for 7, the
    // script pool for 9. P7_TYPE is empty because no host session sits on port 7, and P9_RATE
    // because SetUp gives port 9 no line settings.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"C5_USE", "Terminal Emulation"}, {"C7_USE", "Dial-in Access"}, {"C9_USE", "REXX Pool"},
        {"C11_USE", ""},  // in the pool but not marked in use
        {"C5_TITLE", "VT2"},              {"C5_SCREEN", "3440"},        {"P5_TYPE", "VT220 Terminal"},
        {"P5_RATE", "9600"},              {"P5_PARITY", "O"},           {"P5_FLOW", "RTS/CTS"},
        {"P5_LINE", "Dial-up"},           {"P5_IDLETO", "0"},           {"P7_RATE", "19200"},
        {"P7_PARITY", "N"},               {"P7_FLOW", "None"},          {"P7_TYPE", ""},
        {"P3_RATE", ""},                  {"C3_USE", ""},               {"P9_RATE", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(config, c.name), c.expected) << c.name;
}

TEST_F(RexxEnvSettingsTest, FixedNames)
{
    EXPECT_EQ(Get(config, "BP_PARITY"), "N"); // stored code 9
    EXPECT_EQ(Get(config, "BP_PORT"), "2");
    EXPECT_EQ(Get(config, "BP_AUTOSTART"), "No");
    EXPECT_EQ(Get(config, "BP_REXXSTART"), "BEEP.REX");
    EXPECT_EQ(Get(config, "TA_PORT"), "COM9");
    EXPECT_EQ(Get(config, "TA_PARITY"), "None");
    EXPECT_EQ(Get(config, "TA_INTERVAL"), "7 00:00");
    EXPECT_EQ(Get(config, "SYS_SADTIMEOUT"), "45");
    // A stored time of 0 counts as unset, so the name has no value instead of showing a date in
    // 1970.
    config.m_pConfiguredSubsystems->m_pTimeAcqCfg->m_tNextCall = 0;
    EXPECT_EQ(Get(config, "TA_CALL"), ""); // no time set
    // An empty script pool still gives TA_PORT a value, the text 0, so the lookup must return
    // true.
    config.m_pConfiguredScripts->m_arrComPorts.clear();
    EXPECT_EQ(Get(config, "TA_PORT"), "0");
}

TEST_F(RexxEnvSettingsTest, MovingTheNextCallGoesToTheFullHour)
{
    std::tm start{};
    start.tm_year = 126, start.tm_mon = 11, start.tm_mday = 31, start.tm_hour = 20, start.tm_min = 17;
    start.tm_sec = 5, start.tm_isdst = -1;
    config.m_pConfiguredSubsystems->m_pTimeAcqCfg->m_tNextCall = std::mktime(&start);
    EXPECT_EQ(Get(config, "TA_CALL"), "26-12-31 20:17");
    // One day on gives 1 January, and 20 plus 12 hours is 32, which carries to 08:00 on 2 January;
    // the 17 minutes are dropped.
    ASSERT_TRUE(RexxMoveTimeAcqCall(config, 1, 12));
    EXPECT_EQ(Get(config, "TA_CALL"), "27-01-02 08:00");
    // TA_CALL shows no seconds, so the stored time is broken down here to check that the 5 seconds
    // are gone too.
    const std::time_t next = static_cast<std::time_t>(config.m_pConfiguredSubsystems->m_pTimeAcqCfg->m_tNextCall);
    std::tm local{};
    localtime_r(&next, &local);
    EXPECT_EQ(local.tm_sec, 0);
}

// A zone set by a script, 9:30 east of UTC, moves both what TA_CALL shows
// and the full hour a move goes to, whatever the machine's zone.
TEST_F(RexxEnvSettingsTest, TheNextCallFollowsTheZoneAScriptSet)
{
    // The destructor puts the zone back on every way out, including the early return of a failed
    // ASSERT_TRUE, so later tests do not run in this zone.
    struct ZoneReset {
        ~ZoneReset() { kvn::ResetServerZone(); }
    } reset;
    const auto utc = [](int year, int month, int day, int hour, int minute, int second) {
        std::tm tm{};
        tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
        tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
        return static_cast<int64_t>(timegm(&tm));
    };
    CTimeAcqCfg& ta = *config.m_pConfiguredSubsystems->m_pTimeAcqCfg;
    // The argument counts minutes west, so 9:30 east is -570. 20:17 UTC plus 9:30 is 29:47, that
    // is 05:47 on the next day.
    kvn::SetServerZoneMinutesWest(-570);
    ta.m_tNextCall = utc(2026, 12, 31, 20, 17, 5);
    EXPECT_EQ(Get(config, "TA_CALL"), "27-01-01 05:47");
    ASSERT_TRUE(RexxMoveTimeAcqCall(config, 1, 12));
    EXPECT_EQ(Get(config, "TA_CALL"), "27-01-02 17:00");
    // The full hour is a local one: 17:00 less 9:30 is 07:30 UTC, so rounding the stored UTC time
    // to the hour would fail here.
    EXPECT_EQ(ta.m_tNextCall, utc(2027, 1, 2, 7, 30, 0));

    // West of UTC, a move back over the date line.
    kvn::SetServerZoneMinutesWest(300);
    ta.m_tNextCall = utc(2027, 3, 1, 2, 45, 0);
    EXPECT_EQ(Get(config, "TA_CALL"), "27-02-28 21:45");
    // Hour 21 plus 3 is 24, which must carry into 1 March even though days is 0.
    ASSERT_TRUE(RexxMoveTimeAcqCall(config, 0, 3));
    EXPECT_EQ(Get(config, "TA_CALL"), "27-03-01 00:00");
    EXPECT_EQ(ta.m_tNextCall, utc(2027, 3, 1, 5, 0, 0));
}

} // namespace
