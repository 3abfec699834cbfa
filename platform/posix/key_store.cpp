/*
 * Stores typed, named values under backslash-separated keys in a machine and a user root, with one
 * folder per key and its values together in one file. Reads map the key to a folder, load the
 * whole file and pick an entry. Writes take the key's lock, load, change the list in memory and
 * replace the file by rename, so readers need no lock. A file that does not parse is set aside
 * under the lock, and its key is refused while the damaged copy exists. Fail records the reason
 * per thread for LastError.
 */
#include "platform/key_store.h"
#include "platform/shared_library.h"

#include "platform/bytes.h"
#include "platform/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

namespace {

// Like errno, it is not reset on success, so it means something only right after a failed call.
thread_local int t_lastError = 0;

// Returns false so that a bool method can record its error and leave in one statement.
bool Fail(int error)
{
    t_lastError = error;
    return false;
}

constexpr uint32_t kMagic = 0x534B564B; // "KVKS"
constexpr uint32_t kFormat = 1;
// A larger file is treated by Load as damaged.
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr const char* kValuesFile = "values";
// The leading dot keeps it apart from subkeys, because ValidPart refuses such names.
constexpr const char* kLockFile = ".lock";
// A values file that did not load, kept for the administrator.
constexpr const char* kDamagedFile = ".values.damaged";
// The fixed temporary name of earlier builds' rewrites.
constexpr const char* kOldTemporary = "values.tmp";

// One part of a key path becomes a folder name: no separators, nothing that
// climbs out of the root, no names that clash with our own files.
bool ValidPart(std::string_view part)
{
    if (part.empty() || part == "." || part == ".." || part.size() > 255)
        return false;
    if (part.front() == '.')
        return false;
    for (char c : part) {
        if (c == '/' || c == '\0')
            return false;
    }
    // A subkey of this name would be a folder where the key's values file belongs.
    return part != kValuesFile;
}

// Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". The empty part before the
// first slash is skipped.
bool MakeFolders(const std::string& path)
{
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty())
            continue;
        // EEXIST also covers another process making the same folder at this moment.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return Fail(errno);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(errno);
    out.clear();
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return Fail(e);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
        // Tested after each block, so memory use stays within one block of the limit.
        if (out.size() > kMaxFileBytes) {
            ::close(fd);
            return Fail(EFBIG);
        }
    }
    ::close(fd);
    return true;
}

// Holds the key's lock file locked for a read-modify-write.
class KeyLock {
public:
    explicit KeyLock(const std::string& folder)
    {
        m_fd = ::open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits until the lock is free. flock belongs to the open file, so a second KeyLock on the
        // same folder blocks even within one thread; code that already holds it must not take it
        // again.
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~KeyLock()
    {
        // Closing releases the lock. The file stays, so that all writers keep locking the same
        // one.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

std::string ProgramBaseFolder()
{
    const std::string folder = kvn::ProgramFolder();
    // Goes one level up from the program's folder: "/a/bin" gives "/a", and "/bin" gives "/".
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
}

// Damaged keys already reported by this process, and the program's report.
std::mutex g_damageLock;
std::set<std::string> g_damageReported;
KeyStore::DamageReport g_damageReport;

void ReportDamage(const std::string& kept)
{
    KeyStore::DamageReport report;
    {
        std::lock_guard hold(g_damageLock);
        // Each path is reported once per process, however often the key is read.
        if (!g_damageReported.insert(kept).second)
            return;
        // Copied so that the callback runs without the lock and may itself call SetDamageReport.
        report = g_damageReport;
    }
    if (report)
        report(kept);
    else
        std::fprintf(stderr, "%s: a key's values file does not load: it is kept as %s, and the key cannot be read "
                             "or changed until that file is removed\n",
                     program_invocation_short_name, kept.c_str());
}

bool PathExists(const std::string& path)
{
    struct stat st;
    // lstat also finds a link whose target is gone, so such a name counts as taken.
    return ::lstat(path.c_str(), &st) == 0;
}

// Under the key's lock: the temporary copies of writers that died before
// their rename (no writer of the key is under way).
void RemoveDeadWritersCopies(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    // Names are collected first and removed after the listing, so the folder does not change while
    // it is being read.
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == kOldTemporary || IsSaveTemporaryName(name, kValuesFile))
            dead.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : dead) {
        struct stat st;
        // Only regular files go: "values.tmp" is also a valid subkey name, and its folder must
        // stay.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str());
    }
}

// A result other than 0 stops the nftw walk and becomes its return value.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// A store that belongs to another account stays that account's when root
// writes to it: the folders below the root down to the key, the key's lock
// and its values file are given to the root folder's owner, so that account
// can still read and change what root wrote.
void KeepStoreOwner(const std::string& rootFolder, const std::string& keyFolder)
{
    if (::geteuid() != 0)
        return;
    struct stat root;
    // A store owned by root itself needs no handover.
    if (::stat(rootFolder.c_str(), &root) != 0 || root.st_uid == 0)
        return;
    const auto give = [&](const std::string& path) { (void)!::lchown(path.c_str(), root.st_uid, root.st_gid); };
    // Relies on keyFolder starting with rootFolder, as KeyFolder builds it. For "/s" and "/s/a/b"
    // the loop gives away "/s" and "/s/a"; the key's own folder follows after it.
    for (size_t at = rootFolder.size(); at != std::string::npos && at <= keyFolder.size();
         at = keyFolder.find('/', at + 1)) {
        give(keyFolder.substr(0, at));
        if (at == keyFolder.size())
            break;
    }
    give(keyFolder);
    give(keyFolder + "/" + kLockFile);
    give(keyFolder + "/" + kValuesFile);
}

} // namespace

KeyStore::KeyStore() : KeyStore(DefaultMachineRoot(), DefaultUserRoot()) {}

KeyStore::KeyStore(std::string machineRoot, std::string userRoot)
    : m_machineRoot(std::move(machineRoot)), m_userRoot(std::move(userRoot))
{
}

std::string KeyStore::DefaultMachineRoot()
{
    if (const char* env = std::getenv(kMachineRootVariable); env && *env)
        return env;
    return ProgramBaseFolder() + "/keys";
}

std::string KeyStore::DefaultUserRoot()
{
    if (const char* env = std::getenv(kUserRootVariable); env && *env)
        return env;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kvn/keys";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/kvn/keys";
}

KeyStore& KeyStore::Instance()
{
    // Built on first use, so the root variables are read once and later changes to them have no
    // effect on this store.
    static KeyStore store;
    return store;
}

int KeyStore::LastError()
{
    return t_lastError;
}

const std::string& KeyStore::RootFolder(KeyRoot root) const
{
    return root == KeyRoot::Machine ? m_machineRoot : m_userRoot;
}

// Maps a key to its folder without touching the disk: "A\B" becomes root/A/B, and an empty key is
// the root itself. On failure folder may hold a partial path and must not be used.
bool KeyStore::KeyFolder(KeyRoot root, std::string_view key, std::string& folder) const
{
    folder = RootFolder(root);
    if (folder.empty())
        return Fail(EINVAL);
    size_t pos = 0;
    while (pos < key.size()) {
        size_t next = key.find('\\', pos);
        if (next == std::string_view::npos)
            next = key.size();
        std::string_view part = key.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty())
            continue; // a doubled or trailing backslash
        if (!ValidPart(part))
            return Fail(EINVAL);
        folder += '/';
        folder += part;
    }
    return true;
}

void KeyStore::SetDamageReport(DamageReport report)
{
    std::lock_guard hold(g_damageLock);
    // A report set late is not called for damage already reported.
    g_damageReport = std::move(report);
}

// Empty unless a set-aside copy exists; a damaged file still in its original place is not
// returned.
std::string KeyStore::DamagedFile(KeyRoot root, std::string_view key) const
{
    std::string folder;
    if (!KeyFolder(root, key, folder))
        return {};
    const std::string kept = folder + "/" + kDamagedFile;
    return PathExists(kept) ? kept : std::string();
}

// Reads what Store writes: magic, format and count, then per value the name length, name, type,
// data length and data. On failure values may be partly filled, and Load clears it.
bool KeyStore::ParseValues(const std::vector<uint8_t>& raw, std::vector<Value>& values)
{
    ByteReader in(raw);
    if (in.u32le() != kMagic || in.u32le() != kFormat)
        return false;
    const uint32_t count = in.u32le();
    // A cheap bound before the loop: each value takes at least 12 bytes for its three numbers, so
    // a count above the file size cannot be right.
    if (!in.ok() || count > raw.size())
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        Value v;
        const uint32_t nameLen = in.u32le();
        // Lengths come from the file, so each is compared with what is left before it is used.
        if (nameLen > in.remaining())
            return false;
        v.name = in.text(nameLen);
        v.type = static_cast<KeyValueType>(in.u32le());
        const uint32_t dataLen = in.u32le();
        if (dataLen > in.remaining())
            return false;
        auto data = in.bytes(dataLen);
        v.data.assign(data.begin(), data.end());
        if (!in.ok())
            return false;
        values.push_back(std::move(v));
    }
    // Bytes after the last value also make the file invalid.
    return in.ok() && in.remaining() == 0;
}

// The locked argument tells whether the caller holds the key's KeyLock; only then may the values
// file be moved.
bool KeyStore::Load(const std::string& folder, std::vector<Value>& values, bool locked) const
{
    values.clear();
    const std::string file = folder + "/" + kValuesFile;
    const std::string kept = folder + "/" + kDamagedFile;
    std::vector<uint8_t> raw;
    if (!ReadWholeFile(file, raw)) {
        // No values file is normal for a new key and gives an empty list, unless a set-aside copy
        // shows that values were lost.
        if (LastError() == ENOENT) {
            if (!PathExists(kept))
                return true; // a key without values
            // Its values were lost: none are made up in their place.
            ReportDamage(kept);
            return Fail(kDamagedKey);
        }
        // Other read errors, such as a denied permission, say nothing about the content, so the
        // file is left alone.
        if (LastError() != EFBIG)
            return false;
    } else if (ParseValues(raw, values)) {
        return true;
    }
    values.clear();
    if (!locked) {
        // Kept aside only under the key's lock, so a good file a writer has
        // put in its place meanwhile is never the one moved.
        const KeyLock lock(folder);
        // Reads again under the lock, since a writer may have replaced the file meanwhile. Passing
        // true limits this to one repeat.
        if (lock.ok())
            return Load(folder, values, true);
    }
    // A copy kept from an earlier damage is never replaced: the file found
    // now stays where it is, and the key refused, until that copy is gone.
    std::string where = file;
    if (locked && !PathExists(kept) && ::rename(file.c_str(), kept.c_str()) == 0) {
        where = kept;
        SyncFolder(folder);
    }
    ReportDamage(where);
    return Fail(kDamagedKey);
}

// Needs the key's lock and the complete list, because the file is rewritten as a whole. On failure
// before the rename the old values remain.
bool KeyStore::Store(const std::string& folder, const std::vector<Value>& values)
{
    ByteWriter out;
    out.u32le(kMagic);
    out.u32le(kFormat);
    out.u32le(static_cast<uint32_t>(values.size()));
    for (const Value& v : values) {
        out.u32le(static_cast<uint32_t>(v.name.size()));
        out.bytes(v.name);
        out.u32le(static_cast<uint32_t>(v.type));
        out.u32le(static_cast<uint32_t>(v.data.size()));
        out.bytes(v.data);
    }
    // The key's lock is held: no other writer of the key is under way.
    RemoveDeadWritersCopies(folder);
    if (const int error = ReplaceFileDurably(folder + "/" + kValuesFile, out.data(), 0600); error != 0)
        return Fail(error);
    return true;
}

bool KeyStore::Find(KeyRoot root, std::string_view key, std::string_view name, Value& out) const
{
    std::string folder;
    if (!KeyFolder(root, key, folder))
        return false;
    struct stat st;
    // Checked here because Load would take a missing folder for a key without values.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(ENOENT);
    std::vector<Value> values;
    if (!Load(folder, values))
        return false;
    for (Value& v : values) {
        if (v.name == name) {
            // out is written only on a match; names are compared byte for byte, so case matters.
            out = std::move(v);
            return true;
        }
    }
    return Fail(ENOENT);
}

bool KeyStore::Put(KeyRoot root, std::string_view key, std::string_view name, KeyValueType type,
                   std::vector<uint8_t> data)
{
    // One value may take at most 32 MiB, half of what a values file may hold.
    if (data.size() > kMaxFileBytes / 2)
        return Fail(EFBIG);
    std::string folder;
    // The folders come first, because the lock file lives in the key's folder.
    if (!KeyFolder(root, key, folder) || !MakeFolders(folder))
        return false;
    KeyLock lock(folder);
    if (!lock.ok())
        return Fail(errno);
    std::vector<Value> values;
    // The lock is held from here until after Store, so no other writer's change is lost. A damaged
    // key fails here and is not overwritten.
    if (!Load(folder, values, true))
        return false;
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.name == name; });
    // New values go to the end, and EnumValues lists them in that order; an existing one keeps its
    // place but takes the new type.
    if (it == values.end()) {
        values.push_back(Value{std::string(name), type, std::move(data)});
    } else {
        it->type = type;
        it->data = std::move(data);
    }
    if (!Store(folder, values))
        return false;
    // Runs after Store, since the rename has just put a new file, owned by the writer, in place.
    KeepStoreOwner(RootFolder(root), folder);
    return true;
}

bool KeyStore::GetString(KeyRoot root, std::string_view key, std::string_view name, std::string& out) const
{
    Value v;
    if (!Find(root, key, name, v))
        return false;
    // No conversion between types: a value of another type gives EINVAL and leaves out unchanged.
    if (v.type != KeyValueType::String)
        return Fail(EINVAL);
    out.assign(v.data.begin(), v.data.end());
    return true;
}

bool KeyStore::GetDword(KeyRoot root, std::string_view key, std::string_view name, uint32_t& out) const
{
    Value v;
    if (!Find(root, key, name, v))
        return false;
    // The size is checked as well, because the file format allows any length for any type.
    if (v.type != KeyValueType::Dword || v.data.size() != 4)
        return Fail(EINVAL);
    ByteReader in(v.data);
    out = in.u32le();
    return true;
}

bool KeyStore::GetBinary(KeyRoot root, std::string_view key, std::string_view name,
                         std::vector<uint8_t>& out) const
{
    Value v;
    if (!Find(root, key, name, v))
        return false;
    if (v.type != KeyValueType::Binary)
        return Fail(EINVAL);
    out = std::move(v.data);
    return true;
}

bool KeyStore::GetType(KeyRoot root, std::string_view key, std::string_view name, KeyValueType& type) const
{
    Value v;
    if (!Find(root, key, name, v))
        return false;
    type = v.type;
    return true;
}

bool KeyStore::SetString(KeyRoot root, std::string_view key, std::string_view name, std::string_view value)
{
    return Put(root, key, name, KeyValueType::String, std::vector<uint8_t>(value.begin(), value.end()));
}

bool KeyStore::SetDword(KeyRoot root, std::string_view key, std::string_view name, uint32_t value)
{
    ByteWriter w;
    w.u32le(value);
    return Put(root, key, name, KeyValueType::Dword, w.take());
}

bool KeyStore::SetBinary(KeyRoot root, std::string_view key, std::string_view name,
                         const std::vector<uint8_t>& value)
{
    return Put(root, key, name, KeyValueType::Binary, value);
}

// Also succeeds for an existing key. Missing parents are created, but no values file.
bool KeyStore::CreateKey(KeyRoot root, std::string_view key)
{
    std::string folder;
    return KeyFolder(root, key, folder) && MakeFolders(folder);
}

// A missing folder gives false without recording an error, so callers set ENOENT themselves.
bool KeyStore::KeyExists(KeyRoot root, std::string_view key) const
{
    std::string folder;
    if (!KeyFolder(root, key, folder))
        return false;
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool KeyStore::EnumSubKeys(KeyRoot root, std::string_view key, std::vector<std::string>& out) const
{
    out.clear();
    std::string folder;
    if (!KeyFolder(root, key, folder))
        return false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return Fail(errno);
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // Drops "." and "..", the lock, the values file and a set-aside copy.
        if (!ValidPart(name))
            continue;
        struct stat st;
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return true;
}

bool KeyStore::EnumValues(KeyRoot root, std::string_view key, std::vector<std::string>& out) const
{
    out.clear();
    std::string folder;
    if (!KeyExists(root, key))
        return Fail(ENOENT);
    // The result can be ignored: KeyExists has just accepted the same key.
    KeyFolder(root, key, folder);
    std::vector<Value> values;
    if (!Load(folder, values))
        return false;
    for (const Value& v : values)
        out.push_back(v.name);
    return true;
}

bool KeyStore::DeleteValue(KeyRoot root, std::string_view key, std::string_view name)
{
    std::string folder;
    if (!KeyExists(root, key))
        return Fail(ENOENT);
    KeyFolder(root, key, folder);
    KeyLock lock(folder);
    std::vector<Value> values;
    if (!Load(folder, values, lock.ok()))
        return false;
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.name == name; });
    if (it == values.end())
        return Fail(ENOENT);
    // Removing the last value leaves a values file with count 0, and the key still exists.
    values.erase(it);
    return Store(folder, values);
}

bool KeyStore::DeleteKey(KeyRoot root, std::string_view key)
{
    std::string folder;
    if (!KeyFolder(root, key, folder))
        return false;
    // An empty key, or one of backslashes only, maps to the root.
    if (folder == RootFolder(root))
        return Fail(EINVAL); // never the whole root
    if (!KeyExists(root, key))
        return Fail(ENOENT);
    // FTW_DEPTH visits the contents before their folder, so each folder is empty when removed, and
    // FTW_PHYS does not follow links. Subkeys go too; an error midway leaves the rest in place.
    if (::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return Fail(errno);
    return true;
}

} // namespace kvn
