#pragma once
// Session types, communication kinds, host languages and 3270 models of a
// configured host session, with the tables that say which protocol class
// serves a session type. The numbers are stored in the configuration files.
#include <cstdint>
#include <span>

// The kind of host session (stored as 4 bytes).
enum HOST_SESSION_TYPE : uint32_t {
    HOST_TYPE_NONE = 1,
    HOST_TYPE_3270_EMULATION = 2,
    HOST_TYPE_3090_CONSOLE = 3,
    HOST_TYPE_308X_CONSOLE = 4,
    HOST_TYPE_43XX_CONSOLE = 5,
    HOST_TYPE_AMDAHL_5880_CONSOLE = 6,
    HOST_TYPE_AMDAHL_5890_CONSOLE = 7,
    HOST_TYPE_AMDAHL_MOC_SPIA_CONSOLE = 8,
    HOST_TYPE_HITACHI_EXCF_CONSOLE = 9,
    HOST_TYPE_3270_TERMINAL = 10,
    HOST_TYPE_NOT_ASSIGNED = 11,
    HOST_TYPE_VTAM_TERMINAL = 12,
    HOST_TYPE_MVS_CONSOLE = 13,
    HOST_TYPE_3151 = 14,
    HOST_TYPE_3151_ES9000 = 15,
    HOST_TYPE_3151_AS400 = 16,
    HOST_TYPE_3151_3745 = 17,
    HOST_TYPE_VT = 18,
    HOST_TYPE_VT100 = 19,
    HOST_TYPE_VT220 = 20,
    HOST_TYPE_VT420 = 21,
    HOST_TYPE_TANDEM_6530 = 22,
    HOST_TYPE_HP_2392 = 23,
    HOST_TYPE_HMC = 24,
    HOST_TYPE_GLASS_TTY = 25,
    HOST_TYPE_MSG_COLLECTOR = 26,
    HOST_TYPE_3151_UNIX = 27,
    HOST_TYPE_TN3270E = 28,
};

// The communication kind of a connection-settings object (m_eType).
enum HOST_COMM_TYPE : uint32_t {
    HOST_COMM_NONE = 1,
    HOST_COMM_SERIAL_DIRECT = 2,
    HOST_COMM_TELNET_CLIENT = 3,
    HOST_COMM_TCP_SERVER = 4,
    HOST_COMM_3270_AB = 5,
    HOST_COMM_IRMA3T = 6,
    HOST_COMM_ATTACHMATE_ISA = 7,
    HOST_COMM_ATTACHMATE_PCI = 8,
    HOST_COMM_TN3270 = 9,
};

// Host languages of the 3270 protocol settings.
enum HOST_LANGUAGE : uint32_t {
    HOST_LANG_NONE = 1,
    HOST_LANG_US_ENGLISH = 2,
    HOST_LANG_UK_ENGLISH_166 = 3,
    HOST_LANG_UK_ENGLISH_168 = 4,
    HOST_LANG_FRENCH_189 = 5,
    HOST_LANG_FRENCH_120 = 6,
    HOST_LANG_FRENCH_QWERTY = 7,
    HOST_LANG_DANISH = 8,
    HOST_LANG_GERMAN = 9,
    HOST_LANG_BELGIAN = 10,
    HOST_LANG_ITALIAN = 11,
    HOST_LANG_SPANISH = 12,
    HOST_LANG_SWISS = 13,
    HOST_LANG_JAPANESE_ENGLISH = 14,
    HOST_LANG_HEBREW = 15,
    HOST_LANG_ISRAEL_SPECIAL = 16,
    HOST_LANG_JAPANESE_KATAKANA = 17,
};

// 3270 models: 2 is 24x80, 3 is 32x80, 4 is 43x80, 5 is 27x132.
enum HOST_3270_MODEL : uint32_t {
    HOST_MODEL_2 = 2,
    HOST_MODEL_3 = 3,
    HOST_MODEL_4 = 4,
    HOST_MODEL_5 = 5,
};

namespace kvn {

// Protocol classes, as bits of a session type's row.
enum ProtocolClassBit : uint32_t {
    PROTOCOL_BASE = 0x1,      // CProtocolBaseCfg
    PROTOCOL_3270 = 0x2,      // CProtocol3270Cfg
    PROTOCOL_TN3270 = 0x4,    // CProtocolTN3270Cfg
    PROTOCOL_VT = 0x8,        // CProtocolVtCfg
    PROTOCOL_MSGCOL = 0x10,   // CProtocolMsgColCfg
};

struct SessionTypeInfo {
    uint32_t type;
    const char* name;
    uint32_t servedBy;   // ProtocolClassBit set; 0 when no class serves it
};

struct CommKindInfo {
    uint32_t kind;
    const char* name;
};

// Every session type 1 to 28, in order.
std::span<const SessionTypeInfo> SessionTypes();
// The row of a session type, or nullptr outside 1 to 28.
const SessionTypeInfo* FindSessionType(uint32_t type);
// True when the protocol class given by its bit serves the session type.
bool ProtocolServesType(uint32_t protocolBit, uint32_t type);

// Every communication kind 1 to 9, in order.
std::span<const CommKindInfo> CommKinds();
const CommKindInfo* FindCommKind(uint32_t kind);

} // namespace kvn
