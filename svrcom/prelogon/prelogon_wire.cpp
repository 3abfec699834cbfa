/*
 * Turns received bytes into checked ACP headers and outgoing messages into byte images, for a
 * connection with no logon yet. A received header is checked on its own; a whole connect request
 * can then be upgraded in place. Outgoing messages take one of two paths, header only or header
 * with body. No state is kept between calls, and failure comes back as an empty result or false
 * for the caller to act on.
 */
#include "svrcom/prelogon/prelogon_wire.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_status.h"
#include "basui/comm_handler.h"
#include "basui/kvn_os.h"
#include "log/trace.h"
#include "platform/bytes.h"

std::optional<AcpHeader> CPreLogonWire::CheckHeader(std::span<const uint8_t> header)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonWire::CheckHeader");
    kvn::ByteReader in(header);
    const AcpHeader hdr = AcpHeader::Read(in);
    // A span too short for a header ends here without an error line. The dump below reads b[0] to
    // b[15], so it relies on a header of at least 16 bytes.
    if (!in.ok())
        return std::nullopt;
    KVN_LOG(LOG_TRACE, "msgid: %d cbLength: %d", static_cast<int>(hdr.msgid), static_cast<int>(hdr.cbLength));
    // Both bounds are inclusive: a length of exactly kHeaderSize is a message without a body.
    // Length and id are judged separately, so a header wrong in both gets both lines.
    const bool lengthOk = hdr.cbLength >= CAcpBuf::kHeaderSize && hdr.cbLength <= AcpHeader::kMaxLength;
    const bool idOk = hdr.msgid >= AcpHeader::kFirstId && hdr.msgid <= AcpHeader::kLastId;
    if (!lengthOk)
        KVN_LOG(LOG_ERROR, "Invalid ACP message length: %d", static_cast<int>(hdr.cbLength));
    if (!idOk)
        KVN_LOG(LOG_ERROR, "Invalid ACP message ID: %d", static_cast<int>(hdr.msgid));
    if (lengthOk && idOk)
        return hdr;
    const uint8_t* b = header.data();
    // Only the line is written here; the caller learns of the bad header from the empty result.
    KVN_LOG(LOG_ERROR, "Bad header detected. Initiating CommHandler shutdown");
    KVN_LOG(LOG_ERROR, "Bad ACP header. Bytes 0-7:  %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", b[0], b[1],
            b[2], b[3], b[4], b[5], b[6], b[7]);
    KVN_LOG(LOG_ERROR, "Bad ACP header. Bytes 8-15: %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", b[8], b[9],
            b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::nullopt;
}

bool CPreLogonWire::UpgradeFromClient(std::vector<uint8_t>& image, int clientType, uint32_t version)
{
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    if (!in.ok())
        return false;
    if (hdr.msgid != ACP_REQUEST_CONNECTCLIENT_V1 && hdr.msgid != ACP_REQUEST_CONNECTCLIENT)
        return true;
    // Every client type but KV_CLIENT_TYPE_LOCAL counts as TcpIp.
    const AcpLinkKind link = clientType == KV_CLIENT_TYPE_LOCAL ? AcpLinkKind::Local : AcpLinkKind::TcpIp;
    // A V1 request counts as known only once the client has a version: V1 with version 0 gives
    // false, while ACP_REQUEST_CONNECTCLIENT gives true even with version 0.
    const bool known = hdr.msgid == ACP_REQUEST_CONNECTCLIENT || version != 0;
    return CAcpConnectRequest::UpgradeOnLink(
        image, link, known, AcpLocale{CKvnOs::GetOemCodePage(), CKvnOs::GetAnsiCodePage(), CKvnOs::GetLocaleId()});
}

std::optional<std::vector<uint8_t>> CPreLogonWire::FrameImmediate(uint32_t messageId, uint32_t hAcp,
                                                                  uint32_t lParam, uint32_t version)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonWire::FrameImmediate");
    if (!CAcpLogMessageEx::IsSentToClient(messageId, lParam, version)) {
        KVN_LOG(LOG_ERROR, "Message %d downgrading can not be done", static_cast<int>(messageId));
        return std::nullopt;
    }
    kvn::ByteWriter out;
    // There is no body, so the length field is the header size alone and lParam carries the
    // message's one value.
    AcpHeader{messageId, CAcpBuf::kHeaderSize, hAcp, lParam}.Write(out);
    KVN_LOG(LOG_TRACE, "Sending immediate message to client. hAcp: %x msgid: %d", hAcp, static_cast<int>(messageId));
    return out.data();
}

std::optional<std::vector<uint8_t>> CPreLogonWire::FrameExtended(const CAcpBuf& message, uint32_t version,
                                                                 bool compress)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonWire::FrameExtended");
    // Unlike in CheckHeader, a length equal to kHeaderSize is refused: a message without a body
    // goes through FrameImmediate.
    if (message.cbLength <= CAcpBuf::kHeaderSize || message.cbLength > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Invalid message length. Message not sent. msgid: %d cbAcpBuf: %d",
                static_cast<int>(message.msgid), static_cast<int>(message.cbLength));
        return std::nullopt;
    }
    std::vector<uint8_t> image;
    if (!message.BuildWireImage(image, version, compress)) {
        KVN_LOG(LOG_TRACE, "Non-downgradable message. Cannot send to client. msgid: %d cbAcpBuf: %d",
                static_cast<int>(message.msgid), static_cast<int>(message.cbLength));
        return std::nullopt;
    }
    KVN_LOG(LOG_TRACE, "Send of message to client. msgid: %d cbSend: %d", static_cast<int>(message.msgid),
            static_cast<int>(image.size()));
    return image;
}
