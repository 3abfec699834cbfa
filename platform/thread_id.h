#pragma once
// The 32-bit id of the calling thread: the number log lines print and that
// message threads are addressed by. Ids are handed out from a process-wide
// counter the first time a thread asks, so they are unique among live threads
// and small enough to read in a log.
#include <cstdint>

namespace kvn {

uint32_t CurrentThreadId();

} // namespace kvn
