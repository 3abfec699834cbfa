/*
 * Compares the lengths a message claims with the room it has, cuts texts out of its body, and
 * reads or patches little-endian words in a raw image.
 */
#include "acp/acp_msg_fit.h"

#include "log/trace.h"

#include <string>

bool AcpLengthsFit(const CAcpBuf& msg, uint32_t fixedPart, std::initializer_list<uint64_t> lengths, bool log)
{
    uint64_t need = fixedPart;
    for (uint64_t n : lengths) {
        // The maximum marks the sum as hopeless and sticks, so later lengths cannot wrap it back
        // to a small value.
        if (n > AcpHeader::kMaxLength)
            need = UINT64_MAX;
        else if (need != UINT64_MAX)
            need += n;
    }
    const uint64_t have = CAcpBuf::kHeaderSize + msg.Body().size();
    // cbLength is only the message's claim, so the parts must also fit in the bytes held.
    if (msg.cbLength >= fixedPart && need <= msg.cbLength && need <= have)
        return true;
    if (log) {
        KVN_TRACE(TRACE_MASK_ACP, "AcpLengthsFit");
        KVN_LOG(LOG_ERROR, "Message dropped: its lengths do not fit. msgid: 0x%x cbLength: %u", msg.msgid,
                msg.cbLength);
    }
    return false;
}

std::string AcpTextAt(const CAcpBuf& msg, size_t offset, size_t n)
{
    const auto bytes = msg.GetBytes(offset, n);
    return std::string(bytes.begin(), bytes.end());
}

uint32_t AcpImageU32(const std::vector<uint8_t>& image, size_t offset)
{
    // Testing the offset first keeps the unsigned subtraction from wrapping.
    if (offset > image.size() || image.size() - offset < 4)
        return 0;
    kvn::ByteReader in(std::span<const uint8_t>(image).subspan(offset, 4));
    return in.u32le();
}

void AcpSetImageU32(std::vector<uint8_t>& image, size_t offset, uint32_t v)
{
    if (offset > image.size() || image.size() - offset < 4)
        return;
    for (size_t i = 0; i < 4; ++i)
        image[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void AcpPatchImageLength(std::vector<uint8_t>& image)
{
    AcpSetImageU32(image, 8, static_cast<uint32_t>(image.size()));
}
