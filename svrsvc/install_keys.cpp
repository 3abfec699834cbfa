/*
 * Fills in the machine keys an installation needs: the product key's installation path and the
 * Parameters values, whose defaults come from a default-made ServiceParameters.
 */
#include "svrsvc/install_keys.h"

#include "svrsvc/kvn_service.h"

namespace kvn::svc {

// Safe to repeat is the rule here: a value is written only when reading it fails, so a LogMaxSize
// already set survives a second run.
bool WriteInstallationKeys(KeyStore& keys, const std::string& installPath)
{
    std::string text;
    bool ok = true;
    if (!keys.GetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, text))
        ok = keys.SetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, installPath) && ok;
    const ServiceParameters defaults;
    const struct {
        const char* name;
        uint32_t value;
    } values[] = {
        {"LogTraceLevel", defaults.logTraceLevel},   {"LogRecycleInterval", defaults.logRecycleInterval},
        {"LogMaxSize", defaults.logMaxSize},         {"ActivateLogging", defaults.activateLogging},
        {"AppendLog", defaults.appendLog},           {"PopupOff", defaults.popupOff},
        {"EventLogLevel", defaults.eventLogLevel},   {"ShutdownOption", defaults.shutdownOption},
        {"RecoveryOption", defaults.recoveryOption},
    };
    // The call stands before "&& ok", so an earlier failure still lets the later values be
    // written.
    ok = keys.CreateKey(KeyRoot::Machine, kParametersKey) && ok;
    for (const auto& v : values) {
        uint32_t held = 0;
        if (!keys.GetDword(KeyRoot::Machine, kParametersKey, v.name, held))
            ok = keys.SetDword(KeyRoot::Machine, kParametersKey, v.name, v.value) && ok;
    }
    return ok;
}

} // namespace kvn::svc
