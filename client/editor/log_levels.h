#pragma once
// The six log levels by name, number (1..6) and server threshold, shared by
// the client's log properties and the server log level dialog.
#include <array>
#include <cstdint>
#include <string>

struct LogLevelEntry {
    const char* name;
    uint32_t threshold;
};

// The levels in list order: Priority, Error, Warning, Information, Trace,
// State; a level's number is its place in this list, from 1.
inline constexpr std::array<LogLevelEntry, 6> kLogLevels{{
    {"Priority", 1010},
    {"Error", 1020},
    {"Warning", 1030},
    {"Information", 1040},
    {"Trace", 1050},
    {"State", 1100},
}};

// The number (1..6) whose name equals name exactly, case included; 0 for
// any other text.
int LogLevelStrToEnum(const std::string& name);
// The name of a number 1..6 into name; any other number leaves name as it
// is. True.
bool LogLevelEnumToStr(int number, std::string& name);
// Threshold to number (1010 1, 1030 3, 1040 4, 1050 5, 1100 6, else 2) and
// number to threshold (else 1020).
int LogLevelFromThreshold(uint32_t threshold);
uint32_t LogThresholdOfLevel(int number);
