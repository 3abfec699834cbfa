// KvSesClr: clears the client's stored session window entries.
#include "platform/file_modes.h"
#include "tools/sesclr/ses_clr.h"

#include <iostream>

int main(int argc, char** argv) {
    kvn::UseInstallationUmask();
    kvn::KeyStore& store = kvn::KeyStore::Instance();
    return kvn::sesclr::SesClrMain(argc, argv, store, std::cout, std::cerr);
}
