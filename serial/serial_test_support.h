#pragma once
// Helpers of the serial line tests: a socat pseudo-terminal pair (two linked
// lines; what one side writes the other reads), started and stopped by the
// test, and the far side opened raw by the test itself.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

class CLogFile;
class CKvnProfile;

namespace kvn_test {

// Points the loaded serial library (libkvserial.so in folder) at a log and a
// profile, as binding it does once per process: each test of a program that
// runs several in one process gives the library its own capture. Loads the
// library when it is not loaded yet (it then stays loaded).
inline bool PointSerialLibrary(const std::string& folder, CLogFile* log, const CKvnProfile* profile)
{
    void* library = ::dlopen((folder + "/libkvserial.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    auto setLog = reinterpret_cast<int (*)(CLogFile*)>(::dlsym(library, "SerialSetLog"));
    auto setProfile = reinterpret_cast<int (*)(const CKvnProfile*)>(::dlsym(library, "SerialSetProfile"));
    if (setLog)
        setLog(log);
    if (setProfile)
        setProfile(profile);
    return setLog && setProfile;
}

class SocatPtyPair {
public:
    SocatPtyPair()
    {
        char tmpl[] = "/tmp/kvn_serial_XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        m_dir = dir ? dir : "/tmp";
        m_a = m_dir + "/ptyA";
        m_b = m_dir + "/ptyB";
        const std::string a = "pty,raw,echo=0,link=" + m_a;
        const std::string b = "pty,raw,echo=0,link=" + m_b;
        m_pid = ::fork();
        if (m_pid == 0) {
            // socat ends with the test, and never holds the test's output.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st{};
        while (std::chrono::steady_clock::now() < deadline &&
               (::stat(m_a.c_str(), &st) != 0 || ::stat(m_b.c_str(), &st) != 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SocatPtyPair()
    {
        CloseFar();
        Stop();
        ::unlink(m_a.c_str());
        ::unlink(m_b.c_str());
        ::rmdir(m_dir.c_str());
    }
    SocatPtyPair(const SocatPtyPair&) = delete;
    SocatPtyPair& operator=(const SocatPtyPair&) = delete;

    bool Ready() const
    {
        struct stat st{};
        return m_pid > 0 && ::stat(m_a.c_str(), &st) == 0 && ::stat(m_b.c_str(), &st) == 0;
    }
    // The line the code under test opens, and the far side's.
    const std::string& Near() const { return m_a; }
    const std::string& FarPath() const { return m_b; }

    // Opens the far side raw; its descriptor, -1 on failure.
    int OpenFar()
    {
        if (m_far >= 0)
            return m_far;
        m_far = ::open(m_b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_far >= 0) {
            termios tio{};
            ::tcgetattr(m_far, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(m_far, TCSANOW, &tio);
        }
        return m_far;
    }
    void CloseFar()
    {
        if (m_far >= 0)
            ::close(m_far);
        m_far = -1;
    }
    bool WriteFar(const std::string& bytes)
    {
        if (OpenFar() < 0)
            return false;
        return ::write(m_far, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads the far side until count bytes came or the time ran out.
    std::string ReadFar(size_t count, int timeoutMs = 10000)
    {
        std::string got;
        if (OpenFar() < 0)
            return got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{m_far, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[256];
            const ssize_t n = ::read(m_far, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // Ends socat: the near line then reads as hung up.
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

private:
    std::string m_dir;
    std::string m_a;
    std::string m_b;
    pid_t m_pid = -1;
    int m_far = -1;
};

} // namespace kvn_test
