#pragma once
// CConsoleKeyboard: the order in which a console view handles the
// operator's keys, so each key press gives at most one keystroke message:
// key-down (coded by VkToAcp; a key without a code waits for its character),
// Alt keys, the Print Screen key-up and characters, with the character-
// pending flag between a key-down and its character, the selection's part
// (a plain key forgets it, Shift with a cursor key extends it) and Ctrl+C /
// Ctrl+V. The GUI maps its key events onto these calls; a false result sends
// the event on to the window's default processing.
#include "consol/console_input.h"
#include "consol/key_coding.h"

#include <cstdint>
#include <functional>

namespace kvn::consol {

// Keys that type characters: neither their virtual key nor their scan code
// ever reaches a log line.
bool IsCharacterVk(uint32_t vk);

class CConsoleSelection;

class CConsoleKeyboard {
public:
    struct Actions {
        std::function<void()> copy;  // Ctrl+C: copy the selection
        std::function<void()> paste; // Ctrl+V: paste at the cursor
    };

    // selection may be null (a view without one).
    CConsoleKeyboard(CConsoleInput& input, CConsoleSelection* selection, Actions actions = {});

    // The session's and settings' part of the coding (layout, host language,
    // keypad type, options bit 0, remaps); the last Shift is kept here.
    void SetContext(const KeyContext& context);
    const KeyContext& Context() const { return m_context; }

    // Print Screen's key-down is taken and dropped: the key is coded at its
    // release only.
    bool KeyDown(const KeyStroke& key);
    bool SysKeyDown(const KeyStroke& key);
    // Print Screen (44) key-up, with or without Alt: sent without the
    // read-only check.
    bool KeyUp(const KeyStroke& key);
    // A typed character (Unicode), taken to the OEM code page; false when
    // nothing was sent.
    bool Character(char32_t character, bool shift, bool ctrl, bool alt);

    bool IsCharacterPending() const { return m_bCharPending; }

private:
    KeyCode Code(const KeyStroke& key);

    CConsoleInput& m_input;
    CConsoleSelection* m_pSelection;
    Actions m_actions;
    KeyContext m_context;
    uint32_t m_nLastVk = 0;
    bool m_bCharPending = false;
};

} // namespace kvn::consol
