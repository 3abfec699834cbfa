// kvclient: the KVN client program.
#include "basui/ui/app_instance.h"
#include "client/ui/kvn_client_app.h"
#include "platform/file_modes.h"

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    // Without a display the window lives on Qt's offscreen platform.
    if (kvn::NeedsOffscreenPlatform(false))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's runtime folder is the user's own, never a warning at the start.
    kvn::EnsureRuntimeFolder();
    std::vector<std::string> arguments(argv, argv + argc);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("KORVANE Client");
    QApplication::setQuitOnLastWindowClosed(false);
    CKvnClientApp app(std::move(arguments));
    const int code = app.Run();
    kvn::EndQtWorkerThreads();
    return code;
}
