#pragma once
// What a shell command line writes on its standard output, for tests that
// read a tool's answer (pdftotext, xmllint, a program of the installation).
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace kvntest {

// The command's output; `status`, when given, gets its exit status (-1 when
// it could not be run or did not exit).
inline std::string CommandOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    int result = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        const int raw = ::pclose(pipe);
        if (raw != -1 && WIFEXITED(raw))
            result = WEXITSTATUS(raw);
    }
    if (status)
        *status = result;
    return out;
}

} // namespace kvntest
