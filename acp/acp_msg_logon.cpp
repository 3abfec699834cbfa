/*
 * Builds the logon requests and the logon response and reads their fields back. A request body is
 * a row of 32-bit lengths followed by the texts without separators, so a text is found by adding
 * up the lengths before it. CreateLogonMessage writes that form and LogonText reads it, and the
 * two must agree on which texts are scrambled. The readers test the lengths against the message
 * before they touch a text. The response keeps the length of its single text in lparam instead,
 * and DowngradeImage reshapes its bytes for older peers.
 */
#include "acp/acp_msg_logon.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <initializer_list>

namespace {

// The body of a logon message: one length word per text, then the texts back
// to back; the first `scrambled` texts are scrambled each as a run of its own.
CAcpBuf* CreateLogonMessage(uint32_t msgid, uint32_t hAcp, std::initializer_list<std::string_view> texts,
                            size_t scrambled, CAcpQueueSet* set)
{
    kvn::ByteWriter w;
    for (std::string_view text : texts)
        w.u32le(static_cast<uint32_t>(text.size()));
    for (std::string_view text : texts)
        w.bytes(text);
    // The size is tested before it is narrowed to 32 bits for the factory; a message over the
    // limit gives null without a log line.
    if (CAcpBuf::kHeaderSize + w.size() > AcpHeader::kMaxLength)
        return nullptr;
    std::vector<uint8_t> body = w.take();
    size_t at = 4 * texts.size();
    size_t index = 0;
    // The body is a copy, so scrambling in place leaves the caller's texts alone. The offset moves
    // past plain texts too: with three texts of which the first has 5 bytes, the runs start at
    // body offsets 12 and 17.
    for (std::string_view text : texts) {
        if (index++ < scrambled)
            CAcp::ScrambleImage(body.data() + at, text.size());
        at += text.size();
    }
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(msgid, static_cast<uint32_t>(CAcpBuf::kHeaderSize + body.size()),
                                              hAcp, 0, set, 1);
    if (msg)
        msg->SetBytes(CAcpBuf::kHeaderSize, body);
    return msg;
}

// Tests the declared lengths against the message size. Callers pass 3 or 4, and a count other than
// 3 is taken as 4. The word at 36 is a length only in the four-text form; with three texts the
// first text begins there.
bool TextsFit(const CAcpBuf& msg, size_t count, bool log)
{
    const uint32_t fixed = static_cast<uint32_t>(CAcpBuf::kHeaderSize + 4 * count);
    if (count == 3)
        return AcpLengthsFit(msg, fixed, {msg.GetU32(24), msg.GetU32(28), msg.GetU32(32)}, log);
    return AcpLengthsFit(msg, fixed, {msg.GetU32(24), msg.GetU32(28), msg.GetU32(32), msg.GetU32(36)}, log);
}

// Text `index` of the `count` texts of a logon message, unscrambled when it
// is one of the scrambled ones; empty when the texts do not fit.
std::string LogonText(const CAcpBuf& msg, size_t count, size_t index, bool scrambled)
{
    // This must come before the lengths are summed below, since they come from the message. It
    // does not log, so that reading several fields of a bad message does not repeat what
    // IsComplete reports.
    if (!TextsFit(msg, count, false))
        return {};
    // The third of four texts, behind two texts of 8 bytes, starts at 24 + 16 + 8 + 8 = 56.
    size_t at = CAcpBuf::kHeaderSize + 4 * count;
    for (size_t i = 0; i < index; ++i)
        at += msg.GetU32(CAcpBuf::kHeaderSize + 4 * i);
    std::string text = AcpTextAt(msg, at, msg.GetU32(CAcpBuf::kHeaderSize + 4 * index));
    if (scrambled)
        CAcp::UnscrambleImage(reinterpret_cast<uint8_t*>(text.data()), text.size());
    return text;
}

// Turns an empty text into none, so a zero length and lengths that do not fit look the same to the
// caller.
std::optional<std::string> NonEmpty(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

bool CheckCredentials(std::string_view userId, std::string_view password)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpLoginRequest::Create");
    // The user id is tested first, so when both are empty only its message is logged.
    if (userId.empty()) {
        KVN_LOG(LOG_ERROR, "A User ID must be specified.");
        return false;
    }
    if (password.empty()) {
        KVN_LOG(LOG_ERROR, "A password must be specified.");
        return false;
    }
    return true;
}

} // namespace

CAcpLoginRequest* CAcpLoginRequest::Create(uint32_t hAcp, std::string_view userId, std::string_view password,
                                           std::string_view optionalText, CAcpQueueSet* set)
{
    if (!CheckCredentials(userId, password))
        return nullptr;
    // The 2 leaves the third text plain, as GetOptionalText expects. The cast relies on the
    // factory making a CAcpLoginRequest for this message id.
    return static_cast<CAcpLoginRequest*>(
        CreateLogonMessage(ACP_REQUEST_LOGINCLIENT, hAcp, {userId, password, optionalText}, 2, set));
}

bool CAcpLoginRequest::IsComplete() const
{
    return TextsFit(*this, 3, true);
}

// An empty result can also mean that the lengths do not fit; IsComplete tells the two apart.
std::string CAcpLoginRequest::GetUserID() const
{
    return LogonText(*this, 3, 0, true);
}

std::optional<std::string> CAcpLoginRequest::GetPassword() const
{
    return NonEmpty(LogonText(*this, 3, 1, true));
}

std::optional<std::string> CAcpLoginRequest::GetOptionalText() const
{
    return NonEmpty(LogonText(*this, 3, 2, false));
}

CAcpLoginPswRequest* CAcpLoginPswRequest::Create(uint32_t hAcp, std::string_view userId, std::string_view password,
                                                 std::string_view newPassword, std::string_view optionalText,
                                                 CAcpQueueSet* set)
{
    if (!CheckCredentials(userId, password))
        return nullptr;
    if (newPassword.empty()) {
        KVN_TRACE(TRACE_MASK_ACP, "CAcpLoginPswRequest::Create");
        KVN_LOG(LOG_ERROR, "A new password must be specified.");
        return nullptr;
    }
    // Three leading texts are scrambled here, which must match the flags the four readers below
    // pass to LogonText.
    return static_cast<CAcpLoginPswRequest*>(CreateLogonMessage(
        ACP_REQUEST_LOGINPSWCLIENT, hAcp, {userId, password, newPassword, optionalText}, 3, set));
}

bool CAcpLoginPswRequest::IsComplete() const
{
    return TextsFit(*this, 4, true);
}

std::string CAcpLoginPswRequest::GetUserID() const
{
    return LogonText(*this, 4, 0, true);
}

std::optional<std::string> CAcpLoginPswRequest::GetPassword() const
{
    return NonEmpty(LogonText(*this, 4, 1, true));
}

std::optional<std::string> CAcpLoginPswRequest::GetNewPassword() const
{
    return NonEmpty(LogonText(*this, 4, 2, true));
}

std::optional<std::string> CAcpLoginPswRequest::GetOptionalText() const
{
    return NonEmpty(LogonText(*this, 4, 3, false));
}

CAcpLoginResponse* CAcpLoginResponse::Create(uint32_t hAcp, uint32_t authorization, std::string_view dialBackNumber,
                                             uint32_t timeout, uint32_t hUser, CAcpQueueSet* set)
{
    // The sum is made in 64 bits so that it cannot wrap before the comparison. A number of 7
    // characters gives 36 + 7 = 43.
    const uint64_t length = uint64_t{kFixedPart} + dialBackNumber.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(authorization);
    w.u32le(timeout);
    w.u32le(hUser);
    w.bytes(dialBackNumber);
    CAcpBuf* msg = CreateByMessageId(ACP_RESPONSE_LOGINCLIENT, static_cast<uint32_t>(length), hAcp,
                                     static_cast<uint32_t>(dialBackNumber.size()), set, 1);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpLoginResponse*>(msg);
}

bool CAcpLoginResponse::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam}, true);
}

std::string CAcpLoginResponse::GetDialBackNumber() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    return AcpTextAt(*this, kFixedPart, lparam);
}

// Edits the image in place and returns true on each path. Version 14 and up get it unchanged,
// version 13 loses the user handle, and lower versions also get the code replaced.
bool CAcpLoginResponse::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpLoginResponse::DowngradeImage");
    if (peerVersion >= 14)
        return true;
    // The erase below needs bytes 32 to 35 to exist, so a shorter image is logged and left as it
    // is.
    if (image.size() < kFixedPart) {
        KVN_LOG(LOG_ERROR,
                "Unable to downgrade the ACP_RESPONSE_LOGINCLIENT message from server version %d to client version %d",
                static_cast<int>(CAcp::GetAcpVersion()), static_cast<int>(peerVersion));
        return true;
    }
    if (peerVersion < 13 && AcpImageU32(image, 24) == KV_NOTAUTHORIZED_DUPLICATEUSERID) {
        KVN_LOG(LOG_INFO, "Changing KV_NOTAUTHORIZED_DUPLICATEUSERID to KV_NOTAUTHORIZED.");
        AcpSetImageU32(image, 24, KV_NOTAUTHORIZED);
    }
    KVN_LOG(LOG_INFO, "Downgrading from ACP version %d to ACP version %d", static_cast<int>(CAcp::GetAcpVersion()),
            static_cast<int>(peerVersion));
    // Taking out four bytes turns an image of 43 bytes into one of 39, so the length in the header
    // has to be patched afterwards. lparam stays valid because it counts the dial-back number
    // alone.
    image.erase(image.begin() + 32, image.begin() + 36);
    AcpPatchImageLength(image);
    KVN_LOG(LOG_INFO, "ACP_RESPONSE_LOGINCLIENT downgraded from server version %d to client version %d",
            static_cast<int>(CAcp::GetAcpVersion()), static_cast<int>(peerVersion));
    return true;
}
