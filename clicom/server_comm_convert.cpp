// The link's conversions for servers of older ACP versions: every message
// received passes UpgradeMessageFromServer (from-server thread), every
// message sent passes one of the two downgrades (to-server thread), so that
// nothing above the link sees an old layout. Which message is converted for
// which server is decided here; the rewrites are the message classes' own
// (acp/acp_old_server.cpp).
#include "clicom/server_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "acp/acp_upgrade.h"
#include "client/client_messages.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr size_t kScriptHeadGrowth = 20;
constexpr size_t kScriptOldHead = 44;

// The largest message the receive path can copy into a pool element: an
// upgrade that would grow past it is dropped, never cut.
constexpr uint32_t LargestPoolElement()
{
    // Taken from the first column of the pool table, so that a change to the pools moves the
    // upgrade limit with it.
    int32_t largest = 0;
    for (const auto& pool : CServerCommHandler::kFromServerPools)
        largest = std::max(largest, pool[0]);
    return static_cast<uint32_t>(largest);
}

// Script status of servers below 10: the head grows from 44 to 64 bytes,
// the start and stop times (48 and 56) zero, which means not set.
AcpUpgrade UpgradeScriptStatusHead(std::span<uint8_t> area, uint32_t maxLength)
{
    const uint32_t length = AcpAreaU32(area, 8);
    // The lower bound keeps the subtraction of the old head below from wrapping; the upper one
    // keeps the bytes to be moved inside the area.
    if (length < kScriptOldHead || length > area.size())
        return AcpUpgrade::Dropped;
    const uint64_t grown = uint64_t{length} + kScriptHeadGrowth;
    if (grown > std::min<uint64_t>(area.size(), maxLength))
        return AcpUpgrade::Dropped;
    // The tail must move before the gap is cleared, because the gap lies where the tail began.
    // With a length of 100, 56 bytes move from 44 to 64, bytes 44 to 63 become zero and the new
    // length is 120. The two ranges can overlap, hence memmove.
    std::memmove(area.data() + kScriptOldHead + kScriptHeadGrowth, area.data() + kScriptOldHead,
                 length - kScriptOldHead);
    std::memset(area.data() + kScriptOldHead, 0, kScriptHeadGrowth);
    AcpSetAreaU32(area, 8, static_cast<uint32_t>(grown));
    // Offset 20 is the header's element word, which Deliver also clears after inflating.
    AcpSetAreaU32(area, 20, 0);
    return AcpUpgrade::Converted;
}

// The Ctrl and Alt keys of servers of version 8 and below: one offset per
// block of the key table.
uint32_t MapKeyForVersion8(uint32_t code)
{
    // The blocks become 0x41 to 0x64, 0x30 to 0x39 and 0x41 to 0x5A. The first and third overlap,
    // so the mapping cannot be undone: 0xE262 and 0xE294 both give 0x41. Codes outside the blocks,
    // such as 0xE286 to 0xE289 between the first two, come back unchanged, which is how the caller
    // sees that nothing was mapped.
    if (code >= 0xE262 && code <= 0xE285)
        return code - 0xE221;
    if (code >= 0xE28A && code <= 0xE293)
        return code - 0xE25A;
    if (code >= 0xE294 && code <= 0xE2AD)
        return code - 0xE253;
    return code;
}

} // namespace

// Chooses a conversion by message id and lets it rewrite the message in place, in the area's spare
// room if it grows. False means the message could not be converted and must not be delivered; true
// covers both converted and untouched messages.
bool CServerCommHandler::UpgradeMessageFromServer(std::span<uint8_t> area)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::UpgradeMessageFromServer");
    // The header words are read by offset: the message id at 4, the length at 8, wParam at 12 and
    // lParam at 16.
    const uint32_t msgid = AcpAreaU32(area, 4);
    const uint32_t lParam = AcpAreaU32(area, 16);
    KVN_LOG(LOG_STATE, "At entry. msgid: %d cbLength: %d lparam: %d", msgid, AcpAreaU32(area, 8), lParam);
    // Known once the connect response has been read; until then only the
    // connect-ready message, which carries the server's version, is looked at.
    const uint32_t version = m_nServerAcpVersion.load();
    // A version of 0 means not yet known. The cases below that depend on the version then leave
    // the message as it is.
    const bool known = version != 0;
    const uint32_t room = LargestPoolElement();
    AcpUpgrade result = AcpUpgrade::Unchanged;
    const char* name = nullptr;
    switch (msgid) {
    case ACP_MESSAGE_CONNECTREADY:
        // For this message lParam is the server's version, so the test works before
        // m_nServerAcpVersion is set. From 12 on nothing is changed.
        if (lParam >= 12)
            break;
        if (m_nLinkKind == KV_CLIENT_TYPE_MODEM || m_nLinkKind == KV_CLIENT_TYPE_SERIAL) {
            // The flag goes into the upper 16 bits of wParam, and the OR keeps whatever the server
            // had set there.
            AcpSetAreaU32(area, 12, AcpAreaU32(area, 12) | uint32_t{ACP_CONNECT_SERVER_COMPRESSES} << 16);
            KVN_LOG(LOG_STATE, "Upgraded ACP_MESSAGE_CONNECTREADY to propose SVRTOCLI compression");
            result = AcpUpgrade::Converted;
        } else if (m_nLinkKind != KV_CLIENT_TYPE_TCPIP && m_nLinkKind != KV_CLIENT_TYPE_LOCAL) {
            // TCP/IP and local links take the older server's message unchanged; a link of any
            // remaining kind refuses it.
            result = AcpUpgrade::Dropped;
        }
        break;
    case ACP_RESPONSE_LOGINCLIENT:
        name = "ACP_RESPONSE_LOGINCLIENT";
        if (known && version < 14)
            result = CAcpLoginResponse::UpgradeMessage(area, version, room);
        break;
    case ACP_RESPONSE_SELECTSESSION:
        name = "ACP_RESPONSE_SELECTSESSION";
        // The length decides here, not the version: a context that already has the size of the
        // current fixed part needs no rewrite.
        if (known && AcpAreaU32(area, 8) != CAcpSessionContext::kFixedPart)
            result = CAcpSessionContext::UpgradeMessage(area, version);
        break;
    case ACP_RESPONSE_USEROPERATION:
        name = "ACP_RESPONSE_USEROPERATION";
        if (known && version < 14)
            result = CAcpUserOperationResponse::UpgradeMessage(area, version, static_cast<uint32_t>(m_nHandlerId), 0,
                                                               room);
        break;
    case ACP_MESSAGE_SCRSTATUSUPDATE:
        name = "ACP_MESSAGE_SCRSTATUSUPDATE";
        if (known && version < 10)
            result = UpgradeScriptStatusHead(area, room);
        break;
    case ACP_MESSAGE_USRSTATUSUPDATE:
        name = "ACP_MESSAGE_USRSTATUSUPDATE";
        // No version limit is tested here or for the two lists below; the message class is given
        // the version and decides whether to convert.
        if (known)
            result = CAcpUserStatus::UpgradeMessage(area, version);
        break;
    case ACP_MESSAGE_SESSIONLIST:
        name = "ACP_MESSAGE_SESSIONLIST";
        if (known)
            result = CAcpSessionList::UpgradeMessage(area, version, room);
        break;
    case ACP_MESSAGE_USERLIST:
        name = "ACP_MESSAGE_USERLIST";
        if (known)
            result = CAcpUserList::UpgradeMessage(area, version, room);
        break;
    default:
        break;
    }
    // The connect-ready case leaves the name null because it has written its own trace line.
    if (result == AcpUpgrade::Converted && name)
        KVN_LOG(LOG_STATE, "%s upgraded from server version %d to client version %d", name, version,
                CAcp::GetAcpVersion());
    KVN_LOG(LOG_STATE, "At exit.  msgid: %d cbLength: %d lparam: %d", msgid, AcpAreaU32(area, 8),
            AcpAreaU32(area, 16));
    if (result == AcpUpgrade::Dropped) {
        KVN_LOG(LOG_ERROR, "Message %d not upgradable", msgid);
        return false;
    }
    if (result == AcpUpgrade::Unchanged)
        KVN_LOG(LOG_STATE, "Message %d does not require upgrading", msgid);
    return true;
}

// The result tells the caller what to send: the same pointer when nothing had to change, another
// message when it was rewritten, or null when nothing may go to this server. A null message also
// gives null.
CAcpBuf* CServerCommHandler::DowngradeExtendedMessageToServer(CAcpBuf* message, std::span<uint8_t> area)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::DowngradeExtendedMessageToServer");
    if (!message)
        return nullptr;
    KVN_LOG(LOG_STATE, "At entry. msgid: %d cbLength: %d lparam: %d", message->msgid, message->cbLength,
            message->lparam);
    const uint32_t version = m_nServerAcpVersion.load();
    if (message->msgid != ACP_REQUEST_USEROPERATION)
        return message;
    // An unknown version is treated like a current one and the request goes out as it is.
    if (version == 0 || version >= 14) {
        KVN_LOG(LOG_STATE, "At exit. msgid: %d cbLength: %d lparam: %d", message->msgid, message->cbLength,
                message->lparam);
        KVN_LOG(LOG_STATE, "Message 0x%x does not require downgrading", message->msgid);
        return message;
    }
    const auto* request = static_cast<const CAcpUserOperationRequest*>(message);
    const std::string server = GetServerName();
    CAcpBuf* toSend = nullptr;
    // Up to version 12 no user operation is converted, so toSend stays null. Disconnect and
    // send-message requests also give the operator a message of their own; other operations leave
    // only the error line at the end. As 14 and above have already returned, version 13 alone
    // reaches the rewrite.
    if (version <= 12) {
        const uint32_t op = request->GetOperation();
        if (op == KV_USER_DISCONNECT) {
            const std::string ids = request->GetTargetUserIDList(static_cast<uint32_t>(m_nHandlerId));
            KVN_LOG(LOG_ERROR, "Userid %s not disconnected.  Server %s does not support User Disconnect operations.",
                    ids.c_str(), server.c_str());
            LogClientMessageEx(this, 6218, message->hAcp, ids.c_str());
        } else if (op == KV_USER_SENDMESSAGE) {
            KVN_LOG(LOG_ERROR, "Message not sent. Server %s does not support Send Message operations.",
                    server.c_str());
            LogClientMessageEx(this, 6219, message->hAcp, server.c_str());
        }
    } else {
        toSend = request->DowngradeMessage(area, version, static_cast<uint32_t>(m_nHandlerId));
        if (toSend)
            KVN_LOG(LOG_TRACE, "ACP_REQUEST_USEROPERATION downgraded from client version %d to server version %d",
                    CAcp::GetAcpVersion(), version);
    }
    // The exit trace needs a message to describe even when nothing will be sent, so it falls back
    // to the original.
    const CAcpBuf* shown = toSend ? toSend : message;
    KVN_LOG(LOG_STATE, "At exit. msgid: %d cbLength: %d lparam: %d", shown->msgid, shown->cbLength, shown->lparam);
    if (!toSend)
        KVN_LOG(LOG_ERROR, "Message 0x%x not downgradable for this server: %s", message->msgid, server.c_str());
    return toSend;
}

// Works on the caller's own values, as these messages have no buffer. True means send them as they
// now stand, false means send nothing. Only lParam is ever changed.
bool CServerCommHandler::DowngradeImmediateMessageToServer(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::DowngradeImmediateMessageToServer");
    // Tested first so that the key's text is not built when this trace level is off.
    if (trace.Enabled(LOG_STATE)) {
        // A keystroke's value may be a typed character of a password.
        if (messageId == ACP_INPUT_KEYSTROKE)
            KVN_LOG(LOG_STATE, "msgid: %d wparam: 0x%x lparam: %s", messageId, static_cast<uint32_t>(wParam),
                    kvn::emul::KeyForLog(static_cast<uint32_t>(lParam)).c_str());
        else
            KVN_LOG(LOG_STATE, "msgid: %d wparam: 0x%x lparam: 0x%x", messageId, static_cast<uint32_t>(wParam),
                    static_cast<uint32_t>(lParam));
    }
    const uint32_t version = m_nServerAcpVersion.load();
    const bool known = version != 0;
    switch (messageId) {
    case ACP_INPUT_KEYSTROKE:
        if (known && version <= 8) {
            // Only the low 16 bits hold the key code; the bits above them must survive the
            // mapping.
            const uint32_t key = static_cast<uint32_t>(lParam) & 0xFFFF;
            const uint32_t mapped = MapKeyForVersion8(key);
            if (mapped != key) {
                KVN_LOG(LOG_STATE, "Keystroke mapped from %s to %s", kvn::emul::KeyForLog(key).c_str(),
                        kvn::emul::KeyForLog(mapped).c_str());
                // For example, an lParam of 0x1E294 becomes 0x10041: the low half is replaced and
                // the rest kept.
                lParam = (lParam & ~uintptr_t{0xFFFF}) | mapped;
                KVN_LOG(LOG_TRACE, "Message %d successfully downgraded", messageId);
                return true;
            }
        }
        break;
    case ACP_REQUEST_LOGTRACELEVEL:
        // With an unknown version the query is sent. A server known to be below 15 never sees it,
        // so the answer the main window expects is posted locally before the send is refused.
        if (known && version < 15) {
            const std::string server = GetServerName();
            KVN_LOG(LOG_ERROR, "Message not sent. Server %s does not support the ACP_REQUEST_LOGTRACELEVEL message.",
                    server.c_str());
            // The local answer carries the query's hAcp: the main window
            // knows which server it concerns.
            ::PostAcpMessage(KVCLIDEST_APP, ACP_RESPONSE_LOGTRACELEVEL, wParam, 7);
            return false;
        }
        break;
    case ACP_MESSAGE_UPDATESRVRLOGLVL:
        // Unlike the query above, this message is dropped without a local answer; only the error
        // line records it.
        if (known && version < 15) {
            const std::string server = GetServerName();
            KVN_LOG(LOG_ERROR,
                    "Message not sent. Server %s does not support dynamic changing of server logging levels.",
                    server.c_str());
            return false;
        }
        break;
    default:
        break;
    }
    // Keystrokes that needed no mapping also end here and are sent unchanged.
    KVN_LOG(LOG_TRACE, "Message %d does not require downgrading", messageId);
    return true;
}
