#pragma once
// What KVN_GETENV reads of the loaded server configuration and what
// KVN_SETENV changes in it (in memory only; no file is written).
#include <string>

class CSysCfg;

// name: a fixed BP_ or TA_ name or SYS_SADTIMEOUT (upper case),
// "E<n>_<SUFFIX>" (host session n), "C<n>_<SUFFIX>" (the COM-port forms
// of _USE, _CLASS, _TITLE, _LANGUAGE, _SCREEN) or "P<n>_<SUFFIX>" (_TYPE
// and the line settings). False, value empty, when the name has no value.
bool RexxConfigSetting(const CSysCfg& config, const std::string& name, std::string& value);

// The next time-acquisition call: the local date of the current one plus
// days, at its hour plus hours, minutes and seconds 0. False without
// time-acquisition settings.
bool RexxMoveTimeAcqCall(CSysCfg& config, int days, int hours);
