#pragma once
// KvSend: sends one line of text, raw, to the Message Collector port of a
// running kvserver.
#include "tools/runrex/tool_console.h"

#include <string>
#include <vector>

namespace kvn::tools {

inline constexpr int kSendVersion = 4;
inline constexpr int kSendDefaultPort = 1090;
inline constexpr const char* kSendLogFile = "KvSend.log";
// The message buffer holds 2024 bytes with its terminating zero.
inline constexpr size_t kSendMaxMessage = 2023;

struct SendArgs {
    enum class Action { Run, Usage, Error };
    Action action = Action::Run;
    std::string error;
    bool debug = false;
    bool silent = false;
    int logLevel = 0;
    std::string host;
    int port = kSendDefaultPort;
    std::string message; // the words joined, "~" already converted
};
SendArgs ParseSendArgs(const std::vector<std::string>& argv);

// One word with "~" turned into ESC and "~~" into "~".
std::string ConvertTildes(const std::string& word);

std::string SendUsage();

// The program: parses, starts the worker and waits; ends the process.
[[noreturn]] void SendMain(int argc, char** argv);

} // namespace kvn::tools
