#pragma once
// Keyboard-mapping files: one keyboard map per file "<folder>/<name>.txt",
// written in the keyword profile syntax. Reading a file builds a map named
// after the file and adds it to the keyboard-map set the reader owns, which
// is made (and becomes the active set) with the first file read.
//
// Keywords of a mapping file:
//   KEYBOARD_MAPPING_TYPE         SERVER or CLIENT
//   KEYBOARD_MAPPING_DESCRIPTION  the rest of the line, up to a single quote
//   KEYBOARD_MAPPING_FOR          ALL, or server::session (one line per session)
//   <key name>                    a key name ending in _KEY; its value names
//                                 the new key without "_KEY" (RESET_KEY CLEAR)
#include "config/keyboard_map.h"
#include "config/keyboard_maps.h"

#include <memory>
#include <string>

namespace kvn {

// Results of ReadKeyboardMappingFile.
enum : int {
    KEYBOARD_MAPPING_READ = 0,
    KEYBOARD_MAPPING_EMPTY = 2,
    KEYBOARD_MAPPING_FAILED = 3, // bad name, open or read failure
};

class KeyboardMappingFiles {
public:
    // folder: where the mapping files are, "../config" from the programs'
    // bin folder.
    explicit KeyboardMappingFiles(std::string folder = "../config");
    KeyboardMappingFiles(const KeyboardMappingFiles&) = delete;
    KeyboardMappingFiles& operator=(const KeyboardMappingFiles&) = delete;

    // Reads the file of that name. The name may hold only letters, digits,
    // '_' and '-'. A file that cannot be read or is empty adds no map; a
    // file with bad lines adds the map of its good lines. The process's
    // profile object is the same before and after.
    int ReadKeyboardMappingFile(const std::string& name);

    // One line of a mapping file: true when it was taken.
    static bool AssignKeyboardMappingEntry(CConfiguredKeyboardMap& map, const std::string& keyword,
                                           const std::string& value);

    // The set the files were read into; nullptr before the first map.
    CConfiguredKeyboardMaps* GetKeyboardMaps() const { return m_pKeyboardMaps.get(); }

private:
    std::string m_strFolder;
    std::unique_ptr<CConfiguredKeyboardMaps> m_pKeyboardMaps;
};

} // namespace kvn
