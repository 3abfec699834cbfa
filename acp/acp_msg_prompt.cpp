/*
 * Builds and reads the prompt request and its response. In the request lparam holds the length of
 * the first text alone; the question follows directly and ends at the first zero byte or at the
 * end of the message, so its own length is not stored. The response has one text, measured by
 * lparam. The readers repeat the length check of IsComplete without logging and give an empty text
 * when it fails.
 */
#include "acp/acp_msg_prompt.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"

#include <algorithm>

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFF;  // -1: as the script gave none

} // namespace

// These defaults hold for a request made directly through the factory; CreateAcpPromptRequest
// overwrites both words.
CAcpPromptRequest::CAcpPromptRequest(uint32_t id, uint32_t length, uint32_t handle, uint32_t param,
                                     CAcpQueueSet* set, int32_t refCount)
    : CAcpBuf(id, length, handle, param, set, refCount)
{
    SetU32(28, kNoTimeout);
    SetU32(32, ACP_PROMPT_ALL_RESPONDERS);
}

CAcpPromptRequest* CAcpPromptRequest::CreateAcpPromptRequest(uint32_t scriptThreadId, std::string_view firstText,
                                                             std::string_view question, uint32_t timeout,
                                                             uint32_t targetKind, std::string_view targetUserId,
                                                             uint16_t hSession, CAcpQueueSet* set)
{
    const uint64_t texts = uint64_t{firstText.size()} + question.size();
    // Adding 3 and clearing the low two bits rounds up to four bytes: 11 becomes 14, then 12.
    const uint64_t length = kFixedPart + ((texts + 3) & ~uint64_t{3});
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(scriptThreadId);
    w.u32le(timeout);
    w.u32le(targetKind);
    w.fixedText(targetUserId, kUserIdWidth);
    w.bytes(firstText);
    w.bytes(question);
    // Fills up to the rounded length; for 11 bytes of text this is 72 - 24 - 47 = 1 zero, which
    // also ends the question.
    w.zeros(length - kHeaderSize - w.size());
    // The handle is drawn after the size test, so a prompt that is too long uses none up.
    const uint32_t hAcp = CAcp::MakeAcpHandle(hSession, CAcp::CreateRequestHandle());
    CAcpBuf* msg = CreateByMessageId(ACP_REQUEST_KVNPROMPT, static_cast<uint32_t>(length), hAcp,
                                     static_cast<uint32_t>(firstText.size()), set, 1);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpPromptRequest*>(msg);
}

bool CAcpPromptRequest::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam}, true);
}

std::string CAcpPromptRequest::GetFirstText() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    return AcpTextAt(*this, kFixedPart, lparam);
}

std::string CAcpPromptRequest::GetQuestion() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    // The check above keeps start within the message, so the subtraction cannot wrap; when the
    // first text fills the message, the question is empty.
    const size_t start = kFixedPart + static_cast<size_t>(lparam);
    const auto rest = GetBytes(start, cbLength - start);
    return std::string(rest.begin(), std::find(rest.begin(), rest.end(), uint8_t{0}));
}

CAcpPromptResponse* CAcpPromptResponse::CreateAcpPromptRequest(uint32_t hAcp, std::string_view answer,
                                                               uint32_t replyKind, CAcpQueueSet* set)
{
    // Clearing the answer first makes both the length and lparam count it as 0.
    if (replyKind == ACP_PROMPT_CANCELLED)
        answer = {};
    const uint64_t length = uint64_t{kFixedPart} + answer.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(replyKind);
    w.bytes(answer);
    CAcpBuf* msg = CreateByMessageId(ACP_RESPONSE_KVNPROMPT, static_cast<uint32_t>(length), hAcp,
                                     static_cast<uint32_t>(answer.size()), set, 1);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpPromptResponse*>(msg);
}

bool CAcpPromptResponse::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam}, true);
}

std::string CAcpPromptResponse::GetAnswer() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    return AcpTextAt(*this, kFixedPart, lparam);
}
