#pragma once
// How the server's components reach each other: a registry of component
// threads by destination bit, ::PostAcpMessage over it, and the table of
// ACP message names used by every trace line that shows a message id.
#include "basui/acp_typed.h"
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
// races with the thread's end is dropped the same way. An id with a contract
// (server/acp_contracts.h) is refused here: it is posted packed, below.
bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam);

// The destination bit of a component's thread class; specialised in
// server/acp_contracts.h.
template <class Receiver>
struct AcpComponentOf;

namespace acp_routing_detail {
bool Post(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam, bool typed);
} // namespace acp_routing_detail

// Posts a packed message to the component whose thread class receives it.
template <class Receiver>
bool PostAcpMessage(const AcpTypedMessage<Receiver>& message)
{
    return acp_routing_detail::Post(AcpComponentOf<Receiver>::kDestination, message.Id(), message.WParam(),
                                    message.LParam(), true);
}
