/*
 * Turns stored settings and start arguments into plain values for the manager. Key failures from
 * the store and from the file system pass through one errno mapping, so callers compare a single
 * set of codes. The command line keeps its result in three flags that later switches may
 * overwrite, while the event mask and the pipe folder are worked out afresh on each call.
 */
#include "svcmgr/svc_mgr_settings.h"

#include "svrsvc/kvn_service.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvn::svcmgr {
namespace {

uint32_t FromErrno(int error)
{
    switch (error) {
    case 0: return KEY_OK;
    case ENOENT:
    case ENOTDIR: return KEY_NOT_FOUND;
    case EACCES:
    case EPERM: return KEY_ACCESS_DENIED;
    default: return static_cast<uint32_t>(error);
    }
}

} // namespace

uint32_t OpenKey(const KeyStore& keys, const char* key)
{
    std::vector<std::string> names;
    if (keys.EnumValues(KeyRoot::Machine, key, names))
        return KEY_OK;
    const int error = KeyStore::LastError();
    // The store answers "not found" for a key it may not look into: ask the
    // file system why.
    std::string folder = keys.RootFolder(KeyRoot::Machine);
    for (const char* at = key; *at; ++at)
        folder += *at == '\\' ? '/' : *at;
    // The loop joined root and key without a separator: root "/k" and key "A\B" gave "/kA/B",
    // which becomes "/k/A/B" here.
    folder.insert(keys.RootFolder(KeyRoot::Machine).size(), "/");
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return FromErrno(errno);
    if (::access(folder.c_str(), R_OK | X_OK) != 0)
        return FromErrno(errno);
    // The folder is there and readable, so the store's own error decides; an error of 0 becomes
    // ENOENT, because the key did fail to open and must not yield KEY_OK.
    return FromErrno(error ? error : ENOENT);
}

uint32_t LastKeyError()
{
    return FromErrno(KeyStore::LastError());
}

void CKvnSvcMgrCommandLine::ParseParam(const char* param, bool isSwitch, bool /*isLast*/)
{
    if (!isSwitch || !param)
        return;
    switch (param[0]) {
    case 'B':
    case 'b':
        m_bBatch = true;
        break;
    case 'S':
    case 's':
        m_bBatch = true;
        m_bStartService = true;
        m_bStopService = false;
        break;
    case 'P':
    case 'p':
        m_bBatch = true;
        m_bStopService = true;
        m_bStartService = false;
        break;
    default:
        break;
    }
}

void CKvnSvcMgrCommandLine::Parse(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool isSwitch = arg && (arg[0] == '-' || arg[0] == '/');
        ParseParam(isSwitch ? arg + 1 : arg, isSwitch, i == argc - 1);
    }
}

uint32_t TypesSupportedOf(uint32_t eventLogLevel)
{
    static const uint32_t types[] = {0, 1, 3, 7, 15, 31};
    return eventLogLevel < 6 ? types[eventLogLevel] : 0;
}

std::string ServicePipeFolder(const KeyStore& keys, const std::string& baseDirectory)
{
    std::string environment;
    if (keys.GetString(KeyRoot::Machine, svc::kServiceKey, "Environment", environment)) {
        std::istringstream lines(environment);
        const std::string name = "KVN_PIPE_DIR=";
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line with nothing after the equals sign is passed over, so the base folder can
            // still decide.
            if (line.compare(0, name.size(), name) == 0 && line.size() > name.size())
                return line.substr(name.size());
        }
    }
    std::string base = baseDirectory;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // Base "/opt/kvn//" gives "/opt/kvn/pipes", and "/" gives "/pipes", not "//pipes".
    return (base == "/" ? "" : base) + "/pipes";
}

} // namespace kvn::svcmgr
