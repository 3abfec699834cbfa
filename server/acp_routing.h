#pragma once
// How the server's components reach each other: a registry of component
// threads by destination bit, ::PostAcpMessage over it, and the table of
// ACP message names used by every trace line that shows a message id.
#include "platform/thread_id.h"

#include <cstddef>
#include <cstdint>

// Fills the name table (once, on the main thread, before other threads
// post) and makes it the name lookup of every CKvnThread; returns true.
bool RegisterAcpMessages();
// The registered name of a message id, or null.
const char* GetAcpMessageName(uint32_t id);
// How many ids have a name (after RegisterAcpMessages).
size_t GetAcpMessageNameCount();

// Records the thread that serves a destination bit (a manager's Enable; the
// application registers its main thread as destination 1). False for a value
// that is not a single known destination bit.
bool RegisterComponentThread(uint32_t destination, kvn::ThreadId thread);
// Empties a destination's slot when it still holds that thread (a manager
// being disabled does not clear its successor's registration).
void UnregisterComponentThread(uint32_t destination, kvn::ThreadId thread);
// The thread registered for a destination, or 0.
kvn::ThreadId GetComponentThread(uint32_t destination);

// Posts a thread message to the component of a destination bit. False when
// the destination has no running thread (logged): the message was dropped
// and the caller still owns whatever the parameters point to. A post that
// races with the thread's end is dropped the same way.
bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam);
