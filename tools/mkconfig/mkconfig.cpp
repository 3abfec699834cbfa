// mkconfig: writes the starter configuration of a new installation.
//   mkconfig --config <folder> [--collector-port <port>] [--client-port <port>]
//            --admin-password-stdin
// The password is read from the first line of standard input, so it never
// shows in a process list.
#include "tools/mkconfig/starter_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    ::umask(027);
    std::string folder;
    long port = 1090;
    long clientPort = kvn::kStarterClientPort;
    bool passwordFromStdin = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
            folder = argv[++i];
        } else if (!std::strcmp(argv[i], "--collector-port") && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end)
                port = 0;
        } else if (!std::strcmp(argv[i], "--client-port") && i + 1 < argc) {
            char* end = nullptr;
            clientPort = std::strtol(argv[++i], &end, 10);
            if (*end)
                clientPort = 0;
        } else if (!std::strcmp(argv[i], "--admin-password-stdin")) {
            passwordFromStdin = true;
        } else {
            std::fprintf(stderr, "mkconfig: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (folder.empty() || !passwordFromStdin) {
        std::fprintf(stderr,
                     "usage: mkconfig --config <folder> [--collector-port <port>] [--client-port <port>] "
                     "--admin-password-stdin\n");
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    std::string error;
    const auto asPort = [](long value) { return value < 0 || value > 65535 ? 0u : static_cast<uint32_t>(value); };
    if (!kvn::WriteStarterConfiguration(folder, password, asPort(port), error, asPort(clientPort))) {
        std::fprintf(stderr, "mkconfig: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
