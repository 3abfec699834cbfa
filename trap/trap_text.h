#pragma once
// Trap texts: 16-bit character strings ended by a 0 character, on the heap
// (array new and delete). They are compared exactly with the character part
// of a session's screen cells.
#include <cstddef>
#include <memory>
#include <string_view>

// An owned trap text; null when the text is missing.
using WideText = std::unique_ptr<char16_t[]>;

// Characters before the ending 0 (0 for null).
size_t WstrLen(const char16_t* text);

// A new zero-filled copy of a 16-bit text (length + 1 characters); null for
// null, which is logged. The caller frees it with delete[].
char16_t* CopyWstr(const char16_t* text);

// An owned copy of a text given by view (requestors and tests build texts so).
WideText MakeWideText(std::u16string_view text);
