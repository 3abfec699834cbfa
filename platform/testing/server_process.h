// A server program run by a test in a base tree of its own: started with a
// controlled environment and its output in a file, its log waited on,
// stopped with SIGTERM within a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvntest {

// Makes a fresh base tree at `base`: the folders a server uses ("bin",
// "config", "logs", "scripts", "temp", "run" for its owner only, "xdg"),
// the leak suppressions "lsan.supp" holding `suppressions` and `program`
// copied into "bin". The copy's path.
std::filesystem::path MakeBaseTree(const std::filesystem::path& base, const std::string& suppressions,
                                   const std::filesystem::path& program);

// The sanitizers' settings of a program a test starts: the leak suppressions
// in `base`/"lsan.supp" and this process's TSAN_OPTIONS when set, so that a
// thread-checked run gathers the reports of every process it starts.
std::vector<std::string> CheckerEnvironment(const std::filesystem::path& base);
// The same as lines, each ended by a line end (a service's stored environment).
std::string CheckerEnvironmentLines(const std::filesystem::path& base);

// The environment a server in the base tree runs with: PATH, HOME, the XDG
// folders "run" (or `runtime` when given) and "xdg" and CheckerEnvironment.
std::vector<std::string> BaseTreeEnvironment(const std::filesystem::path& base,
                                             const std::filesystem::path& runtime = {});

// Starts `program` without arguments in `workdir` with exactly `env`, its
// standard output and error going to `out`; with `killWithParent` the child
// gets SIGKILL when the test process dies; a `descriptorLimit` (not 0)
// becomes the child's soft and hard limit of open descriptors. The child's
// id (< 0 when the fork failed); a child that cannot take the limit exits
// 125, one that cannot change folder 126, one that cannot run the program
// 127.
pid_t StartProgram(const std::filesystem::path& program, const std::filesystem::path& workdir,
                   const std::vector<std::string>& env, const std::filesystem::path& out,
                   bool killWithParent = false, uint64_t descriptorLimit = 0);

// Waits up to `limit` for the child to end: its exit status, 128 plus the
// signal that ended it, or -1 on time-out. `pid` becomes 0 once it ended.
int WaitExit(pid_t& pid, std::chrono::milliseconds limit);

// Sends SIGTERM and waits as WaitExit does.
int StopProgram(pid_t& pid, std::chrono::milliseconds limit);

// Kills a child still running (pid > 0) with SIGKILL and reaps it.
void KillProgram(pid_t& pid);

// The whole file as it stands ("" when it is missing).
std::string ReadWholeFile(const std::filesystem::path& file);

// The "name=value" lines a test script wrote, by name (a later line wins;
// lines without "=" are skipped; empty when the file is missing).
std::map<std::string, std::string> ReadResults(const std::filesystem::path& file);

// Waits up to `limit` until the file holds `text`.
bool WaitForFileText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);

} // namespace kvntest
