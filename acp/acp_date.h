#pragma once
// Times on the wire: an 8-byte IEEE double counting days since
// 30 December 1899 00:00 (the integer part the day, the fraction the time of
// day), in local time; 0 means not set.
#include <cstdint>
#include <ctime>
#include <string>

// The local time of t as a day count.
double AcpDateFromTime(std::time_t t);
// The day count d (local time) as a calendar time; -1 when d is 0 or out of
// range.
std::time_t AcpDateToTime(double d);
// The day count as the platform's local date-and-time text (format "%c");
// empty when d is 0 or out of range.
std::string AcpFormatDate(double d);
// The day count as the 32-bit seconds since 1 January 1970 of old clients,
// built from its local year, month, day, hour, minute and second; 0 when d
// is 0 or out of range.
uint32_t AcpDateToUnixSeconds(double d);
// The two 32-bit words of a day count as they lie on the wire (low word
// first) and back.
void AcpDateToWords(double d, uint32_t& low, uint32_t& high);
double AcpDateFromWords(uint32_t low, uint32_t high);
