/*
 * Guards the active user configuration with a use count: holders raise it, and a replacement runs
 * only at 0, under the same lock. A separate lock guards the listener, which is called while a
 * CUserCfgUse holds the count.
 */
#include "server/user_cfg_use.h"

#include "config/user_cfg.h"

#include <mutex>

namespace {

std::mutex s_useLock;
unsigned s_nUseCount = 0;
std::mutex s_listenerLock;
kvn::UserCfgLoadedListener s_listener; // under s_listenerLock

} // namespace

void RaiseUserCfgUseCount()
{
    std::lock_guard lock(s_useLock);
    ++s_nUseCount;
}

void LowerUserCfgUseCount()
{
    std::lock_guard lock(s_useLock);
    if (s_nUseCount > 0)
        --s_nUseCount;
}

unsigned GetUserCfgUseCount()
{
    std::lock_guard lock(s_useLock);
    return s_nUseCount;
}

CUserCfgUse::CUserCfgUse()
{
    std::lock_guard lock(s_useLock);
    ++s_nUseCount;
    // Count and pointer are taken under one lock, so no replacement through RunWhileUserCfgUnused
    // can slip in between.
    m_pUserCfg = CUserCfg::GetRegistered();
}

CUserCfgUse::~CUserCfgUse()
{
    LowerUserCfgUseCount();
}

namespace kvn {

bool RunWhileUserCfgUnused(const std::function<void()>& replace)
{
    std::lock_guard lock(s_useLock);
    if (s_nUseCount != 0)
        return false;
    // The callback must not touch the count or make a CUserCfgUse: s_useLock is held here and is
    // not recursive.
    replace();
    return true;
}

void SetUserCfgLoadedListener(UserCfgLoadedListener listener)
{
    std::lock_guard lock(s_listenerLock);
    s_listener = std::move(listener);
}

void NotifyUserCfgLoaded()
{
    // The listener runs under its lock: it is not taken away meanwhile.
    std::lock_guard lock(s_listenerLock);
    CUserCfgUse use;
    if (s_listener && use.Get())
        s_listener(*use.Get());
}

} // namespace kvn
