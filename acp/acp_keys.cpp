/*
 * Translates key names, and letters or digits with modifiers, into ACP key codes. InitAcp fills
 * two parallel tables, names and modifiers, indexed by slot, and the name lookups scan them for an
 * exact match. Until it has run, no name is found. The tables are shared by the whole process and
 * have no lock, so InitAcp must not run alongside a lookup. MapAsciiKeyToAcp does not use the
 * tables; it computes codes from fixed offsets.
 */
#include "acp/acp.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <array>
#include <string>

namespace {

// Slot index of a key code: character slots below 1024 carry their code,
// special keys from 0xE000 up stand at code - 0xDC00.
constexpr int kFirstSpecialSlot = 1024;
constexpr uint16_t kSpecialBase = 0xDC00;

std::array<std::string, CAcp::kKeySlots> s_keyNames;
std::array<uint16_t, CAcp::kKeySlots> s_keyModifiers;

// The code must be below 1024 or from 0xE000 up, with its slot inside kKeySlots. 0xE031 goes to
// slot 0x431, which is 1073. Character slots drop the modifiers and store 0, and setting a code
// twice keeps the later name.
void SetKey(uint16_t code, std::string name, uint16_t modifiers)
{
    const int slot = code >= 0xE000 ? static_cast<uint16_t>(code - kSpecialBase) : code;
    s_keyNames[slot] = std::move(name);
    s_keyModifiers[slot] = slot >= kFirstSpecialSlot ? modifiers : 0;
}

// A run of consecutive codes named prefix + part + "_KEY".
template <size_t N>
void SetRun(uint16_t first, const char* prefix, const std::array<const char*, N>& parts, uint16_t modifiers)
{
    for (size_t i = 0; i < N; ++i)
        SetKey(static_cast<uint16_t>(first + i), std::string(prefix) + parts[i] + "_KEY", modifiers);
}

// The code advances with the number, starting at first for the number from: CTRL_PF1 to CTRL_PF24
// take 0xE031 to 0xE048.
void SetCountRun(uint16_t first, const char* prefix, int from, int to, const char* suffix, uint16_t modifiers)
{
    for (int n = from; n <= to; ++n)
        SetKey(static_cast<uint16_t>(first + n - from), prefix + std::to_string(n) + suffix, modifiers);
}

void SetLetterRun(uint16_t first, const char* prefix, char from, char to, uint16_t modifiers)
{
    for (char c = from; c <= to; ++c)
        SetKey(static_cast<uint16_t>(first + (c - from)), prefix + std::string(1, c) + "_KEY", modifiers);
}

// The order is part of the mapping, since an entry's position is added to the first code of the
// run. CURSOR_RIGHT at position 9 makes SHIFT_CURSOR_RIGHT 0xE0D9; moving an entry would change
// the Shift, Ctrl and Alt codes together.
constexpr std::array<const char*, 10> kEditKeys = {
    "INSERT", "DELETE", "HOME", "END", "PAGE_UP", "PAGE_DOWN",
    "CURSOR_UP", "CURSOR_DOWN", "CURSOR_LEFT", "CURSOR_RIGHT"};

void FillKeyNames()
{
    SetKey(0x2E, "PERIOD_KEY", 0);
    SetCountRun(0x30, "", 0, 9, "_KEY", 0);
    SetKey(0x5B, "LEFT_BRACKET_KEY", 0);
    SetKey(0x5D, "RIGHT_BRACKET_KEY", 0);
    SetKey(0x7C, "VERTICAL_BAR_KEY", 0);
    SetKey(0x9B, "CENT_SIGN_KEY", 0);
    SetCountRun(0xE031, "CTRL_PF", 1, 24, "_KEY", ACP_KEYMOD_CTRL);
    SetRun<3>(0xE080, "", {"ESCAPE", "SYSRQ", "PAUSE"}, 0);
    SetRun<2>(0xE083, "", {"LEFT_CONTROL", "RIGHT_CONTROL"}, ACP_KEYMOD_CTRL);
    SetKey(0xE086, "NEW_LINE_KEY", 0);
    SetKey(0xE094, "SCROLL_LOCK_KEY", 0);
    SetKey(0xE095, "CTRL_NEW_LINE_KEY", ACP_KEYMOD_CTRL);
    SetCountRun(0xE097, "ALT_PF", 1, 24, "_KEY", ACP_KEYMOD_ALT);
    // The plain keys cannot use kEditKeys: 0xE0C6 and 0xE0C7 stay unnamed here, and the cursor
    // keys that follow are a different set.
    SetRun<6>(0xE0C0, "", {"INSERT", "DELETE", "HOME", "END", "PAGE_UP", "PAGE_DOWN"}, 0);
    SetRun<4>(0xE0C8, "", {"CURSOR_LEFT", "CURSOR_RIGHT", "CURSOR_TWO_LEFT", "CURSOR_TWO_RIGHT"}, 0);
    SetRun(0xE0D0, "SHIFT_", kEditKeys, ACP_KEYMOD_SHIFT);
    SetRun<3>(0xE0DA, "SHIFT_", {"ESCAPE", "PAUSE", "SCROLL_LOCK"}, ACP_KEYMOD_SHIFT);
    SetRun(0xE0E0, "CTRL_", kEditKeys, ACP_KEYMOD_CTRL);
    SetRun(0xE0F0, "ALT_", kEditKeys, ACP_KEYMOD_ALT);
    SetKey(0xE100, "ENTER_KEY", 0);
    SetRun<2>(0xE102, "", {"LEFT_CONTROL_MODIFIER", "RIGHT_CONTROL_MODIFIER"}, ACP_KEYMOD_CTRL);
    SetKey(0xE1F0, "RESET_KEY", 0);
    SetKey(0xE201, "CLEAR_KEY", 0);
    SetKey(0xE206, "ATTN_KEY", 0);
    SetRun<2>(0xE209, "", {"CURSOR_SELECT", "ERASE_EOF"}, 0);
    SetRun<2>(0xE20C, "", {"PRINT_122", "IDENT"}, 0);
    SetCountRun(0xE220, "PA", 1, 3, "_KEY", 0);
    SetRun<2>(0xE223, "", {"DUP", "FIELD_MARK"}, 0);
    SetKey(0xE233, "DEVICE_CANCEL_KEY", 0);
    SetCountRun(0xE258, "CTRL_", 0, 9, "_KEY", ACP_KEYMOD_CTRL);
    SetLetterRun(0xE262, "CTRL_", 'A', 'U', ACP_KEYMOD_CTRL);
    SetLetterRun(0xE281, "CTRL_", 'V', 'Z', ACP_KEYMOD_CTRL);
    SetKey(0xE286, "CTRL_ESCAPE_KEY", ACP_KEYMOD_CTRL);
    SetCountRun(0xE28A, "ALT_", 0, 9, "_KEY", ACP_KEYMOD_ALT);
    SetLetterRun(0xE294, "ALT_", 'A', 'Z', ACP_KEYMOD_ALT);
    SetKey(0xE2AE, "ALT_ESCAPE_KEY", ACP_KEYMOD_ALT);
    SetCountRun(0xE2B2, "NUMPAD_", 0, 9, "_KEY", 0);
    SetCountRun(0xE2BC, "SHIFT_NUMPAD_", 0, 9, "_KEY", ACP_KEYMOD_SHIFT);
    SetCountRun(0xE2C6, "CTRL_NUMPAD_", 0, 9, "_KEY", ACP_KEYMOD_CTRL);
    SetRun<2>(0xE2D0, "SHIFT_", {"ENTER", "NUMPAD_PERIOD"}, ACP_KEYMOD_SHIFT);
}

} // namespace

void CAcp::InitAcp()
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::InitAcp");
    // Clearing first lets InitAcp run again without names left over from an earlier fill.
    for (auto& name : s_keyNames)
        name.clear();
    s_keyModifiers.fill(0);
    FillKeyNames();
}

bool CAcp::MapKeyNameToCharInfo(std::string_view name, AcpKeyCell& cell)
{
    // Resetting the cell first means that a failed lookup hands back zeros and not the caller's
    // old values.
    cell = {};
    for (int slot = 0; slot < kKeySlots; ++slot) {
        // Unnamed slots are passed over, so an empty name matches nothing.
        if (s_keyNames[slot].empty() || s_keyNames[slot] != name)
            continue;
        if (slot < kFirstSpecialSlot) {
            cell.character = static_cast<uint16_t>(slot & 0xFF);
        } else {
            // Reverses the slot calculation of SetKey: slot 1073 gives 0xE031 again. Only special
            // keys carry modifiers.
            cell.character = static_cast<uint16_t>(slot + kSpecialBase);
            cell.attributes = s_keyModifiers[slot];
        }
        break;
    }
    return cell.character != 0;
}

uint16_t CAcp::MapKeyNameToAcp(std::string_view name)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::MapKeyNameToAcp");
    AcpKeyCell cell;
    // The result can be ignored because a name that is not found leaves the character 0, which is
    // also what this method returns for it.
    MapKeyNameToCharInfo(name, cell);
    // The name is escaped only when state logging is on, which spares the copy otherwise.
    if (trace.Enabled(LOG_STATE)) {
        const std::string text = kvn::EscapeForLog(name);
        if (cell.character != 0)
            KVN_LOG(LOG_STATE, "ACP key name %s mapped to ACP key %d", text.c_str(), cell.character);
        else
            KVN_LOG(LOG_STATE, "ACP key name not found: %s", text.c_str());
    }
    return cell.character;
}

// The low 16 bits of value hold the key and the high 16 bits its modifiers. On false, value is
// left as it was.
bool CAcp::MapAsciiKeyToAcp(uint32_t& value)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::MapAsciiKeyToAcp");
    const uint16_t c = static_cast<uint16_t>(value & 0xFFFF);
    const uint16_t m = static_cast<uint16_t>(value >> 16);
    const bool alt = (m & ACP_KEYMOD_ALT) != 0;
    const bool ctrl = (m & ACP_KEYMOD_CTRL) != 0;
    const bool shift = (m & ACP_KEYMOD_SHIFT) != 0;
    uint16_t mapped = 0;
    // Ctrl is tested before Alt, so a letter with both gets the Ctrl code. Only capital letters
    // are accepted, and Shift rules out every mapping here.
    if (c >= 'A' && c <= 'Z' && !shift && ctrl) {
        mapped = static_cast<uint16_t>(c + 0xE221);
        KVN_LOG(LOG_TRACE, "CTRL+Letter input: %c 0x%x", c, mapped);
    } else if (c >= 'A' && c <= 'Z' && !shift && alt) {
        // The offset makes 'A' (0x41) 0xE294, the code named ALT_A_KEY in the table. If that run
        // moves, this number has to move with it.
        mapped = static_cast<uint16_t>(c + 0xE253);
        KVN_LOG(LOG_TRACE, "ALT+Letter input: char"); // the letter may be part of a password
    } else if (c >= '0' && c <= '9' && !shift && alt) {
        // '0' (0x30) gives 0xE28A, the code of ALT_0_KEY.
        mapped = static_cast<uint16_t>(c + 0xE25A);
        KVN_LOG(LOG_TRACE, "ALT+Digit input: char");
    } else {
        return false;
    }
    // Only the key half is replaced; the modifier bits stay for the caller.
    value = (value & 0xFFFF0000u) | mapped;
    return true;
}
