/*
 * Keeps each service as values in a key store plus a folder with a state file, a lock and a
 * control endpoint, and covers both sides of its life. StartService launches the program detached
 * and waits until its dispatcher holds the lock and has written its pid. In the service,
 * StartServiceCtrlDispatcher keeps that lock for its whole run, runs the service's main function
 * on a thread and answers the connections ControlService makes. The lock decides whether a service
 * is running; the state file adds the detail. Handlers and status reports reach the running
 * dispatcher through g_dispatcher.
 */
#include "platform/service_manager.h"
#include "platform/durable_file.h"

#include "platform/local_pipe.h"
#include "platform/signal_pipe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvn::scm {
namespace {

// A reply is an error word and seven status words, 32 bytes. ServeControl writes them and
// ControlService reads them at fixed offsets, so both must change together.
constexpr size_t kReplySize = 4 + 7 * 4;

// The owner of the machine root folder is the account that services run as. If the folder cannot
// be examined, the caller's own effective user stands in.
uint32_t StoreOwner(const KeyStore& store)
{
    struct stat st;
    if (::stat(store.RootFolder(KeyRoot::Machine).c_str(), &st) != 0)
        return static_cast<uint32_t>(::geteuid());
    return static_cast<uint32_t>(st.st_uid);
}

bool IsRootOrOwner(const KeyStore& store, uint32_t uid)
{
    return uid == 0 || uid == StoreOwner(store);
}

// The name becomes both one folder name and one key segment, so neither kind of separator may
// appear, nor the two names that would step to another folder.
bool ValidName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name != "." && name != "..";
}

std::string StatePath(const std::string& folder) { return folder + "/state"; }
std::string LockPath(const std::string& folder) { return folder + "/lock"; }
std::string ControlPath(const std::string& folder) { return folder + "/control"; }

// The state file: "state accepted win32 service checkpoint hint pid".
bool ReadState(const std::string& folder, Status& status, long& pid)
{
    // A missing or cut-off file makes an extraction fail and the result false. Status may then be
    // partly filled, so callers use it only on true.
    std::ifstream in(StatePath(folder));
    pid = 0;
    return static_cast<bool>(in >> status.currentState >> status.controlsAccepted >> status.win32ExitCode
                             >> status.serviceExitCode >> status.checkPoint >> status.waitHint >> pid);
}

bool WriteState(const std::string& folder, const Status& status, long pid)
{
    // The service type is not written, which is why QueryServiceStatus fills it in after reading.
    // The file is readable by all users, as Known relies on it for callers who cannot enter the
    // key store.
    std::ostringstream line;
    line << status.currentState << ' ' << status.controlsAccepted << ' ' << status.win32ExitCode << ' '
         << status.serviceExitCode << ' ' << status.checkPoint << ' ' << status.waitHint << ' ' << pid << '\n';
    const std::string text = line.str();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return ReplaceFileDurably(StatePath(folder), std::span<const uint8_t>(bytes, text.size()), 0644) == 0;
}

// True while some process holds the service's lock.
bool LockHeld(const std::string& folder)
{
    const int fd = ::open(LockPath(folder).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The probe asks for a shared lock, so two probes at once do not take each other for a running
    // service; only the dispatcher's exclusive lock makes it fail with EWOULDBLOCK. A lock file
    // that cannot be opened counts as not held.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Lowest byte first whatever the machine's own order: 0x00000102 goes out as 02 01 00 00.
void PutWord(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetWord(const uint8_t* p)
{
    // The top byte is widened before the shift because a value of 128 or more, shifted by 24, does
    // not fit an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Moves exactly count bytes within ms; false on a close, error or time-out.
bool ReceiveAll(LocalPipe& pipe, uint8_t* buffer, size_t count, int ms)
{
    size_t got = 0;
    while (got < count) {
        pollfd p{pipe.Fd(), POLLIN, 0};
        // The time allowed starts again for each piece, so it bounds a silence and not the whole
        // transfer. An interrupted poll counts as a failure too.
        if (::poll(&p, 1, ms) != 1)
            return false;
        const IoResult r = pipe.Receive(buffer + got, count - got);
        if (r.bytes == 0)
            return false;
        got += r.bytes;
    }
    return true;
}

// One Send may take only part of the data, so this goes on from where it stopped; a Send that
// moves nothing ends it with false.
bool SendAll(LocalPipe& pipe, const uint8_t* buffer, size_t count)
{
    size_t sent = 0;
    while (sent < count) {
        const IoResult r = pipe.Send(buffer + sent, count - sent);
        if (r.bytes == 0)
            return false;
        sent += r.bytes;
    }
    return true;
}

// The dispatcher of this process, while it runs.
struct Dispatcher {
    ServiceStatusHandle handle = 0;
    std::string name;
    std::string folder;
    // Guards status and handler, which the service's threads change while the dispatcher reads
    // them. The name and folder are set before g_dispatcher points here and stay as they are.
    std::mutex lock;
    Status status;
    std::function<void(uint32_t)> handler;
};
// Guards g_dispatcher and g_lastHandle. Where both locks are needed, this one is taken before the
// dispatcher's own; the reverse order could deadlock.
std::mutex g_dispatcherLock;
Dispatcher* g_dispatcher = nullptr;
// Each dispatcher run of the process gets a handle of its own, so a handle
// kept past its run reports nothing.
ServiceStatusHandle g_lastHandle = 0;

// Whether the service's status lets the control through.
// One control connection: code in, error and status out.
void ServeControl(Dispatcher& d, LocalPipe& connection)
{
    uint8_t code[4];
    // The dispatcher's loop serves one connection at a time, so the limit keeps a silent caller
    // from holding up the others for good.
    if (!ReceiveAll(connection, code, sizeof code, 5000))
        return;
    const uint32_t control = GetWord(code);
    Status status;
    {
        std::lock_guard<std::mutex> g(d.lock);
        status = d.status;
    }
    uint32_t error = ControlAccepted(status, control);
    if (error == ERROR_OK) {
        std::function<void(uint32_t)> handler;
        {
            std::lock_guard<std::mutex> g(d.lock);
            // The handler is copied and called with the lock released: it may well call
            // SetServiceStatus, which takes the same lock, and std::mutex cannot be taken twice by
            // one thread.
            handler = d.handler;
        }
        if (handler)
            handler(control);
        std::lock_guard<std::mutex> g(d.lock);
        // The handler may have reported a new state, so the reply carries the status as it is
        // after the call. A refused control is answered with the earlier snapshot.
        status = d.status;
    }
    uint8_t reply[kReplySize];
    PutWord(reply, error);
    const uint32_t words[7] = {status.serviceType, status.currentState, status.controlsAccepted, status.win32ExitCode,
                               status.serviceExitCode, status.checkPoint, status.waitHint};
    // Word i lands at offset 4 + 4 * i: currentState, i = 1, goes to offset 8, where
    // ControlService looks for it.
    for (int i = 0; i < 7; ++i)
        PutWord(reply + 4 + 4 * i, words[i]);
    SendAll(connection, reply, sizeof reply);
}

} // namespace

// ServeControl asks this before it calls the handler. A stopped service refuses every control,
// even an interrogation, which in other states needs no accept bit.
uint32_t ControlAccepted(const Status& status, uint32_t control)
{
    if (status.currentState == SERVICE_STOPPED)
        return ERROR_NOT_ACTIVE;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return (status.controlsAccepted & SERVICE_ACCEPT_STOP) ? ERROR_OK : ERROR_CONTROL_NOT_ACCEPTED;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return (status.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? ERROR_OK : ERROR_CONTROL_NOT_ACCEPTED;
    case SERVICE_CONTROL_INTERROGATE:
        return ERROR_OK;
    case SERVICE_CONTROL_SHUTDOWN:
        return (status.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? ERROR_OK : ERROR_CONTROL_NOT_ACCEPTED;
    default:
        // Codes 128 to 255 are the service's own and pass without an accept bit: 200 goes through,
        // 127 and 256 do not.
        return control >= 128 && control <= 255 ? ERROR_OK : ERROR_CONTROL_NOT_ACCEPTED;
    }
}

const char* StateName(uint32_t state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "";
    }
}

std::unique_ptr<ServiceManager> ServiceManager::Open(bool fullAccess, uint32_t& error)
{
    return Open(KeyStore::Instance(), fullAccess, error);
}

std::unique_ptr<ServiceManager> ServiceManager::Open(KeyStore& store, bool fullAccess, uint32_t& error)
{
    // Full access is for root and the store's owner; anyone may open a manager without it, and
    // OpenService then weighs each access asked for.
    if (fullAccess && !IsRootOrOwner(store, static_cast<uint32_t>(::geteuid()))) {
        error = ERROR_ACCESS_DENIED_SCM;
        return nullptr;
    }
    error = ERROR_OK;
    return std::make_unique<ServiceManager>(store, fullAccess);
}

ServiceManager::ServiceManager(KeyStore& store, bool fullAccess)
    : m_store(store)
    , m_bFull(fullAccess)
{
}

// A handle of the real layer: each call goes to its manager by name.
class ServiceManager::Handle final : public ServiceHandle {
public:
    Handle(ServiceManager& manager, std::string name, uint32_t access)
        : ServiceHandle(std::move(name), access)
        , m_manager(manager)
    {
    }

private:
    uint32_t DoQueryStatus(Status& status) const override { return m_manager.QueryServiceStatus(Name(), status); }
    uint32_t DoQueryConfig(Config& config) const override { return m_manager.QueryServiceConfig(Name(), config); }
    uint32_t DoChangeConfig(uint32_t startType) override { return m_manager.ChangeServiceConfig(Name(), startType); }
    uint32_t DoStart() override { return m_manager.StartService(Name()); }
    uint32_t DoControl(uint32_t control, Status& status) override
    {
        return m_manager.ControlService(Name(), control, status);
    }
    uint32_t DoDelete() override { return m_manager.DeleteService(Name()); }

    // The manager is only referred to, so it must outlive the handles it gives out.
    ServiceManager& m_manager;
};

std::unique_ptr<ServiceHandle> ServiceManager::OpenService(const std::string& name, uint32_t access, uint32_t& error)
{
    // Existence is checked before access, so an unknown name is reported as such even to a caller
    // without rights.
    if (!Known(name)) {
        error = ERROR_NO_SUCH_SERVICE;
        return nullptr;
    }
    if (!AccessGranted(m_bFull, access)) {
        error = ERROR_ACCESS_DENIED_SCM;
        return nullptr;
    }
    error = ERROR_OK;
    return std::make_unique<Handle>(*this, name, access);
}

std::string ServiceManager::AccountName() const
{
    const uint32_t owner = StoreOwner(m_store);
    const passwd* pw = ::getpwuid(owner);
    // An owner without a password entry is shown by number.
    return pw ? pw->pw_name : std::to_string(owner);
}

std::string ServiceManager::ServiceKey(const std::string& name)
{
    return std::string(kServicesKey) + "\\" + name;
}

std::string ServiceManager::StateFolder(const std::string& name) const
{
    // The services folder lies beside the store's root, not in it. A root of /srv/keys/ keeps its
    // closing slash through normalizing and has no file name, so one step up gives /srv/keys; its
    // parent then leads to /srv/services/name. Without that step the folder would end up inside
    // the store.
    fs::path root = fs::path(m_store.RootFolder(KeyRoot::Machine)).lexically_normal();
    if (!root.has_filename())
        root = root.parent_path();
    return (root.parent_path() / "services" / name).string();
}

bool ServiceManager::Exists(const std::string& name) const
{
    if (!ValidName(name))
        return false;
    std::string image;
    struct stat st;
    // A service needs both its ImagePath value and its state folder. DeleteService relies on this:
    // it removes values and not the key, and the key left behind no longer counts.
    return m_store.GetString(KeyRoot::Machine, ServiceKey(name), "ImagePath", image)
        && ::stat(StateFolder(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ServiceManager::EnumServices() const
{
    std::vector<std::string> keys, names;
    m_store.EnumSubKeys(KeyRoot::Machine, kServicesKey, keys);
    for (const std::string& name : keys) {
        if (Exists(name))
            names.push_back(name);
    }
    return names;
}

uint32_t ServiceManager::CreateService(const std::string& name, const Config& config)
{
    if (!m_bFull)
        return ERROR_ACCESS_DENIED_SCM;
    if (!ValidName(name))
        return ERROR_NO_SUCH_SERVICE;
    if (Exists(name))
        return ERROR_SERVICE_EXISTS;
    // Services run as the store's owner, never as an account the key names.
    const std::string account = ServiceAccountName(config.objectName, AccountName());
    // An empty result means the requested account was refused. The check comes before the first
    // write, so nothing is left in the store.
    if (account.empty())
        return ERROR_INVALID_SERVICE_ACCOUNT;
    const std::string key = ServiceKey(name);
    // The chain stops at the first value that cannot be set, and no folder is made then.
    const bool ok = m_store.SetString(KeyRoot::Machine, key, "ImagePath", config.imagePath)
        && m_store.SetDword(KeyRoot::Machine, key, "Start", config.startType)
        && m_store.SetDword(KeyRoot::Machine, key, "Type", config.serviceType)
        && m_store.SetDword(KeyRoot::Machine, key, "ErrorControl", config.errorControl)
        && m_store.SetString(KeyRoot::Machine, key, "DisplayName", config.displayName)
        && m_store.SetString(KeyRoot::Machine, key, "ObjectName", account);
    if (!ok)
        return ERROR_ACCESS_DENIED_SCM;
    std::error_code ec;
    const std::string folder = StateFolder(name);
    fs::create_directories(folder, ec);
    if (ec)
        return ERROR_ACCESS_DENIED_SCM;
    ::chmod(folder.c_str(), 0755);
    ::chmod(fs::path(folder).parent_path().c_str(), 0755);
    // A first state file with pid 0 lets status queries and Known find the service before it has
    // ever run.
    Status stopped;
    WriteState(folder, stopped, 0);
    // The lock file is made now so that the change of owner below covers it. The mode given to
    // open is narrowed by the umask, so fchmod sets it exactly.
    const int fd = ::open(LockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        ::close(fd);
    }
    // Made by root for a service that runs as the store's owner: the
    // owner's, so the service can rewrite its state and hold its lock.
    const uint32_t owner = StoreOwner(m_store);
    // Only root can give files away, and there is nothing to give when root owns the store.
    if (::geteuid() == 0 && owner != 0) {
        const passwd* pw = ::getpwuid(owner);
        // Without a password entry the owner's number serves as the group as well.
        const gid_t group = pw ? pw->pw_gid : static_cast<gid_t>(owner);
        for (const std::string& path : {fs::path(folder).parent_path().string(), folder, StatePath(folder), LockPath(folder)})
            (void)!::chown(path.c_str(), owner, group);
    }
    return ERROR_OK;
}

uint32_t ServiceManager::DeleteService(const std::string& name)
{
    if (!Exists(name))
        return ERROR_NO_SUCH_SERVICE;
    const std::string folder = StateFolder(name);
    // A running service is refused, since its dispatcher still uses the folder.
    if (LockHeld(folder))
        return ERROR_ALREADY_RUNNING;
    const std::string key = ServiceKey(name);
    // Environment is not written by CreateService but is read by StartService, so it is cleared
    // here too; otherwise a later service of the same name would inherit it.
    for (const char* value : {"ImagePath", "Start", "Type", "ErrorControl", "DisplayName", "ObjectName", "Environment"})
        m_store.DeleteValue(KeyRoot::Machine, key, value);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ERROR_OK;
}

bool ServiceManager::Known(const std::string& name) const
{
    if (Exists(name))
        return true;
    // The key store is its owner's alone: another user knows a service by
    // its world-readable state folder.
    const std::string services = m_store.RootFolder(KeyRoot::Machine) + "/SYSTEM/CurrentControlSet/Services";
    // Only a refused permission counts as hidden. If the Services folder is simply absent, access
    // reports another error and the service stays unknown.
    const bool storeHidden = ::access(services.c_str(), X_OK) != 0 && errno == EACCES;
    struct stat st;
    return storeHidden && ValidName(name) && ::stat(StatePath(StateFolder(name)).c_str(), &st) == 0;
}

uint32_t ServiceManager::QueryServiceStatus(const std::string& name, Status& status) const
{
    if (!Known(name))
        return ERROR_NO_SUCH_SERVICE;
    const std::string folder = StateFolder(name);
    Status read;
    long pid = 0;
    const bool known = ReadState(folder, read, pid);
    // The caller's status is reset first, so nothing from an earlier call survives. The two exit
    // codes are kept even for a stopped service, so the way its last run ended can still be read.
    status = Status{};
    if (known) {
        status.win32ExitCode = read.win32ExitCode;
        status.serviceExitCode = read.serviceExitCode;
    }
    // A free lock is a stopped service, whatever the file last said.
    if (known && LockHeld(folder)) {
        status = read;
        status.serviceType = 0x10;
    }
    return ERROR_OK;
}

uint32_t ServiceManager::QueryServiceConfig(const std::string& name, Config& config) const
{
    // This needs the key itself, so Exists is asked and not Known: a caller who sees only the
    // state folder gets no configuration.
    if (!Exists(name))
        return ERROR_NO_SUCH_SERVICE;
    const std::string key = ServiceKey(name);
    config = Config{};
    m_store.GetString(KeyRoot::Machine, key, "ImagePath", config.imagePath);
    m_store.GetDword(KeyRoot::Machine, key, "Start", config.startType);
    m_store.GetDword(KeyRoot::Machine, key, "Type", config.serviceType);
    m_store.GetDword(KeyRoot::Machine, key, "ErrorControl", config.errorControl);
    m_store.GetString(KeyRoot::Machine, key, "DisplayName", config.displayName);
    m_store.GetString(KeyRoot::Machine, key, "ObjectName", config.objectName);
    return ERROR_OK;
}

uint32_t ServiceManager::ChangeServiceConfig(const std::string& name, uint32_t startType)
{
    if (!Exists(name))
        return ERROR_NO_SUCH_SERVICE;
    // The range test relies on the start types being numbered in order from SERVICE_AUTO_START to
    // SERVICE_DISABLED.
    if (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED)
        return ERROR_CONTROL_NOT_ACCEPTED;
    // Only the stored value changes. StartService reads it anew on each call, and a service
    // already running is not touched.
    return m_store.SetDword(KeyRoot::Machine, ServiceKey(name), "Start", startType) ? ERROR_OK
                                                                                     : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceManager::StartService(const std::string& name)
{
    Config config;
    // The cheap refusals come first: unknown, disabled, already running, then no executable image.
    // Past them the program is launched through two forks, and this call waits for its dispatcher
    // to report.
    if (const uint32_t error = QueryServiceConfig(name, config); error != ERROR_OK)
        return error;
    if (config.startType == SERVICE_DISABLED)
        return ERROR_SERVICE_DISABLED;
    const std::string folder = StateFolder(name);
    if (LockHeld(folder))
        return ERROR_ALREADY_RUNNING;
    if (::access(config.imagePath.c_str(), X_OK) != 0)
        return ERROR_IMAGE_NOT_FOUND;

    // Everything the child needs is made before the fork.
    const uint32_t owner = StoreOwner(m_store);
    const passwd* pw = ::getpwuid(owner);
    const std::string user = pw ? pw->pw_name : std::to_string(owner);
    const std::string home = pw ? pw->pw_dir : "/";
    const gid_t group = pw ? pw->pw_gid : static_cast<gid_t>(owner);
    // The environment is built from nothing, so no variable of the caller's reaches the service
    // except through the store.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "USER=" + user, "LANG=C.UTF-8"};
    std::string extra;
    if (m_store.GetString(KeyRoot::Machine, ServiceKey(name), "Environment", extra)) {
        std::istringstream lines(extra);
        for (std::string line; std::getline(lines, line);) {
            // Lines may end in CR LF; getline takes off only the LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Keeps lines with a name before the equals sign: A=1 stays, while =1 and plain text
            // are dropped. The search also proves the line is not empty before front() is used.
            if (line.find('=') != std::string::npos && line.front() != '=')
                env.push_back(line);
        }
    }
    // StartServiceCtrlDispatcher looks for these two variables and refuses to run without them,
    // which is how a program knows it was started from here.
    env.push_back(std::string(KeyStore::kMachineRootVariable) + "=" + m_store.RootFolder(KeyRoot::Machine));
    env.push_back(std::string(kServiceNameVariable) + "=" + name);
    // These pointers lead into the strings of env, so env must not change after this point.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string image = config.imagePath;
    char* argv[] = {image.data(), nullptr};
    // Only root can change user. Any other caller starts the service under its own account.
    const bool switchUser = ::geteuid() == 0 && owner != 0;

    // The pipe brings the service's pid back, which only the middle process learns from its fork.
    // Close-on-exec keeps both ends out of the service program.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return ERROR_ACCESS_DENIED_SCM;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return ERROR_ACCESS_DENIED_SCM;
    }
    if (child == 0) {
        // Detached: a session of its own, and the grandchild is nobody's
        // child here once this one ends.
        ::setsid();
        const pid_t service = ::fork();
        if (service != 0) {
            const int32_t pid = service;
            (void)!::write(report[1], &pid, sizeof pid);
            ::_exit(0);
        }
        // The service keeps no working folder of the caller's in use, which could otherwise block
        // an unmount.
        if (::chdir("/") != 0)
            ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing of the caller's stays open in the service.
        ::close_range(3, ~0u, 0);
        // The user changes last: once setuid has given up root, the group calls would be refused.
        // Any failure ends the child, so the program is not run with rights it should have lost.
        if (switchUser && (::setgid(group) != 0 || ::initgroups(user.c_str(), group) != 0 || ::setuid(owner) != 0))
            ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(report[1]);
    int32_t servicePid = 0;
    // The write end was closed above, so a middle process that ends without writing shows up as a
    // short read and not as an endless wait. It exits right after the write, so the waitpid that
    // follows is brief.
    const bool told = ::read(report[0], &servicePid, sizeof servicePid) == sizeof servicePid;
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (!told)
        return ERROR_REQUEST_TIMEOUT;

    // The dispatcher reports by taking the lock and writing its pid.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nStartTimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        Status status;
        long pid = 0;
        // Each test covers for the others: the file may be left from an earlier run, and a held
        // lock does not say whose it is. SERVICE_START_PENDING is enough here; the call does not
        // wait for SERVICE_RUNNING.
        if (ReadState(folder, status, pid) && pid == servicePid && LockHeld(folder))
            return ERROR_OK;
        if (::kill(servicePid, 0) != 0)
            break; // ended before it reported
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(servicePid, SIGKILL);
    return ERROR_REQUEST_TIMEOUT;
}

uint32_t ServiceManager::ControlService(const std::string& name, uint32_t control, Status& status)
{
    if (!Exists(name))
        return ERROR_NO_SUCH_SERVICE;
    const std::string folder = StateFolder(name);
    // Without a holder of the lock nobody answers on the endpoint. The caller still gets the last
    // exit codes through QueryServiceStatus.
    if (!LockHeld(folder)) {
        QueryServiceStatus(name, status);
        return ERROR_NOT_ACTIVE;
    }
    LocalPipe pipe;
    if (pipe.Connect(ControlPath(folder)) != 0)
        return ERROR_NOT_ACTIVE;
    // The answering process is checked as well: the control is sent only if root or the store's
    // owner is at the other end. The dispatcher checks its callers in the same way.
    const auto peer = pipe.PeerUid();
    if (!peer || !IsRootOrOwner(m_store, *peer))
        return ERROR_ACCESS_DENIED_SCM;
    uint8_t code[4];
    PutWord(code, control);
    uint8_t reply[kReplySize];
    if (!SendAll(pipe, code, sizeof code)
        || !ReceiveAll(pipe, reply, sizeof reply, static_cast<int>(m_nControlTimeoutMs)))
        return ERROR_REQUEST_TIMEOUT;
    // The offsets follow the order of ServeControl's words, after the error at offset 0.
    status.serviceType = GetWord(reply + 4);
    status.currentState = GetWord(reply + 8);
    status.controlsAccepted = GetWord(reply + 12);
    status.win32ExitCode = GetWord(reply + 16);
    status.serviceExitCode = GetWord(reply + 20);
    status.checkPoint = GetWord(reply + 24);
    status.waitHint = GetWord(reply + 28);
    // This is the service's own verdict, so status is filled in even when the control was refused.
    return GetWord(reply);
}

uint32_t StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain)
{
    const char* service = std::getenv(kServiceNameVariable);
    const char* keys = std::getenv(KeyStore::kMachineRootVariable);
    // The name must match the one StartService put in the environment; a program run by hand
    // normally stops here.
    if (!service || name != service || !keys || !*keys)
        return ERROR_NOT_STARTED_BY_LAYER;
    KeyStore& store = KeyStore::Instance();
    ServiceManager manager(store, false);
    if (!manager.Exists(name))
        return ERROR_NOT_STARTED_BY_LAYER;
    Dispatcher d;
    d.name = name;
    d.folder = manager.StateFolder(name);
    // The descriptor stays open until the end of the run. The system drops the lock when the
    // process dies, so even a crash leaves the service seen as stopped. Close-on-exec keeps
    // programs the service runs from holding on to it.
    const int lockFd = ::open(LockPath(d.folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0)
        return ERROR_ACCESS_DENIED_SCM;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        return ERROR_ALREADY_RUNNING;
    }
    // Written only after the lock is held: this pid together with the lock is what StartService
    // waits for.
    d.status.currentState = SERVICE_START_PENDING;
    WriteState(d.folder, d.status, ::getpid());
    LocalPipe control;
    if (const int err = control.Listen(ControlPath(d.folder)); err != 0) {
        d.status.currentState = SERVICE_STOPPED;
        WriteState(d.folder, d.status, ::getpid());
        ::close(lockFd);
        return ERROR_ACCESS_DENIED_SCM;
    }
    {
        std::lock_guard<std::mutex> g(g_dispatcherLock);
        // 0 is what RegisterServiceCtrlHandler returns on failure, so a counter that wraps to 0
        // steps on to 1.
        d.handle = ++g_lastHandle == 0 ? ++g_lastHandle : g_lastHandle;
        g_dispatcher = &d;
    }
    // The system's shut-down reaches the service as control 5.
    const bool signals = SignalPipe::Install({SIGTERM});
    std::atomic<bool> done{false};
    // The service's main function has its own thread so that this one can answer controls while it
    // runs.
    std::thread mainThread([&] {
        serviceMain();
        done = true;
    });
    // The loop ends when serviceMain returns; reporting SERVICE_STOPPED does not end it.
    while (!done.load()) {
        // A descriptor of -1 is skipped by poll, so the loop also works when the signal pipe could
        // not be installed.
        pollfd p[2] = {{control.Fd(), POLLIN, 0}, {signals ? SignalPipe::ReadFd() : -1, POLLIN, 0}};
        // The 50 ms limit is what lets the loop notice done, as nothing wakes it when serviceMain
        // returns.
        if (::poll(p, 2, 50) < 1)
            continue;
        if (p[1].revents & POLLIN) {
            bool shutdown = false;
            // Takes everything waiting, so several SIGTERMs at once make a single shutdown call.
            for (int sig = SignalPipe::Take(); sig != 0; sig = SignalPipe::Take())
                shutdown = shutdown || sig == SIGTERM;
            std::function<void(uint32_t)> handler;
            {
                std::lock_guard<std::mutex> g(d.lock);
                // Copied out for the same reason as in ServeControl: the handler must run without
                // the lock.
                handler = d.handler;
            }
            if (shutdown && handler)
                handler(SERVICE_CONTROL_SHUTDOWN);
        }
        if (!(p[0].revents & POLLIN))
            continue;
        std::unique_ptr<LocalPipe> connection;
        uint32_t uid = 0;
        if (const int err = control.Accept(&connection, &uid); err != 0) {
            // Out of descriptors or memory: the caller stays queued; wait
            // for the shortage to pass rather than spin on it.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Besides root and the store's owner, the account the service itself runs under may send
        // controls.
        if (!IsRootOrOwner(store, uid) && uid != static_cast<uint32_t>(::geteuid()))
            continue; // refused: the connection closes
        ServeControl(d, *connection);
    }
    // The thread uses this function's locals by reference, so it has to end before they go.
    mainThread.join();
    if (signals)
        SignalPipe::Uninstall();
    control.Close();
    {
        std::lock_guard<std::mutex> g(g_dispatcherLock);
        // g_dispatcher points at a local of this function. Clearing it under the lock makes later
        // calls from threads the service left behind return 0 or false instead of reaching a dead
        // object.
        g_dispatcher = nullptr;
    }
    // With g_dispatcher cleared nobody else can change the status, so it is read without its lock.
    // A service that returned without reporting its stop has it recorded here, its exit codes
    // kept, before the lock is let go.
    if (d.status.currentState != SERVICE_STOPPED) {
        d.status.currentState = SERVICE_STOPPED;
        WriteState(d.folder, d.status, ::getpid());
    }
    ::close(lockFd);
    return ERROR_OK;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name, std::function<void(uint32_t control)> handler)
{
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    // Works only while the dispatcher runs under this very name, so the service calls it from its
    // main function. A second call replaces the handler.
    if (!g_dispatcher || g_dispatcher->name != name)
        return 0;
    std::lock_guard<std::mutex> s(g_dispatcher->lock);
    g_dispatcher->handler = std::move(handler);
    return g_dispatcher->handle;
}

bool SetServiceStatus(ServiceStatusHandle handle, const Status& status)
{
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    // A handle from an earlier run no longer matches and is refused.
    if (!g_dispatcher || handle == 0 || g_dispatcher->handle != handle)
        return false;
    std::lock_guard<std::mutex> s(g_dispatcher->lock);
    g_dispatcher->status = status;
    // Written with both locks held, so two reports at once reach the file in the order they reach
    // memory. If the write fails the result is false, but controls are already judged by the new
    // status.
    return WriteState(g_dispatcher->folder, status, ::getpid());
}

} // namespace kvn::scm
