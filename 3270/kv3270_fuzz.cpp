// Random adapter windows, sizes, modes, adapter types and keys through the
// translation library; the sanitizers watch every read and write.
#include "3270/kv3270.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Five bytes choose the parameters, so at least one more is needed as payload.
    if (size < 6)
        return 0;
    // The size can be zero, and can reach 50 x 139 = 6950 bytes with the OIA row, beyond the 4096
    // that precede the extended attributes. Both refusals get exercised.
    const int rows = data[0] % 50;
    const int columns = data[1] % 140;
    const int mode = data[2] % 4;
    const int type = data[3] % 20;
    const int codePage = data[4] & 1 ? 932 : 437;
    std::vector<uint8_t> window(8192);
    // 131 is odd, so the index visits all 8192 positions before it repeats one.
    for (size_t i = 5; i < size; ++i)
        window[(i * 131) % window.size()] ^= data[i];
    const size_t cellCount = static_cast<size_t>(rows + 1) * static_cast<size_t>(columns);
    // At least one element, so that data() points at storage even with zero columns.
    std::vector<uint32_t> cells(cellCount ? cellCount : 1);
    kvn::kv3270::TranslateScreen(window.data(), rows, columns, cells.data(), mode, type, codePage, nullptr);
    int kana = data[4] >> 7;
    for (size_t i = 5; i + 1 < size; i += 2) {
        uint8_t out[KV3270_KEYSTROKE_MAX];
        int length = 0;
        const int key = data[i] & 1 ? 0xE000 | ((data[i] << 8 | data[i + 1]) & 0x3FF) : data[i + 1];
        if (kvn::kv3270::ConvertKeystroke(data[i] % 16, type, codePage, &kana, key, out, &length) &&
            (length < 1 || length > KV3270_KEYSTROKE_MAX))
            std::abort();
    }
    return 0;
}
