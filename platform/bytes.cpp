/*
 * Implements the longer writer and reader methods, building each number from shifted bytes so the
 * result does not depend on the host's byte order. Fixed-width reads go through need(), which
 * checks the space before m_pos moves.
 */
#include "platform/bytes.h"

#include <bit>
#include <cstring>

namespace kvn {

void ByteWriter::f64le(double v)
{
    u64le(std::bit_cast<uint64_t>(v));
}

void ByteWriter::fixedText(std::string_view s, size_t width)
{
    const size_t n = s.size() < width ? s.size() : width;
    bytes(s.substr(0, n));
    zeros(width - n);
}

// The bytes must already be written: at() throws std::out_of_range past the end instead of growing
// the buffer.
void ByteWriter::patchU32le(size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m_buf.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

bool ByteReader::need(size_t n)
{
    // Comparing n with what remains, rather than adding it to m_pos, cannot overflow for a huge n.
    if (m_failed || n > remaining()) {
        m_failed = true;
        return false;
    }
    return true;
}

uint8_t ByteReader::u8()
{
    if (!need(1))
        return 0;
    return m_data[m_pos++];
}

uint16_t ByteReader::u16le()
{
    if (!need(2))
        return 0;
    uint16_t v = static_cast<uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
    m_pos += 2;
    return v;
}

uint32_t ByteReader::u32le()
{
    if (!need(4))
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += 4;
    return v;
}

uint64_t ByteReader::u64le()
{
    if (!need(8))
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += 8;
    return v;
}

double ByteReader::f64le()
{
    return std::bit_cast<double>(u64le());
}

std::span<const uint8_t> ByteReader::bytes(size_t n)
{
    if (!need(n))
        return {};
    auto s = m_data.subspan(m_pos, n);
    m_pos += n;
    return s;
}

std::string ByteReader::text(size_t n)
{
    auto s = bytes(n);
    return std::string(s.begin(), s.end());
}

std::string ByteReader::fixedText(size_t width)
{
    auto s = bytes(width);
    size_t len = 0;
    // The whole width is already consumed, so the next field starts in the right place however
    // short the text is.
    while (len < s.size() && s[len] != 0)
        ++len;
    return std::string(s.begin(), s.begin() + len);
}

} // namespace kvn
