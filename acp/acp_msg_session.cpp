/*
 * Builds and reads the messages about host sessions: the answer to a session selection, the
 * session list, session status and telnet operations. A session list is filled in steps: Create
 * reserves room for a number of entries, AddSession appends behind cbLength and counts in lparam,
 * and GetSession walks the entries again. The DowngradeImage methods work on a finished byte image
 * instead of the message and rewrite it in place for an older client, so each has to correct the
 * length in the header.
 */
#include "acp/acp_msg_session.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <algorithm>

namespace {

constexpr uint32_t kWideScreenCells = 3696;
// Emulation types that clients before version 15 do not know.
constexpr uint32_t kEmulType3151 = 9;
constexpr uint32_t kEmulTypeTn3270e = 10;

// One session list entry found inside [at, end) of a list body.
struct ListEntry {
    uint32_t hSession = 0;
    uint32_t type = 0;
    std::span<const uint8_t> name;  // without its zero byte
    size_t size = 0;                // handle, type, name and zero byte
};

// Reads the entry at body offset `at`; false when it does not end inside the body.
bool ReadListEntry(std::span<const uint8_t> body, size_t at, ListEntry& entry)
{
    // The smallest entry is 9 bytes: two words and the zero of an empty name. Testing the offset
    // first keeps the subtraction from wrapping.
    if (at > body.size() || body.size() - at < 9)
        return false;
    kvn::ByteReader in(body.subspan(at, 8));
    entry.hSession = in.u32le();
    entry.type = in.u32le();
    const auto rest = body.subspan(at + 8);
    const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
    // A name without its zero byte would run out of the body, so the entry is refused.
    if (zero == rest.end())
        return false;
    entry.name = rest.first(static_cast<size_t>(zero - rest.begin()));
    entry.size = 8 + entry.name.size() + 1;
    return true;
}

} // namespace

CAcpSessionContext::CAcpSessionContext(uint32_t id, uint32_t length, uint32_t handle, uint32_t param,
                                       CAcpQueueSet* set, int32_t refCount)
    : CAcpBuf(id, length, handle, param, set, refCount)
{
    // Gives the keypad word a value from the start; Create overwrites it only for an available
    // session.
    SetU32(48, GLASS_SERIAL_KEYPAD);
}

CAcpSessionContext* CAcpSessionContext::Create(uint32_t hAcp, bool available, uint32_t cells, uint32_t keypad,
                                               CAcpQueueSet* set)
{
    CAcpBuf* msg = CreateByMessageId(ACP_RESPONSE_SELECTSESSION, kFixedPart, hAcp, 0, set, 1);
    // A failed creation and an unavailable session leave here together: null passes through the
    // cast unchanged, and an unavailable session's message goes out without the 1 at 24 or a
    // screen size.
    if (!msg || !available)
        return static_cast<CAcpSessionContext*>(msg);
    // 3696 cells are 28 rows of 132. Any other count is taken as 80 columns wide, so 1920 gives 24
    // rows and 3440 gives 43; a remainder is dropped by the division.
    const uint32_t cols = cells == kWideScreenCells ? 132 : 80;
    msg->SetU32(24, 1);
    msg->SetU32(36, cells / cols);
    msg->SetU32(40, cols);
    msg->SetU32(48, keypad);
    return static_cast<CAcpSessionContext*>(msg);
}

bool CAcpSessionContext::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionContext::DowngradeImage");
    if (peerVersion > 15 || image.size() < kFixedPart)
        return true;
    KVN_LOG(LOG_INFO, "Downgrading from ACP version %d to ACP version %d", static_cast<int>(CAcp::GetAcpVersion()),
            static_cast<int>(peerVersion));
    // The keypad has to be read before the resize cuts it off. It then replaces the word at 44,
    // which is the last one in the older 48-byte form.
    const uint32_t keypad = AcpImageU32(image, 48);
    image.resize(48);
    AcpSetImageU32(image, 44, keypad);
    AcpPatchImageLength(image);
    return true;
}

CAcpSessionList* CAcpSessionList::Create(uint32_t hAcp, uint32_t sessions, CAcpQueueSet* set)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionList::Create");
    // Multiplied in 64 bits, so a huge session count reaches the limit check instead of wrapping
    // to a small size.
    const uint64_t room = kFixedPart + uint64_t{sessions} * kEntryRoom;
    if (room > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Session list of %u sessions exceeds the message limit", sessions);
        return nullptr;
    }
    CAcpBuf* msg = CreateByMessageId(ACP_MESSAGE_SESSIONLIST, static_cast<uint32_t>(room), hAcp, 0, set, 1);
    if (!msg)
        return nullptr;
    msg->SetBytes(kFixedPart, std::vector<uint8_t>(room - kFixedPart, 0));
    // The message was created with room for every entry; setting the length back to the fixed part
    // makes the list empty while the storage stays for AddSession.
    msg->cbLength = kFixedPart;
    return static_cast<CAcpSessionList*>(msg);
}

bool CAcpSessionList::AddSession(uint32_t hSession, std::string_view name, uint32_t type)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionList::AddSession");
    // The name is cut at its first zero byte or at kMaxName, whichever comes first. A zero left
    // inside would end the entry early, and a reader would take the rest of the name for the next
    // entry.
    name = name.substr(0, std::min(name.find('\0'), kMaxName));
    const size_t size = 8 + name.size() + 1;
    // The first two tests keep the last subtraction from wrapping. A name of five characters needs
    // 8 + 5 + 1 = 14 bytes.
    if (cbLength < kFixedPart || cbLength > kHeaderSize + BodyRoom() || kHeaderSize + BodyRoom() - cbLength < size) {
        KVN_LOG(LOG_ERROR, "No room for session %u in the session list", hSession);
        return false;
    }
    kvn::ByteWriter w;
    w.u32le(hSession);
    w.u32le(type);
    w.bytes(name);
    w.u8(0);
    // The entry is written at the old end before cbLength grows. The length and the count in
    // lparam must change together, because GetSession uses both as its bounds.
    SetBytes(cbLength, w.data());
    cbLength += static_cast<uint32_t>(size);
    ++lparam;
    return true;
}

// Entries vary in length, so the walk starts at the first one on each call and passes all those
// before index. The output arguments are set only on success.
bool CAcpSessionList::GetSession(uint32_t index, uint32_t& hSession, std::string& name, uint32_t& type) const
{
    if (index >= lparam || cbLength < kFixedPart)
        return false;
    const auto body = Body();
    ListEntry entry;
    // Offsets here count from the body, so the header size is taken off.
    size_t at = kFixedPart - kHeaderSize;
    for (uint32_t i = 0; i <= index; ++i) {
        if (!ReadListEntry(body, at, entry))
            return false;
        at += entry.size;
    }
    hSession = entry.hSession;
    type = entry.type;
    name.assign(entry.name.begin(), entry.name.end());
    return true;
}

bool CAcpSessionList::DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpSessionList::DowngradeImage");
    // Version 15 is only logged; its list goes out unchanged, although the session context is
    // downgraded for that version.
    if (peerVersion == 15)
        KVN_LOG(LOG_ERROR, "Client Acp version 15 logon");
    if (peerVersion > 14 || image.size() < kFixedPart)
        return true;
    const uint32_t count = AcpImageU32(image, 16);
    KVN_LOG(LOG_INFO, "Processing a CAcpSessionList message with %d session(s)", static_cast<int>(count));
    const std::span<const uint8_t> body = std::span<const uint8_t>(image).subspan(kHeaderSize);
    std::vector<uint8_t> out(image.begin(), image.begin() + kFixedPart);
    kvn::ByteWriter entries;
    uint32_t kept = 0;
    size_t at = kFixedPart - kHeaderSize;
    ListEntry entry;
    // The walk ends at the stored count or at the first incomplete entry. The loop's step also
    // runs after a continue, so a skipped entry still moves the offset on.
    for (uint32_t i = 0; i < count && ReadListEntry(body, at, entry); ++i, at += entry.size) {
        if (entry.type == kEmulType3151 || entry.type == kEmulTypeTn3270e) {
            KVN_LOG(LOG_INFO, "Ignoring 3151/TN3270 session found in session list.");
            continue;
        }
        // The older entry has no type word: with a five-character name it takes 4 + 5 + 1 = 10
        // bytes instead of 14.
        entries.u32le(entry.hSession);
        entries.bytes(entry.name);
        entries.u8(0);
        ++kept;
    }
    out.insert(out.end(), entries.data().begin(), entries.data().end());
    // The count must match the entries that were kept, not the original count.
    AcpSetImageU32(out, 16, kept);
    AcpPatchImageLength(out);
    // body and entry point into the old image, so it is replaced only after the last read from it.
    image = std::move(out);
    return true;
}

CAcpSessionStatus::CAcpSessionStatus(uint32_t id, uint32_t length, uint32_t handle, uint32_t param,
                                     CAcpQueueSet* set, int32_t refCount)
    : CAcpBuf(id, length, handle, param, set, refCount)
{
    // The starting status, which Create overwrites with its own argument.
    SetU32(28, kStarted);
}

CAcpSessionStatus* CAcpSessionStatus::Create(uint32_t hAcp, uint32_t hSession, std::string_view name,
                                             uint32_t status, CAcpQueueSet* set, int32_t refCount)
{
    const uint64_t length = uint64_t{kFixedPart} + name.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(hSession);
    w.u32le(status);
    w.bytes(name);
    // The name is stored without a closing zero; lparam alone tells where it ends.
    CAcpBuf* msg = CreateByMessageId(ACP_MESSAGE_SESSTATUSUPDATE, static_cast<uint32_t>(length), hAcp,
                                     static_cast<uint32_t>(name.size()), set, refCount);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpSessionStatus*>(msg);
}

bool CAcpSessionStatus::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam}, true);
}

std::string CAcpSessionStatus::GetName() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    return AcpTextAt(*this, kFixedPart, lparam);
}

CAcpTelnetOperation* CAcpTelnetOperation::Create(uint32_t hAcp, uint32_t operation, std::string_view hostName,
                                                 std::string_view luName, uint32_t port, uint32_t firstValue,
                                                 uint32_t secondValue, uint32_t emulationType, uint8_t flag,
                                                 CAcpQueueSet* set, int32_t refCount)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpTelnetOperation::Create");
    // The 2 extra bytes are for the comma and a closing zero: HOST and LU01 take 4 + 4 + 2 = 10.
    // lparam gets this size of the whole area, not the length of the text in it.
    const uint64_t area = uint64_t{hostName.size()} + luName.size() + 2;
    if (kFixedPart + area > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(operation);
    w.u32le(port);
    w.u32le(firstValue);
    w.u32le(secondValue);
    w.u32le(emulationType);
    w.u8(flag);
    // Three zeros behind the one-byte flag bring the next word to 48, a multiple of 4.
    w.zeros(3);
    w.u32le(0);
    w.u32le(static_cast<uint32_t>(refCount));
    std::string names(hostName);
    // The comma is written only with an LU name. The getters split at the first comma, so hostName
    // must not contain one.
    if (!luName.empty())
        names.append(",").append(luName);
    w.fixedText(names, area);
    if (!hostName.empty())
        KVN_LOG(LOG_TRACE, "Host/LU Names:%s", names.c_str());
    CAcpBuf* msg = CreateByMessageId(ACP_MESSAGE_TELNETOPERATION, static_cast<uint32_t>(kFixedPart + area), hAcp,
                                     static_cast<uint32_t>(area), set, refCount);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpTelnetOperation*>(msg);
}

bool CAcpTelnetOperation::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam}, true);
}

std::string CAcpTelnetOperation::NameArea() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam}, false))
        return {};
    const auto area = GetBytes(kFixedPart, lparam);
    // lparam counts the closing zeros too, so the text ends at the first zero, or at the end of
    // the area if there is none.
    return std::string(area.begin(), std::find(area.begin(), area.end(), uint8_t{0}));
}

std::string CAcpTelnetOperation::GetHostName() const
{
    const std::string names = NameArea();
    // Without a comma find returns npos and the whole text is the host name.
    return names.substr(0, names.find(','));
}

std::string CAcpTelnetOperation::GetLUName() const
{
    const std::string names = NameArea();
    const size_t comma = names.find(',');
    // Only the first comma separates, so HOST,LU1,LU2 gives LU1,LU2.
    return comma == std::string::npos ? std::string() : names.substr(comma + 1);
}
