// kvscm: the service-control layer from a shell. Commands, each on a
// service name: query, start, stop, control <code>, config <auto|demand|disabled>;
// and boot (starts every automatic service) and halt (stops every running
// service and waits for each to report STOPPED). On failure the error number
// is printed and the exit code is 1.
#include "platform/service_manager.h"
#include "platform/file_modes.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace kvn::scm;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: kvscm boot|halt\n"
                         "       kvscm query|start|stop <service>\n"
                         "       kvscm control <service> <code>\n"
                         "       kvscm config <service> auto|demand|disabled\n");
    // Exit code 2 means a wrong command line, as against 1 from Fail for an error of the service
    // layer.
    return 2;
}

int Fail(uint32_t error)
{
    // The number goes to standard output, where a caller that captures the state lines will also
    // find it.
    std::printf("error %u\n", error);
    return 1;
}

void Print(const std::string& name, const Status& status)
{
    std::printf("%s %s\n", name.c_str(), StateName(status.currentState));
}

// Stops a running service and waits until it reports STOPPED.
uint32_t StopAndWait(ServiceHandle& service, bool printEach)
{
    Status status;
    // ControlService also fills in status, so the loop below starts from the state the service
    // gave in answer to the stop.
    if (const uint32_t error = service.ControlService(SERVICE_CONTROL_STOP, status); error != ERROR_OK)
        return error;
    if (printEach)
        Print(service.Name(), status);
    // The state is polled every 100 ms with no time limit; a service that never stops keeps the
    // caller here unless a query fails.
    while (status.currentState != SERVICE_STOPPED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const uint32_t error = service.QueryServiceStatus(status); error != ERROR_OK)
            return error;
    }
    // The final line is printed whatever printEach says: stop shows the intermediate state and
    // STOPPED, halt only STOPPED.
    Print(service.Name(), status);
    return ERROR_OK;
}

// True while a kvserver of this installation (beside this program) runs.
bool InstallationServerRuns()
{
    std::error_code ec;
    // The link gives the program's real path, so the right installation is found whatever folder
    // or name it was called from.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return false;
    const std::filesystem::path server = self.parent_path() / "kvserver";
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end during the scan, and the link of another account's process may be
        // unreadable. Its own error variable lets the scan skip such an entry and go on.
        std::error_code linkError;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe == server)
            return true;
    }
    return false;
}

// Runs one pass over all services, then for halt waits for the server process. One service's error
// is printed and counted but does not stop the others from being handled.
int BootOrHalt(bool boot)
{
    uint32_t error = 0;
    auto manager = ServiceManager::Open(true, error);
    if (!manager)
        return Fail(error);
    int failures = 0;
    for (const std::string& name : manager->EnumServices()) {
        const auto service = manager->OpenService(
            name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_STOP, error);
        Status status;
        Config config;
        // A service that cannot be opened or read is passed over without counting as a failure.
        if (!service || service->QueryServiceStatus(status) != ERROR_OK
            || service->QueryServiceConfig(config) != ERROR_OK)
            continue;
        // Boot leaves demand and disabled services alone, and automatic ones that are not stopped,
        // so a second boot does not produce errors for running services.
        if (boot && config.startType == SERVICE_AUTO_START && status.currentState == SERVICE_STOPPED) {
            error = service->StartService();
            if (error == ERROR_OK) {
                service->QueryServiceStatus(status);
                Print(name, status);
            }
        } else if (!boot && status.currentState != SERVICE_STOPPED) {
            error = StopAndWait(*service, false);
        } else {
            // Nothing was asked of this service, so the error check below is skipped.
            continue;
        }
        if (error != ERROR_OK) {
            std::printf("%s error %u\n", name.c_str(), error);
            ++failures;
        }
    }
    // The server finishes its own shut-down after its service stopped.
    while (!boot && InstallationServerRuns())
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return failures ? 1 : 0;
}

// The rights a command needs of the service's handle; 0 for no command.
uint32_t CommandAccess(const std::string& command, int argc, char** argv)
{
    // The argument count is tested with the name, so a missing or extra argument gives 0 and ends
    // in the usage message.
    if (command == "query" && argc == 3)
        return SERVICE_QUERY_STATUS;
    if (command == "start" && argc == 3)
        return SERVICE_START | SERVICE_QUERY_STATUS;
    if (command == "stop" && argc == 3)
        return SERVICE_STOP | SERVICE_QUERY_STATUS;
    if (command == "config" && argc == 4)
        return SERVICE_CHANGE_CONFIG;
    if (command == "control" && argc == 4) {
        char* end = nullptr;
        const unsigned long code = std::strtoul(argv[3], &end, 10);
        // Refuses an empty argument, trailing characters as in 129x, and codes above 255. A -1 is
        // refused too, because strtoul turns it into a huge value.
        if (!end || *end || end == argv[3] || code > 255)
            return 0;
        // A code no caller may send still reaches the layer, which refuses it.
        const uint32_t needed = ControlAccess(static_cast<uint32_t>(code));
        return needed ? needed : SERVICE_QUERY_STATUS;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    // These two take no service name, so they must be handled before the check for three
    // arguments.
    if (argc == 2 && (std::strcmp(argv[1], "boot") == 0 || std::strcmp(argv[1], "halt") == 0))
        return BootOrHalt(std::strcmp(argv[1], "boot") == 0);
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string name = argv[2];
    const uint32_t access = CommandAccess(command, argc, argv);
    // Zero covers an unknown command, a wrong argument count and a bad control code, all before
    // the service layer is opened.
    if (access == 0)
        return Usage();
    uint32_t error = 0;
    // Commands that need no more than the status right open the manager with false, so a query
    // works for an account that may not change services.
    auto manager = ServiceManager::Open(access != SERVICE_QUERY_STATUS, error);
    if (!manager)
        return Fail(error);
    const auto service = manager->OpenService(name, access, error);
    if (!service)
        return Fail(error);
    Status status;
    if (command == "query") {
        if ((error = service->QueryServiceStatus(status)) != ERROR_OK)
            return Fail(error);
        Print(name, status);
        return 0;
    }
    if (command == "start") {
        if ((error = service->StartService()) != ERROR_OK)
            return Fail(error);
        // The start may return before the service is running, so the state printed can still be a
        // pending one.
        service->QueryServiceStatus(status);
        Print(name, status);
        return 0;
    }
    if (command == "stop")
        return (error = StopAndWait(*service, true)) != ERROR_OK ? Fail(error) : 0;
    if (command == "control") {
        // CommandAccess has already checked this text as a whole number up to 255.
        const auto code = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        if ((error = service->ControlService(code, status)) != ERROR_OK)
            return Fail(error);
        Print(name, status);
        return 0;
    }
    // Only config is left at this point, since CommandAccess returned 0 for all other names.
    const std::string type = argv[3];
    const uint32_t start = type == "auto" ? SERVICE_AUTO_START
                         : type == "demand" ? SERVICE_DEMAND_START
                         : type == "disabled" ? static_cast<uint32_t>(SERVICE_DISABLED) : 0u;
    // The type is checked after the service was opened, so a wrong type for an unknown service
    // reports the open error, not the usage.
    if (start == 0)
        return Usage();
    if ((error = service->ChangeServiceConfig(start)) != ERROR_OK)
        return Fail(error);
    return 0;
}
