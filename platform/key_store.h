#pragma once
// KeyStore: hierarchical keys with named values (strings, 32-bit numbers and
// byte blocks) kept in files, one values file per key, below two roots: the
// machine root (settings of the installation) and the user root (per-user
// state). Key paths keep the backslash form, e.g.
// "SOFTWARE\VELMAR\KORVANE\CurrentVersion"; each part becomes a folder.
//
// Every change rewrites the key's values file through a synced temporary
// file and a rename (ReplaceFileDurably), so a reader, a crash or a power
// cut sees the old or the new contents, never a part of a file. Files and
// folders are made readable only by their owner; what root writes into a
// store another account owns is given to that account.
//
// A values file that does not load is never replaced by the next change:
// it is kept aside as ".values.damaged" in the key's folder (a name no key
// part can take), reported once per process through the damage report, and
// every read and change of that key fails with kDamagedKey until the kept
// file is removed or put back.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The product's key under the machine root and its installation value.
inline constexpr const char* KVN_PRODUCT_KEY = "SOFTWARE\\VELMAR\\KORVANE\\CurrentVersion";
inline constexpr const char* KVN_INSTALL_PATH_VALUE = "InstallPath";

namespace kvn {

enum class KeyRoot { Machine, User };

enum class KeyValueType : uint32_t {
    String = 1,
    Binary = 3,
    Dword = 4,
};

class KeyStore {
public:
    // Environment variables that point the roots elsewhere (tests).
    static constexpr const char* kMachineRootVariable = "KVN_MACHINE_KEYS";
    static constexpr const char* kUserRootVariable = "KVN_USER_KEYS";

    // Roots from the environment: the machine root is $KVN_MACHINE_KEYS, else
    // "keys" in the installation's base folder (the parent of the folder
    // holding the running program); the user root is $KVN_USER_KEYS, else
    // "kvn/keys" under $XDG_CONFIG_HOME (default ~/.config).
    KeyStore();
    KeyStore(std::string machineRoot, std::string userRoot);

    static std::string DefaultMachineRoot();
    static std::string DefaultUserRoot();

    const std::string& RootFolder(KeyRoot root) const;

    bool GetString(KeyRoot root, std::string_view key, std::string_view name, std::string& out) const;
    bool GetDword(KeyRoot root, std::string_view key, std::string_view name, uint32_t& out) const;
    bool GetBinary(KeyRoot root, std::string_view key, std::string_view name,
                   std::vector<uint8_t>& out) const;
    // The type of a value, false when it does not exist.
    bool GetType(KeyRoot root, std::string_view key, std::string_view name, KeyValueType& type) const;

    // Setting a value creates the key and its parents.
    bool SetString(KeyRoot root, std::string_view key, std::string_view name, std::string_view value);
    bool SetDword(KeyRoot root, std::string_view key, std::string_view name, uint32_t value);
    bool SetBinary(KeyRoot root, std::string_view key, std::string_view name,
                   const std::vector<uint8_t>& value);

    bool CreateKey(KeyRoot root, std::string_view key);
    bool KeyExists(KeyRoot root, std::string_view key) const;
    // Names of the direct sub-keys, sorted.
    bool EnumSubKeys(KeyRoot root, std::string_view key, std::vector<std::string>& out) const;
    // Names of the key's values in the order they were first set.
    bool EnumValues(KeyRoot root, std::string_view key, std::vector<std::string>& out) const;
    bool DeleteValue(KeyRoot root, std::string_view key, std::string_view name);
    // Deletes the key with its values and every sub-key.
    bool DeleteKey(KeyRoot root, std::string_view key);

    // errno-style reason of the last failed call on this thread (ENOENT for a
    // missing key or value, EINVAL for a bad key path or a value of another
    // type, kDamagedKey for a key whose values file does not load).
    static int LastError();

    // The reason of a call on a key whose values were found damaged.
    static constexpr int kDamagedKey = EBADMSG;
    // The damaged values file kept aside for the key, empty when there is
    // none.
    std::string DamagedFile(KeyRoot root, std::string_view key) const;
    // Told the kept path of each damaged key the process meets, once per
    // key: the program logs it. Without one, a line goes to standard error.
    using DamageReport = std::function<void(const std::string& keptFile)>;
    static void SetDamageReport(DamageReport report);

    // The process-wide store, its roots taken from the environment when it is
    // first used.
    static KeyStore& Instance();

private:
    struct Value {
        std::string name;
        KeyValueType type;
        std::vector<uint8_t> data;
    };

    bool KeyFolder(KeyRoot root, std::string_view key, std::string& folder) const;
    // locked: the caller holds the key's lock (a damaged file is kept
    // aside only under it).
    bool Load(const std::string& folder, std::vector<Value>& values, bool locked = false) const;
    // A values file's image; false for one that does not hold a whole list
    // of values.
    static bool ParseValues(const std::vector<uint8_t>& raw, std::vector<Value>& values);
    bool Store(const std::string& folder, const std::vector<Value>& values);
    bool Find(KeyRoot root, std::string_view key, std::string_view name, Value& out) const;
    bool Put(KeyRoot root, std::string_view key, std::string_view name, KeyValueType type,
             std::vector<uint8_t> data);

    std::string m_machineRoot;
    std::string m_userRoot;
};

} // namespace kvn
