// The 3151 keyboard: ACP key codes to what a 3151 sends, the escape-key table
// for F1 to F36 and the command keys, character mode and block mode with its
// keyed data. Typed characters reach the log only through KeyForLog.
#include "3151/c3151.h"

#include "emul2/emul_keys.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Turns each key code into bytes for the host or into a change of the local screen. Keyput is the
// way in: it remaps the key, resolves a pending Escape prefix, refuses keys while the keyboard is
// locked and then chooses by m_chOperatingMode. Character mode sends its bytes at once, while
// block mode edits cells and collects typed bytes in m_achKeyedData until Enter or NewLine sends
// them. The cursor m_iLoc and the attribute words are shared by typing, tabs and cursor keys. The
// EMUL_KEY_ results tell the caller what kind of key was handled.
constexpr uint8_t kEsc = 0x1B;
constexpr int kKeyEscape = 0xE080;
constexpr int kKeySysRq = 0xE081;
constexpr int kKeyTab = 0xE085;
constexpr int kKeyNewLine = 0xE086;
constexpr int kKeyBackTab1 = 0xE091;
constexpr int kKeyTab2 = 0xE092;
constexpr int kKeyBackTab2 = 0xE093;
constexpr int kKeyInsert = 0xE0C0;
constexpr int kKeyDelete = 0xE0C1;
constexpr int kKeyHome = 0xE0C2;
constexpr int kKeyUp = 0xE0C6;
constexpr int kKeyDown = 0xE0C7;
constexpr int kKeyLeft = 0xE0C8;
constexpr int kKeyRight = 0xE0C9;
constexpr int kKeyEnter = 0xE100;
constexpr int kKeyReset = 0xE1F0;
constexpr int kKeyClear = 0xE201;
constexpr int kKeyTest = 0xE202;
constexpr int kKeyEraseEof = 0xE20A;
constexpr int kKeyLatin = 0xE246;
constexpr int kKeyKana = 0xE247;
constexpr uint32_t kProtected = 0x8000;

// Accepts more codes than KeyTo3151Code has letters for. 0xE011, for example, passes here but gets
// letter 0, so both mode handlers return EMUL_KEY_FKEY and send nothing instead of treating it as
// a character.
bool IsFunctionKey(int key)
{
    return (key >= 0xE001 && key <= 0xE024) || (key >= 0xE031 && key <= 0xE03C) || (key >= 0xE049 && key <= 0xE054);
}

// One entry of the escape-key table: the key after the Escape key, the log
// text and the bytes (T stands for the turnaround character).
struct EscapeKey {
    char key;
    const char* text;
    const char* bytes;
    // False for Q, X and Z, whose bytes go out without the turnaround character.
    bool turnaround;
};

// Letters are listed in upper case because KeyEscapePending folds to upper case before it
// searches. Some byte strings are split after \x1b because a hex escape takes in every hex digit
// that follows: "\x1ba" would be read as one number, not as ESC and the letter a. Split any new
// entry whose next character is 0-9, a-f or A-F.
constexpr EscapeKey kEscapeKeys[] = {
    {'1', "Sending F1 escape sequence", "\x1b" "a", true},
    {'2', "Sending F2 escape sequence", "\x1b" "b", true},
    {'3', "Sending F3 escape sequence", "\x1b" "c", true},
    {'4', "Sending F4 escape sequence", "\x1b" "d", true},
    {'5', "Sending F5 escape sequence", "\x1b" "e", true},
    {'6', "Sending F6 escape sequence", "\x1b" "f", true},
    {'7', "Sending F7 escape sequence", "\x1b" "g", true},
    {'8', "Sending F8 escape sequence", "\x1b" "h", true},
    {'9', "Sending F9 escape sequence", "\x1b" "i", true},
    {'0', "Sending F10 escape sequence", "\x1b" "j", true},
    {'-', "Sending F11 escape sequence", "\x1b" "k", true},
    {'=', "Sending F12 escape sequence", "\x1b" "l", true},
    {'!', "Sending F13 escape sequence", "\x1b!a", true},
    {'@', "Sending F14 escape sequence", "\x1b!b", true},
    {'#', "Sending F15 escape sequence", "\x1b!c", true},
    {'$', "Sending F16 escape sequence", "\x1b!d", true},
    {'%', "Sending F17 escape sequence", "\x1b!e", true},
    {'^', "Sending F18 escape sequence", "\x1b!f", true},
    {'&', "Sending F19 escape sequence", "\x1b!g", true},
    {'*', "Sending F20 escape sequence", "\x1b!h", true},
    {'(', "Sending F21 escape sequence", "\x1b!i", true},
    {')', "Sending F22 escape sequence", "\x1b!j", true},
    {'_', "Sending F23 escape sequence", "\x1b!k", true},
    {'+', "Sending F24 escape sequence", "\x1b!l", true},
    {'A', "Sending F25 escape sequence", "\x1b\"a", true},
    {'E', "Sending F26 escape sequence", "\x1b\"b", true},
    {'G', "Sending F27 escape sequence", "\x1b\"c", true},
    {'R', "Sending F30 escape sequence", "\x1b\"f", true},
    {'\\', "Sending F31 escape sequence", "\x1b\"g", true},
    {'/', "Sending F32 escape sequence", "\x1b\"h", true},
    {'}', "Sending F34 escape sequence", "\x1b\"j", true},
    {'[', "Sending F35 escape sequence", "\x1b\"k", true},
    {']', "Sending F36 escape sequence", "\x1b\"l", true},
    {'<', "Sending Default All Function Keys command", "\x1b t", true},
    {'B', "Sending Print command", "\x1bW", true},
    {'C', "Sending Print Line command", "\x1bU", true},
    {'D', "Sending Print Message command", "\x1bV", true},
    {'H', "Sending Insert Line command", "\x1bN", true},
    {'I', "Sending Back Tab command", "\x1b" "2", true},
    {'J', "Sending Erase Input command", "\x1bK", true},
    {'K', "Sending Keyboard Reset command", "\x1b!z", true},
    {'V', "Sending Keyboard Reset command", "\x1b!z", true},
    {'L', "Sending Delete Character command", "\x1bQ", true},
    {'M', "Sending Jump Partition command", "\x1b\"Z", true},
    {'N', "Sending Send Message command", "\x1b 8", true},
    {'O', "Sending Send Line command", "\x1b!8", true},
    {'P', "Sending PA1 command", "\x1b!m", true},
    {'Q', "Sending Insert Character command", "\x1bP", false},
    {'S', "Sending Send Page command", "\x1b" "8", true},
    {'T', "Sending PA3 command", "\x1b!o", true},
    {'U', "Sending Delete Line command", "\x1bO", true},
    {'W', "Sending PA2 command", "\x1b!n", true},
    {'X', "Sending Erase EOP command", "\x1bJ", false},
    {'Y', "Sending Clear page command", "\x1bL", true},
    {'Z', "Sending Delete character command", "\x1bQ", false},
    {'{', "Sending Home command", "\x1bH", true},
};

// Keys of character mode that send a fixed text (after the log text).
struct CharKey {
    int key;
    const char* text;
    const char* bytes;
};

// KeyCharMode searches this table only after its own branches, so a key that is tested there by
// name would never be found here.
constexpr CharKey kCharKeys[] = {
    {kKeyEscape, "Processing Escape key", "\x1b"},
    {kKeyTab, "Processing Forward Tab", "\t"},
    {kKeyTab2, "Processing Forward Tab", "\t"},
    {kKeyBackTab1, "Processing Back Tab", "\x1b" "2"},
    {kKeyBackTab2, "Processing Back Tab", "\x1b" "2"},
    {kKeyDelete, "Processing Delete key", "\x1bQ"},
    {kKeyHome, "Processing Home key", "\x1bH"},
    {kKeyUp, "Processing Cursor Up", "\x1b" "A"},
    {kKeyDown, "Processing Cursor Down", "\x1b" "B"},
    {kKeyLeft, "Processing Cursor Left", "\x1b" "D"},
    {kKeyRight, "Processing Cursor Right", "\x1b" "C"},
    {kKeyEraseEof, "Processing Erase EOF key", "\x1bI"},
};

} // namespace

// Returns 0 for a first Escape, which is only remembered. The next key clears the flag whatever it
// is, so a prefix never lasts longer than one key. The second parameter is not used.
int C3151::Keyput(int key, int)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Keyput");
    key = kvn::emul::RemapCombinedKey(key);
    KVN_LOG(LOG_STATE, "Received keystroke: %s", kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str());
    if (key == kKeyEscape) {
        if (!m_bEscapePending) {
            KVN_LOG(LOG_STATE, "Received escape character.  Escape sequence beginning...");
            m_bEscapePending = 1;
            return 0;
        }
        KVN_LOG(LOG_STATE, "Received double escape sequence.");
        // No return here: the second Escape goes on as an ordinary key. Character mode then sends
        // one ESC from kCharKeys, and block mode sounds the bell.
        m_bEscapePending = 0;
    } else if (m_bEscapePending) {
        KVN_LOG(LOG_STATE, "Escape pending...");
        m_bEscapePending = 0;
        // This comes before the lock test on purpose of order: Escape followed by K or V must
        // still work on a locked keyboard, since that is what clears m_bKeyboardLocked here.
        return KeyEscapePending(key);
    }
    if (m_bKeyboardLocked) {
        KVN_LOG(LOG_STATE, "Keyboard is locked, sending beep...");
        return EMUL_KEY_CURSOR2;
    }
    if (m_chOperatingMode == 'C' || m_chOperatingMode == 'E')
        return KeyCharMode(key);
    return KeyBlockMode(key);
}

// Looks up the key after Escape and sends its bytes. Only the low byte is compared, with a-z
// folded to A-Z, so h and H both select ESC N. A key without an entry is logged and dropped with
// result 0.
int C3151::KeyEscapePending(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::KeyEscapePending");
    int ch = key & 0xFF;
    if (ch >= 'a' && ch <= 'z')
        ch = ch - 'a' + 'A';
    // These three characters are swallowed without the log line for unknown sequences.
    if (ch == ';' || ch == 'F' || ch == '~')
        return 0;
    for (const EscapeKey& e : kEscapeKeys) {
        if (e.key != ch)
            continue;
        KVN_LOG(LOG_STATE, "%s", e.text);
        if (ch == 'K' || ch == 'V') {
            // The lock is released and the message blanked locally, without waiting for the host
            // to answer the bytes sent below.
            m_bKeyboardLocked = 0;
            Set3151Message("           ");
        } else if (ch == 'Q') {
            Set3151InsertMode("INSERT");
        }
        std::string bytes = e.bytes;
        // A turnaround character of 0 means none is added. With CR set, key 5 gives ESC e CR; with
        // 0 it gives ESC e.
        if (e.turnaround && m_chTurnaroundChar)
            bytes += static_cast<char>(m_chTurnaroundChar);
        KVN_LOG(LOG_STATE, "Sending following characters to host: %s", kvn::EscapeForLog(bytes).c_str());
        SendString(bytes.c_str());
        return EMUL_KEY_SCREEN;
    }
    KVN_LOG(LOG_STATE, "Received unknown Escape sequence character: %s",
            kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str());
    return 0;
}

// Each accepted range starts again at the letter a, so several keys share one: 0xE001, 0xE00D and
// 0xE031 all give a, and 0xE00F gives 'a' + 2, which is c. The result 0 means that the key has no
// letter, and callers must test it before they build a sequence.
int C3151::KeyTo3151Code(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::KeyTo3151Code");
    KVN_LOG(LOG_STATE, "Processing keystroke: %s", kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str());
    if (key >= 0xE001 && key <= 0xE00C)
        return 'a' + key - 0xE001;
    if (key >= 0xE00D && key <= 0xE010)
        return 'a' + key - 0xE00D;
    if (key >= 0xE019 && key <= 0xE01C)
        return 'a' + key - 0xE019;
    if (key >= 0xE031 && key <= 0xE03C)
        return 'a' + key - 0xE031;
    if (key >= 0xE049 && key <= 0xE04C)
        return 'a' + key - 0xE049;
    KVN_LOG(LOG_STATE, "Undefined 3151 function key");
    return 0;
}

// Each branch either fills out, which is sent once at the end, or returns early when there is
// nothing to send. Apart from those early returns the result is 0, as no cell or cursor is changed
// here.
int C3151::KeyCharMode(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::KeyCharMode");
    std::string out;
    int result = 0;
    if (IsFunctionKey(key)) {
        KVN_LOG(LOG_STATE, "Processing program function key");
        const int letter = KeyTo3151Code(key);
        if (!letter) {
            KVN_LOG(LOG_STATE, "No key value was returned.");
            return EMUL_KEY_FKEY;
        }
        KVN_LOG(LOG_STATE, "KeyTo3151Code returned: 0x%x", letter);
        out = {static_cast<char>(kEsc), static_cast<char>(letter), static_cast<char>(m_chTurnaroundChar)};
    } else if (key == kKeySysRq || key == kKeyTest) {
        KVN_LOG(LOG_STATE, "Processing SysRq/Test key, sending beep...");
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    } else if (key == kKeyLatin || key == kKeyKana) {
        KVN_LOG(LOG_STATE, "Processing Latin/Kana Mode key, sending beep...");
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    } else if (key == kKeyNewLine || key == kKeyEnter) {
        KVN_LOG(LOG_STATE, "Processing NewLine or Enter");
        // The UNIX type ends a line with a bare CR and ignores the turnaround character; the other
        // types send ESC 8 and then that character.
        if (m_n3151Type == E3151_TYPE_UNIX) {
            out = "\r";
        } else {
            KVN_LOG(LOG_STATE, "Sending ESC 8 Turnaround");
            out = {static_cast<char>(kEsc), '8', static_cast<char>(m_chTurnaroundChar)};
        }
    } else if (key == kKeyInsert) {
        KVN_LOG(LOG_STATE, "Processing Insert key");
        Set3151InsertMode("INSERT");
        out = "\x1bP";
    } else if (key == kKeyReset) {
        KVN_LOG(LOG_STATE, "Processing Reset key");
        Set3151InsertMode("      ");
        out = "\x1b!z";
    } else if (key == kKeyClear) {
        KVN_LOG(LOG_STATE, "Processing Clear key");
        out = {static_cast<char>(kEsc), 'L', static_cast<char>(m_chTurnaroundChar)};
    } else {
        const CharKey* fixed = nullptr;
        for (const CharKey& c : kCharKeys)
            if (c.key == key)
                fixed = &c;
        if (fixed) {
            KVN_LOG(LOG_STATE, "%s", fixed->text);
            out = fixed->bytes;
        } else {
            // A key that no branch or table entry has claimed is reduced to its low byte.
            int byte = key & 0xFF;
            // Control maps 0x40-0x5F and a-z onto 0x00-0x1F: C is 0x43 - 0x40 and c is 0x63 -
            // 0x60, both giving 0x03. Other bytes become 0, which leaves out empty so that nothing
            // is sent.
            if (key & kvn::emul::kKeyCtrlFlag) {
                if (byte >= 0x40 && byte <= 0x5F)
                    byte -= 0x40;
                else if (byte >= 'a' && byte <= 'z')
                    byte -= 0x60;
                else
                    byte = 0;
            }
            KVN_LOG(LOG_STATE, "Sending ASCII character: %s", kvn::emul::KeyForLog(static_cast<uint32_t>(byte)).c_str());
            if (byte != 0)
                out = std::string(1, static_cast<char>(byte));
        }
    }
    // Texts end at their first NUL: a turnaround character of 0 is not sent.
    if (!out.empty() && out[0] != '\0')
        SendString(out.c_str());
    return result;
}

// Walks back from the location to the nearest nonzero attribute word, which governs all cells up
// to the next one. With none before it the cell is open for typing. Locations outside the cells
// count as protected, which keeps TypeBlockCharacter from writing there when the cursor stands
// past the last cell.
bool C3151::ProtectedForTyping(int location) const
{
    if (location < 0 || location >= E3151_SCREEN_CELLS)
        return true;
    for (int p = location; p >= 0; --p) {
        if (m_adwAttributes[p] != 0)
            return (m_adwAttributes[p] & kProtected) != 0;
    }
    return false;
}

// Puts the character on the screen and into m_achKeyedData at the same location. The second copy
// lets SendKeyedData tell typed cells from those the host wrote; nothing goes to the host yet.
// Control codes and protected cells only sound the bell.
int C3151::TypeBlockCharacter(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::TypeBlockCharacter");
    if (key < 0x20 || ProtectedForTyping(m_iLoc)) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    const uint8_t byte = static_cast<uint8_t>(key & 0xFF);
    SetCellChar(m_iLoc, static_cast<char>(byte));
    m_achKeyedData[m_iLoc] = byte;
    KVN_LOG(LOG_STATE, "Added block mode keystroke: %s at screen location: %d",
            kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str(), m_iLoc);
    ++m_iLoc;
    // Typing in the last cell continues at the first, so m_iLoc stays a valid index.
    if (m_iLoc > E3151_SCREEN_CELLS - 1)
        m_iLoc = 0;
    return EMUL_KEY_SCREEN;
}

// Sends the typed cells as runs of neighbours, each after its own buffer address. Characters typed
// in cells 10 to 12 and 20 make two addresses, one with three bytes and one with a single byte.
// The turnaround character follows, even when nothing was typed.
int C3151::SendKeyedData()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SendKeyedData");
    std::string run;
    int runStart = -1;
    // Runs one step past the last cell, where byte is taken as 0, so that a run reaching the end
    // of the screen is still sent.
    for (int p = 0; p <= E3151_SCREEN_CELLS; ++p) {
        const uint8_t byte = p < E3151_SCREEN_CELLS ? m_achKeyedData[p] : 0;
        if (byte != 0) {
            if (runStart < 0) {
                runStart = p;
                KVN_LOG(LOG_STATE, "Sending Set Buffer Address for location: %d", p);
                // Row and column are each offset by 0x20. With 80 columns, location 165 is row 2,
                // column 5 and gives ESC X 0x22 0x25. The offset also keeps row 0 and column 0
                // from ending the string early.
                const char address[] = {static_cast<char>(kEsc), 'X', static_cast<char>(p / LINE_LEN + 0x20),
                                        static_cast<char>(p % LINE_LEN + 0x20), '\0'};
                SendString(address);
            }
            KVN_LOG(LOG_STATE, "Adding character: %s from screen location: %d",
                    kvn::emul::KeyForLog(byte).c_str(), p);
            run += static_cast<char>(byte);
        } else if (runStart >= 0) {
            KVN_LOG(LOG_STATE, "At location: %d sending %d typed characters to host", runStart,
                    static_cast<int>(run.size()));
            MemToHost(reinterpret_cast<const uint8_t*>(run.data()), static_cast<int>(run.size()));
            run.clear();
            runStart = -1;
        }
    }
    // Zero marks a cell as not typed, so clearing here keeps the next Enter from sending the same
    // data again.
    std::memset(m_achKeyedData, 0, sizeof m_achKeyedData);
    const char turnaround[] = {static_cast<char>(m_chTurnaroundChar), '\0'};
    SendString(turnaround);
    return EMUL_KEY_SCREEN;
}

// Searches from the cursor to the end and then from the start up to the cursor. The test reads
// only the cell's own attribute word, so a word of 0 counts as unprotected, unlike
// ProtectedForTyping, which looks back. If no cell qualifies, the cursor stays where it is.
void C3151::TabBlock()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::TabBlock");
    const auto unprotected = [this](int p) { return !(m_adwAttributes[p] & kProtected); };
    for (int p = std::max(m_iLoc, 0); p < E3151_SCREEN_CELLS; ++p) {
        if (unprotected(p)) {
            // The cursor goes to the cell after the one found. When that is the last cell, m_iLoc
            // becomes E3151_SCREEN_CELLS, one past the array, so code that indexes with it must
            // check the range first.
            m_iLoc = p + 1;
            KVN_LOG(LOG_STATE, "Set cursor location: %d", m_iLoc);
            return;
        }
    }
    for (int p = 0; p < std::min(m_iLoc, E3151_SCREEN_CELLS); ++p) {
        if (unprotected(p)) {
            m_iLoc = p + 1;
            KVN_LOG(LOG_STATE, "Set cursor location: %d", m_iLoc);
            return;
        }
    }
}

void C3151::BackTabBlock()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::BackTabBlock");
    const auto unprotected = [this](int p) { return !(m_adwAttributes[p] & kProtected); };
    // Starts two cells back because a match at m_iLoc - 1 would set the cursor to where it already
    // is. From 11 the search begins at 9, and a match there gives 10. The upper limit keeps the
    // index inside the cells when the cursor is beyond them.
    for (int p = std::min(m_iLoc - 2, E3151_SCREEN_CELLS - 1); p >= 0; --p) {
        if (unprotected(p)) {
            m_iLoc = p + 1;
            KVN_LOG(LOG_STATE, "Set cursor location: %d", m_iLoc);
            return;
        }
    }
    // Nothing was found before the cursor, so the search wraps to the end of the screen and stops
    // above the cursor.
    for (int p = E3151_SCREEN_CELLS - 1; p > m_iLoc && p >= 0; --p) {
        if (unprotected(p)) {
            m_iLoc = p + 1;
            KVN_LOG(LOG_STATE, "Set cursor location: %d", m_iLoc);
            return;
        }
    }
}

// Works on the local screen; only function keys and Enter or NewLine send anything. A function key
// leaves m_achKeyedData alone, so typed characters still wait for Enter.
int C3151::KeyBlockMode(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::KeyBlockMode");
    if (IsFunctionKey(key)) {
        KVN_LOG(LOG_STATE, "Processing program function key");
        const int letter = KeyTo3151Code(key);
        if (!letter) {
            KVN_LOG(LOG_STATE, "No key value was returned.");
            return EMUL_KEY_FKEY;
        }
        const char out[] = {static_cast<char>(kEsc), static_cast<char>(letter), static_cast<char>(m_chTurnaroundChar),
                            '\0'};
        SendString(out);
        return EMUL_KEY_CURSOR;
    }
    switch (key) {
    // Keyput holds back a first Escape, so this case sees only the second of a double Escape.
    case kKeyEscape:
    case kKeySysRq:
    case kKeyInsert:
    case kKeyReset:
    case kKeyClear:
    case kKeyTest:
    case kKeyEraseEof:
        KVN_LOG(LOG_STATE, "Processing ErEOF -> Insert, sending beep...");
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    case kKeyLatin:
    case kKeyKana:
        KVN_LOG(LOG_STATE, "Processing Latin/Kana Mode key, sending beep...");
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    case kKeyTab:
    case kKeyTab2:
        KVN_LOG(LOG_STATE, "Processing Forward Tab");
        TabBlock();
        return EMUL_KEY_CURSOR;
    case kKeyNewLine:
    case kKeyEnter:
        KVN_LOG(LOG_STATE, "Processing NewLine or Enter");
        return SendKeyedData();
    case kKeyBackTab1:
    case kKeyBackTab2:
        KVN_LOG(LOG_STATE, "Processing Back Tab");
        BackTabBlock();
        return EMUL_KEY_CURSOR;
    case kKeyDelete:
        KVN_LOG(LOG_STATE, "Processing Delete key");
        // The cursor can stand one past the last cell after a tab, and then nothing is erased.
        if (m_iLoc >= 0 && m_iLoc < E3151_SCREEN_CELLS)
            SetCellChar(m_iLoc, ' ');
        return EMUL_KEY_SCREEN;
    case kKeyHome: {
        KVN_LOG(LOG_STATE, "Processing Home key");
        // Stays 0 when every cell is protected. Otherwise Home goes to the cell after the first
        // unprotected one, as the tabs do: if cell 2 is the first, the cursor becomes 3.
        int location = 0;
        for (int p = 0; p < E3151_SCREEN_CELLS; ++p) {
            if (!(m_adwAttributes[p] & kProtected)) {
                location = p + 1;
                break;
            }
        }
        m_iLoc = location;
        KVN_LOG(LOG_STATE, "Set cursor location: %d", m_iLoc);
        return EMUL_KEY_CURSOR;
    }
    case kKeyUp:
        KVN_LOG(LOG_STATE, "Processing Cursor Up");
        // From the first row the cursor moves to the same column of row 23: location 5 becomes 23
        // * LINE_LEN + 5.
        m_iLoc = m_iLoc < LINE_LEN ? m_iLoc + 23 * LINE_LEN : m_iLoc - LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyDown:
        KVN_LOG(LOG_STATE, "Processing Cursor Down");
        m_iLoc += LINE_LEN;
        if (m_iLoc > E3151_SCREEN_CELLS - 1)
            m_iLoc %= LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyLeft:
        KVN_LOG(LOG_STATE, "Processing Cursor Left");
        m_iLoc = m_iLoc <= 0 ? E3151_SCREEN_CELLS - 1 : m_iLoc - 1;
        return EMUL_KEY_CURSOR;
    case kKeyRight:
        KVN_LOG(LOG_STATE, "Processing Cursor Right");
        // Using >= also brings a cursor that is already past the last cell back to 0.
        m_iLoc = m_iLoc >= E3151_SCREEN_CELLS - 1 ? 0 : m_iLoc + 1;
        return EMUL_KEY_CURSOR;
    default:
        return TypeBlockCharacter(key);
    }
}
