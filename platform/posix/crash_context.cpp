/*
 * Writes a crash's CPU registers as aligned text lines into a buffer the caller owns.
 * FormatCrashRegisters picks the registers of the built architecture and passes each to
 * AppendHexLine, which builds its line from AppendText calls. Each step takes the current length
 * and returns the new one, so the calls chain without shared state, heap use or printf-style
 * formatting. When the buffer fills up, the text is cut and stays terminated.
 */
#include "platform/crash_context.h"

#include <ucontext.h>

namespace kvn {

// Needs length below cap on entry, because the terminator is written at out[length] even when no
// character fits.
size_t AppendText(char* out, size_t length, size_t cap, const char* text)
{
    // One byte is held back for the terminator: with cap 8, at most 7 characters are stored.
    while (*text && length + 1 < cap)
        out[length++] = *text++;
    out[length] = 0;
    return length;
}

size_t AppendHexLine(char* out, size_t length, size_t cap, const char* label, unsigned long long value)
{
    // Label, dots to column 40, blank, 0x and 16 hex digits.
    length = AppendText(out, length, cap, label);
    size_t labelLen = 0;
    while (label[labelLen])
        ++labelLen;
    length = AppendText(out, length, cap, " ");
    // Label, blank and dots fill 39 columns: "RIP register" has 12 characters, so 26 dots follow
    // its blank. A label of 38 or more gets no dots.
    for (size_t i = labelLen + 1; i < 39; ++i)
        length = AppendText(out, length, cap, ".");
    length = AppendText(out, length, cap, " 0x");
    char hex[17];
    // Filled from the last digit backwards, since the low four bits come off first; leading zeros
    // stay, so the width is fixed.
    for (int i = 15; i >= 0; --i) {
        hex[i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    hex[16] = 0;
    length = AppendText(out, length, cap, hex);
    return AppendText(out, length, cap, "\r\n");
}

size_t FormatCrashRegisters(const void* uc, char* out, size_t length, size_t cap)
{
    // Without a context one line still says so, and the report keeps its section.
    if (!uc)
        return AppendText(out, length, cap, "Register context ....................... Not Present\r\n");
    const auto* ctx = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
    // A constant static table, so nothing has to be built while the crash is being handled.
    static const struct {
        const char* name;
        int index;
    } regs[] = {
        {"RIP register", REG_RIP}, {"RSP register", REG_RSP}, {"RBP register", REG_RBP},
        {"RAX register", REG_RAX}, {"RBX register", REG_RBX}, {"RCX register", REG_RCX},
        {"RDX register", REG_RDX}, {"RSI register", REG_RSI}, {"RDI register", REG_RDI},
        {"R8 register", REG_R8},   {"R9 register", REG_R9},   {"R10 register", REG_R10},
        {"R11 register", REG_R11}, {"R12 register", REG_R12}, {"R13 register", REG_R13},
        {"R14 register", REG_R14}, {"R15 register", REG_R15}, {"Flags register", REG_EFL},
        {"Error code", REG_ERR},   {"Trap number", REG_TRAPNO},
    };
    for (const auto& r : regs)
        length = AppendHexLine(out, length, cap, r.name, static_cast<unsigned long long>(ctx->uc_mcontext.gregs[r.index]));
#elif defined(__aarch64__)
    length = AppendHexLine(out, length, cap, "PC register", ctx->uc_mcontext.pc);
    length = AppendHexLine(out, length, cap, "SP register", ctx->uc_mcontext.sp);
    length = AppendHexLine(out, length, cap, "PSTATE register", ctx->uc_mcontext.pstate);
    static const char* names[31] = {"X0 register", "X1 register", "X2 register", "X3 register", "X4 register",
        "X5 register", "X6 register", "X7 register", "X8 register", "X9 register", "X10 register",
        "X11 register", "X12 register", "X13 register", "X14 register", "X15 register", "X16 register",
        "X17 register", "X18 register", "X19 register", "X20 register", "X21 register", "X22 register",
        "X23 register", "X24 register", "X25 register", "X26 register", "X27 register", "X28 register",
        "X29 register", "X30 register"};
    for (int i = 0; i < 31; ++i)
        length = AppendHexLine(out, length, cap, names[i], ctx->uc_mcontext.regs[i]);
#else
    (void)ctx;
    length = AppendText(out, length, cap, "Register context ....................... Not Listed\r\n");
#endif
    return length;
}

} // namespace kvn
