// KvSesClr: clears the client's stored session window entries.
#include "tools/sesclr/ses_clr.h"

#include <iostream>

int main(int argc, char** argv) {
    kvn::KeyStore& store = kvn::KeyStore::Instance();
    return kvn::sesclr::SesClrMain(argc, argv, store, std::cout, std::cerr);
}
