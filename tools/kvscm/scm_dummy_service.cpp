// A dummy service of the tests: reports START_PENDING then RUNNING, writes
// its folder, account, environment and every control code to the file
// DUMMY_LOG names, stops on control 1. With DUMMY_NO_DISPATCH set it never
// calls its dispatcher. Started from a shell it prints the dispatcher's error.
#include "platform/service_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kvn::scm;

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;

void Note(const std::string& line)
{
    const char* path = std::getenv("DUMMY_LOG");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

} // namespace

int main(int, char**, char** envp)
{
    const char* name = std::getenv(kServiceNameVariable);
    const std::string service = name ? name : "dummy";
    Note("pid " + std::to_string(::getpid()));
    if (std::getenv("DUMMY_NO_DISPATCH")) {
        for (;;)
            ::pause();
    }
    const uint32_t error = StartServiceCtrlDispatcher(service, [&] {
        Status status;
        status.currentState = SERVICE_START_PENDING;
        // Read by the handler on the dispatcher's thread.
        static std::atomic<ServiceStatusHandle> handle{0};
        handle = RegisterServiceCtrlHandler(service, [&](uint32_t control) {
            Note("control " + std::to_string(control));
            if (control == SERVICE_CONTROL_STOP) {
                Status pending = status;
                pending.currentState = SERVICE_STOP_PENDING;
                SetServiceStatus(handle, pending);
                std::lock_guard<std::mutex> g(g_lock);
                g_stop = true;
                g_cv.notify_all();
            }
        });
        SetServiceStatus(handle, status);
        char cwd[4096] = {};
        Note(std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
        Note("uid " + std::to_string(::geteuid()));
        for (char** e = envp; *e; ++e)
            Note(std::string("env ") + *e);
        status.currentState = SERVICE_RUNNING;
        status.controlsAccepted = SERVICE_ACCEPT_STOP;
        SetServiceStatus(handle, status);
        std::unique_lock<std::mutex> lock(g_lock);
        g_cv.wait(lock, [] { return g_stop; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // STOP_PENDING shows
        status.currentState = SERVICE_STOPPED;
        status.controlsAccepted = 0;
        SetServiceStatus(handle, status);
    });
    if (error != ERROR_OK) {
        std::printf("dispatcher error %u\n", error);
        return 1;
    }
    return 0;
}
