#pragma once
// The entry of kvsvrsvc: the base folder, the parameters (required before
// any mode), the host log and its banner, then the mode of the command line.
#include "platform/key_store.h"
#include "platform/service_manager.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kvn::svc {

class CKvnService;

struct MainContext {
    KeyStore* keys = nullptr;
    scm::ServiceLayer* layer = nullptr;
    std::string programPath;
    std::FILE* out = stdout;
    // The program's pauses; tests shorten them.
    std::function<void(uint32_t ms)> sleep;
    // Makes the service object (a test may hand in its own); the frame's
    // CKvnService when empty.
    std::function<std::unique_ptr<CKvnService>(MainContext&)> makeService;
};

// The version block's texts: product version number
// ((a * 100 + b) * 100 + c) * 1000 + d of "a, b, c, d", file version number,
// product version text and legal notice; false unless all three entries
// exist and the product version has four parts.
bool GetAppVersionInfo(int& productVersion, int& fileVersion, std::string& productText, std::string& legal);

// The program's exit code.
int Main(int argc, char** argv, MainContext& context);

} // namespace kvn::svc
