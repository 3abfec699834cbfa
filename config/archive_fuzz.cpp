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
        // Triples of a 16-bit offset and a value patched into the toy image,
        // then, with bit 0 of the first byte, a cut at the 16-bit length the
        // last two bytes give.
        std::vector<uint8_t> image = ToyImage();
        for (size_t i = 1; i + 2 < size; i += 3)
            image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
        if (data[0] & 1)
            image.resize((data[size - 2] | data[size - 1] << 8) % (image.size() + 1));
        Load(std::move(image));
    }
    return 0;
}
