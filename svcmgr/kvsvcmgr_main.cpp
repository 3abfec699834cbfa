// kvsvcmgr: the KORVANE Service Manager. Without switches its sheet controls
// the service KVN_Primary; "-S" starts it and "-P" stops it without a window
// ("-B" alone does nothing).
#include "basui/kvn_os.h"
#include "basui/ui/app_instance.h"
#include "platform/key_store.h"
#include "platform/service_manager.h"
#include "svcmgr/svc_mgr_app.h"
#include "platform/file_modes.h"

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    // Without a display the sheet lives on Qt's offscreen platform.
    if (kvn::NeedsOffscreenPlatform(false))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<std::string> arguments(argv, argv + argc);
    kvn::KeyStore& keys = kvn::KeyStore::Instance();
    CKvnOs::InitBaseDirectory(keys);
    CKvnOs os;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("KORVANE Service Manager");
    auto layer = kvn::scm::SystemServiceLayer(keys);
    CKvnSvcMgrApp app(keys, *layer, kvn::RuntimeDirectory());
    const int code = app.Main(arguments);
    kvn::EndQtWorkerThreads();
    return code;
}
