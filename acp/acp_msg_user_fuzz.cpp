// Feeds bytes from outside to the readers and version conversions of the
// user, script and log messages: the first byte picks the message and the
// peer version, the rest is the body behind a header that passes the checks.
#include "acp/acp.h"
#include "acp/acp_messages.h"

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The first input byte modulo the ten entries indexes this table, so adding or reordering ids
// changes which message an existing input selects.
constexpr uint32_t kIds[] = {
    ACP_MESSAGE_USERLIST,       ACP_MESSAGE_USRSTATUSUPDATE,   ACP_REQUEST_USEROPERATION,
    ACP_RESPONSE_USEROPERATION, ACP_MESSAGE_KVNMSG,            ACP_MESSAGE_LOGNOTIFYEX,
    ACP_MESSAGE_LOGNOTIFYCLIENTEX, ACP_MESSAGE_SVRSTATUSUPDATE, ACP_REQUEST_STARTSCRIPT,
    ACP_MESSAGE_SCRSTATUSUPDATE,
};

// Results are discarded; the point is to run the readers over arbitrary bodies. The msgid decides
// the cast, so an id added to kIds also needs a case here, or only its conversions are exercised.
void ReadAll(const CAcpBuf& msg)
{
    std::array<uint32_t, 16> handles{};
    switch (msg.msgid) {
    case ACP_MESSAGE_USERLIST: {
        AcpUserContext user;
        // The indexes are fixed rather than taken from lparam, so entries at or beyond the claimed
        // count are asked for too.
        for (uint32_t i = 0; i < 4; ++i)
            static_cast<const CAcpUserList&>(msg).GetUserContext(i, user);
        break;
    }
    case ACP_MESSAGE_USRSTATUSUPDATE:
        static_cast<const CAcpUserStatus&>(msg).GetLocation();
        break;
    case ACP_REQUEST_USEROPERATION:
    case ACP_RESPONSE_USEROPERATION: {
        const auto& op = static_cast<const CAcpUserOperation&>(msg);
        // More than 16 targets end in -1 here, while the vector form on the next line has no such
        // capacity limit.
        op.GetTargetUsers(handles);
        op.GetTargetUserVector();
        op.GetSendMessageText();
        if (msg.msgid == ACP_RESPONSE_USEROPERATION) {
            static_cast<const CAcpUserOperationResponse&>(msg).GetTargetUserIDList();
            static_cast<const CAcpUserOperationResponse&>(msg).GetTimeOfResponse();
        }
        break;
    }
    case ACP_MESSAGE_KVNMSG: {
        const auto& kvn = static_cast<const CAcpKvnMessage&>(msg);
        kvn.GetScriptName();
        kvn.GetLogText();
        kvn.GetMessageText();
        kvn.GetTargetUserID();
        break;
    }
    case ACP_MESSAGE_LOGNOTIFYEX:
    case ACP_MESSAGE_LOGNOTIFYCLIENTEX:
        static_cast<const CAcpLogMessageEx&>(msg).GetParameterText();
        break;
    case ACP_MESSAGE_SVRSTATUSUPDATE: {
        std::array<uint32_t, CAcpSvrStatus::kAreas> values{};
        CAcpSvrStatus::GetValues(msg, values);
        break;
    }
    case ACP_REQUEST_STARTSCRIPT:
        static_cast<const CAcpScriptRequest&>(msg).GetScriptName();
        break;
    case ACP_MESSAGE_SCRSTATUSUPDATE: {
        const auto& status = static_cast<const CAcpScriptStatus&>(msg);
        status.GetScriptName();
        status.GetScriptOwner();
        status.GetScriptParms();
        status.GetScriptStartTime();
        status.GetScriptStopTime();
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process, so later inputs share these two users. Version-13 requests and
    // responses translate between ids and handles and need known users to get past the lookup.
    static const bool users = [] {
        CAcp::AddUserHandleListEntry("OPER1", 3, 0, "pipe", "Local");
        CAcp::AddUserHandleListEntry("OPER2", 7, 0, "10.0.0.2", "TCP/IP");
        return true;
    }();
    (void)users;
    // Two bytes are used up as selectors, so a size of exactly 2 gives a message with an empty
    // body.
    if (size < 2 || size > AcpHeader::kMaxLength)
        return 0;
    const uint32_t msgid = kIds[data[0] % std::size(kIds)];
    // Gives versions 7 to 18, on both sides of the conversion limits at 12, 13 and 14. For
    // example, 0x86 is 134, 134 % 12 is 2, and the version is 9.
    const uint32_t peerVersion = 7 + data[1] % 12;
    kvn::ByteWriter image;
    // lparam from the body's first word when there is one, so lengths vary.
    uint32_t lparam = size >= 6 ? data[2] | data[3] << 8 | uint32_t{data[4]} << 16 | uint32_t{data[5]} << 24 : 0;
    // The top bit of the version byte limits lparam to 255, so that counts and text lengths fit
    // short bodies more often: 0x00000112 becomes 0x12.
    if (data[1] & 0x80)
        lparam &= 0xFF;
    AcpHeader{msgid, static_cast<uint32_t>(AcpHeader::kSize + size - 2), 0x00C80001, lparam}.Write(image);
    image.bytes(std::span(data + 2, size - 2));

    // Passing the peer version makes receipt run the upgrade conversions; null means the message
    // was dropped.
    CAcpBuf* msg = CAcpBuf::CreateFromImage(nullptr, image.data(), 1, peerVersion);
    if (!msg)
        return 0;
    ReadAll(*msg);
    std::vector<uint8_t> wire;
    // Sends the accepted message back to the same version to run the downgrade. A false result
    // only means that this version is not sent the message, so it is ignored.
    msg->BuildWireImage(wire, peerVersion, false);
    msg->Release();
    return 0;
}
