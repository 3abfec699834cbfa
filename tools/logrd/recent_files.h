#pragma once
// KvLogRd's recently browsed input files under the user root's key
// "Software\QEL\ZYRMO\KvLogRd": NumberFileNames, MaxFileNames (created as 8)
// and the names as values "0", "1", ... with the newest at "0". A stored name
// longer than 99 characters reads as missing.
#include "platform/key_store.h"

#include <string>
#include <vector>

namespace kvn::logrd {

inline constexpr const char* kRecentKey = "Software\\QEL\\ZYRMO\\KvLogRd";
inline constexpr uint32_t kDefaultMaxFileNames = 8;
inline constexpr size_t kMaxStoredName = 99;

class RecentFiles {
public:
    explicit RecentFiles(KeyStore& store) : m_store(store) {}

    // Opens or creates the key and its two counts; the stored names that can
    // be read, "0" first.
    std::vector<std::string> Load();
    // Puts a browsed path at "0" (see the dialog's Browse).
    void Remember(const std::string& path);

private:
    bool ReadName(uint32_t index, std::string& out) const;
    void MoveUp(uint32_t place);

    KeyStore& m_store;
};

} // namespace kvn::logrd
