/*
 * Keeps one pointer, not owned here, which each registration replaces; it is null until the first
 * one.
 */
#include "config/keyboard_map_link.h"

namespace kvn {
namespace {

KeyboardMapRenameTarget* s_pActiveKeyboardMaps = nullptr;

} // namespace

void SetActiveKeyboardMaps(KeyboardMapRenameTarget* maps)
{
    s_pActiveKeyboardMaps = maps;
}

KeyboardMapRenameTarget* GetActiveKeyboardMaps()
{
    return s_pActiveKeyboardMaps;
}

} // namespace kvn
