/*
 * Checks 3270 host records before they are acted on and builds the answers to a Read Partition
 * query. ValidateWsf cuts a structured-field record into fields and hands them to ValidateField,
 * which for one field type passes the embedded data to Validate3270DataStream; that walks
 * commands, orders and attributes. FormQueryReply turns a query field into reply bytes followed by
 * a summary of what was sent. The functions keep no state between calls: the screen size and the
 * two leniency switches come in through CTn3270CheckOptions, and a refusal is a false or -1
 * result.
 */
#include "host/telnet/tn3270_checks.h"

#include "emul2/buffer_address.h"
#include "log/trace.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kEor = 0xEF;

// True just when the pair is all that is left; the same two bytes earlier in the data are not an
// end mark.
bool IsIacEor(const uint8_t* p, int left)
{
    return left == 2 && p[0] == kIac && p[1] == kEor;
}

bool OneOf(uint8_t b, std::initializer_list<uint8_t> list)
{
    for (uint8_t v : list)
        if (v == b)
            return true;
    return false;
}

// Both ends of a range belong to it, so a single code is written as a pair of equal values.
bool InRanges(uint8_t b, std::initializer_list<std::pair<uint8_t, uint8_t>> ranges)
{
    for (const auto& [low, high] : ranges)
        if (b >= low && b <= high)
            return true;
    return false;
}

// The codes a Query List may name.
bool IsQueryCode(uint8_t code)
{
    return InRanges(code, {{0x80, 0x88}, {0x8A, 0x8C}, {0x8E, 0x92}, {0x94, 0x9A}, {0x9C, 0xA2}, {0xA6, 0xAB},
                           {0xB0, 0xB6}, {0xFF, 0xFF}});
}

int Be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

// One extended attribute pair of SFE or MF.
bool ValidateAttributePair(uint8_t type, uint8_t value)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ValidateAttributePair");
    // Each type has its own set of values, and a type not listed is refused. For 0x42 and 0x45
    // zero or 0xF1 to 0xF7 passes, so 42 F2 is accepted and 42 F0 is not.
    switch (type) {
    case 0x41:
        if (OneOf(value, {0x00, 0xF0, 0xF1, 0xF2, 0xF4}))
            return true;
        KVN_LOG(LOG_ERROR, "Unknown highlight option: %x", value);
        return false;
    case 0x42:
    case 0x45:
        if (value == 0x00 || (value >= 0xF1 && value <= 0xF7))
            return true;
        KVN_LOG(LOG_ERROR, "Unsupported color option: %x", value);
        return false;
    case 0x43:
        if (value == 0x00)
            return true;
        KVN_LOG(LOG_ERROR, "Unsupported character set ID: %x", value);
        return false;
    // These types are known, but their value is not checked here.
    case 0x00:
    case 0x46:
    case 0xC0: return true;
    case 0xC1:
        if (value <= 7)
            return true;
        KVN_LOG(LOG_ERROR, "Unknown SFE Type: %x", type);
        return false;
    case 0xC2:
        if (value <= 15)
            return true;
        KVN_LOG(LOG_ERROR, "Unknown SFE Type: %x", type);
        return false;
    default: KVN_LOG(LOG_ERROR, "Unknown SFE Type: %x", type); return false;
    }
}

// A fixed reply as it goes on the wire.
struct QueryReply {
    uint8_t code;
    const char* name;
};

// A code listed here needs a case in ReplyBytes too: otherwise its reply would be empty and the
// summary would still name it.
constexpr QueryReply kReplies[] = {
    {0x81, "Query Usable Area"}, {0xA6, "Query Implicit Partition"}, {0x86, "Query Color"},
    {0x87, "Query Highlight"},   {0x88, "Query Reply Modes"},        {0x85, "Query Character Sets"},
    {0xA8, "Query Transparency"}, {0x99, "Query Aux.Dev"},
};

// Used when the host names no codes of its own. The closing 0x80 is the summary, which
// FormQueryReply skips in its loop and writes last.
constexpr uint8_t kDefaultList[] = {0x81, 0xA6, 0x86, 0x87, 0x88, 0x85, 0xA8, 0x99, 0x80};

// The first two bytes are the reply's length, themselves included. The constant 0xFF bytes are
// already doubled for telnet, and the length counts a pair once: the 0xA8 reply says 9 but takes
// 12 bytes in the buffer. A constant edited here needs its length byte adjusted with it.
std::vector<uint8_t> ReplyBytes(uint8_t code, const CTn3270CheckOptions& o)
{
    const auto hi = [](int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); };
    const auto lo = [](int v) { return static_cast<uint8_t>(v & 0xFF); };
    const int size = o.nAltRows * o.nAltCols;
    switch (code) {
    case 0x81:
        return {0x00, 0x17, 0x81, 0x81, 0x01, 0x00, hi(o.nAltCols), lo(o.nAltCols), hi(o.nAltRows), lo(o.nAltRows),
                0x01, 0x01, 0x40, 0x04, 0x00, 0x00, 0xF0, 0x03, 0x00, 0x0C, 0x1A, hi(size), lo(size)};
    case 0xA6:
        return {0x00, 0x11, 0x81, 0xA6, 0x00, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x50, 0x00, 0x18,
                hi(o.nAltCols), lo(o.nAltCols), hi(o.nAltRows), lo(o.nAltRows)};
    case 0x86:
        return {0x00, 0x16, 0x81, 0x86, 0x00, 0x08, 0x00, 0xF4, 0xF1, 0xF1, 0xF2,
                0xF2, 0xF3, 0xF3, 0xF4, 0xF4, 0xF5, 0xF5, 0xF6, 0xF6, 0xF7, 0xF7};
    case 0x87: return {0x00, 0x0D, 0x81, 0x87, 0x04, 0x00, 0xF0, 0xF1, 0xF1, 0xF2, 0xF2, 0xF4, 0xF4};
    case 0x88: return {0x00, 0x06, 0x81, 0x88, 0x00, 0x01};
    case 0x85:
        return {0x00, 0x1B, 0x81, 0x85, 0x82, 0x00, 0x0C, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,
                0x00, 0x00, 0x02, 0xB9, 0x00, 0x25, 0x01, 0x00, 0xF1, 0x03, 0xC3, 0x01, 0x36};
    case 0xA8: return {0x00, 0x09, 0x81, 0xA8, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    case 0x99: return {0x00, 0x06, 0x81, 0x99, 0x00, 0x00};
    default: return {};
    }
}

// The codes of IsQueryCode that have no reply in kReplies, apart from 0x80 and 0xFF. They are
// valid to ask for, so they are logged as ignored and not as errors.
bool IsIgnoredQueryCode(uint8_t code)
{
    return InRanges(code, {{0x82, 0x84}, {0x8A, 0x8C}, {0x8E, 0x92}, {0x94, 0x98}, {0x9A, 0x9A}, {0x9C, 0xA2},
                           {0xA7, 0xA7}, {0xA9, 0xAB}, {0xB0, 0xB6}});
}

// One structured field of ValidateWsf: its bytes from the length on.
bool ValidateField(const uint8_t* f, int length, bool last, const CTn3270CheckOptions& o)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ValidateField");
    // Two length bytes and the id are the least a field can have. This also keeps ValidateWsf
    // moving, as a stated length of 1 or 2 is refused here.
    if (length < 3) {
        KVN_LOG(LOG_ERROR, "Length Computation Error: iSfLen %d vs. iRemLen %d ", length, length);
        return false;
    }
    const uint8_t id = f[2];
    // A byte past the field's end reads as -1, which equals no byte value. The tests below can
    // thus ask for a byte without a length check: the field 00 03 0D has no byte 3, so at(3) == 0
    // fails and it is refused.
    const auto at = [&](int i) -> int { return i < length ? f[i] : -1; };
    switch (id) {
    case 0x00:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x41: return at(3) == 0;
    // The top bit of byte 3 is masked out: 0x00 and 0x80 pass, 0x01 does not.
    case 0x03: return at(3) >= 0 && (at(3) & 0x7F) == 0;
    case 0x09: return at(3) >= 0 && (at(3) & 0x7F) == 0 && at(4) >= 0 && at(4) <= 2;
    // The rest of the field is a command with its data, so it gets the full stream check, starting
    // with the command byte at f[4].
    case 0x40: return at(3) == 0 && length > 4 && Validate3270DataStream(f + 4, length - 4, o);
    case 0x01: {
        // A Read Partition has to close the record; fields after it make the record invalid.
        if (!last) {
            KVN_LOG(LOG_ERROR, "Read Partition SFID not last field. iRemLen: %d", length);
            return false;
        }
        const int partition = at(3);
        switch (at(4)) {
        case 0x02:
            if (partition == 0xFF || (partition == 0xFE && o.bAcceptReadPartitionFE))
                return true;
            KVN_LOG(LOG_ERROR, "Read Partition Query failed for Partition:%d   Remaining Length: %d", partition,
                    length);
            return false;
        case 0x03:
            // A missing byte reads as -1 and is refused here as well, so a query list has at least
            // six bytes. The codes asked for start at byte 6, and there may be none.
            if (at(5) != 0) {
                KVN_LOG(LOG_ERROR, "Read Ptn Query Reserved bits on: %x %x %x", id, partition, at(5));
                return false;
            }
            for (int i = 6; i < length; ++i) {
                if (!IsQueryCode(f[i]))
                    return false;
                KVN_LOG(LOG_TRACE, "Read Ptn Query Ignoring Query for: %x", f[i]);
            }
            return true;
        case 0x6E:
        case 0xF2:
        case 0xF6: return partition == 0;
        default: KVN_LOG(LOG_ERROR, "Unknown one-byte SFID: %x %x %x", id, partition, at(4)); return false;
        }
    }
    case 0x06:
    case 0x0B:
    case 0x4A:
    case 0x4B:
    case 0x4C: KVN_LOG(LOG_ERROR, "Unsupported one-byte SFID: %x", id); return false;
    case 0x0F:
        // For this id the next byte selects the function.
        switch (at(3)) {
        case 0x08:
        case 0x71: return true;
        case 0x0A: return false;
        case 0xC1: return at(4) == 0;
        default: KVN_LOG(LOG_ERROR, "Unsupported 0x0f SFID: %x %x", id, at(3)); return false;
        }
    case 0x10: KVN_LOG(LOG_ERROR, "Recovery SFIDs not supported: %x %x", id, at(3)); return false;
    // An id without a case passes: this switch refuses what it knows to be wrong or unsupported,
    // not what it does not know.
    default: return true;
    }
}

} // namespace

bool Validate3270AttributeByte(uint8_t attribute)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::Validate3270AttributeByte");
    // Bit 6 counted from the top, bit 0 being 0x80. So 0xC1 passes and 0xC2 is refused.
    if (attribute & 0x02) {
        KVN_LOG(LOG_ERROR, "Reserved Attribute Bit 6 on: %x", attribute);
        return false;
    }
    return true;
}

bool Validate3270DataStream(const uint8_t* data, int length, const CTn3270CheckOptions& o)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::Validate3270DataStream");
    if (o.bAcceptSetBufferAddress10)
        KVN_LOG(LOG_STATE, "AcceptSetBufferAddress10 enabled via Server profile");
    if (!data || length < 1)
        return false;
    if (!OneOf(data[0], {0x01, 0x02, 0x05, 0x06, 0x0D, 0x11, 0x6E, 0x7E, 0xF1, 0xF2, 0xF3, 0xF5, 0xF6})) {
        KVN_LOG(LOG_ERROR, "Unknown 3270 command: %x", data[0]);
        return false;
    }
    // The byte after the command is stepped over unchecked; orders and data start at index 2. A
    // record of one or two bytes is accepted once its command is known.
    int i = 2;
    while (i < length) {
        // Tested before the data bytes, because 0xFF is above 0x40 and would pass as one of them.
        if (IsIacEor(data + i, length - i))
            return true;
        const uint8_t b = data[i];
        // Displayable bytes and the listed controls and orders stand alone, with no operands to
        // step over.
        if (b >= 0x40 || OneOf(b, {0x00, 0x05, 0x0C, 0x0D, 0x13, 0x15, 0x19, 0x1C, 0x1E, 0x3F})) {
            i += 1;
            continue;
        }
        switch (b) {
        case 0x11:
        case 0x12:
        case 0x3C: {
            // The two address bytes must be there before DecodeBufferAddress is given a pointer to
            // them.
            if (length - i < 3) {
                KVN_LOG(LOG_ERROR, "Unknown 3270 order: 0x%x", b);
                return false;
            }
            const int address = ::DecodeBufferAddress(data + i + 1);
            // Addresses count from 0, so with 1920 cells 1919 is the last one accepted.
            if (address >= o.nCells) {
                KVN_LOG(LOG_ERROR, "Buffer address too large: %d (limit %d)", address, o.nCells);
                return false;
            }
            // Covers the order and its address. The character that follows the address of a 0x3C
            // is left to the next round and checked like other bytes.
            i += 3;
            break;
        }
        case 0x1D:
            // The length is tested first, so a missing attribute byte is not read; the log line
            // guards its own read the same way and prints 0.
            if (length - i < 2 || !Validate3270AttributeByte(data[i + 1])) {
                KVN_LOG(LOG_ERROR, "Validate3270AttributeByte rejected: %x", length - i < 2 ? 0 : data[i + 1]);
                return false;
            }
            i += 2;
            break;
        case 0x08:
        case 0x28: i += 2; break;
        case 0x29:
        case 0x2C: {
            if (length - i < 2)
                return false;
            const int count = data[i + 1];
            // The count is in pairs, two bytes each, and all of them must be present before the
            // loop reads them. In 29 02 C0 F0 42 F2 the count 2 needs four bytes, and the order
            // takes six in all.
            if (length - i - 2 < 2 * count)
                return false;
            for (int k = 0; k < count; ++k)
                if (!ValidateAttributePair(data[i + 2 + 2 * k], data[i + 3 + 2 * k]))
                    return false;
            i += 2 + 2 * count;
            break;
        }
        case 0x10:
            KVN_LOG(LOG_ERROR, "SetBufferAddress 0x10 encountered");
            if (o.bAcceptSetBufferAddress10) {
                i += 1;
                break;
            }
            KVN_LOG(LOG_ERROR, "Unknown 3270 order: 0x%x", b);
            return false;
        default: KVN_LOG(LOG_ERROR, "Unknown 3270 order: 0x%x", b); return false;
        }
    }
    return true;
}

// Works on a whole record, command byte first. For F3 00 05 01 FF 02 FF EF the length is 8 and end
// is 6; the field at 1 has length 5 and fills the space up to end, so it is the last one, and
// ValidateField accepts it as a query for partition 0xFF. A command with no fields after it is
// accepted too.
bool ValidateWsf(const uint8_t* record, int length, const CTn3270CheckOptions& o)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ValidateWsf");
    if (o.bAcceptReadPartitionFE)
        KVN_LOG(LOG_STATE, "AcceptReadPartitionFE enabled via Server profile");
    if (!record || length < 1 || (record[0] != 0xF3 && record[0] != 0x11))
        return false;
    // The fields end before a closing IAC EOR.
    int end = length;
    if (length >= 3 && record[length - 2] == kIac && record[length - 1] == kEor)
        end = length - 2;
    int p = 1;
    // Counts the closing IAC EOR as well, unlike end, so in the log it can be two more than the
    // field bytes left.
    int remaining = length - 1;
    while (p < end) {
        if (end - p < 2) {
            KVN_LOG(LOG_ERROR, "Length Computation Error: iSfLen %d vs. iRemLen %d ", end - p, remaining);
            return false;
        }
        const int sfLen = Be16(record + p);
        // A length of 0 stands for a field that runs to the end of the record.
        const bool zero = sfLen == 0;
        if (zero && end - p >= 5 && record[p + 2] == 0x01 && record[p + 4] == 0x02 &&
            (record[p + 3] == 0xFF || (record[p + 3] == 0xFE && o.bAcceptReadPartitionFE)))
            return true;
        // Must come before ValidateField, which trusts the length it is given and reads that far.
        if (sfLen > remaining || sfLen > end - p) {
            KVN_LOG(LOG_ERROR, "Length Computation Error: iSfLen %d vs. iRemLen %d ", sfLen, remaining);
            return false;
        }
        remaining -= sfLen;
        const int fieldLen = zero ? end - p : sfLen;
        // Fewer than three bytes after a field cannot hold another length and id, so that field
        // counts as the last.
        const bool last = zero || end - (p + fieldLen) < 3;
        if (!ValidateField(record + p, fieldLen, last, o))
            return false;
        if (remaining < 1 || last)
            return true;
        p += fieldLen;
    }
    return true;
}

// Returns -1 on failure, or one more than the number of bytes written. The space checks use <= so
// that this extra byte still lies within space; it is not written here. On -1 the buffer may
// already hold some replies, so its content must not be used.
int FormQueryReply(const uint8_t* field, int fieldLength, uint8_t* out, int space, const CTn3270CheckOptions& o)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::FormQueryReply");
    if (!field || fieldLength < 5 || !out)
        return -1;
    const uint8_t type = field[4];
    if (type != 0x02 && type != 0x03) {
        KVN_LOG(LOG_ERROR, "Unsupported Read Partition command: %x", type);
        return -1;
    }
    std::vector<uint8_t> list;
    // A plain query, a list query without its byte 5, or one with 0x40 to 0xBF there gets the
    // default list. Otherwise the host's codes are taken from byte 6 on; with exactly six bytes
    // the list is empty and the null reply is sent.
    if (type == 0x02 || (fieldLength >= 6 && field[5] >= 0x40 && field[5] <= 0xBF) || fieldLength < 6)
        list.assign(std::begin(kDefaultList), std::end(kDefaultList));
    else
        list.assign(field + 6, field + fieldLength);

    int written = 0;
    std::vector<uint8_t> sent;
    for (uint8_t code : list) {
        // The summary can be written just once the replies are known, so a request for it is
        // passed over here.
        if (code == 0x80)
            continue;
        const QueryReply* reply = nullptr;
        for (const QueryReply& r : kReplies)
            if (r.code == code)
                reply = &r;
        if (reply) {
            const std::vector<uint8_t> bytes = ReplyBytes(code, o);
            const int size = static_cast<int>(bytes.size());
            if (space - written <= size) {
                KVN_LOG(LOG_ERROR, "%s reply too large: %d", reply->name, size);
                return -1;
            }
            std::memcpy(out + written, bytes.data(), bytes.size());
            written += size;
            // Entered after the copy, so the summary names what is really in the buffer, in the
            // same order. A code the host lists twice is answered and named twice.
            sent.push_back(code);
        } else if (IsIgnoredQueryCode(code)) {
            KVN_LOG(LOG_TRACE, "Ignoring Query List entry: %x", code);
        } else {
            // An unknown code is logged and skipped; the rest of the list is still answered.
            KVN_LOG(LOG_ERROR, "Unsupported Query List entry: %x", code);
        }
    }
    if (!sent.empty()) {
        // The log line has ten fixed places: a shorter list is padded with zeros, a longer one is
        // cut in the log alone.
        uint8_t first[10] = {};
        for (size_t i = 0; i < sent.size() && i < 10; ++i)
            first[i] = sent[i];
        KVN_LOG(LOG_STATE, "Creating Query List summary - %d entries %x %x %x %x %x %x %x %x %x %x",
                static_cast<int>(sent.size()), first[0], first[1], first[2], first[3], first[4], first[5], first[6],
                first[7], first[8], first[9]);
        // Four header bytes and one per code: the eight replies of the default list give a summary
        // of 12 bytes.
        const int size = 4 + static_cast<int>(sent.size());
        // The summary's length is one byte: a longer list is refused.
        if (size > 0xFF || space - written <= size) {
            KVN_LOG(LOG_ERROR, "Query Summary reply too large: %d", size);
            return -1;
        }
        out[written++] = 0x00;
        out[written++] = static_cast<uint8_t>(size);
        out[written++] = 0x81;
        out[written++] = 0x80;
        for (uint8_t code : sent)
            out[written++] = code;
        return written + 1;
    }
    // Sent when no code led to a reply. The length 4 counts the doubled 0xFF once, so five bytes
    // are written and 6 is returned.
    static const uint8_t kNull[] = {0x00, 0x04, 0x81, 0xFF, 0xFF};
    if (space - written <= static_cast<int>(sizeof kNull)) {
        KVN_LOG(LOG_ERROR, "Query Null reply too large: %d", static_cast<int>(sizeof kNull));
        return -1;
    }
    std::memcpy(out + written, kNull, sizeof kNull);
    written += static_cast<int>(sizeof kNull);
    return written + 1;
}
