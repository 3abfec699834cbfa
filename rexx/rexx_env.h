#pragma once
// The process-wide time-zone offset the script time functions read:
// KVN_SETENV of SYS_TIMEZONE sets it (the process's TZ is never changed
// after the start), KVN_GETENV of SYS_TIMEZONE reports it.
#include <cstdint>

// Minutes west of UTC: the one set, else the process zone's.
int32_t RexxZoneMinutesWest();
void SetRexxZoneMinutesWest(int32_t minutes);
// Forgets the value set (tests).
void ResetRexxZone();
