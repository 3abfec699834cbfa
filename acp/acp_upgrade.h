#pragma once
// What the client's in-place conversions of a received message report, and
// the word access they share. A receive area holds one message from its
// first byte (its length in the word at offset 8) and room behind it for the
// message to grow.
#include <cstddef>
#include <cstdint>
#include <span>

enum class AcpUpgrade {
    Unchanged, // nothing to convert for this server
    Converted, // rewritten in place into the current layout
    Dropped,   // lengths or users do not allow a conversion: not delivered
};

// Little-endian words of a receive area; reads outside it give 0 and writes
// outside it are dropped.
uint32_t AcpAreaU32(std::span<const uint8_t> area, size_t offset);
void AcpSetAreaU32(std::span<uint8_t> area, size_t offset, uint32_t v);
