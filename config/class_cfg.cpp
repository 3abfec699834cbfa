/*
 * Stores session classes and keeps the list of them, one instance of which is registered for the
 * whole process. CConfiguredClasses holds CClassCfg values, hands out copies by index, finds them
 * by name and passes a session rename on to each class. Loading replaces the list as a whole and
 * sets the version words to the current version. Positions found earlier hold only until the list
 * is changed.
 */
#include "config/class_cfg.h"

#include "config/archive.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CClassCfg, CObject, VERSIONABLE_SCHEMA | CClassCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredClasses, CObject, VERSIONABLE_SCHEMA | CConfiguredClasses::kVersion)

namespace {

// Points to the registered list without owning it; the constructor sets it and the destructor of
// that same object clears it.
CConfiguredClasses* s_pConfiguredClasses = nullptr;

bool ValidIndex(int index, size_t count)
{
    // With three entries 0 to 2 pass, while -1 and 3 are refused; an empty list refuses every
    // index.
    return index >= 0 && static_cast<size_t>(index) < count;
}

} // namespace

// The smallest stored class: version, two empty texts, two flags, two
// empty lists.
constexpr size_t kMinClassRecord = 4 + 1 + 1 + 4 + 4 + 2 + 2;

void CClassCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName << m_strDescription;
        ar.WriteFlag(m_bReserved1);
        ar.WriteFlag(m_bReserved2);
        ar.WriteStrings(m_lstSessions);
        ar.WriteStrings(m_lstSecondNames);
    } else {
        ar >> m_nVersion >> m_strName >> m_strDescription;
        m_bReserved1 = ar.ReadFlag();
        m_bReserved2 = ar.ReadFlag();
        m_lstSessions = ar.ReadStrings();
        m_lstSecondNames = ar.ReadStrings();
        // The stored version does not select a layout. It is read to keep the stream in step and
        // then replaced, so the next store writes kVersion.
        m_nVersion = kVersion;
    }
}

// m_nVersion is left alone as well. The copy constructor also comes through here, so a copy starts
// with both reserved flags false, whatever the source holds.
CClassCfg& CClassCfg::Copy(const CClassCfg& other)
{
    if (this == &other)
        return *this;
    m_strName = other.m_strName;
    m_strDescription = other.m_strDescription;
    m_lstSessions = other.m_lstSessions;
    m_lstSecondNames = other.m_lstSecondNames;
    return *this;
}

void CClassCfg::DumpContents() const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CClassCfg::DumpContents");
}

// Compares exactly and stops at the first match: renaming A to C in A, B, A leaves C, B, A.
// m_lstSecondNames is not searched.
bool CClassCfg::RenameSession(const std::string& oldName, const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CClassCfg::RenameSession");
    KVN_LOG(LOG_STATE, "Session class: %s Old session name: %s New session name: %s nSessions: %d",
            m_strName.c_str(), oldName.c_str(), newName.c_str(),
            static_cast<int>(m_lstSessions.size()));
    if (m_lstSessions.empty())
        return false;
    for (auto& session : m_lstSessions) {
        if (session == oldName) {
            session = newName;
            KVN_LOG(LOG_TRACE, "Name of session in session class %s changed from %s to %s",
                    m_strName.c_str(), oldName.c_str(), newName.c_str());
            return true;
        }
    }
    KVN_LOG(LOG_TRACE, "Session %s in session class %s not found", oldName.c_str(),
            m_strName.c_str());
    return false;
}

CConfiguredClasses::CConfiguredClasses()
{
    // A list built while another is registered stays unregistered, even after the registered one
    // is gone; GetRegistered then gives nullptr until a new list is constructed.
    if (!s_pConfiguredClasses)
        s_pConfiguredClasses = this;
}

CConfiguredClasses::~CConfiguredClasses()
{
    // The test keeps the end of an unregistered list from clearing the registration of another.
    if (s_pConfiguredClasses == this)
        s_pConfiguredClasses = nullptr;
}

void CConfiguredClasses::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteValueArray(m_arrClasses);
    } else {
        ar >> m_nVersion;
        // kMinClassRecord adds up to 18 bytes and follows the fields of CClassCfg::Serialize, so a
        // field added or removed there changes it. The old list is replaced only once the new one
        // has been read completely.
        m_arrClasses = ar.ReadValueArray<CClassCfg>(kMinClassRecord);
        m_nVersion = kVersion;
    }
}

CConfiguredClasses* CConfiguredClasses::GetRegistered()
{
    return s_pConfiguredClasses;
}

bool CConfiguredClasses::GetClass(int index, CClassCfg& cls) const
{
    if (!ValidIndex(index, m_arrClasses.size()))
        return false;
    // Assign leaves the caller's version and reserved flags as they were; for a refused index cls
    // is not touched at all.
    cls.Assign(m_arrClasses[index]);
    return true;
}

bool CConfiguredClasses::AddClass(const CClassCfg& cls)
{
    // Names are not checked for duplicates; of two equal ones FindClassByName reports the one
    // added first.
    m_arrClasses.push_back(cls);
    return true;
}

bool CConfiguredClasses::RemoveClass(int index)
{
    if (!ValidIndex(index, m_arrClasses.size()))
        return false;
    // Later entries move down by one: after removing 1 from four entries, the former 2 and 3 are
    // found at 1 and 2.
    m_arrClasses.erase(m_arrClasses.begin() + index);
    return true;
}

int CConfiguredClasses::FindClassByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredClasses::FindClassByName");
    for (size_t i = 0; i < m_arrClasses.size(); ++i) {
        if (m_arrClasses[i].IsNameEqual(name))
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Class %s not found in Class list.", name.c_str());
    // ValidIndex refuses -1, so GetClass and RemoveClass return false if handed this result
    // directly.
    return -1;
}

bool CConfiguredClasses::RenameSessionInClass(const std::string& oldName,
                                              const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredClasses::RenameSessionInClass");
    KVN_LOG(LOG_STATE, "Old session name: %s New session name: %s nClasses: %d",
            oldName.c_str(), newName.c_str(), static_cast<int>(m_arrClasses.size()));
    if (m_arrClasses.empty()) {
        KVN_LOG(LOG_TRACE, "No session classes are defined");
        return true;
    }
    for (auto& cls : m_arrClasses) {
        // The loop goes on after a hit because several classes may list the same session. The
        // result only decides the log line, so the caller's true does not say that anything was
        // renamed.
        if (cls.RenameSession(oldName, newName))
            KVN_LOG(LOG_TRACE, "Session renamed from %s to %s in session class %s",
                    oldName.c_str(), newName.c_str(), cls.m_strName.c_str());
    }
    return true;
}
