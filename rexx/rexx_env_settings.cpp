// KVN_GETENV's reading of the server configuration: the beeper and
// time-acquisition settings, the host sessions by number and the COM ports
// by number; KVN_SETENV's move of the next time-acquisition call.
#include "rexx/rexx_env_settings.h"

#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/serial_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "log/trace.h"
#include "platform/server_zone.h"
#include "server/config_queries.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// The time-acquisition settings between scripts that read and move them.
std::mutex s_timeAcqLock;

std::string Number(long long value)
{
    return std::to_string(value);
}

std::string YesNo(bool on)
{
    return on ? "Yes" : "No";
}

// The beeper's parity as one character: codes outside 0..5 read as 'N'.
char BeeperParity(uint32_t code)
{
    // Code 0 gives 'X' and code 2 gives 'E'. PortParity goes by the SERIAL_PARITY constants
    // instead, so the two are not interchangeable.
    static const char kCodes[] = "XNEOMS";
    return code <= 5 ? kCodes[code] : 'N';
}

char PortParity(uint32_t code)
{
    switch (code) {
    case SERIAL_PARITY_EVEN: return 'E';
    case SERIAL_PARITY_ODD: return 'O';
    case SERIAL_PARITY_MARK: return 'M';
    case SERIAL_PARITY_SPACE: return 'S';
    default: return 'N';
    }
}

// Names the host by its session type number. A missing protocol counts as type 0, which like 11 or
// another number outside the table is logged and gives an empty text; RexxConfigSetting then
// answers false. The blanks at the end of some names are part of the value a script receives.
std::string ConsoleName(CTrace& trace, const CHostCfg& host)
{
    const CProtocolBaseCfg* protocol = host.GetProtocolCfg();
    const uint32_t type = protocol ? protocol->m_eSessionType : 0;
    bool beeper = false;
    // The flag sits in two classes, so each is tried; dynamic_cast on a null protocol yields null
    // and leaves beeper false. It matters for types 13 and 28 only.
    if (const auto* p3270 = dynamic_cast<const CProtocol3270Cfg*>(protocol))
        beeper = p3270->m_bBeeperConsole;
    else if (const auto* tn = dynamic_cast<const CProtocolTN3270Cfg*>(protocol))
        beeper = tn->m_bBeeperConsole;
    switch (type) {
    case 2: case 12: return "VTAM Terminal";
    case 3: return "3090 Console";
    case 4: return "308x Console";
    case 5: return "43xx Console";
    case 6: return "Amdahl 5880";
    case 7: return "Amdahl 5890";
    case 8: return "Amdahl MOC/SPIA";
    case 9: return "HDS EX/CF Console";
    case 10: return "Standalone Terminal";
    case 13: case 28: return beeper ? "MVS Console/Beeper" : "MVS Console";
    case 14: return "3151 Terminal";
    case 15: return "ES9000 3151 Console";
    case 16: return "AS400 3151 Console";
    case 17: return "QEL3745 3151 Console ";
    case 18: return "VT Terminal";
    case 19: return "VT100 Terminal";
    case 20: return "VT220 Terminal";
    case 21: return "VT420 Terminal";
    case 22: return "Tandem 6530 Terminal";
    case 23: return "HP 2392 Terminal";
    case 24: return "HMC Console";
    case 25: return "Glass Teletype Terminal";
    case 26: return "Message Collector";
    case 27: return "UNIX 3151 Console ";
    default:
        KVN_LOG(LOG_TRACE, "Undefined host protocol type: %d", static_cast<int>(type));
        return {};
    }
}

std::string LanguageName(CTrace& trace, const CHostCfg& host)
{
    const auto* p3270 = dynamic_cast<const CProtocol3270Cfg*>(host.GetProtocolCfg());
    if (!p3270)
        return {};
    static const char* const kNames[] = {
        "English (U.S.)",     "English (U.K. 166 default)", "English (U.K. 168)", "French 189 (default)",
        "French 120",         "French QWERTY",              "Danish (Enhanced)",  "German (Enhanced)",
        "Belgium (Enhanced)", "Italian (Enhanced)",         "Spanish (Enhanced)", "Swiss (Enhanced)",
        "Japanese English",   "Hebrew",                     "Israel (Special)",   "Japanese Katakana"};
    const uint32_t language = p3270->m_eLanguage;
    // Language numbers start at 2, so 2 reads entry 0, "English (U.S.)", and 17 reads entry 15,
    // the last. Widening the range needs more names, or the index runs past the table.
    if (language >= 2 && language <= 17)
        return kNames[language - 2];
    KVN_LOG(LOG_TRACE, "Undefined 3270 host language value: %d", static_cast<int>(language));
    return {};
}

// The screen size in cells; portForm: the COM-port form's differences.
std::string ScreenSize(CTrace& trace, const CHostCfg& host, bool portForm)
{
    const CProtocolBaseCfg* protocol = host.GetProtocolCfg();
    const uint32_t type = protocol ? protocol->m_eSessionType : 0;
    // These types have one fixed size, 24 rows of 80 columns, whatever the protocol object holds.
    if ((type >= 14 && type <= 18) || type == 22 || type == 23 || (type >= 25 && type <= 27))
        return "1920";
    if (type >= 19 && type <= 21) {
        const auto* vt = dynamic_cast<const CProtocolVtCfg*>(protocol);
        // 43 rows of 80 columns make 3440 cells; any other row count, or a protocol of another
        // class, reads as 1920.
        return vt && vt->m_nRows == 43 ? "3440" : "1920";
    }
    if (type == 24)
        return {};
    // Must come before the model lookup below, which also accepts type 28: the port form reports
    // 1920 for it, while the session form reports the size of the model.
    if (portForm && type == 28)
        return "1920";
    if ((type >= 2 && type <= 10) || type == 12 || type == 13 || type == 28) {
        uint32_t model = HOST_MODEL_2;
        if (const auto* p3270 = dynamic_cast<const CProtocol3270Cfg*>(protocol))
            model = p3270->m_nModel;
        else if (const auto* tn = dynamic_cast<const CProtocolTN3270Cfg*>(protocol))
            model = tn->m_nModel;
        // Cells are rows times columns: model 3 is 32 by 80, so 2560, and model 5 is 27 by 132, so
        // 3564. An unknown model is left empty for a port but reads as 1920 for a session.
        switch (model) {
        case 2: return "1920";
        case 3: return "2560";
        case 4: return "3440";
        case 5: return "3564";
        default: return portForm ? std::string() : std::string("1920");
        }
    }
    KVN_LOG(LOG_TRACE, "Undefined host protocol type: %d", static_cast<int>(type));
    return {};
}

// _USE (session form), _CLASS, _TITLE, _LANGUAGE, _SCREEN of one host.
bool HostValue(CTrace& trace, const CHostCfg& host, const std::string& suffix, bool portForm, std::string& value)
{
    // The return value tells whether the suffix is known, not whether a value was found: an
    // undefined language gives true with an empty value, so the emptiness has to be tested as
    // well.
    if (suffix == "_USE")
        value = ConsoleName(trace, host);
    else if (suffix == "_CLASS")
        value = host.m_strClass;
    else if (suffix == "_TITLE")
        value = host.m_strName;
    else if (suffix == "_LANGUAGE")
        value = LanguageName(trace, host);
    else if (suffix == "_SCREEN")
        value = ScreenSize(trace, host, portForm);
    else
        return false;
    return true;
}

// The pointer leads into the configuration's own host array, so it must not outlive that array or
// a change to it. Null means that no host was found on the port.
const CHostCfg* HostOnPort(const CSysCfg& config, uint32_t port)
{
    if (!config.m_pConfiguredHosts)
        return nullptr;
    const int index = FindHostByCommPort(*config.m_pConfiguredHosts, port);
    return index >= 0 ? &config.m_pConfiguredHosts->m_arrHosts[static_cast<size_t>(index)] : nullptr;
}

bool InScriptPool(const CSysCfg& config, uint32_t port)
{
    if (!config.m_pConfiguredScripts)
        return false;
    for (uint32_t p : config.m_pConfiguredScripts->m_arrComPorts)
        if (p == port)
            return true;
    return false;
}

// The line settings of a port: the client serial line when no host
// session is on it, else the host's direct serial connection.
struct LineSettings {
    uint32_t rate, bits, parity, stop, flow;
};

bool PortLine(const CSysCfg& config, uint32_t port, LineSettings& line)
{
    // A host on the port settles the matter: if its connection is not direct serial the answer is
    // false, and the client lines are not searched.
    if (const CHostCfg* host = HostOnPort(config, port)) {
        const auto* serial = dynamic_cast<const CHostCommSerialDirectCfg*>(host->GetCommCfg());
        if (!serial)
            return false;
        line = {serial->m_nBaudRate, serial->m_nDataBits, serial->m_nParity, serial->m_nStopBits,
                serial->m_nFlowControl};
        return true;
    }
    if (!config.m_pConfiguredClients)
        return false;
    const int index = config.m_pConfiguredClients->FindSerialByPort(port);
    if (index < 0)
        return false;
    const CSerialCfg* serial = config.m_pConfiguredClients->m_arrSerials[static_cast<size_t>(index)]->m_pSerialCfg.get();
    if (!serial)
        return false;
    line = {serial->m_nBaudRate, serial->m_nDataBits, serial->m_nParity, serial->m_nStopBits, serial->m_nFlowControl};
    return true;
}

bool PortValue(CTrace& trace, const CSysCfg& config, char form, uint32_t port, const std::string& suffix,
               std::string& value)
{
    if (config.CommPortCheckUsage(port) == 0)
        return false;
    const CHostCfg* host = HostOnPort(config, port);
    // Form 'C' asks about the port's use and its host, form 'P' about the line. C3_USE and P3_RATE
    // both concern port 3, while C3_RATE is refused.
    if (form == 'C') {
        // The order decides when a port is listed more than once: host first, then client line,
        // then script pool. A port found in none of them gives false.
        if (suffix == "_USE") {
            if (host)
                value = "Terminal Emulation";
            else if (config.m_pConfiguredClients && config.m_pConfiguredClients->FindSerialByPort(port) >= 0)
                value = "Dial-in Access";
            else if (InScriptPool(config, port))
                value = "REXX Pool";
            return !value.empty();
        }
        return host && HostValue(trace, *host, suffix, true, value);
    }
    if (suffix == "_TYPE")
        return host && !(value = ConsoleName(trace, *host)).empty();
    // The fixed _LINE and _IDLETO answers below also depend on this lookup, so they are given only
    // for a port with line settings.
    LineSettings line{};
    if (!PortLine(config, port, line))
        return false;
    if (suffix == "_RATE")
        value = Number(line.rate);
    else if (suffix == "_BITS")
        value = Number(line.bits);
    else if (suffix == "_STOP")
        value = Number(line.stop);
    else if (suffix == "_PARITY")
        value = std::string(1, PortParity(line.parity));
    else if (suffix == "_FLOW")
        value = line.flow == SERIAL_FLOW_RTSCTS ? "RTS/CTS" : line.flow == SERIAL_FLOW_XONXOFF ? "XON/XOFF" : "None";
    else if (suffix == "_LINE")
        value = "Dial-up";
    else if (suffix == "_IDLETO")
        value = "0";
    else
        return false;
    return true;
}

bool BeeperValue(CTrace& trace, const CSysCfg& config, const std::string& name, std::string& value)
{
    CNotfBeeperCfg beeper;
    if (!config.m_pConfiguredSubsystems || !config.m_pConfiguredSubsystems->GetNotfBeeperCfg(beeper))
        return false;
    // A beeper without serial settings answers with the defaults of CSerialCfg instead of failing.
    const CSerialCfg serial = beeper.m_pSerialCfg ? *beeper.m_pSerialCfg : CSerialCfg();
    if (name == "BP_PORT")
        value = Number(serial.m_nComPort);
    else if (name == "BP_RATE")
        value = Number(serial.m_nBaudRate);
    else if (name == "BP_BITS")
        value = Number(serial.m_nDataBits);
    else if (name == "BP_STOP")
        value = Number(serial.m_nStopBits);
    else if (name == "BP_PARITY")
        value = std::string(1, BeeperParity(serial.m_nParity));
    else if (name == "BP_TRIGGER")
        value = beeper.m_strTriggerText;
    else if (name == "BP_AUTOSTART") {
        value = YesNo(beeper.m_bAutoStart);
        KVN_LOG(LOG_STATE, "BP_AUTOSTART: %s", value.c_str());
    } else if (name == "BP_REXXSTART") {
        value = beeper.m_strMonitorScript;
        KVN_LOG(LOG_STATE, "BP_REXXSTART: %s", value.c_str());
    } else if (name == "BP_REXXCALL")
        value = beeper.m_strPagingScript;
    else
        return false;
    return true;
}

bool TimeAcqValue(const CSysCfg& config, const std::string& name, std::string& value)
{
    // Answered from the script pool's first port before the time-acquisition section is required,
    // so it works without one. A first port of 3 gives "COM3"; an empty pool or a port of 0 gives
    // "0".
    if (name == "TA_PORT") {
        const auto* scripts = config.m_pConfiguredScripts.get();
        if (!scripts || scripts->m_arrComPorts.empty() || scripts->m_arrComPorts.front() == 0)
            value = "0";
        else
            value = "COM" + Number(scripts->m_arrComPorts.front());
        return true;
    }
    if (!config.m_pConfiguredSubsystems || !config.m_pConfiguredSubsystems->m_pTimeAcqCfg)
        return false;
    // RexxMoveTimeAcqCall rewrites m_tNextCall under the same lock, so it is held until the value
    // is built.
    std::lock_guard guard(s_timeAcqLock);
    const CTimeAcqCfg& ta = *config.m_pConfiguredSubsystems->m_pTimeAcqCfg;
    const CSerialCfg serial = ta.m_pSerialCfg ? *ta.m_pSerialCfg : CSerialCfg();
    if (name == "TA_RATE")
        value = Number(serial.m_nBaudRate);
    else if (name == "TA_BITS")
        value = Number(serial.m_nDataBits);
    else if (name == "TA_STOP")
        value = Number(serial.m_nStopBits);
    else if (name == "TA_PARITY") {
        switch (serial.m_nParity) {
        case SERIAL_PARITY_EVEN: value = "Even"; break;
        case SERIAL_PARITY_ODD: value = "Odd"; break;
        case SERIAL_PARITY_MARK: value = "Mark"; break;
        case SERIAL_PARITY_SPACE: value = "Space"; break;
        default: value = "None"; break;
        }
    } else if (name == "TA_PHONE")
        value = ta.m_strServiceNumber;
    else if (name == "TA_CALL") {
        // A next call of 0, or a time that cannot be converted, leaves the value empty, which
        // RexxConfigSetting reports as false.
        if (ta.m_tNextCall != 0) {
            const std::time_t t = static_cast<std::time_t>(ta.m_tNextCall);
            std::tm local{};
            char text[32] = {};
            if (kvn::ServerLocalTime(t, local))
                std::strftime(text, sizeof text, "%y-%m-%d %H:%M", &local);
            value = text;
        }
    } else if (name == "TA_INTERVAL") {
        char text[32];
        // Days, then whole hours: 93600 seconds are 1 day with 7200 seconds over, printed as "1
        // 02:00". Minutes are dropped, so 95400 prints the same.
        std::snprintf(text, sizeof text, "%u %02u:00", ta.m_nCallInterval / 86400, ta.m_nCallInterval % 86400 / 3600);
        value = text;
    } else if (name == "TA_AUTOSTART")
        value = YesNo(ta.m_bAutoStart);
    else if (name == "TA_REXXSTART")
        value = ta.m_strTimeScript;
    else if (name == "TA_REXXCALL")
        value = ta.m_strCallScript;
    else
        return false;
    return true;
}

} // namespace

// Picks the reader from the name: the BP_ and TA_ prefixes first, then the one fixed name, then
// the numbered form of a letter, a number and a suffix. False covers both an unknown name and a
// text setting that is present but empty, so a caller cannot tell them apart.
bool RexxConfigSetting(const CSysCfg& config, const std::string& name, std::string& value)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RexxConfigSetting");
    value.clear();
    if (name.size() < 4)
        return false;
    if (name.rfind("BP_", 0) == 0)
        return BeeperValue(trace, config, name, value) && !value.empty();
    if (name.rfind("TA_", 0) == 0)
        return TimeAcqValue(config, name, value) && !value.empty();
    if (name == "SYS_SADTIMEOUT") {
        value = Number(config.m_nSadTimeout);
        return true;
    }
    const char form = name[0];
    const size_t underscore = name.find('_');
    if (underscore == std::string::npos)
        return false;
    // P3_RATE splits into form 'P', number 3 and suffix "_RATE", the underscore staying with the
    // suffix. Text without leading digits gives 0 and is refused.
    const int n = std::atoi(name.substr(1, underscore - 1).c_str());
    const std::string suffix = name.substr(underscore);
    if (n <= 0)
        return false;
    if (form == 'E') {
        const CConfiguredHosts* hosts = config.m_pConfiguredHosts.get();
        // Hosts are numbered from 1 in names and from 0 in the array, so E1 reads entry 0 and a
        // number equal to the total is still valid.
        if (!hosts || n > hosts->TotalHosts())
            return false;
        return HostValue(trace, hosts->m_arrHosts[static_cast<size_t>(n - 1)], suffix, false, value) &&
               !value.empty();
    }
    if (form == 'C' || form == 'P')
        return PortValue(trace, config, form, static_cast<uint32_t>(n), suffix, value) && !value.empty();
    return false;
}

// Moves the next call from its present time, not from now, and cuts it to the full hour: 14:37
// moved by 1 day and 3 hours becomes 17:00 the next day. Each failure returns before the
// configuration is written, so the old time stays.
bool RexxMoveTimeAcqCall(CSysCfg& config, int days, int hours)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RexxMoveTimeAcqCall");
    if (!config.m_pConfiguredSubsystems || !config.m_pConfiguredSubsystems->m_pTimeAcqCfg)
        return false;
    // Held from the read to the write; two scripts moving the call at once would otherwise start
    // from the same time and one move would be lost.
    std::lock_guard guard(s_timeAcqLock);
    CTimeAcqCfg& ta = *config.m_pConfiguredSubsystems->m_pTimeAcqCfg;
    const std::time_t current = static_cast<std::time_t>(ta.m_tNextCall);
    // The full hour is the one of the zone the server shows, which a script
    // may have set.
    std::tm local{};
    if (!kvn::ServerLocalTime(current, local))
        return false;
    local.tm_mday += days;
    local.tm_hour += hours;
    local.tm_min = 0;
    local.tm_sec = 0;
    // In the mktime convention a negative flag asks for daylight saving to be worked out for the
    // new date; keeping the old flag could shift the hour across a clock change.
    local.tm_isdst = -1;
    const std::time_t next = kvn::ServerMakeTime(local);
    if (next == static_cast<std::time_t>(-1))
        return false;
    ta.m_tNextCall = static_cast<int64_t>(next);
    KVN_LOG(LOG_TRACE, "Next time-acquisition call moved by %d days and %d hours", days, hours);
    return true;
}
