/*
 * Loads and saves the user and system configuration files, each access under the file's lock, and
 * turns failures into log lines, operator alerts and a remembered text. Both loads run through
 * LoadRoot, which takes the file's wording from a table and hands back an untyped root that As()
 * narrows. Saves build the whole image in memory before replacing the file. A password change goes
 * through the copy on disk first and reaches the in-memory configuration only after that write
 * succeeds. The rest recognises and clears the temporary copies that unfinished saves leave in the
 * folder.
 */
#include "server/config_files.h"

#include "config/archive_exception.h"
#include "config/config_util.h"
#include "config/file_image.h"
#include "config/file_lock.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/durable_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<ConfigAlertHandler> s_alertHandler{nullptr};
std::atomic<bool> s_runningAsService{false};

// The last load failure, for a start that cannot go on (read on the main
// thread, written on the configuration manager's).
std::mutex s_failureLock;
std::string s_lastFailure;

// An empty text clears the note. Both files share this one string, so the latest load to finish
// decides what LastConfigLoadFailure() returns.
void NoteLoadFailure(const std::string& text)
{
    std::lock_guard hold(s_failureLock);
    s_lastFailure = text;
}

// The texts that differ between the two files.
struct ConfigFileTexts {
    const char* rootClass;        // the root's class name
    const char* fileName;         // as the operator knows it
    const char* readFailure;      // a read error
    const char* decrypting;       // "... Length: %d"
    const char* opened;           // before the archive is read
    const char* invalidHandle;    // alert of reason 6 ("%d": the code)
};

constexpr ConfigFileTexts kUserTexts{
    "CUserCfg",
    "kvuser.dat",
    "User configuration read failure.",
    "Decrypting User Config file. Length: %d",
    "User Config file opened.",
    "Unable to load kvuser.dat - reason code: %d",
};

// The last text here has no %d, unlike the user file's; Format still passes the code, and snprintf
// ignores an argument the format does not use.
constexpr ConfigFileTexts kSysTexts{
    "CSysCfg",
    "kvserver.dat",
    "Sys configuration read failure.",
    "Decrypting Sys Config file. Length: %d",
    "Sys Config file opened.",
    "Unable to load kvserver.dat - Invalid Handle 2",
};

// The format may use at most one %d and no other conversion, because a single int is passed. Text
// beyond 255 characters is cut off.
std::string Format(const char* format, int value)
{
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The folder part of a path, never empty: "kvuser.dat" gives ".", "/kvuser.dat" gives "/", and
// "/srv/cfg/kvuser.dat" gives "/srv/cfg".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The alert of an open, lock or read failure, by reason code.
std::string LoadFailureText(const ConfigFileTexts& texts, int reason)
{
    const std::string name = texts.fileName;
    switch (reason) {
    case 2:
        return "Unable to locate " + name + " in the config directory.";
    case 3:
        return "Unable to locate the Config directory.";
    case 5:
        return "Not authorized to open " + name + " in the config directory.";
    case 6:
        return Format(texts.invalidHandle, reason);
    default:
        // The file name becomes part of the format string, so a name in the tables must not
        // contain a percent sign.
        return Format(("Unable to load " + name + " - reason code: %d").c_str(), reason);
    }
}

// The reason of an open, lock or read failure in words.
std::string FileErrorWords(int error, int reason)
{
    switch (reason) {
    case 2:
        return "the file does not exist";
    case 3:
        return "its folder does not exist";
    default:
        break;
    }
    // Reason code 5 covers both a lock held elsewhere and missing permission, so the errno value
    // is needed to tell the operator which of them it was.
    if (error == EWOULDBLOCK)
        return "the file is in use by another program";
    return std::strerror(error);
}

// The reason of an archive failure in words.
std::string ArchiveCauseWords(int cause)
{
    switch (cause) {
    case CArchiveException::endOfFile:
        return "it ends before its last value (cut short)";
    case CArchiveException::badIndex:
        return "it refers to an object it does not hold";
    case CArchiveException::badClass:
        return "it holds an object of an unknown or unexpected class";
    case CArchiveException::badSchema:
        return "it holds a version this server cannot read";
    default:
        return "a value in it cannot be read";
    }
}

// Takes the errno value as an argument because the calls made here may change errno itself. The
// remembered text gives the full path and the reason in words; the log line and the alert use the
// short file name and the code.
void ReportLoadFailure(const ConfigFileTexts& texts, int error, const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "ReportLoadFailure");
    const int reason = kvn::ConfigFileReasonCode(error, path);
    NoteLoadFailure(path + ": " + FileErrorWords(error, reason) + " (reason code " + std::to_string(reason) + ")");
    KVN_LOG(LOG_ERROR, "Unable to load %s. Reason code: %d", texts.fileName, reason);
    kvn::RaiseConfigAlert(LoadFailureText(texts, reason));
}

// Locks and reads the file, then reads its root object. The lock is
// held until the root has been read.
std::unique_ptr<CObject> LoadRoot(const ConfigFileTexts& texts, const std::string& path,
                                  const CRuntimeClass* rootClass, const CClassRegistry& registry)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "LoadRoot");
    // A missing file is reported before its lock file would be made.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ReportLoadFailure(texts, errno, path);
        return nullptr;
    }
    kvn::ConfigFileLock lock;
    if (const int error = lock.TryLock(path); error != 0) {
        ReportLoadFailure(texts, error, path);
        return nullptr;
    }
    if (rootClass == RuntimeClassOf<CSysCfg>())
        KVN_LOG(LOG_TRACE, "System Config file opened.");

    std::vector<uint8_t> image;
    if (const int error = kvn::ReadWholeFile(path, image); error != 0) {
        KVN_LOG(LOG_ERROR, "%s", texts.readFailure);
        ReportLoadFailure(texts, error, path);
        return nullptr;
    }
    // This decides only whether the log line is written; LoadConfigImage gets the image as it was
    // read in either case.
    if (kvn::IsScrambledConfigImage(image, rootClass))
        KVN_LOG(LOG_STATE, texts.decrypting, static_cast<int>(image.size()));
    KVN_LOG(LOG_TRACE, "%s", texts.opened);
    try {
        std::unique_ptr<CObject> root = kvn::LoadConfigImage(image, rootClass, registry, path);
        // Clears the note of an earlier failure, so a retry that works does not leave an outdated
        // reason behind.
        NoteLoadFailure({});
        return root;
    } catch (const CArchiveException& e) {
        KVN_LOG(LOG_ERROR, "%s read failure.", texts.fileName);
        KVN_LOG(LOG_TRACE, "%s", kvn::EscapeForLog(e.what()).c_str());
        // The number here is the archive exception's cause, a different set from the codes of
        // ConfigFileReasonCode: the same number can mean something else in the two messages.
        NoteLoadFailure(path + ": the file is damaged: " + ArchiveCauseWords(e.m_cause) + " (reason code " +
                        std::to_string(static_cast<int>(e.m_cause)) + ")");
        kvn::RaiseConfigAlert(
            Format(("Unable to read " + std::string(texts.fileName) + " - reason code: %d").c_str(), e.m_cause));
        return nullptr;
    }
}

template <class T>
std::unique_ptr<T> As(std::unique_ptr<CObject> object)
{
    // A null object also ends here, since dynamic_cast of null gives null. On a type mismatch the
    // object is still owned by the parameter and is destroyed on return; ownership moves only once
    // the cast has succeeded.
    T* typed = dynamic_cast<T*>(object.get());
    if (!typed)
        return nullptr;
    object.release();
    return std::unique_ptr<T>(typed);
}

} // namespace

namespace kvn {

void SetConfigAlertHandler(ConfigAlertHandler handler)
{
    s_alertHandler.store(handler);
}

void SetRunningAsService(bool service)
{
    s_runningAsService.store(service);
}

bool CanShowConfigAlert()
{
    if (!s_alertHandler.load() || s_runningAsService.load())
        return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A display variable that is set but empty counts as no display.
    return (x11 && *x11) || (wayland && *wayland);
}

void RaiseConfigAlert(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "RaiseConfigAlert");
    // The handler is read once into a local, because another thread may remove it between the
    // check and the call; the local stays non-null once tested.
    const ConfigAlertHandler handler = s_alertHandler.load();
    if (handler && CanShowConfigAlert()) {
        handler(text);
        return;
    }
    KVN_LOG(LOG_ERROR, "%s", text.c_str());
}

std::string LastConfigLoadFailure()
{
    // The lock covers the making of the returned copy, so a load on another thread cannot change
    // the string halfway through.
    std::lock_guard hold(s_failureLock);
    return s_lastFailure;
}

namespace {

// What follows "<file>." in name for kvuser.dat or kvserver.dat; false for
// a name of neither.
bool ConfigCopySuffix(std::string_view name, std::string_view& rest)
{
    for (const std::string_view base :
         {std::string_view(kUserConfigFileName), std::string_view(kServerConfigFileName)}) {
        // The size test demands at least one character after the dot: "kvuser.dat.new" leaves
        // "new", while "kvuser.dat." is refused. The result is a view into name and must not
        // outlive it.
        if (name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '.') {
            rest = name.substr(base.size() + 1);
            return true;
        }
    }
    return false;
}

// Six letters and digits, as mkstemp draws them.
bool IsRandomPart(std::string_view text)
{
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 can have.
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// Six letters and digits that do not read as a word ("before", "BACKUP",
// "Copied"): a name without a digit counts only when its letters mix cases
// other than as a capitalised word. A random part is read as a word about
// once in sixty; it is then kept and named like an operator's copy.
bool IsDrawnPart(std::string_view text)
{
    if (!IsRandomPart(text))
        return false;
    const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    // Three shapes read as words: all small letters, all capitals, and a capital followed by small
    // letters. Each allows 26 of 62 characters at each of six places, so a random part has one of
    // these shapes with a chance of 3 x (26/62)^6, about 0.016. "Copied" is a word; "coPied" is
    // not.
    const bool capitalised = isUpper(text.front()) && std::all_of(text.begin() + 1, text.end(), isLower);
    return std::any_of(text.begin(), text.end(), isUpper) && std::any_of(text.begin(), text.end(), isLower) &&
           !capitalised;
}

// The plain files of folder whose names match, in the order found.
std::vector<std::string> FilesNamed(const std::string& folder, bool (*matches)(const std::string&))
{
    // The names are gathered and the folder closed before the caller removes anything, so no file
    // is unlinked while the listing is being read. A folder that cannot be opened gives the same
    // empty list as one without matches.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (!matches(entry->d_name))
            continue;
        // Only the plain files a save makes: a link or a folder of that
        // name is not one of them.
        struct stat st {};
        if (::lstat((WithTrailingSlash(folder) + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

bool IsStrayConfigCopyName(const std::string& name)
{
    std::string_view rest;
    if (!ConfigCopySuffix(name, rest))
        return false;
    // Cuts the suffix and its dot off again: for "kvuser.dat.new" that is 14 - 3 - 1 = 10
    // characters, "kvuser.dat".
    const std::string_view file = std::string_view(name).substr(0, name.size() - rest.size() - 1);
    return kvn::IsSaveTemporaryName(name, file) || rest == "new" ||
           (rest.starts_with("new.") && IsDrawnPart(rest.substr(4)));
}

bool IsEarlierBuildsCopyName(const std::string& name)
{
    std::string_view rest;
    if (!ConfigCopySuffix(name, rest))
        return false;
    // After "new." this is the exact opposite of the test in IsStrayConfigCopyName, so of six
    // letters and digits there, each name is either removed or kept and reported:
    // "kvuser.dat.new.a7Kq2Z" goes, "kvuser.dat.new.before" stays.
    return IsRandomPart(rest) || (rest.starts_with("new.") && IsRandomPart(rest.substr(4)) &&
                                  !IsDrawnPart(rest.substr(4)));
}

std::vector<std::string> RemoveStrayConfigCopies(const std::string& folder)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "RemoveStrayConfigCopies");
    std::vector<std::string> removed;
    // Nothing here checks whether a save is still running, and its temporary file would match too.
    // The caller must therefore hold the single-instance lock.
    for (const std::string& name : FilesNamed(folder, IsStrayConfigCopyName)) {
        const std::string path = WithTrailingSlash(folder) + name;
        // A copy that cannot be removed is logged and left out of the result, and the loop goes on
        // with the others.
        if (::unlink(path.c_str()) != 0) {
            KVN_LOG(LOG_ERROR, "A configuration save's temporary copy could not be removed: %s (errno %d)",
                    kvn::EscapeForLog(path).c_str(), errno);
            continue;
        }
        KVN_LOG(LOG_WARNING, "Removed %s, a temporary copy left by a configuration save that did not end",
                kvn::EscapeForLog(path).c_str());
        removed.push_back(name);
    }
    const std::vector<std::string> kept = FilesNamed(folder, IsEarlierBuildsCopyName);
    if (!kept.empty()) {
        std::string names;
        for (const std::string& name : kept)
            names += (names.empty() ? "" : ", ") + name;
        KVN_LOG(LOG_WARNING,
                "Left in %s: %s. Named like the temporary copies of earlier builds' unfinished configuration "
                "saves, they may as well be an operator's own copies: remove them by hand once not wanted",
                kvn::EscapeForLog(folder).c_str(), kvn::EscapeForLog(names).c_str());
    }
    return removed;
}

int ConfigFileReasonCode(int error, const std::string& path)
{
    switch (error) {
    // The system reports a missing file and a missing folder with the same error, so the folder is
    // looked up separately: "/srv/cfg/kvuser.dat" gives 2 when "/srv/cfg" exists and 3 when it
    // does not.
    case ENOENT: {
        struct stat st {};
        const bool folderThere = ::stat(FolderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return folderThere ? 2 : 3;
    }
    // Some part of the path before the file name is not a folder, which is reported like a missing
    // one.
    case ENOTDIR:
        return 3;
    case EACCES:
    case EPERM:
    case EWOULDBLOCK:
        return 5;
    case EBADF:
        return 6;
    default:
        return error;
    }
}

} // namespace kvn

std::unique_ptr<CUserCfg> LoadUserConfig(const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::LoadUserConfig");
    return As<CUserCfg>(LoadRoot(kUserTexts, path, RuntimeClassOf<CUserCfg>(), kvn::UserConfigRegistry()));
}

std::unique_ptr<CSysCfg> LoadSysConfig(const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CSysCfg::LoadSysConfig");
    KVN_LOG(LOG_TRACE, "Loading System Config file from: %s", kvn::EscapeForLog(path).c_str());
    return As<CSysCfg>(LoadRoot(kSysTexts, path, RuntimeClassOf<CSysCfg>(), kvn::ServerConfigRegistry()));
}

int SaveUserConfig(const CUserCfg& config, const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::SaveUserConfig");
    // Taken before the image is built and held until the function returns, so another holder of
    // this lock cannot read or write the file in between. Failures here are logged and returned,
    // without an operator alert.
    kvn::ConfigFileLock lock;
    if (const int error = lock.TryLock(path); error != 0) {
        KVN_LOG(LOG_ERROR, "Unable to open kvuser.dat. Reason code: %d", kvn::ConfigFileReasonCode(error, path));
        return 1;
    }
    KVN_LOG(LOG_TRACE, "Opened kvuser.dat.");
    KVN_LOG(LOG_TRACE, "Preparing archive");
    std::vector<uint8_t> image;
    try {
        image = kvn::StoreConfigImage(config, path);
    } catch (const CArchiveException&) {
        // Nothing is written: a partial image would damage the file.
        KVN_LOG(LOG_TRACE, "Serialization failure.");
        return 1;
    }
    if (kvn::ReplaceFileContents(path, image, kvn::FileAccess::OwnerOnly) != 0) {
        KVN_LOG(LOG_ERROR, "User configuration write failure");
        return 1;
    }
    return 0;
}

bool UpdateUserPsw(CUserCfg& config, const std::string& userId, const std::string& newPassword)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::UpdateUserPsw");
    // The search and the assignment share one hold of the lock, since the index is only good while
    // the user list does not change.
    std::lock_guard hold(config.TransferLock());
    const int index = config.FindUserById(userId);
    if (index < 0)
        return false;
    config.m_arrUsers[static_cast<size_t>(index)].m_strPassword = newPassword;
    return true;
}

namespace {

// Sets the user's password in the user file at path as it stands on disk
// and writes the file back; one of the USER_PSW_ results.
int WritePasswordThroughFile(const std::string& userId, const std::string& newPassword, const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::WritePasswordThroughFile");
    // Held across the read, the change and the replacement. If it were released in between,
    // another program's save could land after the read and be overwritten by the older content.
    kvn::ConfigFileLock lock;
    if (const int error = lock.TryLock(path); error != 0) {
        KVN_LOG(LOG_ERROR, "Unable to open kvuser.dat. Reason code: %d", kvn::ConfigFileReasonCode(error, path));
        return USER_PSW_NOT_SAVED;
    }
    // LoadUserConfig would not do here: it tries to take the file lock that is already held,
    // raises operator alerts and changes the remembered load failure.
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    auto* onDisk = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!onDisk) {
        // A file error is translated into a reason code; with none, the archive's cause is
        // reported instead.
        const int reason = loaded.fileError != 0 ? kvn::ConfigFileReasonCode(loaded.fileError, path)
                                                 : loaded.archiveCause;
        KVN_LOG(LOG_ERROR, "Unable to read kvuser.dat - reason code: %d. The password of %s is unchanged", reason,
                userId.c_str());
        return USER_PSW_FILE_UNREADABLE;
    }
    // The position is looked up in the disk copy itself, because its user list may differ from the
    // one in memory.
    const int index = onDisk->FindUserById(userId);
    if (index < 0) {
        KVN_LOG(LOG_ERROR, "User %s is no longer in kvuser.dat: the password is unchanged", userId.c_str());
        return USER_PSW_NOT_IN_FILE;
    }
    onDisk->m_arrUsers[static_cast<size_t>(index)].m_strPassword = newPassword;
    KVN_LOG(LOG_TRACE, "Preparing archive");
    std::vector<uint8_t> image;
    try {
        image = kvn::StoreConfigImage(*onDisk, path);
    } catch (const CArchiveException&) {
        KVN_LOG(LOG_TRACE, "Serialization failure.");
        return USER_PSW_NOT_SAVED;
    }
    if (kvn::ReplaceFileContents(path, image, kvn::FileAccess::OwnerOnly) != 0) {
        KVN_LOG(LOG_ERROR, "User configuration write failure");
        return USER_PSW_NOT_SAVED;
    }
    return USER_PSW_SAVED;
}

} // namespace

int UpdateAndSaveUserPsw(CUserCfg& config, const std::string& userId, const std::string* oldPassword,
                         const std::string& newPassword, const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserCfg::UpdateAndSaveUserPsw");
    {
        // This hold ends with the block, so threads waiting for the transfer lock are not kept
        // waiting by the disk work that follows.
        std::lock_guard hold(config.TransferLock());
        const int index = config.FindUserById(userId);
        if (index < 0)
            return USER_PSW_NO_USER;
        // A null oldPassword skips the check, so the caller must already have decided that the
        // change is allowed.
        if (oldPassword && *oldPassword != config.m_arrUsers[static_cast<size_t>(index)].m_strPassword)
            return USER_PSW_WRONG_OLD;
    }
    const int written = WritePasswordThroughFile(userId, newPassword, path);
    if (written != USER_PSW_SAVED) {
        // The other two failures have already logged a line naming the user; the lines for an
        // unsaved file do not, so it is added here.
        if (written == USER_PSW_NOT_SAVED)
            KVN_LOG(LOG_ERROR, "The user file was not written: the password of %s is unchanged", userId.c_str());
        return written;
    }
    std::lock_guard hold(config.TransferLock());
    // The lock was released during the file work, so the earlier index may no longer fit and the
    // user is searched again. If the user has left the in-memory list meanwhile, the result is
    // still USER_PSW_SAVED, because the file holds the new password.
    const int index = config.FindUserById(userId);
    if (index >= 0)
        config.m_arrUsers[static_cast<size_t>(index)].m_strPassword = newPassword;
    return USER_PSW_SAVED;
}
