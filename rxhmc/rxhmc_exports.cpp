// The four exports the REXX manager binds by name.
#include "rxhmc/rxhmc_exports.h"

#include "log/trace.h"
#include "rxhmc/rxhmc_script_array.h"

// Gives the host plain C entry points to hand over its log and profile, ask for the version and
// deregister the package's REXX functions. Deregistering walks the same name list that
// RXHWMCALOADFUNCS registers and then resets the script table, so the next RXHWMCAINITIALIZE
// clears it.
#define RXHMC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CKvnProfile* g_pProfile = nullptr; // kept, not read

} // namespace

RXHMC_EXPORT CLogFile* RxHwmcaSetLog(CLogFile* log)
{
    // Set before the trace line, so the trace of this very call already finds the new log.
    s_pLogFile = log;
    KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaSetLog");
    return log;
}

RXHMC_EXPORT CKvnProfile* RxHwmcaSetProfile(CKvnProfile* profile)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaSetProfile");
    g_pProfile = profile;
    return profile;
}

RXHMC_EXPORT int RxHwmcaGetVersion()
{
    KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaGetVersion");
    KVN_LOG(LOG_INFO, "Returning KVRXHMC_DLL_VERSION: %d", KVRXHMC_DLL_VERSION);
    return KVRXHMC_DLL_VERSION;
}

RXHMC_EXPORT int RxHwmcaDeregisterFunctions()
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::RxHwmcaDeregisterFunctions");
        kvn::rxhmc::CRxHmcScriptArray& table = kvn::rxhmc::RxHmcScriptArray();
        // The mark is set by InitializeOnce in RXHWMCAINITIALIZE. Without it the call reports
        // success and leaves the registrations alone.
        if (!table.Initialized()) {
            KVN_LOG(LOG_INFO, "KvRxhmc.dll not initialized. Skipping");
            return 1;
        }
        int failures = 0;
        for (const char* function : kRxHwmcaFunctions) {
            const APIRET rc = RexxDeregisterFunction(function);
            switch (rc) {
            case RXFUNC_OK:
                KVN_LOG(LOG_INFO, "Function deregistered ....... %s", function);
                break;
            case RXFUNC_DEFINED:
                KVN_LOG(LOG_ERROR, "Function not deregistered ... %s", function);
                ++failures;
                break;
            case RXFUNC_NOTREG:
                // Registrations end with the thread whose program made them.
                KVN_LOG(LOG_INFO, "Function not registered ..... %s", function);
                break;
            default:
                KVN_LOG(LOG_ERROR, "RexxDeregisterFunction error: %s %lu", function, rc);
                ++failures;
                break;
            }
        }
        // Done even after failures. Slots in use keep their connection until their last use ends.
        table.ResetInitialized();
        if (failures == 0) {
            KVN_LOG(LOG_INFO, "All functions deregistered successfully");
            return 1;
        }
        KVN_LOG(LOG_ERROR, "Function deregistration error count: %d", failures);
        return 0;
    } catch (...) {
        // A C caller cannot take an exception, so it becomes the failure value.
        return 0;
    }
}
