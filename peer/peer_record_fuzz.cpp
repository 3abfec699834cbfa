// Feeds arbitrary streams to the record reader in two pieces split where the
// first byte says, and splits every record it gives back; the sanitizers
// watch the reader and the splitter.
#include "peer/peer_record.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t split = data[0] % size;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    kvn::peer::CPeerRecordReader reader;
    reader.Feed(stream.first(std::min(split, stream.size())));
    reader.Feed(stream.subspan(std::min(split, stream.size())));
    while (reader.HasRecord()) {
        const std::vector<uint8_t> rec = reader.Take();
        if (rec.size() < kvn::peer::kHeaderSize || rec.size() >= kvn::peer::kBufferSize)
            __builtin_trap();
        kvn::peer::PeerRecord out;
        if (!kvn::peer::ParsePeerData(rec, out) || out.data.size() != out.dataLength)
            __builtin_trap();
        kvn::peer::IsEbcdicIdHeader(std::span(rec).first(kvn::peer::kHeaderSize));
        kvn::peer::SplitGatewayReply(out.data);
        kvn::peer::ParseIdKeywords(out.data);
    }
    return 0;
}
