// The same host records, keys and session edits into two 3270 emulators: one
// draws each write over the positions it touched (as it does by default),
// the other draws the whole screen after every write. After every step the
// cells, the cursor, the results and the presentation space (characters,
// field attributes, extended and character attributes) must be the same.
//
// The first byte picks the terminal type (bits 0-1), plain TN3270 records
// (bit 2), keys and clicks between records (bit 3) and edits the session
// makes between records (bit 4: it resets modified tags, bit 5: it blanks
// cells as when its connection ends). The rest is records split at every
// 0xFE byte; a record whose first byte is odd becomes the data of a Write
// (header and Write command added), any other goes in as it stands.
#include "3270df/tn3270df_fuzz_rig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using tn3270fuzz::kKeys;
using tn3270fuzz::kTypes;

namespace {

CTN3270DF& Emulator(CHarnessSession& session)
{
    return *static_cast<CTN3270DF*>(session.m_pEmul2);
}

void Same(CHarnessSession& a, CHarnessSession& b)
{
    const CTN3270DF& x = Emulator(a);
    const CTN3270DF& y = Emulator(b);
    const size_t n = kvn::tn3270::kMaxPositions;
    if (a.m_arrCells != b.m_arrCells || a.m_iCursor != b.m_iCursor || x.m_iLoc != y.m_iLoc ||
        x.m_buffsize != y.m_buffsize || std::memcmp(x.m_charbuff.get(), y.m_charbuff.get(), n) != 0 ||
        std::memcmp(x.m_attrbuff.get(), y.m_attrbuff.get(), n) != 0 ||
        std::memcmp(x.m_eab.get(), y.m_eab.get(), n * sizeof(uint32_t)) != 0 ||
        std::memcmp(x.m_sab.get(), y.m_sab.get(), n * sizeof(uint32_t)) != 0 || a.m_device != b.m_device)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tn3270fuzz::Fixture fixture;
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    std::unique_ptr<CHarnessSession> sessions[2];
    for (auto& session : sessions) {
        session = std::make_unique<CHarnessSession>(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, 25);
        std::snprintf(session->m_tn3270.m_chTermType, sizeof session->m_tn3270.m_chTermType, "%s",
                      kTypes[control & 3]);
        if (!session->Bind(fixture.entries, false))
            return 0;
        if (control & 4)
            session->m_tn3270.m_nTn3270eMode = kvn::tn3270::kTn3270Mode;
    }
    Emulator(*sessions[1]).m_bDrawTouched = false;
    const bool header = !(control & 4);
    size_t start = 0;
    int record = 0;
    std::vector<uint8_t> bytes;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != 0xFE)
            ++end;
        bytes.clear();
        if (end > start && (data[start] & 1)) {
            if (header)
                bytes.insert(bytes.end(), {0x00, 0x00, 0x00, 0x00, 0x00});
            bytes.push_back(0xF1);
            ++start;
        }
        bytes.insert(bytes.end(), data + start, data + std::min(end, start + EMUL_RECV_BUFFER_MAX / 4));
        int results[2];
        for (int i = 0; i < 2; ++i) {
            CHarnessSession& s = *sessions[i];
            if (!bytes.empty())
                std::memcpy(s.m_tn3270.m_achRecvBuffer, bytes.data(), bytes.size());
            s.m_tn3270.iResume = 0;
            s.m_tn3270.m_nRecordLen = static_cast<int>(bytes.size());
            results[i] = kv3270df_process(&s);
        }
        if (results[0] != results[1])
            std::abort();
        Same(*sessions[0], *sessions[1]);
        for (auto& session : sessions) {
            CHarnessSession& s = *session;
            if (control & 8) {
                s.m_bInputInhibited = 0;
                s.Keyput(kKeys[(record + (control >> 4)) % (sizeof kKeys / sizeof kKeys[0])]);
                s.MouseClick((record * 7) << 8 | (control & 0x7F));
            }
            if ((control & 0x10) && s.m_pAttrBuffer && record % 3 == 0)
                for (int p = 0; p < kvn::tn3270::kMaxPositions; ++p)
                    s.m_pAttrBuffer[p] &= static_cast<uint8_t>(~kvn::tn3270::kFaModified);
            if ((control & 0x20) && record % 5 == 4)
                for (size_t c = static_cast<size_t>(record) % 7; c < s.m_arrCells.size(); c += 3)
                    s.m_arrCells[c] = 0;
        }
        Same(*sessions[0], *sessions[1]);
        ++record;
        start = end + 1;
    }
    return 0;
}
