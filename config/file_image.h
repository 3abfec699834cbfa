#pragma once
// Configuration file images: an archive holding one root object, scrambled
// as a whole by the word rotation, written in one block; read back whole,
// unscrambled when the root's class name is not in view near its start.
#include "config/archive.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvn {

// How far into an image the root's class name is looked for.
inline constexpr size_t kPlainImageWindow = 80;

// The scrambled image of an archive whose one object record is root.
// Raises CArchiveException when root cannot be stored.
std::vector<uint8_t> StoreConfigImage(const CObject& root, const std::string& fileName = {});

// True when the image is scrambled: the root class name occurs at no start
// position p < n - len(name), n = min(80, image length).
bool IsScrambledConfigImage(std::span<const uint8_t> image, const CRuntimeClass* rootClass);

// Reads the root object (of rootClass or a class derived from it) from a
// plain or scrambled image; a scrambled image is unscrambled in place.
// Raises CArchiveException; a null root is refused (badClass).
std::unique_ptr<CObject> LoadConfigImage(std::vector<uint8_t>& image, const CRuntimeClass* rootClass,
                                         const CClassRegistry& registry, const std::string& fileName = {});

// Whole-file read; 0 or the errno value of the failure.
int ReadWholeFile(const std::string& path, std::vector<uint8_t>& contents);

enum class FileAccess {
    Default,   // an existing file's permission is kept; a new file gets 0644
    OwnerOnly, // 0600: files holding users
};

// Replaces the file at path by bytes through a synced temporary copy renamed
// over it (ReplaceFileDurably), so a failure, a kill or a power cut leaves
// the old file whole or the new one, and a shorter image leaves no stale
// tail. 0 or the errno value of the failure.
int ReplaceFileContents(const std::string& path, std::span<const uint8_t> bytes,
                        FileAccess access = FileAccess::Default);

struct ConfigLoadResult {
    std::unique_ptr<CObject> root; // null on failure
    int fileError = 0;             // errno of an open or read failure
    int archiveCause = 0;          // CArchiveException cause of a format failure
    std::string detail;            // what failed, for the log
    bool scrambled = false;        // the image was unscrambled before reading
    size_t length = 0;             // bytes read from the file
};

// Reads the file at path and its root object of rootClass.
ConfigLoadResult LoadConfigFile(const std::string& path, const CRuntimeClass* rootClass,
                                const CClassRegistry& registry);

struct ConfigSaveResult {
    int fileError = 0;    // errno of the write or rename
    int archiveCause = 0; // the root could not be stored; the file is untouched
    std::string detail;
    bool ok() const { return fileError == 0 && archiveCause == 0; }
};

// Stores root as the scrambled image of the file at path.
ConfigSaveResult SaveConfigFile(const std::string& path, const CObject& root,
                                FileAccess access = FileAccess::Default);

} // namespace kvn
