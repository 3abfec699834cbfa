// The host's records: TN3270E headers, 3270 commands, orders and data, and
// the replies to the host's read commands.
#include "3270df/tn3270df.h"

#include "emul2/buffer_address.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

using namespace kvn::tn3270;

namespace {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kEor = 0xEF;
// One data type byte and four more; Build3270SendBfr writes a header of the same five bytes in
// front of a reply.
constexpr int kHeaderLength = 5;

enum : uint8_t {
    kOrderPT = 0x05,
    kOrderGE = 0x08,
    kOrderSBA = 0x11,
    kOrderEUA = 0x12,
    kOrderIC = 0x13,
    kOrderSF = 0x1D,
    kOrderSA = 0x28,
    kOrderSFE = 0x29,
    kOrderMF = 0x2C,
    kOrderRA = 0x3C,
};

enum : uint8_t {
    kAttrAll = 0x00,
    kAttrHighlight = 0x41,
    kAttrForeground = 0x42,
    kAttrCharSet = 0x43,
    kAttrBackground = 0x45,
    kAttrField = 0xC0,
};

constexpr uint8_t kCharSetAp = 0xF1;
// Must not be zero, because a zero in m_attrbuff means that a position holds no field attribute.
// An SFE that carries no 0xC0 pair therefore still starts a field.
constexpr uint8_t kSfeDefaultAttribute = 0x40;

// Returns nullptr for 0x05 and for anything above 0x07. ProcessStream prints the result with %s,
// so it handles both cases before it asks for a name.
const char* DataTypeName(uint8_t type)
{
    switch (type) {
    case 0x00: return "TN3270E_3270_DATA";
    case 0x01: return "TN3270E_SCS_DATA";
    case 0x02: return "TN3270E_TYPE_RESPONSE";
    case 0x03: return "TN3270E_TYPE_BIND_IMAGE";
    case 0x04: return "TN3270E_TYPE_UNBIND";
    case 0x06: return "TN3270E_TYPE_REQUEST";
    case 0x07: return "TN3270E_TYPE_SSCP_LU_DATA";
    default: return nullptr;
    }
}

// The byte of an extended-attribute word an attribute type sets; -1 for
// other types.
int ExtByteOf(uint8_t type)
{
    switch (type) {
    case kAttrForeground: return kExtForeground;
    case kAttrBackground: return kExtBackground;
    case kAttrHighlight: return kExtHighlight;
    case kAttrCharSet: return kExtCharSet;
    default: return -1;
    }
}

} // namespace

// Compacts the record in place with a read index and a write index, turning each IAC IAC into one
// 0xFF. For example FF FF 41 FF EF becomes FF 41 FF EF: the first pair shrinks to one byte, 41
// moves down to index 1, and the IAC EOR is noted at index 2, its place after the move. The stream
// end drops from 5 to 4.
void CTN3270DF::UndoubleIac()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::UndoubleIac");
    // Only the record's own bytes move: the session has already worked out
    // where the next record starts. The true IAC EOR pairs are noted, since
    // an undoubled data byte 0xFF may be followed by a data byte 0xEF.
    m_eorPositions.clear();
    uint8_t* s = m_pStream;
    const int end = m_iStreamEnd;
    int out = m_iStreamPos;
    for (int in = m_iStreamPos; in < end;) {
        // While nothing has been removed the two indexes are equal and no byte needs to move, so
        // memchr can jump straight to the next IAC. After the first removal they differ for good
        // and the rest is copied byte by byte.
        if (in == out) {
            // Nothing removed yet: the bytes up to the next IAC stay.
            const void* iac = std::memchr(s + in, kIac, static_cast<size_t>(end - in));
            if (!iac) {
                out = end;
                break;
            }
            in = out = static_cast<int>(static_cast<const uint8_t*>(iac) - s);
        }
        const uint8_t b = s[in];
        // An IAC that is the very last byte has no partner to test, so it falls through and is
        // kept as an ordinary byte.
        if (b == kIac && in + 1 < end) {
            const uint8_t next = s[in + 1];
            in += 2;
            if (next == kIac) {
                s[out++] = kIac;
                continue;
            }
            if (next == kEor)
                m_eorPositions.push_back(out);
            // Any other IAC pair keeps both bytes. Taking them together stops the second byte from
            // being read as the start of a new pair.
            s[out++] = b;
            s[out++] = next;
            continue;
        }
        s[out++] = b;
        ++in;
    }
    if (out != end) {
        KVN_LOG(LOG_STATE, "Hex FFs removed: Original Length:%d Revised Length:%d", end - m_iStreamPos,
                out - m_iStreamPos);
        m_iStreamEnd = out;
    }
}

// The binary search relies on m_eorPositions being in ascending order, which holds because
// UndoubleIac appends the write index and that index only grows. Positions refer to the stream
// after undoubling.
bool CTN3270DF::EorAt(int position) const
{
    return std::binary_search(m_eorPositions.begin(), m_eorPositions.end(), position);
}

// Hands out the next byte of the record. On failure it neither moves the stream position nor
// writes to the output, so callers test the result before using the value.
bool CTN3270DF::Take(uint8_t* byte)
{
    // The record ends at its IAC EOR: an order cut short never takes its
    // arguments from beyond it.
    if (m_iStreamPos >= m_iStreamEnd || AtEor())
        return false;
    *byte = m_pStream[m_iStreamPos++];
    return true;
}

// On failure the output address is left alone, though the first of the two bytes may already have
// been consumed. Order answers such a failure by ending the write.
bool CTN3270DF::TakeAddress(int* address)
{
    uint8_t code[2];
    if (!Take(&code[0]) || !Take(&code[1]))
        return false;
    *address = ::DecodeBufferAddress(code);
    return true;
}

// Moves past the first noted IAC EOR at or after the current position, both bytes included. If
// there is none the position stays where it was and the caller gives up on the record.
bool CTN3270DF::SkipToEor()
{
    auto it = std::lower_bound(m_eorPositions.begin(), m_eorPositions.end(), m_iStreamPos);
    if (it == m_eorPositions.end())
        return false;
    m_iStreamPos = *it + 2;
    return true;
}

// Goes round the loop only for NVT data, type 0x06 and the types that are skipped. The first 3270
// command returns from here at once, with m_iStreamPos left wherever that command stopped reading.
int CTN3270DF::ProcessStream()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ProcessStream");
    // This has to run before any parsing: SkipToEor and EorAt search the positions it notes, and
    // orders expect a data byte 0xFF to appear once.
    UndoubleIac();
    const CEmulTn3270Fields* tn = m_pEmul->m_pTn3270;
    // A header is expected unless the mode is exactly kTn3270Mode; a session without the TN3270
    // fields counts as having headers.
    const bool header = !tn || tn->m_nTn3270eMode != kTn3270Mode;
    while (m_iStreamPos < m_iStreamEnd) {
        if (!header)
            return Command();
        const uint8_t type = m_pStream[m_iStreamPos];
        if (type > 0x07) {
            KVN_LOG(LOG_STATE, "TN3270E UNKNOWN DATA TYPE 0x%x", type);
            return 0;
        }
        if (type == 0x05) {
            KVN_LOG(LOG_STATE, "TN3270E_TYPE_NVT_DATA - Count %d Len %d", m_iStreamPos, m_iStreamEnd);
        } else {
            KVN_LOG(LOG_STATE, "%s", DataTypeName(type));
        }
        if (m_iStreamEnd - m_iStreamPos < kHeaderLength)
            return 0;
        m_iStreamPos += kHeaderLength;
        switch (type) {
        case 0x00: return Command();
        case 0x06: continue; // the next byte is the next record's data type
        case 0x05: {
            // NVT data is ASCII text: it is stored as the host sent it, and
            // stops at the end of the buffer.
            m_bDrawAll = true; // characters no drawing has shown
            while (m_iStreamPos < m_iStreamEnd && !AtEor()) {
                const uint8_t b = m_pStream[m_iStreamPos++];
                // Text beyond the buffer is dropped but still consumed, so that the loop reaches
                // the IAC EOR and the next record can be read.
                if (m_iBufferAddress >= 0 && m_iBufferAddress < m_buffsize)
                    m_charbuff[m_iBufferAddress++] = b;
            }
            if (m_iStreamPos >= m_iStreamEnd)
                return 0;
            KVN_LOG(LOG_STATE, "TN_EOR Found");
            // The loop above stopped on the IAC EOR without taking it; both bytes are passed here
            // so that the next turn starts on a data type.
            m_iStreamPos += 2;
            continue;
        }
        default:
            // The content of the other types is not looked at. Without a noted IAC EOR there is no
            // telling where the next record starts, so processing ends.
            if (!SkipToEor())
                return 0;
            continue;
        }
    }
    return 0;
}

// Only the write commands give back a result, the one from RenderWrite; the other paths return 0.
int CTN3270DF::Command()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Command");
    uint8_t command = 0;
    if (!Take(&command))
        return 0;
    switch (command) {
    case 0x01:
    case 0xF1:
    case 0x05:
    case 0xF5:
    case 0x0D:
    case 0x7E: return Write(command);
    case 0x02:
    case 0xF2: ReadBufferReply(); return 0;
    case 0x06:
    case 0xF6: ReadModifiedReply(false); return 0;
    case 0x6E: ReadModifiedReply(true); return 0;
    case 0x11:
    case 0xF3: KVN_LOG(LOG_STATE, "REMOTE WSF"); return 0;
    default: KVN_LOG(LOG_STATE, "Unrecognized 3270 write command: %x", command); return 0;
    }
}

void CTN3270DF::Erase()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Erase");
    ClearBuffers();
    // BuildReadModBuff goes by this flag. With it cleared the whole buffer counts as one
    // unformatted text until an SF, SFE or field attribute pair sets it again.
    m_dwFlags &= ~kFlagFormatted;
    ClearScreen();
    m_iLoc = 0;
}

// Brings the buffer address back into range before something is stored. Orders and characters
// leave it one past the last position they used, so in a buffer of 1920 positions a character at
// 1919 leaves 1920, which becomes 0 here. Any other address out of range also becomes 0, not its
// remainder.
int CTN3270DF::StoreAddress()
{
    if (m_iBufferAddress < 0 || m_iBufferAddress >= m_buffsize) {
        KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::StoreAddress");
        KVN_LOG(LOG_STATE, "Changing Buffer Address %d to zero", m_iBufferAddress);
        m_iBufferAddress = 0;
    }
    return m_iBufferAddress;
}

// Stores one character for the RA and GE orders. The position must already be in range; both
// callers get theirs from StoreAddress or wrap it themselves. WriteCharacters does the same work
// for whole runs, so a change to one has to be made in the other.
void CTN3270DF::StoreChar(int position, uint8_t ch)
{
    m_charbuff[position] = ch;
    // Removing a field attribute can change the look of positions well beyond this one, so drawing
    // only the touched range would not be enough.
    if (m_attrbuff[position])
        m_bDrawRange = false;
    m_attrbuff[position] = 0; // a character replaces a field attribute
    SetCharExtAttr(position);  // also stores m_dwCharAttr in m_sab
    Touch(position, position);
}

int CTN3270DF::Write(uint8_t command)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Write");
    m_dwFlags |= kFlagWritten;
    // Attributes set by SA orders last until the end of a write and do not carry over into the
    // next one.
    m_dwCharAttr = 0;
    const bool erase = command == 0x05 || command == 0xF5 || command == 0x0D || command == 0x7E;
    BeginWriteDrawing(erase);
    if (command == 0x05 || command == 0xF5) {
        setAltScreenSize(true);
        Erase();
    } else if (command == 0x0D || command == 0x7E) {
        setAltScreenSize(false);
        Erase();
    }
    uint8_t wcc = 0;
    // A command without a write control character stores nothing, but still reaches RenderWrite,
    // so an erase on its own is drawn.
    if (Take(&wcc)) {
        m_byWcc = wcc;
        // The keyboard restore bit of the write control character. Forgetting the AID means that a
        // later read reply reports kAidNone instead of the key pressed before this write.
        if (wcc & 0x02)
            m_byAid = kAidNone;
        m_iBufferAddress = 0;
        // The last character stored and the position of its field attribute:
        // the next position shares it unless an order came between (orders
        // may set or remove attributes) or the character replaced that very
        // attribute (only possible when it was found by wrapping).
        int lastChar = -2;
        int lastField = -1;
        while (m_iStreamPos < m_iStreamEnd) {
            if (AtEor()) {
                m_iStreamPos += 2;
                KVN_LOG(LOG_STATE, "TN3270E EOR Indicator count:%d len:%d", m_iStreamPos, m_iStreamEnd);
                break;
            }
            const uint8_t b = m_pStream[m_iStreamPos];
            if (m_abOrderTable[b]) {
                ++m_iStreamPos;
                // With -2 the expected next position is -1, which no character can have, so the
                // next run is forced to look up its field again.
                lastChar = -2;
                // False ends the write early, yet what was stored before the bad order stays in
                // the buffer and is drawn by RenderWrite.
                if (!Order(b))
                    break;
                continue;
            }
            WriteCharacters(lastChar, lastField);
        }
    }
    return RenderWrite();
}

// Stores a run of plain data bytes in one go. It gives the last character and its field back
// through the two references, so that a run following directly on this one can skip the field
// lookup.
void CTN3270DF::WriteCharacters(int& lastCharOut, int& lastFieldOut)
{
    // The run: the data bytes up to the next order, IAC EOR or the record's
    // end.
    const uint8_t* stream = m_pStream;
    int end = m_iStreamPos;
    // EorAt is asked only about 0xFF bytes. One that is not a noted IAC EOR is data and stays in
    // the run.
    while (end < m_iStreamEnd && !m_abOrderTable[stream[end]] && !(stream[end] == kIac && EorAt(end)))
        ++end;
    // Each character as StoreChar stores it (a write is in progress:
    // kFlagWritten is set), with its field attribute looked up only when the
    // run starts, wraps round the buffer or reaches that attribute; the
    // character attributes stay the same over the run.
    const uint32_t attr = m_dwCharAttr;
    // Mask of the attribute bytes that an SA order has set. Those override the field's; the rest
    // are inherited. With field foreground F2, no SA foreground and SA highlight F4, a character
    // gets foreground F2 and highlight F4.
    const uint32_t set = ExtNonZeroBytes(attr) & kExtCharBytes;
    const bool ap = ExtGet(attr, kExtCharSet) == kCharSetAp;
    const uint8_t* toAcp = m_abEbcdicToAcp;
    uint8_t* chars = m_charbuff.get();
    uint8_t* attrs = m_attrbuff.get();
    uint32_t* eabs = m_eab.get();
    uint32_t* sabs = m_sab.get();
    int lastChar = lastCharOut;
    int lastField = lastFieldOut;
    // Worked out before the loop because a run that continues the previous one takes no lookup for
    // its first character. A lastField of -1 means no field, which inherits nothing.
    uint32_t eab = ((lastField < 0 ? 0 : eabs[lastField]) & ~set) | (attr & set);
    int first = m_buffsize;
    int last = -1;
    bool fieldReplaced = false;
    for (int pos = m_iStreamPos; pos < end;) {
        if (m_iBufferAddress < 0 || m_iBufferAddress >= m_buffsize)
            StoreAddress();
        const int start = m_iBufferAddress;
        // Splits the run where the buffer ends. With 1920 positions, address 1915 and 12 bytes,
        // the first pass fills 1915 to 1919 and leaves the address at 1920; StoreAddress then
        // makes it 0 and the second pass fills 0 to 6. The touched range becomes 0 to 1919.
        const int stop = start + std::min(end - pos, m_buffsize - start);
        for (int p = start; p < stop; ++p, ++pos) {
            const uint8_t b = stream[pos];
            chars[p] = ap ? ConvertAp(b, m_nCodePage) : toAcp[b];
            fieldReplaced |= attrs[p] != 0; // a character replaces a field attribute
            attrs[p] = 0;
            // When p equals lastField, the run has wrapped round and is overwriting the attribute
            // it was inheriting from. That attribute is already zeroed above, so the search finds
            // whichever field is in force without it.
            if (p != lastChar + 1 || p == lastField) {
                lastField = FieldAttrPosition(p);
                eab = ((lastField < 0 ? 0 : eabs[lastField]) & ~set) | (attr & set);
            }
            lastChar = p;
            // m_sab keeps the character's own attributes, while m_eab gets them merged with the
            // field's.
            sabs[p] = attr;
            eabs[p] = eab;
        }
        first = std::min(first, start);
        last = std::max(last, stop - 1);
        m_iBufferAddress = stop;
    }
    m_iStreamPos = end;
    lastCharOut = lastChar;
    lastFieldOut = lastField;
    if (fieldReplaced)
        m_bDrawRange = false;
    if (last >= 0)
        Touch(first, last);
}

// Applies one type and value pair of an SFE or MF order to the attribute position. Types it does
// not know are ignored, so the remaining pairs of the order still count.
void CTN3270DF::SetExtPair(int position, uint8_t type, uint8_t value)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::SetExtPair");
    m_bDrawRange = false; // a field's attributes change
    if (type == kAttrField) {
        m_dwFlags |= kFlagFormatted;
        m_charbuff[position] = 0;
        KVN_LOG(LOG_STATE, "TN3270E ORD_SF Addr %d Attribute 0x%02x", position, value);
        m_attrbuff[position] = StoredFieldAttribute(value);
        return;
    }
    const int which = ExtByteOf(type);
    if (which < 0)
        return;
    // A field keeps only 0x00 or 0xFF as its character set: the pair 43 F1 is stored as 0.
    // Character conversion tests the set in m_dwCharAttr, which comes from SA orders.
    if (which == kExtCharSet && value != 0x00 && value != 0xFF)
        value = 0;
    m_eab[position] = ExtSet(m_eab[position], which, value);
}

// Carries out one order whose code Write has already consumed. False means that its arguments were
// cut short by the record's end or that an address lies beyond the buffer; either ends the write.
bool CTN3270DF::Order(uint8_t order)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Order");
    switch (order) {
    case kOrderSBA: {
        int address = 0;
        if (!TakeAddress(&address))
            return false;
        // Positions run from 0 to m_buffsize - 1, so in a buffer of 1920 positions the address
        // 1920 is already refused. The buffer address keeps its old value then.
        if (address >= m_buffsize) {
            KVN_LOG(LOG_ERROR, "TN3270E ORD_SBA Addr %d beyond the buffer of %d positions: write ended", address,
                    m_buffsize);
            return false;
        }
        m_iBufferAddress = address;
        KVN_LOG(LOG_STATE, "TN3270E ORD_SBA Addr %d Attribute 0x%02x %s", address, FieldAttributeAt(address),
                IsNonDisplay(address) ? "NonDisplay" : "Display");
        return true;
    }
    case kOrderSF: {
        uint8_t attribute = 0;
        if (!Take(&attribute))
            return false;
        // The attribute is taken before anything is stored, so an SF cut short leaves the buffer
        // unchanged.
        const int p = StoreAddress();
        m_bDrawRange = false; // a field starts
        m_dwFlags |= kFlagFormatted;
        m_charbuff[p] = 0;
        m_attrbuff[p] = StoredFieldAttribute(attribute);
        m_eab[p] = 0;
        m_sab[p] = 0;
        m_iFieldAttrPos = p;
        KVN_LOG(LOG_STATE, "TN3270E ORD_SF Addr %d Attribute 0x%02x", p, attribute);
        // May equal m_buffsize after the last position; StoreAddress wraps it when the next item
        // is stored.
        m_iBufferAddress = p + 1;
        return true;
    }
    case kOrderSFE:
    case kOrderMF: {
        uint8_t count = 0;
        if (!Take(&count))
            return false;
        const int p = StoreAddress();
        m_bDrawRange = false; // a field starts or changes
        // Only SFE starts from a blank field. MF keeps the attributes already at this position and
        // changes just those named in its pairs.
        if (order == kOrderSFE) {
            m_attrbuff[p] = kSfeDefaultAttribute;
            m_charbuff[p] = 0;
            m_eab[p] = 0;
            m_sab[p] = 0;
            m_dwFlags |= kFlagFormatted;
        }
        m_iFieldAttrPos = p;
        m_iBufferAddress = p + 1;
        KVN_LOG(LOG_STATE, "TN3270E ORD_MF or ORD_SFE %d pairs", count);
        for (int i = 0; i < count; ++i) {
            uint8_t type = 0;
            uint8_t value = 0;
            // Pairs are applied as they are read, so those ahead of a missing byte remain in
            // force.
            if (!Take(&type) || !Take(&value))
                return false;
            SetExtPair(p, type, value);
        }
        return true;
    }
    case kOrderSA: {
        uint8_t type = 0;
        uint8_t value = 0;
        if (!Take(&type) || !Take(&value))
            return false;
        // Type 0 drops all character attributes at once, back to what the field gives.
        if (type == kAttrAll) {
            m_dwCharAttr = 0;
        } else if (int which = ExtByteOf(type); which >= 0) {
            m_dwCharAttr = ExtSet(m_dwCharAttr, which, value);
        }
        return true;
    }
    case kOrderIC: {
        int address = m_iBufferAddress;
        KVN_LOG(LOG_STATE, "TN3270E ORD_IC at %d", address);
        // The address can stand one past the end after a character in the last position; the
        // cursor then belongs at 0. The clamp covers whatever is still out of range.
        if (address >= m_buffsize)
            address -= m_buffsize;
        m_iLoc = std::clamp(address, 0, m_buffsize - 1);
        return true;
    }
    case kOrderPT: {
        KVN_LOG(LOG_STATE, "TN3270E ORD_PT");
        int address = m_iBufferAddress;
        // Standing on an unprotected attribute moves to the position after it; otherwise the scan
        // looks for the next one. With such an attribute at 100, starting from either 50 or 100
        // leads to 101, and one in the last position leads to 0.
        if (address >= 0 && address < m_buffsize && m_attrbuff[address] && !(m_attrbuff[address] & kFaProtected)) {
            ++address;
        } else {
            for (int p = std::max(address, 0); p < m_buffsize; ++p)
                if (m_attrbuff[p] && !(m_attrbuff[p] & kFaProtected)) {
                    address = p + 1;
                    break;
                }
        }
        m_iBufferAddress = address >= m_buffsize ? 0 : address;
        return true;
    }
    case kOrderRA:
    case kOrderEUA: {
        int stop = 0;
        if (!TakeAddress(&stop))
            return false;
        uint8_t ch = 0;
        if (order == kOrderRA) {
            uint8_t b = 0;
            if (!Take(&b))
                return false;
            // A graphics escape inside RA puts one more byte in front of the character, which is
            // converted from the graphics set whatever SA has chosen.
            if (b == kOrderGE) {
                if (!Take(&b))
                    return false;
                ch = ConvertGraphicsEscape(b, m_nCodePage);
            } else if (ExtGet(m_dwCharAttr, kExtCharSet) == kCharSetAp) {
                ch = ConvertAp(b, m_nCodePage);
            } else {
                ch = m_abEbcdicToAcp[b];
            }
        }
        const char* name = order == kOrderRA ? "RA" : "EUA";
        // The fill loops below wrap p to 0 at m_buffsize and end only when p equals the stop
        // address, so a larger stop would never be met.
        if (stop >= m_buffsize) {
            KVN_LOG(LOG_ERROR, "TN3270E ORD_%s stop address %d beyond the buffer of %d positions: write ended", name,
                    stop, m_buffsize);
            return false;
        }
        const int start = StoreAddress();
        m_iStopAddress = stop;
        KVN_LOG(LOG_STATE, "TN3270E ORD_%s Addr %d to addr %d %s wrap", name, start, stop,
                stop <= start ? "yes" : "no");
        // A fill that wraps round the buffer is drawn whole.
        if (stop <= start)
            m_bDrawRange = false;
        else
            Touch(start, stop - 1);
        int p = start;
        if (order == kOrderRA) {
            // Runs at least once, so a stop address equal to the start fills the entire buffer.
            // With 1920 positions, start 1918 and stop 2, it fills 1918, 1919, 0 and 1. Field
            // attributes on the way are overwritten.
            do {
                StoreChar(p, ch);
                p = p + 1 == m_buffsize ? 0 : p + 1;
            } while (p != stop);
        } else {
            // The start may lie in the middle of a field, so its protection is looked up once;
            // after that each attribute passed sets it anew. Attributes themselves stay, and only
            // characters in unprotected fields, or before any field, are cleared according to this
            // state.
            bool protectedField = IsProtected(start);
            do {
                if (m_attrbuff[p]) {
                    protectedField = (m_attrbuff[p] & kFaProtected) != 0;
                    m_iFieldAttrPos = p;
                } else if (!protectedField) {
                    m_charbuff[p] = kCharNull;
                }
                p = p + 1 == m_buffsize ? 0 : p + 1;
            } while (p != stop);
        }
        m_iBufferAddress = stop;
        return true;
    }
    case kOrderGE: {
        uint8_t b = 0;
        // Taken as an argument, so a byte that equals an order code is still read as a character
        // here.
        if (!Take(&b))
            return false;
        const int p = StoreAddress();
        KVN_LOG(LOG_STATE, "TN3270E ORD_GE %x at %d", b, p);
        StoreChar(p, ConvertGraphicsEscape(b, m_nCodePage));
        m_iBufferAddress = p + 1;
        return true;
    }
    default: return true;
    }
}

// Inbound messages.

int CTN3270DF::Build3270SendBfr(uint8_t aid, int cursor, bool addIacEor)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Build3270SendBfr");
    m_output.Clear();
    const CEmulTn3270Fields* tn = m_pEmul->m_pTn3270;
    if (tn && tn->m_nTn3270eMode == kTn3270eMode) {
        // Sent high byte first, so 0x012C goes out as 01 2C. The number rises by one with every
        // reply built and returns to 0 after 0xFFFF.
        const uint16_t seq = m_pEmul->m_wTn3270eSeqNum;
        m_output.Append(0x00); // 3270-DATA
        m_output.Append(0x00);
        m_output.Append(0x00);
        m_output.AppendData(static_cast<uint8_t>(seq >> 8));
        m_output.AppendData(static_cast<uint8_t>(seq));
        m_pEmul->m_wTn3270eSeqNum = static_cast<uint16_t>(seq + 1);
    }
    m_output.Append(aid ? aid : m_byAid);
    if (!(aid && IsShortReadAid(aid))) {
        uint8_t code[2];
        if (I2BA(cursor, code, m_buffsize) == 0) {
            m_output.Append(code[0]);
            m_output.Append(code[1]);
        } else {
            KVN_LOG(LOG_STATE, "Cursor Position Out Of Range: %d Max: %d ", cursor, m_buffsize);
            // These two bytes are address 0 in the 12-bit coding, so the reply keeps its layout
            // even when the cursor is unusable.
            m_output.Append(0x40);
            m_output.Append(0x40);
        }
    }
    if (addIacEor) {
        // Framing, AID and address bytes go through Append; bytes that can have any value, such as
        // the sequence number, attributes and text, go through AppendData.
        m_output.Append(kIac);
        m_output.Append(kEor);
    }
    return static_cast<int>(m_output.Size());
}

// Appends to what Build3270SendBfr has begun, so that must run first: it clears m_output. Nulls
// are left out in both forms. The result counts the whole message, header included.
int CTN3270DF::BuildReadModBuff(int /*length*/)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::BuildReadModBuff");
    // The data of modified fields is what the operator typed: it is marked
    // secret, so traces and the journal never show it.
    if (!(m_dwFlags & kFlagFormatted)) {
        for (int p = 0; p < m_buffsize; ++p)
            if (m_charbuff[p])
                m_output.AppendData(m_abAcpToEbcdic[m_charbuff[p]], true);
    } else {
        for (int p = 0; p < m_buffsize; ++p) {
            const uint8_t attribute = m_attrbuff[p];
            if (!attribute || !(attribute & kFaModified))
                continue;
            // The address sent is that of the field's first character, one after its attribute,
            // wrapping to 0 for an attribute in the last position. With a modified attribute at
            // 79, A and B at 80 and 81, and nulls up to the next attribute, the field goes out as
            // SBA, address 80 and two characters. An empty field still sends its SBA and address.
            int q = p + 1 == m_buffsize ? 0 : p + 1;
            uint8_t code[2];
            I2BA(q, code, m_buffsize);
            m_output.Append(kOrderSBA);
            m_output.Append(code[0]);
            m_output.Append(code[1]);
            // Normally the next attribute ends the field; if it is the only one, the walk comes
            // back round to its own attribute at p.
            for (int n = 0; n < m_buffsize && !m_attrbuff[q]; ++n) {
                if (m_charbuff[q])
                    m_output.AppendData(m_abAcpToEbcdic[m_charbuff[q]], true);
                q = q + 1 == m_buffsize ? 0 : q + 1;
            }
        }
    }
    m_output.Append(kIac);
    m_output.Append(kEor);
    const int total = static_cast<int>(m_output.Size());
    KVN_LOG(LOG_STATE, "3270 Data buffer built: %d Bytes", total);
    return total;
}

// Appends the full buffer in order. Unlike BuildReadModBuff it leaves out no position, nulls
// included, and an attribute position goes out as SF and its value.
int CTN3270DF::BuildReadBufferData(int /*length*/)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::BuildReadBufferData");
    // The field in force at position 0 is the last one of the buffer.
    uint8_t field = 0;
    // Field 0 is left if there is no attribute at all, in which case no character is marked
    // secret.
    for (int p = m_buffsize - 1; p >= 0 && !field; --p)
        field = m_attrbuff[p];
    for (int p = 0; p < m_buffsize; ++p) {
        if (const uint8_t attribute = m_attrbuff[p]) {
            field = attribute;
            m_output.Append(kOrderSF);
            m_output.AppendData(attribute);
            continue;
        }
        // Characters of non-display fields are marked secret, as typed data is in
        // BuildReadModBuff; the rest of the screen is not.
        const bool secret = field && (field & kFaDisplayMask) == kFaNonDisplay;
        m_output.AppendData(m_abAcpToEbcdic[m_charbuff[p]], secret);
    }
    m_output.Append(kIac);
    m_output.Append(kEor);
    return static_cast<int>(m_output.Size());
}

void CTN3270DF::ReadBufferReply()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ReadBufferReply");
    // Zero means that no cursor position is pending. A pending one is used for this reply only,
    // and a value one past the end wraps to 0.
    if (int chained = m_pEmul->m_iChainedWriteCursor) {
        if (chained >= m_buffsize)
            chained -= m_buffsize;
        m_iLoc = std::clamp(chained, 0, m_buffsize - 1);
        m_pEmul->m_iChainedWriteCursor = 0;
        KVN_LOG(LOG_STATE, "READ BUFFER using chained write cursor position");
    } else {
        KVN_LOG(LOG_STATE, "READ BUFFER");
    }
    // Without IAC EOR here, because BuildReadBufferData adds it after the data.
    int length = Build3270SendBfr(0, m_iLoc, false);
    m_dwFlags |= kFlagReadBuffer;
    BuildReadBufferData(length);
    SendOutput();
    m_pEmul->m_bInputInhibited = 0;
}

void CTN3270DF::ReadModifiedReply(bool all)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::ReadModifiedReply");
    KVN_LOG(LOG_STATE, all ? "READ MODIFIED ALL" : "READ MODIFIED");
    // For a short read AID, READ MODIFIED answers with the AID alone, without cursor or fields.
    // READ MODIFIED ALL passes 0 below instead, so it sends both whatever the AID is.
    if (!all && IsShortReadAid(m_byAid)) {
        Build3270SendBfr(m_byAid, m_iLoc, true);
    } else {
        int length = Build3270SendBfr(0, m_iLoc, false);
        BuildReadModBuff(length);
    }
    SendOutput();
    m_pEmul->m_bInputInhibited = 1;
}
