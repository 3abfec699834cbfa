/*
 * Turns a user id into the rights its group grants at this moment. The active configuration is
 * held in use while the user's record is fetched under the transfer lock, and the group name in
 * that record leads to the authorities and session classes. An id that is not found gives the
 * default rights: standing Unknown and no authority.
 */
#include "server/configured_rights.h"

#include "config/user_cfg.h"
#include "log/trace.h"
#include "server/config_queries.h"
#include "server/user_cfg_use.h"

#include <mutex>

void ReadGroupRights(const CUserCfg& users, const std::string& group, ConfiguredRights& rights)
{
    // An empty and an unknown group name both end as -1, and rights keeps what the caller put
    // there.
    const int index = group.empty() ? -1 : users.FindGroupByName(group);
    if (index < 0)
        return;
    GetConfigAuthorizations(users, index, rights.configAuthority);
    GetGroupScriptAuthorizations(users, index, rights.manageScripts, rights.useScripts);
    GetGroupUserAuthorizations(users, index, rights.logoffUsers, rights.respondToMessages, rights.readOnly);
    // The query appends, so classes from an earlier read must go first.
    rights.sessionClasses.clear();
    rights.sessionClassCount = GetGroupSessionClasses(users, index, rights.sessionClasses);
    // Any other authority outweighs read-only: a group with readOnly and useScripts ends with
    // readOnly false.
    if (rights.readOnly && (rights.configAuthority || rights.manageScripts || rights.useScripts ||
                            rights.logoffUsers || rights.respondToMessages))
        rights.readOnly = false;
}

ConfiguredRights ReadConfiguredRights(const CUserCfg& users, const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "ReadConfiguredRights");
    ConfiguredRights rights;
    CUserInfo info;
    {
        // A password change may be writing the record meanwhile.
        std::lock_guard hold(users.TransferLock());
        const int index = userId.empty() ? -1 : users.FindUserById(userId);
        if (index < 0 || !users.GetUser(index, info))
            return rights;
    }
    rights.standing = info.m_bEnabled ? ConfiguredRights::Standing::Enabled : ConfiguredRights::Standing::Disabled;
    ReadGroupRights(users, info.m_strGroup, rights);
    return rights;
}

ConfiguredRights ReadActiveConfiguredRights(const std::string& userId)
{
    const CUserCfgUse use; // the configuration is not replaced while in use
    const CUserCfg* users = use.Get();
    return users ? ReadConfiguredRights(*users, userId) : ConfiguredRights{};
}
