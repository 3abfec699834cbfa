/*
 * Stores, copies and compares a console's keyboard type and language, and maps a keyboard option
 * text to a type. Serialize reads the fields in the order it writes them. Init takes its text from
 * the command line and leaves the mapping to TypeOfOption.
 */
#include "client/keyboard_cfg.h"

#include "client/client_command_line.h"
#include "config/config_util.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CKeyboardCfg, CObject, VERSIONABLE_SCHEMA | CKeyboardCfg::kVersion)

void CKeyboardCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_nKeyboardType << m_nKeyboardLanguage;
    } else {
        ar >> m_nVersion >> m_nKeyboardType >> m_nKeyboardLanguage;
        // The version read is dropped, so an object loaded from an older record is saved again as
        // kVersion.
        m_nVersion = kVersion;
    }
}

CKeyboardCfg& CKeyboardCfg::Copy(const CKeyboardCfg& other)
{
    m_nKeyboardType = other.m_nKeyboardType;
    m_nKeyboardLanguage = other.m_nKeyboardLanguage;
    return *this;
}

bool CKeyboardCfg::IsEqual(const CKeyboardCfg& other) const
{
    // The version is left out, as in Copy, so a copy always equals its source.
    return m_nKeyboardType == other.m_nKeyboardType && m_nKeyboardLanguage == other.m_nKeyboardLanguage;
}

void CKeyboardCfg::DumpContents() const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CKeyboardCfg::DumpContents");
    KVN_LOG(LOG_STATE, "Keyboard Type:     %d", m_nKeyboardType);
    KVN_LOG(LOG_STATE, "Keyboard Language: %d", m_nKeyboardLanguage);
}

uint32_t CKeyboardCfg::TypeOfOption(const std::string& option)
{
    const std::string upper = kvn::UpperCase(option);
    if (upper == "KB3270")
        return KEYBOARD_TYPE_KB3270;
    if (upper == "QEL3270A")
        return KEYBOARD_TYPE_QEL3270A;
    if (upper == "QEL3270B")
        return KEYBOARD_TYPE_QEL3270B;
    if (upper == "HOBTYPE7")
        return KEYBOARD_TYPE_HOBTYPE7;
    // Unknown text ends here too: Init with "abc" turns a type 4 into 1 and returns true.
    return KEYBOARD_TYPE_DEFAULT;
}

bool CKeyboardCfg::Init(const CClientCommandLine* commandLine)
{
    if (!commandLine || commandLine->GetKeyboardType().empty())
        return false;
    m_nKeyboardType = TypeOfOption(commandLine->GetKeyboardType());
    return true;
}
