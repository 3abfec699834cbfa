#pragma once
// Message numbers the thread base classes need. The protocol's full list of
// ACP message ids belongs to the protocol library; only the range bounds
// live here.
#include <cstdint>

enum : uint32_t {
    // Every ACP message id, on the wire and as a posted thread message,
    // lies in this range; a GUI thread's pump hands these out at once.
    ACP_THREAD_MSG_FIRST = 0x1400,
    ACP_THREAD_MSG_LAST = 0x29FF,
};
