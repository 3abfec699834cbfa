/*
 * Fills a table of function pointers from an already opened library, all or nothing. Each lookup
 * passes along the name of the first missing entry, and once that is set the remaining lookups do
 * nothing. The caller's library must stay open for as long as the table is used.
 */
#include "rexx/rexx_bridge.h"

#include "platform/shared_library.h"

namespace {

template <typename Pfn>
bool Bind(kvn::SharedLibrary& library, const char* name, Pfn& entry, const char*& missing)
{
    if (missing)
        return false;
    entry = reinterpret_cast<Pfn>(library.Symbol(name));
    if (!entry)
        missing = name;
    return entry != nullptr;
}

} // namespace

const char* BindRexxBridge(kvn::SharedLibrary& library, RexxBridgeEntries& entries)
{
    // Collected in a local table first, so the caller never receives a half-filled one.
    RexxBridgeEntries bound;
    const char* missing = nullptr;
    Bind(library, "KvRegisterRexxFunction", bound.KvRegisterRexxFunction, missing);
    Bind(library, "KvDeregisterRexxFunction", bound.KvDeregisterRexxFunction, missing);
    Bind(library, "StartRexxInterpreter", bound.StartRexxInterpreter, missing);
    Bind(library, "StopRexxInterpreter", bound.StopRexxInterpreter, missing);
    Bind(library, "StartRexxProgram", bound.StartRexxProgram, missing);
    Bind(library, "HaltRexxProgram", bound.HaltRexxProgram, missing);
    Bind(library, "SetTraceRexxProgram", bound.SetTraceRexxProgram, missing);
    Bind(library, "ResetTraceRexxProgram", bound.ResetTraceRexxProgram, missing);
    Bind(library, "RexxzoSetLog", bound.RexxzoSetLog, missing);
    Bind(library, "RexxzoSetProfile", bound.RexxzoSetProfile, missing);
    Bind(library, "RexxzoGetVersion", bound.RexxzoGetVersion, missing);
    // On failure the caller's table is overwritten with nulls, so pointers from an earlier binding
    // do not survive.
    entries = missing ? RexxBridgeEntries{} : bound;
    return missing;
}
