#pragma once
// The variables RXHWMCADEFINEVARS gives a script: the HMC API's constants
// under their API names, each value as text, in the API's order.
#include <span>

namespace kvn::rxhmc {

struct HmcVariable {
    const char* name;
    const char* value;
};

inline constexpr size_t kHmcVariableCount = 191;

std::span<const HmcVariable> HmcVariables();

} // namespace kvn::rxhmc
