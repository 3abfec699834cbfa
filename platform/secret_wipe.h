#pragma once
// Wiping memory that held a secret (a password, a typed key's value). A
// plain fill just before the memory is freed or reused is a dead store the
// compiler may drop; explicit_bzero is never dropped.
#include <cstddef>
#include <string.h>
#include <string>

namespace kvn {

inline void WipeSecret(void* data, size_t size)
{
    if (data && size)
        ::explicit_bzero(data, size);
}

// The whole of the string's storage (a shorter text may have left bytes of
// a longer one behind its end), then empties it.
inline void WipeSecret(std::string& text)
{
    text.resize(text.capacity());
    WipeSecret(text.data(), text.size());
    text.clear();
}

} // namespace kvn
