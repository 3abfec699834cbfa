#pragma once
// CTn3270Output: the inbound 3270 message being built (an AID with its
// cursor, a read reply). Every append is checked: a message that does not
// fit is marked cut and must not be sent. Each byte carries a mark telling
// whether it came from a non-display position, so traces and journals can
// hide it.
#include <cstddef>
#include <cstdint>
#include <memory>

class CTn3270Output {
public:
    // Room for the longest reply of a 4096-position buffer: a Read Buffer of
    // field attributes 0xFF (SF, attribute, doubled 0xFF: 3 bytes a position)
    // with its header, cursor and IAC EOR.
    static constexpr size_t kCapacity = 3 * 4096 + 16;

    CTn3270Output();

    void Clear();
    // One byte; secret marks a byte taken from a non-display position.
    // False, and the message marked cut, when there is no room.
    bool Append(uint8_t byte, bool secret = false);
    // A data byte: 0xFF (IAC) goes out twice.
    bool AppendData(uint8_t byte, bool secret = false);

    size_t Size() const { return m_nSize; }
    const uint8_t* Data() const { return m_bytes.get(); }
    // One byte per message byte, non-zero where the byte is secret.
    const uint8_t* Mask() const { return m_mask.get(); }
    bool HasSecret() const { return m_bSecret; }
    bool Overflowed() const { return m_bOverflow; }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    std::unique_ptr<uint8_t[]> m_mask;
    size_t m_nSize = 0;
    bool m_bSecret = false;
    bool m_bOverflow = false;
};
