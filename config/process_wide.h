#pragma once
// One process-wide registration per configuration class: the first object
// constructed while none is registered becomes the registered one, and its
// destructor clears the registration (another object leaves it alone).
#include "config/archive.h"

#include <memory>
#include <string>

namespace kvn {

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

} // namespace kvn
