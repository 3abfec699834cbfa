// Feeds arbitrary host bytes, with keys between them, to an HP emulator; the
// cursor must stay on the screen, the window inside the display memory.
#include "emul2/emul_fake_services.h"
#include "hp/hp.h"

#include <cstdint>
#include <cstdlib>

namespace {

void DropBytes(CEmulBase*, const uint8_t*, int)
{
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFakeEmulOs os; // ESC @ pauses through it, at once
    g_pEmulOs = &os;
    CEmulBase session;
    session.m_nSessionKind = EMUL_KIND_SERIAL;
    if (CHp::Create(&session) != 0)
        std::abort();
    auto* hp = static_cast<CHp*>(session.m_pEmul2);
    hp->m_pfnDeviceWrite = &DropBytes;
    for (size_t i = 0; i < size; ++i) {
        session.m_nProcessChar = data[i];
        hp->Process();
        if (i % 61 == 0 && i > 0) {
            const int key = (data[i] & 1) ? 0xE000 | data[i - 1] : data[i - 1] | ((data[i] & 2) ? 0xE200 : 0);
            hp->Keyput(key, 0);
        }
        if (hp->m_iLoc < 0 || hp->m_iLoc >= HP_SCREEN_CELLS + LINE_LEN)
            std::abort();
        if (hp->WindowRow() < 0 || hp->WindowRow() > HP_WINDOW_TOP_MAX || hp->m_nParmCount > HP_PARMS_MAX)
            std::abort();
    }
    delete session.m_pEmul2;
    g_pEmulOs = nullptr;
    return 0;
}
