#pragma once
// The process's limit of open descriptors. A server that holds one
// descriptor per connection raises its soft limit to the hard limit at
// start; the programs it starts get the soft limit back that the process
// began with, since many of them (anything built on select) break above
// 1024.
#include <cstdint>

namespace kvn {

struct DescriptorLimit {
    uint64_t before = 0; // soft limit when the process started
    uint64_t soft = 0;   // soft limit now
    uint64_t hard = 0;
    int error = 0;       // errno of a failed query or change, else 0
};

// Raises the soft limit to the hard limit (once per process; a later call
// reports what the first did) and remembers the old soft limit for the
// children. Call it from a program's main before any thread starts.
DescriptorLimit RaiseDescriptorLimit();

// Between fork and exec of a child: gives the child the soft limit the
// process began with when RaiseDescriptorLimit changed it. Only
// async-signal-safe calls.
void RestoreChildDescriptorLimit();

} // namespace kvn
