#pragma once
// CConsoleInput: what a console sends for the operator's keys, menu keys,
// pastes and double clicks: the keystroke messages with their key counter
// (each message takes counter + 1; after 32767 the counter restarts at 0),
// the read-only refusals, and the last key time. The view owns one and
// forwards to it; it runs on the console's thread only.
#include "consol/key_coding.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kvn::consol {

// How a key reached the console; the refusal text of a read-only session
// depends on it.
enum class KeyPath { KeyDown, Character, AltOrMenu };

// The three refusal texts.
const char* ReadOnlyText(KeyPath path);

// The next value of the key counter.
uint16_t NextKeyCounter(uint16_t counter);

// The mouse-click lParam of a cell: column | row << 8 | 1 << 24.
uint32_t MouseClickParam(uint32_t column, uint32_t row);

class CConsoleInput {
public:
    // Sends one immediate message to the server (the link's
    // PostImmediateMessageToHandler): id, hAcp, lParam.
    using Sender = std::function<bool(uint32_t id, uint32_t hAcp, uint32_t lParam)>;
    // Shows a refusal to the operator (a box without title).
    using Refusal = std::function<void(const std::string& text)>;

    explicit CConsoleInput(Sender sender, Refusal refusal = {});

    void SetSessionHandle(uint16_t hSession) { m_hSession = hSession; }
    uint16_t GetSessionHandle() const { return m_hSession; }
    void SetReadOnly(bool readOnly) { m_bReadOnly = readOnly; }
    bool IsReadOnly() const { return m_bReadOnly; }
    uint16_t GetKeyCounter() const { return m_nKeyCounter; }
    // The view's hAcp: session handle | counter of the latest message << 16.
    uint32_t GetAcpHandle() const { return uint32_t{m_hSession} | uint32_t{m_nKeyCounter} << 16; }
    std::time_t GetLastKeyTime() const { return m_lastKeyTime; }

    // Sends a key code with its flags. On a read-only session the refusal
    // for the path is shown and false returned; nothing is sent.
    bool SendKey(KeyPath path, uint16_t code, uint16_t flags);
    // On a read-only session shows the refusal for the path and returns
    // true (a command that would change the session, such as a telnet
    // connect, is not carried out); false otherwise.
    bool RefuseIfReadOnly(KeyPath path);
    // Sends without the read-only check (Print Screen key-up).
    bool SendKeyUnchecked(uint16_t code, uint16_t flags);
    // A keypad menu command; false for an unknown id (logged) or a read-only
    // session.
    bool SendMenuKey(uint32_t commandId);
    // Paste: one keystroke per character of the UTF-8 text, its code page
    // 1252 byte ('?' for a character without one) with no flags, all under
    // one new counter value; no read-only check. Returns how many were sent.
    size_t Paste(std::string_view utf8);
    // Double click on a cell (from 0): ACP_INPUT_MOUSECLICK with the current
    // hAcp; the counter does not move and there is no read-only check.
    bool MouseClick(uint32_t column, uint32_t row);

private:
    bool Post(uint16_t code, uint16_t flags);

    Sender m_sender;
    Refusal m_refusal;
    uint16_t m_hSession = 0;
    uint16_t m_nKeyCounter = 0;
    bool m_bReadOnly = false;
    std::time_t m_lastKeyTime = 0;
};

} // namespace kvn::consol
