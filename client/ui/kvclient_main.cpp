// kvclient: the KVN client program.
#include "basui/ui/app_instance.h"
#include "client/ui/kvn_client_app.h"
#include "platform/file_modes.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool AsksForPlatform(int argc, char** argv)
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    // The client is a window: without a display it says so and ends, before
    // it connects or touches the log. A Qt platform named in QT_QPA_PLATFORM
    // or by -platform (offscreen, for tests and scripts) is asked for.
    if (kvn::NeedsOffscreenPlatform(false) && !AsksForPlatform(argc, argv)) {
        std::fputs("kvclient: needs a display, and DISPLAY and WAYLAND_DISPLAY are empty "
                   "(log on to a desktop, or use ssh -X)\n",
                   stderr);
        return 2;
    }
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
