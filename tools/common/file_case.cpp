/*
 * Looks for the exact name first and reads the folder only when that fails, comparing its entries
 * without regard to letter case.
 */
#include "tools/common/file_case.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <strings.h>

namespace fs = std::filesystem;

namespace kvn::tools {

bool FindFileIgnoringCase(const std::string& folder, const std::string& name, std::string& path) {
    std::string joined = folder;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    std::error_code ec;
    if (fs::exists(joined + name, ec)) {
        path = joined + name;
        return true;
    }
    std::vector<std::string> matches;
    // The error code ends the loop when the folder cannot be read, instead of an exception.
    for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) matches.push_back(entry);
    }
    if (matches.empty()) return false;
    // Directory order is unspecified; sorting makes the choice among several matches repeatable.
    std::sort(matches.begin(), matches.end());
    path = joined + matches.front();
    return true;
}

bool FindPathIgnoringCase(const std::string& path, std::string& found) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return FindFileIgnoringCase("", path, found);
    // The slash stays with the folder, so "/name" is looked up in the root and not in the current
    // directory.
    return FindFileIgnoringCase(path.substr(0, slash + 1), path.substr(slash + 1), found);
}

} // namespace kvn::tools
