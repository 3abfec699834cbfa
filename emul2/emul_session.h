#pragma once
// The part of a host session that emulator plug-ins see. The server's session
// class derives from CEmulBase first; every plug-in reads and writes these
// fields directly, so the server and the plug-ins must be built from this one
// header with one compiler and one set of flags (the loader refuses a library
// built against another layout, see emul_contract.h).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct CEmulBase;
class CEmul2;
class CProtocolBaseCfg;
class CSessionCfg;

// Callbacks the session hands to its emulator object; each is called with the
// session it belongs to.
using PfnEmulDeviceWrite = void (*)(CEmulBase* session, const uint8_t* bytes, int length);
using PfnEmulClearScreen = bool (*)(CEmulBase* session);
using PfnEmulNewLine = void (*)(CEmulBase* session, int reserved1, int reserved2);
using PfnEmulMakeStatusLine = void (*)(CEmulBase* session, int attribute);
// Decodes a 2-byte 3270 buffer address (set by the 3270 data-stream plug-in).
using PfnEmulDecodeBufferAddress = int (*)(const uint8_t* address);

// Session kinds (m_nSessionKind).
enum : int {
    EMUL_KIND_SERIAL = 1,
    EMUL_KIND_ADAPTER3270 = 2,
    EMUL_KIND_TELNET = 3,
    EMUL_KIND_REXX = 4,
    EMUL_KIND_MC = 5,
    EMUL_KIND_TN3270 = 6,
};

// Emulation types (m_nEmulType).
enum : int {
    EMUL_TYPE_NONE = 0,
    EMUL_TYPE_GLASS = 2,
    EMUL_TYPE_HP = 3,
    EMUL_TYPE_VT = 4,
    EMUL_TYPE_TANDEM = 5,
    EMUL_TYPE_REXX = 6,
    EMUL_TYPE_TELNET = 7,
    EMUL_TYPE_MC = 8,
    EMUL_TYPE_3151 = 9,
    EMUL_TYPE_TN3270E = 10,
};

inline constexpr int LINE_LEN = 80;           // cells per row
inline constexpr int MAX_PROCESS_DATA = 2000; // received bytes waiting
inline constexpr int EMUL_LAST_LINE_MAX = 256;
inline constexpr int EMUL_HOST_NAME_MAX = 256;
inline constexpr int EMUL_TERM_TYPE_MAX = 64;
inline constexpr int EMUL_RECV_BUFFER_MAX = 32768;

// The TN3270 session's negotiation and record fields that the 3270
// data-stream plug-in reads and writes. A TN3270 session owns one and points
// CEmulBase::m_pTn3270 at it; other sessions leave that pointer null.
struct CEmulTn3270Fields {
    int32_t m_iCurrentState = 0;
    int32_t m_nTn3270eMode = 0;
    char m_chTermType[EMUL_TERM_TYPE_MAX] = {};
    uint8_t m_achRecvBuffer[EMUL_RECV_BUFFER_MAX] = {};
    int32_t iResume = 0;
    int32_t m_nRecordLen = 0;
};

struct CEmulBase {
    CEmulBase() = default;
    virtual ~CEmulBase() = default;
    CEmulBase(const CEmulBase&) = delete;
    CEmulBase& operator=(const CEmulBase&) = delete;

    int m_nSessionKind = 0;
    int m_nEmulType = EMUL_TYPE_NONE;
    std::string m_strSessionName;
    int m_nSessionHandle = 0;
    int m_iCursor = 0;
    uint8_t m_bBell = 0;
    int m_nCells = 2000;
    struct {
        char cLastLine[EMUL_LAST_LINE_MAX] = {};
    } fe;
    // Screen cells: low 16 bits the character, high 16 bits the attribute;
    // the last LINE_LEN cells are the status row.
    std::vector<uint32_t> m_arrCells = std::vector<uint32_t>(2000, 0);
    std::vector<uint32_t> m_arrPrevCells = std::vector<uint32_t>(2000, 0);
    int m_nRowCount = 25;
    int m_nColCount = 80;
    CEmul2* m_pEmul2 = nullptr;
    void* m_pDevice = nullptr;   // the session's device, opaque to plug-ins
    // The TCP port of a telnet session's device: set on the to-host thread,
    // read on the host manager's.
    std::atomic<int> m_nDevicePort = 0;
    std::string m_strErrorText;

    // The session's own status-row maker, called by the emulator's Init.
    PfnEmulMakeStatusLine m_pfnMakeStatusLine = nullptr;
    PfnEmulDecodeBufferAddress m_pfnDecodeBufferAddress = nullptr;

    int m_wDefaultAttr = 2;
    uint8_t m_bAutoLineFeed = 1;
    int m_cbProcess_len = 0;
    uint8_t m_chProcess_data[MAX_PROCESS_DATA] = {};
    int m_nProcessChar = 0;
    CProtocolBaseCfg* m_pProtocolCfg = nullptr;
    CSessionCfg* m_pSessionCfg = nullptr;
    // The VT protocol settings the VT emulator reads, copied by the session
    // from its protocol configuration: the session type (20 VT220, 21 VT420,
    // any other VT100) and the configured rows (43 selects the 43-row screen).
    int m_nProtocolSessionType = 0;
    int m_nProtocolRows = 25;

    uint16_t m_wTn3270eSeqNum = 0;
    uint8_t* m_pAttrBuffer = nullptr;
    uint8_t m_bInputInhibited = 0;
    int32_t m_iChainedWriteCursor = 0;
    uint8_t m_bBindImageFeature = 1;
    char m_chHostName[EMUL_HOST_NAME_MAX] = {};
    CEmulTn3270Fields* m_pTn3270 = nullptr;
};
