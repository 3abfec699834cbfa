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
    return 0;
}
