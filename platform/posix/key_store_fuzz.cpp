// A key's values file, damaged: a valid file with the input's bytes written
// over it at 16-bit offsets and cut short, or the input itself. Reading must
// refuse or return what the file holds; a value that is listed can be read,
// and a change either fails or leaves a file that reads back.
#include "platform/key_store.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "SOFTWARE\\VELMAR\\KORVANE\\CurrentVersion";

struct Store {
    Store()
    {
        char pattern[] = "/tmp/kvnkeysfuzzXXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        root = pattern;
        static const std::string keep = root;
        std::atexit([] { std::filesystem::remove_all(keep); });
        keys = std::make_unique<kvn::KeyStore>(root + "/machine", root + "/user");
        // A valid file of every value type.
        if (!keys->SetString(kvn::KeyRoot::Machine, kKey, "InstallPath", "/opt/kvn") ||
            !keys->SetDword(kvn::KeyRoot::Machine, kKey, "Port", 1090) ||
            !keys->SetBinary(kvn::KeyRoot::Machine, kKey, "Blob", {1, 2, 3, 4, 5}) ||
            !keys->SetString(kvn::KeyRoot::Machine, kKey, "", "default value"))
            std::abort();
        path = root + "/machine/SOFTWARE/VELMAR/KORVANE/CurrentVersion/values";
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (image.empty())
            std::abort();
    }
    std::string root;
    std::string path;
    std::vector<uint8_t> image;
    std::unique_ptr<kvn::KeyStore> keys;
};

void ReadAll(kvn::KeyStore& keys, bool change)
{
    std::vector<std::string> names;
    if (keys.EnumValues(kvn::KeyRoot::Machine, kKey, names)) {
        for (const std::string& name : names) {
            kvn::KeyValueType type;
            if (!keys.GetType(kvn::KeyRoot::Machine, kKey, name, type))
                std::abort();
            std::string text;
            uint32_t number = 0;
            std::vector<uint8_t> bytes;
            keys.GetString(kvn::KeyRoot::Machine, kKey, name, text);
            keys.GetDword(kvn::KeyRoot::Machine, kKey, name, number);
            keys.GetBinary(kvn::KeyRoot::Machine, kKey, name, bytes);
        }
    }
    if (!change)
        return;
    if (keys.SetDword(kvn::KeyRoot::Machine, kKey, "Port", 1091)) {
        uint32_t port = 0;
        if (!keys.GetDword(kvn::KeyRoot::Machine, kKey, "Port", port) || port != 1091)
            std::abort();
    }
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Store store;
    Write(store.path, std::vector<uint8_t>(data, data + size));
    ReadAll(*store.keys, false);
    if (size >= 4) {
        std::vector<uint8_t> image = store.image;
        for (size_t i = 1; i + 2 < size; i += 3)
            image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
        if (data[0] & 1)
            image.resize(image.size() * data[0] / 256);
        Write(store.path, image);
        // A change rewrites the file safely (temporary file, sync, rename):
        // slow, so only now and then.
        ReadAll(*store.keys, (data[0] & 0x0E) == 0);
    }
    return 0;
}
