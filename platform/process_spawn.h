#pragma once
// Starting other programs with an argument vector, never through a shell.
// Every child gets the descriptor limit the process began with
// (descriptor_limit.h).
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvn {

// What a child does before it runs its program.
struct SpawnSetup {
    // Put onto descriptors 0, 1 and 2 when not -1.
    int stdIn = -1;
    int stdOut = -1;
    int stdErr = -1;
    bool closeOthers = false;     // every descriptor above 2 closed
    bool newProcessGroup = false; // a process group of its own
    bool defaultSignals = false;  // nothing blocked, every signal's default action
    bool searchPath = false;      // program looked up along PATH
};

// Starts program with argv and this process's environment; the child's pid,
// or -1 with error (errno) when it could not be started (the program
// missing or not executable included).
pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv, const SpawnSetup& setup,
                   int& error);

// Starts argv[0] (looked up along PATH) with argv, without waiting for it;
// the child is reaped in the background. False with error (errno) when it
// could not be started.
bool SpawnDetached(const std::vector<std::string>& argv, int& error);

// Splits a command setting such as $EDITOR ("emacsclient -c") into words at
// blanks and tabs; no quoting, nothing expanded.
std::vector<std::string> SplitCommandWords(const std::string& command);

} // namespace kvn
