/*
 * Collects message bytes with a secrecy mark at the same index; after an overflow nothing more is
 * accepted until Clear.
 */
#include "3270df/tn3270_output.h"

#include <cstring>

CTn3270Output::CTn3270Output()
    : m_bytes(new uint8_t[kCapacity]()), m_mask(new uint8_t[kCapacity]())
{
}

void CTn3270Output::Clear()
{
    std::memset(m_bytes.get(), 0, kCapacity);
    std::memset(m_mask.get(), 0, kCapacity);
    m_nSize = 0;
    m_bSecret = false;
    m_bOverflow = false;
}

bool CTn3270Output::Append(uint8_t byte, bool secret)
{
    if (m_bOverflow || m_nSize >= kCapacity) {
        m_bOverflow = true;
        return false;
    }
    m_bytes[m_nSize] = byte;
    m_mask[m_nSize] = secret ? 1 : 0;
    m_bSecret = m_bSecret || secret;
    ++m_nSize;
    return true;
}

bool CTn3270Output::AppendData(uint8_t byte, bool secret)
{
    // Both copies must fit: at size 12303 of 12304 one place is free, yet 0xFF is refused whole.
    if (byte == 0xFF && m_nSize + 2 > kCapacity) {
        m_bOverflow = true; // never half of a doubled IAC
        return false;
    }
    if (!Append(byte, secret))
        return false;
    return byte != 0xFF || Append(byte, secret);
}
