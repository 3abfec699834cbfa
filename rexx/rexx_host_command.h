#pragma once
// A script's host command: the command text run by "/bin/sh -c" (running
// the text is the feature), spawned with an argument vector in a process
// group of its own, with only descriptors 0 to 2 open: standard input a pipe
// whose write end is closed at once (the command reads end of file),
// standard output and error one pipe, read in pieces of at most 4095 bytes.
// A stop (the script's halt) sends the group SIGTERM and, after the grace
// time, SIGKILL. The environment is the server's.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct HostCommandOptions {
    static constexpr size_t kPieceMax = 4095;
    // Each piece of output as it was read.
    std::function<void(std::string_view)> output;
    // Polled while the command runs: true stops it.
    std::function<bool()> stopRequested;
    uint32_t graceMs = 2000;
};

// Runs the command to its end: the exit status, 128 plus the signal for a
// command ended by a signal, 127 when it could not be started.
int RunHostCommand(const std::string& command, const HostCommandOptions& options);
