/*
 * Measures and copies 16-bit trap texts, giving each copy its own ending 0.
 */
#include "trap/trap_text.h"

#include "log/trace.h"

#include <algorithm>

size_t WstrLen(const char16_t* text)
{
    if (!text)
        return 0;
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

char16_t* CopyWstr(const char16_t* text)
{
    KVN_TRACE(TRACE_MASK_TRAP, "::CopyWstr");
    if (!text) {
        KVN_LOG(LOG_STATE, "lpwszIn is null");
        return nullptr;
    }
    const size_t n = WstrLen(text);
    // The trailing parentheses zero the array, so the extra character is the ending 0: a text of 3
    // gets 4 characters.
    auto* copy = new char16_t[n + 1]();
    std::copy(text, text + n, copy);
    return copy;
}

WideText MakeWideText(std::u16string_view text)
{
    WideText copy(new char16_t[text.size() + 1]());
    std::copy(text.begin(), text.end(), copy.get());
    return copy;
}
