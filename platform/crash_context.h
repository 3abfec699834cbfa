#pragma once
// Text of a crash: the processor's registers from a signal handler's context,
// formatted without allocating or locking, so a signal handler may call it.
#include <cstddef>

namespace kvn {

// Appends "name ...... 0x<hex>\n" lines for the registers of the signal
// context uc (the third argument of an SA_SIGINFO handler) to out, which
// holds cap bytes; returns the new length. Safe in a signal handler.
size_t FormatCrashRegisters(const void* uc, char* out, size_t length, size_t cap);

// Appends one "label ....... 0x<hex>" line; safe in a signal handler.
size_t AppendHexLine(char* out, size_t length, size_t cap, const char* label, unsigned long long value);

// Appends a text; safe in a signal handler.
size_t AppendText(char* out, size_t length, size_t cap, const char* text);

} // namespace kvn
