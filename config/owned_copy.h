#pragma once
// Copying an owned child object of a configuration object: after the copy
// the two owners never share a child, and a child of a different exact class
// is replaced by a new object of the source's class.
#include <memory>
#include <typeinfo>

namespace kvn {

// `createLike` makes a new object of exactly the class of its argument.
template <class T, class CreateLike>
void CopyOwnedChild(std::unique_ptr<T>& mine, const T* theirs, CreateLike createLike)
{
    if (mine && theirs && typeid(*mine) != typeid(*theirs))
        mine.reset();
    if (!theirs) {
        mine.reset();
        return;
    }
    if (!mine)
        mine = createLike(*theirs);
    mine->Assign(*theirs);
}

} // namespace kvn
