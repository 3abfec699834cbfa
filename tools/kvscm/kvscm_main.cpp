// kvscm: the service-control layer from a shell. Commands, each on a
// service name: query, start, stop, control <code>, config <auto|demand|disabled>.
// On failure the error number is printed and the exit code is 1.
#include "platform/service_manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace kvn::scm;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: kvscm query|start|stop <service>\n"
                         "       kvscm control <service> <code>\n"
                         "       kvscm config <service> auto|demand|disabled\n");
    return 2;
}

int Fail(uint32_t error)
{
    std::printf("error %u\n", error);
    return 1;
}

void Print(const std::string& name, const Status& status)
{
    std::printf("%s %s\n", name.c_str(), StateName(status.currentState));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string name = argv[2];
    uint32_t error = 0;
    auto manager = ServiceManager::Open(command != "query", error);
    if (!manager)
        return Fail(error);
    Status status;
    if (command == "query") {
        if ((error = manager->QueryServiceStatus(name, status)) != ERROR_OK)
            return Fail(error);
        Print(name, status);
        return 0;
    }
    if (command == "start" && argc == 3) {
        if ((error = manager->StartService(name)) != ERROR_OK)
            return Fail(error);
        manager->QueryServiceStatus(name, status);
        Print(name, status);
        return 0;
    }
    if (command == "stop" && argc == 3) {
        if ((error = manager->ControlService(name, SERVICE_CONTROL_STOP, status)) != ERROR_OK)
            return Fail(error);
        Print(name, status);
        // Waits for the service to report STOPPED.
        while (status.currentState != SERVICE_STOPPED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if ((error = manager->QueryServiceStatus(name, status)) != ERROR_OK)
                return Fail(error);
        }
        Print(name, status);
        return 0;
    }
    if (command == "control" && argc == 4) {
        char* end = nullptr;
        const unsigned long code = std::strtoul(argv[3], &end, 10);
        if (!end || *end || code > 255)
            return Usage();
        if ((error = manager->ControlService(name, static_cast<uint32_t>(code), status)) != ERROR_OK)
            return Fail(error);
        Print(name, status);
        return 0;
    }
    if (command == "config" && argc == 4) {
        const std::string type = argv[3];
        const uint32_t start = type == "auto" ? SERVICE_AUTO_START
                             : type == "demand" ? SERVICE_DEMAND_START
                             : type == "disabled" ? static_cast<uint32_t>(SERVICE_DISABLED) : 0u;
        if (start == 0)
            return Usage();
        if ((error = manager->ChangeServiceConfig(name, start)) != ERROR_OK)
            return Fail(error);
        return 0;
    }
    return Usage();
}
