#pragma once
// The 32-bit id of the calling thread: the number log lines print and that
// message threads are addressed by. Ids are handed out from a process-wide
// counter the first time a thread asks, so they are unique among live threads
// and small enough to read in a log. A message thread reserves its id before
// its OS thread starts, so that others can post to it at once, and the new
// thread adopts that id as its first act.
#include <cstdint>

namespace kvn {

using ThreadId = uint32_t;

ThreadId CurrentThreadId();

// Takes a fresh id from the counter without giving it to any thread yet.
ThreadId ReserveThreadId();

// Gives the calling thread an id taken with ReserveThreadId. Only a thread
// that has not asked for its id yet may call it.
void AdoptThreadId(ThreadId id);

} // namespace kvn
