// kvsvrsvc: runs the KORVANE server as the service "KVN_Primary", or
// installs (-i), removes (-u) or reports (-v) itself.
#include "svrsvc/svc_main.h"
#include "platform/file_modes.h"

#include <filesystem>

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = std::filesystem::absolute(argv[0], ec);
    auto layer = kvn::scm::SystemServiceLayer(kvn::KeyStore::Instance());
    kvn::svc::MainContext context;
    context.layer = layer.get();
    context.programPath = self.string();
    return kvn::svc::Main(argc, argv, context);
}
