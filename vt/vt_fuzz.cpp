// Feeds arbitrary host bytes to a VT emulator on 24- and 43-row screens; the
// cursor must stay on the VT screen and the scroll region inside it.
#include "vt/vt.h"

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
    bool tall = size > 0 && (data[0] & 1);
    session.m_nSessionKind = EMUL_KIND_TELNET;
    session.m_nProtocolRows = tall ? 43 : 25;
    session.m_nProtocolSessionType = 21;
    if (CVt::Create(&session) != 0)
        std::abort();
    auto* vt = static_cast<CVt*>(session.m_pEmul2);
    vt->m_pfnDeviceWrite = &DropBytes;
    int vtCells = session.m_nCells - LINE_LEN;
    for (size_t i = 0; i < size; ++i) {
        session.m_nProcessChar = data[i];
        vt->Process();
        if (session.m_iCursor < 0 || session.m_iCursor >= vtCells)
            std::abort();
        if (vt->m_iScrollBegin < 0 || vt->m_iScrollEnd >= vtCells || vt->m_iScrollBegin > vt->m_iScrollEnd)
            std::abort();
        if (vt->m_nSequenceLen >= VT_SEQUENCE_MAX || vt->m_nPage < 1 || vt->m_nPage > VT_PAGES)
            std::abort();
        if (i % 97 == 0)
            vt->Keyput(0xE000 | data[i], 0);
    }
    delete session.m_pEmul2;
    return 0;
}
