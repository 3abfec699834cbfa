#pragma once
// Small helpers of the configuration classes: the process-wide registration
// of a class, reading an owned child that must be present, list indexes,
// upper-casing for searches that ignore case, folder paths.
#include "config/archive.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvn {

// One process-wide registration per configuration class: the first object
// constructed while none is registered becomes the registered one, and its
// destructor clears the registration (another object leaves it alone).
template <class T>
class ProcessWide {
public:
    static T* Get() { return s_pRegistered; }
    static void Register(T* object)
    {
        if (!s_pRegistered)
            s_pRegistered = object;
    }
    static void Unregister(T* object)
    {
        if (s_pRegistered == object)
            s_pRegistered = nullptr;
    }

private:
    static inline T* s_pRegistered = nullptr;
};

// Reads the record of an owned child that must be present: a null record
// is refused (badClass), so a loaded owner always has its child.
template <class T>
std::unique_ptr<T> ReadOwnedChild(CArchive& ar, const char* owner)
{
    std::unique_ptr<T> child = ar.ReadObject<T>();
    if (!child)
        ThrowArchiveException(CArchiveException::badClass, ar.GetFileName(),
                              std::string(owner) + " lacks its " + RuntimeClassOf<T>()->m_lpszClassName);
    return child;
}

// A root refuses a content version newer than its own: the bad-schema
// archive error naming the root's class.
inline void RefuseNewerMinorVersion(uint32_t stored, uint32_t current, const char* rootClass)
{
    if (stored > current)
        ThrowArchiveException(CArchiveException::badSchema, rootClass,
                              std::string(rootClass) + " minor version " + std::to_string(stored) +
                                  " is newer than " + std::to_string(current));
}

template <class T>
bool ValidIndex(int index, const std::vector<T>& list)
{
    return index >= 0 && static_cast<size_t>(index) < list.size();
}

inline std::string UpperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

inline std::string WithTrailingSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

} // namespace kvn
