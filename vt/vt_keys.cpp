// The keyboard: ACP key codes to the bytes a VT terminal sends.
#include "vt/vt.h"

#include "emul2/emul_keys.h"

#include "log/log_escape.h"
#include "log/trace.h"

namespace {

// KeyCharMode tests this bit last and then turns the low byte into a control code.
constexpr int kCtrlFlag = 0x20000;
constexpr int kKeyF1 = 0xE001;
constexpr int kKeyF24 = 0xE018;
constexpr int kKeyUdk1 = 0xE061;
constexpr int kKeyUdk24 = 0xE078;
constexpr int kMaps = 4;
// This must equal kKeyF24 - kKeyF1 + 1, here 0xE018 - 0xE001 + 1 = 24, because the key's offset
// from kKeyF1 is the column in kFkeyMap.
constexpr int kFkeys = 24;

// Function-key maps: the text after ESC, or null where the map sends nothing.
constexpr const char* kFkeyMap[kMaps][kFkeys] = {
    {"OP", "OQ", "OR", "OS", "[17~", "[18~", "[19~", "[20~", "[21~", "[22~", "[23~", "[24~",
     "[25~", "[26~", "[27~", "[28~", "[29~", "[30~", "[31~", "[32~", "[33~", "[34~", "[35~", "[36~"},
    {"OP", "OQ", "OR", "OS", "[17~", "[18~", "[19~", "[20~", "[21~", "[21~", "[22~", "[23~",
     "[24~", "[25~", "[26~", "[27~", "[28~", "[29~", "[31~", "[32~", "[33~", "[34~", "[35~", "[36~"},
    {"OP", "OQ", "OR", "OS", nullptr, "[17~", "[18~", "[19~", "[20~", "[21~", "[23~", "[24~",
     "[25~", "[26~", "[28~", "[29~", "[31~", "[32~", "[33~", "[34~", nullptr, nullptr, nullptr, nullptr},
    {"[1", "[2", "[3", "[4", "[5", "[6", "[7", "[8", "[9", "[0", "[-", "[=",
     "[!", "[@", "[#", "[$", "[%", "[^", "[&", "[*", "[(", "[)", "[_", "[+"},
};

// Indexed by the same map number as kFkeyMap, so the two tables must keep one order.
constexpr const char* kMapNames[kMaps] = {
    "Using KORVANE default function key map",
    "Using KORVANE OS/2 legacy function key map",
    "Using VT220 Terminal function key map",
    "Using VT-to-AS400 function key map",
};

// Keys that send a fixed text (after the escape byte where the text says so).
struct FixedKey {
    int key;
    const char* text;
};
// These keys must be caught before the low-byte step at the end of KeyCharMode: without its entry
// 0xE085 would go out as 0x85 instead of a tab.
constexpr FixedKey kFixedKeys[] = {
    {0xE080, "\x1b"},   {0xE085, "\t"},      {0xE092, "\t"},      {0xE091, "\b"},
    {0xE093, "\b"},     {0xE086, "\r"},      {0xE100, "\r"},      {0xE0C1, "\x7f"},
    {0xE0C2, "\x1bOw"}, {0xE0C4, "\x1b[y"},  {0xE0C5, "\x1bOs"},  {0xE0C6, "\x1b[A"},
    {0xE0C7, "\x1b[B"}, {0xE0C8, "\x1b[D"},  {0xE0C9, "\x1b[C"},  {0xE20A, "\x1bOq"},
};

// Keys that only ring the session's bell.
constexpr int kBellKeys[] = {0xE201, 0xE202, 0xE246, 0xE247};

constexpr int kKeyInsert = 0xE0C0;
constexpr int kKeySysRq = 0xE081;
constexpr int kKeyReset = 0xE1F0;

} // namespace

int CVt::Keyput(int key, int reserved)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::Keyput");
    KVN_LOG(LOG_STATE, "Input key: %s  opt: %d", kvn::emul::KeyForLog(key).c_str(), reserved);
    // The remap comes before the range tests in KeyCharMode, so those tests see only the remapped
    // code.
    key = kvn::emul::RemapCombinedKey(key);
    KVN_LOG(LOG_STATE, "Mapped ASCII key: %s", kvn::emul::KeyForLog(key).c_str());
    return KeyCharMode(key);
}

// Tests the key ranges from special to general and returns at the first match; what is left goes
// out as a single byte. The result is 0 when the key was for the host, even if nothing was sent,
// and an EMUL_KEY_ value when it acted on the session instead.
int CVt::KeyCharMode(int key)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::KeyCharMode");
    KVN_LOG(LOG_STATE, "Input key: %s", kvn::emul::KeyForLog(key).c_str());
    if (key >= kKeyF1 && key <= kKeyF24) {
        std::string sequence;
        GetFkeySequence(key, &sequence);
        // The sequence is empty for an undefined key or a bad map number, and then no byte reaches
        // the device.
        SendString(sequence.c_str());
        return 0;
    }
    if (key >= kKeyUdk1 && key <= kKeyUdk24) {
        const std::string& text = m_astrUdk[key - kKeyUdk1];
        // Sent by length rather than as a C string, so a zero byte inside a definition does not
        // cut it short.
        MemToHost(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
        return 0;
    }
    if (key == kKeySysRq || key == kKeyReset) {
        Reset();
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_SCREEN;
    }
    if (key == kKeyInsert) {
        // Insert reaches the host only with ANSI emulation off; otherwise it just rings the bell.
        if (!m_bAnsiEmulation) {
            SendString("\x1bQ");
            return 0;
        }
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    for (int bell : kBellKeys) {
        if (key == bell) {
            m_pEmul->m_bBell = 1;
            return EMUL_KEY_CURSOR2;
        }
    }
    for (const auto& fixed : kFixedKeys) {
        if (key == fixed.key) {
            SendString(fixed.text);
            return 0;
        }
    }
    // Only the low eight bits are sent; the higher bits of the key code are dropped.
    int byte = key & 0xFF;
    if (key & kCtrlFlag) {
        // Both letter cases give the same code: 0x43 - 0x40 and 0x63 - 0x60 are both 3. Other
        // bytes, such as 0x31 or 0x60, have no control code here and send nothing.
        if (byte >= 0x40 && byte <= 0x5F)
            byte -= 0x40;
        else if (byte >= 0x61 && byte <= 0x7A)
            byte -= 0x60;
        else
            return 0;
    }
    SendChar(static_cast<char>(byte));
    return 0;
}

// The key must lie between kKeyF1 and kKeyF24, since it is used as an index unchecked. The result
// is true on every path, so callers tell a missing sequence by the empty string.
bool CVt::GetFkeySequence(int key, std::string* sequence)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::GetFkeySequence");
    KVN_LOG(LOG_STATE, "Input ACP key: 0x%x", key);
    sequence->clear();
    int map = m_nFKMap < 0 ? 0 : m_nFKMap;
    if (map >= kMaps) {
        KVN_LOG(LOG_WARNING, "Invalid VT220 Standard function key mapping: %d", map);
        return true;
    }
    KVN_LOG(LOG_STATE, "%s", kMapNames[map]);
    // With map 1, key 0xE009 gives column 8 and so "[21~"; the ESC in front is added below.
    const char* text = kFkeyMap[map][key - kKeyF1];
    if (!text) {
        KVN_LOG(LOG_STATE, "Output FK sequence not defined for ACP key: 0x%x", key);
        return true;
    }
    *sequence = std::string("\x1b") + text;
    KVN_LOG(LOG_STATE, "Output FK sequence: %s", kvn::EscapeForLog(*sequence).c_str());
    return true;
}
