/*
 * Stores, loads and edits the user configuration: one CUserCfg holds a list of users and a list of
 * groups, linked only by text. A user names its group in m_strGroup and a group lists user ids in
 * m_lstMembers; the editing methods change one side at a time, so a caller must update the other.
 * CUserCfg::Serialize writes its version pair and then both lists, whose elements have the layouts
 * of their own Serialize methods. Indexes are plain positions, and several operations shift them.
 */
#include "config/user_cfg.h"

#include "config/config_util.h"
#include "basui/kvn_os.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>

KVN_IMPLEMENT_SERIAL(CUserInfo, CObject, VERSIONABLE_SCHEMA | CUserInfo::kVersion)
KVN_IMPLEMENT_SERIAL(CGroupInfo, CObject, VERSIONABLE_SCHEMA | CGroupInfo::kVersion)
KVN_IMPLEMENT_SERIAL(CUserCfg, CObject, VERSIONABLE_SCHEMA | CUserCfg::kMajorVersion)

using kvn::UpperCase;
using kvn::ValidIndex;
using UserCfgRegistration = kvn::ProcessWide<CUserCfg>;

namespace {

// The smallest stored user: version, nine empty texts, three values, four
// flags, an empty address array.
constexpr size_t kMinUserRecord = 4 + 9 + 12 + 16 + 2;
// The smallest stored group: version, two empty texts, six flags, two empty
// lists.
constexpr size_t kMinGroupRecord = 4 + 2 + 24 + 2 + 2;

// Shared by the whole process rather than kept per object; empty until one of the SetDirectories
// overloads succeeds.
std::string s_strConfigDirectory;

} // namespace

// The archive holds bare values without field names, so the loading half must read the same fields
// in the same order and with the same widths as the storing half writes them. A field added to one
// half only would shift everything behind it.
void CUserInfo::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strUserId << m_strPassword << m_strLastName << m_strFirstName << m_strGroup
           << m_strPhone << m_strPagerId << m_strEmail << m_strCallbackPhone << m_nReservedCount
           << m_nIdleModemTimeout << m_nIdleTcpipTimeout;
        ar.WriteFlag(m_bLocalAccessOnly);
        ar.WriteFlag(m_bCallbackRequired);
        ar.WriteFlag(m_bTcpipRestricted);
        ar.WriteFlag(m_bEnabled);
        ar.WriteStrings(m_arrIpAddresses);
        return;
    }
    ar >> m_nVersion >> m_strUserId >> m_strPassword >> m_strLastName >> m_strFirstName >> m_strGroup >>
        m_strPhone >> m_strPagerId >> m_strEmail >> m_strCallbackPhone >> m_nReservedCount >>
        m_nIdleModemTimeout >> m_nIdleTcpipTimeout;
    m_bLocalAccessOnly = ar.ReadFlag();
    m_bCallbackRequired = ar.ReadFlag();
    m_bTcpipRestricted = ar.ReadFlag();
    m_bEnabled = ar.ReadFlag();
    m_arrIpAddresses = ar.ReadStrings();
    // The version read is dropped once the fields are in, so a loaded user is stored again under
    // the current version.
    m_nVersion = kVersion;
}

// The copy constructor and copy assignment both come here, so a new field must be added to this
// list or it is lost whenever a user is copied, as in AddUser, GetUser and SetGroupName. The
// defaulted moves need no such upkeep.
CUserInfo& CUserInfo::Copy(const CUserInfo& other)
{
    if (this == &other)
        return *this;
    m_strUserId = other.m_strUserId;
    m_strPassword = other.m_strPassword;
    m_strLastName = other.m_strLastName;
    m_strFirstName = other.m_strFirstName;
    m_strGroup = other.m_strGroup;
    m_strPhone = other.m_strPhone;
    m_strPagerId = other.m_strPagerId;
    m_strEmail = other.m_strEmail;
    m_strCallbackPhone = other.m_strCallbackPhone;
    m_nReservedCount = other.m_nReservedCount;
    m_nIdleModemTimeout = other.m_nIdleModemTimeout;
    m_nIdleTcpipTimeout = other.m_nIdleTcpipTimeout;
    m_bLocalAccessOnly = other.m_bLocalAccessOnly;
    m_bCallbackRequired = other.m_bCallbackRequired;
    m_bTcpipRestricted = other.m_bTcpipRestricted;
    m_bEnabled = other.m_bEnabled;
    m_arrIpAddresses = other.m_arrIpAddresses;
    return *this;
}

bool CUserInfo::IsNameEqual(const std::string& userId) const
{
    return UpperCase(m_strUserId) == UpperCase(userId);
}

// ---------------------------------------------------------------------------

void CGroupInfo::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CGroupInfo::Serialize");
    if (ar.IsStoring()) {
        KVN_LOG(LOG_STATE, "Archive Is STORING");
        ar << m_nVersion << m_strName << m_strDescription;
        // The stored order of the six flags differs from their declaration order in the class. The
        // file follows this one, and the loading half below has to match it.
        ar.WriteFlag(m_bRespondToMessages);
        ar.WriteFlag(m_bManageScripts);
        ar.WriteFlag(m_bUseScripts);
        ar.WriteFlag(m_bLogoffUsers);
        ar.WriteFlag(m_bModifyServerConfig);
        ar.WriteFlag(m_bReadOnlySession);
        ar.WriteStrings(m_lstMembers);
        ar.WriteStrings(m_lstClasses);
        return;
    }
    KVN_LOG(LOG_STATE, "Archive Is LOADING");
    ar >> m_nVersion >> m_strName >> m_strDescription;
    m_bRespondToMessages = ar.ReadFlag();
    m_bManageScripts = ar.ReadFlag();
    m_bUseScripts = ar.ReadFlag();
    m_bLogoffUsers = ar.ReadFlag();
    m_bModifyServerConfig = ar.ReadFlag();
    m_bReadOnlySession = ar.ReadFlag();
    m_lstMembers = ar.ReadStrings();
    m_lstClasses = ar.ReadStrings();
    m_nVersion = kVersion;
}

// As with users, a field missing from this list would vanish on every copy, including the one
// RemoveUserFromGroup edits and puts back.
CGroupInfo& CGroupInfo::Copy(const CGroupInfo& other)
{
    if (this == &other)
        return *this;
    m_strName = other.m_strName;
    m_strDescription = other.m_strDescription;
    m_bModifyServerConfig = other.m_bModifyServerConfig;
    m_bManageScripts = other.m_bManageScripts;
    m_bUseScripts = other.m_bUseScripts;
    m_bLogoffUsers = other.m_bLogoffUsers;
    m_bRespondToMessages = other.m_bRespondToMessages;
    m_bReadOnlySession = other.m_bReadOnlySession;
    m_lstMembers = other.m_lstMembers;
    m_lstClasses = other.m_lstClasses;
    return *this;
}

void CGroupInfo::DumpContents() const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CGroupInfo::DumpContents");
}

// ---------------------------------------------------------------------------

CUserCfg::CUserCfg()
{
    // The first object alive keeps the registration; one created while it exists works normally
    // but is not what GetRegistered returns.
    UserCfgRegistration::Register(this);
}

CUserCfg::~CUserCfg()
{
    UserCfgRegistration::Unregister(this);
}

// Gives a borrowed pointer, valid only as long as that object lives, and null when none is
// registered.
CUserCfg* CUserCfg::GetRegistered()
{
    return UserCfgRegistration::Get();
}

bool CUserCfg::SetDirectories()
{
    std::string config;
    // On failure the directory set earlier stays in force.
    if (!CKvnOs::GetConfigDirectory(config))
        return false;
    return SetDirectories(config);
}

bool CUserCfg::SetDirectories(const std::string& configDirectory)
{
    s_strConfigDirectory = kvn::WithTrailingSlash(configDirectory);
    return true;
}

std::string CUserCfg::GetConfigDirectory()
{
    return s_strConfigDirectory;
}

void CUserCfg::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::Serialize");
    // Held until both lists are through. The mutex is not recursive, so a thread already holding
    // TransferLock must not call Serialize on the same object. The list methods below do not take
    // it and can be called with it held.
    std::lock_guard<std::mutex> hold(m_lock);
    if (ar.IsStoring()) {
        KVN_LOG(LOG_TRACE, "Archive Is STORING");
        ar << m_nMajorVersion << m_nMinorVersion;
        ar.WriteValueArray(m_arrUsers);
        ar.WriteValueArray(m_arrGroups);
    } else {
        KVN_LOG(LOG_TRACE, "Archive Is LOADING");
        // Read into locals, so a refused version pair does not overwrite the members.
        uint32_t major = 0;
        uint32_t minor = 0;
        ar >> major >> minor;
        // Throws for a minor version above kMinorVersion, before either list is replaced: 0, 1 and
        // 2 pass, 3 does not.
        kvn::RefuseNewerMinorVersion(minor, kMinorVersion, "CUserCfg");
        // The minimum size is that of a user with nothing filled in: 4 + 9 + 12 + 16 + 2 = 43
        // bytes, with one byte per empty text and four per flag. A group comes to 34. The
        // constants must follow a change in the stored layout.
        m_arrUsers = ar.ReadValueArray<CUserInfo>(kMinUserRecord);
        m_arrGroups = ar.ReadValueArray<CGroupInfo>(kMinGroupRecord);
    }
    // Placed after both branches, so storing an empty list logs the warning as well as loading
    // one.
    if (m_arrUsers.empty())
        KVN_LOG(LOG_TRACE, "Warning: There are no configured users.");
    // An older file that was accepted counts as current from here on: loaded as 1.0, it is stored
    // as 1.2.
    m_nMajorVersion = kMajorVersion;
    m_nMinorVersion = kMinorVersion;
}

// Ids are not checked for duplicates. If two match, FindUserById returns the one nearer the front.
bool CUserCfg::AddUser(const CUserInfo& user)
{
    m_arrUsers.push_back(user);
    return true;
}

bool CUserCfg::RemoveUser(int index)
{
    if (!ValidIndex(index, m_arrUsers))
        return false;
    // Users behind the erased one move down a place, so indexes obtained earlier may now mean
    // someone else.
    m_arrUsers.erase(m_arrUsers.begin() + index);
    return true;
}

bool CUserCfg::GetUser(int index, CUserInfo& user) const
{
    if (!ValidIndex(index, m_arrUsers))
        return false;
    // Hands out a copy; changing it leaves the stored user alone. With a bad index the caller's
    // object is not touched.
    user.Assign(m_arrUsers[index]);
    return true;
}

int CUserCfg::FindUserById(const std::string& userId) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::FindUserById");
    KVN_LOG(LOG_STATE, "UserID: %s Configured users: %d", kvn::EscapeForLog(userId).c_str(),
            static_cast<int>(m_arrUsers.size()));
    // Folded once outside the loop; each stored id is folded as it is compared.
    const std::string wanted = UpperCase(userId);
    for (size_t i = 0; i < m_arrUsers.size(); ++i) {
        if (UpperCase(m_arrUsers[i].m_strUserId) == wanted)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "User %s not found in user list.", kvn::EscapeForLog(userId).c_str());
    return -1;
}

bool CUserCfg::AddGroup(const CGroupInfo& group)
{
    m_arrGroups.push_back(group);
    return true;
}

// Users that name this group keep the name. RemoveUserFromGroup then finds no such group for them
// and changes nothing.
bool CUserCfg::RemoveGroup(int index)
{
    if (!ValidIndex(index, m_arrGroups))
        return false;
    m_arrGroups.erase(m_arrGroups.begin() + index);
    return true;
}

bool CUserCfg::GetGroup(int index, CGroupInfo& group) const
{
    if (!ValidIndex(index, m_arrGroups))
        return false;
    group.Assign(m_arrGroups[index]);
    return true;
}

int CUserCfg::FindGroupByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::FindGroupByName");
    for (size_t i = 0; i < m_arrGroups.size(); ++i) {
        if (m_arrGroups[i].IsNameEqual(name))
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Group %s not found in group list.", kvn::EscapeForLog(name).c_str());
    return -1;
}

// Changes the user's side only: the group need not exist, and no member list is updated. An empty
// name takes the user out of any group.
bool CUserCfg::SetGroupName(const std::string& userId, const std::string& groupName)
{
    const int index = FindUserById(userId);
    if (index < 0)
        return false;
    // The copy must be taken before the erase, after which this index refers to the next user or
    // to none. With users a, b, c, changing a leaves b, c, a.
    CUserInfo changed(m_arrUsers[index]);
    changed.m_strGroup = groupName;
    m_arrUsers.erase(m_arrUsers.begin() + index);
    m_arrUsers.push_back(std::move(changed));
    return true;
}

bool CUserCfg::ClearAllUsersInGroup(const std::string& groupName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::ClearAllUsersInGroup");
    // An empty name is how a user says it has no group, so it is never looked up as a group, even
    // if an unnamed one is stored.
    if (groupName.empty())
        return true;
    const int group = FindGroupByName(groupName);
    if (group < 0)
        return true;
    const std::vector<std::string> members = m_arrGroups[group].m_lstMembers;
    for (const std::string& member : members) {
        KVN_LOG(LOG_TRACE, "Userid %s found in Group list", kvn::EscapeForLog(member).c_str());
        // The result is ignored on purpose of the loop: a member id without a matching user is
        // passed over. Each user found moves to the end, so user indexes held by the caller are
        // stale afterwards.
        SetGroupName(member, std::string());
    }
    return true;
}

// The index refers to the user list, so a caller deleting a user has to do this first, while the
// user is still there. The result is true even when there was nothing to remove.
bool CUserCfg::RemoveUserFromGroup(int userIndex)
{
    if (!ValidIndex(userIndex, m_arrUsers))
        return true;
    const CUserInfo& user = m_arrUsers[userIndex];
    if (user.m_strGroup.empty())
        return true;
    const int group = FindGroupByName(user.m_strGroup);
    if (group < 0)
        return true;
    // Edits a copy, so the early return below leaves the stored group and the group order
    // untouched.
    CGroupInfo changed(m_arrGroups[group]);
    auto& members = changed.m_lstMembers;
    const auto member = std::find(members.begin(), members.end(), user.m_strUserId);
    if (member == members.end())
        return true;
    members.erase(member);
    // Erasing and appending shifts the later groups down: OPS, DEV becomes DEV, OPS. The user's
    // own m_strGroup is not cleared.
    m_arrGroups.erase(m_arrGroups.begin() + group);
    m_arrGroups.push_back(std::move(changed));
    return true;
}
