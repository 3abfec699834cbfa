#pragma once
// Process-wide state of the base library that several components read.
#include "platform/event.h"

#include <ctime>

// Set when every component of the server has started, reset when a stop
// begins (manual reset, not set at start). Client-connection listeners and
// the REXX component wait on it before they serve.
extern kvn::Event s_evServerInitialized;

// The time the server application started, 0 until it stores it.
void SetServerStartTime(std::time_t t);
std::time_t GetServerStartTime();
