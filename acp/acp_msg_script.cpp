/*
 * Builds and reads the script messages: a script's message to operators, the request to start a
 * script and the script status. Each Create computes the final length, refuses one above the
 * header's limit, gets a message from CreateByMessageId and copies the body in behind the header,
 * with the length of the first text in lparam. The text getters go the other way and test the
 * stored lengths with AcpLengthsFit before cutting texts out, since a received message can claim
 * lengths it does not have.
 */
#include "acp/acp_msg_script.h"

#include "acp/acp_date.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <algorithm>

namespace {

// Both offsets count from the start of the message, header included.
constexpr size_t kKvnTextsAt = 60;
constexpr size_t kStatusTextsAt = 64;

} // namespace

// --- KVNMSG --------------------------------------------------------------

CAcpKvnMessage* CAcpKvnMessage::Create(uint32_t targetKind, std::string_view text, uint32_t timeout,
                                       std::string_view scriptName, std::string_view targetUserId, uint16_t hSession,
                                       uint32_t threadId, CAcpQueueSet* set, int32_t refCount)
{
    // Name and text are rounded up as one run, not separately: 6 + 5 = 11 bytes become 12, which
    // makes cbLength 72.
    const uint64_t texts = (uint64_t{scriptName.size()} + text.size() + 3) / 4 * 4;
    if (kFixedPart + texts > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(targetKind);
    w.u32le(timeout);
    w.u32le(threadId);
    w.fixedText(targetUserId, kTargetIdWidth);
    w.bytes(scriptName);
    w.bytes(text);
    // The writer holds only what follows the header, so the header size is taken off as well: 72 -
    // 24 - 47 leaves 1 zero to write.
    w.zeros(kFixedPart + texts - kHeaderSize - w.size());
    auto* msg = static_cast<CAcpKvnMessage*>(CreateByMessageId(ACP_MESSAGE_KVNMSG,
                                                                static_cast<uint32_t>(kFixedPart + texts),
                                                                hSession, static_cast<uint32_t>(scriptName.size()),
                                                                set, refCount));
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

std::string CAcpKvnMessage::GetScriptName() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, true))
        return {};
    return AcpTextAt(*this, kKvnTextsAt, lparam);
}

std::string CAcpKvnMessage::GetLogText() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, true))
        return {};
    // The fit check above is what keeps this subtraction from wrapping when lparam is larger than
    // the message.
    return AcpTextAt(*this, kKvnTextsAt + lparam, cbLength - kKvnTextsAt - lparam);
}

std::string CAcpKvnMessage::GetMessageText() const
{
    std::string text = GetLogText();
    // Without a zero byte find returns npos and min picks the present size, so the resize can only
    // shorten the text.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

// --- start-script request ------------------------------------------------

CAcpScriptRequest* CAcpScriptRequest::Create(uint32_t hAcp, std::string_view text, CAcpQueueSet* set,
                                             int32_t refCount)
{
    if (kFixedPart + text.size() > AcpHeader::kMaxLength)
        return nullptr;
    auto* msg = static_cast<CAcpScriptRequest*>(
        CreateByMessageId(ACP_REQUEST_STARTSCRIPT, static_cast<uint32_t>(kFixedPart + text.size()), hAcp,
                          static_cast<uint32_t>(text.size()), set, refCount));
    // The fixed part is just the header here, so the text starts directly at kHeaderSize.
    if (msg)
        msg->SetBytes(kHeaderSize, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return msg;
}

std::string CAcpScriptRequest::GetScriptName() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, true))
        return {};
    return AcpTextAt(*this, kHeaderSize, lparam);
}

// --- script status -------------------------------------------------------

CAcpScriptStatus* CAcpScriptStatus::Create(uint32_t hAcp, uint32_t hSession, std::string_view name,
                                           std::string_view owner, std::string_view parms, uint32_t updateCode,
                                           uint32_t state, double startTime, double stopTime, CAcpQueueSet* set,
                                           int32_t refCount)
{
    // The texts are not padded: LOGON, OPER1 and A B give 64 + 5 + 5 + 3 = 77.
    const uint64_t length = kFixedPart + uint64_t{name.size()} + owner.size() + parms.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(hSession);
    // The state goes to 28 and the update code to 32, the reverse of their order in the parameter
    // list. The getters rely on these places.
    w.u32le(state);
    w.u32le(updateCode);
    w.u32le(static_cast<uint32_t>(owner.size()));
    w.u32le(static_cast<uint32_t>(parms.size()));
    // This reserved word fills 44 to 47 and puts the two times at 48 and 56.
    w.u32le(0);
    w.f64le(startTime);
    w.f64le(stopTime);
    w.bytes(name);
    w.bytes(owner);
    w.bytes(parms);
    auto* msg = static_cast<CAcpScriptStatus*>(CreateByMessageId(ACP_MESSAGE_SCRSTATUSUPDATE,
                                                                  static_cast<uint32_t>(length), hAcp,
                                                                  static_cast<uint32_t>(name.size()), set, refCount));
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

// The three lengths are tested together, so one bad length empties all three texts, even a name
// that would fit by itself.
bool CAcpScriptStatus::TextsFit() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam, GetU32(36), GetU32(40)}, true);
}

std::string CAcpScriptStatus::GetScriptName() const
{
    return TextsFit() ? AcpTextAt(*this, kStatusTextsAt, lparam) : std::string();
}

std::string CAcpScriptStatus::GetScriptOwner() const
{
    return TextsFit() ? AcpTextAt(*this, kStatusTextsAt + lparam, GetU32(36)) : std::string();
}

std::string CAcpScriptStatus::GetScriptParms() const
{
    // The texts have no separators; each starts where the one before it ends. With LOGON and OPER1
    // in front, the parameters start at 64 + 5 + 5 = 74.
    return TextsFit() ? AcpTextAt(*this, kStatusTextsAt + lparam + GetU32(36), GetU32(40)) : std::string();
}

std::string CAcpScriptStatus::GetScriptStartTime() const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpScriptStatus::GetScriptStartTime");
    const double time = GetF64(48);
    // A zero time is only noted in the trace; it is still formatted and gives an empty text.
    if (time == 0)
        KVN_LOG(LOG_TRACE, "Script start time was never set.");
    return AcpFormatDate(time);
}

std::string CAcpScriptStatus::GetScriptStopTime() const
{
    return AcpFormatDate(GetF64(56));
}

bool CAcpScriptStatus::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    // An image shorter than the fixed part is left as it is, because the erase below needs all 64
    // bytes.
    if (peerVersion > 9 || image.size() < kStatusTextsAt)
        return true;
    // The text lengths at 36 and 40 stay in place while the texts move from 64 to 44. The header
    // still holds the old length after the erase and has to be patched: 77 becomes 57.
    image.erase(image.begin() + 44, image.begin() + 64);
    AcpPatchImageLength(image);
    return true;
}
