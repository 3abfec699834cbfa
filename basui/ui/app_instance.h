#pragma once
// What the programs with a window share at start: whether they need Qt's
// offscreen platform, the product-version rule of the version block, and one
// running program per name: a lock file and, held only by the lock's owner,
// an activation socket through which a second start brings the first
// program's window forward.
#include "platform/single_instance.h"

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace kvn {

// True without a display (X11 or Wayland) and always for a service.
bool NeedsOffscreenPlatform(bool serviceMode);

// Gives Qt a runtime folder of the user's own before the application object
// is made, so that no start warns of a missing XDG_RUNTIME_DIR: when the
// variable names no folder, it is set to the folder RuntimeDirectory makes
// (mode 0700). Nothing else of the environment changes. The folder, or an
// empty text when none could be made.
std::string EnsureRuntimeFolder();

// Four comma-separated decimal numbers a, b, c, d (blanks allowed after
// each) give ((a * 10000 + b * 100 + c) * 1000 + d); false otherwise.
bool ParseProductVersionText(const std::string& text, int& version);

// The program's version block: file version, product version text and
// copyright; false when a value is missing.
struct AppVersionInfo {
    int fileVersion = 0;
    std::string productVersion;
    std::string legalCopyright;
};
bool ReadAppVersionInfo(AppVersionInfo& info);

// Waits, at the end of a program with a window, until Qt's shared worker
// threads (to which painting hands large areas) have ended: not only their
// work but their threads, whose last clean-up would otherwise race the
// program's exit and leave Qt's data for the thread behind.
void EndQtWorkerThreads();

// The name Qt gives each thread of its pools.
inline constexpr const char* kQtPooledThreadName = "Thread (pooled)";

// Asks the program listening on an activation socket to bring its window
// forward; false when nobody answered.
bool ActivateInstanceAt(const std::string& socketPath);

class AppInstance {
public:
    AppInstance();
    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    enum class Start { First, Second, Failed };
    // Takes the lock of name in folder (made when missing).
    Start Acquire(const std::string& folder, const std::string& name, int& error);
    // The lock's owner only: replaces a dead owner's socket file and
    // listens; onActivate runs on the GUI thread for each request.
    bool Listen(std::function<void()> onActivate, std::string& error);
    // Asks the owner to bring its window forward; false when nobody answered.
    bool ActivateOther() const;

    const std::string& SocketPath() const { return m_files.socket; }
    bool Held() const { return m_lock.held(); }

private:
    SingleInstanceFiles m_files;
    SingleInstanceLock m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace kvn
