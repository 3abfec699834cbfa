// Kv3270ConvertKeystroke: an ACP key code into the adapter's keystroke bytes.
#include "3270/kv3270.h"

#include <initializer_list>

namespace kvn::kv3270 {
namespace {

// Keyboard variant by host code (1 to 14).
constexpr int kVariant[15] = {0, 1, 5, 4, 1, 2, 2, 3, 1, 1, 1, 1, 1, 1, 1};

// Writes a keystroke into the caller's buffer through borrowed pointers. A list has to fit in
// KV3270_KEYSTROKE_MAX bytes; the longest one used here has three. Set returns true so that a
// caller can write and report success in one return statement.
struct Out {
    uint8_t* bytes;
    int* length;
    bool Set(std::initializer_list<int> values)
    {
        int n = 0;
        for (int v : values)
            bytes[n++] = static_cast<uint8_t>(v);
        *length = n;
        return true;
    }
    // A key pressed with the 'O' modifier.
    bool O(int code) { return Set({'O', code, 0xCF}); }
};

// Looks the character up in the layout of the adapter type and wraps its key code as the entry's
// flag demands. On type 2, 'A' has the entry 0x260, which goes out as 'M', 0x60, 0xCD, while 'a'
// has 0x60 and goes out as that single byte.
bool Character(int adapterType, int* kanaMode, int key, Out& out)
{
    const uint16_t* table = KeyTable(adapterType);
    if (!table)
        return false;
    const uint16_t entry = table[key & 0xFF];
    // A character the layout has no entry for is never typed as a blank.
    if (entry == 0)
        return false;
    const int k = entry & 0xFF;
    if (entry & 0x100)
        return out.Set({'O', k, 0xCF});
    if (entry & 0x200) {
        // On type 17 the last byte names the mode to return to, 'N' when Kana mode is on and 'M'
        // when it is off, so a shifted key doesn't change the mode.
        if (adapterType == 17)
            return out.Set({'L', k, *kanaMode ? 'N' : 'M'});
        return out.Set({'M', k, 0xCD});
    }
    return out.Set({k});
}

bool FunctionKey(int key, Out& out)
{
    // The low byte becomes 0x20 plus the number, the code the US table gives that digit: 0xE001
    // gives 0x21, the key of '1'. 0xE00A continues this with 0x20, the key of '0'.
    if (key >= 0xE001 && key <= 0xE009)
        return out.O((key + 32) & 0xFF);
    if (key == 0xE00A)
        return out.O(' ');
    if (key == 0xE00B)
        return out.O('0');
    if (key == 0xE00C)
        return out.O(0x11);
    // Four blocks of twelve all map to 0x40 through 0x4B, so 0xE00D and 0xE031 send the same byte.
    // Codes in the gaps, such as 0xE025, match no block and end up refused.
    for (int first : {0xE00D, 0xE019, 0xE031, 0xE049}) {
        if (key >= first && key < first + 12)
            return out.Set({0x40 + key - first});
    }
    return false;
}

// Maps the remaining keys, with v choosing between forms where keyboards differ. A key that a
// variant lacks returns false and leaves the preset blank in place.
bool SpecialKey(int v, int* kanaMode, int key, Out& out)
{
    switch (key) {
    case 0xE080: case 0xE206: return out.Set({'P'});
    case 0xE081: return out.O('P');
    case 0xE082: case 0xE0DB: case 0xE201: case 0xE20E: case 0xE20F: return out.O('Q');
    case 0xE083: case 0xE1F0: case 0xE1F1: case 0xE200: case 0xE204: case 0xE210: return out.Set({'4'});
    case 0xE085: case 0xE208: return out.Set({'6'});
    case 0xE086: return out.Set({0x08});
    case 0xE090: case 0xE233: return v == 5 ? out.O(0x1A) : out.O('4');
    case 0xE091: case 0xE228: return out.Set({'5'});
    case 0xE0C0: return out.Set({0x0C});
    case 0xE0C1: return out.Set({0x0D});
    case 0xE0C2: case 0xE227: case 0xE229: return out.O('5');
    case 0xE0C3: case 0xE20A: return out.Set({'U'});
    case 0xE0C4: case 0xE207: return v == 2 ? out.O('n') : out.O(0x0C);
    case 0xE0C6: return out.Set({0x0E});
    case 0xE0C7: return out.Set({0x13});
    case 0xE0C8: return out.Set({0x16});
    case 0xE0C9: return out.Set({0x1A});
    case 0xE0CA: return out.O(0x16);
    case 0xE0CB: return out.O(0x1A);
    case 0xE0D0: case 0xE223: return v == 5 ? out.O(0x16) : out.Set({'_'});
    case 0xE0D2: case 0xE224: return out.Set({'^'});
    case 0xE0D4: case 0xE0D5: case 0xE222: return v == 2 || v == 3 ? out.Set({'R'}) : out.O('U');
    case 0xE0E1: case 0xE232: return out.O(0x0D);
    case 0xE0E5: case 0xE202: return out.O('W');
    case 0xE0F0: case 0xE220: return v == 4 ? out.Set({'_'}) : out.O('_');
    case 0xE0F2: case 0xE221: return v == 4 ? out.Set({'^'}) : out.O('^');
    case 0xE0F3: case 0xE20B: return out.O('S');
    case 0xE0F4: case 0xE226:
        if (v == 2)
            return out.O(0x13);
        return v == 3 ? out.O('U') : false;
    case 0xE0F6: return v == 2 ? out.O('U') : out.O(0x0E);
    case 0xE0F7:
        if (v == 2)
            return out.O('l');
        return v == 5 ? out.Set({'T'}) : out.O(0x13);
    case 0xE100: return out.Set({0x18});
    case 0xE203: return out.Set({'Q'});
    case 0xE205: return out.Set({'S'});
    case 0xE209: return out.Set({v == 3 ? 'S' : 'Q'});
    case 0xE20C: return out.Set({'V'});
    case 0xE20D: return out.Set({v == 5 ? 'Q' : 'V'});
    case 0xE225:
        if (v == 2)
            return out.O(0x0E);
        return v == 3 ? out.O('R') : false;
    case 0xE230: return v == 2 || v == 3 ? out.O('l') : out.Set({0xD3});
    case 0xE231:
        if (v == 2)
            return out.O('r');
        if (v == 3)
            return out.Set({'Q'});
        return v == 5 ? out.Set({'R'}) : out.Set({0xD2});
    case 0xE244: case 0xE246:
        *kanaMode = 0;
        return out.Set({'M', 0xCD});
    case 0xE245: case 0xE247:
        *kanaMode = 1;
        return out.Set({'N', 0xCE});
    default: break;
    }
    // The range has exactly as many keys as the array has codes, which keeps the index valid:
    // 0xE23A gives index 6, the last one. Both must change together.
    if (v == 2 && key >= 0xE234 && key <= 0xE23A) {
        const int codes[] = {'r', 'n', 'l', 0x0D, '_', 'S', 'l'};
        return out.O(codes[key - 0xE234]);
    }
    return false;
}

} // namespace

bool ConvertKeystroke(int hostCode, int adapterType, int /*codePage*/, int* kanaMode, int key,
                      uint8_t* out, int* outLength)
{
    if (!out || !outLength)
        return false;
    int kanaHere = 0;
    if (!kanaMode)
        kanaMode = &kanaHere;
    // Preset before anything can refuse the key, so a false result comes with one defined byte.
    out[0] = ' ';
    *outLength = 1;
    Out writer{out, outLength};
    const int code = key & 0xFFFF;
    // Codes in the Unicode private use area, 0xE000 to 0xF8FF, are function and special keys; the
    // rest are characters.
    if (code < 0xE000 || code > 0xF8FF) {
        if (adapterType < 2 || adapterType > 17)
            return false;
        return Character(adapterType, kanaMode, code, writer);
    }
    if (FunctionKey(code, writer))
        return true;
    // A host code outside the table gets variant 0, which matches none of the variant tests and so
    // takes the general form of each key.
    const int v = hostCode >= 0 && hostCode < 15 ? kVariant[hostCode] : 0;
    return SpecialKey(v, kanaMode, code, writer);
}

} // namespace kvn::kv3270
