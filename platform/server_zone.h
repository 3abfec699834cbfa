#pragma once
// The server's time zone for what it shows of local time: its log stamps and
// the script time functions. A script may set it as an offset in minutes west
// of UTC (the process's TZ is never changed after the start, other threads
// read it); until then it is the process zone's.
#include <cstdint>
#include <ctime>

namespace kvn {

// Minutes west of UTC: the offset set, else the process zone's.
int32_t ServerZoneMinutesWest();
// Sets the offset for the whole process; every later stamp follows it.
void SetServerZoneMinutesWest(int32_t minutes);
// Forgets the offset set: the process zone again (tests).
void ResetServerZone();
// Whether an offset was set.
bool ServerZoneIsSet();
// The local time the server shows: with an offset set, UTC less the offset
// (no daylight saving); otherwise the process zone's. False when the time
// cannot be had (local is then zeroed).
bool ServerLocalTime(std::time_t when, std::tm& local);
// The inverse: the time of local fields in the server's zone, normalised as
// mktime does (with an offset set, tm_isdst is ignored and comes back 0).
// -1 when the fields cannot be converted.
std::time_t ServerMakeTime(std::tm& local);

} // namespace kvn
