/*
 * Forwards user lookups to one replaceable process-wide callback guarded by a mutex.
 */
#include "svrcom/client_user.h"

#include <mutex>

namespace {

std::mutex s_finderLock;
ClientUserFinder s_finder;

} // namespace

void SetClientUserFinder(ClientUserFinder finder)
{
    std::lock_guard guard(s_finderLock);
    s_finder = std::move(finder);
}

ClientUserState FindClientUser(const std::string& userId, uint32_t hUser)
{
    ClientUserFinder finder;
    {
        std::lock_guard guard(s_finderLock);
        // The copy is called after the lock is released, so an old finder can still run after
        // SetClientUserFinder replaces it.
        finder = s_finder;
    }
    return finder ? finder(userId, hUser) : ClientUserState::NotFound;
}
