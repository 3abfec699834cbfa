/*
 * Turns host bytes into screen changes, and keys other than function keys into single bytes for
 * the host. Process takes the byte from m_nProcessChar, moves m_iLoc, scrolls when it has passed
 * m_iScrollEnd and reports what changed as EMUL_PROCESS flags. SendKey relies on TranslateKey,
 * which needs no object. ReadyText and TypeName are static too, so the texts can be chosen before
 * the session has an emulator.
 */
#include "glass/glass.h"

#include "emul2/emul_keys.h"

#include <cstdio>

namespace {

constexpr int kBackspace = 8;
constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
constexpr int kCtrlFlag = 0x20000;

} // namespace

CGlass::CGlass()
{
    m_bWork = 1;
}

int CGlass::Process()
{
    m_nChar = m_pEmul->m_nProcessChar;
    int result = 0;
    if (m_nChar < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Glass Invalid Data: %i", m_nChar);
        result = Error(text);
    } else if (m_nChar == 0) {
        result = 0;
    } else if (m_nChar == kBackspace) {
        // At cell 0 the cursor stays put, yet the cursor result is still returned.
        if (m_iLoc > 0)
            --m_iLoc;
        result = EMUL_PROCESS_CURSOR2;
    } else if (m_nChar == kLineFeed) {
        // A row is 80 cells, so 85 becomes 165, the same column one row lower.
        m_iLoc += LINE_LEN;
        NewLine();
        result = EMUL_PROCESS_LINE | EMUL_PROCESS_SCREEN;
    } else if (m_nChar == kCarriageReturn) {
        if (CarriageReturn()) {
            NewLine();
            result = EMUL_PROCESS_LINE | EMUL_PROCESS_SCREEN;
        } else {
            result = EMUL_PROCESS_SCREEN;
        }
    } else {
        result = EMUL_PROCESS_SCREEN;
        if (PutChar(static_cast<char>(m_nChar))) {
            NewLine();
            result = EMUL_PROCESS_LINE | EMUL_PROCESS_SCREEN;
        }
    }
    if (m_iLoc > m_iScrollEnd)
        ScrollUp(0);
    // Copied last, so the session gets the position left after any scroll.
    m_pEmul->m_iCursor = m_iLoc;
    return result;
}

int CGlass::TranslateKey(int key, bool* isFunctionKey)
{
    *isFunctionKey = false;
    int value = kvn::emul::RemapCombinedKey(key);
    // These 24 codes are only flagged; SendKey then returns without sending a byte.
    if (value >= 0xE001 && value <= 0xE018) {
        *isFunctionKey = true;
        return 0;
    }
    if (value == 0xE086 || value == 0xE100)
        return kCarriageReturn;
    int low = value & 0xFF;
    if (value & kCtrlFlag) {
        // Both letter cases give the same control code: 0x20043 and 0x20063 become 3.
        if (low >= 0x40 && low <= 0x5F)
            return low - 0x40;
        if (low >= 0x61 && low <= 0x7A)
            return low - 0x60;
        return 0;
    }
    return low;
}

int CGlass::SendKey(int key)
{
    bool isFunctionKey = false;
    int byte = TranslateKey(key, &isFunctionKey);
    if (isFunctionKey)
        return EMUL_KEY_FKEY;
    SendChar(static_cast<char>(byte));
    return 0;
}

std::string CGlass::ReadyText(const CEmulBase& session)
{
    switch (session.m_nSessionKind) {
    case EMUL_KIND_TELNET: {
        if (session.m_chHostName[0] == '\0')
            return "";
        char text[EMUL_HOST_NAME_MAX + 64];
        // At most 13 + 255 + 9 + 11 characters and the terminating null, 289 bytes in all, fit the
        // 320-byte buffer.
        std::snprintf(text, sizeof text, "Connected to %.*s on port %i", EMUL_HOST_NAME_MAX - 1,
                      session.m_chHostName, session.m_nDevicePort.load());
        return text;
    }
    case EMUL_KIND_REXX:
        return "";
    default:
        return "Glass emulation ready.";
    }
}

const char* CGlass::TypeName(const CEmulBase& session)
{
    switch (session.m_nSessionKind) {
    case EMUL_KIND_TELNET:
        return "Telnet";
    case EMUL_KIND_REXX:
        return "REXX";
    default:
        return "Glass Teletype";
    }
}

CMcGlass::~CMcGlass() = default;
