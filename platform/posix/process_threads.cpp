/*
 * Counts this process's threads by name from /proc, and polls that count about every millisecond
 * until none is left or the limit has passed.
 */
#include "platform/process_threads.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace kvn {

int ThreadsNamed(const std::string& name)
{
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string shown;
        if (std::getline(comm, shown) && shown == name)
            ++n;
    }
    return n;
}

bool WaitNoThreadNamed(const std::string& name, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ThreadsNamed(name) > 0) {
        // The count comes before the clock, so even a zero limit gets one look.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kvn
