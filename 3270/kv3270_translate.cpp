// Kv3270TranslateScreen: the adapter's display buffer into the session's
// cells, with the OIA flags and the dump table.
#include "3270/kv3270.h"

namespace kvn::kv3270 {
namespace {

constexpr uint32_t kOiaAttribute = 0x74;
constexpr int kWindowSize = 8192;

// Packs the attribute into the upper 16 bits and the character into the low byte, so Cell(0x20,
// 0x100F) gives 0x100F0020. DumpRow takes cells apart the same way.
uint32_t Cell(uint8_t character, uint32_t attribute)
{
    return (attribute << 16) | character;
}

// True when bits 0x08 and 0x04 are both set, whatever 0x20 holds. The starting field value 0 is
// therefore displayable.
bool NonDisplay(uint8_t field)
{
    const uint8_t bits = field & 0x2C;
    return bits == 0x2C || bits == 0x0C;
}

// The two-bit test has to come first, since 0x28 would otherwise match the 0x20 test and give 3.
// For example 0xE8 gives 0x100F, 0xE0 gives 3, 0xC8 gives 4 and 0xC0 gives 2.
uint32_t FieldAttribute(uint8_t a)
{
    if ((a & 0x28) == 0x28)
        return 0x100F;
    if (a & 0x20)
        return 3;
    if (a & 0x08)
        return 4;
    return 2;
}

// Works on bits 0x38 alone. The values 0x00 and 0x20 have no case of their own and take the
// default 2.
uint32_t Colour(uint8_t extended)
{
    switch (extended & 0x38) {
    case 0x08: return 1;
    case 0x10: return 4;
    case 0x18: return 5;
    case 0x28: return 3;
    case 0x30: return 6;
    case 0x38: return 7;
    default: return 2;
    }
}

// The field's extended byte with the character's own one laid over it.
uint8_t Merge(uint8_t field, uint8_t own)
{
    // The byte holds three groups, and a group that is zero in own keeps the field's value. Field
    // 0x48 with own 0x80 gives 0x88: the top bits are replaced and 0x08 stays.
    uint8_t m = field;
    if (own >= 0x40)
        m = static_cast<uint8_t>((m & ~0xC0) | (own & 0xC0));
    if (own & 0x38)
        m = static_cast<uint8_t>((m & ~0x38) | (own & 0x38));
    if (own & 0x07)
        m = static_cast<uint8_t>((m & ~0x07) | (own & 0x07));
    return m;
}

// Translates the OIA row into status and gathers flags on the way. The other flags count only to
// the right of an 'X', so an 'f' in column 8 is ignored when the 'X' stands in column 9.
int ScanOia(const uint8_t* buffer, int columns, uint32_t* status, const uint8_t* table)
{
    int flags = 0;
    for (int c = 0; c < columns; ++c) {
        const uint8_t ch = table[buffer[c]];
        status[c] = Cell(ch, kOiaAttribute);
        // The skip comes after the cell is stored, so columns outside 7 to 17 are still shown but
        // set no flag.
        if (c < 7 || c > 17)
            continue;
        if (!(flags & KV3270_OIA_INHIBITED)) {
            if (ch == 'X')
                flags |= KV3270_OIA_INHIBITED;
        } else if (ch == 'f') {
            flags |= KV3270_OIA_F;
        } else if (ch == '?') {
            flags |= KV3270_OIA_QUESTION;
        } else if (ch >= '0' && ch <= '9') {
            flags |= KV3270_OIA_DIGIT;
        }
    }
    return flags;
}

void TranslatePlain(const uint8_t* screen, int count, uint32_t* cells, const uint8_t* table)
{
    // The field carries over from cell to cell and across row ends. Cells ahead of the first
    // attribute byte use 0, which displays them with attribute 2.
    uint8_t field = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t b = screen[i];
        if (b >= 0xC0) {
            field = b;
            cells[i] = Cell(0x20, FieldAttribute(b));
        } else {
            cells[i] = Cell(NonDisplay(field) ? 0x20 : table[b], FieldAttribute(field));
        }
    }
}

void TranslateExtended(const uint8_t* screen, const uint8_t* extended, int count, uint32_t* cells,
                       const uint8_t* table)
{
    uint8_t field = 0;
    uint8_t fieldExtended = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t b = screen[i];
        const uint8_t h = extended[i];
        if (b >= 0xC0) {
            field = b;
            fieldExtended = h;
            cells[i] = Cell(0x20, Colour(h));
            continue;
        }
        // A zero byte of the character's own means it takes the field's extended byte unchanged.
        const uint8_t m = h ? Merge(fieldExtended, h) : fieldExtended;
        const uint32_t colour = Colour(m);
        const bool intense = (field & 0x28) == 0x28;
        uint8_t ch;
        // The graphic test reads the character's own byte, not the merged one, and wins over the
        // non-display test. Non-display characters become asterisks here, where TranslatePlain
        // blanks them; a null still goes through the table.
        if (h & 0x01)
            ch = GraphicChar(b);
        else if ((field & 0x0C) == 0x0C && b != 0)
            ch = '*';
        else
            ch = table[b];
        uint32_t attribute;
        switch (m & 0xC0) {
        case 0x40:
            attribute = (intense ? 0x1100 : 0x100) | colour;
            break;
        case 0x80:
            // The colour moves up four bits, so 4 becomes 0x40, and intensity is not carried over.
            attribute = colour << 4;
            break;
        case 0xC0:
            attribute = 0x200 | colour;
            // Runs after ch was chosen, so the blank also replaces a graphic or an asterisk.
            if (b == 0x00 || b == 0x10)
                ch = 0x20;
            break;
        default:
            attribute = (intense ? 0x1000 : 0) | colour;
            break;
        }
        cells[i] = Cell(ch, attribute);
    }
}

// Index counts output cells and offset counts buffer bytes; they differ because the OIA is first
// in the buffer but last in cells. At 24 x 80, screen cell 0 has offset 0x50, and the OIA starts
// at index 1920 with offset 0.
void DumpRow(FILE* dump, const uint8_t* buffer, const uint32_t* cells, int firstIndex, int offset,
             int row, int columns)
{
    for (int c = 0; c < columns; ++c) {
        const uint32_t cell = cells[c];
        const auto ch = static_cast<unsigned char>(cell & 0xFF);
        fprintf(dump, "%4d%7X%6d%5d%8.2X%8.2X%7c%6.2X%8.4X\n", firstIndex + c, offset + c, row, c,
                buffer[offset + c], buffer[KV3270_EXTENDED_OFFSET + offset + c], ch, ch,
                cell >> 16);
    }
    fputc('\n', dump);
}

void Dump(FILE* dump, const uint8_t* buffer, int rows, int columns, const uint32_t* cells)
{
    fputs("\n\n", dump);
    fputs("Index  HexOff  Row  Col  DevChar  DevAttr  EmulChar  EmulAttr\n", dump);
    fputs("-----  ------  ---  ---  -------  -------  --------  --------\n\n", dump);
    for (int r = 0; r < rows; ++r)
        DumpRow(dump, buffer, cells + r * columns, r * columns, columns + r * columns, r, columns);
    DumpRow(dump, buffer, cells + rows * columns, rows * columns, 0, rows, columns);
    fputs("\n\n", dump);
}

} // namespace

int TranslateScreen(const uint8_t* buffer, int rows, int columns, uint32_t* cells, int mode,
                    int adapterType, int codePage, FILE* dump)
{
    // Rows and columns are bounded one by one before they are multiplied, so the product cannot
    // overflow an int. The extra row is the OIA; cells must have room for it too. A refusal leaves
    // cells untouched and returns 0, the same value as no flags.
    if (!buffer || !cells || rows <= 0 || columns <= 0 || rows > kWindowSize ||
        columns > kWindowSize || (rows + 1) * columns > kWindowSize - KV3270_EXTENDED_OFFSET)
        return 0;
    const int count = rows * columns;
    const uint8_t* screen = buffer + columns;
    const uint8_t* extended = screen + KV3270_EXTENDED_OFFSET;
    bool hasExtended = false;
    if (mode != KV3270_MODE_NEVER) {
        // One non-zero byte is enough to send the whole screen through TranslateExtended, so the
        // scan stops there.
        for (int i = 0; i < count && !hasExtended; ++i)
            hasExtended = extended[i] != 0;
    }
    if (dump) {
        fprintf(dump, "Rows: %d  Columns: %d\n", rows, columns);
        fputs(hasExtended ? "Extended attributes detected\n" : "Extended attributes not present\n", dump);
    }
    const int flags = ScanOia(buffer, columns, cells + count, OiaTable(adapterType));
    const uint8_t* table = ScreenTable(adapterType, codePage);
    if (hasExtended)
        TranslateExtended(screen, extended, count, cells, table);
    else
        TranslatePlain(screen, count, cells, table);
    // The dump reads the finished cells, so it has to follow both the OIA and the screen
    // translation.
    if (dump)
        Dump(dump, buffer, rows, columns, cells);
    return flags;
}

} // namespace kvn::kv3270
