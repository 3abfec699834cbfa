#pragma once
// How a script finds out whether a link id names a peer link, without the
// application component: the application manager registers itself as the
// look-up when it is made and withdraws before it goes. Any thread may look
// up; a withdrawal waits for a look-up under way.
#include <string>

class CPeerHandler;

class IPeerLinkLookup {
public:
    virtual ~IPeerLinkLookup() = default;
    // The handler serving the link id (upper case), or null.
    virtual CPeerHandler* FindPeerHandler(const std::string& linkId) = 0;
};

// Registers the look-up; a later one replaces it.
void SetPeerLinkLookup(IPeerLinkLookup* lookup);
// Withdraws it when it is still the registered one.
void ClearPeerLinkLookup(IPeerLinkLookup* lookup);
// The handler of the link id for identity only (never dereferenced outside
// the application component); null without a look-up or for an unknown id.
CPeerHandler* FindPeerLink(const std::string& linkId);
