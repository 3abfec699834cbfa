#pragma once
// The calling script's variables through the interpreter's variable pool,
// with direct (not symbolic) requests: names are used exactly as given, so
// they must be in upper case.
#include <string>
#include <string_view>

namespace kvn::rxhmc {

// Fetches a variable's value: 0 (RXSHV_OK) with value set, else the pool's
// code. An unset variable (RXSHV_NEWV, 1) is a failed fetch.
unsigned long FetchVariable(const std::string& name, std::string& value);

// Sets a variable: 0 (RXSHV_OK) or 1 (RXSHV_NEWV, a new variable) when set,
// else the pool's code.
unsigned long SetVariable(const std::string& name, std::string_view value);

} // namespace kvn::rxhmc
