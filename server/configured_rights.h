#pragma once
// What the active user configuration grants a user id at the moment it is
// asked: whether it holds the id (enabled or disabled) and the authorities
// of the id's group. Decisions that must follow a reload of the users at
// once (a script acting for its owner, a logged-on user's rights) read them
// here instead of keeping what a logon found.
#include <string>
#include <vector>

class CUserCfg;

struct ConfiguredRights {
    enum class Standing {
        Unknown,  // the configuration does not hold the id (or none is loaded)
        Disabled, // it holds the id, disabled
        Enabled,
    };
    Standing standing = Standing::Unknown;
    bool configAuthority = false;
    bool manageScripts = false;
    bool useScripts = false;
    bool logoffUsers = false;
    bool respondToMessages = false;
    // Cleared when the group has any of the five authorities above.
    bool readOnly = false;
    std::vector<std::string> sessionClasses;
    // The group's classes, 1 for a group without any, 0 without a group.
    int sessionClassCount = 0;
};

// The authorities of the group of that name (none for an empty or unknown
// name); the standing is left as it is.
void ReadGroupRights(const CUserCfg& users, const std::string& group, ConfiguredRights& rights);
// The id (found ignoring case) and its group's authorities in users, read
// under the configuration's transfer lock.
ConfiguredRights ReadConfiguredRights(const CUserCfg& users, const std::string& userId);
// The same in the active user configuration, which is not replaced while it
// is read; Unknown when none is loaded. Any thread.
ConfiguredRights ReadActiveConfiguredRights(const std::string& userId);
