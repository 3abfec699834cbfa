#pragma once
// The process's own threads by the name the system shows for each (at most
// 15 characters, as a thread names itself).
#include <chrono>
#include <string>

namespace kvn {

// How many of the process's threads carry name now.
int ThreadsNamed(const std::string& name);

// Waits until no thread of the process carries name, at most limit; false
// when one still does. A thread leaves the list only once it has ended, its
// last clean-up included.
bool WaitNoThreadNamed(const std::string& name, std::chrono::milliseconds limit);

} // namespace kvn
