#pragma once
// Protocol settings of a host session: its session type, emulation options,
// the macro set it uses and its owned connection settings. Which class serves
// a session type is the table of host_session_types.h.
#include "config/archive_object.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"

#include <cstdint>
#include <memory>
#include <string>

// Used directly for the 3151, Tandem, HP, HMC and glass-teletype types.
class CProtocolBaseCfg : public CObject {
    KVN_DECLARE_SERIAL(CProtocolBaseCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CProtocolBaseCfg() = default;
    virtual ~CProtocolBaseCfg() = default;
    CProtocolBaseCfg(const CProtocolBaseCfg&) = delete;
    CProtocolBaseCfg& operator=(const CProtocolBaseCfg&) = delete;

    // Stores or loads the base fields; the connection settings are an object
    // record of any connection class.
    void Serialize(CArchive& ar) override;
    // Makes this object's connection settings an equal copy of the other's
    // (never shared), then copies the session type, macro set name and the
    // SAD flag; subclasses then copy their own fields. Versions are never
    // copied.
    virtual CProtocolBaseCfg& Copy(const CProtocolBaseCfg& other);
    CProtocolBaseCfg& Assign(const CProtocolBaseCfg& other) { return Copy(other); }
    virtual bool IsTypeSupported(uint32_t sessionType) const;

    // Gives the session the connection kind: settings that serve the kind
    // only take the new kind (so 5 and 7 keep the adapter fields); otherwise
    // they are replaced by a new object of the kind's class, or removed when
    // the kind has no class.
    void SetConnectionKind(uint32_t kind);

    CHostCommBaseCfg* GetCommCfg() const { return m_pCommCfg.get(); }

    uint32_t m_nVersion = kVersion;
    uint32_t m_eSessionType = HOST_TYPE_NONE;
    std::unique_ptr<CHostCommBaseCfg> m_pCommCfg;
    std::string m_strMacroSetName;
    bool m_bSystemActivityDisplay = false;
};

// 3270 session types on an adapter card.
class CProtocol3270Cfg : public CProtocolBaseCfg {
    KVN_DECLARE_SERIAL(CProtocol3270Cfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CProtocolBaseCfg& Copy(const CProtocolBaseCfg& other) override;
    bool IsTypeSupported(uint32_t sessionType) const override;

    uint32_t m_n3270Version = kVersion;
    uint32_t m_eLanguage = HOST_LANG_NONE;
    uint32_t m_nModel = HOST_MODEL_2;
    bool m_bBeeperConsole = false;
};

// 3270 session types and TN3270E over TCP/IP.
class CProtocolTN3270Cfg : public CProtocolBaseCfg {
    KVN_DECLARE_SERIAL(CProtocolTN3270Cfg)
public:
    static constexpr uint32_t kVersion = 3;

    void Serialize(CArchive& ar) override;
    CProtocolBaseCfg& Copy(const CProtocolBaseCfg& other) override;
    bool IsTypeSupported(uint32_t sessionType) const override;

    uint32_t m_nTn3270Version = kVersion;
    uint32_t m_eLanguage = HOST_LANG_NONE;
    uint32_t m_nModel = HOST_MODEL_2;
    bool m_bBeeperConsole = false;
    bool m_bExtendedDataStream = false;
};

// The VT types; a new object is a VT220.
class CProtocolVtCfg : public CProtocolBaseCfg {
    KVN_DECLARE_SERIAL(CProtocolVtCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CProtocolVtCfg() { m_eSessionType = HOST_TYPE_VT220; }
    void Serialize(CArchive& ar) override;
    CProtocolBaseCfg& Copy(const CProtocolBaseCfg& other) override;
    bool IsTypeSupported(uint32_t sessionType) const override;

    uint32_t m_nVtVersion = kVersion;
    uint32_t m_nRows = 25;
    uint32_t m_nColumns = 80;
};

// The Message Collector.
class CProtocolMsgColCfg : public CProtocolBaseCfg {
    KVN_DECLARE_SERIAL(CProtocolMsgColCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    bool IsTypeSupported(uint32_t sessionType) const override;

    uint32_t m_nMsgColVersion = kVersion;
};
