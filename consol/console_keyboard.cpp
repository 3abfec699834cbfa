/*
 * Decides for a key event whether it becomes a keystroke, a selection change or a clipboard
 * action, or is left to the window. Key-downs and Alt keys are coded through Code, which carries
 * the last Shift scan from one key to the next. A key taken there sets the pending flag, so
 * Character drops what it types; a key left to the window clears the flag and lets its character
 * through. A key-down must therefore arrive before its character, which also needs the last
 * virtual key for the 3270 map.
 */
#include "consol/console_keyboard.h"

#include "acp/ansi_oem.h"
#include "consol/code_pages.h"
#include "consol/console_selection.h"
#include "log/trace.h"

namespace kvn::consol {

CConsoleKeyboard::CConsoleKeyboard(CConsoleInput& input, CConsoleSelection* selection, Actions actions)
    : m_input(input), m_pSelection(selection), m_actions(std::move(actions))
{
}

void CConsoleKeyboard::SetContext(const KeyContext& context)
{
    // The new context would overwrite the Shift scan remembered from earlier keys, so it is saved
    // across the assignment.
    const uint32_t lastShift = m_context.lastShiftScan;
    m_context = context;
    m_context.lastShiftScan = lastShift;
}

bool IsCharacterVk(uint32_t vk)
{
    return vk == 32 || (vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90) || (vk >= 96 && vk <= 111) ||
           (vk >= 186 && vk <= 192) || (vk >= 219 && vk <= 223) || vk == 226;
}

KeyCode CConsoleKeyboard::Code(const KeyStroke& key)
{
    const KeyCode r = VkToAcp(key, m_context);
    m_context.lastShiftScan = r.lastShiftScan;
    return r;
}

bool CConsoleKeyboard::KeyDown(const KeyStroke& key)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnKeyDown");
    const bool character = IsCharacterVk(key.vk);
    KVN_LOG(LOG_TRACE, "Virtual Key: 0x%x nFlags: 0x%x", character ? 0 : key.vk,
            character ? 0 : key.scanCode | (key.extended ? 0x100u : 0u));
    // Returns before the last virtual key and the pending flag change, so this key-down leaves no
    // trace in the state.
    if (key.vk == 44) {
        // Print Screen is coded at its release only: a desktop that keeps the
        // release for itself leaves the host without it.
        KVN_LOG(LOG_TRACE, "Print Screen waits for its release.");
        return true;
    }
    m_nLastVk = key.vk;
    KeyCode r = Code(key);
    if (r.code == 0) {
        // Shift alone arrives with key.shift set and keeps the selection, which a following cursor
        // key can then extend.
        if (m_pSelection && m_pSelection->IsSelected() && r.flags == 0 && !key.shift && !key.ctrl && !key.alt)
            m_pSelection->RestoreSelection(true);
        KVN_LOG(LOG_TRACE, "Passing to CView.");
        m_bCharPending = false;
        return false;
    }
    // Plain cursor codes drop the selection and are still sent below.
    if (r.code >= 0xE0C6 && r.code <= 0xE0C9) {
        if (m_pSelection)
            m_pSelection->RestoreSelection(true);
    } else if (r.code >= 0xE0D6 && r.code <= 0xE0D9 && m_pSelection) {
        // The selection returns the code to send, and the flags are cleared, so the host sees a
        // plain cursor move. Without a selection object the code goes out as it was coded.
        r.code = m_pSelection->ExtendByCursorKey(r.code);
        r.flags = 0;
    } else if ((r.flags & KEY_FLAG_CTRL) && (key.vk == 67 || key.vk == 86)) {
        if (key.vk == 67 && m_actions.copy)
            m_actions.copy();
        if (key.vk == 86 && m_actions.paste)
            m_actions.paste();
        // Set although nothing was sent, so that a character produced by Ctrl+C or Ctrl+V is
        // dropped too.
        m_bCharPending = true;
        return true;
    }
    // The result is ignored on purpose of the flag below: a key refused on a read-only session
    // still counts as handled, and its character does not bring a second refusal.
    m_input.SendKey(KeyPath::KeyDown, r.code, r.flags);
    m_bCharPending = true;
    return true;
}

bool CConsoleKeyboard::SysKeyDown(const KeyStroke& key)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnSysKeydown");
    if (!IsCodedAltKey(key.vk)) {
        m_bCharPending = false;
        return false;
    }
    m_nLastVk = key.vk;
    const KeyCode r = Code(key);
    // An Alt key that ends up without a code sends nothing but is still kept from the window.
    if (r.code != 0)
        m_input.SendKey(KeyPath::AltOrMenu, r.code, r.flags);
    m_bCharPending = true;
    return true;
}

bool CConsoleKeyboard::KeyUp(const KeyStroke& key)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnKeyUp");
    if (key.vk != 44)
        return false;
    const KeyCode r = Code(key);
    if (r.code == 0)
        return false;
    return m_input.SendKeyUnchecked(r.code, r.flags);
}

bool CConsoleKeyboard::Character(char32_t character, bool shift, bool ctrl, bool alt)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnChar");
    // The flag is not cleared here, so repeated characters of one handled key are all dropped.
    if (m_bCharPending)
        return false;
    uint32_t oem = AnsiToOemChar(UnicodeToCp1252(character));
    // Codes 0 to 19 stop here, except 15.
    if (oem < 20 && oem != 15) {
        KVN_LOG(LOG_TRACE, "Character not in ASCII_SPACE range. Not processed.");
        return false;
    }
    if (Uses3270CharMap(m_context.keypadType, m_context.layout)) {
        // The last virtual key tells the keypad's / (111) from the same character typed elsewhere;
        // a result of 0 means nothing is sent.
        oem = Map3270Char(oem, m_nLastVk, m_context.layout, shift);
        if (oem == 0)
            return false;
    }
    return m_input.SendKey(KeyPath::Character, static_cast<uint16_t>(oem), CharacterFlags(shift, ctrl, alt));
}

} // namespace kvn::consol
