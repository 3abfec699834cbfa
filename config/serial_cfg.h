#pragma once
// CSerialCfg: the settings of one serial line (COM port, speed, framing, flow
// control, journal), owned by the beeper and time-acquisition settings and by
// every client serial line.
#include "config/archive.h"

#include <cstdint>

enum : uint32_t {
    SERIAL_PARITY_NONE = 1,
    SERIAL_PARITY_EVEN = 2,
    SERIAL_PARITY_ODD = 3,
    SERIAL_PARITY_MARK = 4,
    SERIAL_PARITY_SPACE = 5,
};

enum : uint32_t {
    SERIAL_FLOW_NONE = 1,
    SERIAL_FLOW_RTSCTS = 2,
    SERIAL_FLOW_XONXOFF = 3,
};

class CNotfBeeperCfg;

class CSerialCfg : public CObject {
    KVN_DECLARE_SERIAL(CSerialCfg)
public:
    static constexpr uint32_t kVersion = 1;

    // 38400 baud, 8 data bits, no parity, 1 stop bit, no flow control.
    CSerialCfg() = default;
    // The beeper's line: 2400 baud, 7 data bits, even parity, 1 stop bit,
    // RTS/CTS. The owner is not used.
    explicit CSerialCfg(CNotfBeeperCfg* owner);
    virtual ~CSerialCfg() = default;
    CSerialCfg(const CSerialCfg& other) : CObject() { Copy(other); }
    CSerialCfg& operator=(const CSerialCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    CSerialCfg& Assign(const CSerialCfg& other) { return Copy(other); }
    // Copies every field but the version.
    virtual CSerialCfg& Copy(const CSerialCfg& other);

    uint32_t m_nVersion = kVersion;
    uint32_t m_nComPort = 0;      // 0: a port from the scripts' COM-port pool
    uint32_t m_nBaudRate = 38400;
    uint32_t m_nDataBits = 8;
    uint32_t m_nParity = SERIAL_PARITY_NONE;
    uint32_t m_nStopBits = 1;
    uint32_t m_nFlowControl = SERIAL_FLOW_NONE;
    bool m_bJournal = false;
};
