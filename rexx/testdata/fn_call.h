#pragma once
// Calling an external function the way the interpreter does, for function
// tests: a result string with a buffer of its own and the arguments as
// texts ("<omitted>" stands for an argument left out).
#include "rexx/rexx_functions.h"
#include "rexx/rexx_saa.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace rexx_test {

struct Result {
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result()
    {
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

inline ULONG Call(RexxFunctionHandler* handler, const std::vector<std::string>& args, Result& result)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(a == "<omitted>" ? RXSTRING{0, nullptr} : RXSTRING{a.size(), const_cast<char*>(a.data())});
    return handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
}

// The result text of a call that must succeed; "<rc N>" when it returned N.
inline std::string Value(RexxFunctionHandler* handler, const std::vector<std::string>& args)
{
    Result result;
    const ULONG rc = Call(handler, args, result);
    return rc == 0 ? result.Text() : "<rc " + std::to_string(rc) + ">";
}

} // namespace rexx_test
