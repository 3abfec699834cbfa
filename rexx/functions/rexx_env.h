#pragma once
// The process-wide time-zone offset the script time functions and the
// server's log stamps read (platform/server_zone.h):
// KVN_SETENV of SYS_TIMEZONE sets it (the process's TZ is never changed
// after the start), KVN_GETENV of SYS_TIMEZONE reports it.
#include <cstdint>
#include <ctime>

// Minutes west of UTC: the one set, else the process zone's.
int32_t RexxZoneMinutesWest();
void SetRexxZoneMinutesWest(int32_t minutes);
// Forgets the value set (tests).
void ResetRexxZone();
// The local time the script functions show: with an offset set, UTC less
// that offset; otherwise the process zone's. False when it cannot be had.
bool RexxLocalTime(std::time_t when, std::tm& local);
