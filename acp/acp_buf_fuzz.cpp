// Feeds bytes from outside to the header reader, the inflater and the
// rebuilding of received messages.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_messages.h"

#include <cstdint>
#include <vector>

namespace {

// Asks for two references so that both a count above zero and the final give-back are exercised.
// Both must be dropped here: the queue set outlives the call, and a kept element would be missing
// for later inputs.
void Rebuild(CAcpQueueSet& set, const std::vector<uint8_t>& image, uint32_t peerVersion)
{
    CAcpBuf* msg = CAcpBuf::CreateFromImage(&set, image, 2, peerVersion);
    if (!msg)
        return;
    std::vector<uint8_t> wire;
    if (msg->BuildWireImage(wire, peerVersion, true)) {
        std::vector<uint8_t> back;
        CAcpBuf::InflateImage(wire, back);
    }
    kvn::ByteReader body = msg->BodyReader();
    while (body.ok() && body.remaining() > 0)
        body.u32le();
    msg->Release();
    msg->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and shared by later inputs, so pool state carries over from one input to the
    // next.
    static CAcpQueueSet* set = [] {
        auto* s = new CAcpQueueSet;
        s->AddQueue(344, 4);
        s->AddQueue(8216, 2);
        s->AddQueue(32792, 1);
        return s;
    }();
    std::vector<uint8_t> image(data, data + size);
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    (void)hdr.IsValid();
    // The version byte comes from word 0, which the header reader ignores, so it varies
    // independently of the fields. The result is 0 to 19; byte 45 gives 5.
    const uint32_t peerVersion = size > 0 ? data[0] % 20 : CAcp::kAcpVersion;
    Rebuild(*set, image, peerVersion);
    std::vector<uint8_t> inflated;
    CAcpBuf::InflateImage(image, inflated);

    // The same bytes with a header that passes the checks, so the bodies of
    // every class are reached.
    if (size >= AcpHeader::kSize && size <= AcpHeader::kMaxLength) {
        const auto rows = AcpMessageClasses();
        // Half the values of data[4] pick a listed class; the rest reach any valid id, as the
        // remainder ends at 0x15FF and 0x1400 + 0x15FF = 0x29FF.
        const uint32_t msgid = data[4] < 128 ? rows[data[5] % rows.size()].msgid : 0x1400 + (data[5] | data[6] << 8) % 0x1600;
        kvn::ByteWriter head;
        AcpHeader{msgid, static_cast<uint32_t>(size), hdr.hAcp, hdr.lparam}.Write(head);
        std::copy(head.data().begin(), head.data().end(), image.begin());
        Rebuild(*set, image, peerVersion);
    }
    return 0;
}
