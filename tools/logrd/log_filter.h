#pragma once
// The log filter of KvLogRd: chooses lines of a log file by their level
// letter (offset 22 of the log line layout) and by texts they must contain,
// and copies them behind their line number.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kvn::logrd {

// The level letters the type boxes select, in the dialog's order:
// Priority, Errors, Warnings, Info, Fn entries, Fn exits, Trace, State.
inline constexpr char kTypeLetters[8] = {'P', 'E', 'W', 'I', 'N', 'X', 'A', 'S'};
inline constexpr size_t kLevelOffset = 22;

struct FilterOptions {
    bool types[8] = {}; // by kTypeLetters
    bool any = false;   // "Any, containing key:"
    std::string k0;     // type key
    std::string k1;     // Any key
    std::string k2;     // second key
    std::string k3;     // third key
    bool firstPairAnd = true;  // K1 with K2
    bool secondPairAnd = true; // with K3

    bool AnyTypeChecked() const;
    bool TypeChecked(char letter) const;
};

// A key text as the dialog takes it: leading white space removed.
std::string KeyText(std::string_view text);

// Whether a line (without its line end) is copied.
bool LineChosen(std::string_view line, const FilterOptions& options);

// "#%04i: " and the line: every digit of larger numbers.
std::string OutputPrefix(long lineNumber);

struct FilterCounts {
    long linesIn = 0;
    long linesOut = 0;
};

// Copies the chosen lines of `in` to `out`, each behind its prefix and
// ending in CR LF as the logs' lines do. Input lines lose their CR LF (or LF)
// before they are measured or searched. `progress` (may be empty) is called
// every 2000th line with the lines read and written so far.
FilterCounts FilterLines(FILE* in, FILE* out, const FilterOptions& options,
                         const std::function<void(long, long)>& progress = {});

// The first line of an output file.
std::string HeaderLine(const std::string& inputName);

} // namespace kvn::logrd
