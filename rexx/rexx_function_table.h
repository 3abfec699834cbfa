#pragma once
// The table of the server's external functions: every name a REXX program can
// call, with its handler, in the order they are registered with the
// interpreter bridge.
#include "rexx/rexx_saa.h"

#include <cstddef>
#include <span>

struct RexxFunctionEntry {
    const char* name;              // upper case, "KVN_" first
    RexxFunctionHandler* handler;
};

inline constexpr size_t REXX_FUNCTION_COUNT = 129;

std::span<const RexxFunctionEntry> RexxFunctionTable();

// A bridge function that registers or deregisters one name (the bridge's
// KvRegisterRexxFunction or KvDeregisterRexxFunction).
using PfnRexxFunctionRegistrar = int (*)(const char* name, RexxFunctionHandler* handler);

// Calls the registrar once per table entry, in table order, with the name and
// handler; the single results are not looked at. False only without a
// registrar.
bool RegisterDeregisterRexxApi(PfnRexxFunctionRegistrar registrar);
