#pragma once
// Starting the server program for the service host: the environment block
// (the service's own environment copied whole), the checks on the program
// before it is started (the service may run as root), and the start itself:
// no arguments, the program's folder as working folder, the child reaped
// by the system, a handle on it kept.
#include "platform/process_handle.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvn::svc {

// The environment strings name=value in their order, each logged by name
// (values may hold secrets); never cut, whatever its size.
std::vector<std::string> ConstructEnvironment(char** environment);

// Why the program may not be started, or "" when it may: it and its folder
// must be owned by root or the given account and writable by neither group
// nor others.
std::string LaunchRefusal(const std::string& program, uid_t account);

// Starts the program; a handle on the started process (never this one's
// child: the system reaps it), or none with errno-style error set. The
// handle is opened before the process can be reaped, so it names the
// started process even when that ended at once.
std::unique_ptr<ProcessHandle> LaunchProgram(const std::string& program, const std::vector<std::string>& environment,
                                             int& error);

} // namespace kvn::svc
