// Which message is converted for which client version. Upgrades run on the
// input side of a connection's wire, in place on the received image;
// downgrades on its output side, into a work area. The field rewrites
// themselves belong to the message classes (acp/).
#include "svrcom/acp_wire.h"

#include "basui/comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"
#include "basui/kvn_os.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "server/server_messages.h"
#include "svrcom/client_user.h"

#include <algorithm>
#include <cstring>

namespace {

// A connection type not named here counts as a web link, so a new type has to be added above if it
// is to be converted differently.
AcpLinkKind LinkOf(int connectionType)
{
    switch (connectionType) {
    case KV_CLIENT_TYPE_MODEM:
        return AcpLinkKind::Modem;
    case KV_CLIENT_TYPE_SERIAL:
        return AcpLinkKind::Serial;
    case KV_CLIENT_TYPE_TCPIP:
        return AcpLinkKind::TcpIp;
    case KV_CLIENT_TYPE_LOCAL:
        return AcpLinkKind::Local;
    case KV_CLIENT_TYPE_TELNET:
        return AcpLinkKind::Telnet;
    default:
        return AcpLinkKind::Web;
    }
}

// The parameter of a received message as a log line may show it: a typed
// key never shows its value.
std::string ParamForLog(uint32_t msgid, uint32_t lparam)
{
    if (msgid == ACP_INPUT_KEYSTROKE)
        return kvn::emul::KeyForLog(lparam);
    // A scan code gives away the key just as its character does, so only a fixed word is logged.
    if (msgid == ACP_INPUT_SCANCODE)
        return "scan";
    return std::to_string(lparam);
}

// Writes the value with its low byte first, as the wire has it: 0x0000E264 becomes 64 E2 00 00.
// The caller must see to it that four bytes exist at the offset; nothing is checked here.
void SetImageU32(std::vector<uint8_t>& image, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        image[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Returns false when the message must be dropped. On true the image is ready for routing and may
// have another id and length than before. The location is passed as a function because only a
// version 13 user operation needs it.
bool CAcpWire::Upgrade(std::vector<uint8_t>& image, int connectionType, const std::function<std::string()>& location)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::Upgrade");
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    if (!in.ok())
        return false;
    KVN_LOG(LOG_TRACE, "At entry. msgid: %d cbLength: %d lparam: %s", static_cast<int>(hdr.msgid),
            static_cast<int>(hdr.cbLength), ParamForLog(hdr.msgid, hdr.lparam).c_str());
    // Read once, so that one message is judged by one version. It is 0 until a version has been
    // set, and 0 counts as old in the comparison with 8 below, so keys sent that early are mapped
    // as well.
    const int version = m_version.load();
    bool ok = true;
    switch (hdr.msgid) {
    case ACP_INPUT_KEYSTROKE:
        if (version <= 8) {
            uint32_t key = hdr.lparam;
            CAcp::MapAsciiKeyToAcp(key);
            // The image is written only when the mapping changed the key; other keys pass byte for
            // byte.
            if (key != hdr.lparam) {
                KVN_LOG(LOG_TRACE, "Keystroke mapped from %s to %s", kvn::emul::KeyForLog(hdr.lparam).c_str(),
                        kvn::emul::KeyForLog(key).c_str());
                SetImageU32(image, 16, key); // lparam
            }
        }
        break;
    case ACP_REQUEST_CONNECTCLIENT_V1: {
        // The exchange stands first so that it runs even when the version is already known; the
        // other way round, the short circuit would leave the connect request unmarked. The first
        // old request on a fresh connection gives false and is upgraded, a second gives true and
        // is refused. The version itself is not set here.
        const bool known = m_connectSeen.exchange(true) || version != 0;
        ok = CAcpConnectRequest::UpgradeOnLink(
            image, LinkOf(connectionType), known,
            AcpLocale{CKvnOs::GetOemCodePage(), CKvnOs::GetAnsiCodePage(), CKvnOs::GetLocaleId()});
        break;
    }
    case ACP_REQUEST_CONNECTCLIENT:
        // The first connect request decides the version and compression of
        // the connection; compression never switches mid-stream.
        if (m_connectSeen.exchange(true)) {
            KVN_LOG(LOG_ERROR, "Connect request repeated on this connection. Message dropped.");
            ok = false;
            break;
        }
        // Stored before the conversion is tried, so the version stays set, and the request counts
        // as seen, even if the conversion then refuses the message.
        m_version.store(static_cast<int>(hdr.lparam));
        ok = CAcpConnectRequest::UpgradeOnLink(
            image, LinkOf(connectionType), true,
            AcpLocale{CKvnOs::GetOemCodePage(), CKvnOs::GetAnsiCodePage(), CKvnOs::GetLocaleId()});
        break;
    case ACP_REQUEST_USEROPERATION:
        // Clients of this one version send user ids as text where handles are expected now.
        // Requests of other versions go on unchanged.
        if (version == 13) {
            std::string type;
            ConvertClientType(connectionType, type);
            ok = CAcpUserOperationRequest::UpgradeFromVersion13(image, location(), type);
            if (!ok)
                KVN_LOG(LOG_ERROR, "User operation request of a version 13 client not convertible. Message dropped.");
        }
        break;
    default:
        KVN_LOG(LOG_TRACE, "Message 0x%x does not require upgrading", hdr.msgid);
        break;
    }
    if (!ok)
        return false;
    // The header is read again because a conversion may have replaced it: an old connect request
    // comes in with 24 bytes and leaves with 44.
    kvn::ByteReader out(image);
    const AcpHeader now = AcpHeader::Read(out);
    KVN_LOG(LOG_TRACE, "At exit.  msgid: %d cbLength: %d lparam: %s", static_cast<int>(now.msgid),
            static_cast<int>(now.cbLength), ParamForLog(now.msgid, now.lparam).c_str());
    return true;
}

// Decides only whether the message may go out; the three references are left as they came. A
// refusal depends on id, lParam and version together: a log notice with number 32701 is held back
// from version 11 but sent to version 12.
bool CAcpWire::DowngradeImmediate(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::DowngradeImmediate");
    KVN_LOG(LOG_TRACE, "At entry. msgid: %d wparam: 0x%x lparam: 0x%x", static_cast<int>(messageId),
            static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
    const int version = m_version.load();
    if (!CAcpLogMessageEx::IsSentToClient(messageId, static_cast<uint32_t>(lParam), static_cast<uint32_t>(version))) {
        KVN_LOG(LOG_ERROR, "Message %d downgrading can not be done", static_cast<int>(messageId));
        return false;
    }
    KVN_LOG(LOG_TRACE, "Message %d does not require downgrading", static_cast<int>(messageId));
    KVN_LOG(LOG_TRACE, "At exit.  msgid: %d wparam: 0x%x lparam: 0x%x", static_cast<int>(messageId),
            static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
    return true;
}

// The cast is unchecked, so the caller must have made sure that the message is a user operation
// response. Returns false when the handle of the requesting user no longer leads to a user id,
// since there is then nobody to tell.
bool CAcpWire::NotifyRefusedUserOperation(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::NotifyRefusedUserOperation");
    const auto& response = static_cast<const CAcpUserOperationResponse&>(message);
    const std::string targets = response.GetTargetUserIDList();
    KVN_LOG(LOG_TRACE, "Recipient %s does not support Send Message operations.", targets.c_str());
    const std::string requester = CAcp::FindUserIDGivenHandle(response.GetRequestingUser(), 0);
    if (requester.empty())
        return false;
    return ::LogClientMessageEx(requester.c_str(), CAcpUserOperationResponse::kNotSupportedMessage, KV_HACP_NOSESSION,
                                targets.c_str(), 0);
}

// On true the area holds the complete wire image, converted or copied; the message itself stays
// untouched, so it can serve clients of other versions. On false the area must not be sent.
bool CAcpWire::DowngradeExtended(const CAcpBuf& message, std::vector<uint8_t>& area)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CAcpWire::DowngradeExtended");
    const int version = m_version.load();
    KVN_LOG(LOG_TRACE, "At entry. msgid: %d cbLength: %d lparam: %d", static_cast<int>(message.msgid),
            static_cast<int>(message.cbLength), static_cast<int>(message.lparam));
    // Comes before the general conversion because these clients have no form of this message at
    // all. The result of the notice is ignored: the message is refused whether or not the
    // requester could be told.
    if (message.msgid == ACP_RESPONSE_USEROPERATION && version <= 12) {
        NotifyRefusedUserOperation(message);
        KVN_LOG(LOG_ERROR, "Message %d not downgradable", static_cast<int>(message.msgid));
        return false;
    }
    const AcpMessageClass* cls = message.GetClassInfo();
    // Conversion needs both a class with a downgrade function and a client older than the server's
    // own version. Everything else is copied as it is.
    const bool hooked = cls && cls->downgrade && version < static_cast<int>(CAcp::kAcpVersion);
    const auto body = message.Body();
    if (hooked) {
        if (!message.BuildWireImage(area, static_cast<uint32_t>(version), false)) {
            KVN_LOG(LOG_ERROR, "Message %d not downgradable", static_cast<int>(message.msgid));
            return false;
        }
    } else {
        // The header is written field by field, since the message keeps it as members and the wire
        // wants little-endian words. The body must fit into cbLength less the header size, as the
        // area is made no larger than that.
        area.resize(message.cbLength);
        kvn::ByteWriter header;
        AcpHeader{message.msgid, message.cbLength, message.hAcp, message.lparam}.Write(header);
        std::memcpy(area.data(), header.data().data(), CAcpBuf::kHeaderSize);
        std::copy(body.begin(), body.end(), area.begin() + CAcpBuf::kHeaderSize);
    }
    kvn::ByteReader in(area);
    const AcpHeader now = AcpHeader::Read(in);
    // Serves the log only. The lengths are compared first, and that order matters: if they differ,
    // the comparison of bodies is skipped, which could otherwise read past the end of a shortened
    // area.
    const bool changed = hooked && (now.cbLength != message.cbLength ||
                                    !std::equal(body.begin(), body.end(), area.begin() + CAcpBuf::kHeaderSize));
    if (changed)
        KVN_LOG(LOG_TRACE, "Message downgraded. msgid: %d cbAcpBuf: %d hSession: %d lparam: %d",
                static_cast<int>(now.msgid), static_cast<int>(now.cbLength), static_cast<int>(now.hAcp & 0xFFFF),
                static_cast<int>(now.lparam));
    else
        KVN_LOG(LOG_TRACE, "Message %d does not require downgrading", static_cast<int>(message.msgid));
    KVN_LOG(LOG_TRACE, "At exit.  msgid: %d cbLength: %d lparam: %d", static_cast<int>(now.msgid),
            static_cast<int>(now.cbLength), static_cast<int>(now.lparam));
    return true;
}
