/*
 * Turns a key press into a 16-bit code with modifier flags by walking tables that depend on the
 * virtual key, the modifiers, the keyboard layout and the keypad type. VkToAcp packs the stroke
 * and its context into a Coder, asks Rows first and falls back to Generic only when Rows answers
 * kNone; an answer of 0 ends the search without a code. The rows may also clear a modifier flag or
 * record a new last Shift, which the caller has to carry into the next context. Typed characters,
 * menu commands and the Alt filter have separate lookups that keep no state.
 */
#include "consol/key_coding.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kvn::consol {

namespace {

// Modifier classes: Shift = Shift without Ctrl (Alt may be down); Ctrl =
// Ctrl without Shift; Alt = Alt alone; ShiftCtrl = both.
enum class Mod { None, Shift, Ctrl, Alt, ShiftCtrl };

// The order of the tests decides mixed cases: Shift+Alt counts as Shift, because Alt is looked at
// last. Ctrl+Alt would count as Ctrl, but VkToAcp returns before a Coder is built for it.
Mod ClassOf(const KeyStroke& k)
{
    if (k.shift && k.ctrl)
        return Mod::ShiftCtrl;
    if (k.shift)
        return Mod::Shift;
    if (k.ctrl)
        return Mod::Ctrl;
    if (k.alt)
        return Mod::Alt;
    return Mod::None;
}

// Holds the stroke and context by reference, so both must outlive it. VkToAcp keeps them alive for
// the whole lookup.
struct Coder {
    const KeyStroke& k;
    const KeyContext& c;
    Mod mod;
    // Starts as the modifiers held down; a row may clear a bit, and VkToAcp reads the result after
    // the lookup.
    uint16_t flags;
    uint32_t L() const { return c.layout; }
    uint32_t K() const { return c.keypadType; }
    bool Shift() const { return mod == Mod::Shift; }
    bool Ctrl() const { return mod == Mod::Ctrl; }
    bool Alt() const { return mod == Mod::Alt; }
    bool Ext() const { return k.extended; }
    // Extended wins when both marks are set, so a stroke is handled either as a pad key or as a
    // cursor-block key, not both.
    bool Pad() const { return k.keypad && !k.extended; }
    bool In(std::initializer_list<uint32_t> layouts) const
    {
        return std::find(layouts.begin(), layouts.end(), c.layout) != layouts.end();
    }
    // "Alt / Shift / else" and its shorter forms (0xFFFFFFFF: no such case).
    static constexpr uint32_t kNo = 0xFFFFFFFF;
    // Ctrl and Shift+Ctrl take the last value, since neither Alt() nor Shift() holds for them.
    // Passing kNo sends that modifier to the last value too, while passing 0 is a real answer
    // meaning no code.
    uint32_t Pick(uint32_t alt, uint32_t shift, uint32_t other) const
    {
        if (alt != kNo && Alt())
            return alt;
        if (shift != kNo && Shift())
            return shift;
        return other;
    }
};

// Must stay different from 0, which means that the key is known but sends nothing. It lies above
// 0xFFFF, so it can't collide with a 16-bit code.
constexpr uint32_t kNone = 0xFFFFFFFF; // no row: the generic rows decide

// The number n counts from 1, and the four blocks lie 24 apart: F1 is 0xE001 plain, 0xE019 with
// Shift, 0xE031 with Ctrl and 0xE049 with both. Plain F24 is 0xE018, just below Shift+F1, so an n
// above 24 would run into the next block.
uint32_t FunctionKey(const Coder& x, uint32_t n)
{
    switch (x.mod) {
    case Mod::Shift: return 0xE018 + n;
    case Mod::Ctrl: return 0xE030 + n;
    case Mod::ShiftCtrl: return 0xE048 + n;
    case Mod::Alt:
        // Just these five keys have an Alt code of their own. The others send the plain code and
        // differ by the Alt flag alone: Alt+F9 gives 0xE009 with flag 1.
        switch (n) {
        case 5: return 0xE09B;
        case 6: return 0xE09C;
        case 7: return 0xE09D;
        case 8: return 0xE09E;
        case 10: return 0xE0A0;
        default: return 0xE000 + n;
        }
    case Mod::None: return 0xE000 + n;
    }
    return 0;
}

// Each key tests the numeric pad first, so pad keys ignore layout and keypad type. A stroke that
// is neither pad nor extended gives 0, and the special layouts come before the general codes
// because the first match returns.
uint32_t CursorBlock(Coder& x)
{
    const uint32_t kNo = Coder::kNo;
    switch (x.k.vk) {
    case 33: // Page Up
        if (x.Pad())
            return x.Shift() ? 0xE2C5 : x.c.remaps.pageUp;
        if (!x.Ext())
            return 0;
        if (x.K() == 15 && x.In({1, 51})) {
            if (x.Alt())
                return 0xE0F4;
            if (x.Ctrl())
                return 0xE0E4;
            return x.Shift() ? 0xE224 : x.c.remaps.pageUp;
        }
        // These layouts use fixed codes, so the profile's Page Up remap has no effect here.
        if (x.K() == 15 && x.In({3, 4}))
            return x.Pick(0xE207, 0xE224, 0xE221);
        if (x.K() == 15 && x.L() == 6)
            return x.Pick(0xE226, 0xE224, 0xE221);
        // Alt and Shift+Ctrl have no code here and fall through to the remap value, with their
        // flags still set.
        if (x.Ctrl())
            return 0xE0E4;
        return x.Shift() ? 0xE0D4 : x.c.remaps.pageUp;
    case 34: // Page Down
        if (x.Pad())
            return x.Shift() ? 0xE2BF : x.c.remaps.pageDown;
        if (!x.Ext())
            return 0;
        // Shift has no case of its own and gives 0xE208 like the plain key.
        if (x.K() == 15 && x.In({3, 4}))
            return x.Pick(0xE222, kNo, 0xE208);
        if (x.K() == 15 && x.L() == 6)
            return 0xE222;
        if (x.Ctrl())
            return 0xE0E5;
        return x.Shift() ? 0xE0D5 : x.c.remaps.pageDown;
    case 35: // End
        if (x.Pad())
            return x.Shift() ? 0xE2BD : 0xE0C3;
        if (!x.Ext())
            return 0;
        // Modifiers don't change the code in these layouts; they show only in the flags.
        if (x.In({3, 4, 6}))
            return x.K() == 15 ? 0xE228 : 0xE0C3;
        if (x.Alt() && x.L() == 1 && x.K() == 16)
            return 0xE0F3;
        return x.Shift() ? 0xE0D3 : 0xE0C3;
    case 36: // Home
        if (x.Pad())
            return x.Pick(0xE0F2, 0xE2C3, 0xE0C2);
        if (!x.Ext())
            return 0;
        if (x.In({3, 4})) {
            // Alt swaps the meaning on keypad type 15: it brings back 0xE0C2, the code that plain
            // Home has elsewhere.
            if (x.K() == 15)
                return x.Alt() ? 0xE0C2 : 0xE229;
            return x.Alt() ? 0xE0F2 : 0xE0C2;
        }
        if (x.L() == 5)
            return 0xE0C2;
        if (x.Alt())
            return 0xE0F2;
        if (x.Ctrl())
            return 0xE0E2;
        if (x.Shift() && x.L() == 1 && x.K() == 16)
            return 0xE0D2;
        return 0xE0C2;
    case 37: // Left
        if (x.Pad())
            return x.Shift() ? 0xE2C0 : 0xE0C8;
        return x.Ext() ? x.Pick(0xE0CA, 0xE0D8, 0xE0C8) : 0;
    case 38: // Up
        if (x.Pad())
            return x.Shift() ? 0xE2C4 : 0xE0C6;
        // Up and Down have no Alt code, unlike Left and Right; IsCodedAltKey likewise lists 37 and
        // 39 but not 38 and 40.
        return x.Ext() ? (x.Shift() ? 0xE0D6 : 0xE0C6) : 0;
    case 39: // Right
        if (x.Pad())
            return x.Shift() ? 0xE2C2 : 0xE0C9;
        return x.Ext() ? x.Pick(0xE0CB, 0xE0D9, 0xE0C9) : 0;
    case 40: // Down
        if (x.Pad())
            return x.Shift() ? 0xE2BE : 0xE0C7;
        return x.Ext() ? (x.Shift() ? 0xE0D7 : 0xE0C7) : 0;
    case 45: // Insert
        if (x.Pad())
            return x.Shift() ? 0xE2BC : 0xE0C0;
        if (!x.Ext())
            return 0;
        if (x.Alt())
            return 0xE0F0;
        if (x.Ctrl())
            return 0xE0E0;
        return x.Shift() ? 0xE0D0 : 0xE0C0;
    case 46: // Delete
        if (x.Pad())
            return x.Shift() ? 0xE2D1 : 0xE0C1;
        if (!x.Ext())
            return 0;
        if (x.Alt())
            return x.L() == 1 && x.K() == 16 ? 0xE0F1 : 0xE232;
        if (x.Shift() && x.L() == 1 && x.K() == 16)
            return 0xE0D1;
        return 0xE0C1;
    default: return 0;
    }
}

// Several keys share virtual key 252 in layout 6, so the scan code tells them apart. Scan code
// 0x78 without modifiers becomes F13, 0xE00D. An unlisted scan code gives 0 and does not reach
// Generic.
uint32_t Layout6Key252(const Coder& x)
{
    const uint32_t kNo = Coder::kNo;
    switch (x.k.scanCode) {
    case 0x5A: return x.Pick(0xE225, 0xE223, 0xE220);
    case 0x6F: return x.Pick(0xE082, 0xE20E, 0xE20F);
    case 0x71: return x.Pick(0xE081, kNo, 0xE200);
    case 0x72: return x.Pick(0xE204, kNo, 0xE203);
    case 0x74: return x.Pick(0xE209, 0xE207, 0xE208);
    case 0x75: return x.Pick(0xE201, kNo, 0xE210);
    case 0x76: return x.Pick(0xE202, kNo, 0xE201);
    case 0x77: return x.Pick(0xE206, kNo, 0xE205);
    case 0x78: return FunctionKey(x, 13);
    case 0x79: return FunctionKey(x, 14);
    case 0x7A: return FunctionKey(x, 15);
    case 0x7B: return x.Pick(0xE1F1, kNo, 0xE1F0);
    default: return 0;
    }
}

// The 3270 keys of virtual keys 227 to 254.
uint32_t Keys3270(const Coder& x)
{
    const uint32_t kNo = Coder::kNo;
    // Numbers in the range without a case end at 0, because Rows returns this result as it is and
    // Generic is not asked.
    switch (x.k.vk) {
    case 227: return x.Pick(0xE081, kNo, 0xE200);
    case 233: return x.Pick(0xE1F1, kNo, 0xE1F0);
    case 234: return x.Pick(0xE209, 0xE207, 0xE208);
    case 235: return x.Pick(0xE225, 0xE223, 0xE220);
    case 236: return x.Pick(0xE226, 0xE224, 0xE221);
    case 237: return 0xE222;
    case 238: return x.Pick(0xE204, kNo, 0xE203);
    case 240: return x.L() == 51 ? 0xE246 : 0;
    case 241: return x.Pick(0xE206, kNo, 0xE205);
    case 242: return x.L() == 51 ? 0xE247 : 0;
    case 243: return x.Pick(0xE082, 0xE20E, 0xE20F);
    case 244: return x.Pick(0xE201, kNo, 0xE210);
    case 245: return 0xE228;
    case 246: return x.Pick(0xE081, kNo, 0xE206);
    case 247: return x.In({3, 4}) ? 0xE209 : 0;
    case 248: return x.Pick(0xE214, kNo, 0xE204);
    // The plain code is 0xE20A in layouts 2 to 6; what differs is Alt, which gives 0xE213 in
    // layout 3, 0xE20B in 2, 5 and 6, and no separate code in 4.
    case 249:
        if (x.L() == 3)
            return x.Pick(0xE213, kNo, 0xE20A);
        if (x.L() == 4)
            return 0xE20A;
        if (x.In({2, 5, 6}))
            return x.Pick(0xE20B, kNo, 0xE20A);
        return 0;
    case 250:
        if (x.L() == 3)
            return x.Pick(0xE202, 0xE20E, 0xE212);
        if (x.L() == 4)
            return x.Pick(0xE202, kNo, 0xE215);
        return 0;
    case 251: return x.L() == 4 ? 0xE210 : 0;
    case 252:
        if (x.L() == 2)
            return x.Alt() ? 0xE0C2 : 0;
        if (x.L() == 4)
            return x.Pick(0xE216, kNo, 0xE212);
        if (x.L() == 6)
            return Layout6Key252(x);
        return 0;
    case 253:
        if (x.L() == 2) {
            if (x.Alt())
                return 0xE20D;
            // Off keypad type 15 the key sends an ordinary character code, the asterisk, instead
            // of a function code.
            return x.K() == 15 ? 0xE20C : 0x002A;
        }
        if (x.L() == 4)
            return x.Pick(0xE225, 0xE223, 0xE220);
        return 0;
    case 254:
        if (x.L() == 2)
            return x.Pick(0xE202, kNo, 0xE201);
        return x.In({3, 4}) ? 0xE201 : 0;
    default: return 0;
    }
}

// Layout is decided first, then the scan code, because the same virtual key arrives with different
// scan codes. Layouts outside 2 to 6 send nothing.
uint32_t PrintScreen(const Coder& x)
{
    const uint32_t scan = x.k.scanCode;
    if (x.L() == 2) {
        if (x.Alt())
            return x.K() == 15 ? 0xE081 : 0;
        return 0xE081;
    }
    if (x.L() == 6) {
        // Any scan code other than 0x37 gives 0xE081 whatever modifiers are down, so the Alt and
        // Shift tests below concern 0x37 alone.
        if (scan != 0x37)
            return 0xE081;
        if (x.Alt())
            return 0xE20D;
        return x.Shift() ? 0xE20C : 0;
    }
    if (x.In({3, 4, 5})) {
        if (x.Alt() && scan == 0x37)
            return 0xE20D;
        if (x.Alt() && scan == 0x54)
            return 0xE081;
        // Alt with a scan code other than 0x37 or 0x54 also ends here and gives 0, as Shift() is
        // false for Alt alone.
        return x.Shift() ? 0xE20C : 0;
    }
    return 0;
}

// Digits, letters, the numeric pad's digits and operators, and the punctuation keys. Space is
// absent because Rows codes it itself.
bool IsPrintableVk(uint32_t vk)
{
    return (vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90) || (vk >= 96 && vk <= 111) || (vk >= 186 && vk <= 192) ||
           (vk >= 219 && vk <= 223) || vk == 226;
}

// The rows of keys without a row of their own.
uint32_t Generic(const Coder& x)
{
    // Reads the raw flags instead of the modifier class, so Shift+Ctrl+A misses the letter rows
    // and gives its own number, 65. A plain or merely shifted key gives 0 and is left to its
    // character message.
    const uint32_t vk = x.k.vk;
    const bool letter = vk >= 65 && vk <= 90;
    const bool digit = vk >= 48 && vk <= 57;
    // Ctrl+A to Ctrl+Z fill 0xE262 to 0xE27B: Z is 0xE262 + 25.
    if (letter && x.k.ctrl && !x.k.shift)
        return 0xE262 + (vk - 65);
    // The digits end at 0xE293 for Alt+9, and the Alt letters follow directly at 0xE294.
    if (digit && x.k.alt && !x.k.shift)
        return 0xE28A + (vk - 48);
    if (letter && x.k.alt && !x.k.shift)
        return 0xE294 + (vk - 65);
    // Has to come after the letter and digit rows, since it would match those keys too and return
    // the bare key number.
    if (IsPrintableVk(vk) && (x.k.ctrl || x.k.alt))
        return vk;
    return 0;
}

// The rows of the table, in order; kNone when the key has no row for this
// case and the generic rows decide.
uint32_t Rows(Coder& x, KeyCode& out)
{
    const uint32_t kNo = Coder::kNo;
    switch (x.k.vk) {
    case 8: return 0x0008;
    case 9: return x.Shift() ? 0xE091 : 0xE085;
    case 12:
        if (x.L() == 4)
            return 0xE201;
        if (x.L() == 5)
            return x.Alt() ? 0xE202 : 0xE201;
        if (x.L() == 1 && x.K() == 15)
            return x.Shift() ? 0xE2C1 : 0xE2B7;
        return 0;
    case 13:
        // Tested before the extended mark, so both Enter keys give the same code with Shift and
        // the remaps are not consulted.
        if (x.Shift())
            return 0xE2D0;
        return x.Ext() ? x.c.remaps.enter : x.c.remaps.newLine;
    case 16:
        // Comparing with the last Shift sent suppresses repeats. With 0 stored, scan code 0x2A
        // gives 0xE244 and is recorded; a second 0x2A gives 0, and 0x36 then gives 0xE245.
        if (x.c.shiftCodes && x.k.scanCode != x.c.lastShiftScan &&
            (x.k.scanCode == 0x2A || x.k.scanCode == 0x36)) {
            // The key is itself the Shift, so its own flag must not go along with the code. The
            // cast brings the int result of ~ back to 16 bits.
            x.flags &= static_cast<uint16_t>(~KEY_FLAG_SHIFT);
            out.lastShiftScan = x.k.scanCode;
            return x.k.scanCode == 0x2A ? 0xE244 : 0xE245;
        }
        return 0;
    case 17:
        if (!x.Ext())
            return x.In({3, 4}) && x.K() == 15 ? 0xE1F0 : 0xE083;
        // These layouts skip the remap and keep the Ctrl flag, even where the code is 0xE100.
        if (x.In({3, 4, 6}))
            return x.K() == 15 ? 0xE100 : 0xE084;
        // A right Ctrl remapped to 0xE100 must look like that key pressed alone, so the flag its
        // own press raised is removed.
        if (x.c.remaps.rightControl == 0xE100)
            x.flags &= static_cast<uint16_t>(~KEY_FLAG_CTRL);
        return x.c.remaps.rightControl;
    case 19:
        if (x.L() == 1)
            return x.Shift() ? 0xE0DB : 0xE082;
        if (x.L() == 2)
            return 0xE082;
        // The middle 0 is deliberate: Shift sends nothing here, whereas layout 4 passes kNo and
        // lets Shift give 0xE082.
        if (x.L() == 3)
            return x.Pick(0xE20B, 0, 0xE082);
        if (x.L() == 4)
            return x.Pick(0xE20B, kNo, 0xE082);
        return 0;
    case 27:
        if (x.Ctrl())
            return 0;
        return x.Shift() ? 0xE0DA : 0xE080;
    case 32: return 0x0020;
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 45:
    case 46: return CursorBlock(x);
    case 44: return PrintScreen(x);
    // Shift gives the tilde character at once; otherwise Generic decides, so Alt+0 still becomes
    // 0xE28A.
    case 48: return x.L() == 51 && x.Shift() ? 0x007E : kNone;
    case 107: return x.In({3, 4, 6}) && x.K() == 15 ? 0xE085 : kNone;
    case 111: return x.In({3, 4}) && x.Alt() && x.K() != 15 ? 0xE101 : kNone;
    case 145:
        if (x.In({2, 6})) {
            if (x.K() == 15)
                return 0x002C;
            return x.Alt() ? 0xE080 : 0;
        }
        if (x.L() == 3)
            return 0;
        return x.Pick(0xE080, 0xE0DC, 0xE094);
    case 163: return 0xE084;
    case 222: return x.L() == 51 && x.Shift() ? 0x005F : kNone;
    case 226:
        if (x.L() == 6)
            return x.Shift() ? 0x003E : 0x003C;
        return kNone;
    case 224: return FunctionKey(x, 17);
    case 225: return FunctionKey(x, 18);
    default: break;
    }
    if (x.k.vk >= 112 && x.k.vk <= 135)
        return FunctionKey(x, x.k.vk - 111);
    // A second range for F19 to F24: 138 gives 19 and 143 gives 24, so virtual keys 143 and 135
    // have the same codes. Together with 224 and 225 it continues from F17.
    if (x.k.vk >= 138 && x.k.vk <= 143)
        return FunctionKey(x, x.k.vk - 138 + 19);
    if (x.k.vk >= 227 && x.k.vk <= 254)
        return Keys3270(x);
    return kNone;
}

} // namespace

uint32_t ScanCodeToVk(uint32_t scanCode, uint32_t hostLanguage, uint32_t layout)
{
    if (hostLanguage == 2 && layout == 2) {
        if (scanCode == 15)
            return 9;
        if (scanCode == 57)
            return 32;
    }
    return 0;
}

// Returns code 0 and flags 0 when nothing matches, with the context's last Shift unchanged. The
// caller stores the returned lastShiftScan to make Shift repeats detectable.
KeyCode VkToAcp(const KeyStroke& key, const KeyContext& context)
{
    KeyCode out;
    out.lastShiftScan = context.lastShiftScan;
    // Tested before any row, so function keys with Ctrl+Alt give nothing either, with or without
    // Shift.
    if (key.ctrl && key.alt)
        return out; // AltGr: the character follows
    // A copy, because virtual key 255 may be replaced below and the Coder refers to the changed
    // stroke.
    KeyStroke k = key;
    if (k.vk == 255) {
        k.vk = ScanCodeToVk(k.scanCode, context.hostLanguage, context.layout);
        if (k.vk == 0)
            return out;
    }
    uint16_t flags = 0;
    if (k.shift)
        flags |= KEY_FLAG_SHIFT;
    if (k.ctrl)
        flags |= KEY_FLAG_CTRL;
    if (k.alt)
        flags |= KEY_FLAG_ALT;
    Coder x{k, context, ClassOf(k), flags};
    uint32_t code = Rows(x, out);
    if (code == kNone)
        code = Generic(x);
    // Remap values are 32 bits wide and come from the profile. Without the upper check, 0x1E100
    // would be cut to 0xE100 and pass for another key.
    if (code == 0 || code > 0xFFFF) {
        out.lastShiftScan = context.lastShiftScan;
        return out;
    }
    out.code = static_cast<uint16_t>(code);
    out.flags = x.flags;
    return out;
}

// Shift is independent of the other two: with all three down the result is 4.
uint16_t CharacterFlags(bool shift, bool ctrl, bool alt)
{
    uint16_t flags = shift ? KEY_FLAG_SHIFT : 0;
    if (ctrl && !alt)
        flags |= KEY_FLAG_CTRL;
    if (alt && !ctrl)
        flags |= KEY_FLAG_ALT;
    return flags;
}

bool Uses3270CharMap(uint32_t keypadType, uint32_t layout)
{
    return keypadType == 15 && layout >= 2 && layout <= 6;
}

// Goes by the key, not the character, so an asterisk from the numeric pad (106) becomes a comma in
// layout 3 while one typed on another key stays. The keypad type is not checked here;
// Uses3270CharMap does that. The result can exceed a byte, as 0xE100 does.
uint32_t Map3270Char(uint32_t character, uint32_t lastVk, uint32_t layout, bool shift)
{
    if (layout < 2 || layout > 6)
        return character;
    // The check above has excluded layouts below 2, so this means 2 to 5.
    const bool l2to5 = layout <= 5;
    const bool l3or4 = layout == 3 || layout == 4;
    switch (lastVk) {
    case 49: return l2to5 && shift ? 124 : character;
    case 54: return l2to5 && shift ? 170 : character;
    case 106:
        if (layout == 3)
            return 44;
        return layout == 4 && shift ? 44 : character;
    case 107:
        if (layout == 2 || layout == 5)
            return 0xE100;
        // In layouts 3 and 4 on keypad type 15, VkToAcp already codes this key as 0xE085, so its
        // character is dropped by the 0.
        return l3or4 ? 0 : character;
    case 111: return l3or4 ? 32 : character;
    // Shift is ignored for this key and for 190, so their shifted characters also become a comma
    // and a period.
    case 188: return l2to5 ? 44 : character;
    case 190: return l2to5 ? 46 : character;
    case 219: return shift ? 33 : 155;
    case 220: return l3or4 ? (shift ? 125 : 123) : character;
    case 221:
        if (l3or4)
            return shift ? 124 : 92;
        return shift ? 125 : 123;
    case 226: return layout == 2 ? character : (shift ? 62 : 60);
    default: return character;
    }
}

std::optional<uint16_t> MenuKeyCode(uint32_t commandId)
{
    // The size must match the number of entries: spare elements would be zero pairs, and command 0
    // would then find code 0. Ids are unique, but codes repeat; 42780, 42807 and 42818 all give
    // 0xE1F0.
    static constexpr std::array<std::pair<uint32_t, uint16_t>, 38> kMenuKeys{{
        {42786, 0xE23A}, {42787, 0xE225}, {42788, 0xE226}, {42789, 0xE227}, {42790, 0xE231}, {42791, 0xE206},
        {42792, 0xE207}, {42793, 0xE201}, {42794, 0xE209}, {42795, 0xE232}, {42796, 0xE223}, {42797, 0xE233},
        {42798, 0xE20A}, {42799, 0xE20B}, {42800, 0xE224}, {42801, 0xE20D}, {42802, 0xE0F7}, {42803, 0xE239},
        {42804, 0xE220}, {42805, 0xE221}, {42806, 0xE222}, {42807, 0xE1F0}, {42808, 0xE0F6}, {42809, 0xE237},
        {42810, 0xE236}, {42811, 0xE235}, {42812, 0xE234}, {42813, 0xE238}, {42814, 0xE081}, {42815, 0xE230},
        {42816, 0xE202}, {42778, 0xE23B}, {42779, 0xE23C}, {42780, 0xE1F0}, {42781, 0xE23D}, {42782, 0xE23E},
        {42817, 0xE23D}, {42818, 0xE1F0},
    }};
    for (const auto& [id, code] : kMenuKeys) {
        if (id == commandId)
            return code;
    }
    return std::nullopt;
}

bool IsCodedAltKey(uint32_t vk)
{
    // Includes 116 to 119 and 121, the five function keys with an Alt code of their own in
    // FunctionKey. The trailing zeros are padding.
    static constexpr std::array<uint16_t, 40> kKeys{12,  19,  33,  34,  35,  36,  37,  39,  45,  46,
                                                    49,  68,  70,  111, 116, 117, 118, 119, 121, 145,
                                                    227, 233, 234, 235, 236, 238, 241, 243, 244, 246,
                                                    248, 249, 250, 252, 253, 254, 0,   0,   0,   0};
    // The test for 0 keeps virtual key 0 from matching the padding.
    return vk != 0 && std::find(kKeys.begin(), kKeys.end(), vk) != kKeys.end();
}

} // namespace kvn::consol
