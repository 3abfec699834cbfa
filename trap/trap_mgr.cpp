#include "trap/trap_mgr.h"

std::mutex CTrapMgr::s_trapHandleLock;
int32_t CTrapMgr::s_hLastTrap = 0;
std::atomic<bool> CTrapMgr::s_bShutSystem{false};

int32_t CTrapMgr::CreateTrapHandle()
{
    std::lock_guard lock(s_trapHandleLock);
    return ++s_hLastTrap;
}
