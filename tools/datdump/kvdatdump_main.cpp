// kvdatdump <folder>: a readable report of the configuration files there.
#include "platform/file_modes.h"
#include "tools/datdump/dat_dump.h"

int main(int argc, char** argv) {
    kvn::UseInstallationUmask();
    const int code = kvn::datdump::DumpMain(argc, argv, stdout);
    std::fflush(stdout);
    return code;
}
