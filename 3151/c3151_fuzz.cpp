// Feeds arbitrary host bytes, with keys between them, to a 3151 emulator of
// each type; the cursor must stay between 0 and 2080 and nothing outside the
// cells may be touched (the sanitizers watch that).
#include "3151/c3151.h"

#include <cstdint>
#include <cstdlib>

namespace {

void DropBytes(CEmulBase*, const uint8_t*, int)
{
}

constexpr int kTypes[] = {15, 16, 17, 27};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEmulBase session;
    session.m_nSessionKind = EMUL_KIND_SERIAL;
    session.m_nProtocolSessionType = kTypes[size > 0 ? data[0] % 4 : 0];
    if (C3151::Create(&session) != 0)
        std::abort();
    auto* emulator = static_cast<C3151*>(session.m_pEmul2);
    emulator->m_pfnDeviceWrite = &DropBytes;
    for (size_t i = 1; i < size; ++i) {
        session.m_nProcessChar = data[i];
        emulator->Process();
        if (emulator->m_iLoc < 0 || emulator->m_iLoc > E3151_LOCATION_MAX)
            std::abort();
        if (i % 53 == 0) {
            const int key = (data[i] & 1) ? 0xE000 | data[i - 1] : data[i - 1];
            emulator->Keyput(key, 0);
            emulator->UpdateCursorAddress();
            emulator->ShowCursorPosition();
            if (emulator->m_iLoc < 0 || emulator->m_iLoc > E3151_LOCATION_MAX)
                std::abort();
        }
    }
    delete session.m_pEmul2;
    return 0;
}
