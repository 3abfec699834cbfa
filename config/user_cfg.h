#pragma once
// The user configuration (root of kvuser.dat): the users who may log on and
// the groups that carry their authorities and session classes.
//
// Passwords are stored as the file format has them; they are never written
// to a log.
#include "config/archive.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CUserInfo : public CObject {
    KVN_DECLARE_SERIAL(CUserInfo)
public:
    static constexpr uint32_t kVersion = 1;

    CUserInfo() = default;
    virtual ~CUserInfo() = default;
    CUserInfo(const CUserInfo& other) : CObject() { Copy(other); }
    CUserInfo& operator=(const CUserInfo& other) { return Copy(other); }
    CUserInfo(CUserInfo&&) = default;
    CUserInfo& operator=(CUserInfo&&) = default;

    void Serialize(CArchive& ar) override;

    // Every stored field but the version.
    virtual CUserInfo& Copy(const CUserInfo& other);
    CUserInfo& Assign(const CUserInfo& other) { return Copy(other); }
    // User ids equal ignoring case.
    virtual bool IsNameEqual(const std::string& userId) const;

    uint32_t m_nVersion = kVersion;
    std::string m_strUserId;
    std::string m_strPassword;
    std::string m_strLastName;
    std::string m_strFirstName;
    std::string m_strGroup;          // empty: no group
    std::string m_strPhone;
    std::string m_strPagerId;
    std::string m_strEmail;
    std::string m_strCallbackPhone;
    uint32_t m_nReservedCount = 5;
    uint32_t m_nIdleModemTimeout = 10;  // minutes
    uint32_t m_nIdleTcpipTimeout = 30;  // minutes
    bool m_bLocalAccessOnly = false;
    bool m_bCallbackRequired = true;
    bool m_bTcpipRestricted = false;
    bool m_bEnabled = true;
    std::vector<std::string> m_arrIpAddresses; // accepted when restricted
};

class CGroupInfo : public CObject {
    KVN_DECLARE_SERIAL(CGroupInfo)
public:
    static constexpr uint32_t kVersion = 1;

    CGroupInfo() = default;
    virtual ~CGroupInfo() = default;
    CGroupInfo(const CGroupInfo& other) : CObject() { Copy(other); }
    CGroupInfo& operator=(const CGroupInfo& other) { return Copy(other); }
    CGroupInfo(CGroupInfo&&) = default;
    CGroupInfo& operator=(CGroupInfo&&) = default;

    void Serialize(CArchive& ar) override;

    virtual CGroupInfo& Copy(const CGroupInfo& other);
    CGroupInfo& Assign(const CGroupInfo& other) { return Copy(other); }
    // Names equal exactly.
    virtual bool IsNameEqual(const std::string& name) const { return m_strName == name; }
    virtual void DumpContents() const;

    uint32_t m_nVersion = kVersion;
    std::string m_strName;
    std::string m_strDescription;
    // Authorities, grouped as the server's queries read them.
    bool m_bModifyServerConfig = false;
    bool m_bManageScripts = false;
    bool m_bUseScripts = false;
    bool m_bLogoffUsers = false;
    bool m_bRespondToMessages = false;
    bool m_bReadOnlySession = false;
    std::vector<std::string> m_lstMembers;
    std::vector<std::string> m_lstClasses;
};

class CUserCfg : public CObject {
    KVN_DECLARE_SERIAL(CUserCfg)
public:
    static constexpr uint32_t kMajorVersion = 1;
    static constexpr uint32_t kMinorVersion = 2;

    CUserCfg();
    virtual ~CUserCfg();
    CUserCfg(const CUserCfg&) = delete;
    CUserCfg& operator=(const CUserCfg&) = delete;

    // A minor version above 2 is refused (badSchema).
    void Serialize(CArchive& ar) override;

    static CUserCfg* GetRegistered();

    // The configuration folder with a trailing '/', from which the path of
    // kvuser.dat is built; by default the installation's, false while that
    // is not known.
    static bool SetDirectories();
    static bool SetDirectories(const std::string& configDirectory);
    static std::string GetConfigDirectory();

    // Operations taking an index refuse one outside the list (false).
    bool AddUser(const CUserInfo& user);
    bool RemoveUser(int index);
    bool GetUser(int index, CUserInfo& user) const;
    int TotalUsers() const { return static_cast<int>(m_arrUsers.size()); }
    // Ignoring case; -1 when none.
    int FindUserById(const std::string& userId) const;

    bool AddGroup(const CGroupInfo& group);
    bool RemoveGroup(int index);
    bool GetGroup(int index, CGroupInfo& group) const;
    int TotalGroups() const { return static_cast<int>(m_arrGroups.size()); }
    // Exact; -1 when none.
    int FindGroupByName(const std::string& name) const;

    // Sets the user's group; the changed user moves to the end of the list.
    // False when there is no such user.
    bool SetGroupName(const std::string& userId, const std::string& groupName);
    // Empties the group field of every member of the group; its member list
    // stays as it is.
    bool ClearAllUsersInGroup(const std::string& groupName);
    // Takes the user's id out of its group's member list; the changed group
    // moves to the end of the list.
    bool RemoveUserFromGroup(int userIndex);

    uint32_t m_nMajorVersion = kMajorVersion;
    uint32_t m_nMinorVersion = kMinorVersion;
    std::vector<CUserInfo> m_arrUsers;
    std::vector<CGroupInfo> m_arrGroups;

    // The lock a whole transfer holds. A password write, and the logon's
    // read of a user, of the active configuration take it too.
    std::mutex& TransferLock() const { return m_lock; }

private:
    mutable std::mutex m_lock; // held for a whole transfer
};
