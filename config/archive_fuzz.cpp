// Feeds images to the configuration-image reader: the input itself, and the
// toy image with the input's bytes written over it, so damage reaches deep
// into valid records.
#include "config/archive_test_classes.h"
#include "config/file_image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void Load(std::vector<uint8_t> image)
{
    try {
        kvn::LoadConfigImage(image, RuntimeClassOf<CToyRoot>(), ToyRegistry());
    } catch (const CArchiveException&) {
    }
    try {
        CArchive ar(image, ToyRegistry());
        ar.ReadObject(nullptr);
        ar.ReadObject(nullptr);
    } catch (const CArchiveException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Load(std::vector<uint8_t>(data, data + size));
    if (size >= 3) {
        // Pairs of (offset, value) patched into the toy image, then cut at a length.
        std::vector<uint8_t> image = ToyImage();
        for (size_t i = 1; i + 1 < size; i += 2)
            image[data[i] * 7 % image.size()] = data[i + 1];
        if (data[0] & 1)
            image.resize(image.size() * data[0] / 256);
        Load(std::move(image));
    }
    return 0;
}
