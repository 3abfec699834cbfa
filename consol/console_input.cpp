/*
 * Turns coded keys, pasted text and double clicks into calls of the sender callback. Single keys
 * meet in Post, which steps the counter and packs code and flags; SendKey puts the read-only check
 * before it, and SendMenuKey looks up a code and then takes SendKey's path. Paste and MouseClick
 * call the sender themselves, because a paste steps the counter once for the whole text and a
 * click not at all. Without a sender, a send counts as failed.
 */
#include "consol/console_input.h"

#include "acp/acp_ids.h"
#include "consol/code_pages.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"

namespace kvn::consol {

const char* ReadOnlyText(KeyPath path)
{
    switch (path) {
    case KeyPath::KeyDown: return "Read-Only session. Keyboard input not allowed";
    case KeyPath::Character: return "Read Only session, Keyboard input not allowed";
    case KeyPath::AltOrMenu: break;
    }
    return "This is a Read Only Session, no keyboard input allowed";
}

uint16_t NextKeyCounter(uint16_t counter)
{
    // 32766 gives 32767 and 32767 gives 0, so the counter fits 15 bits and the top bit of hAcp
    // stays clear.
    return counter >= 32767 ? 0 : static_cast<uint16_t>(counter + 1);
}

uint32_t MouseClickParam(uint32_t column, uint32_t row)
{
    // Column 79, row 24 gives 0x0100184F. Both are cut to one byte, so column 256 would arrive as
    // 0.
    return (column & 0xFF) | (row & 0xFF) << 8 | 1u << 24;
}

CConsoleInput::CConsoleInput(Sender sender, Refusal refusal)
    : m_sender(std::move(sender)), m_refusal(std::move(refusal))
{
}

bool CConsoleInput::Post(uint16_t code, uint16_t flags)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::SendKey");
    // The step must come before GetAcpHandle, so that the message carries its own number. The
    // counter and the last key time move even when the send fails.
    m_nKeyCounter = NextKeyCounter(m_nKeyCounter);
    const uint32_t hAcp = GetAcpHandle();
    const uint32_t lParam = uint32_t{code} | uint32_t{flags} << 16;
    const bool sent = m_sender && m_sender(ACP_INPUT_KEYSTROKE, hAcp, lParam);
    // A character key may be part of a password: logged without its value.
    KVN_LOG(LOG_TRACE, "ACP char posted: %s  hAcp: 0x%x", kvn::emul::KeyForLog(lParam).c_str(), hAcp);
    m_lastKeyTime = std::time(nullptr);
    return sent;
}

bool CConsoleInput::RefuseIfReadOnly(KeyPath path)
{
    if (!m_bReadOnly)
        return false;
    // The callback may be empty; the key is refused all the same.
    if (m_refusal)
        m_refusal(ReadOnlyText(path));
    return true;
}

bool CConsoleInput::SendKey(KeyPath path, uint16_t code, uint16_t flags)
{
    if (RefuseIfReadOnly(path))
        return false;
    return Post(code, flags);
}

bool CConsoleInput::SendKeyUnchecked(uint16_t code, uint16_t flags)
{
    return Post(code, flags);
}

bool CConsoleInput::SendMenuKey(uint32_t commandId)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::On3270SpecialKeys");
    const std::optional<uint16_t> code = MenuKeyCode(commandId);
    if (!code) {
        KVN_LOG(LOG_ERROR, "Invalid ID: %d", commandId);
        return false;
    }
    KVN_LOG(LOG_TRACE, "Valid keypad character recieved: %d", commandId);
    return SendKey(KeyPath::AltOrMenu, *code, 0);
}

size_t CConsoleInput::Paste(std::string_view utf8)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::Paste");
    const std::u32string text = DecodeUtf8(utf8);
    if (text.empty())
        return 0;
    // Stepped once, after the empty-text return, so an empty paste uses up no counter value and
    // all characters share one hAcp.
    m_nKeyCounter = NextKeyCounter(m_nKeyCounter);
    const uint32_t hAcp = GetAcpHandle();
    size_t sent = 0;
    for (char32_t c : text) {
        const uint32_t byte = UnicodeToCp1252(c);
        // A failed send does not stop the loop: three characters with one failure return 2.
        if (m_sender && m_sender(ACP_INPUT_KEYSTROKE, hAcp, byte))
            ++sent;
        KVN_LOG(LOG_TRACE, "ACP char-paste posted: %s  hAcp: 0x%x", kvn::emul::KeyForLog(byte).c_str(), hAcp);
    }
    m_lastKeyTime = std::time(nullptr);
    return sent;
}

bool CConsoleInput::MouseClick(uint32_t column, uint32_t row)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnLButtonDblClk");
    const uint32_t lParam = MouseClickParam(column, row);
    KVN_LOG(LOG_TRACE, "Mouse click posted. Column: %d Row: %d", column, row);
    return m_sender && m_sender(ACP_INPUT_MOUSECLICK, GetAcpHandle(), lParam);
}

} // namespace kvn::consol
