// The log level maps.
#include "client/editor/log_levels.h"

// Converts log levels between name, number and server threshold through the one table kLogLevels,
// where a level's number is its index plus one.
int LogLevelStrToEnum(const std::string& name)
{
    for (size_t i = 0; i < kLogLevels.size(); ++i)
        if (name == kLogLevels[i].name)
            return static_cast<int>(i) + 1;
    return 0;
}

bool LogLevelEnumToStr(int number, std::string& name)
{
    if (number >= 1 && number <= static_cast<int>(kLogLevels.size()))
        name = kLogLevels[static_cast<size_t>(number) - 1].name;
    return true;
}

int LogLevelFromThreshold(uint32_t threshold)
{
    // Index 1 is skipped because the fallback below gives 2 anyway: 1020 and an unlisted 1045 both
    // return 2.
    for (size_t i = 0; i < kLogLevels.size(); ++i)
        if (i != 1 && kLogLevels[i].threshold == threshold)
            return static_cast<int>(i) + 1;
    return 2;
}

uint32_t LogThresholdOfLevel(int number)
{
    if (number >= 1 && number <= static_cast<int>(kLogLevels.size()))
        return kLogLevels[static_cast<size_t>(number) - 1].threshold;
    return 1020;
}
