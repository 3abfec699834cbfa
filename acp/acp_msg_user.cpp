/*
 * Builds, reads and converts the user messages: the list of user contexts, the status of one user,
 * and operations sent from one user to others. Current messages name users by handle, while
 * version 13 names them by id text, so the conversions of operations look users up through CAcp.
 * The image functions rewrite a serialized copy for the peer's version, and a false result means
 * it must not be used. A request filled in piece by piece needs its targets set before its text,
 * since the text lies directly behind the handles.
 */
#include "acp/acp_msg_user.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <algorithm>

namespace {

constexpr size_t kUserListEntriesAt = 28;
// An entry for versions 13 and 14 holds the logon time in 4 bytes instead of 8. The one for
// version 12 and below is cut short after 88 bytes and padded to 96.
constexpr size_t kV14EntrySize = 212;
constexpr size_t kV12EntrySize = 96;
// 24 header bytes + 32 bytes of OperationWords = 56.
constexpr size_t kOperationHandlesAt = 56;

// The fixed words of a user operation from offset 24. Words 28 and 32 hold
// the requesting user's handle and the target count, or in the version-13
// form the lengths of the requesting id and of the target id list.
struct OperationWords {
    uint32_t op = 0;
    uint32_t word28 = 0;
    uint32_t word32 = 0;
    double time = 0;
    uint32_t hMessage = 0;

    // Write and Read must keep the same order and widths. The zero words at 36 and 52 are skipped
    // on reading, so a converted message always carries them as zero, whatever the peer put there.
    void Write(kvn::ByteWriter& out) const
    {
        out.u32le(op);
        out.u32le(word28);
        out.u32le(word32);
        out.u32le(0);
        out.f64le(time);
        out.u32le(hMessage);
        out.u32le(0);
    }
    static OperationWords Read(kvn::ByteReader& in)
    {
        OperationWords w;
        w.op = in.u32le();
        w.word28 = in.u32le();
        w.word32 = in.u32le();
        in.skip(4);
        w.time = in.f64le();
        w.hMessage = in.u32le();
        in.skip(4);
        return w;
    }
};

// For operations other than KV_USER_SENDMESSAGE not even the length of the text is logged.
void LogOperation(const char* what, uint32_t op, uint32_t hRequestingUser, size_t nTargets, uint32_t hMessage,
                  std::string_view text)
{
    KVN_TRACE(TRACE_MASK_ACP, what);
    KVN_LOG(LOG_TRACE, "hRequestingUser: %u enumUserOp: %u nTargetUsers: %zu hMessage: %u", hRequestingUser, op,
            nTargets, hMessage);
    // The length only: a message's text is its sender's.
    if (op == KV_USER_SENDMESSAGE)
        KVN_LOG(LOG_TRACE, "SendMessageText length: %zu", text.size());
}

} // namespace

// --- user context --------------------------------------------------------

void AcpUserContext::Write(kvn::ByteWriter& out) const
{
    out.fixedText(userId, kIdWidth);
    out.u32le(hUser);
    out.u32le(0);
    out.u32le(connectKind);
    out.u32le(clientState);
    out.f64le(logonTime);
    out.fixedText(location, kLocationWidth);
    out.fixedText(firstName, kNameWidth);
    out.fixedText(lastName, kNameWidth);
    out.fixedText(group, kGroupWidth);
}

AcpUserContext AcpUserContext::Read(kvn::ByteReader& in)
{
    AcpUserContext user;
    user.userId = in.fixedText(kIdWidth);
    user.hUser = in.u32le();
    in.skip(4);
    user.connectKind = in.u32le();
    user.clientState = in.u32le();
    user.logonTime = in.f64le();
    user.location = in.fixedText(kLocationWidth);
    user.firstName = in.fixedText(kNameWidth);
    user.lastName = in.fixedText(kNameWidth);
    user.group = in.fixedText(kGroupWidth);
    return user;
}

// --- user list -----------------------------------------------------------

CAcpUserList* CAcpUserList::Create(uint32_t hAcp, uint32_t nUsers, CAcpQueueSet* set, int32_t refCount)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserList::Create");
    // Computed in 64 bits, since the product with a large nUsers would wrap in 32 and slip under
    // the limit.
    const uint64_t length = kUserListEntriesAt + uint64_t{AcpUserContext::kSize} * nUsers;
    if (length > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "User list too long for a message. Users: %u", nUsers);
        return nullptr;
    }
    auto* msg = static_cast<CAcpUserList*>(
        CreateByMessageId(ACP_MESSAGE_USERLIST, static_cast<uint32_t>(length), hAcp, 0, set, refCount));
    if (msg)
        std::ranges::fill(msg->Body(), uint8_t{0});
    return msg;
}

bool CAcpUserList::AddUserContext(const AcpUserContext& user)
{
    const size_t at = kUserListEntriesAt + size_t{lparam} * AcpUserContext::kSize;
    // The capacity follows from cbLength, which Create sized for whole entries: once lparam
    // reaches it the list is full.
    if (lparam >= (cbLength - kUserListEntriesAt) / AcpUserContext::kSize)
        return false;
    kvn::ByteWriter out;
    user.Write(out);
    if (!SetBytes(at, out.data()))
        return false;
    // Counted only after the bytes are in place, so a failed write leaves no entry that readers
    // would see.
    ++lparam;
    return true;
}

bool CAcpUserList::GetUserContext(uint32_t i, AcpUserContext& user) const
{
    // Only the entries up to i have to fit, so a list whose count claims too much still gives
    // those it really holds. The sum with 1ull keeps i = 0xFFFFFFFF from wrapping to 0.
    if (i >= lparam || !AcpLengthsFit(*this, kFixedPart, {uint64_t{i + 1ull} * AcpUserContext::kSize}, true))
        return false;
    kvn::ByteReader in = BodyReader(kUserListEntriesAt + size_t{i} * AcpUserContext::kSize);
    user = AcpUserContext::Read(in);
    return in.ok();
}

// Two older layouts exist: three entries take 28 + 3 x 212 = 664 bytes for versions 13 and 14, and
// 28 + 3 x 96 = 316 for version 12 and below. Newer peers get the image unchanged.
bool CAcpUserList::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    if (peerVersion > 14 || image.size() < kUserListEntriesAt)
        return true;
    const size_t entrySize = peerVersion >= 13 ? kV14EntrySize : kV12EntrySize;
    // The number of slots comes from the size of the image, not from the count in the header, so
    // unfilled slots are converted too and the loop cannot read past the end.
    const size_t n = (image.size() - kUserListEntriesAt) / AcpUserContext::kSize;
    std::vector<uint8_t> out(kUserListEntriesAt + n * entrySize, 0);
    std::copy_n(image.begin(), kUserListEntriesAt, out.begin());
    for (size_t i = 0; i < n; ++i) {
        const auto from = image.begin() + static_cast<std::ptrdiff_t>(kUserListEntriesAt + i * AcpUserContext::kSize);
        const auto to = out.begin() + static_cast<std::ptrdiff_t>(kUserListEntriesAt + i * entrySize);
        if (entrySize == kV12EntrySize) {
            // The logon time lies within these bytes and keeps its 8-byte form: only versions 13
            // and 14 get it in seconds.
            std::copy_n(from, 88, to);  // 88 to 95 stay zero
            continue;
        }
        std::copy_n(from, 48, to);
        // The time shrinks from the 8 bytes at 48 to 4, so all that follows moves from 56 down to
        // 52.
        kvn::ByteReader time(std::span(&*from + 48, 8));
        kvn::ByteWriter seconds;
        seconds.u32le(AcpDateToUnixSeconds(time.f64le()));
        std::copy(seconds.data().begin(), seconds.data().end(), to + 48);
        std::copy(from + 56, from + AcpUserContext::kSize, to + 52);
    }
    image = std::move(out);
    // The copied header still holds the old length.
    AcpPatchImageLength(image);
    return true;
}

// --- user status ---------------------------------------------------------

CAcpUserStatus* CAcpUserStatus::Create(uint32_t hAcp, uint32_t hUser, uint32_t updateCode, uint32_t clientState,
                                       std::string_view location, CAcpQueueSet* set, int32_t refCount)
{
    auto* msg = static_cast<CAcpUserStatus*>(
        CreateByMessageId(ACP_MESSAGE_USRSTATUSUPDATE, kFixedPart, hAcp, 0, set, refCount));
    if (!msg)
        return nullptr;
    msg->SetU32(24, hUser);
    msg->SetU32(28, clientState);
    msg->SetFixedText(32, location, kLocationWidth);
    msg->SetU32(64, updateCode);
    return msg;
}

bool CAcpUserStatus::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    if (peerVersion > 12 || image.size() < 64)
        return true;
    // Cutting to 64 first removes the update code, and growing to 72 then adds eight zero bytes. A
    // single resize to 72 would keep the old bytes at 64.
    image.resize(64);
    image.resize(72, 0);
    AcpPatchImageLength(image);
    return true;
}

// --- user operations -----------------------------------------------------

CAcpBuf* CAcpUserOperation::Build(uint32_t msgid, uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                                  std::span<const uint32_t> targets, std::string_view text, double time,
                                  uint32_t hMessage, CAcpQueueSet* set, int32_t refCount)
{
    const uint64_t length = kFixedPart + 4ull * targets.size() + text.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    OperationWords{op, hRequestingUser, static_cast<uint32_t>(targets.size()), time, hMessage}.Write(w);
    for (uint32_t h : targets)
        w.u32le(h);
    w.bytes(text);
    CAcpBuf* msg = CreateByMessageId(msgid, static_cast<uint32_t>(length), hAcp, static_cast<uint32_t>(text.size()),
                                     set, refCount);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

// Returns the number of handles written, or -1 when the caller's span is too small or the count
// claims more than the message holds. In both failures the span is left untouched.
int CAcpUserOperation::GetTargetUsers(std::span<uint32_t> handles) const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperation::GetTargetUsers");
    const uint32_t n = GetCountTargetUsers();
    if (n > handles.size()) {
        KVN_LOG(LOG_ERROR, "Number of target users too large to be returned: %u", n);
        return -1;
    }
    if (!AcpLengthsFit(*this, kFixedPart, {4ull * n}, true))
        return -1;
    kvn::ByteReader in = BodyReader(kOperationHandlesAt);
    for (uint32_t i = 0; i < n; ++i)
        handles[i] = in.u32le();
    return static_cast<int>(n);
}

std::vector<uint32_t> CAcpUserOperation::GetTargetUserVector() const
{
    const uint32_t n = GetCountTargetUsers();
    // Checked before the allocation, so a false count cannot ask for up to 4 x 0xFFFFFFFF bytes.
    // It also means the call below cannot fail, and its result may be ignored.
    if (!AcpLengthsFit(*this, kFixedPart, {4ull * n}, true))
        return {};
    std::vector<uint32_t> handles(n);
    GetTargetUsers(handles);
    return handles;
}

std::string CAcpUserOperation::GetSendMessageText() const
{
    // The text has no offset of its own in the message: it starts where the counted handles end,
    // so both lengths must fit together. An empty text and a misfit both give kNoText.
    const uint64_t handles = 4ull * GetCountTargetUsers();
    if (lparam == 0 || !AcpLengthsFit(*this, kFixedPart, {handles, lparam}, true))
        return kNoText;
    return AcpTextAt(*this, kOperationHandlesAt + handles, lparam);
}

CAcpUserOperationRequest* CAcpUserOperationRequest::Create(uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                                                           std::span<const uint32_t> targets, std::string_view text,
                                                           double time, uint32_t hMessage, CAcpQueueSet* set,
                                                           int32_t refCount)
{
    LogOperation("CAcpUserOperationRequest::Create", op, hRequestingUser, targets.size(), hMessage, text);
    return static_cast<CAcpUserOperationRequest*>(Build(ACP_REQUEST_USEROPERATION, hAcp, op, hRequestingUser,
                                                        targets, text, time, hMessage, set, refCount));
}

// Bounded by the room of the buffer, not by cbLength, which stays as it is. Call
// SetSendMessageText afterwards, even with an empty text, to set the length. Calling this later
// with more targets overwrites the text: one handle puts it at 60, while three handles fill 56 to
// 67.
bool CAcpUserOperationRequest::SetTargetUsers(std::span<const uint32_t> handles)
{
    if (kOperationHandlesAt + 4 * handles.size() > kHeaderSize + BodyRoom())
        return false;
    for (size_t i = 0; i < handles.size(); ++i)
        SetU32(kOperationHandlesAt + 4 * i, handles[i]);
    SetU32(32, static_cast<uint32_t>(handles.size()));
    return true;
}

bool CAcpUserOperationRequest::SetSendMessageText(std::string_view text)
{
    // Uses the count stored by SetTargetUsers: with two handles the text goes to 64, and "hi"
    // makes cbLength 66.
    const size_t at = kOperationHandlesAt + 4 * size_t{GetCountTargetUsers()};
    if (at + text.size() > kHeaderSize + BodyRoom() || at + text.size() > AcpHeader::kMaxLength)
        return false;
    SetBytes(at, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    lparam = static_cast<uint32_t>(text.size());
    cbLength = static_cast<uint32_t>(at + text.size());
    return true;
}

// Turns the id texts of version 13 into handles. There, words 28 and 32 are the lengths of the
// requester's id and of the target id list, and both stand before the text. Ids of 5 and 11 bytes
// with a 2-byte text make 56 + 18 = 74 bytes, which become 56 + 8 + 2 = 66 with two handles. The
// image is replaced only at the very end, so a false return leaves it as received.
bool CAcpUserOperationRequest::UpgradeFromVersion13(std::vector<uint8_t>& image, std::string_view ownLocation,
                                                    std::string_view ownType)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationRequest::UpgradeFromVersion13");
    kvn::ByteReader in(image);
    AcpHeader hdr = AcpHeader::Read(in);
    OperationWords words = OperationWords::Read(in);
    const std::string requester = in.text(words.word28);
    const std::string targets = in.text(words.word32);
    if (!in.ok()) {
        KVN_LOG(LOG_ERROR, "User operation request from ACP version 13 has bad lengths. cbLength: %zu",
                image.size());
        return false;
    }
    // The text is what remains, cut to lparam if longer. If it is shorter, the new header gets the
    // actual size.
    std::string text = in.text(in.remaining());
    if (text.size() > hdr.lparam)
        text.resize(hdr.lparam);

    uint32_t hRequester = 0;
    // Location and type, where given, pick one logon of the id. The search by id alone is the
    // fallback, and handle 0 counts as not found.
    if (!ownLocation.empty() || !ownType.empty())
        hRequester = CAcp::FindUserHandleGivenIDLocationType(requester, ownLocation, ownType, 0);
    if (!hRequester)
        hRequester = CAcp::FindUserHandleGivenID(requester, 0);
    if (!hRequester) {
        KVN_LOG(LOG_ERROR, "Requesting user not found");
        return false;
    }
    const int count = CAcp::GetCountUserIDList(targets);
    if (count == 0) {
        KVN_LOG(LOG_ERROR, "Target user list empty");
        return false;
    }
    std::vector<uint32_t> handles(static_cast<size_t>(count));
    // The vector is sized by the ids in the list, then cut to the number of handles that
    // BuildUserHandleList returns.
    handles.resize(static_cast<size_t>(CAcp::BuildUserHandleList(targets, handles, 0)));

    const uint64_t length = kFixedPart + 4ull * handles.size() + text.size();
    if (length > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Upgraded user operation request too long. cbLength: %llu",
                static_cast<unsigned long long>(length));
        return false;
    }
    KVN_LOG(LOG_TRACE, "Upgrading from ACP version %d to ACP version %u", 13, CAcp::kAcpVersion);
    kvn::ByteWriter out;
    hdr.cbLength = static_cast<uint32_t>(length);
    hdr.lparam = static_cast<uint32_t>(text.size());
    hdr.Write(out);
    // The two words change from lengths to a handle and a count, while operation, time and message
    // handle carry over.
    words.word28 = hRequester;
    words.word32 = static_cast<uint32_t>(handles.size());
    words.Write(out);
    for (uint32_t h : handles)
        out.u32le(h);
    out.bytes(text);
    image = out.take();
    return true;
}

bool CAcpUserOperationRequest::UpgradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    // Only version 13 sends the id form. No location or type is known here, so the requester is
    // looked up by id alone.
    if (peerVersion != 13)
        return true;
    return UpgradeFromVersion13(image, {}, {});
}

CAcpUserOperationResponse* CAcpUserOperationResponse::Create(uint32_t hAcp, uint32_t op, uint32_t hRequestingUser,
                                                             std::span<const uint32_t> targets,
                                                             std::string_view text, double time, uint32_t hMessage,
                                                             CAcpQueueSet* set, int32_t refCount)
{
    LogOperation("CAcpUserOperationResponse::Create", op, hRequestingUser, targets.size(), hMessage, text);
    return static_cast<CAcpUserOperationResponse*>(Build(ACP_RESPONSE_USEROPERATION, hAcp, op, hRequestingUser,
                                                         targets, text, time, hMessage, set, refCount));
}

std::string CAcpUserOperationResponse::GetTargetUserIDList(uint32_t hServer) const
{
    // Handles that do not fit the message arrive here as an empty vector.
    return CAcp::BuildUserIDList(GetTargetUserVector(), hServer);
}

std::string CAcpUserOperationResponse::GetTimeOfResponse() const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationResponse::GetTimeOfResponse");
    const double time = GetRequestTime();
    // Zero stands for a time that was never set and gives an empty string instead of a formatted
    // date.
    if (time == 0) {
        KVN_LOG(LOG_ERROR, "User operation request time not set.");
        return {};
    }
    return AcpFormatDate(time);
}

// The reverse of UpgradeFromVersion13: handles become id texts for version 13. Newer peers get the
// image unchanged, and for peers below 13 the result is false.
bool CAcpUserOperationResponse::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationResponse::DowngradeImage");
    if (peerVersion > 13)
        return true;
    if (peerVersion < 13)
        return false;

    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    OperationWords words = OperationWords::Read(in);
    const uint32_t hRequester = words.word28;
    // Dividing the remaining bytes avoids the overflow of word32 x 4 and bounds the vector before
    // it is allocated.
    if (!in.ok() || words.word32 > in.remaining() / 4)
        return false;
    std::vector<uint32_t> handles(words.word32);
    for (auto& h : handles)
        h = in.u32le();
    const std::string text = in.text(std::min<size_t>(hdr.lparam, in.remaining()));

    const std::string requester = CAcp::FindUserIDGivenHandle(hRequester, 0);
    if (requester.empty()) {
        KVN_LOG(LOG_ERROR, "UserID not found for user handle: %u", hRequester);
        return true;
    }
    const std::string targets = CAcp::BuildUserIDList(handles, 0);
    kvn::ByteWriter out;
    AcpHeader{hdr.msgid, static_cast<uint32_t>(kFixedPart + requester.size() + targets.size() + text.size()),
              hdr.hAcp, static_cast<uint32_t>(text.size())}
        .Write(out);
    // Both words become byte lengths again, the form in which version 13 finds where the ids end
    // and the text begins.
    words.word28 = static_cast<uint32_t>(requester.size());
    words.word32 = static_cast<uint32_t>(targets.size());
    words.Write(out);
    out.bytes(requester);
    out.bytes(targets);
    out.bytes(text);
    image = out.take();
    return true;
}
