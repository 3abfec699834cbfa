#pragma once
// For tests of listeners: uses up the process's descriptors, so that the
// next descriptor any thread asks for (an accept among them) fails with
// EMFILE, and gives them back. Make the sockets the test itself needs
// before Exhaust: connecting a socket that exists takes no descriptor.
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kvn_test {

class DescriptorShortage {
public:
    DescriptorShortage() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~DescriptorShortage() { Release(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    // Lowers the soft limit a little above the highest descriptor open now
    // and fills every free number below it. False when that failed.
    bool Exhaust()
    {
        // The undefined-behaviour checker reads a virtual call's object
        // through a pipe the first time it meets its type: the clock the
        // log budgets read (an accept's shortage line passes one) is met
        // here, while descriptors are free.
        (void)kvn::DefaultClock().now();
        int highest = 2;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1 + kSpare;
        if (low.rlim_cur > m_saved.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return false;
        m_bLowered = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == EMFILE;
            m_fillers.push_back(fd);
        }
    }

    // Frees the descriptors and puts the limit back.
    void Release()
    {
        for (int fd : m_fillers)
            ::close(fd);
        m_fillers.clear();
        if (m_bLowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_bLowered = false;
    }

private:
    static constexpr int kSpare = 32;
    rlimit m_saved{};
    bool m_bLowered = false;
    std::vector<int> m_fillers;
};

} // namespace kvn_test
