#pragma once
// Termination signals turned into bytes on a pipe (the self-pipe pattern):
// the handler only writes the signal number; the program's event loop
// watches the read end and acts on it outside the handler.
#include <initializer_list>

namespace kvn {

class SignalPipe {
public:
    // Installs the handler for the signals given; false (errno kept) when
    // the pipe or a handler cannot be set up. One per process.
    static bool Install(std::initializer_list<int> signalNumbers);
    // The read end (non-blocking), -1 before Install.
    static int ReadFd();
    // The next signal received, or 0 when none is waiting.
    static int Take();
    // Puts the default handlers back and closes the pipe.
    static void Uninstall();
};

} // namespace kvn
