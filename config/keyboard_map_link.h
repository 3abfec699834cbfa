#pragma once
// The active keyboard-map set as the host list sees it: when a host session
// is renamed, the maps that name the session follow. The keyboard-map set
// registers itself here while it is the active one.
#include <string>

namespace kvn {

class KeyboardMapRenameTarget {
public:
    virtual ~KeyboardMapRenameTarget() = default;
    // Renames the session in every map of the set; true.
    virtual bool RenameSessionInKeyboardMap(const std::string& oldName,
                                            const std::string& newName) = 0;
};

// nullptr clears the registration.
void SetActiveKeyboardMaps(KeyboardMapRenameTarget* maps);
KeyboardMapRenameTarget* GetActiveKeyboardMaps();

} // namespace kvn
