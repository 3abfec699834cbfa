#pragma once
// Starting other programs with an argument vector, never through a shell.
#include <string>
#include <vector>

namespace kvn {

// Starts argv[0] (looked up along PATH) with argv, without waiting for it;
// the child is reaped in the background. False with error (errno) when it
// could not be started.
bool SpawnDetached(const std::vector<std::string>& argv, int& error);

// Splits a command setting such as $EDITOR ("emacsclient -c") into words at
// blanks and tabs; no quoting, nothing expanded.
std::vector<std::string> SplitCommandWords(const std::string& command);

} // namespace kvn
