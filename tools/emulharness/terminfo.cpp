/*
 * Fetches a terminal capability by running tput through a shell and collecting its output. Both
 * names are checked before they enter the command line, and the parameters are integers turned
 * into text.
 */
#include "tools/emulharness/terminfo.h"

#include <cstdio>
#include <sys/wait.h>

namespace kvn::harness {

namespace {

bool SafeWord(const std::string& word)
{
    if (word.empty())
        return false;
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool TerminfoString(const std::string& entry, const std::string& capability, const std::vector<int>& params,
                    std::string* bytes)
{
    bytes->clear();
    // The command line is built from fixed words only: names are checked.
    if (!SafeWord(entry) || !SafeWord(capability))
        return false;
    std::string command = "tput -T " + entry + " " + capability;
    for (int p : params)
        command += " " + std::to_string(p);
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[256];
    size_t n = 0;
    // Appending by count keeps NUL bytes that a capability may contain.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        bytes->append(buffer, n);
    const int status = ::pclose(pipe);
    // Output alone proves nothing: bytes may be partly filled when this returns false, so callers
    // must test the result.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kvn::harness
