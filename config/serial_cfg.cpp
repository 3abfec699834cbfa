/*
 * Stores, reads and copies the settings of one serial line. Storing and reading walk the fields in
 * the same order, because the record carries no field names that could reveal a mismatch.
 */
#include "config/serial_cfg.h"

KVN_IMPLEMENT_SERIAL(CSerialCfg, CObject, VERSIONABLE_SCHEMA | CSerialCfg::kVersion)

CSerialCfg::CSerialCfg(CNotfBeeperCfg* /*owner*/)
    : m_nBaudRate(2400), m_nDataBits(7), m_nParity(SERIAL_PARITY_EVEN), m_nFlowControl(SERIAL_FLOW_RTSCTS)
{
}

void CSerialCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_nComPort << m_nBaudRate << m_nDataBits << m_nParity << m_nStopBits
           << m_nFlowControl;
        ar.WriteFlag(m_bJournal);
    } else {
        ar >> m_nVersion >> m_nComPort >> m_nBaudRate >> m_nDataBits >> m_nParity >> m_nStopBits >>
            m_nFlowControl;
        m_bJournal = ar.ReadFlag();
        // The version word just read is replaced, so the next save is labelled with the layout
        // this code writes.
        m_nVersion = kVersion;
    }
}

CSerialCfg& CSerialCfg::Copy(const CSerialCfg& other)
{
    // m_nVersion is left out: it describes the stored layout, not the line.
    m_nComPort = other.m_nComPort;
    m_nBaudRate = other.m_nBaudRate;
    m_nDataBits = other.m_nDataBits;
    m_nParity = other.m_nParity;
    m_nStopBits = other.m_nStopBits;
    m_nFlowControl = other.m_nFlowControl;
    m_bJournal = other.m_bJournal;
    return *this;
}
