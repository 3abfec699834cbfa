#pragma once
// Saving a file so that a kill or a power cut at any moment leaves either the
// old file or the new one, whole, under its name: the bytes go to a
// temporary copy beside the file, which is synced to the disk and renamed
// over the file, and then the folder is synced so the rename itself holds.
//
// The temporary copy is "<file>.kvnsave-XXXXXX" (XXXXXX: six letters and
// digits drawn at random), a mark no operator types for a copy of their own:
// a copy left by a save that was killed halfway is known by its name alone.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kvn {

// What follows the file's name in its save's temporary copy.
inline constexpr std::string_view kSaveMark = ".kvnsave-";

// Looks at the synced temporary copy (its path) before it replaces the file;
// false keeps the old file.
using SaveCheck = std::function<bool(const std::string& written)>;

// Replaces the file at path by bytes with the permission bits mode (the
// umask does not apply). check, when given, may refuse the written copy.
// 0, or the errno value of the failure (ECANCELED when check refused); the
// temporary copy never stays behind the call, and a failure leaves the old
// file as it was. A failed sync of the folder after the rename is not a
// failure: the new file is in place, only its survival of a power cut in the
// next moments is less sure.
int ReplaceFileDurably(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode,
                       const SaveCheck& check = {});

// Syncs the folder to the disk, so a rename in it holds through a power cut;
// a folder that cannot be opened or synced is left as it is.
void SyncFolder(const std::string& folder);

// Whether name (a plain file name) is a save's temporary copy of the file
// named file in the same folder.
bool IsSaveTemporaryName(std::string_view name, std::string_view file);

} // namespace kvn
