/*
 * Builds and reads catalogue messages with their parameter text and the eight-value server status,
 * and decides which catalogue messages an old client gets. The Create methods lay out the body in
 * a ByteWriter first, then copy it behind the header in one piece. The readers check the lengths
 * before they touch the body.
 */
#include "acp/acp_msg_status.h"

#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <algorithm>

namespace {

// Catalogue messages old clients do not know, with the first version that
// does.
struct NewerMessage {
    uint32_t msgid;
    uint32_t number;
    uint32_t firstVersion;
};

// A row matches on id and number together, so the same number under another id is not held back.
constexpr NewerMessage kNewerMessages[] = {
    {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 3700, 12},
    {ACP_MESSAGE_LOGNOTIFYCLIENTEX, 8701, 13},
    {ACP_MESSAGE_LOGNOTIFYCLIENT, 32701, 12},
};

} // namespace

CAcpLogMessageEx* CAcpLogMessageEx::Create(uint32_t msgid, uint32_t hAcp, uint32_t number, std::string_view text,
                                           CAcpQueueSet* set, int32_t refCount)
{
    // The id check also backs the static_cast below. Text "abc" gives cbLength 28 + 3 + 1 = 32 and
    // lparam 4.
    if ((msgid != ACP_MESSAGE_LOGNOTIFYEX && msgid != ACP_MESSAGE_LOGNOTIFYCLIENTEX) ||
        kFixedPart + text.size() + 1 > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(number);
    w.bytes(text);
    w.u8(0);
    auto* msg = static_cast<CAcpLogMessageEx*>(
        CreateByMessageId(msgid, static_cast<uint32_t>(kFixedPart + text.size() + 1), hAcp,
                          static_cast<uint32_t>(text.size() + 1), set, refCount));
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

std::string CAcpLogMessageEx::GetParameterText() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, true))
        return {};
    std::string text = AcpTextAt(*this, kFixedPart, lparam);
    // Without a zero, find returns npos and min keeps the whole text.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

bool CAcpLogMessageEx::IsSentToClient(uint32_t msgid, uint32_t number, uint32_t peerVersion)
{
    // Number 3700 under the client id is refused for version 11 and sent from version 12 on.
    for (const NewerMessage& m : kNewerMessages)
        if (m.msgid == msgid && m.number == number && peerVersion < m.firstVersion)
            return false;
    return true;
}

bool CAcpLogMessageEx::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    // The image is never changed: false withholds the message as a whole.
    return IsSentToClient(AcpImageU32(image, 4), AcpImageU32(image, 24), peerVersion);
}

CAcpBuf* CAcpSvrStatus::Create(uint32_t hAcp, const std::array<uint32_t, kAreas>& values, CAcpQueueSet* set,
                               int32_t refCount)
{
    // Eight words after the 24 header bytes make up the 56 of kLength.
    kvn::ByteWriter w;
    for (uint32_t v : values)
        w.u32le(v);
    CAcpBuf* msg = CreateByMessageId(ACP_MESSAGE_SVRSTATUSUPDATE, kLength, hAcp, 0, set, refCount);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

bool CAcpSvrStatus::GetValues(const CAcpBuf& msg, std::array<uint32_t, kAreas>& values)
{
    // The id is checked because any plain CAcpBuf may be passed in. Use values only after a true
    // result.
    if (msg.msgid != ACP_MESSAGE_SVRSTATUSUPDATE || !AcpLengthsFit(msg, kLength, {}, false))
        return false;
    kvn::ByteReader in = msg.BodyReader();
    for (auto& v : values)
        v = in.u32le();
    return in.ok();
}
