#pragma once
// The test build installed into a base folder by scripts/install-base and
// its kvserver run as an operator runs it: headless, with the leak
// suppressions and the sanitizer options of the test passed through, its
// output in <base>/stdout, stopped by SIGTERM. The road writes the
// configuration into the base folder first; the installation keeps it.
// Beside it Debian's telnetd behind socat with an unprivileged shell, the
// host several roads' telnet sessions reach.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace acceptance {

namespace fs = std::filesystem;

// The line the server log holds once the start completed.
inline constexpr const char* kServerStarted = "*****  KORVANE Server Initialization Successful  *****";

// Whether a program is on the PATH (or, with a slash, exists).
bool HavePeer(const std::string& program);

// Polls pred (bounded); true once it holds.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Resident and private memory (kB) and threads of a running process, from
// /proc.
struct ProcessCost {
    double rssKb = 0;
    double privateKb = 0; // Private_Clean + Private_Dirty
    double threads = 0;
};
ProcessCost CostOf(pid_t pid);

// A fresh folder /tmp/<prefix>-XXXXXX that other users (the telnetd
// shell's) may pass through but not look in.
fs::path TemporaryBase(const std::string& prefix);

class InstalledServer {
public:
    // The server of the base folder ("config", "run" for its owner only and
    // "xdg" made); with removeBase the folder goes with it unless
    // KVN_KEEP_TEST_TREE is set.
    explicit InstalledServer(fs::path base, bool removeBase = true);
    ~InstalledServer();
    InstalledServer(const InstalledServer&) = delete;
    InstalledServer& operator=(const InstalledServer&) = delete;

    // scripts/install-base from the test build into the base folder, then
    // the leak suppressions (the usual ones and the lines given); empty or
    // the reason.
    std::string Install(const std::string& moreSuppressions = {});
    // Starts <base>/bin/kvserver with the base tree's environment, the
    // variables given and the test's sanitizer options; empty or the
    // reason. It does not wait for the start.
    std::string Launch(const std::vector<std::string>& moreEnvironment = {});
    // Waits until the server log holds the line; empty or the reason with
    // the tail.
    std::string WaitStarted(const std::string& line = kServerStarted,
                            std::chrono::seconds limit = std::chrono::seconds(90)) const;
    // SIGTERM, then waits for the exit: the exit status, -1 when it hung
    // (it is killed then) or never ran; once stopped, the same again.
    int Stop();
    // SIGKILL: the server ends without a word to its clients.
    void Kill();

    std::string Log(const std::string& name = "kvserver.log") const;
    // The last bytes of the server log and of the program's own output,
    // for a failure's message.
    std::string Tail(size_t bytes = 6000) const;
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::string& name = "kvserver.log") const;
    size_t CountInLog(const std::string& text, const std::string& name = "kvserver.log") const;
    // Waits until the log holds the text more than `before` times.
    bool WaitForCount(const std::string& text, size_t before,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    const fs::path& Base() const { return m_base; }
    // The running program's process id, 0 when it does not run.
    pid_t Pid() const { return m_pid; }

private:
    fs::path m_base;
    bool m_bRemoveBase = true;
    pid_t m_pid = 0;
    int m_status = -1;
};

// socat running Debian's telnetd for every connection on a loopback port
// (a free one when none is given), with a shell (as nobody when the test
// runs as root) in place of login; its wrapper script lives in folder.
class Telnetd {
public:
    explicit Telnetd(const fs::path& folder, int port = 0);
    ~Telnetd();
    Telnetd(const Telnetd&) = delete;
    Telnetd& operator=(const Telnetd&) = delete;
    // Waits (bounded) until socat listens, without connecting to it.
    bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    int Port() const { return m_port; }

private:
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace acceptance
