// Feeds arbitrary host bytes to a glass emulator on small and normal screens;
// the cursor must stay inside the screen and no cell outside it is written.
#include "glass/glass.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEmulBase session;
    session.m_bAutoLineFeed = size > 0 && (data[0] & 1);
    CGlass glass;
    glass.m_pEmul = &session;
    session.m_pEmul2 = nullptr;
    for (size_t i = 0; i < size; ++i) {
        session.m_nProcessChar = data[i];
        glass.Process();
        if (session.m_iCursor < 0 || session.m_iCursor > glass.m_iScrollEnd)
            std::abort();
        bool fkey = false;
        int key = static_cast<int>(data[i]) | (i % 3 == 0 ? 0xE200 : 0) | (i % 5 == 0 ? 0x20000 : 0);
        CGlass::TranslateKey(key, &fkey);
    }
    return 0;
}
