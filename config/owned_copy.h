#pragma once
// Copying an owned child object of a configuration object: after the copy
// the two owners never share a child, and a child of a different exact class
// is replaced by a new object of the source's class.
#include "config/archive_object.h"

#include <memory>

namespace kvn {

// A new object of the class, as a T (the class derives from T).
template <class T>
std::unique_ptr<T> CreateObjectOf(const CRuntimeClass* cls)
{
    if (!cls || !cls->IsDerivedFrom(RuntimeClassOf<T>()))
        return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(cls->CreateObject().release()));
}

template <class T>
void CopyOwnedChild(std::unique_ptr<T>& mine, const T* theirs)
{
    if (mine && theirs && mine->GetRuntimeClass() != theirs->GetRuntimeClass())
        mine.reset();
    if (!theirs) {
        mine.reset();
        return;
    }
    if (!mine)
        mine = CreateObjectOf<T>(theirs->GetRuntimeClass());
    if (mine)
        mine->Assign(*theirs);
}

} // namespace kvn
