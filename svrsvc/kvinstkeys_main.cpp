// kvinstkeys <base folder>: the installer's step that writes the keys an
// installation needs into its machine key store ("keys" in the base
// folder): the installation path and the service's Parameters.
#include "svrsvc/install_keys.h"
#include "platform/file_modes.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    // What this program writes into the base folder is not for other accounts.
    kvn::UseInstallationUmask();
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvinstkeys <base folder>\n");
        return 2;
    }
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(argv[1], ec);
    if (ec || !std::filesystem::is_directory(base)) {
        std::fprintf(stderr, "kvinstkeys: %s is no folder\n", argv[1]);
        return 1;
    }
    kvn::KeyStore keys((base / "keys").string(), kvn::KeyStore::DefaultUserRoot());
    if (!kvn::svc::WriteInstallationKeys(keys, base.string())) {
        std::fprintf(stderr, "kvinstkeys: the keys could not be written (errno %d)\n", kvn::KeyStore::LastError());
        return 1;
    }
    return 0;
}
