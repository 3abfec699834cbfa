// Random host records into the 3270 emulator's process entry, with a few
// keys between them (the keys read and edit what the records left).
#include "3270df/tn3270df_fuzz_rig.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using tn3270fuzz::kKeys;
using tn3270fuzz::kTypes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tn3270fuzz::Fixture fixture;
    if (size < 2)
        return 0;
    // The first byte picks the terminal type, the mode and the keys.
    const uint8_t control = data[0];
    ++data;
    --size;
    auto session = std::make_unique<CHarnessSession>(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, 25);
    std::snprintf(session->m_tn3270.m_chTermType, sizeof session->m_tn3270.m_chTermType, "%s",
                  kTypes[control & 3]);
    if (!session->Bind(fixture.entries, false))
        return 0;
    if (control & 4)
        session->m_tn3270.m_nTn3270eMode = kvn::tn3270::kTn3270Mode;
    // Records split at every 0xFE byte, each put at a varying offset, as
    // the session hands them over.
    size_t start = 0;
    int record = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != 0xFE)
            ++end;
        const size_t length = std::min(end - start, size_t{EMUL_RECV_BUFFER_MAX / 2});
        const int at = (record * 37) % 1000;
        std::memcpy(session->m_tn3270.m_achRecvBuffer + at, data + start, length);
        session->m_tn3270.iResume = at;
        session->m_tn3270.m_nRecordLen = static_cast<int>(length);
        kv3270df_process(session.get());
        if (control & 8) {
            session->m_bInputInhibited = 0;
            const int key = kKeys[(record + (control >> 4)) % (sizeof kKeys / sizeof kKeys[0])];
            session->Keyput(key);
            session->MouseClick((record * 7) << 8 | (control & 0x7F));
        }
        ++record;
        start = end + 1;
    }
    return 0;
}
