#pragma once
// 3270 buffer addresses as they travel in the data stream: two bytes in the
// 12-bit form (each byte one of the 64 graphic codes of the address code
// table) or the 14-bit form (a plain binary number). The 3270 data-stream
// plug-in and the TN3270 session decode with the same rule.
#include <cstdint>

// Decodes the two bytes at address: 12-bit when the first byte has either of
// its two high bits set, else 14-bit. Handed to the session as its
// m_pfnDecodeBufferAddress.
int DecodeBufferAddress(const uint8_t* address);

namespace kvn::emul {

// The 3270 six-bit address code table: the code of the values 0 to 63.
extern const uint8_t k3270AddressCodes[64];

// The 12-bit form of an address from 0 to 4095 into out[0..1]; false (out
// untouched) for any other address.
bool EncodeBufferAddress12(int address, uint8_t* out);

} // namespace kvn::emul
