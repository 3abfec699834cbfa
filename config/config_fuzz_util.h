#pragma once
// Helpers of the configuration fuzz targets: whatever an image loads must
// store, and read back to the same image.
#include "config/archive.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvn::fuzz {

inline std::vector<uint8_t> StoreImage(const CObject& object)
{
    CArchive ar;
    ar.WriteObject(&object);
    return ar.TakeImage();
}

// Loads a T from the image; when it loads, stores it, reads that back and
// traps unless the second store gives the same bytes.
template <class T>
void LoadAndCheckRoundTrip(const std::vector<uint8_t>& image, const CClassRegistry& registry)
{
    std::unique_ptr<T> object;
    try {
        CArchive ar(image, registry);
        object = ar.ReadObject<T>();
    } catch (const CArchiveException&) {
        return;
    }
    if (!object)
        return;
    const std::vector<uint8_t> again = StoreImage(*object);
    CArchive reread(again, registry);
    std::unique_ptr<T> copy = reread.ReadObject<T>();
    if (!copy || StoreImage(*copy) != again)
        __builtin_trap();
}

} // namespace kvn::fuzz
