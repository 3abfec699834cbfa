// Fuzz target: random session contexts, screen messages and telnet answers
// fed to a console document, then blinking, a selection and the saved text.
// The first bytes choose the context; the rest is a series of records
// (kind byte, length word, bytes) each made a message as the link would
// deliver it.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "consol/console_selection.h"
#include "consol/host_session_doc.h"
#include "consol/screen_save.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

uint32_t Word(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    kvn::consol::ConsoleSettings settings;
    settings.beep3270 = data[0] & 1;
    CHostSessionDoc doc(nullptr, settings);
    // Mostly sizes a server sends, sometimes any words at all.
    const bool raw = data[2] & 0x80;
    const uint32_t rows = raw ? Word(data) >> 8 : 1 + data[1] % 43;
    const uint32_t cols = raw ? Word(data + 4) : 1 + data[4] % 132;
    doc.OnNewDocument(rows, cols, data[8], data[9]);
    kvn::consol::CConsoleSelection selection(doc);
    size_t at = 12;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t n = std::min<size_t>(uint32_t{data[at + 1]} | uint32_t{data[at + 2]} << 8, size - at - 3);
        const uint8_t* body = data + at + 3;
        at += 3 + n;
        static const uint32_t ids[] = {ACP_OUTPUT_DELTA, ACP_OUTPUT_FULLSCREEN, ACP_OUTPUT_FULLSCREEN_DELTA,
                                       ACP_MESSAGE_TELNETOPERATION};
        const uint32_t msgid = ids[kind & 3];
        std::vector<uint8_t> image(24, 0);
        const auto length = static_cast<uint32_t>(24 + n);
        for (int i = 0; i < 4; ++i) {
            image[4 + i] = static_cast<uint8_t>(msgid >> (8 * i));
            image[8 + i] = static_cast<uint8_t>(length >> (8 * i));
            image[16 + i] = n >= 4 ? body[i] : 0; // lparam: the telnet name area's size
        }
        if (msgid != ACP_MESSAGE_TELNETOPERATION && n >= 12 && !(kind & 0x08)) {
            // A well-formed head: cursor, flags, the document's or another
            // size, first cell and a count that matches the cells carried.
            const uint32_t cells = static_cast<uint32_t>((n - 12) / 4);
            const uint32_t words[6] = {Word(body), body[4] & 3u, body[5] & 1 ? rows : 1 + body[6] % 43u,
                                       body[5] & 1 ? cols : 1 + body[7] % 132u, Word(body + 8) % 4000, cells};
            for (uint32_t w : words) {
                for (int i = 0; i < 4; ++i)
                    image.push_back(static_cast<uint8_t>(w >> (8 * i)));
            }
            image.insert(image.end(), body + 12, body + 12 + size_t{cells} * 4);
            const auto len = static_cast<uint32_t>(image.size());
            for (int i = 0; i < 4; ++i)
                image[8 + i] = static_cast<uint8_t>(len >> (8 * i));
        } else {
            image.insert(image.end(), body, body + n);
        }
        CAcpBuf* msg = CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion);
        if (!msg)
            continue;
        if (msgid == ACP_MESSAGE_TELNETOPERATION) {
            auto* op = static_cast<CAcpTelnetOperation*>(msg);
            if (op->IsComplete())
                doc.TelnetOperation(*op);
        } else {
            doc.ApplyScreenMessage(*msg);
        }
        msg->Release(1);
        if (kind & 0x10)
            doc.ToggleBlink();
        if (kind & 0x20)
            selection.DragTo(static_cast<uint32_t>(n * 7));
        if (kind & 0x40)
            selection.ExtendByCursorKey(static_cast<uint16_t>(0xE0D6 + (kind & 3)));
        if (kind & 0x80)
            selection.RestoreSelection(true);
    }
    (void)selection.CopyText();
    (void)kvn::consol::ScreenFileBytes(doc);
    return 0;
}
