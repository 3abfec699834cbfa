// The HP keyboard: command mode, the reset and label keys, character and
// block modes, the soft keys with their user strings and the system menus.
#include "hp/hp.h"

#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <cstring>

namespace {

// Turns a key press into bytes for the host or into a change of cursor, screen, modes or labels.
// Keyput takes Escape and command mode first, then the keys that act alike in both modes, and
// leaves the rest to KeyCharMode, which mainly sends, or KeyBlockMode, which mainly edits the
// screen and transfers on Enter. Both pass the first eight function keys to SoftKey, which sends a
// user string or steps through the system menus. The menu position lives in m_nMenuKey, the label
// state in m_dwLabels.
constexpr int kKeyEscape = 0xE080;
constexpr int kKeySysRq = 0xE081;
constexpr int kKeyTab = 0xE085;
constexpr int kKeyNewLine = 0xE086;
constexpr int kKeyEnter = 0xE100;
constexpr int kKeyInsert = 0xE0C0;
constexpr int kKeyDelete = 0xE0C1;
constexpr int kKeyHome = 0xE0C2;
constexpr int kKeyPageUp = 0xE0C4;
constexpr int kKeyPageDown = 0xE0C5;
constexpr int kKeyUp = 0xE0C6;
constexpr int kKeyDown = 0xE0C7;
constexpr int kKeyLeft = 0xE0C8;
constexpr int kKeyRight = 0xE0C9;
constexpr int kKeyReset = 0xE1F0;
constexpr int kKeyClear = 0xE201;
constexpr int kKeyTest = 0xE202;
constexpr int kKeyEraseEof = 0xE20A;
constexpr int kKeyLatin = 0xE246;
constexpr int kKeyKana = 0xE247;
constexpr int kKeyLabels = 0xE23B;
constexpr int kKeySystemLabels = 0xE23C;
constexpr int kKeyBlockMode = 0xE23D;
constexpr int kKeyMemoryLock = 0xE23E;
constexpr int kKeyPf1 = 0xE001;
constexpr int kKeyPf8 = 0xE008;
constexpr int kKeyPf24 = 0xE018;
constexpr uint8_t kDc2 = 0x12;
constexpr uint8_t kRs = 0x1E;

// Indexed by soft key, 0 to 7. An empty text only leaves the label blank: the key still reaches
// MenuKey.
constexpr const char* kMainMenu[HP_KEYS] = {"device", "margin", "keys", "modes", "kvn", "", "", "config"};
constexpr const char* kModesMenu[HP_KEYS] = {"", "", "BLOCK", "", "MLOCK", "", "Back", ""};
constexpr const char* kMenu5[HP_KEYS] = {"Clear", "", "", "Stay", "", "", "Back", "Reset"};
constexpr const char* kOtherMenu[HP_KEYS] = {"", "", "", "", "", "", "Back", ""};

bool IsOneOf(int key, std::initializer_list<int> keys)
{
    for (int k : keys)
        if (k == key)
            return true;
    return false;
}

} // namespace

// m_nMenuKey is 0 at the main menu, otherwise the code of the key that opened the submenu, so
// 0xE004 selects the modes menu. The index is not checked and must be 0 to 7.
const char* CHp::SystemLabel(int index) const
{
    switch (m_nMenuKey) {
    case 0: return kMainMenu[index];
    case kKeyPf1 + 3: return kModesMenu[index];
    case kKeyPf1 + 4: return kMenu5[index];
    default: return kOtherMenu[index];
    }
}

int CHp::Keyput(int key, int)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::Keyput");
    key = kvn::emul::RemapCombinedKey(key);
    // Folded into 13 here, so the handlers below need no case for 0xE100.
    if (key == kKeyEnter)
        key = 13;
    // The key goes through KeyForLog because typed characters, which may be a password, must not
    // appear in the log.
    KVN_LOG(LOG_STATE, "Keyput key: %s", kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str());
    int result = 0;
    if (key == kKeyEscape) {
        // Escape toggles command mode. Other keys do not end it, so they go to KeyCommandMode
        // until Escape is pressed again.
        m_bEscapePending = m_bEscapePending ? 0 : 1;
        m_dwModes = m_bEscapePending ? (m_dwModes | HP_MODE_COMMAND) : (m_dwModes & ~HP_MODE_COMMAND);
        ShowIndicators();
        return EMUL_KEY_SCREEN;
    }
    if (m_bEscapePending)
        return KeyCommandMode(key);
    if (IsOneOf(key, {kKeyReset, kKeyLabels, kKeySystemLabels, kKeyBlockMode, kKeyMemoryLock})) {
        switch (key) {
        case kKeyReset:
            HardReset();
            break;
        // Hides the labels if either set is shown; otherwise shows the user set when the user keys
        // are active, else the system set.
        case kKeyLabels:
            if (m_dwLabels & (HP_LABELS_SYSTEM | HP_LABELS_USER))
                m_dwLabels &= ~(HP_LABELS_SYSTEM | HP_LABELS_USER);
            else if (m_dwLabels & HP_KEYS_USER)
                m_dwLabels |= HP_LABELS_USER;
            else
                m_dwLabels |= HP_LABELS_SYSTEM;
            break;
        case kKeySystemLabels:
            m_dwLabels = (m_dwLabels & ~HP_LABELS_USER) | HP_LABELS_SYSTEM;
            break;
        case kKeyBlockMode:
            m_dwModes ^= HP_MODE_BLOCK;
            break;
        default:
            MemoryLock(!(m_dwModes & HP_MODE_MEMORY_LOCK));
            break;
        }
        ShowIndicators();
        ShowLabels();
        return EMUL_KEY_SCREEN;
    }
    // Taken before the handler runs, so that a row change recorded inside it also gives
    // EMUL_KEY_SCREEN, even if ShowRowIndicator then reports nothing.
    const int shown = m_nShownRow;
    result = (m_dwModes & HP_MODE_BLOCK) ? KeyBlockMode(key) : KeyCharMode(key);
    if (ShowRowIndicator() || shown != m_nShownRow)
        result = EMUL_KEY_SCREEN;
    return result;
}

int CHp::KeyCommandMode(int key)
{
    const int low = key & 0xFF;
    // The range test keeps out special keys whose low byte happens to match: 0xE04D would
    // otherwise pass for 'M' (0x4D).
    if (key < 0xE000 && (low == 'M' || low == 'm')) {
        m_dwLabels &= ~(HP_LABELS_SYSTEM | HP_LABELS_USER);
        ShowLabels();
    } else if (key < 0xE000 && (low == 'U' || low == 'u')) {
        m_dwLabels = (m_dwLabels & ~HP_LABELS_USER) | HP_LABELS_SYSTEM;
        ShowLabels();
    }
    return EMUL_KEY_SCREEN;
}

int CHp::SoftKey(int index)
{
    // User strings apply only while the user keys are active and the system labels are not shown;
    // otherwise the key belongs to the menus.
    if (!(m_dwLabels & HP_KEYS_USER) || (m_dwLabels & HP_LABELS_SYSTEM))
        return MenuKey(index);
    KVN_TRACE(TRACE_MASK_HOST, "CHp::SoftKey");
    const char* text = m_achKeyStrings[index];
    // Only the length is logged, never the string itself.
    KVN_LOG(LOG_STATE, "Sending the string of soft key %d (%d bytes)", index + 1, static_cast<int>(std::strlen(text)));
    // With strap G set and H clear, only DC2 goes out now. The string waits in m_achText, marked
    // by HP_XFER_KEY_STRING, and in block mode it gets a closing RS.
    if ((m_dwStraps & HP_STRAP_G) && !(m_dwStraps & HP_STRAP_H)) {
        m_achText = text;
        if (m_dwModes & HP_MODE_BLOCK)
            m_achText += static_cast<char>(kRs);
        m_dwTransfer |= HP_XFER_KEY_STRING;
        SendChar(static_cast<char>(kDc2));
    } else {
        SendString(text);
    }
    return 0;
}

// From the main menu a key opens its submenu by storing its own code; in a submenu index 6 returns
// to the main menu. For example, the fourth key stores 0xE004, and the third key then toggles
// block mode.
int CHp::MenuKey(int index)
{
    const int key = kKeyPf1 + index;
    m_dwLabels = (m_dwLabels & ~HP_LABELS_USER) | HP_LABELS_SYSTEM;
    int result = EMUL_KEY_SCREEN;
    if (m_nMenuKey == 0) {
        m_nMenuKey = key;
    } else if (m_nMenuKey == kKeyPf1 + 3) {
        switch (index) {
        case 2: m_dwModes ^= HP_MODE_BLOCK; break;
        case 3: break;
        case 4: MemoryLock(!(m_dwModes & HP_MODE_MEMORY_LOCK)); break;
        case 6: m_nMenuKey = 0; break;
        default: break;
        }
    } else if (m_nMenuKey == kKeyPf1 + 4) {
        switch (index) {
        case 0: ClearToEnd(); break;
        case 3: m_nRestoreTop = 0; break;
        case 6: m_nMenuKey = 0; break;
        case 7: HardReset(); break;
        default: break;
        }
    } else if (index == 6) {
        m_nMenuKey = 0;
    } else {
        // The remaining submenus offer nothing but the way back, so their other keys just ring the
        // bell.
        m_pEmul->m_bBell = 1;
        result = EMUL_KEY_CURSOR2;
    }
    ShowIndicators();
    ShowLabels();
    return result;
}

int CHp::KeyCharMode(int key)
{
    if (key >= kKeyPf1 && key <= kKeyPf8)
        return SoftKey(key - kKeyPf1);
    if (key > kKeyPf8 && key <= kKeyPf24)
        return EMUL_KEY_FKEY;
    // These keys must stop here: further down, the low byte of the key is sent, and cursor up
    // (0xE0C6) would reach the host as 0xC6.
    if (IsOneOf(key, {kKeyEscape, kKeySysRq, kKeyTab, 0xE091, 0xE092, 0xE093, kKeyInsert, kKeyDelete, kKeyUp,
                      kKeyDown, kKeyLeft, kKeyRight, kKeyClear, kKeyTest, kKeyEraseEof, kKeyLatin, kKeyKana}))
        return 0;
    if (key == kKeyHome) {
        HomeUp();
        return EMUL_KEY_SCREEN;
    }
    if (key == kKeyPageUp) {
        PreviousPage();
        return EMUL_KEY_SCREEN;
    }
    if (key == kKeyPageDown) {
        NextPage();
        return EMUL_KEY_SCREEN;
    }
    if (key == kKeyNewLine || key == 13) {
        SendChar('\r');
        return 0;
    }
    int byte = key & 0xFF;
    // Ctrl maps both letter cases to the same control byte: 'C' is 0x43 - 0x40 = 3 and 'c' is 0x63
    // - 0x60 = 3. Bytes outside the two ranges go out unchanged.
    if (key & kvn::emul::kKeyCtrlFlag) {
        if (byte >= 0x40 && byte <= 0x5F)
            byte -= 0x40;
        else if (byte >= 'a' && byte <= 'z')
            byte -= 0x60;
    }
    SendChar(static_cast<char>(byte));
    return 0;
}

int CHp::TypeBlock(int key)
{
    if (m_iLoc < 0 || m_iLoc >= HP_SCREEN_CELLS) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    // In format mode a character may only land inside a field. From a start mark (1), or from
    // outside the fields, the cursor first moves to the cell after the start mark; with no field
    // ahead the bell rings and nothing is written.
    if ((m_dwModes & HP_MODE_FORMAT) && (!InField(m_iLoc) || m_abFields[m_iLoc] == 1)) {
        const int next = m_abFields[m_iLoc] == 1 ? m_iLoc : NextFieldStart(m_iLoc);
        if (next < 0) {
            m_pEmul->m_bBell = 1;
            return EMUL_KEY_CURSOR2;
        }
        m_iLoc = next + 1;
        if (m_iLoc >= HP_SCREEN_CELLS) {
            m_pEmul->m_bBell = 1;
            return EMUL_KEY_CURSOR2;
        }
    }
    SetCellChar(m_iLoc, static_cast<char>(key & 0xFF));
    // Advancing only below this bound keeps the cursor on the screen, and with it the m_abFields
    // read that follows.
    if (m_iLoc < HP_SCREEN_CELLS - 2)
        ++m_iLoc;
    // On an end mark (2) the cursor skips to the first cell of the next field, or stays where it
    // is if there is none.
    if ((m_dwModes & HP_MODE_FORMAT) && m_abFields[m_iLoc] == 2) {
        const int next = NextFieldStart(m_iLoc);
        if (next >= 0 && next + 1 < HP_SCREEN_CELLS)
            m_iLoc = next + 1;
    }
    return EMUL_KEY_SCREEN;
}

int CHp::KeyBlockMode(int key)
{
    if (key >= kKeyPf1 && key <= kKeyPf8)
        return SoftKey(key - kKeyPf1);
    if (key > kKeyPf8 && key <= kKeyPf24)
        return EMUL_KEY_FKEY;
    switch (key) {
    case 0x08:
    case 0xE091:
        if (key == 0x08) {
            if (m_iLoc > 0)
                --m_iLoc;
            return EMUL_KEY_CURSOR;
        }
        Tab();
        return EMUL_KEY_CURSOR;
    case 13:
    case kKeyNewLine:
        BlockTransfer();
        return 0;
    // Listed so that they do not fall to the default, where TypeBlock would write their low byte
    // into a cell.
    case kKeyEscape: case kKeySysRq: case kKeyInsert: case kKeyDelete: case kKeyPageUp: case kKeyPageDown:
    case kKeyClear: case kKeyTest: case kKeyEraseEof: case kKeyLatin: case kKeyKana:
        return EMUL_KEY_CURSOR2;
    case kKeyTab:
    case 0xE092:
    case 0xE093:
        Tab();
        return EMUL_KEY_CURSOR;
    case kKeyHome:
        HomeUp();
        return EMUL_KEY_SCREEN;
    case kKeyUp:
        // Up and Down wrap within the column: with 80 columns, Up from cell 5 goes to column 5 of
        // the last row. Right wraps from the last cell to the first, while Left stops at cell 0.
        m_iLoc = m_iLoc < LINE_LEN ? m_iLoc + (HP_SCREEN_ROWS - 1) * LINE_LEN : m_iLoc - LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyDown:
        m_iLoc = m_iLoc + LINE_LEN >= HP_SCREEN_CELLS ? m_iLoc % LINE_LEN : m_iLoc + LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyRight:
        m_iLoc = m_iLoc >= HP_SCREEN_CELLS - 1 ? 0 : m_iLoc + 1;
        return EMUL_KEY_CURSOR;
    case kKeyLeft:
        if (m_iLoc > 0)
            --m_iLoc;
        return EMUL_KEY_CURSOR;
    default:
        return TypeBlock(key);
    }
}
