// mkconfig: writes the starter configuration of a new installation.
//   mkconfig --config <folder> [--collector-port <port>] [--client-port <port>]
//            [--peer-port <port> [--peer <host>]...] --admin-password-stdin
//   mkconfig --config <folder> --client-config [--client-port <port>]
//   mkconfig --config <folder> --local-server [--client-port <port>]
//   mkconfig --config <folder> --add-telnet-session <name> <host> <port>
// The first form writes kvserver.dat and kvuser.dat, the server named after
// the machine; the password is read from the first line of standard input,
// so it never shows in a process list. The second writes kvclient.dat when
// the folder has none: the local server as the server configuration there
// names it. The third prints the local server's address and client port.
#include "tools/mkconfig/starter_client.h"
#include "tools/mkconfig/starter_config.h"
#include "platform/file_modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: mkconfig --config <folder> [--collector-port <port>] [--client-port <port>]\n"
    "                [--peer-port <port> [--peer <host>]...] --admin-password-stdin\n"
    "       mkconfig --config <folder> --client-config [--client-port <port>]\n"
    "       mkconfig --config <folder> --local-server [--client-port <port>]\n"
    "       mkconfig --config <folder> --add-telnet-session <name> <host> <port>\n";

// A decimal port; 0 for anything else (refused later).
uint32_t ReadPort(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text || *end || value < 0 || value > 65535 ? 0u : static_cast<uint32_t>(value);
}

std::string HostName()
{
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    std::string folder;
    kvn::StarterOptions options;
    bool passwordFromStdin = false;
    bool clientConfig = false;
    bool localServer = false;
    bool addTelnet = false;
    std::string telnetName, telnetHost;
    uint32_t telnetPort = 0;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--config") && more) {
            folder = argv[++i];
        } else if (!std::strcmp(argv[i], "--collector-port") && more) {
            options.collectorPort = ReadPort(argv[++i]);
        } else if (!std::strcmp(argv[i], "--client-port") && more) {
            options.clientPort = ReadPort(argv[++i]);
        } else if (!std::strcmp(argv[i], "--peer-port") && more) {
            options.peerPort = ReadPort(argv[++i]);
            if (options.peerPort == 0) {
                std::fprintf(stderr, "mkconfig: the peer port must lie between 1025 and 32767\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--peer") && more) {
            const std::string host = argv[++i];
            if (host.empty() || host.find_first_of(" \t") != std::string::npos) {
                std::fprintf(stderr, "mkconfig: a peer is a host name or address (got '%s')\n", host.c_str());
                return 2;
            }
            options.peers.push_back(host);
        } else if (!std::strcmp(argv[i], "--admin-password-stdin")) {
            passwordFromStdin = true;
        } else if (!std::strcmp(argv[i], "--client-config")) {
            clientConfig = true;
        } else if (!std::strcmp(argv[i], "--local-server")) {
            localServer = true;
        } else if (!std::strcmp(argv[i], "--add-telnet-session") && i + 3 < argc) {
            addTelnet = true;
            telnetName = argv[++i];
            telnetHost = argv[++i];
            telnetPort = ReadPort(argv[++i]);
        } else {
            std::fprintf(stderr, "mkconfig: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const int modes = int(passwordFromStdin) + int(clientConfig) + int(localServer) + int(addTelnet);
    if (folder.empty() || modes != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    if (addTelnet) {
        if (!kvn::AddTelnetSession(folder, telnetName, telnetHost, telnetPort, error)) {
            std::fprintf(stderr, "mkconfig: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (localServer || clientConfig) {
        const kvn::LocalServer local = kvn::ReadLocalServer(folder, HostName(), options.clientPort);
        if (localServer) {
            std::printf("127.0.0.1 %u\n", local.port);
            return 0;
        }
        struct stat st {};
        const std::string path = folder + "/kvclient.dat";
        if (::lstat(path.c_str(), &st) == 0)
            return 0; // the client's own configuration stays
        if (!kvn::WriteStarterClientConfiguration(folder, local, error)) {
            std::fprintf(stderr, "mkconfig: %s\n", error.c_str());
            return 1;
        }
        std::printf("mkconfig: starter client configuration written to %s: server %s at 127.0.0.1 port %u\n",
                    path.c_str(), local.name.c_str(), local.port);
        return 0;
    }
    std::string password;
    std::getline(std::cin, password);
    options.serverName = kvn::StarterServerName(HostName());
    if (!kvn::WriteStarterConfiguration(folder, password, options, error)) {
        std::fprintf(stderr, "mkconfig: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
