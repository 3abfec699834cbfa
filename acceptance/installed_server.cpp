/*
 * Installs the built server into a base folder, runs it as a child process and observes it from
 * outside through its log, its output and /proc. Install has to precede Launch, which starts the
 * binary under bin/, and WaitStarted then polls the log for the start line. Launch sets m_pid, on
 * which Stop, Kill and the destructor act; steps that can fail return the reason as a string,
 * empty on success. Telnetd stands apart: it forks socat into a process group of its own and ends
 * that group when destroyed.
 */
#include "acceptance/installed_server.h"

#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace acceptance {

// A name with a slash is checked directly for execute permission, while the shell's command -v
// searches the PATH for a bare one. The name goes between single quotes in the command, so it must
// not contain one.
bool HavePeer(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const std::string command = "command -v '" + program + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

namespace {

// A "Name:   value kB" field of a /proc file, 0 when missing.
double ProcField(const std::string& path, const std::string& name)
{
    std::ifstream in(path);
    std::string line;
    // rfind at position 0 matches only at the start of the line, and stod skips the padding and
    // stops at the unit: "VmRSS:    5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::stod(line.substr(name.size()));
    return 0;
}

} // namespace

ProcessCost CostOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    ProcessCost cost;
    cost.rssKb = ProcField(proc + "/status", "VmRSS:");
    cost.threads = ProcField(proc + "/status", "Threads:");
    cost.privateKb = ProcField(proc + "/smaps_rollup", "Private_Clean:") +
                     ProcField(proc + "/smaps_rollup", "Private_Dirty:");
    return cost;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    // The predicate runs before the deadline is looked at, so it is tried at least once even with
    // a limit of zero. With 50 ms and a quick predicate the tries come at about 0, 20, 40 and 60
    // ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

fs::path TemporaryBase(const std::string& prefix)
{
    const std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    const char* dir = ::mkdtemp(tmpl.data());
    const fs::path base = dir ? fs::path(dir) : fs::path("/tmp/" + prefix + "-failed");
    fs::create_directories(base);
    // mkdtemp leaves mode 0700; this makes it 0711, so that others can reach a path they know but
    // cannot list the folder.
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::replace);
    return base;
}

// ---------------------------------------------------------------------------
// The server

InstalledServer::InstalledServer(fs::path base, bool removeBase) : m_base(std::move(base)), m_bRemoveBase(removeBase)
{
    for (const char* sub : {"config", "run", "xdg"})
        fs::create_directories(m_base / sub);
    fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
}

InstalledServer::~InstalledServer()
{
    // The server is ended first so that it no longer writes into the tree being removed, and the
    // error_code keeps a failed removal from throwing out of the destructor.
    kvntest::KillProgram(m_pid);
    if (m_bRemoveBase && !::getenv("KVN_KEEP_TEST_TREE")) {
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }
}

std::string InstalledServer::Install(const std::string& moreSuppressions)
{
    // The configuration is there, so the step keeps it and writes no
    // starter password of its own.
    const std::string command = std::string("bash '") + KVN_SOURCE_DIR + "/scripts/install-base' '" + KVN_BUILD_DIR +
                                "' '" + m_base.string() + "' >'" + (m_base / "install.out").string() + "' 2>&1";
    if (std::system(command.c_str()) != 0)
        return "install-base failed: " + kvntest::ReadWholeFile(m_base / "install.out");
    std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\nleak:_dlerror_run\n" << moreSuppressions;
    return {};
}

std::string InstalledServer::Launch(const std::vector<std::string>& moreEnvironment)
{
    std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
    env.insert(env.end(), moreEnvironment.begin(), moreEnvironment.end());
    // An unset option is passed as an empty value, since a null getenv result must not be added to
    // a string.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        env.push_back(std::string(name) + "=" + (::getenv(name) ? ::getenv(name) : ""));
    m_pid = kvntest::StartProgram(m_base / "bin" / "kvserver", m_base / "bin", env, m_base / "stdout", true);
    if (m_pid <= 0) {
        m_pid = 0;
        return "kvserver did not start";
    }
    return {};
}

std::string InstalledServer::WaitStarted(const std::string& line, std::chrono::seconds limit) const
{
    if (!WaitForLog(line, limit))
        return "the server did not start (no \"" + line + "\"):" + Tail();
    return {};
}

int InstalledServer::Stop()
{
    if (m_pid <= 0)
        return m_status;
    // StopProgram reports through m_pid as well: a pid still set afterwards is taken to mean that
    // the server outlasted the 60 seconds, so it is killed and the status becomes -1.
    m_status = kvntest::StopProgram(m_pid, std::chrono::seconds(60));
    if (m_pid > 0) {
        kvntest::KillProgram(m_pid);
        m_status = -1;
    }
    return m_status;
}

void InstalledServer::Kill()
{
    kvntest::KillProgram(m_pid);
}

std::string InstalledServer::Log(const std::string& name) const
{
    return kvntest::ReadWholeFile(m_base / "logs" / name);
}

std::string InstalledServer::Tail(size_t bytes) const
{
    const auto end = [bytes](const std::string& text) {
        std::string tail = text.size() > bytes ? text.substr(text.size() - bytes) : text;
        for (char& c : tail)
            if ((c < 0x20 && c != '\n') || c == 0x7F)
                c = '.';
        return tail;
    };
    // The program's own output holds what the log cannot: a sanitizer's
    // report, a message written before the log was open.
    return "\n--- the server log's end (" + m_base.string() + ") ---\n" + end(Log()) +
           "\n--- the server's output ---\n" + end(kvntest::ReadWholeFile(m_base / "stdout"));
}

bool InstalledServer::WaitForLog(const std::string& text, std::chrono::milliseconds limit,
                                 const std::string& name) const
{
    return Eventually([&] { return Log(name).find(text) != std::string::npos; }, limit);
}

size_t InstalledServer::CountInLog(const std::string& text, const std::string& name) const
{
    const std::string log = Log(name);
    size_t count = 0;
    // The search resumes after the whole match, so overlapping hits are not counted: "aa" occurs
    // twice in "aaaa". The text must not be empty, because the position advances by its length.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

bool InstalledServer::WaitForCount(const std::string& text, size_t before, std::chrono::milliseconds limit) const
{
    return Eventually([&] { return CountInLog(text) > before; }, limit);
}

// ---------------------------------------------------------------------------
// telnetd

Telnetd::Telnetd(const fs::path& folder, int port) : m_port(port > 0 ? port : kvntest::FreePort())
{
    // The shell runs unprivileged: a login-free root shell on a loopback
    // port would be open to every local process for the test's life.
    const fs::path wrapper = folder / "telnetd-shell";
    {
        // The inner scope flushes and closes the script before anything runs it; Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream script(wrapper);
        script << "#!/bin/sh\n";
        if (::geteuid() == 0)
            script << "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh\n";
        else
            script << "exec /bin/sh\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const std::string listen = "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string exec = "EXEC:'/usr/sbin/telnetd -h --exec-login=" + wrapper.string() + "',nofork";
    // A failed fork leaves m_pid at -1, which makes WaitListening fail at once and the destructor
    // do nothing.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0); // socat, telnetd and the shells end together
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::chdir("/") != 0)
            ::_exit(126);
        ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Telnetd::~Telnetd()
{
    // A negative pid addresses the whole group. The second SIGTERM reaches a child that has not
    // yet made its group, waitpid reaps it, and the last SIGKILL ends group members that outlived
    // SIGTERM.
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::kill(-m_pid, SIGKILL);
    }
}

bool Telnetd::WaitListening(std::chrono::milliseconds limit) const
{
    return m_pid > 0 && Eventually([&] { return kvntest::Listening(m_port); }, limit);
}

} // namespace acceptance
