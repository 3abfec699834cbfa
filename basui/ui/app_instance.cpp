/*
 * Handles the start and end of a program with a window: the environment Qt needs, the version
 * block, and the rule of one running program per name. Acquire comes first, because it fills in
 * the paths that Listen and ActivateOther use. The first start then listens on the socket; a
 * second start sends it a short text, which runs the first one's callback.
 */
#include "basui/ui/app_instance.h"

#include "platform/process_threads.h"
#include "platform/version_block.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThreadPool>

#include <cstdlib>
#include <sstream>

namespace kvn {

bool NeedsOffscreenPlatform(bool serviceMode)
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display: DISPLAY="" without WAYLAND_DISPLAY
    // gives true.
    return serviceMode || !((x && *x) || (wayland && *wayland));
}

std::string EnsureRuntimeFolder()
{
    const std::string folder = RuntimeDirectory();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // When no folder could be made, the variable stays as it was found.
    if (!folder.empty() && (!xdg || folder != xdg))
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    return folder;
}

bool ParseProductVersionText(const std::string& text, int& version)
{
    std::istringstream in(text);
    std::string part;
    long parts[4];
    int n = 0;
    while (std::getline(in, part, ',')) {
        // A fifth part is refused here, before it could be written past the end of parts.
        if (n == 4)
            return false;
        char* end = nullptr;
        const long value = std::strtol(part.c_str(), &end, 10);
        while (end && (*end == ' ' || *end == '\t'))
            ++end;
        // No digits (the empty part in "1,,3,4"), leftover text ("3x") or a negative number fails
        // the whole text.
        if (end == part.c_str() || (end && *end) || value < 0)
            return false;
        parts[n++] = value;
    }
    if (n != 4)
        return false;
    // "1, 2, 3, 4" gives (10000 + 200 + 3) * 1000 + 4 = 10203004. The result is written only on
    // success.
    version = static_cast<int>((parts[0] * 10000 + parts[1] * 100 + parts[2]) * 1000 + parts[3]);
    return true;
}

bool ReadAppVersionInfo(AppVersionInfo& info)
{
    const auto file = QueryVersionValue("StringFileInfo\\040904b0\\FileVersion");
    const auto product = QueryVersionValue("StringFileInfo\\040904b0\\ProductVersion");
    const auto legal = QueryVersionValue("StringFileInfo\\040904b0\\LegalCopyright");
    // All three values are checked before info is touched, so a failure leaves it unchanged.
    if (!file || !product || !legal)
        return false;
    info.fileVersion = std::atoi(file->c_str());
    info.productVersion = *product;
    info.legalCopyright = *legal;
    return true;
}

AppInstance::AppInstance() = default;

AppInstance::~AppInstance()
{
    // Listening stops here, while m_lock still exists.
    if (m_server)
        m_server->close();
}

AppInstance::Start AppInstance::Acquire(const std::string& folder, const std::string& name, int& error)
{
    m_files = SingleInstancePaths(folder, name, error);
    if (m_files.lock.empty())
        return Start::Failed;
    switch (m_lock.acquire(m_files.lock, error)) {
    case SingleInstanceLock::Result::Acquired: return Start::First;
    case SingleInstanceLock::Result::HeldElsewhere: return Start::Second;
    case SingleInstanceLock::Result::Failed: break;
    }
    return Start::Failed;
}

bool AppInstance::Listen(std::function<void()> onActivate, std::string& error)
{
    // Without this check, the removal below could delete the socket file of a running owner.
    if (!m_lock.held()) {
        error = "the lock is another program's";
        return false;
    }
    const QString path = QString::fromStdString(m_files.socket);
    // The lock is ours, so a socket file left there is a dead program's.
    QLocalServer::removeServer(path);
    m_server = std::make_unique<QLocalServer>();
    // Access rights apply when the socket is made, so this has to come before listen.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        error = m_server->errorString().toStdString();
        m_server.reset();
        return false;
    }
    QLocalServer* server = m_server.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onActivate] {
        // Drains the queue, as several connections may be waiting by the time the signal is
        // handled.
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            // Deferred, because the socket is still sending its own signal at this point.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivate] {
                if (socket->readAll().startsWith("activate") && onActivate)
                    onActivate();
            });
        }
    });
    return true;
}

bool AppInstance::ActivateOther() const
{
    return ActivateInstanceAt(m_files.socket);
}

void EndQtWorkerThreads()
{
    // This covers the work only; a pool thread can outlive its last task, so the threads
    // themselves are then awaited by name, for at most 5 seconds.
    QThreadPool::globalInstance()->waitForDone();
    WaitNoThreadNamed(kQtPooledThreadName, std::chrono::seconds(5));
}

bool ActivateInstanceAt(const std::string& socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath));
    // The waiting calls need no running event loop, so a second start can use this before it has
    // one. Connecting and writing may each take up to a second.
    if (!socket.waitForConnected(1000))
        return false;
    socket.write("activate\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

} // namespace kvn
