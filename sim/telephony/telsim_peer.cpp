// A second process for the simulated layer's call tests, driving the module
// libkvtelsim.so through its exports:
//   telsim_peer <library> answer <device>   opens the line as owner and answers
// Prints "READY" once the line listens and "STATE <hex>" for each call state
// of its call; on CONNECTED writes "welcome" on the data channel and prints
// "DATA <text>" for what arrives. Commands on standard input: "drop", "quit".
#include "platform/line_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Bound in main before lineInitialize is called, because Callback calls both without a null check.
PFN_lineAnswer g_answer;
PFN_lineGetID g_getId;
// Written by Callback and read by the command loop in main, hence atomic. It stays 0 until a call
// is offered.
std::atomic<HCALL> g_call{0};
std::mutex g_out;

// The lock keeps lines from main, Callback and the reader threads whole. The flush matters because
// stdout is block-buffered when it is a pipe, and a parent waiting for "READY" would otherwise not
// see it.
void Print(const std::string& line)
{
    std::lock_guard guard(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Takes ownership of fd and closes it once read reports the end or an error. Each read becomes one
// DATA line, so data that arrives in pieces is printed in pieces.
void Reader(int fd)
{
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        Print("DATA " + std::string(buffer, static_cast<size_t>(n)));
    ::close(fd);
}

// For LINE_CALLSTATE the device argument is the call handle and p1 the new state. An offered call
// is answered at once from within the callback.
void Callback(uint32_t device, uint32_t message, uintptr_t, uintptr_t p1, uintptr_t, uintptr_t)
{
    if (message != LINE_CALLSTATE)
        return;
    char text[32];
    std::snprintf(text, sizeof text, "STATE %x", static_cast<unsigned>(p1));
    Print(text);
    if (p1 == LINECALLSTATE_OFFERING) {
        g_call = device;
        g_answer(device, nullptr, 0);
    } else if (p1 == LINECALLSTATE_CONNECTED) {
        alignas(4) uint8_t block[64] = {};
        auto* id = reinterpret_cast<LINEVARSTRING*>(block);
        id->dwTotalSize = sizeof block;
        if (g_getId(0, 0, device, LINECALLSELECT_CALL, id, LINE_DEVICE_CLASS_DATAMODEM) == 0 && id->dwStringSize >= 4) {
            const uint8_t* p = block + id->dwStringOffset;
            // The identifier holds the descriptor as four bytes, lowest first: 07 00 00 00 gives
            // 7. The top byte is widened to unsigned before the shift so that it cannot overflow a
            // signed int.
            const int fd = static_cast<int>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
            [[maybe_unused]] ssize_t n = ::write(fd, "welcome", 7);
            // Detached so that the callback returns while the reader blocks on the socket.
            std::thread(Reader, fd).detach();
        }
    }
}

// Ends the process with status 2 when the symbol is missing, so callers can use the result
// unchecked.
template <typename Pfn>
Pfn Bind(void* library, const char* name)
{
    auto fn = reinterpret_cast<Pfn>(::dlsym(library, name));
    if (!fn) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(2);
    }
    return fn;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[2], "answer") != 0)
        return 2;
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return 2;
    auto initialize = Bind<PFN_lineInitialize>(library, "lineInitialize");
    auto negotiate = Bind<PFN_lineNegotiateAPIVersion>(library, "lineNegotiateAPIVersion");
    auto open = Bind<PFN_lineOpen>(library, "lineOpen");
    auto drop = Bind<PFN_lineDrop>(library, "lineDrop");
    auto shutdown = Bind<PFN_lineShutdown>(library, "lineShutdown");
    g_answer = Bind<PFN_lineAnswer>(library, "lineAnswer");
    g_getId = Bind<PFN_lineGetID>(library, "lineGetID");
    HLINEAPP app = 0;
    uint32_t count = 0;
    if (initialize(&app, nullptr, Callback, nullptr, &count) != 0)
        return 3;
    const uint32_t device = static_cast<uint32_t>(std::atoi(argv[3]));
    uint32_t version = 0;
    HLINE line = 0;
    if (negotiate(app, device, LINE_API_VERSION_1_4, LINE_API_VERSION_1_4, &version, nullptr) != 0 ||
        open(app, device, &line, version, 0, 0, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_DATAMODEM, nullptr) != 0)
        return 4;
    Print("READY");
    std::string command;
    // End of input leaves the loop just as "quit" does, so shutdown still runs when the parent
    // closes its end of the pipe.
    while (std::getline(std::cin, command)) {
        if (command == "drop")
            drop(g_call.load(), nullptr, 0);
        else if (command == "quit")
            break;
    }
    shutdown(app);
    return 0;
}
