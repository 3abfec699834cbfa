#include "peer/peer_links.h"

#include <mutex>

namespace {

// Held across a look-up, so a withdrawal waits for it to end.
std::mutex s_lock;
IPeerLinkLookup* s_pLookup = nullptr;

} // namespace

void SetPeerLinkLookup(IPeerLinkLookup* lookup)
{
    std::lock_guard lock(s_lock);
    s_pLookup = lookup;
}

void ClearPeerLinkLookup(IPeerLinkLookup* lookup)
{
    std::lock_guard lock(s_lock);
    if (s_pLookup == lookup)
        s_pLookup = nullptr;
}

CPeerHandler* FindPeerLink(const std::string& linkId)
{
    std::lock_guard lock(s_lock);
    return s_pLookup ? s_pLookup->FindPeerHandler(linkId) : nullptr;
}
