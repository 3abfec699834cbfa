// Host bytes through a session: ProcessHostData, the plug-in (VT or glass)
// and the screen diff into the client's update, which the client reads back.
// The first byte chooses the plug-in; the rest arrive in receives whose
// lengths the following bytes give (1 to 2000).
#include "host/emul_fuzz_rig.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    hostfuzz::Rig& rig = hostfuzz::RigFor(data[0]);
    CEmul& session = rig.rig.session;
    size_t pos = 1;
    while (pos < size) {
        const size_t want = 1 + data[pos] * 8u % MAX_PROCESS_DATA;
        ++pos;
        const size_t length = std::min(want, size - pos);
        if (length == 0)
            break;
        std::memcpy(session.m_chProcess_data, data + pos, length);
        session.m_cbProcess_len = static_cast<int>(length);
        session.ProcessHostData();
        pos += length;
        if (session.m_iCursor < 0 || session.m_iCursor >= session.m_nCells)
            std::abort();
    }
    session.NewScreen(EMUL_NEWSCREEN_SPAN);
    rig.Clear();
    return 0;
}
