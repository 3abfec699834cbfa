/*
 * Starts the service host, runs one command-line mode and turns the outcome into an exit code.
 * Main depends on the order of its steps: the base folder comes first because the pipe folder and
 * the log's path are taken from it, then the service's parameters, the log manager, the banner and
 * the mode. WriteBanner is also a check, since missing version entries end the run before a mode
 * starts. RunMode reports installation and removal on context.out.
 */
#include "svrsvc/svc_main.h"

#include "basui/kvn_os.h"
#include "device/device_ipc.h"
#include "log/log_levels.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/version_block.h"
#include "svrsvc/kvn_service.h"

#include <cstdlib>
#include <memory>

namespace kvn::svc {
namespace {

const char kStars[] = "********************************************************************************";

bool WriteBanner()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "::Main");
    int product = 0, file = 0;
    std::string productText, legal;
    if (!GetAppVersionInfo(product, file, productText, legal)) {
        KVN_LOG(LOG_PRIORITY, "KORVANE Service Compile Date:   %s   %s", VersionBuildDate(), VersionBuildTime());
        KVN_LOG(LOG_PRIORITY, "KORVANE Service executable damaged.  Exiting...");
        return false;
    }
    // Parts the release text does not supply stay 0: "6.1-x" is logged as 6 1 0.
    int major = 0, minor = 0, build = 0;
    std::sscanf(CKvnOs::s_strSystemRelease.c_str(), "%d.%d.%d", &major, &minor, &build);
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
    KVN_LOG(LOG_PRIORITY, "KORVANE Service ProductVersion: %s", productText.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE copyright:              %s", legal.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE                         %s", "Licensed for the operation of host consoles.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                         %s", "Runs the KORVANE server as a service.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                         %s", "Unauthorised copying or distribution is prohibited.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                         %s", "All other rights reserved by their owners.");
    KVN_LOG(LOG_PRIORITY, "KORVANE Service FileVersion:    %d", file);
    KVN_LOG(LOG_PRIORITY, "KORVANE OS Version:             %d %d %d %s", major, minor, build,
            CKvnOs::s_strSystemName.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE Base Directory:         %s", CKvnOs::GetBaseDirectory().c_str());
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
    return true;
}

// Runs the mode of the command line; false when an installation or removal
// failed (the service is not in the state asked for).
bool RunMode(CKvnService& service, const MainContext& context)
{
    std::FILE* out = context.out;
    switch (service.GetMode()) {
    case CKvnService::Mode::Service:
        service.StartService();
        break;
    case CKvnService::Mode::Version:
        service.Version();
        break;
    case CKvnService::Mode::Install:
        // Finding the service installed already counts as success, because the state asked for
        // holds. Removing a service that is not installed is treated the same way below.
        if (service.IsInstalled()) {
            std::fprintf(out, "Service %s is already installed\n", kServiceName);
        } else if (service.Install()) {
            std::fprintf(out, "Service %s installed\n", kServiceName);
            service.Sleep(3000);
        } else {
            std::fprintf(out, "Service %s failed to install. Error %u\n", kServiceName, service.LastError());
            return false;
        }
        break;
    case CKvnService::Mode::Uninstall:
        if (!service.IsInstalled())
            std::fprintf(out, "Service %s is not installed\n", kServiceName);
        else if (service.Uninstall())
            std::fprintf(out, "Service %s removed. (You must delete the file (%s) yourself.)\n", kServiceName,
                         service.ProgramPath().c_str());
        else {
            std::fprintf(out, "Service %s could not be removed. Error %u\n", kServiceName, service.LastError());
            return false;
        }
        break;
    case CKvnService::Mode::None:
        break;
    }
    return true;
}

} // namespace

bool GetAppVersionInfo(int& productVersion, int& fileVersion, std::string& productText, std::string& legal)
{
    const auto file = QueryVersionValue("StringFileInfo\\040904b0\\FileVersion");
    const auto product = QueryVersionValue("StringFileInfo\\040904b0\\ProductVersion");
    const auto notice = QueryVersionValue("StringFileInfo\\040904b0\\LegalCopyright");
    if (!file || !product || !notice)
        return false;
    int parts[4] = {};
    // The blanks in the format match any run of whitespace, even none, so "2,1,3,45" and "2, 1, 3,
    // 45" both give four parts. The outputs are written only after this check, so a false return
    // leaves them untouched.
    if (std::sscanf(product->c_str(), "%d , %d , %d , %d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return false;
    // "2, 1, 3, 45" becomes ((2 * 100 + 1) * 100 + 3) * 1000 + 45 = 20103045. The numbers order
    // like the versions only while b and c stay below 100 and d below 1000.
    productVersion = ((parts[0] * 100 + parts[1]) * 100 + parts[2]) * 1000 + parts[3];
    fileVersion = std::atoi(file->c_str());
    productText = *product;
    legal = *notice;
    return true;
}

int Main(int argc, char** argv, MainContext& context)
{
    KeyStore& keys = context.keys ? *context.keys : KeyStore::Instance();
    // Stored back so that a makeService function finds the key store in use even when the caller
    // gave none.
    context.keys = &keys;
    if (!CKvnOs::InitBaseDirectory(keys)) {
        std::fprintf(stderr, "kvsvrsvc: no base folder: run from the bin folder of an installation "
                             "(beside config and logs) or record the installation path\n");
        return 1;
    }
    CKvnOs os;
    // The server this host launches meets it in the installation's pipe
    // folder.
    CDeviceIpc::UseInstallationPipeFolder(CKvnOs::GetBaseDirectory());
    RegisterServiceMessages();
    // Without a makeService function the layer pointer is dereferenced, so the caller must have
    // set it.
    std::unique_ptr<CKvnService> service = context.makeService
        ? context.makeService(context)
        : std::make_unique<CKvnService>(context.programPath, keys, *context.layer, context.out);
    if (context.sleep)
        service->SetSleep(context.sleep);
    // Every mode needs the Parameters key: without it nothing more happens,
    // not even the log.
    if (!service->InitService())
        return 1;

    // The log manager has to exist before the log settings are applied and the banner is written.
    auto logMgr = std::make_unique<CLogMgr>();
    logMgr->SetInstallPathSource([]() -> std::optional<std::string> { return CKvnOs::GetBaseDirectory(); });
    service->ApplyLogSettings(true);
    if (!WriteBanner())
        return 1;
    std::fprintf(context.out, "Entering KORVANE Service\n");
    bool done = true;
    // A rejected command line leaves done true, so the exit code then comes from the service and
    // is not forced to 1.
    if (!service->ParseCommandLine(argc, argv))
        service->DebugMessage("Invalid command line found. Exiting.");
    else
        done = RunMode(*service, context);

    service->Sleep(3000);
    {
        KVN_TRACE(TRACE_MASK_SERVICE, "::Main");
        KVN_LOG(LOG_STATE, "Destructing LogMgr");
    }
    // Ends the log while the service object still exists, as its exit code is read next.
    logMgr.reset();
    return done ? static_cast<int>(service->ExitCode()) : 1;
}

} // namespace kvn::svc
