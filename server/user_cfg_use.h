#pragma once
// The user-configuration use count: how many operations (a logon, a password
// change) are working on the active user configuration right now. A reload
// replaces the active configuration only while the count is 0; the count and
// the replacement share one lock, so a holder never sees its configuration
// deleted under it.
#include <functional>

class CUserCfg;

// Raising and lowering may happen on any thread; lowering stops at 0.
void RaiseUserCfgUseCount();
void LowerUserCfgUseCount();
unsigned GetUserCfgUseCount();

// Holds the count for its life and gives the user configuration that was
// active when it was made (null when none was loaded).
class CUserCfgUse {
public:
    CUserCfgUse();
    ~CUserCfgUse();
    CUserCfgUse(const CUserCfgUse&) = delete;
    CUserCfgUse& operator=(const CUserCfgUse&) = delete;

    CUserCfg* Get() const { return m_pUserCfg; }

private:
    CUserCfg* m_pUserCfg;
};

namespace kvn {

// Runs replace under the count's lock when the count is 0 and returns true;
// returns false without running it otherwise.
bool RunWhileUserCfgUnused(const std::function<void()>& replace);

// Who hears that a reload made another user configuration active (the
// communications manager, for the sources it knows operators by): called
// on the reloading thread while the configuration is held in use. Empty:
// nobody.
using UserCfgLoadedListener = std::function<void(const CUserCfg&)>;
void SetUserCfgLoadedListener(UserCfgLoadedListener listener);
// Tells the listener of the active user configuration, if any.
void NotifyUserCfgLoaded();

} // namespace kvn
