#pragma once
// Process-wide state of the server application that the server core reads
// from any thread.
#include "platform/event.h"

#include <cstdint>

class CCommHandler;

// Manual reset, not set at first: set when the server manager's thread ends.
// A fast stop or a console close waits on it before the process ends.
extern kvn::Event s_evShutdownWait;

// Set while the main window is being closed: server messages are then still
// logged but no longer shown or relayed, and a stop raises no end message.
void SetCloseRequested(bool requested);
bool IsCloseRequested();

// The main window's status-panel update, called by ::ServerStatusUpdate
// (hAcp, connection handler or null). Null while there is no main window.
using ServerStatusUpdateHandler = void (*)(uint32_t hAcp, CCommHandler* handler);
void SetServerStatusUpdateHandler(ServerStatusUpdateHandler handler);
ServerStatusUpdateHandler GetServerStatusUpdateHandler();
