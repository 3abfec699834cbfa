#include "rxhmc/rxhmc_vars.h"

namespace kvn::rxhmc {

namespace {

// A number's text is its literal in the constants' table.
constexpr HmcVariable kVariables[] = {
#define HWMCA_NUMBER(name, value) {#name, #value},
#define HWMCA_TEXT(name, text) {#name, text},
#include "sim/hmc/hwmca_constants.def"
#undef HWMCA_NUMBER
#undef HWMCA_TEXT
};

static_assert(std::size(kVariables) == kHmcVariableCount);

} // namespace

std::span<const HmcVariable> HmcVariables()
{
    return kVariables;
}

} // namespace kvn::rxhmc
