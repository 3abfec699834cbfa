/*
 * Locates the installation's base folder, the REXX interpreter and the user's account, adjusts
 * PATH, kills processes by program and turns locale names into language ids, keeping its lasting
 * results in class-wide statics. The single static instance fills in the system fields during
 * static initialisation and publishes its own address. The base folder must be set before the
 * sub-folder getters are called, because they return false while it is empty. The REXX setup
 * searches PATH, records the interpreter's folder and version, and edits PATH only if that folder
 * has to be added. PATH and the current folder belong to the whole process, so changes made here
 * reach code far from the caller.
 */
#include "basui/kvn_os.h"

#include "log/trace.h"
#include "platform/key_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

int32_t CKvnOs::s_nPlatform = 0;
// These strings must stay above the static instance further down. Within one source file statics
// are initialised in order of definition, and the constructor of that instance assigns to two of
// them; placed higher, it would write to strings not yet constructed.
std::string CKvnOs::s_strSystemName;
std::string CKvnOs::s_strSystemRelease;
std::string CKvnOs::s_strVersion = "1.0";
std::string CKvnOs::s_strBaseDirectory;
char CKvnOs::s_chRexxKind = 'N';
std::string CKvnOs::s_strRexxVersion;
std::string CKvnOs::s_strRexxDirectory;
CKvnOs* CKvnOs::s_pInstance = nullptr;

// The one instance of the program, handed to the emulator plug-ins.
static CKvnOs s_kvnOs;

namespace {

// stat follows symbolic links, so a link to a folder counts as one. A missing path and a path that
// cannot be examined both give false.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Upper(std::string s)
{
    // The cast to unsigned char matters: a plain char may be negative for bytes above 0x7F, and
    // toupper is undefined for such values.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Empty entries are kept: "/bin::/usr" gives "/bin", "" and "/usr", and an empty string gives one
// empty entry. The loops over the result therefore test for empty entries themselves.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t next = path.find(':', pos);
        parts.push_back(path.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return parts;
}

std::string WithoutTrailingSlash(std::string s)
{
    // The size test leaves the root folder "/" intact instead of reducing it to an empty string.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The folder of the first executable file of that name along PATH.
bool FindInPath(const std::string& program, std::string& folder)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    for (const std::string& entry : SplitPath(path)) {
        // A shell reads an empty PATH entry as the current folder. It is passed over here, so a
        // successful search never hands back an empty folder name.
        if (entry.empty())
            continue;
        const std::string candidate = WithoutTrailingSlash(entry) + "/" + program;
        struct stat st;
        // Both tests are needed: a folder of that name can also pass the X_OK check, so the
        // regular-file test rules it out.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            folder = WithoutTrailingSlash(entry);
            return true;
        }
    }
    return false;
}

// The version of the installed Regina library, from the longest versioned
// name of libregina.so in the usual library folders.
std::string FindReginaLibraryVersion()
{
    std::string best;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                            "/usr/lib", "/usr/local/lib"}) {
        DIR* d = ::opendir(dir);
        if (!d)
            continue;
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            const std::string prefix = "libregina.so.";
            // Length decides, not numeric order: "3.9.1" replaces "3" because it has more
            // characters. Between names of equal length the first one met stays, so the order of
            // the folder list matters. The result is empty when no versioned name exists.
            if (name.compare(0, prefix.size(), prefix) == 0 && name.size() - prefix.size() > best.size())
                best = name.substr(prefix.size());
        }
        ::closedir(d);
    }
    return best;
}

std::string ReadSmallFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return {};
    std::string text;
    char buf[512];
    size_t n;
    // Reading goes on until a read returns nothing, because files under /proc report no useful
    // size in advance. The limit is 1 MiB of collected text; past it the rest is dropped and the
    // last line may be cut short.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// The process's PATH, logged; false (and logged) when it is empty.
bool CurrentPath(CTrace& trace, std::string& path)
{
    // An unset PATH and an empty one are treated alike. Callers rely on a true result meaning at
    // least one character, since they go on to look at the first or last one.
    const char* env = std::getenv("PATH");
    path = env ? env : "";
    KVN_LOG(LOG_STATE, "Path dwSize: %d", static_cast<int>(path.size()));
    KVN_LOG(LOG_STATE, "Current path is: %s", path.c_str());
    if (path.empty()) {
        KVN_LOG(LOG_ERROR, "PATH environment variable not defined");
        return false;
    }
    return true;
}

} // namespace

CKvnOs::CKvnOs()
{
    struct utsname un;
    // If uname fails, the platform number stays 0 and both names stay empty; construction still
    // completes.
    if (::uname(&un) == 0) {
        s_nPlatform = 1;
        s_strSystemName = un.sysname;
        s_strSystemRelease = un.release;
    }
    s_pInstance = this;
}

CKvnOs::~CKvnOs()
{
    // Only the instance that is currently published withdraws the pointer, so destroying another
    // one leaves it in place.
    if (s_pInstance == this)
        s_pInstance = nullptr;
}

bool CKvnOs::InitBaseDirectory()
{
    return InitBaseDirectory(kvn::KeyStore::Instance());
}

bool CKvnOs::InitBaseDirectory(const kvn::KeyStore& keys)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::InitBaseDirectory");
    char cwd[4096];
    // The current folder is tried first, so a program started from its own "bin" finds its tree
    // without the key store. From "/opt/app/bin" the candidate is "/opt/app". If getcwd fails, for
    // instance because the path exceeds the buffer, the key store is asked instead.
    if (::getcwd(cwd, sizeof cwd)) {
        std::string candidate = cwd;
        const size_t slash = candidate.rfind('/');
        if (slash != std::string::npos)
            candidate = slash == 0 ? "/" : candidate.substr(0, slash);
        // For a folder directly under the root, such as "/bin", the candidate is "/". The empty
        // prefix then makes the tests look at "/config" rather than "//config".
        const std::string prefix = candidate == "/" ? "" : candidate;
        if (IsDirectory(candidate) && IsDirectory(prefix + "/config") && IsDirectory(prefix + "/logs")) {
            s_strBaseDirectory = candidate;
            KVN_LOG(LOG_STATE, "Base directory: %s", s_strBaseDirectory.c_str());
            return true;
        }
    }
    std::string install;
    if (keys.GetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, install) &&
        !install.empty() && install.size() < 4096) {
        install = WithoutTrailingSlash(install);
        // The configured folder is accepted without checking that it exists or holds "config" and
        // "logs". The static is set before the change of folder, so it remains valid when chdir
        // fails: that is logged, and true is still returned.
        s_strBaseDirectory = install;
        const std::string bin = install + "/bin";
        if (::chdir(bin.c_str()) != 0)
            KVN_LOG(LOG_ERROR, "Failed to change to directory %s. nLastError: %d", bin.c_str(), errno);
        KVN_LOG(LOG_STATE, "Base directory: %s", s_strBaseDirectory.c_str());
        return true;
    }
    KVN_LOG(LOG_ERROR, "Base directory not found. nLastError: %d", kvn::KeyStore::LastError());
    return false;
}

bool CKvnOs::SubDirectory(const char* name, const char* label, std::string& out)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::SubDirectory");
    // Without a base folder, out is left untouched and nothing is logged. With one, only the name
    // is built; whether the sub-folder exists is left to the caller.
    if (s_strBaseDirectory.empty())
        return false;
    out = (s_strBaseDirectory == "/" ? "" : s_strBaseDirectory) + "/" + name;
    KVN_LOG(LOG_STATE, "%s directory: %s", label, out.c_str());
    return true;
}

std::optional<uint32_t> CKvnOs::GetBaseDirectoryGroup()
{
    struct stat st;
    // The group is read from the file system at each call, so a later change of ownership is
    // noticed. An empty optional keeps "unknown" apart from group 0, which is a real group.
    if (s_strBaseDirectory.empty() || ::stat(s_strBaseDirectory.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<uint32_t>(st.st_gid);
}

bool CKvnOs::GetConfigDirectory(std::string& out) { return SubDirectory("config", "Config", out); }
bool CKvnOs::GetScriptsDirectory(std::string& out) { return SubDirectory("scripts", "Scripts", out); }
bool CKvnOs::GetTempDirectory(std::string& out) { return SubDirectory("temp", "Temp", out); }
bool CKvnOs::GetBinDirectory(std::string& out) { return SubDirectory("bin", "Bin", out); }

bool CKvnOs::GetObjRexxDirectory(std::string& directory)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::GetObjRexxDirectory");
    std::string folder;
    // PATH has priority; the two fixed folders are tried only when the search there finds nothing.
    // On total failure the method returns before touching the REXX statics, so values from an
    // earlier successful call survive.
    if (!FindInPath("regina", folder)) {
        for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
            if (::access((std::string(dir) + "/regina").c_str(), X_OK) == 0) {
                folder = dir;
                break;
            }
        }
    }
    if (folder.empty()) {
        KVN_LOG(LOG_ERROR, "Failed to find Regina REXX program regina in PATH or standard locations");
        return false;
    }
    s_chRexxKind = 'R';
    // The version is taken from the library's file name; the interpreter is not run. If no such
    // file is found, a fixed version string stands in, so after success the version is never
    // empty.
    s_strRexxVersion = FindReginaLibraryVersion();
    if (s_strRexxVersion.empty()) {
        s_strRexxVersion = "3.0.0";
        KVN_LOG(LOG_TRACE, "Failed to find Regina REXX library version. Using version: %s", s_strRexxVersion.c_str());
    }
    s_strRexxDirectory = folder;
    KVN_LOG(LOG_PRIORITY, "Regina REXX version:   %s", s_strRexxVersion.c_str());
    KVN_LOG(LOG_PRIORITY, "Regina REXX directory: %s", s_strRexxDirectory.c_str());
    directory = folder;
    return true;
}

bool CKvnOs::SetObjRexxDirectoryInSearchPath()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::SetObjRexxDirectoryInSearchPath");
    std::string inPath;
    // This result is kept separately because GetObjRexxDirectory also succeeds through its fixed
    // folders and does not tell which way it found the program. Only this flag shows whether PATH
    // still lacks the folder.
    const bool found = FindInPath("regina", inPath);
    if (found)
        KVN_LOG(LOG_TRACE, "REXX environment found in search path at: %s", inPath.c_str());
    else
        KVN_LOG(LOG_TRACE, "Failed to find regina in path, rc: %d", ENOENT);
    std::string directory;
    if (!GetObjRexxDirectory(directory)) {
        KVN_LOG(LOG_ERROR, "Object REXX not found in path or registry.");
        return false;
    }
    // The folder is appended rather than put in front, so programs already reachable through PATH
    // keep their precedence over those in the interpreter's folder.
    if (!found) {
        KVN_LOG(LOG_PRIORITY, "Appending Regina REXX directory %s to PATH.", directory.c_str());
        return AppendDirectoryToPath(directory);
    }
    if (inPath != directory) {
        KVN_LOG(LOG_WARNING, "Object REXX DLL not found at registry location. Search Path: %s Registry Path: %s",
                inPath.c_str(), directory.c_str());
        KVN_LOG(LOG_PRIORITY, "Prepending Regina REXX directory %s in PATH.", directory.c_str());
        return PrependDirectoryToPath(directory);
    }
    KVN_LOG(LOG_PRIORITY, "Object REXX environment verified at %s", directory.c_str());
    return true;
}

bool CKvnOs::AppendDirectoryToPath(const std::string& directory)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::AppendDirectoryToPath");
    std::string old;
    if (!CurrentPath(trace, old))
        return false;
    // Whole entries are compared: "/opt/rx" is not inside "/opt/rx2".
    const std::string wanted = WithoutTrailingSlash(directory);
    for (const std::string& entry : SplitPath(old)) {
        if (!entry.empty() && WithoutTrailingSlash(entry) == wanted) {
            KVN_LOG(LOG_PRIORITY, "%s already exists in the current path.", directory.c_str());
            return true;
        }
    }
    // A separator is added only if the old value does not end in one: "/bin" plus "/opt/rx" gives
    // "/bin:/opt/rx", and so does "/bin:". Reading the last character is allowed because
    // CurrentPath has refused an empty value.
    const std::string updated = old + (old.back() == ':' ? "" : ":") + directory;
    if (::setenv("PATH", updated.c_str(), 1) != 0) {
        KVN_LOG(LOG_ERROR, "Failed to append directory %s to PATH. nLastError: %d", directory.c_str(), errno);
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Successfully appended directory %s to PATH", directory.c_str());
    KVN_LOG(LOG_STATE, "New path is: %s", updated.c_str());
    return true;
}

bool CKvnOs::PrependDirectoryToPath(const std::string& directory)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::PrependDirectoryToPath");
    std::string old;
    if (!CurrentPath(trace, old))
        return false;
    // Unlike appending, this does not look for an existing entry. The folder may thus appear
    // twice, and the front one wins, which is what moves it ahead of other folders.
    const std::string updated = directory + (old.front() == ':' ? "" : ":") + old;
    if (::setenv("PATH", updated.c_str(), 1) != 0) {
        KVN_LOG(LOG_ERROR, "Failed to prepend directory %s to PATH. nLastError: %d", directory.c_str(), errno);
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Successfully prepended directory %s to PATH", directory.c_str());
    KVN_LOG(LOG_STATE, "New path is: %s", updated.c_str());
    return true;
}

bool CKvnOs::GetUserAccountAndDomain(std::string& account, std::string& domain)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::GetUserAccountAndDomain");
    struct passwd pw;
    struct passwd* result = nullptr;
    // getpwuid_r puts the strings that pw points to into this buffer, so the account name has to
    // be copied out before the buffer goes away. A user without an entry gives rc 0 with a null
    // result, which is reported as ENOENT.
    std::vector<char> buf(16384);
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result);
    if (rc != 0 || !result) {
        KVN_LOG(LOG_ERROR, "Failed to obtain token information. nLastError: %d", rc ? rc : ENOENT);
        return false;
    }
    account.assign(pw.pw_name, ::strnlen(pw.pw_name, 200));
    // The zeroed array and the length of one less than its size guarantee a terminator even if the
    // host name is cut off. A failing gethostname only empties the domain; the call still
    // succeeds.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    domain.assign(host, ::strnlen(host, 200));
    return true;
}

bool CKvnOs::TerminateProcessInstances(const std::string& moduleName)
{
    return TerminateProcessInstances(moduleName, ProcessMatch::BaseName);
}

bool CKvnOs::TerminateProcessInstances(const std::string& moduleName, ProcessMatch match)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnOs::TerminateProcessInstances");
    const bool fullPath = match == ProcessMatch::FullPath;
    // The wanted name is upper-cased once here and the program's base name for each process. Full
    // paths stay as they are, since two paths that differ in case are different files.
    const std::string wanted = fullPath ? moduleName : Upper(moduleName);
    const pid_t self = ::getpid();
    const uid_t me = ::geteuid();
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        KVN_LOG(LOG_ERROR, "Failed to list processes. nLastError: %d", errno);
        return false;
    }
    while (struct dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // /proc also holds entries that are not processes. For "self" or "meminfo" strtol stops
        // before the end of the name, so *end is not zero and the entry is passed over. The
        // calling process is skipped as well.
        if (!end || *end || pid <= 0 || pid == self)
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me)
            continue;
        char exe[4096];
        // The exe link gives the program file itself, not the command line, which a process can
        // alter. readlink adds no terminator, so the string is built from the returned length.
        // Kernel threads and processes that have just ended yield no link and are skipped.
        const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        std::string program(exe, static_cast<size_t>(n));
        // Linux adds this suffix to the link once the program file has been removed or replaced,
        // as happens during an upgrade. Cutting it off lets a process still running the old file
        // match its original name or path.
        const std::string deleted = " (deleted)";
        if (program.size() > deleted.size() && program.ends_with(deleted))
            program.resize(program.size() - deleted.size());
        std::string base = fullPath ? program : Upper(program.substr(program.rfind('/') + 1));
        if (base != wanted)
            continue;
        KVN_LOG(LOG_WARNING, "Terminating process: %d %s", static_cast<int>(pid), base.c_str());
        // SIGKILL cannot be caught, so the target gets no chance to clean up. The count covers
        // signals sent; nothing here waits for the processes to be gone.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++count;
        else
            KVN_LOG(LOG_ERROR, "Failed to terminate process %d. nLastError: %d", static_cast<int>(pid), errno);
    }
    ::closedir(proc);
    KVN_LOG(LOG_TRACE, "Number of %s instances terminated: %d", wanted.c_str(), count);
    return count >= 1;
}

bool CKvnOs::ReportProcessMemoryMap(const char* caption)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnOs::ReportProcessMemoryMap");
    if (caption)
        KVN_LOG(LOG_ERROR, "**********  %s  **********", caption);
    else
        KVN_LOG(LOG_ERROR, "**********  Process Memory Map  **********");
    const std::string maps = ReadSmallFile("/proc/self/maps");
    if (maps.empty()) {
        KVN_LOG(LOG_ERROR, "Failed to read the process memory map. nLastError: %d", errno);
        return false;
    }
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t eol = maps.find('\n', pos);
        if (eol == std::string::npos)
            eol = maps.size();
        const std::string line = maps.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long start = 0, stop = 0;
        char perms[8] = {};
        int used = 0;
        // Suppressed fields do not count, so 3 means both addresses and the permissions were read.
        // The %n stores how far the line was consumed once offset, device and inode have been
        // skipped; it stays 0 if the line ends earlier.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s%n", &start, &stop, perms, &used) < 3)
            continue;
        std::string name = used > 0 && static_cast<size_t>(used) < line.size() ? line.substr(static_cast<size_t>(used)) : "";
        name.erase(0, name.find_first_not_of(' ') == std::string::npos ? name.size() : name.find_first_not_of(' '));
        // The kernel gives the end as the first address after the region, so 1 is taken off for
        // display: 1000-3000 is shown as 0x1000 to 0x2fff with a size of 8192 bytes.
        KVN_LOG(LOG_STATE, "0x%012lx  0x%012lx  %12lu  %s  %s", start, stop - 1, stop - start, perms,
                name.empty() ? "[anonymous]" : name.c_str());
    }
    return true;
}

namespace {

struct LanguageEntry {
    const char* language;
    uint16_t primary;
};

// Primary language numbers of the locale ids stored files and peers use.
constexpr LanguageEntry kLanguages[] = {
    {"ar", 0x01}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08}, {"en", 0x09},
    {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10},
    {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"nn", 0x14}, {"pl", 0x15},
    {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"uk", 0x22}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
};

struct CountryEntry {
    const char* locale; // language_COUNTRY
    uint16_t sub;
};

// Countries whose sub-language is not the language's default (1).
constexpr CountryEntry kCountries[] = {
    {"zh_CN", 2}, {"zh_HK", 3}, {"zh_SG", 4}, {"de_CH", 2}, {"de_AT", 3}, {"de_LU", 4}, {"de_LI", 5},
    {"en_GB", 2}, {"en_AU", 3}, {"en_CA", 4}, {"en_NZ", 5}, {"en_IE", 6}, {"en_ZA", 7}, {"es_MX", 2},
    {"es_ES", 3}, {"fr_BE", 2}, {"fr_CA", 3}, {"fr_CH", 4}, {"fr_LU", 5}, {"it_CH", 2}, {"nl_BE", 2},
    {"nn_NO", 2}, {"pt_PT", 2}, {"sv_FI", 2},
};

} // namespace

uint16_t CKvnOs::LanguageIdOfLocaleName(const std::string& name)
{
    const auto fallback = static_cast<uint16_t>(GetLocaleId());
    // "de_CH.UTF-8@euro" and "de-CH" name the same locale.
    std::string locale = name.substr(0, name.find_first_of(".@"));
    std::replace(locale.begin(), locale.end(), '-', '_');
    // With no underscore, find gives npos and the whole text is the language. The comparison is
    // exact, so "DE" is unknown and takes the fallback, while "de_XX" keeps its language and gets
    // the default sub-language.
    const std::string language = locale.substr(0, locale.find('_'));
    const LanguageEntry* entry = std::find_if(std::begin(kLanguages), std::end(kLanguages),
                                              [&](const LanguageEntry& e) { return language == e.language; });
    if (entry == std::end(kLanguages))
        return fallback;
    // "nn" shares its primary number with "nb" and "no", so the sub-language alone tells them
    // apart. It starts at 2 for that reason, even when no country is given.
    uint16_t sub = language == "nn" ? 2 : 1;
    for (const CountryEntry& country : kCountries) {
        if (locale == country.locale)
            sub = country.sub;
    }
    // "de_CH" has primary 0x07 and sub-language 2, so (2 << 10) | 0x07 gives 0x0807. Plain "de"
    // uses 1 and gives 0x0407.
    return static_cast<uint16_t>((sub << 10) | entry->primary);
}
