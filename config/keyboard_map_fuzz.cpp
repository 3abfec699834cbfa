// Feeds arbitrary bytes as a keyboard-mapping file (the first byte picks a
// keyword so every line kind is reached), stores the resulting set and reads
// it back; and feeds the same bytes to the reader of a stored set.
#include "acp/acp.h"
#include "basui/kvn_profile.h"
#include "config/archive.h"
#include "config/class_registry.h"
#include "config/keyboard_map_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kKeywords[] = {
    "KEYBOARD_MAPPING_TYPE", "KEYBOARD_MAPPING_DESCRIPTION", "KEYBOARD_MAPPING_FOR", "PA1_KEY",
    "RESET_KEY", "CTRL_A_KEY", "SHIFT_NUMPAD_PERIOD_KEY", "X_KEY",
};

const CClassRegistry& Registry()
{
    static const CClassRegistry registry = [] {
        CAcp::InitAcp();
        CClassRegistry r;
        AddKeyboardMapClasses(r);
        return r;
    }();
    return registry;
}

void ReadMappingFile(const std::string& text)
{
    kvn::KeyboardMappingFiles files;
    {
        CKvnProfile reader;
        reader.LoadText(text);
        files.BeginKeyboardMap("FUZZ");
        reader.ReadEntries([&](const std::string& k, const std::string& v) {
            return files.AssignKeyboardMappingEntry(k, v);
        });
        files.EndKeyboardMap();
    }
    CConfiguredKeyboardMaps* maps = files.GetKeyboardMaps();
    CArchive out;
    out.WriteObject(maps);
    const std::vector<uint8_t> image = out.TakeImage();
    CArchive in(image, Registry());
    auto loaded = in.ReadObject<CConfiguredKeyboardMaps>();
    const auto& before = maps->GetKeyboardMaps()[0]->GetMappedKeys();
    const auto& after = loaded->GetKeyboardMaps()[0]->GetMappedKeys();
    if (before.size() != after.size())
        std::abort();
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].GetLabel() != after[i].GetLabel() || before[i].GetLabel().size() > 31)
            std::abort();
    }
}

void ReadStoredSet(const uint8_t* data, size_t size)
{
    try {
        CArchive in(std::span<const uint8_t>(data, size), Registry());
        auto loaded = in.ReadObject<CConfiguredKeyboardMaps>();
        if (loaded)
            loaded->RenameSessionInKeyboardMap("A", "B");
    } catch (const CArchiveException&) {
    }
}

// A stored set of two maps with keys, as the configuration keeps it.
std::vector<uint8_t> StoredSetImage()
{
    kvn::KeyboardMappingFiles files;
    for (const char* name : {"FUZZ1", "FUZZ2"}) {
        CKvnProfile reader;
        reader.LoadText("KEYBOARD_MAPPING_TYPE 3270\nKEYBOARD_MAPPING_DESCRIPTION fuzz set\n"
                        "KEYBOARD_MAPPING_FOR A\nPA1_KEY CTRL_A\nRESET_KEY ESC\nX_KEY F5\n");
        files.BeginKeyboardMap(name);
        reader.ReadEntries([&](const std::string& k, const std::string& v) {
            return files.AssignKeyboardMappingEntry(k, v);
        });
        files.EndKeyboardMap();
    }
    CArchive out;
    out.WriteObject(files.GetKeyboardMaps());
    std::vector<uint8_t> image = out.TakeImage();
    // The undamaged image loads whole.
    CArchive in(image, Registry());
    auto loaded = in.ReadObject<CConfiguredKeyboardMaps>();
    if (!loaded || loaded->GetKeyboardMaps().size() != 2 || loaded->GetKeyboardMaps()[0]->GetMappedKeys().empty())
        std::abort();
    return image;
}

// The stored set damaged: triples of a 16-bit offset and a value, then, with
// bit 0 of the first byte, a cut at the 16-bit length the last two bytes give.
void ReadDamagedSet(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> stored = StoredSetImage();
    std::vector<uint8_t> image = stored;
    for (size_t i = 1; i + 2 < size; i += 3)
        image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
    if (size >= 3 && (data[0] & 1))
        image.resize((data[size - 2] | data[size - 1] << 8) % (image.size() + 1));
    ReadStoredSet(image.data(), image.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Registry();
    std::string text;
    if (size > 0)
        text = std::string(kKeywords[data[0] % (sizeof kKeywords / sizeof kKeywords[0])]) + " ";
    text.append(reinterpret_cast<const char*>(data), size);
    ReadMappingFile(text);
    ReadStoredSet(data, size);
    ReadDamagedSet(data, size);
    return 0;
}
