#pragma once
// The process's limit of open descriptors. A server that holds one
// descriptor per connection raises its soft limit to the hard limit at
// start; the programs it starts get the soft limit back that the process
// began with, since many of them (anything built on select) break above
// 1024.
#include <cstdint>
#include <optional>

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

// How a listener keeps a reserve of descriptors for the rest of the
// process: after each accept it asks whether fewer than the reserve would
// stay free, and closes the connection at once when so.
//
// Free descriptors are the soft limit less the descriptors open. The open
// ones are counted from /proc/self/fd; since a count costs a pass over every
// descriptor, a listener counts again only when its last count is a second
// old or when the figure it has (that count plus what it accepted since, and
// at least the accepted descriptor's number plus one, as the system gives a
// new descriptor the lowest number free) comes within twice the reserve of
// the limit. A flood far from the limit so costs one system call an accept.
// One object per listener thread; not shared between threads.
class DescriptorReserve {
public:
    // reserve 0 or less keeps none.
    explicit DescriptorReserve(int reserve) : m_nReserve(reserve) {}

    // fd is the descriptor just accepted: whether fewer than the reserve
    // would stay free with it open.
    bool Short(int fd);

    int Reserve() const { return m_nReserve; }
    // The free descriptors the last call found (tests and log lines).
    uint64_t LastFree() const { return m_nLastFree; }

private:
    int m_nReserve;
    uint64_t m_nCounted = 0;        // open at the last count
    uint64_t m_nAcceptedSince = 0;  // accepts since it
    int64_t m_nCountedAtMs = -1;    // steady milliseconds of the last count, -1 none
    uint64_t m_nLastFree = 0;
};

// The descriptors this process has open (counted from /proc/self/fd); none
// when they cannot be counted (no descriptor is left to read the folder).
std::optional<uint64_t> CountOpenDescriptors();

// Between fork and exec of a child: gives the child the soft limit the
// process began with when RaiseDescriptorLimit changed it. Only
// async-signal-safe calls.
void RestoreChildDescriptorLimit();

} // namespace kvn
