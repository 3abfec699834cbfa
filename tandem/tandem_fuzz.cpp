// Feeds arbitrary host bytes through the frame layer, with keys between
// them, to a Tandem emulator; the cursor must stay within the cells.
#include "tandem/tandem.h"

#include <cstdint>
#include <cstdlib>

namespace {

void DropBytes(CEmulBase*, const uint8_t*, int)
{
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEmulBase session;
    session.m_nSessionKind = EMUL_KIND_SERIAL;
    if (CTandem::Create(&session) != 0)
        std::abort();
    auto* tandem = static_cast<CTandem*>(session.m_pEmul2);
    tandem->m_pfnDeviceWrite = &DropBytes;
    for (size_t i = 0; i < size; ++i) {
        session.m_nProcessChar = data[i];
        tandem->ProcessFrame();
        if (i % 59 == 0 && i > 0) {
            const int key = (data[i] & 1) ? 0xE000 | data[i - 1] : data[i - 1];
            tandem->Keyput(key, 0);
        }
        if (tandem->m_iLoc < 0 || tandem->m_iLoc >= session.m_nCells)
            std::abort();
    }
    delete session.m_pEmul2;
    return 0;
}
