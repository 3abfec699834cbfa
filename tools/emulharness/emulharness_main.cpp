// emulharness: runs emulator cases against plug-ins and prints screens.
//   emulharness [--plugins DIR] [--print] CASE...
#include "tools/emulharness/emul_harness.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    std::string pluginDir;
    bool print = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // When --plugins is the last argument it has no value, so it falls through to the '-'
        // branch and ends in the usage message.
        if (std::strcmp(argv[i], "--plugins") == 0 && i + 1 < argc)
            pluginDir = argv[++i];
        else if (std::strcmp(argv[i], "--print") == 0)
            print = true;
        else if (argv[i][0] == '-') {
            std::cerr << "usage: emulharness [--plugins DIR] [--print] CASE...\n";
            return 2;
        } else
            files.emplace_back(argv[i]);
    }
    if (files.empty()) {
        std::cerr << "usage: emulharness [--plugins DIR] [--print] CASE...\n";
        return 2;
    }
    int failed = 0;
    for (const auto& file : files) {
        // Each file gets its own harness, so no session or loaded plug-in state carries over from
        // one case to the next.
        CEmulHarness harness(pluginDir);
        std::vector<std::string> failures;
        bool ok = harness.RunCaseFile(file, std::cout, &failures);
        // The print comes after the run whatever its outcome, so a failed case shows its screen
        // too.
        if (print)
            harness.Print(std::cout);
        std::cout << (ok ? "PASS " : "FAIL ") << file << "\n";
        for (const auto& f : failures)
            std::cout << "  " << f << "\n";
        if (!ok)
            ++failed;
    }
    // The exit code is 0 when all cases passed, 1 when at least one failed, and 2 for a wrong
    // command line.
    return failed ? 1 : 0;
}
