#pragma once
// The handler messages (ACP_CLIHNDLR_*) that the communications manager's
// thread turns into calls of the connection handler named in wParam (its
// IEmulClient pointer). The manager's message map and the tests' stand-in for
// it share this one table.
#include <cstdint>

// True when the id is a handler message; the call has then been made.
bool DispatchClientHandlerMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam);
