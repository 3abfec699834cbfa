/*
 * Builds and reads the messages that open a connection: the ready notice, the Windows logon
 * notice, the client's connect request and the response to it. UpgradeOnLink works on the raw
 * bytes of a request and brings older forms to the current layout, depending on the link. The
 * response keeps two texts behind its fixed part, their lengths in lparam and in the word at 40,
 * and its readers check both lengths before they take a text.
 */
#include "acp/acp_msg_connect.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <charconv>

namespace {

constexpr uint32_t kOldConnectVersion = 8;
constexpr uint32_t kFlagsBeforeVersion = 12;

bool IsSerialLike(AcpLinkKind link)
{
    return link == AcpLinkKind::Serial || link == AcpLinkKind::Modem;
}

} // namespace

CAcpBuf* CreateAcpConnectReady(AcpLinkKind link, bool compressionSwitch, CAcpQueueSet* set)
{
    // Compression by the server is proposed only on TCP/IP and only with the switch on. The
    // proposal travels in the handle and the server's version in lparam, so the message is a
    // header without a body.
    const uint32_t proposal =
        link == AcpLinkKind::TcpIp && compressionSwitch ? uint32_t{ACP_CONNECT_SERVER_COMPRESSES} : 0u;
    return CAcpBuf::CreateByMessageId(ACP_MESSAGE_CONNECTREADY, CAcpBuf::kHeaderSize,
                                      CAcp::MakeAcpHandle(ACP_HSESSION_LINK, proposal), CAcp::GetAcpVersion(), set,
                                      1);
}

CAcpBuf* CreateAcpWindowsLogon(uint32_t hAcp, bool systemLogon, CAcpQueueSet* set)
{
    return CAcpBuf::CreateByMessageId(ACP_OUTPUT_WINDOWSLOGON, CAcpBuf::kHeaderSize, hAcp, systemLogon ? 1 : 0,
                                      set, 1);
}

bool AcpLinkGetsWindowsLogon(AcpLinkKind link)
{
    return link != AcpLinkKind::Telnet;
}

CAcpConnectRequest* CAcpConnectRequest::Create(uint32_t hAcp, uint32_t clientVersion, uint32_t oemCodePage, uint32_t ansiCodePage,
                                               uint32_t lcid, uint32_t connectionFlags, CAcpQueueSet* set)
{
    CAcpBuf* msg = CreateByMessageId(ACP_REQUEST_CONNECTCLIENT, kFixedPart, hAcp, clientVersion, set, 1);
    if (!msg)
        return nullptr;
    msg->SetU32(24, oemCodePage);
    msg->SetU32(28, ansiCodePage);
    msg->SetU32(32, lcid);
    msg->SetU32(36, connectionFlags);
    msg->SetU32(40, 0);
    // The factory table builds CAcpConnectRequest for this id, which is what makes the cast valid.
    return static_cast<CAcpConnectRequest*>(msg);
}

// True means that the image can be used, whether changed or not, and false that the request must
// be refused. Messages with other ids pass unchanged.
bool CAcpConnectRequest::UpgradeOnLink(std::vector<uint8_t>& image, AcpLinkKind link, bool clientVersionKnown,
                                       const AcpLocale& serverLocale)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpConnectRequest::UpgradeOnLink");
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    if (!in.ok())
        return false;
    if (hdr.msgid == ACP_REQUEST_CONNECTCLIENT_V1) {
        // The old form carries no version of its own, so it is accepted only while the client's
        // version is still unknown.
        if (clientVersionKnown) {
            KVN_LOG(LOG_ERROR, "Message %d downgrading error", static_cast<int>(hdr.msgid));
            return false;
        }
        // The old request is replaced as a whole and only its handle is kept. It becomes 44 bytes
        // with version 8 in lparam and the server's locale, and on serial and modem links both
        // compression flags are set.
        kvn::ByteWriter out;
        AcpHeader{ACP_REQUEST_CONNECTCLIENT, kFixedPart, hdr.hAcp, kOldConnectVersion}.Write(out);
        out.u32le(serverLocale.oemCodePage);
        out.u32le(serverLocale.ansiCodePage);
        out.u32le(serverLocale.lcid);
        out.u32le(IsSerialLike(link) ? ACP_CONNECT_CLIENT_COMPRESSES | ACP_CONNECT_SERVER_COMPRESSES : 0);
        out.u32le(0);
        image = out.take();
        KVN_LOG(LOG_INFO, "Message upgraded from client version %d to server version %d: ACP_REQUEST_CONNECTCLIENT",
                static_cast<int>(kOldConnectVersion), static_cast<int>(CAcp::GetAcpVersion()));
        return true;
    }
    // From version 12 on, the flags in the request are taken as they stand.
    if (hdr.msgid != ACP_REQUEST_CONNECTCLIENT || hdr.lparam >= kFlagsBeforeVersion)
        return true;
    if (link == AcpLinkKind::TcpIp || link == AcpLinkKind::Local)
        return true;
    if (!IsSerialLike(link)) {
        KVN_LOG(LOG_ERROR, "Message %d downgrading error", static_cast<int>(hdr.msgid));
        return false;
    }
    // A request too short for its flags is refused later by its fixed part.
    AcpSetImageU32(image, 36,
                   AcpImageU32(image, 36) | ACP_CONNECT_CLIENT_COMPRESSES | ACP_CONNECT_SERVER_COMPRESSES);
    return true;
}

CAcpConnectResponse::CAcpConnectResponse(uint32_t id, uint32_t length, uint32_t handle, uint32_t param,
                                         CAcpQueueSet* set, int32_t refCount)
    : CAcpBuf(id, length, handle, param, set, refCount)
{
    // A response starts out as refused, so one that nobody fills in cannot be read as an
    // acceptance.
    SetU32(24, ACP_CONNECT_REFUSED);
    SetU32(28, CAcp::GetAcpVersion());
}

CAcpConnectResponse* CAcpConnectResponse::Create(uint32_t hAcp, uint32_t result, std::string_view messageOfTheDay,
                                                 std::string_view serverName, uint32_t productVersion,
                                                 uint16_t sysCfgVersion, uint16_t userCfgVersion, CAcpQueueSet* set)
{
    // The fields fill 24 to 43: result, version, product version, two 16-bit configuration
    // versions at 36 and 38, and the server name's length at 40. The texts start at 44, so texts
    // of 5 and 3 characters make 52 bytes.
    kvn::ByteWriter w;
    w.u32le(result);
    w.u32le(CAcp::GetAcpVersion());
    w.u32le(productVersion);
    w.u16le(sysCfgVersion);
    w.u16le(userCfgVersion);
    w.u32le(static_cast<uint32_t>(serverName.size()));
    w.bytes(messageOfTheDay);
    w.bytes(serverName);
    // The sum is kept in 64 bits and checked against the limit before it is narrowed to the
    // header's 32-bit length.
    const uint64_t length = kHeaderSize + w.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    CAcpBuf* msg = CreateByMessageId(ACP_RESPONSE_CONNECTCLIENT, static_cast<uint32_t>(length), hAcp,
                                     static_cast<uint32_t>(messageOfTheDay.size()), set, 1);
    if (!msg)
        return nullptr;
    // Overwrites the refused result that the constructor put in.
    msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpConnectResponse*>(msg);
}

uint32_t CAcpConnectResponse::ResultFor(uint32_t clientVersion)
{
    return CAcp::IsSupportedClient(clientVersion) ? ACP_CONNECT_ACCEPTED : ACP_CONNECT_REFUSED;
}

// Packs four numbers into one decimal value: "7,1,2,345" gives 70102345. The second and third must
// stay below 100 and the fourth below 1000, or they run into the number before them.
uint32_t CAcpConnectResponse::MakeProductVersion(std::string_view fourNumbers)
{
    uint32_t parts[4] = {0, 0, 0, 0};
    for (uint32_t& part : parts) {
        while (!fourNumbers.empty() && (fourNumbers.front() == ' ' || fourNumbers.front() == ','))
            fourNumbers.remove_prefix(1);
        const auto [end, ec] = std::from_chars(fourNumbers.data(), fourNumbers.data() + fourNumbers.size(), part);
        if (ec != std::errc())
            part = 0;
        fourNumbers.remove_prefix(static_cast<size_t>(end - fourNumbers.data()));
    }
    return (parts[0] * 10000 + parts[1] * 100 + parts[2]) * 1000 + parts[3];
}

bool CAcpConnectResponse::IsComplete() const
{
    return AcpLengthsFit(*this, kFixedPart, {lparam, GetU32(40)}, true);
}

std::string CAcpConnectResponse::GetMessageOfTheDay() const
{
    // The server name's length is checked too, although only the first text is read, so a message
    // with one bad length gives neither text.
    if (!AcpLengthsFit(*this, kFixedPart, {lparam, GetU32(40)}, false))
        return {};
    return AcpTextAt(*this, kFixedPart, lparam);
}

std::string CAcpConnectResponse::GetServerName() const
{
    if (!AcpLengthsFit(*this, kFixedPart, {lparam, GetU32(40)}, false))
        return {};
    // The name starts where the message of the day ends, at 44 + lparam. The sum is made in size_t
    // so that, where that is 64 bits wide, a large lparam cannot wrap round.
    return AcpTextAt(*this, kFixedPart + static_cast<size_t>(lparam), GetU32(40));
}
