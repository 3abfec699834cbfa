#pragma once
// The eleven entries of the REXX interpreter bridge, bound by name from the
// loaded library in the order the REXX manager looks them up.
#include "rexx/rexxzo_exports.h"

namespace kvn {
class SharedLibrary;
}

struct RexxBridgeEntries {
    PfnKvRegisterRexxFunction KvRegisterRexxFunction = nullptr;
    PfnKvDeregisterRexxFunction KvDeregisterRexxFunction = nullptr;
    PfnStartRexxInterpreter StartRexxInterpreter = nullptr;
    PfnStopRexxInterpreter StopRexxInterpreter = nullptr;
    PfnStartRexxProgram StartRexxProgram = nullptr;
    PfnHaltRexxProgram HaltRexxProgram = nullptr;
    PfnSetTraceRexxProgram SetTraceRexxProgram = nullptr;
    PfnResetTraceRexxProgram ResetTraceRexxProgram = nullptr;
    PfnRexxzoSetLog RexxzoSetLog = nullptr;
    PfnRexxzoSetProfile RexxzoSetProfile = nullptr;
    PfnRexxzoGetVersion RexxzoGetVersion = nullptr;
};

// Looks up every entry; null when all were found, else the name of the first
// missing one (the entries are then all null).
const char* BindRexxBridge(kvn::SharedLibrary& library, RexxBridgeEntries& entries);
