/*
 * Keeps the ordered list of host sessions and macro sets, and stores and loads both through the
 * archive. Sessions are held by value and handed out as deep copies, so callers refer to them by
 * index, and an insertion or removal shifts the indexes behind it. Adding or removing a session
 * first works out which COM port, TCP port or PCI slot its connection holds and updates the usage
 * tables before the list changes. A rename changes the list first and then passes the old and new
 * names to the session classes and keyboard maps. The first list constructed registers itself as
 * the one GetRegistered returns.
 */
#include "config/host_cfg.h"

#include "config/archive.h"
#include "config/class_cfg.h"
#include "config/keyboard_map_link.h"
#include "config/owned_copy.h"
#include "config/usage_tables.h"
#include "log/trace.h"

#include <algorithm>

KVN_IMPLEMENT_SERIAL(CHostCfg, CObject, VERSIONABLE_SCHEMA | CHostCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredHosts, CObject, VERSIONABLE_SCHEMA | CConfiguredHosts::kVersion)

namespace {

// Not owned: set by the constructor of the first list and cleared by that same list's destructor.
CConfiguredHosts* s_pConfiguredHosts = nullptr;

// The smallest stored session: version, a null protocol record, three
// values, two empty texts, the flag.
constexpr size_t kMinHostRecord = 4 + 2 + 12 + 1 + 1 + 4;

// A -1 from one of the find methods may be passed straight on as an index; it is refused here like
// an index past the end.
bool ValidIndex(int index, size_t count)
{
    return index >= 0 && static_cast<size_t>(index) < count;
}

// The resource a session's connection holds in the usage tables.
struct HeldResource {
    enum Table { NONE, COM_PORT, IP_PORT, PCI_SLOT } table = NONE;
    // Compared together with the table, so COM port 4 and PCI slot 4 are different resources.
    uint32_t number = 0;

    bool operator==(const HeldResource&) const = default;
};

// The type field and the real class must agree; if they do not, or the kind is not listed here,
// the result is NONE and the usage tables are left alone. A telnet client falls under default: its
// port number is not held as a resource.
HeldResource ResourceOf(const CHostCommBaseCfg* comm)
{
    if (!comm)
        return {};
    switch (comm->m_eType) {
    case HOST_COMM_SERIAL_DIRECT:
        if (const auto* c = dynamic_cast<const CHostCommSerialDirectCfg*>(comm))
            return {HeldResource::COM_PORT, c->m_nComPort};
        break;
    case HOST_COMM_TCP_SERVER:
        if (const auto* c = dynamic_cast<const CHostCommTcpServerCfg*>(comm))
            return {HeldResource::IP_PORT, c->m_nPort};
        break;
    case HOST_COMM_ATTACHMATE_PCI:
        if (const auto* c = dynamic_cast<const CHostCommAttachmatePciCfg*>(comm))
            return {HeldResource::PCI_SLOT, c->m_nPciSlot};
        break;
    default:
        break;
    }
    return {};
}

} // namespace

// Both branches must keep the same field order. When a field is added or dropped, kMinHostRecord
// has to follow; its parts now add up to 24 bytes.
void CHostCfg::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CHostCfg::Serialize");
    if (ar.IsStoring()) {
        KVN_LOG(LOG_TRACE, "Archive Is STORING");
        ar << m_nVersion;
        ar.WriteObject(m_pProtocolCfg.get());
        ar << m_eUserAccess << m_eScriptAccess << m_nScriptLimit << m_strName << m_strClass;
        ar.WriteFlag(m_bEnabled);
    } else {
        KVN_LOG(LOG_TRACE, "Archive Is LOADING");
        ar >> m_nVersion;
        // The old settings are dropped before the read, so if ReadObject raises, the session has
        // no protocol instead of a stale one.
        m_pProtocolCfg.reset();
        m_pProtocolCfg = ar.ReadObject<CProtocolBaseCfg>();
        ar >> m_eUserAccess >> m_eScriptAccess >> m_nScriptLimit >> m_strName >> m_strClass;
        m_bEnabled = ar.ReadFlag();
        // The object now has the current layout, so a later store writes the current version
        // whatever version was read.
        m_nVersion = kVersion;
    }
}

// The version is not copied. A source without protocol settings leaves the target without them
// too.
CHostCfg& CHostCfg::Copy(const CHostCfg& other)
{
    if (this == &other)
        return *this;
    kvn::CopyOwnedChild(m_pProtocolCfg, other.m_pProtocolCfg.get());
    m_eUserAccess = other.m_eUserAccess;
    m_eScriptAccess = other.m_eScriptAccess;
    m_nScriptLimit = other.m_nScriptLimit;
    m_strName = other.m_strName;
    m_strClass = other.m_strClass;
    m_bEnabled = other.m_bEnabled;
    return *this;
}

// The pointer belongs to the protocol settings and is no longer valid once those are replaced or
// the session is erased from its list.
CHostCommBaseCfg* CHostCfg::GetCommCfg() const
{
    return m_pProtocolCfg ? m_pProtocolCfg->GetCommCfg() : nullptr;
}

// A later list does not take over when the registered one goes; the place stays empty until
// another list is constructed.
CConfiguredHosts::CConfiguredHosts()
{
    if (!s_pConfiguredHosts)
        s_pConfiguredHosts = this;
}

CConfiguredHosts::~CConfiguredHosts()
{
    // Without this test, destroying a second list would unregister the first.
    if (s_pConfiguredHosts == this)
        s_pConfiguredHosts = nullptr;
    RemoveAllMacros();
}

void CConfiguredHosts::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteValueArray(m_arrHosts);
        ar.WriteObjectArray(m_arrMacros);
    } else {
        ar >> m_nVersion;
        m_arrHosts = ar.ReadValueArray<CHostCfg>(kMinHostRecord);
        // The sessions are already the loaded ones here, so if reading the macro sets raises, the
        // list is left with new sessions and no macros.
        RemoveAllMacros();
        m_arrMacros = ar.ReadObjectArray<CMacroCfg>();
        m_nVersion = kVersion;
    }
}

CConfiguredHosts* CConfiguredHosts::GetRegistered()
{
    return s_pConfiguredHosts;
}

bool CConfiguredHosts::GetHost(int index, CHostCfg& host) const
{
    if (!ValidIndex(index, m_arrHosts.size()))
        return false;
    host.Assign(m_arrHosts[index]);
    return true;
}

// Returns true whatever the usage calls answer, and does not check the name for duplicates. A
// disabled session is inserted without registering its resource.
bool CConfiguredHosts::AddHost(int index, const CHostCfg& host)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::AddHost");
    KVN_LOG(LOG_STATE, "Adding CHostCfg %s. ix: %d", host.m_strName.c_str(), index);
    if (host.m_bEnabled) {
        const HeldResource r = ResourceOf(host.GetCommCfg());
        switch (r.table) {
        case HeldResource::COM_PORT:
            ::CommPortRegisterUsage(r.number, USAGE_IN_USE);
            break;
        case HeldResource::IP_PORT:
            ::IpPortRegisterUsage(r.number, USAGE_IN_USE);
            break;
        case HeldResource::PCI_SLOT:
            ::Pci3270RegisterUsage(r.number, USAGE_IN_USE);
            break;
        case HeldResource::NONE:
            break;
        }
    }
    // With two sessions in the list, -5 becomes 0 and 99 becomes 2, the position after the last.
    const size_t at = static_cast<size_t>(std::clamp(index, 0, TotalHosts()));
    m_arrHosts.insert(m_arrHosts.begin() + at, host);
    return true;
}

// The connection must hold a resource: two results of NONE compare equal, so without one, a
// session with no resource would count as sharing it.
bool CConfiguredHosts::ResourceHeldByOther(size_t skip, const CHostCommBaseCfg& comm) const
{
    const HeldResource mine = ResourceOf(&comm);
    for (size_t i = 0; i < m_arrHosts.size(); ++i) {
        if (i != skip && m_arrHosts[i].m_bEnabled && ResourceOf(m_arrHosts[i].GetCommCfg()) == mine)
            return true;
    }
    return false;
}

bool CConfiguredHosts::RemoveHost(int index)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::RemoveHost");
    if (!ValidIndex(index, m_arrHosts.size()))
        return false;
    const CHostCfg& host = m_arrHosts[index];
    const CHostCommBaseCfg* comm = host.GetCommCfg();
    // Taken as a value. A table other than NONE also proves that comm is not null, which the
    // dereference in the next condition relies on.
    const HeldResource r = ResourceOf(comm);
    // A COM port is held only while the session is enabled; a TCP port or a
    // PCI slot is released whatever the session's state. None is released
    // while another enabled session still uses it.
    if (r.table != HeldResource::NONE && !ResourceHeldByOther(index, *comm)) {
        switch (r.table) {
        case HeldResource::COM_PORT:
            if (host.m_bEnabled)
                ::CommPortUnregisterUsage(r.number);
            break;
        case HeldResource::IP_PORT:
            ::IpPortUnregisterUsage(r.number);
            break;
        case HeldResource::PCI_SLOT:
            ::Pci3270UnregisterUsage(r.number);
            break;
        case HeldResource::NONE:
            break;
        }
    } else if (r.table != HeldResource::NONE) {
        KVN_LOG(LOG_TRACE, "Resource %u of host session %s kept: another enabled session uses it",
                r.number, host.m_strName.c_str());
    }
    // Comes last because host and comm point into the element being erased.
    m_arrHosts.erase(m_arrHosts.begin() + index);
    return true;
}

int CConfiguredHosts::RenameHost(int index, const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::RenameHost");
    if (!ValidIndex(index, m_arrHosts.size())) {
        KVN_LOG(LOG_ERROR, "No host session at index %d", index);
        return RENAME_HOST_BAD_INDEX;
    }
    CHostCfg& host = m_arrHosts[index];
    KVN_LOG(LOG_TRACE, "Changing name of host session at %d from %s to %s", index,
            host.m_strName.c_str(), newName.c_str());
    if (newName.empty()) {
        KVN_LOG(LOG_ERROR, "New name cannot be null: %s", host.m_strName.c_str());
        return RENAME_HOST_EMPTY;
    }
    // Has to come before the search for duplicates, which would find this very session and answer
    // EXISTS.
    if (newName == host.m_strName) {
        KVN_LOG(LOG_TRACE, "Old and new names are the same: %s", newName.c_str());
        return RENAME_HOST_SAME;
    }
    if (FindHostByName(newName) >= 0) {
        KVN_LOG(LOG_ERROR, "New name already exists: %s", newName.c_str());
        return RENAME_HOST_EXISTS;
    }
    // A copy, since the name in the list is overwritten before the classes and maps are told what
    // to look for.
    const std::string oldName = host.m_strName;
    host.m_strName = newName;
    const int rc = RenameHostReferences(oldName, newName);
    KVN_LOG(LOG_STATE, "RenameHostReferences response code: %d", rc);
    return rc;
}

// Leaves the session list itself unchanged. Missing classes or keyboard maps are no error, and
// what they answer is not passed on: the result is RENAME_HOST_OK in each case.
int CConfiguredHosts::RenameHostReferences(const std::string& oldName, const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::RenameHostReferences");
    KVN_LOG(LOG_STATE, "Old host session name: %s New host session name: %s", oldName.c_str(),
            newName.c_str());
    if (CConfiguredClasses* classes = CConfiguredClasses::GetRegistered())
        classes->RenameSessionInClass(oldName, newName);
    if (kvn::KeyboardMapRenameTarget* maps = kvn::GetActiveKeyboardMaps())
        maps->RenameSessionInKeyboardMap(oldName, newName);
    else
        KVN_LOG(LOG_TRACE, "No keyboard maps defined");
    return RENAME_HOST_OK;
}

// Names compare exactly, case included, and disabled sessions are found as well. With equal names
// the first one wins.
int CConfiguredHosts::FindHostByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::FindHostByName");
    for (size_t i = 0; i < m_arrHosts.size(); ++i) {
        if (m_arrHosts[i].IsNameEqual(name))
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Host %s not found in Host list.", name.c_str());
    return -1;
}

int CConfiguredHosts::FindHostByType(uint32_t sessionType) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::FindHostByType");
    for (size_t i = 0; i < m_arrHosts.size(); ++i) {
        const CHostCfg& host = m_arrHosts[i];
        // A session without protocol settings has no type to compare and is passed over.
        if (host.m_bEnabled && host.m_pProtocolCfg &&
            host.m_pProtocolCfg->m_eSessionType == sessionType)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_STATE, "Did not locate an enabled host session of the specified type: %d",
            static_cast<int>(sessionType));
    return -1;
}

// The set is copied, so the caller may reuse its object. Equal names are accepted; FindMacroByName
// then finds the first.
bool CConfiguredHosts::AddMacro(const CMacroCfg& macro)
{
    m_arrMacros.push_back(std::make_unique<CMacroCfg>(macro));
    return true;
}

bool CConfiguredHosts::RemoveMacro(int index)
{
    if (!ValidIndex(index, m_arrMacros.size()))
        return false;
    m_arrMacros.erase(m_arrMacros.begin() + index);
    return true;
}

bool CConfiguredHosts::GetMacro(int index, CMacroCfg& macro) const
{
    if (!ValidIndex(index, m_arrMacros.size()))
        return false;
    macro.Assign(*m_arrMacros[index]);
    return true;
}

int CConfiguredHosts::FindMacroByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredHosts::FindMacroByName");
    for (size_t i = 0; i < m_arrMacros.size(); ++i) {
        if (m_arrMacros[i]->m_strName == name)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Macro %s not found in Macro list.", name.c_str());
    return -1;
}

bool CConfiguredHosts::RemoveAllMacros()
{
    m_arrMacros.clear();
    return true;
}
