/*
 * Keeps a list of file names, newest first, in a key store and caches nothing: each call reads the
 * store again. The two counts must exist before a path can be remembered, and Load creates them if
 * they are absent. Remembering a path picks one place to give up, shifts the names before it by
 * one and writes the path at the front.
 */
#include "tools/logrd/recent_files.h"

#include <strings.h>

namespace kvn::logrd {

bool RecentFiles::ReadName(uint32_t index, std::string& out) const {
    std::string value;
    if (!m_store.GetString(KeyRoot::User, kRecentKey, std::to_string(index), value)) return false;
    if (value.size() > kMaxStoredName) return false;
    out = value;
    return true;
}

std::vector<std::string> RecentFiles::Load() {
    std::vector<std::string> names;
    m_store.CreateKey(KeyRoot::User, kRecentKey);
    uint32_t count = 0;
    uint32_t max = 0;
    if (!m_store.GetDword(KeyRoot::User, kRecentKey, "NumberFileNames", count)) {
        m_store.SetDword(KeyRoot::User, kRecentKey, "NumberFileNames", 0);
        count = 0;
    }
    if (!m_store.GetDword(KeyRoot::User, kRecentKey, "MaxFileNames", max)) {
        m_store.SetDword(KeyRoot::User, kRecentKey, "MaxFileNames", kDefaultMaxFileNames);
    }
    // Unreadable places are skipped, so a name's position in the result can be lower than its
    // value number.
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (ReadName(i, name)) names.push_back(name);
    }
    return names;
}

// Value k-1 written as value k, from k = place down to 1; a source that
// cannot be read deletes the destination.
void RecentFiles::MoveUp(uint32_t place) {
    // Runs downward so that each value is copied before it is overwritten; upward, "0" would
    // spread over all the places. Place 0 moves nothing.
    for (uint32_t k = place; k >= 1; --k) {
        std::string value;
        if (ReadName(k - 1, value)) {
            m_store.SetString(KeyRoot::User, kRecentKey, std::to_string(k), value);
        } else {
            m_store.DeleteValue(KeyRoot::User, kRecentKey, std::to_string(k));
        }
    }
}

void RecentFiles::Remember(const std::string& path) {
    uint32_t count = 0;
    uint32_t max = 0;
    if (!m_store.GetDword(KeyRoot::User, kRecentKey, "NumberFileNames", count) ||
        !m_store.GetDword(KeyRoot::User, kRecentKey, "MaxFileNames", max)) {
        return;
    }
    bool found = false;
    uint32_t foundAt = 0;
    bool haveMissing = false;
    uint32_t missingAt = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!ReadName(i, name)) {
            if (!haveMissing) {
                haveMissing = true;
                missingAt = i;
            }
            continue;
        }
        if (!found && strcasecmp(name.c_str(), path.c_str()) == 0) {
            found = true;
            foundAt = i;
        }
    }
    // The place given up is, in order of preference, that of the same name, the first gap, a new
    // one at the end, or the last one, whose name is lost. With a, b, c stored, remembering c
    // gives place 2 and the list becomes c, a, b. Only a new place at the end raises the count.
    uint32_t place = 0;
    if (found) {
        place = foundAt;
    } else if (haveMissing) {
        place = missingAt;
    } else if (count < max) {
        place = count;
        m_store.SetDword(KeyRoot::User, kRecentKey, "NumberFileNames", count + 1);
    } else {
        place = count == 0 ? 0 : count - 1;
    }
    MoveUp(place);
    m_store.SetString(KeyRoot::User, kRecentKey, "0", path);
}

} // namespace kvn::logrd
