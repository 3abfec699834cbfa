#pragma once
// CTn3270Space: the 3270 presentation space as parallel per-position
// buffers: characters (machine code page), field attributes, effective
// extended attributes and the character attributes set by SA orders; the
// screen size by terminal type; the field look-ups every part of the 3270
// emulator uses. Buffer position p is row p / columns, column p % columns.
// It knows nothing of the host session: the emulator object (CTN3270DF)
// derives from it and draws it into the session's cells.
#include <cstdint>
#include <memory>

namespace kvn::tn3270 {

inline constexpr int kMaxPositions = 4096;

// The four bytes of an extended-attribute word (m_eab, m_sab, m_dwCharAttr),
// 3270 values, 0 = default.
enum ExtByte : int {
    kExtForeground = 0,
    kExtBackground = 1,
    kExtHighlight = 2,
    kExtCharSet = 3,
};
constexpr uint8_t ExtGet(uint32_t word, int which)
{
    return static_cast<uint8_t>(word >> (8 * which));
}
constexpr uint32_t ExtSet(uint32_t word, int which, uint8_t value)
{
    return (word & ~(0xFFu << (8 * which))) | (uint32_t{value} << (8 * which));
}

// The bytes of an extended-attribute word that are not 0, as a mask of
// 0xFF bytes (a 0x00 byte where the word's byte is 0).
constexpr uint32_t ExtNonZeroBytes(uint32_t word)
{
    const uint32_t high = (((word & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | word) & 0x80808080u;
    return (high >> 7) * 0xFFu;
}
// The bytes a character's own attributes set over its field's: foreground,
// background and highlighting.
inline constexpr uint32_t kExtCharBytes = 0x00FFFFFFu;

// Field attribute byte bits.
inline constexpr uint8_t kFaProtected = 0x20;
inline constexpr uint8_t kFaNumeric = 0x10;
inline constexpr uint8_t kFaAutoskip = 0x30;
inline constexpr uint8_t kFaDisplayMask = 0x0C;
inline constexpr uint8_t kFaNonDisplay = 0x0C;
inline constexpr uint8_t kFaIntensified = 0x08;
inline constexpr uint8_t kFaDetectable = 0x04;
inline constexpr uint8_t kFaModified = 0x01;

// Bits of m_dwFlags.
inline constexpr uint32_t kFlagWritten = 0x01;   // a write command has been processed
inline constexpr uint32_t kFlagFormatted = 0x04; // the buffer holds fields
inline constexpr uint32_t kFlagReadBuffer = 0x80; // a Read Buffer was answered

// Special characters of m_charbuff.
inline constexpr uint8_t kCharNull = 0x00;
inline constexpr uint8_t kCharDup = 0x1C;
inline constexpr uint8_t kCharFieldMark = 0x1E;

} // namespace kvn::tn3270

class CTn3270Space {
public:
    CTn3270Space();
    virtual ~CTn3270Space();
    CTn3270Space(const CTn3270Space&) = delete;
    CTn3270Space& operator=(const CTn3270Space&) = delete;

    // Zeroes the four position buffers over all 4096 positions.
    void ClearBuffers();

    // Rows, columns and buffer size for a terminal type, compared on its first
    // 10 characters ("IBM-3278-5-E" is "IBM-3278-5"); useDefault selects
    // 24 x 80. "IBM-DYNAMIC" takes 4096 positions and keeps rows and columns;
    // an unknown type changes nothing.
    void SetScreenSize(const char* termType, bool useDefault);

    bool IsFieldAttr(int position) const;
    // The position of the field attribute that governs a position: its own,
    // else the nearest before it, else (wrapping) the last in the buffer;
    // -1 when the buffer holds none or the position is outside it.
    int FieldAttrPosition(int position) const;
    uint8_t FieldAttributeAt(int position) const;
    uint32_t FieldExtAttrAt(int position) const;
    bool IsProtected(int position) const;
    bool IsNonDisplay(int position) const;
    // Sets the MDT of the governing field attribute; nothing when unformatted.
    void setModified(int position);

    // Spreads a field's extended attributes over its character positions,
    // from the one after the attribute to the next attribute (wrapping once):
    // each byte goes to m_eab where the same byte of m_sab is 0. Returns the
    // position where it stopped; changed (when given) is set when a
    // position's m_eab changed.
    int PropagateFieldAttr(int attrPosition, uint32_t extAttr, bool* changed = nullptr);
    // The effective extended attributes of a character the host writes.
    void SetCharExtAttr(int position);
    // The same for a position in the buffer whose governing field attribute
    // is known: its position, or -1 for none (or before the first write).
    void SetCharExtAttrOfField(int position, int fieldPosition)
    {
        const uint32_t set = kvn::tn3270::ExtNonZeroBytes(m_dwCharAttr) & kvn::tn3270::kExtCharBytes;
        const uint32_t eab = fieldPosition < 0 ? 0 : m_eab[fieldPosition];
        m_sab[position] = m_dwCharAttr;
        m_eab[position] = (eab & ~set) | (m_dwCharAttr & set);
    }

    // The 12-bit address code of an address below the limit (and below 4096)
    // into out[0..1]: 0, or -1 with "Error in CTN3270DF::I2BA()" logged.
    int I2BA(int address, uint8_t* out, int limit) const;

    // The attribute byte stored for a host's SF, SFE or MF attribute: a byte
    // without its two high bits gets them from the address code table
    // (0x00 becomes 0x40, 0x01 0xC1: the same attribute bits), so no field is
    // lost to a zero byte, not even after the session resets its MDTs.
    static uint8_t StoredFieldAttribute(uint8_t hostByte);

    // Per-position buffers of kMaxPositions entries each, zero when made.
    std::unique_ptr<uint8_t[]> m_charbuff;  // characters; 0 null, 0x1C DUP, 0x1E FIELD MARK
    std::unique_ptr<uint8_t[]> m_attrbuff;  // field attribute bytes, 0 at character positions
    std::unique_ptr<uint32_t[]> m_eab;      // effective extended attributes
    std::unique_ptr<uint32_t[]> m_sab;      // character attributes from SA orders

    char m_szTermType[16] = {};
    int m_nSysRows = 24; // rows of the presentation space (status row excluded)
    int m_nSysCols = 80;
    int m_buffsize = 1920; // positions in use, 1 to 4096
    uint32_t m_dwFlags = 0;
    int m_iBufferAddress = 0; // current address of the write being processed
    int m_iFieldAttrPos = 0;  // attribute position that SF, SFE or MF defines
    int m_iStopAddress = 0;   // stop address of RA and EUA
    uint32_t m_dwCharAttr = 0; // character attributes from SA, for one write

protected:
    bool InBuffer(int position) const { return position >= 0 && position < m_buffsize; }
};
