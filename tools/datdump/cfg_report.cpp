// The report of this system's configuration: the server configuration tab by
// tab, then the users and groups. Passwords are never printed.
#include "tools/datdump/dat_dump.h"

#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/log_cfg.h"
#include "config/peer_cfg.h"
#include "config/protocol_cfg.h"
#include "config/serial_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <ctime>
#include <string>
#include <vector>

namespace kvn::datdump {
namespace {

const char* const kSeparator = "---------------------------\n";

const char* YesNo(bool b) { return b ? "YES" : "NO"; }
const char* OnOff(bool b) { return b ? "ON" : "OFF"; }
// Fits the stored unsigned numbers to the %d of the report; a value above 2147483647 comes out
// negative.
int I(uint32_t v) { return static_cast<int>(v); }

void Sep(FILE* out) { std::fputs(kSeparator, out); }

// The stored codes start at 1, so 2 prints names[1], EVEN. A 0 or anything above 5 is printed as
// an invalid number instead of indexing past the table. The caller has already written the label,
// and this function ends the line.
void PrintParity(FILE* out, uint32_t parity) {
    static const char* const names[] = {"NONE", "EVEN", "ODD", "MARK", "SPACE"};
    if (parity >= 1 && parity <= 5) {
        std::fprintf(out, "%s\n", names[parity - 1]);
    } else {
        std::fprintf(out, "INVALID VALUE [%d]\n", I(parity));
    }
}

// Works as PrintParity does, with codes 1 to 3: 3 prints XONXOFF, and 0 or 4 is reported as
// invalid.
void PrintFlow(FILE* out, uint32_t flow) {
    static const char* const names[] = {"NONE", "RTSCTS", "XONXOFF"};
    if (flow >= 1 && flow <= 3) {
        std::fprintf(out, "%s\n", names[flow - 1]);
    } else {
        std::fprintf(out, "INVALID VALUE [%d]\n", I(flow));
    }
}

// Again a table counted from 1, so 3 prints AUTO. It completes a line whose label was written by
// DumpAdapter or PrintConnection.
void PrintEab(FILE* out, uint32_t eab) {
    static const char* const names[] = {"NONE", "NEVER", "AUTO"};
    if (eab >= 1 && eab <= 3) {
        std::fprintf(out, "%s\n", names[eab - 1]);
    } else {
        std::fprintf(out, "Invalid EAB type %d found\n", I(eab));
    }
}

// The serial part is optional for the callers, which pass the raw pointer unchecked; null prints
// nothing. The name starts every line and is padded to six characters, so "Time" lines up like
// "Beeper" and "Serial".
void DumpSerialCfg(FILE* out, const char* name, const CSerialCfg* serial) {
    if (!serial) return;
    std::fprintf(out, "%-6s Version Serial Cfg %d\n", name, I(serial->m_nVersion));
    // Port 0 is no real port here: it means the port is taken from the Rexx pool, so no COM number
    // is printed.
    if (serial->m_nComPort == 0) {
        std::fprintf(out, "%-6s COM port . . . . Rexx pool\n", name);
    } else {
        std::fprintf(out, "%-6s COM port . . . . COM%d\n", name, I(serial->m_nComPort));
    }
    std::fprintf(out, "%-6s Baud Rate. . . . %d\n", name, I(serial->m_nBaudRate));
    std::fprintf(out, "%-6s Data Bits. . . . %d\n", name, I(serial->m_nDataBits));
    std::fprintf(out, "%-6s Stop Bits. . . . %d\n", name, I(serial->m_nStopBits));
    std::fprintf(out, "%-6s Parity . . . . . ", name);
    PrintParity(out, serial->m_nParity);
    std::fprintf(out, "%-6s Flow Control . . ", name);
    PrintFlow(out, serial->m_nFlowControl);
    std::fprintf(out, "%-6s Journal. . . . . %s\n", name, OnOff(serial->m_bJournal));
}

// The same fields as DumpSerialCfg for the direct serial line of a host session. The prefix is
// eight wide here, and the port is printed as a number whatever its value.
void DumpHostSerialCfg(FILE* out, const char* name, const CHostCommSerialDirectCfg& s) {
    std::fprintf(out, "%-8s Version. . . . %d\n", name, I(s.m_nSerialVersion));
    std::fprintf(out, "%-8s COM port . . . COM%d\n", name, I(s.m_nComPort));
    std::fprintf(out, "%-8s Baud Rate. . . %d\n", name, I(s.m_nBaudRate));
    std::fprintf(out, "%-8s Data Bits. . . %d\n", name, I(s.m_nDataBits));
    std::fprintf(out, "%-8s Stop Bits. . . %d\n", name, I(s.m_nStopBits));
    std::fprintf(out, "%-8s Parity . . . . ", name);
    PrintParity(out, s.m_nParity);
    std::fprintf(out, "%-8s Flow Control . ", name);
    PrintFlow(out, s.m_nFlowControl);
    std::fprintf(out, "%-8s Journal. . . . %s\n", name, OnOff(s.m_bJournal));
}

// The name is not padded, so the columns depend on the callers: both names passed by
// PrintConnection, "Atchmate" and "QEL 3270", are eight characters long.
void DumpAdapter(FILE* out, const char* name, const CHostComm3270Cfg& a) {
    std::fprintf(out, "%s Version. . . . %d\n", name, I(a.m_n3270Version));
    std::fprintf(out, "%s Register Loc . %s\n", name, a.m_strRegisterLocation.c_str());
    std::fprintf(out, "%s Memory Addr. . %s\n", name, a.m_strMemoryAddress.c_str());
    std::fprintf(out, "%s EAB type . . . ", name);
    PrintEab(out, a.m_nEabDetection);
}

// Gives the text of a session type, counted from 1: 22 gives texts[21], "Tandem 6530". Null comes
// back for a number outside 1 to 28 and also for the gaps at 11 and 26, so the caller must test
// the result before printing it.
const char* UsageText(uint32_t usage) {
    static const char* const texts[] = {
        "NONE",           "3270 Protocol",       "3090 Console",        "308X Console",
        "43XX Console",   "AMDAHL 5880",         "AMDAHL 5890",         "AMDAHL MOCSPIA",
        "HDS EXCF Console", "Standalone Terminal", nullptr,            "VTAM Terminal",
        "MVS Console",    "3151 - Protocol",     "3151 - ES9000",       "3151 - AS400",
        "3151 - 3745",    "VT Protocol",         "VT 100",              "VT 220",
        "VT 420",         "Tandem 6530",         "HP 2392",             "Hardware Monitor Console",
        "Glass Teletype", nullptr,               "3151 - UNIX",         "TN3270 Protocol",
    };
    if (usage >= 1 && usage <= 28) return texts[usage - 1];
    return nullptr;
}

// Language codes count from 1, so 9 prints German. Any number outside 1 to 17 is shown as invalid,
// which includes the 0 that Print3270Lines passes when it finds no 3270 settings.
void PrintLanguage(FILE* out, uint32_t language) {
    static const char* const names[] = {
        "NONE",    "US English", "UK English 166", "UK English 168", "French 189",       "French 120",
        "French Qwerty", "Danish", "German",     "Belgium",        "Italian",          "Spanish",
        "Swiss",   "Japanese English", "Hebrew", "Israel Special", "Japanese Katakana",
    };
    std::fputs("Language. . . . . . . . ", out);
    if (language >= 1 && language <= 17) {
        std::fprintf(out, "%s\n", names[language - 1]);
    } else {
        std::fprintf(out, "Invalid Language code %d\n", I(language));
    }
}

void PrintMacro(FILE* out, const CProtocolBaseCfg& p) {
    std::fprintf(out, "Macro . . . . . . . . . %s\n", p.m_strMacroSetName.c_str());
}

// Prints the block shared by the 3270 types. The plain and the TN3270 configurations are separate
// classes holding the same three settings, so each is tried in turn by dynamic_cast. If the object
// is neither, the zeros remain: the language is reported as invalid code 0, the model as 0 and the
// beeper as NO.
void Print3270Lines(FILE* out, const CProtocolBaseCfg& p, const char* type, bool beeperLine) {
    uint32_t language = 0;
    uint32_t model = 0;
    bool beeper = false;
    if (const auto* p3270 = dynamic_cast<const CProtocol3270Cfg*>(&p)) {
        language = p3270->m_eLanguage;
        model = p3270->m_nModel;
        beeper = p3270->m_bBeeperConsole;
    } else if (const auto* tn = dynamic_cast<const CProtocolTN3270Cfg*>(&p)) {
        language = tn->m_eLanguage;
        model = tn->m_nModel;
        beeper = tn->m_bBeeperConsole;
    }
    std::fprintf(out, "Type is . . . . . . . . %s\n", type);
    PrintLanguage(out, language);
    PrintMacro(out, p);
    std::fprintf(out, "Model . . . . . . . . . %d\n", I(model));
    // The VTAM type is printed without this line, which is why the caller decides and not the
    // configuration class.
    if (beeperLine) std::fprintf(out, "Beeper Console. . . . . %s\n", YesNo(beeper));
}

// Picks the emulation from the session type number, while the casts further in check that the
// object fits. The numbers of one emulation are not all adjacent, so the ranges carry single
// additions. Types 1 and 11 and numbers outside 2 to 28 print nothing here; DumpHostCfg has
// already named them or called them invalid.
void PrintEmulation(FILE* out, uint32_t usage, const CProtocolBaseCfg& p) {
    auto typeAndMacro = [&](const char* type) {
        std::fprintf(out, "Type is . . . . . . . . %s\n", type);
        PrintMacro(out, p);
    };
    // 13 is the MVS console and 28 the TN3270 protocol; both use the 3270 block although their
    // numbers lie outside its range.
    if ((usage >= 2 && usage <= 10) || usage == 13 || usage == 28) {
        Print3270Lines(out, p, "3270 Emulation", true);
    } else if (usage == 12) {
        Print3270Lines(out, p, "VTAM Emulation", false);
    } else if ((usage >= 14 && usage <= 17) || usage == 27) {
        typeAndMacro("3151 Emulation");
    } else if (usage >= 18 && usage <= 21) {
        typeAndMacro("VT Protocol");
        // The size stays 0 by 0 when the object is not a VT configuration, so the line is printed
        // in either case.
        uint32_t rows = 0;
        uint32_t cols = 0;
        if (const auto* vt = dynamic_cast<const CProtocolVtCfg*>(&p)) {
            rows = vt->m_nRows;
            cols = vt->m_nColumns;
        }
        std::fprintf(out, "Screensize. . . . . . . Rows(%d) Cols(%d)\n", I(rows), I(cols));
    } else if (usage == 22 || usage == 24) {
        // Type 24, the hardware monitor console, is reported with the same emulation as the Tandem
        // 6530.
        typeAndMacro("Tandem 6530 Emulation");
    } else if (usage == 23) {
        typeAndMacro("HP 2392 Emulation");
    } else if (usage == 25) {
        typeAndMacro("Glass Teletype");
    } else if (usage == 26) {
        // The message collector gets its type line only, without a macro line.
        std::fputs("Type is . . . . . . . . Message Collector\n", out);
    }
}

// Needs both the stored type number and the class of the object to agree before reading any field.
// Each matching branch finishes the open label line, prints its settings and returns, so whatever
// does not match falls through to the last line.
void PrintConnection(FILE* out, const CHostCommBaseCfg* comm) {
    std::fputs("Connection. . . . . . . ", out);
    // A session without a connection counts as type 0 and so ends in the last line too.
    const uint32_t kind = comm ? comm->m_eType : 0;
    if (kind == HOST_COMM_SERIAL_DIRECT) {
        if (const auto* s = dynamic_cast<const CHostCommSerialDirectCfg*>(comm)) {
            std::fputs("Direct Serial Connection\n", out);
            DumpHostSerialCfg(out, "DS Value", *s);
            return;
        }
    } else if (kind == HOST_COMM_TELNET_CLIENT) {
        if (const auto* t = dynamic_cast<const CHostCommTelnetClientCfg*>(comm)) {
            std::fputs("Telnet Connection\n", out);
            std::fprintf(out, "Telnet Connection Client Config Version %d\n", I(t->m_nTelnetVersion));
            std::fprintf(out, "Telnet Connection to. . %s\n", t->m_strHostAddress.c_str());
            std::fprintf(out, "Telnet Connection port. %d\n", I(t->m_nPort));
            std::fprintf(out, "Telnet Connection echo. %s\n", OnOff(t->m_bLocalEcho));
            return;
        }
    } else if (kind == HOST_COMM_TCP_SERVER) {
        if (const auto* t = dynamic_cast<const CHostCommTcpServerCfg*>(comm)) {
            std::fputs("TCP/IP Connection\n", out);
            std::fprintf(out, "TCP/IP Connection Port. %d\n", I(t->m_nPort));
            return;
        }
    } else if (kind == HOST_COMM_3270_AB || kind == HOST_COMM_ATTACHMATE_ISA) {
        if (const auto* a = dynamic_cast<const CHostComm3270Cfg*>(comm)) {
            // Two kinds share one configuration class; the flag only chooses the heading and the
            // prefix of the lines.
            const bool isa = kind == HOST_COMM_ATTACHMATE_ISA;
            std::fputs(isa ? "Attachmate Advanced 3270 ISA\n" : "3270 Host Connection\n", out);
            DumpAdapter(out, isa ? "Atchmate" : "QEL 3270", *a);
            return;
        }
    } else if (kind == HOST_COMM_IRMA3T) {
        if (const auto* irma = dynamic_cast<const CHostCommIrma3tCfg*>(comm)) {
            std::fputs("IRMA 3T\n", out);
            std::fprintf(out, "IRMA 3T Version . . . . %d\n", I(irma->m_nIrma3tVersion));
            std::fprintf(out, "IRMA Config Reg Loc . . %s\n", irma->m_strRegisterLocation.c_str());
            std::fprintf(out, "IRMA Config Mem Addr. . %s\n", irma->m_strMemoryAddress.c_str());
            std::fputs("IRMA EAB type . . . . . ", out);
            PrintEab(out, irma->m_nEabDetection);
            std::fprintf(out, "IRMA FileName . . . . . %s\n", irma->m_strMicrocodeFile.c_str());
            std::fprintf(out, "IRMA QEL Mode . . . . . %s\n", YesNo(irma->m_bQelMode));
            return;
        }
    } else if (kind == HOST_COMM_ATTACHMATE_PCI) {
        if (const auto* pci = dynamic_cast<const CHostCommAttachmatePciCfg*>(comm)) {
            std::fputs("Attachmate 3270 PCI\n", out);
            std::fprintf(out, "PCI Slot. . . . . . . . %d\n", I(pci->m_nPciSlot));
            std::fputs("EAB . . . . . . . . . . ", out);
            PrintEab(out, pci->m_nEabDetection);
            return;
        }
    }
    // Reached for an unknown type, a missing connection, or a known type whose object has another
    // class. In that last case the number printed is one of the known ones, so look at the object
    // and not at the number.
    std::fprintf(out, "Unsupported m_eType %d\n", I(kind));
}

// Prints one session from its name and access rules down to its protocol and connection. The two
// access settings are compared with their known values, and any other value is printed as a number
// so that a damaged or newer setting shows in the report.
void DumpHostCfg(FILE* out, const CHostCfg& host) {
    std::fprintf(out, "Host Config Version . . %d\n", I(host.m_nVersion));
    std::fprintf(out, "Host Session Name . . . %s\n", host.m_strName.c_str());
    // An empty class name means that the session belongs to no class, which is spelled out instead
    // of leaving the line blank.
    std::fprintf(out, "Host Class. . . . . . . %s\n", host.m_strClass.empty() ? "<none>" : host.m_strClass.c_str());
    std::fputs("User Access is. . . . . ", out);
    if (host.m_eUserAccess == HOST_ACCESS_SHARED) {
        std::fputs("Shared\n", out);
    } else if (host.m_eUserAccess == HOST_ACCESS_EXCLUSIVE) {
        std::fputs("Exclusive\n", out);
    } else {
        std::fprintf(out, "Undefined value %d found\n", I(host.m_eUserAccess));
    }
    std::fputs("Script Access is  . . . ", out);
    if (host.m_eScriptAccess == SCRIPT_ACCESS_NONE) {
        std::fputs("NONE\n", out);
    } else if (host.m_eScriptAccess == SCRIPT_ACCESS_LIMITED) {
        // The script limit is printed for limited access only; the other settings do not show it.
        std::fprintf(out, "LIMITED to %d scripts\n", I(host.m_nScriptLimit));
    } else if (host.m_eScriptAccess == SCRIPT_ACCESS_UNLIMITED) {
        std::fputs("UNLIMITED\n", out);
    } else {
        std::fprintf(out, "Undefined value %d found\n", I(host.m_eScriptAccess));
    }
    std::fprintf(out, "Session is. . . . . . . %s\n", host.m_bEnabled ? "Enabled" : "Disabled");
    const CProtocolBaseCfg* p = host.GetProtocolCfg();
    // Usage, emulation and connection all hang on the protocol, so a session without one ends
    // after its enabled state.
    if (!p) return;
    std::fprintf(out, "Protocol Base Version . %d\n", I(p->m_nVersion));
    const uint32_t usage = p->m_eSessionType;
    // Type 26 has no text in UsageText and would be called invalid; PrintEmulation names it as the
    // message collector instead.
    if (usage != 26) {
        std::fputs("Host Session Usage. . . ", out);
        // Null covers type 11 as well as numbers outside the table, so both are reported as
        // invalid.
        if (const char* text = UsageText(usage)) {
            std::fprintf(out, "%s\n", text);
        } else {
            std::fprintf(out, "Invalid Usage %d found\n", I(usage));
        }
    }
    PrintEmulation(out, usage, *p);
    // The connection may be null here; PrintConnection deals with that.
    PrintConnection(out, p->GetCommCfg());
}

// Prints the TCP/IP settings if there are any, then the modems and the serial ports. The headings
// with their counts are written even for empty lists, so a report without modems still says so.
void DumpClients(FILE* out, const CConfiguredClients& clients) {
    Sep(out);
    std::fputs("Client Connections Tab #1\n", out);
    Sep(out);
    if (const CClientTcpipCfg* t = clients.m_pTcpipCfg.get()) {
        std::fprintf(out, "TCP/IP Client Version . %d\n", I(t->m_nVersion));
        std::fprintf(out, "TCP/IP Connect Port . . %d\n", I(t->m_nPort));
        std::fprintf(out, "TCP/IP Enabled. . . . . %s\n", YesNo(t->m_bEnabled));
        std::fprintf(out, "TCP/IP Compression. . . %s\n", YesNo(t->m_bCompression));
    }
    Sep(out);
    std::fprintf(out, "Modem Connections for %d modems:\n", clients.TotalModems());
    Sep(out);
    // Each entry closes with a separator, which also sets off the heading of the serial ports that
    // follows.
    for (const auto& modem : clients.m_arrModems) {
        std::fprintf(out, "Modem Client Version. . %d\n", I(modem->m_nVersion));
        std::fprintf(out, "Modem description . . . %s\n", modem->m_strModemName.c_str());
        std::fprintf(out, "Modem COM Port. . . . . COM%d\n", I(modem->m_nComPort));
        Sep(out);
    }
    std::fprintf(out, "Serial Connections for %d serial ports:\n", clients.TotalSerials());
    Sep(out);
    for (const auto& serial : clients.m_arrSerials) {
        // A port without serial settings prints no lines of its own, just the separator after it.
        DumpSerialCfg(out, "Serial", serial->m_pSerialCfg.get());
        Sep(out);
    }
}

// Prints the time script settings with the next call as a local date and the interval in days and
// hours. The serial port is printed under the prefix "Time" when one is configured.
void DumpTimeAcq(FILE* out, const CTimeAcqCfg& t) {
    Sep(out);
    std::fputs("Time Acquisition Information\n", out);
    std::fprintf(out, "VersionCTimeAcqCfg. . . %d\n", I(t.m_nVersion));
    std::fprintf(out, "Time Script . . . . . . %s\n", t.m_strTimeScript.c_str());
    std::fprintf(out, "Call Script . . . . . . %s\n", t.m_strCallScript.c_str());
    std::fprintf(out, "Call Service Number . . %s\n", t.m_strServiceNumber.c_str());
    const time_t next = static_cast<time_t>(t.m_tNextCall);
    struct tm local {};
    // Converts to the time zone of the machine running the report, so the same configuration can
    // show another hour elsewhere.
    localtime_r(&next, &local);
    char rest[64];
    std::strftime(rest, sizeof rest, "%Y %H Hours", &local);
    // tm_mon counts from 0, hence the 1 added. Month and day are printed by hand without leading
    // zeros and strftime adds year and hour: 7 March 2024 at five gives "3/7/2024 05 Hours".
    std::fprintf(out, "Next Call . . . . . . . %d/%d/%s\n", local.tm_mon + 1, local.tm_mday, rest);
    // The interval is in seconds: 100800 is one day of 86400 plus 14400, printed as "1 Days 04
    // Hours". Anything less than a full hour is dropped.
    std::fprintf(out, "Span Interval . . . . . %u Days %02u Hours\n", t.m_nCallInterval / 86400,
                 (t.m_nCallInterval % 86400) / 3600);
    DumpSerialCfg(out, "Time", t.m_pSerialCfg.get());
    std::fprintf(out, "Auto Start. . . . . . . %s\n", YesNo(t.m_bAutoStart));
}

// Prints the state of the COM ports four to a line and of the PCI slots three to a line. The
// states are small numbers with a text each, and an unexpected one is shown with question marks
// and its value.
void DumpComPorts(FILE* out, const CSysCfg& sys) {
    Sep(out);
    std::fputs("Script COM Ports:\n", out);
    Sep(out);
    std::vector<uint32_t> usage;
    sys.CommPortGetAll(usage);
    // The index is the port number itself, so entry 0 stands for no port and is passed over. An
    // empty list prints nothing.
    for (size_t port = 1; port < usage.size(); ++port) {
        std::fprintf(out, "COM%-2d ", static_cast<int>(port));
        switch (usage[port]) {
        case 0: std::fputs("AVAILABLE  ", out); break;
        case 1: std::fputs("N/A ??     ", out); break;
        case 2: std::fputs("IN USE     ", out); break;
        default: std::fprintf(out, "??? %-3d   ", I(usage[port])); break;
        }
        if (port % 4 == 0) std::fputc('\n', out);
    }
    Sep(out);
    std::fputs("PCI 3270 Slots:\n", out);
    Sep(out);
    sys.Pci3270GetAll(usage);
    // Declared outside the loop because the line end below needs its final value, one more than
    // the number of slots printed.
    size_t slot = 1;
    for (; slot < usage.size(); ++slot) {
        std::fprintf(out, "PCI Slot%-2d ", static_cast<int>(slot));
        switch (usage[slot]) {
        case 0: std::fputs("AVAILABLE    ", out); break;
        case 1: std::fputs("NOTAVAILABLE ", out); break;
        case 2: std::fputs("IN USE       ", out); break;
        default: std::fprintf(out, "??? %-3d   ", I(usage[slot])); break;
        }
        if (slot % 3 == 0) std::fputc('\n', out);
    }
    // Ends a line that is only partly filled. Four slots leave slot at 5, and 4 % 3 is 1, so a
    // newline is added; after three slots the loop has already written it.
    if ((slot - 1) % 3 != 0) std::fputc('\n', out);
    Sep(out);
}

// Lists each class with the groups that may use it and the sessions that belong to it. Neither
// link is stored in the class, so both are found by comparing names, exactly and with letter case.
// The class and host lists are read without a null check: DumpServerCfg tests the first and has
// already read the second.
void DumpClasses(FILE* out, const CSysCfg& sys, const CUserCfg& users) {
    Sep(out);
    std::fputs("Session Classes Tab #6\n", out);
    Sep(out);
    const auto& classes = sys.m_pConfiguredClasses->m_arrClasses;
    for (size_t i = 0; i < classes.size(); ++i) {
        const CClassCfg& c = classes[i];
        std::fprintf(out, "Class #%d Information:\n", static_cast<int>(i + 1));
        std::fprintf(out, "ClassCfgVersion . . . . %d\n", I(c.m_nVersion));
        std::fprintf(out, "Class Name. . . . . . . %s\n", c.m_strName.c_str());
        std::fprintf(out, "Class Description . . . %s\n", c.m_strDescription.c_str());
        std::fputs("--- Group Members ---\n", out);
        // A group keeps a list of class names, so each group is searched for this class. A name
        // listed twice in one group prints that group twice.
        for (const CGroupInfo& g : users.m_arrGroups) {
            for (const std::string& name : g.m_lstClasses) {
                if (name == c.m_strName) std::fprintf(out, "Group Name. . . . . . . %s\n", g.m_strName.c_str());
            }
        }
        std::fputs("--- Sessions ---\n", out);
        for (const CHostCfg& h : sys.m_pConfiguredHosts->m_arrHosts) {
            // A session names one class at most, so it appears under the class whose name it
            // carries; one with an unknown class name appears under none.
            if (h.m_strClass == c.m_strName) std::fprintf(out, "Session Name. . . . . . %s\n", h.m_strName.c_str());
        }
        // The separator goes between classes only; the one after the loop closes the last class,
        // or the heading when there are no classes.
        if (i + 1 < classes.size()) Sep(out);
    }
    Sep(out);
}

} // namespace

// Follows the order of the tabs. Tabs 1 and 6 vanish when their part of the configuration is
// missing, while the headings of tabs 2 to 5 are printed regardless. The host list must exist, as
// it is read without a test. The users are needed only for the groups shown under each class.
void DumpServerCfg(const CSysCfg& sys, const CUserCfg& users, FILE* out) {
    if (sys.m_pConfiguredClients) DumpClients(out, *sys.m_pConfiguredClients);
    // May be null, so every use below tests it before the subsystem inside it.
    const CConfiguredSubsystems* subsystems = sys.m_pConfiguredSubsystems.get();
    std::fputs("Notification Tab #2\n", out);
    Sep(out);
    if (subsystems && subsystems->m_pNotfBeeperCfg) {
        const CNotfBeeperCfg& b = *subsystems->m_pNotfBeeperCfg;
        std::fprintf(out, "VersionCNotfBeeperCfg . %d\n", I(b.m_nVersion));
        std::fprintf(out, "Beeper Monitor Script . %s\n", b.m_strMonitorScript.c_str());
        std::fprintf(out, "Beeper Paging Script. . %s\n", b.m_strPagingScript.c_str());
        std::fprintf(out, "Beeper Trigger Script . %s\n", b.m_strTriggerText.c_str());
        std::fprintf(out, "Beeper Auto Start . . . %s\n", YesNo(b.m_bAutoStart));
        DumpSerialCfg(out, "Beeper", b.m_pSerialCfg.get());
    }
    Sep(out);
    std::fputs("Peer Tab #3\n", out);
    Sep(out);
    // Without a peer configuration the tab consists of its heading alone. The count is printed
    // even when it is 0.
    if (const CConfiguredPeers* peers = sys.m_pConfiguredPeers.get()) {
        std::fprintf(out, "Peer Listen Port. . . . %d\n", I(peers->m_nPort));
        std::fprintf(out, "Peer Connections. . . . %s\n", peers->m_bEnabled ? "Enabled" : "Disabled");
        std::fprintf(out, "Peer Compression. . . . %s\n", YesNo(peers->m_bCompression));
        std::fprintf(out, "Peers Defined . . . . . %d\n", peers->TotalPeers());
        Sep(out);
        for (const auto& peer : peers->m_arrPeers) {
            std::fprintf(out, "Peer Client Version . . %d\n", I(peer->m_nVersion));
            std::fprintf(out, "Peer HostName(ADDR) . . %s\n", peer->m_strHost.c_str());
            std::fprintf(out, "Peer Description. . . . %s\n", peer->m_strDescription.c_str());
            Sep(out);
        }
    }
    std::fputs("General Tab#4\n", out);
    Sep(out);
    // The report calls the major version VersionSysCfg and the minor one MasterFileVersion.
    std::fprintf(out, "VersionSysCfg . . . . . %d\n", I(sys.m_nMajorVersion));
    std::fprintf(out, "MasterFileVersion . . . %d\n", I(sys.m_nMinorVersion));
    std::fprintf(out, "MsgOfTheDay . . . . . . %s\n", sys.m_strMotd.c_str());
    std::fprintf(out, "ServerName. . . . . . . %s\n", sys.m_strServerName.c_str());
    Sep(out);
    // The log settings write their own lines to the same stream, so their layout is not decided
    // here.
    if (subsystems && subsystems->m_pSystemLogCfg) subsystems->m_pSystemLogCfg->DumpContentsStdio(out);
    if (subsystems && subsystems->m_pTimeAcqCfg) DumpTimeAcq(out, *subsystems->m_pTimeAcqCfg);
    DumpComPorts(out, sys);
    std::fputs("Host Sessions Tab #5\n", out);
    Sep(out);
    const auto& hosts = sys.m_pConfiguredHosts->m_arrHosts;
    std::fprintf(out, "Total Host Sessions . . %d\n", static_cast<int>(hosts.size()));
    // Sessions are numbered from 1 in the report, though the list counts from 0.
    for (size_t i = 0; i < hosts.size(); ++i) {
        Sep(out);
        std::fprintf(out, "Host Session %d:\n", static_cast<int>(i + 1));
        Sep(out);
        DumpHostCfg(out, hosts[i]);
    }
    if (sys.m_pConfiguredClasses) DumpClasses(out, sys, users);
}

// Prints the users first and then the groups, each with its members and classes. Membership is
// stored with the user as a group name, so the members of a group are found by going through all
// users again.
void DumpUsers(const CUserCfg& users, FILE* out) {
    std::fprintf(out, "There are %d User IDs\n", static_cast<int>(users.m_arrUsers.size()));
    int number = 0;
    for (const CUserInfo& u : users.m_arrUsers) {
        Sep(out);
        // The counter is raised before it is printed, so the first user is number 1; it goes back
        // to 0 before the groups.
        std::fprintf(out, "User ID #%-2d . . . . . . %s\n", ++number, u.m_strUserId.c_str());
        std::fprintf(out, "User ID is enabled. . . %s\n", YesNo(u.m_bEnabled));
        std::fprintf(out, "User First Name . . . . %s\n", u.m_strFirstName.c_str());
        std::fprintf(out, "User Last Name. . . . . %s\n", u.m_strLastName.c_str());
        std::fprintf(out, "Assigned Group. . . . . %s\n", u.m_strGroup.c_str());
        std::fprintf(out, "Local Access only . . . %s\n", YesNo(u.m_bLocalAccessOnly));
        std::fprintf(out, "Idle Modem Timeout. . . %d minutes\n", I(u.m_nIdleModemTimeout));
        std::fprintf(out, "Idle TCP/IP Timeout . . %d minutes\n", I(u.m_nIdleTcpipTimeout));
        std::fprintf(out, "Callback Required . . . %s\n", YesNo(u.m_bCallbackRequired));
        // The number is shown only where a callback is required; one stored for another user does
        // not appear.
        if (u.m_bCallbackRequired) std::fprintf(out, "Callback phone no . . . %s\n", u.m_strCallbackPhone.c_str());
        std::fprintf(out, "TCP/IP connect restricted %s\n", YesNo(u.m_bTcpipRestricted));
        // The address list counts only for restricted users, so stored addresses of other users
        // are left out of the report.
        if (u.m_bTcpipRestricted) {
            std::fputs("TCP/IP must connect from the following IP Addresses:\n", out);
            for (const std::string& a : u.m_arrIpAddresses) std::fprintf(out, "TCP/IP Address. . . . . %s\n", a.c_str());
        }
    }
    Sep(out);
    std::fprintf(out, "There are %d Group IDs\n", static_cast<int>(users.m_arrGroups.size()));
    number = 0;
    for (const CGroupInfo& g : users.m_arrGroups) {
        Sep(out);
        std::fprintf(out, "Group ID #%-2d. . . . . . %s\n", ++number, g.m_strName.c_str());
        std::fprintf(out, "Group Description . . . %s\n", g.m_strDescription.c_str());
        std::fprintf(out, "Modify server config. . %s\n", YesNo(g.m_bModifyServerConfig));
        std::fprintf(out, "Script user . . . . . . %s\n", YesNo(g.m_bUseScripts));
        std::fprintf(out, "Manage scripts  . . . . %s\n", YesNo(g.m_bManageScripts));
        std::fprintf(out, "Respond to client msgs. %s\n", YesNo(g.m_bRespondToMessages));
        std::fprintf(out, "Logoff connected users. %s\n", YesNo(g.m_bLogoffUsers));
        std::fputs("--- Group Members ---\n", out);
        int member = 0;
        for (const CUserInfo& u : users.m_arrUsers) {
            // Only matches raise the counter, so the number is the place within the group and not
            // the user's number in the list above. A user whose group name matches no group is
            // listed under none.
            if (u.m_strGroup == g.m_strName) std::fprintf(out, "UserID #%-2d. . . . . . . %s\n", ++member, u.m_strUserId.c_str());
        }
        // The class heading is left out for a group without classes, while the member heading
        // above is printed even when nobody follows.
        if (!g.m_lstClasses.empty()) {
            std::fputs("--- Classes ---\n", out);
            int cls = 0;
            for (const std::string& c : g.m_lstClasses) std::fprintf(out, "Class #%-2d . . . . . . . %s\n", ++cls, c.c_str());
        }
    }
    Sep(out);
}

} // namespace kvn::datdump
