// Hercules, the S/370 emulator, as a real TN3270 peer for tests: one 3270
// device behind its console port on a free loopback port, in a folder of
// its own. Beside it the port helpers the tests that run peers share.
#pragma once

#include "platform/testing/free_port.h"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvntest {

// True when the port listens on the loopback interface (read from
// /proc/net/tcp, so nothing connects).
bool Listening(int port);

// Hercules with one 3270 device (0010) and its console port on a free
// loopback port; its standard input stays open while it runs and its
// output goes to "hercules.log" in its folder. Stopped with SIGTERM and
// killed with its group when it misses it.
class Hercules {
public:
    static constexpr const char* kProgram = "/usr/bin/hercules";
    // Whether kProgram is installed (scripts/install-deps installs it).
    static bool Installed();

    Hercules();
    ~Hercules();
    Hercules(const Hercules&) = delete;
    Hercules& operator=(const Hercules&) = delete;

    // Waits (bounded) until the console port listens, without connecting.
    bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    int Port() const { return m_port; }
    // What Hercules wrote so far.
    std::string Log() const;

private:
    std::string m_folder;
    int m_port = 0;
    int m_input = -1;
    pid_t m_pid = -1;
};

} // namespace kvntest
