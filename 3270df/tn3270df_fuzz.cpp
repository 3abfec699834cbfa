// Random host records into the 3270 emulator's process entry, with a few
// keys between them (the keys read and edit what the records left).
#include "3270df/tn3270df.h"

#include "emul2/emul_fake_services.h"
#include "tools/emulharness/harness_session.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
}

namespace {

struct Fixture {
    Fixture()
    {
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        entries.pfnNew = kv3270df_new;
        entries.pfnProcess = kv3270df_process;
        entries.pfnKeyput = kv3270df_keyput;
        entries.pfnMouseClick = kv3270df_mouseclick;
        entries.pfnGiveDevice = kv3270df_giveDevice;
        entries.pfnGiveFn = kv3270df_giveFn;
    }
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmulEntries entries;
};

constexpr int kKeys[] = {0xE100, 0xE085, 0xE091, 0xE0C0, 0xE0C1, 0xE20A, 0xE20B, 0xE086, 0xE0C2,
                         0xE223, 0xE224, 0xE201, 0xE1F0, 0x41,   0xE0C8, 0xE0C6, 0xE0C7, 0xE220};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 2)
        return 0;
    // The first byte picks the terminal type, the mode and the keys.
    const uint8_t control = data[0];
    ++data;
    --size;
    static const char* const kTypes[] = {"IBM-3278-2-E", "IBM-3278-4-E", "IBM-3278-5-E", "IBM-DYNAMIC"};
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
