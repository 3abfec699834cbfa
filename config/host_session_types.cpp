/*
 * Holds the fixed tables of session types and communication kinds and looks rows up in them. Both
 * tables are indexed by number minus one, so a lookup is a range check and a subtraction, not a
 * search. ProtocolServesType builds on FindSessionType and tests one row's protocol bits.
 */
#include "config/host_session_types.h"

namespace kvn {
namespace {

// 0x2 | 0x4 = 0x6: either 3270 protocol class can serve the row.
constexpr uint32_t k3270 = PROTOCOL_3270 | PROTOCOL_TN3270;

// Rows must follow the enum without gaps, since FindSessionType finds them by position. A row
// missing in the middle would give every later type its neighbour's name and protocol bits.
constexpr SessionTypeInfo kSessionTypes[] = {
    {HOST_TYPE_NONE, "None", 0},
    {HOST_TYPE_3270_EMULATION, "3270 Emulation", k3270},
    {HOST_TYPE_3090_CONSOLE, "3090 Console", k3270},
    {HOST_TYPE_308X_CONSOLE, "308x Console", k3270},
    {HOST_TYPE_43XX_CONSOLE, "43xx Console", k3270},
    {HOST_TYPE_AMDAHL_5880_CONSOLE, "Amdahl 5880 Console", k3270},
    {HOST_TYPE_AMDAHL_5890_CONSOLE, "Amdahl 5890 Console", k3270},
    {HOST_TYPE_AMDAHL_MOC_SPIA_CONSOLE, "Amdahl MOC/SPIA Console", k3270},
    {HOST_TYPE_HITACHI_EXCF_CONSOLE, "Hitachi EX/CF Console", k3270},
    {HOST_TYPE_3270_TERMINAL, "Standard 3270 Terminal", k3270},
    {HOST_TYPE_NOT_ASSIGNED, "Not Assigned", 0},
    {HOST_TYPE_VTAM_TERMINAL, "VTAM Terminal Emulation", k3270},
    {HOST_TYPE_MVS_CONSOLE, "Standard MVS Console", k3270},
    {HOST_TYPE_3151, "3151 Protocol", PROTOCOL_BASE},
    {HOST_TYPE_3151_ES9000, "3151 for ES/9000", PROTOCOL_BASE},
    {HOST_TYPE_3151_AS400, "3151 for AS/400", PROTOCOL_BASE},
    {HOST_TYPE_3151_3745, "3151 for 3745", PROTOCOL_BASE},
    {HOST_TYPE_VT, "VT Protocol", PROTOCOL_VT},
    {HOST_TYPE_VT100, "VT100", PROTOCOL_VT},
    {HOST_TYPE_VT220, "VT220", PROTOCOL_VT},
    {HOST_TYPE_VT420, "VT420", PROTOCOL_VT},
    {HOST_TYPE_TANDEM_6530, "Tandem 6530 Emulation", PROTOCOL_BASE},
    {HOST_TYPE_HP_2392, "HP 2392 Emulation", PROTOCOL_BASE},
    {HOST_TYPE_HMC, "Hardware Management Console", PROTOCOL_BASE},
    {HOST_TYPE_GLASS_TTY, "Glass Teletype", PROTOCOL_BASE},
    {HOST_TYPE_MSG_COLLECTOR, "Message Collector", PROTOCOL_MSGCOL},
    {HOST_TYPE_3151_UNIX, "3151 for UNIX", PROTOCOL_BASE},
    {HOST_TYPE_TN3270E, "TN3270E", PROTOCOL_TN3270},
};

// The same rule holds here: row n describes kind n + 1.
constexpr CommKindInfo kCommKinds[] = {
    {HOST_COMM_NONE, "None"},
    {HOST_COMM_SERIAL_DIRECT, "Direct serial line"},
    {HOST_COMM_TELNET_CLIENT, "Telnet"},
    {HOST_COMM_TCP_SERVER, "TCP/IP server port"},
    {HOST_COMM_3270_AB, "3270 Connection Adapter A/B"},
    {HOST_COMM_IRMA3T, "IRMA 3t Convertible"},
    {HOST_COMM_ATTACHMATE_ISA, "Attachmate Advanced 3270"},
    {HOST_COMM_ATTACHMATE_PCI, "Attachmate IRMA 3270 PCI"},
    {HOST_COMM_TN3270, "TN3270 / TN3270E"},
};

} // namespace

std::span<const SessionTypeInfo> SessionTypes()
{
    return kSessionTypes;
}

const SessionTypeInfo* FindSessionType(uint32_t type)
{
    // Zero is caught here, before the subtraction could wrap around. A type added after
    // HOST_TYPE_TN3270E needs this upper limit raised. For example, HOST_TYPE_VT is 18 and gives
    // row 17.
    if (type < HOST_TYPE_NONE || type > HOST_TYPE_TN3270E)
        return nullptr;
    return &kSessionTypes[type - HOST_TYPE_NONE];
}

bool ProtocolServesType(uint32_t protocolBit, uint32_t type)
{
    const SessionTypeInfo* info = FindSessionType(type);
    // Unknown types and rows with 0 give false. For TN3270E, 0x4 & PROTOCOL_3270 (0x2) is 0, so
    // only the TN3270 class serves it.
    return info && (info->servedBy & protocolBit) != 0;
}

std::span<const CommKindInfo> CommKinds()
{
    return kCommKinds;
}

const CommKindInfo* FindCommKind(uint32_t kind)
{
    if (kind < HOST_COMM_NONE || kind > HOST_COMM_TN3270)
        return nullptr;
    // Kind 9 gives row 8, the last one.
    return &kCommKinds[kind - HOST_COMM_NONE];
}

} // namespace kvn
