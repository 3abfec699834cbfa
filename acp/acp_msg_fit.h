#pragma once
// Length checks shared by the readers of variable-length message bodies.
// Lengths come from the peer: they are summed in 64 bits so that no length
// can wrap the sum, and a body is read only when it all fits in cbLength.
#include "acp/acp_buf.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// True when fixedPart plus every length fits in the message's cbLength (and
// in its storage). A message that does not fit is logged when log is set.
bool AcpLengthsFit(const CAcpBuf& msg, uint32_t fixedPart, std::initializer_list<uint64_t> lengths, bool log);

// A text of n bytes at a wire offset; empty when it lies outside the body.
std::string AcpTextAt(const CAcpBuf& msg, size_t offset, size_t n);

// Words of a whole image, for the version hooks: 0 outside the image, and a
// write outside it is dropped.
uint32_t AcpImageU32(const std::vector<uint8_t>& image, size_t offset);
void AcpSetImageU32(std::vector<uint8_t>& image, size_t offset, uint32_t v);
// Writes the image's size into its cbLength word (offset 8).
void AcpPatchImageLength(std::vector<uint8_t>& image);
