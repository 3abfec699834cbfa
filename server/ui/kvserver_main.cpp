// kvserver: the KVN server program.
#include "basui/ui/app_instance.h"
#include "platform/descriptor_limit.h"
#include "server/ui/kvn_server_app.h"
#include "platform/file_modes.h"
#include "rexx/rexxzo_exports.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <pthread.h>

int main(int argc, char** argv)
{
    // Before any thread starts: the interpreter's halt signal reaches only a
    // script thread running its program (a stray one sent to the process
    // finds no other taker).
    sigset_t haltSignal;
    sigemptyset(&haltSignal);
    sigaddset(&haltSignal, REXX_HALT_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &haltSignal, nullptr);
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    // One descriptor per connection: the server takes what the hard limit
    // allows (the programs it starts get the old soft limit back).
    CKvnServerApp::SetDescriptorLimit(kvn::RaiseDescriptorLimit());
    // Without a display, and under the service, the window lives on Qt's
    // offscreen platform.
    if (CKvnServerApp::NeedsOffscreen(CKvnServerApp::IsRunningAsService()))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's runtime folder is the user's own, never a warning at the start.
    kvn::EnsureRuntimeFolder();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("KORVANE Server on Windows NT");
    QApplication::setQuitOnLastWindowClosed(false);
    CKvnServerApp app;
    const int code = app.Run();
    kvn::EndQtWorkerThreads();
    return code;
}
