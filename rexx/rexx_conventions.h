#pragma once
// What every external function of the server has in common: the return codes
// the interpreter reads, the sizing of the result string, the conversions of
// arguments and results, the call dump written at each call and the first
// steps every handler takes.
#include "rexx/rexx_saa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class CTrace;

// Return codes of an external function (the REXX error raised in the script).
enum : ULONG {
    REXX_VALID_CALL = 0,           // the result string is the function's value
    REXX_RESOURCES_EXHAUSTED = 5,  // the result could not be given a buffer
    REXX_INVALID_STRING = 22,      // a required text is empty or missing
    REXX_INVALID_WHOLE_NUMBER = 26,// a required number is empty
    REXX_INCORRECT_CALL = 40,      // wrong argument count, refused call
};

// Longest result string, in characters.
inline constexpr size_t REXX_RESULT_MAX = 65535;

// Sizes the result string to newLength, clamped into 0..REXX_RESULT_MAX, and
// returns the length it was given. A longer length than the current one takes
// a new block from the C heap (std::malloc) and leaves the old buffer to the
// interpreter; the bridge hands the interpreter a copy in its own memory and
// frees the block, so a handler never frees it. A shorter length keeps the
// buffer (a null buffer gets a block). When no block can be had the pointer
// is null: callers check it before copying and return
// REXX_RESOURCES_EXHAUSTED. A handler sizes its result once per call: a
// second, longer size would leave the first block unowned.
size_t resizeterm(PRXSTRING result, long long newLength);

// The value as decimal text ("%d", "%ld") in the result string.
void set_return_int(PRXSTRING result, int value);
void set_return_long(PRXSTRING result, long value);

// Sizes the result to the text (at most REXX_RESULT_MAX bytes, any byte
// allowed) and copies it, no terminator added. REXX_VALID_CALL, or
// REXX_RESOURCES_EXHAUSTED when the result has no buffer.
ULONG SetReturnText(PRXSTRING result, std::string_view text);

// A number argument with base-10 strtol rules: leading blanks and a sign
// accepted, conversion stops at the first non-digit, no digits give 0 (so
// "12abc" reads 12 and "abc" 0). At most REXX_RESULT_MAX characters are read;
// a null pointer reads 0.
long rxstring_to_long(size_t length, const char* text);
long rxstring_to_long(const RXSTRING& arg);

// A zero-terminated copy of exactly length bytes, or null for an omitted
// (null) or empty argument.
std::unique_ptr<char[]> rxstring_to_text(size_t length, const char* text);
std::unique_ptr<char[]> rxstring_to_text(const RXSTRING& arg);

// A zero-terminated 16-bit copy, each byte zero-extended to one character
// (no code-page conversion), or null for an omitted or empty argument.
std::unique_ptr<char16_t[]> rxstring_to_wide(size_t length, const char* text);
std::unique_ptr<char16_t[]> rxstring_to_wide(const RXSTRING& arg);

// True when the argument is present and not empty.
inline bool RexxArgGiven(const RXSTRING& arg)
{
    return arg.strptr != nullptr && arg.strlength > 0;
}

// One call of an external function as the interpreter made it.
struct RexxCall {
    PCSZ name;
    ULONG argc;
    PRXSTRING argv;
    PCSZ queue;
    PRXSTRING result;
};

// The call dump at LOG_STATE through the handler's scope: the name, count,
// queue, result string and every argument with its address and length.
// Nothing is formatted when the level is off.
void ReportMemoryRegisteredFunction(CTrace& trace, const RexxCall& call);

// The argument counts a function accepts.
struct RexxArgCount {
    ULONG min;
    ULONG max;
    static constexpr RexxArgCount Exact(ULONG n) { return {n, n}; }
    static constexpr RexxArgCount Range(ULONG lo, ULONG hi) { return {lo, hi}; }
    static constexpr RexxArgCount None() { return {0, 0}; }
    bool Accepts(ULONG argc) const { return argc >= min && argc <= max; }
};

// The first steps of every handler, after it opened its trace scope: the call
// dump, then the argument count. REXX_VALID_CALL to go on, else the code to
// return at once.
ULONG BeginRexxCall(CTrace& trace, const RexxCall& call, RexxArgCount count);

// The whole of a function whose family is not built yet: its trace scope,
// the call dump, a "not available" line, REXX_INCORRECT_CALL.
ULONG RexxNotAvailable(const char* traceName, const RexxCall& call);

// Defines a handler whose family is not built yet (see RexxNotAvailable).
#define KVN_REXX_FUNCTION_NOT_AVAILABLE(handler)                                                \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result) \
    {                                                                                            \
        return RexxNotAvailable("::" #handler, RexxCall{name, argc, argv, queue, result});      \
    }
