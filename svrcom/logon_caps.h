#pragma once
// The bounds on connections before logon fitted to the descriptors the
// process may open: each connection before logon holds one, and what ends
// holds it until its teardown, so the strangers' and known sources' bounds
// on connections alive before logon together take at most half of what the
// soft limit leaves beside DESCRIPTOR_RESERVE.
#include "svrcom/logon_wait_gate.h"

#include <cstdint>
#include <string>

class CKvnServerProfile;

// Which of the bounds the profile gave (a value lowered that was only a
// default is not told).
struct LogonBoundsGiven {
    bool total = false; // MAX_PENDING_LOGONS
    bool alive = false; // MAX_CONNECTIONS_BEFORE_LOGON
    bool known = false; // KNOWN_MAX_CONNECTIONS_BEFORE_LOGON
};

// limits with the strangers' alive bound (AliveBound()) and the known
// sources' bound capped together at (softLimit - reserve) / 2, each lowered
// in proportion to its share, and, when that lowered the strangers' alive
// bound, the waiting connections (total) at half of it; every bound stays
// at least 1. The
// alive bound comes back set (never 0). lowered gets, for each given bound
// the cap lowered, "KEYWORD n lowered to m" joined by ", "; empty when none.
CLogonWaitGate::Limits CapLogonLimits(CLogonWaitGate::Limits limits, uint64_t softLimit, int reserve,
                                      LogonBoundsGiven given, std::string* lowered);

// The process's soft limit of open descriptors, or the one a test set.
uint64_t DescriptorSoftLimit();
// Tests: the soft limit DescriptorSoftLimit reports; 0 gives the
// process's own back.
void SetDescriptorSoftLimitForTests(uint64_t limit);
