/*
 * Sits between the interpreter's counted strings and the handlers' C++ values. Results flow
 * outward: a number is formatted into a local buffer and handed on as text, and the result string
 * is sized before the bytes are copied into it. Arguments flow inward as a number or as owned,
 * zero-terminated copies. The entry steps of a handler are here too: the call is dumped before its
 * argument count is judged, so at state level a refused call leaves its details in the log as
 * well.
 */
#include "rexx/rexx_conventions.h"

#include "log/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uintptr_t Addr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

size_t ClampLength(long long length)
{
    // The signed test comes before the cast; a negative length turned into size_t would become
    // huge and end at the maximum instead of 0. So -5 gives 0 and 70000 gives 65535.
    if (length < 0)
        return 0;
    return static_cast<size_t>(std::min<long long>(length, static_cast<long long>(REXX_RESULT_MAX)));
}

// Takes a fresh block for the result and logs the change.
void TakeNewBlock(CTrace& trace, PRXSTRING result, size_t length)
{
    // One byte more, so a block of length 0 is still a block.
    char* block = static_cast<char*>(std::malloc(length + 1));
    KVN_LOG(LOG_STATE, "RXSTRING buffer changed from 0x%08" PRIxPTR " to 0x%08" PRIxPTR,
            Addr(result->strptr), Addr(block));
    KVN_LOG(LOG_STATE, "RXSTRING length changed from %8lu to %8zu", result->strlength, length);
    result->strptr = block;
    // A failed malloc leaves a null pointer with length 0, so the string never claims room it does
    // not have.
    result->strlength = block ? length : 0;
}

} // namespace

size_t resizeterm(PRXSTRING result, long long newLength)
{
    KVN_TRACE(TRACE_MASK_REXX, "::resizeterm");
    const size_t length = ClampLength(newLength);
    if (!result)
        return 0;
    // The current strlength stands for the room in the buffer, so going beyond it needs a new
    // block: 257 against 256 allocates, while 10 against 256 only lowers the length.
    if (result->strlength < length) {
        TakeNewBlock(trace, result, length);
    } else if (result->strlength > length) {
        if (!result->strptr) {
            KVN_LOG(LOG_ERROR, "RXSTRING null buffer with length %lu encountered", result->strlength);
            TakeNewBlock(trace, result, length);
        } else {
            KVN_LOG(LOG_STATE, "RXSTRING buffer at 0x%08" PRIxPTR " reused", Addr(result->strptr));
            KVN_LOG(LOG_STATE, "RXSTRING length reduced from %8lu to %8zu", result->strlength, length);
            result->strlength = length;
        }
    } else {
        // Equal lengths include 0 against 0 on a null pointer; a one-byte block is still taken so
        // that an empty result has a buffer.
        if (!result->strptr)
            TakeNewBlock(trace, result, length);
        else
            KVN_LOG(LOG_STATE, "RXSTRING buffer at 0x%08" PRIxPTR " and length %zu reused",
                    Addr(result->strptr), length);
    }
    return result->strptr ? result->strlength : 0;
}

ULONG SetReturnText(PRXSTRING result, std::string_view text)
{
    const size_t given = resizeterm(result, static_cast<long long>(text.size()));
    // Tests the pointer and not the length given, because 0 is a normal length for an empty text.
    if (!result || !result->strptr)
        return REXX_RESOURCES_EXHAUSTED;
    // An empty view may hold a null pointer, which memcpy must not receive even for 0 bytes. The
    // smaller of the two sizes cuts a text whose length resizeterm clamped.
    if (!text.empty())
        std::memcpy(result->strptr, text.data(), std::min(given, text.size()));
    return REXX_VALID_CALL;
}

void set_return_int(PRXSTRING result, int value)
{
    char work[64];
    // snprintf's count excludes the terminator, so the view covers only sign and digits.
    const int n = std::snprintf(work, sizeof work, "%d", value);
    SetReturnText(result, std::string_view(work, static_cast<size_t>(n)));
}

void set_return_long(PRXSTRING result, long value)
{
    char work[64];
    const int n = std::snprintf(work, sizeof work, "%ld", value);
    SetReturnText(result, std::string_view(work, static_cast<size_t>(n)));
}

long rxstring_to_long(size_t length, const char* text)
{
    if (!text)
        return 0;
    // strtol needs a terminator and the argument has only a count, hence the copy; without it,
    // digits lying beyond the length would be read too. A value out of range comes back as
    // LONG_MAX or LONG_MIN.
    const size_t n = std::min(length, REXX_RESULT_MAX);
    auto copy = std::make_unique<char[]>(n + 1);
    std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    return std::strtol(copy.get(), nullptr, 10);
}

long rxstring_to_long(const RXSTRING& arg)
{
    return rxstring_to_long(arg.strlength, arg.strptr);
}

std::unique_ptr<char[]> rxstring_to_text(size_t length, const char* text)
{
    if (!text || length == 0)
        return nullptr;
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    return copy;
}

std::unique_ptr<char[]> rxstring_to_text(const RXSTRING& arg)
{
    return rxstring_to_text(arg.strlength, arg.strptr);
}

std::unique_ptr<char16_t[]> rxstring_to_wide(size_t length, const char* text)
{
    if (!text || length == 0)
        return nullptr;
    auto copy = std::make_unique<char16_t[]>(length + 1);
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would extend
    // it to 0xFFE9.
    for (size_t i = 0; i < length; ++i)
        copy[i] = static_cast<unsigned char>(text[i]);
    copy[length] = u'\0';
    return copy;
}

std::unique_ptr<char16_t[]> rxstring_to_wide(const RXSTRING& arg)
{
    return rxstring_to_wide(arg.strlength, arg.strptr);
}

void ReportMemoryRegisteredFunction(CTrace& trace, const RexxCall& call)
{
    if (!trace.Enabled(LOG_STATE))
        return;
    const char* name = call.name ? call.name : "(null)";
    const char* queue = call.queue ? call.queue : "(null)";
    KVN_LOG(LOG_STATE, "Name ........... 0x%08" PRIxPTR "   %s", Addr(call.name), name);
    KVN_LOG(LOG_STATE, "Argc ........... 0x%08lx   %lu", call.argc, call.argc);
    KVN_LOG(LOG_STATE, "Argv ........... 0x%08" PRIxPTR "     ", Addr(call.argv));
    KVN_LOG(LOG_STATE, "Queue .......... 0x%08" PRIxPTR "   %s", Addr(call.queue), queue);
    KVN_LOG(LOG_STATE, "RetStr ......... 0x%08" PRIxPTR "     ", Addr(call.result));
    if (call.result) {
        KVN_LOG(LOG_STATE, "   strptr ...... 0x%08" PRIxPTR "     ", Addr(call.result->strptr));
        KVN_LOG(LOG_STATE, "   strlength ... 0x%08lx   %lu", call.result->strlength, call.result->strlength);
    }
    KVN_LOG(LOG_STATE, "Arguments ......  ");
    // A null argv ends the loop at once whatever argc says; otherwise argc must not exceed the
    // array, since each counted entry is read.
    for (ULONG i = 0; call.argv && i < call.argc; ++i) {
        const RXSTRING& arg = call.argv[i];
        KVN_LOG(LOG_STATE, "   Argv[%lu] ......... 0x%08" PRIxPTR "     ", i, Addr(&arg));
        KVN_LOG(LOG_STATE, "      strptr ........ 0x%08" PRIxPTR "      ", Addr(arg.strptr));
        KVN_LOG(LOG_STATE, "      strlength ..... 0x%08lx  %lu  ", arg.strlength, arg.strlength);
    }
}

ULONG BeginRexxCall(CTrace& trace, const RexxCall& call, RexxArgCount count)
{
    ReportMemoryRegisteredFunction(trace, call);
    if (!count.Accepts(call.argc)) {
        KVN_LOG(LOG_TRACE, "Incorrect argument count: %lu", call.argc);
        return REXX_INCORRECT_CALL;
    }
    return REXX_VALID_CALL;
}

ULONG RexxNotAvailable(const char* traceName, const RexxCall& call)
{
    CTrace trace(__FILE__, __LINE__, __DATE__, __TIME__, TRACE_MASK_REXX, traceName);
    ReportMemoryRegisteredFunction(trace, call);
    KVN_LOG(LOG_WARNING, "%s not available", call.name ? call.name : traceName);
    return REXX_INCORRECT_CALL;
}
