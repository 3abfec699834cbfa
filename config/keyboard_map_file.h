#pragma once
// Keyboard maps from keyboard-mapping files. The server profile reads each
// file named by KEYBOARD_MAPPING_NAME ("<config folder>/<name>.txt", in the
// profile syntax) and hands its lines here: every file becomes one map named
// after it, added to the keyboard-map set this builder owns. The set is made,
// and becomes the active set, with the first file read.
//
// Keywords of a mapping file:
//   KEYBOARD_MAPPING_TYPE         SERVER or CLIENT
//   KEYBOARD_MAPPING_DESCRIPTION  the rest of the line, up to a single quote
//   KEYBOARD_MAPPING_FOR          ALL, or server::session (one line per session)
//   <key name>                    a key name ending in _KEY; its value names
//                                 the new key without "_KEY" (RESET_KEY CLEAR)
//
// A program installs its builder with
// CKvnServerProfile::SetKeyboardMappingTarget before it reads its profile.
#include "basui/kvn_server_profile.h"
#include "config/keyboard_map.h"
#include "config/keyboard_maps.h"

#include <memory>
#include <string>

namespace kvn {

class KeyboardMappingFiles : public KeyboardMappingTarget {
public:
    KeyboardMappingFiles() = default;
    KeyboardMappingFiles(const KeyboardMappingFiles&) = delete;
    KeyboardMappingFiles& operator=(const KeyboardMappingFiles&) = delete;

    void BeginKeyboardMap(const std::string& name) override;
    bool AssignKeyboardMappingEntry(const std::string& keyword, const std::string& value) override;
    void EndKeyboardMap() override;

    // One line of a mapping file into map: true when it was taken.
    static bool AssignEntry(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value);

    // The set the files were read into; nullptr before the first map.
    CConfiguredKeyboardMaps* GetKeyboardMaps() const { return m_pKeyboardMaps.get(); }

private:
    std::unique_ptr<CConfiguredKeyboardMaps> m_pKeyboardMaps;
    std::unique_ptr<CConfiguredKeyboardMap> m_pMap; // the file being read
};

} // namespace kvn
