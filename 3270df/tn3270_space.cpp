/*
 * Holds the buffers of the presentation space and finds the field that governs a position. A
 * non-zero byte in m_attrbuff marks a field, and the protection, display and MDT methods rest on
 * the backward search in FieldAttrPosition. m_sab keeps a character's own extended attributes,
 * while m_eab keeps the merged result, or the field's own at an attribute position. m_buffsize,
 * set by SetScreenSize, bounds the searches and is where they wrap.
 */
#include "3270df/tn3270_space.h"

#include "emul2/buffer_address.h"
#include "log/trace.h"

#include <cstring>

using namespace kvn::tn3270;

namespace {

struct ScreenSize {
    const char* type;
    int rows;
    int cols;
};

// Terminal types with a size of their own; both models of each.
constexpr ScreenSize kSizes[] = {
    {"IBM-3278-2", 24, 80},  {"IBM-3279-2", 24, 80},  {"IBM-3278-3", 32, 80}, {"IBM-3279-3", 32, 80},
    {"IBM-3278-4", 43, 80},  {"IBM-3279-4", 43, 80},  {"IBM-3278-5", 27, 132}, {"IBM-3279-5", 27, 132},
};
constexpr char kDynamic[] = "IBM-DYNAMIC";
// Ten characters reach just past the model digit; of kDynamic they cover "IBM-DYNAMI".
constexpr size_t kTypeCompare = 10;

} // namespace

CTn3270Space::CTn3270Space()
    : m_charbuff(new uint8_t[kMaxPositions]()),
      m_attrbuff(new uint8_t[kMaxPositions]()),
      m_eab(new uint32_t[kMaxPositions]()),
      m_sab(new uint32_t[kMaxPositions]())
{
}

CTn3270Space::~CTn3270Space() = default;

void CTn3270Space::ClearBuffers()
{
    std::memset(m_charbuff.get(), 0, kMaxPositions);
    std::memset(m_attrbuff.get(), 0, kMaxPositions);
    std::memset(m_eab.get(), 0, kMaxPositions * sizeof(uint32_t));
    std::memset(m_sab.get(), 0, kMaxPositions * sizeof(uint32_t));
}

void CTn3270Space::SetScreenSize(const char* termType, bool useDefault)
{
    if (useDefault) {
        m_nSysRows = 24;
        m_nSysCols = 80;
        m_buffsize = 24 * 80;
        return;
    }
    const char* type = termType ? termType : "";
    if (std::strncmp(type, kDynamic, kTypeCompare) == 0) {
        m_buffsize = kMaxPositions;
        return;
    }
    for (const ScreenSize& size : kSizes) {
        if (std::strncmp(type, size.type, kTypeCompare) == 0) {
            m_nSysRows = size.rows;
            m_nSysCols = size.cols;
            m_buffsize = size.rows * size.cols;
            return;
        }
    }
}

bool CTn3270Space::IsFieldAttr(int position) const
{
    return InBuffer(position) && m_attrbuff[position] != 0;
}

int CTn3270Space::FieldAttrPosition(int position) const
{
    if (!InBuffer(position))
        return -1;
    for (int p = position; p >= 0; --p)
        if (m_attrbuff[p])
            return p;
    // Wraps to the end and stops short of the start: with fields at 10 and 100, position 5 finds
    // 100.
    for (int p = m_buffsize - 1; p > position; --p)
        if (m_attrbuff[p])
            return p;
    return -1;
}

uint8_t CTn3270Space::FieldAttributeAt(int position) const
{
    int p = FieldAttrPosition(position);
    return p < 0 ? 0 : m_attrbuff[p];
}

uint32_t CTn3270Space::FieldExtAttrAt(int position) const
{
    int p = FieldAttrPosition(position);
    return p < 0 ? 0 : m_eab[p];
}

bool CTn3270Space::IsProtected(int position) const
{
    return (FieldAttributeAt(position) & kFaProtected) != 0;
}

bool CTn3270Space::IsNonDisplay(int position) const
{
    // Both bits must be set, since 0x08 alone means intensified. Without a field the attribute is
    // 0, so the position counts as displayed.
    return (FieldAttributeAt(position) & kFaDisplayMask) == kFaNonDisplay;
}

void CTn3270Space::setModified(int position)
{
    int p = FieldAttrPosition(position);
    if (p >= 0)
        m_attrbuff[p] |= kFaModified;
}

int CTn3270Space::PropagateFieldAttr(int attrPosition, uint32_t extAttr, bool* changed)
{
    if (!InBuffer(attrPosition))
        return attrPosition;
    int p = attrPosition + 1;
    // The count ends the loop after one full turn when the buffer holds no attribute; a lone field
    // stops it at itself.
    for (int n = 0; n < m_buffsize; ++n, ++p) {
        if (p >= m_buffsize)
            p = 0;
        if (m_attrbuff[p])
            return p;
        // Each byte the character's own attributes leave at 0 is the field's.
        const uint32_t own = ExtNonZeroBytes(m_sab[p]);
        // With own 0x000000FF, m_eab 0x000000F6 and extAttr 0x00F100F2 the result is 0x00F100F6:
        // the character keeps its colour and takes the field's highlighting.
        const uint32_t eab = (m_eab[p] & own) | (extAttr & ~own);
        if (changed && eab != m_eab[p])
            *changed = true;
        m_eab[p] = eab;
    }
    // The loop can end with p one past the last position, which is position 0.
    return p >= m_buffsize ? 0 : p;
}

void CTn3270Space::SetCharExtAttr(int position)
{
    if (!InBuffer(position))
        return;
    SetCharExtAttrOfField(position, (m_dwFlags & kFlagWritten) ? FieldAttrPosition(position) : -1);
}

int CTn3270Space::I2BA(int address, uint8_t* out, int limit) const
{
    // The range is tested before encoding, so an address at or past the limit leaves out
    // untouched.
    if (address < 0 || address >= limit || !kvn::emul::EncodeBufferAddress12(address, out)) {
        KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::I2BA");
        KVN_LOG(LOG_TRACE, "Error in CTN3270DF::I2BA()");
        return -1;
    }
    return 0;
}

uint8_t CTn3270Space::StoredFieldAttribute(uint8_t hostByte)
{
    // Either high bit already keeps the byte from being 0, the value that means no field.
    if (hostByte & 0xC0)
        return hostByte;
    return kvn::emul::k3270AddressCodes[hostByte & 0x3F];
}
