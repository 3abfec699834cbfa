// The client's conversions for servers of older ACP versions: messages
// received from them are rewritten in place in the reader's receive area
// into the current layout, and the user operation request is rebuilt in the
// version-13 layout for a server of version 13. Every count and length a
// server sends is checked against the received message before anything is
// read or moved; a message that fails a check is dropped and logged.
#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_upgrade.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Offsets count from the start of the message, header included, and the length stored at kLengthAt
// counts the header too.
constexpr size_t kLengthAt = 8;
constexpr size_t kLParamAt = 16;
constexpr size_t kElementAt = 20;
constexpr size_t kUserEntriesAt = 28;
// The upgrade of a user list carries over only the first 88 bytes of a 96-byte entry. A 212-byte
// entry is 48 bytes, a 4-byte time and another 160 bytes.
constexpr size_t kV12UserEntry = 96;
constexpr size_t kV14UserEntry = 212;
constexpr size_t kOperationTextsAt = 56;

// The message's length when it lies inside the area and holds its header.
bool MessageLength(std::span<const uint8_t> area, uint32_t& length)
{
    // Set even when the check fails, so that the caller can log the length the server claimed. An
    // area too short for the field reads as 0 and fails as well.
    length = AcpAreaU32(area, kLengthAt);
    return length >= AcpHeader::kSize && length <= area.size();
}

// The largest length an upgraded message may take in this area.
uint64_t Room(std::span<const uint8_t> area, uint32_t maxLength)
{
    // Compared in 64 bits, like the sums callers hold against it, so a large count from the server
    // cannot wrap round to a small length.
    return std::min<uint64_t>({area.size(), maxLength, AcpHeader::kMaxLength});
}

// The cast does not check anything: a grown length has to be compared with Room before it gets
// here.
void SetLength(std::span<uint8_t> area, uint64_t length)
{
    AcpSetAreaU32(area, kLengthAt, static_cast<uint32_t>(length));
    AcpSetAreaU32(area, kElementAt, 0); // the copy into a pool element sets it
}

// Returns the result as well as logging, so a failed check is a single return statement in each
// upgrade.
AcpUpgrade Drop(CTrace& trace, const char* what, uint32_t length)
{
    KVN_LOG(LOG_ERROR, "%s message from server dropped: its counts or lengths do not fit. cbLength: %u", what,
            length);
    return AcpUpgrade::Dropped;
}

void LogUpgrading(CTrace& trace, uint32_t serverVersion)
{
    KVN_LOG(LOG_TRACE, "Upgrading from ACP version %d to ACP version %d", serverVersion, CAcp::GetAcpVersion());
}

// Makes a copy, which stays valid while the area is overwritten. The range is not checked here;
// the caller must have compared it with the message's length.
std::string Text(std::span<const uint8_t> area, size_t offset, size_t n)
{
    return std::string(reinterpret_cast<const char*>(area.data()) + offset, n);
}

} // namespace

// Reads a little-endian word byte by byte, so the offset needs no alignment and the host's byte
// order does not matter: 10 02 00 00 gives 0x210, or 528. A word that does not lie wholly inside
// the area reads as 0, which the caller cannot tell from a stored 0.
uint32_t AcpAreaU32(std::span<const uint8_t> area, size_t offset)
{
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end.
    if (offset > area.size() || area.size() - offset < 4)
        return 0;
    const uint8_t* b = area.data() + offset;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The counterpart of AcpAreaU32, lowest byte first. A word that would cross the end of the area is
// not written at all, and the caller is not told.
void AcpSetAreaU32(std::span<uint8_t> area, size_t offset, uint32_t v)
{
    if (offset > area.size() || area.size() - offset < 4)
        return;
    uint8_t* b = area.data() + offset;
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool CAcp::IsSupportedServer(uint32_t serverVersion, uint32_t accepted)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcp::IsSupportedServer");
    KVN_LOG(LOG_TRACE, "Input server version: %d Current client version: %d", serverVersion, GetAcpVersion());
    // Version 8 passes whatever the server answered; for other versions only the value 1 counts as
    // acceptance.
    if (accepted == 1 || serverVersion == 8) {
        KVN_LOG(LOG_TRACE, "Server ACP version %d supports client ACP version %d", serverVersion, GetAcpVersion());
        return true;
    }
    KVN_LOG(LOG_TRACE, "Server ACP version %d does not support client ACP version %d", serverVersion,
            GetAcpVersion());
    return false;
}

// ---- Logon response ---------------------------------------------------------

AcpUpgrade CAcpLoginResponse::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpLoginResponse::UpgradeMessage");
    if (serverVersion > 13 || CAcp::GetAcpVersion() < 14)
        return AcpUpgrade::Unchanged;
    LogUpgrading(trace, serverVersion);
    uint32_t length = 0;
    if (!MessageLength(area, length))
        return Drop(trace, "Logon response", length);
    // This word is the byte length of the number that starts at offset 32. With length 40 and
    // number 8 the check is 32 + 8 <= 40; bytes 32 to 39 then move to 36 to 43 and the length
    // becomes 44.
    const uint64_t number = AcpAreaU32(area, kLParamAt);
    // Testing length < 32 first also keeps length - 32 in the move below from wrapping. The last
    // test makes sure that the area can hold the 4 added bytes.
    if (length < 32 || 32 + number > length || length + 4ull > Room(area, maxLength))
        return Drop(trace, "Logon response", length);
    // The user handle of the current layout goes in front of the number.
    std::memmove(area.data() + 36, area.data() + 32, length - 32);
    AcpSetAreaU32(area, 32, 0);
    SetLength(area, length + 4ull);
    return AcpUpgrade::Converted;
}

// ---- Session context and session list ----------------------------------------

AcpUpgrade CAcpSessionContext::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionContext::UpgradeMessage");
    LogUpgrading(trace, serverVersion);
    uint32_t length = 0;
    // The old layout is recognised by its length of 48, not by the server's version, which is only
    // logged. Any other length is left as it is and reported as Unchanged rather than Dropped.
    if (!MessageLength(area, length) || length != 48 || area.size() < kFixedPart)
        return AcpUpgrade::Unchanged;
    // The word at 44 has to be copied to 48 before it is cleared, or its value would be lost.
    AcpSetAreaU32(area, 48, AcpAreaU32(area, 44));
    AcpSetAreaU32(area, 44, 0);
    SetLength(area, kFixedPart);
    return AcpUpgrade::Converted;
}

AcpUpgrade CAcpSessionList::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionList::UpgradeMessage");
    if (serverVersion >= 15)
        return AcpUpgrade::Unchanged;
    // Not yet checked against the message; until the loop below has walked the entries, the count
    // is only good for the log.
    const uint32_t count = AcpAreaU32(area, kLParamAt);
    KVN_LOG(LOG_STATE, "Processing a CAcpSessionList message with %d session(s)", count);
    uint32_t length = 0;
    if (!MessageLength(area, length) || length < kFixedPart)
        return Drop(trace, "Session list", length);
    // Every entry, a handle and a name ended inside the message.
    size_t at = kFixedPart;
    // A huge count cannot keep this loop running, since each entry uses up at least 5 bytes: a
    // 4-byte handle and the name's ending zero.
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes length, because the zero that ends a name is searched for only inside
        // the message; the subtraction therefore cannot wrap.
        if (length - at < 5)
            return Drop(trace, "Session list", length);
        const uint8_t* name = area.data() + at + 4;
        const auto* end = static_cast<const uint8_t*>(std::memchr(name, 0, length - at - 4));
        if (!end)
            return Drop(trace, "Session list", length);
        at = static_cast<size_t>(end - area.data()) + 1;
    }
    // Each entry gains one 4-byte type word. A handle with the name "ab" takes 4 + 3 = 7 bytes
    // before and 11 after.
    const uint64_t grown = length + 4ull * count;
    if (grown > Room(area, maxLength))
        return Drop(trace, "Session list", length);
    // Rewritten from a copy: each entry moves by the type words before it.
    const std::vector<uint8_t> old(area.begin() + kFixedPart, area.begin() + length);
    size_t from = 0;
    size_t to = kFixedPart;
    for (uint32_t i = 0; i < count; ++i) {
        // strlen stops inside the copy because the first loop found an ending zero for each
        // counted name. The 1 added takes that zero along.
        const size_t nameLength = std::strlen(reinterpret_cast<const char*>(old.data() + from + 4)) + 1;
        std::memcpy(area.data() + to, old.data() + from, 4);
        // The old layout has no type, so the new word is 0.
        AcpSetAreaU32(area, to + 4, 0);
        std::memcpy(area.data() + to + 8, old.data() + from + 4, nameLength);
        from += 4 + nameLength;
        to += 8 + nameLength;
    }
    // Bytes behind the last entry are kept and follow the rewritten entries, which is why grown
    // starts from the whole old length.
    std::copy(old.begin() + static_cast<std::ptrdiff_t>(from), old.end(), area.begin() + static_cast<std::ptrdiff_t>(to));
    SetLength(area, grown);
    return AcpUpgrade::Converted;
}

// ---- Users --------------------------------------------------------------------

AcpUpgrade CAcpUserList::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion, uint32_t maxLength)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserList::UpgradeMessage");
    const uint32_t count = AcpAreaU32(area, kLParamAt);
    KVN_LOG(LOG_STATE, "Processing a CAcpUserList message with %d user(s)", count);
    if (serverVersion >= 15)
        return AcpUpgrade::Unchanged;
    uint32_t length = 0;
    if (!MessageLength(area, length))
        return Drop(trace, "User list", length);
    // Versions up to 12 send 96-byte entries, 13 and 14 send 212-byte ones; later versions have
    // returned above.
    const size_t oldEntry = serverVersion <= 12 ? kV12UserEntry : kV14UserEntry;
    // Computed from the count alone, so bytes behind the last entry are not carried over, unlike
    // in the session list. Three version-12 entries need 28 + 3 * 96 = 316 bytes in the received
    // message.
    const uint64_t grown = kUserEntriesAt + uint64_t{AcpUserContext::kSize} * count;
    if (length < kUserEntriesAt || kUserEntriesAt + uint64_t{oldEntry} * count > length ||
        grown > Room(area, maxLength))
        return Drop(trace, "User list", length);
    // From the last entry back: an entry only moves up, over entries that
    // have been rewritten already.
    for (uint32_t n = count; n-- > 0;) {
        const uint8_t* from = area.data() + kUserEntriesAt + size_t{n} * oldEntry;
        // Built outside the area because an entry's old and new places can overlap. Starting from
        // zeros also gives fields the old entry lacks the value 0.
        std::array<uint8_t, AcpUserContext::kSize> entry{};
        if (oldEntry == kV12UserEntry) {
            std::memcpy(entry.data(), from, 88);
            // A 0 in this word is replaced by 3 for the 96-byte entries only; other values pass
            // through.
            if (AcpAreaU32(entry, 44) == 0)
                AcpSetAreaU32(entry, 44, 3);
        } else {
            std::memcpy(entry.data(), from, 48);
            // The 4-byte time at 48 becomes a two-word date at 48 and 52, so what followed it at
            // 52 now starts at 56. The old entry is used up exactly: 48 + 4 + 160 = 212.
            const uint32_t seconds = AcpAreaU32(std::span(from, oldEntry), 48);
            // 0 stays "not set".
            const double date = seconds == 0 ? 0.0 : AcpDateFromTime(static_cast<std::time_t>(seconds));
            uint32_t low = 0;
            uint32_t high = 0;
            AcpDateToWords(date, low, high);
            AcpSetAreaU32(entry, 48, low);
            AcpSetAreaU32(entry, 52, high);
            std::memcpy(entry.data() + 56, from + 52, 160);
        }
        std::memcpy(area.data() + kUserEntriesAt + size_t{n} * AcpUserContext::kSize, entry.data(), entry.size());
    }
    SetLength(area, grown);
    return AcpUpgrade::Converted;
}

AcpUpgrade CAcpUserStatus::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserStatus::UpgradeMessage");
    if (serverVersion >= 13)
        return AcpUpgrade::Unchanged;
    uint32_t length = 0;
    if (!MessageLength(area, length) || length < kFixedPart)
        return Drop(trace, "User status", length);
    // Only the value 9 at offset 28 needs a change. The message keeps its size, so SetLength is
    // not called and the element word is cleared separately below.
    if (AcpAreaU32(area, 28) == 9)
        AcpSetAreaU32(area, 64, 2);
    AcpSetAreaU32(area, kElementAt, 0);
    return AcpUpgrade::Converted;
}

// ---- User operations ----------------------------------------------------------------

AcpUpgrade CAcpUserOperationResponse::UpgradeMessage(std::span<uint8_t> area, uint32_t serverVersion,
                                                     uint32_t hServer, uint32_t hRequestingUser, uint32_t maxLength)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationResponse::UpgradeMessage");
    if (serverVersion != 13 || CAcp::GetAcpVersion() <= 13)
        return AcpUpgrade::Unchanged;
    LogUpgrading(trace, serverVersion);
    uint32_t length = 0;
    if (!MessageLength(area, length) || length < kFixedPart)
        return Drop(trace, "User operation response", length);
    // In the version-13 layout the words at 28 and 32 are the byte lengths of the requester's ID
    // and of the target ID list. Below they are overwritten with the requester's handle and the
    // number of target handles.
    const uint64_t requesterLength = AcpAreaU32(area, 28);
    const uint64_t listLength = AcpAreaU32(area, 32);
    const uint64_t textLength = AcpAreaU32(area, kLParamAt);
    // The three lengths are held in 64 bits, so their sum cannot wrap and pass the test by
    // accident.
    if (kOperationTextsAt + requesterLength + listLength + textLength > length)
        return Drop(trace, "User operation response", length);
    // All three texts are copied out before the first write, since the handles and the moved
    // message text land on top of them.
    const std::string requester = Text(area, kOperationTextsAt, requesterLength);
    const std::string list = Text(area, kOperationTextsAt + requesterLength, listLength);
    const std::string text = Text(area, kOperationTextsAt + requesterLength + listLength, textLength);

    // A handle given by the caller wins; the ID from the message is looked up only when that
    // handle is 0.
    const uint32_t hRequester = hRequestingUser ? hRequestingUser : CAcp::FindUserHandleGivenID(requester, hServer);
    if (hRequester == 0) {
        KVN_LOG(LOG_ERROR, "Requesting user not found");
        return AcpUpgrade::Dropped;
    }
    AcpSetAreaU32(area, 28, hRequester);
    const int count = CAcp::GetCountUserIDList(list);
    if (count <= 0) {
        KVN_LOG(LOG_ERROR, "Target user list empty");
        return AcpUpgrade::Dropped;
    }
    std::vector<uint32_t> handles(static_cast<size_t>(count));
    // Cut to the number the call returns, so the count stored at 32, the loop and the new length
    // all agree.
    handles.resize(static_cast<size_t>(CAcp::BuildUserHandleList(list, handles, hServer)));
    // The result may be shorter than the original: IDs of 5 and 12 bytes with a 10-byte text make
    // 56 + 27 = 83, while two handles and the same text make 56 + 8 + 10 = 74.
    const uint64_t grown = kOperationTextsAt + 4ull * handles.size() + text.size();
    if (grown > Room(area, maxLength))
        return Drop(trace, "User operation response", length);

    KVN_LOG(LOG_STATE, "Setting m_nTargetUsers: %d", static_cast<int>(handles.size()));
    AcpSetAreaU32(area, 32, static_cast<uint32_t>(handles.size()));
    size_t at = kOperationTextsAt;
    for (size_t i = 0; i < handles.size(); ++i, at += 4) {
        KVN_LOG(LOG_STATE, "Handle of Target User %d: %d", static_cast<int>(i), handles[i]);
        AcpSetAreaU32(area, at, handles[i]);
    }
    // The length only: a message's text is its sender's.
    KVN_LOG(LOG_STATE, "SendMessageText length: %zu", text.size());
    // at now stands just behind the last handle, where the current layout expects the text.
    std::memcpy(area.data() + at, text.data(), text.size());
    AcpSetAreaU32(area, kLParamAt, static_cast<uint32_t>(text.size()));
    SetLength(area, grown);
    return AcpUpgrade::Converted;
}

// The IDs are escaped for the log only; the list returned is the unescaped one.
std::string CAcpUserOperationRequest::GetTargetUserIDList(uint32_t hServer) const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationRequest::GetTargetUserIDList");
    KVN_LOG(LOG_STATE, "Building target user ID list for server: %d", hServer);
    const std::string list = CAcp::BuildUserIDList(GetTargetUserVector(), hServer);
    KVN_LOG(LOG_STATE, "Target user ID list: %s", kvn::EscapeForLog(list).c_str());
    return list;
}

// Builds a version-13 copy in area and leaves this request unchanged. nullptr means either that no
// downgrade applies or that it failed, and only the log tells which. The area must be aligned for
// a CAcpBuf and must not overlap this request, whose fields are still read after the area has been
// cleared. The copy is usable only as long as the area's storage is left alone.
CAcpBuf* CAcpUserOperationRequest::DowngradeMessage(std::span<uint8_t> area, uint32_t serverVersion,
                                                    uint32_t hServer) const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpUserOperationRequest::DowngradeMessage");
    if (CAcp::GetAcpVersion() <= 13 || serverVersion != 13)
        return nullptr;
    KVN_LOG(LOG_TRACE, "Downgrading from ACP version %d to ACP version %d", CAcp::GetAcpVersion(), serverVersion);
    const uint64_t handlesLength = 4ull * GetCountTargetUsers();
    // Has to come before the text is taken, because the handle count and lparam decide where the
    // text starts and ends.
    if (!AcpLengthsFit(*this, kFixedPart, {handlesLength, lparam}, true))
        return nullptr;
    const std::string text = AcpTextAt(*this, kOperationTextsAt + handlesLength, lparam);
    KVN_LOG(LOG_STATE, "Downgrading message %d Requesting user: %d SendMessage length: %zu", GetMessageHandle(),
            GetRequestingUser(), text.size());
    const std::string requester = CAcp::FindUserIDGivenHandle(GetRequestingUser(), hServer);
    if (requester.empty()) {
        KVN_LOG(LOG_ERROR, "UserID not found for user handle: %d", GetRequestingUser());
        return nullptr;
    }
    KVN_LOG(LOG_STATE, "RequestingUserID: %s", kvn::EscapeForLog(requester).c_str());
    const std::string targets = CAcp::BuildUserIDList(GetTargetUserVector(), hServer);
    const uint64_t length = kOperationTextsAt + requester.size() + targets.size() + text.size();
    // Two limits apply: the protocol's largest length, and the area, which must hold the object's
    // room plus the bytes that follow the header.
    if (length > AcpHeader::kMaxLength || kAcpElemObjectRoom + (length - kHeaderSize) > area.size()) {
        KVN_LOG(LOG_ERROR, "Downgraded user operation request too long. cbLength: %llu",
                static_cast<unsigned long long>(length));
        return nullptr;
    }
    // The copy lives in the area, zero-filled first; nobody releases it.
    std::fill(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(kAcpElemObjectRoom + length - kHeaderSize),
              uint8_t{0});
    auto* copy = ::new (area.data())
        CAcpBuf(msgid, static_cast<uint32_t>(length), hAcp, static_cast<uint32_t>(text.size()), nullptr, 1);
    copy->SetU32(24, GetOperation());
    copy->SetU32(28, static_cast<uint32_t>(requester.size()));
    copy->SetU32(32, static_cast<uint32_t>(targets.size()));
    // These words have the same offset in both layouts. The words at 28 and 32 do not: they change
    // from handle and count to text lengths.
    for (size_t at : {40u, 44u, 48u})
        copy->SetU32(at, GetU32(at));
    // The texts are joined without separators; the lengths at 28 and 32 and lparam mark the
    // borders. With lengths 3, 7 and 5 the targets start at 59, the text at 66, and the message is
    // 71 bytes long.
    std::string texts = requester + targets + text;
    copy->SetBytes(kOperationTextsAt, std::span(reinterpret_cast<const uint8_t*>(texts.data()), texts.size()));
    return copy;
}
