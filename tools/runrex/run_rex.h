#pragma once
// KvRunRex: asks a running kvserver, over its peer port, to start one of its
// REXX scripts, and with -wait reports how the script ended.
#include "tools/runrex/tool_console.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::tools {

inline constexpr int kRunRexVersion = 5;
inline constexpr int kRunRexDefaultPort = 1040;
inline constexpr int16_t kRunRexReplyLength = 100;
inline constexpr const char* kRunRexLogFile = "KvRunRex.log";
inline constexpr std::string_view kRunRexIdData = "NAME=MYAPP;VERSION=1;DATA=ASCII;REPLY=YES;RRR=YES";
inline constexpr long kRunRexMaxWait = 86400;
// The 16-bit signed length field of a record bounds its data.
inline constexpr size_t kRunRexMaxData = 32767;
// The record buffer, with one spare byte for a terminating zero.
inline constexpr size_t kRunRexBufferSize = 32800 + 1;

// "KVRR", the characters of the time of day's hour and minute, and one of
// the process id, so that starters started in the same second (timed jobs)
// take different ids; attempt 1 gives another last character than attempt
// 0 (the try after the server refused the first id).
std::string RunRexLinkId(const std::tm& local, unsigned long processId, int attempt);

// What the command line asks for.
struct RunRexArgs {
    enum class Action { Run, Usage, Error };
    Action action = Action::Run;
    std::string error;
    bool debug = false;
    bool silent = false;
    int logLevel = 0;
    long wait = 0;
    std::string host;
    int port = kRunRexDefaultPort;
    std::string script;
    std::vector<std::string> parameters;
};
RunRexArgs ParseRunRexArgs(const std::vector<std::string>& argv);

// "Ex <script>" and each parameter after one blank.
std::string RunRexExecData(const RunRexArgs& args);

// A record as the tool writes it: the link id and one blank, the type
// padded with NUL bytes, the reply length 100, the data length, the data.
std::vector<uint8_t> BuildRunRexRecord(std::string_view linkId, std::string_view type, std::string_view data);

// The usage text.
std::string RunRexUsage();

// The program: parses, starts the worker and waits; ends the process.
[[noreturn]] void RunRexMain(int argc, char** argv, CToolConsole::Clock clock = nullptr);

} // namespace kvn::tools
