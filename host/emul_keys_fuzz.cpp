// A client's input to a session with any 32-bit values: keys, keystroke
// strings, mouse clicks and scan codes, through the session's input path and
// the plug-in (VT or glass). The first byte chooses the plug-in; then each
// action is a type byte and a 32-bit value (little-endian); a keystroke
// string takes its count (0 to 15) from the type byte and that many values.
#include "host/emul_fuzz_rig.h"

#include <cstdint>
#include <memory>

namespace {

uint32_t Value(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    hostfuzz::Rig& rig = hostfuzz::RigFor(data[0]);
    CEmul& session = rig.rig.session;
    const uint32_t hAcp = static_cast<uint32_t>(session.m_nSessionHandle);
    size_t pos = 1;
    while (pos + 5 <= size) {
        const uint8_t type = data[pos];
        const uint32_t value = Value(data + pos + 1);
        pos += 5;
        switch (type & 3) {
        case 0: session.Keyput(hAcp, static_cast<int>(value)); break;
        case 1: session.MouseClick(hAcp, static_cast<int>(value)); break;
        case 2: session.Scancodeput(hAcp, value); break;
        default: {
            const int count = (type >> 2) & 15;
            auto keys = std::make_unique<int[]>(static_cast<size_t>(count) + 1);
            keys[0] = static_cast<int>(value);
            for (int i = 1; i < count && pos + 4 <= size; ++i, pos += 4)
                keys[i] = static_cast<int>(Value(data + pos));
            session.KeyputString(count, std::move(keys));
            break;
        }
        }
        if (session.m_iCursor < 0 || session.m_iCursor >= session.m_nCells)
            std::abort();
    }
    rig.Clear();
    return 0;
}
