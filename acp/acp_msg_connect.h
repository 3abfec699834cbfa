#pragma once
// Messages of a client's arrival: the connection-ready notice, the connect
// request and response, and the notice of how the server checks passwords.
// The connect request of old clients is converted on receipt with
// CAcpConnectRequest::UpgradeOnLink, which needs the kind of the link.
#include "acp/acp_buf.h"

#include <cstdint>
#include <string>
#include <string_view>

// The kinds of connection a client can arrive on.
enum class AcpLinkKind {
    TcpIp,
    Local,   // the local pipe
    Serial,
    Modem,
    Telnet,  // telnet terminals (the server builds their ACP messages itself)
    Web,
};

// Bits of the connection flags of a connect request.
enum : uint32_t {
    ACP_CONNECT_CLIENT_COMPRESSES = 1,  // recorded only: client messages are never compressed
    ACP_CONNECT_SERVER_COMPRESSES = 2,
};

// The server's code pages and locale, written into upgraded connect requests.
struct AcpLocale {
    uint32_t oemCodePage = 0;
    uint32_t ansiCodePage = 0;
    uint32_t lcid = 0;
};

// The old clients' immediate connect request, turned into
// ACP_REQUEST_CONNECTCLIENT on receipt.
inline constexpr uint32_t ACP_REQUEST_CONNECTCLIENT_V1 = 0x1801;

// ACP_MESSAGE_CONNECTREADY: hAcp = link handle 4093 with the proposal flags
// (2 when the server proposes to compress: TCP/IP links with the profile
// switch on), lparam = the server's ACP version.
CAcpBuf* CreateAcpConnectReady(AcpLinkKind link, bool compressionSwitch, CAcpQueueSet* set = nullptr);
// ACP_OUTPUT_WINDOWSLOGON after a logon response: hAcp = the logon request's,
// lparam 1 when passwords are checked through the system logon.
CAcpBuf* CreateAcpWindowsLogon(uint32_t hAcp, bool systemLogon, CAcpQueueSet* set = nullptr);
// Every link kind but telnet terminals gets ACP_OUTPUT_WINDOWSLOGON.
bool AcpLinkGetsWindowsLogon(AcpLinkKind link);

class CAcpConnectRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 44;
    using CAcpBuf::CAcpBuf;

    // A connect request of clientVersion (lparam).
    static CAcpConnectRequest* Create(uint32_t hAcp, uint32_t clientVersion, uint32_t oemCodePage, uint32_t ansiCodePage,
                                      uint32_t lcid, uint32_t connectionFlags, CAcpQueueSet* set = nullptr);
    // The client's request (acp_client.cpp): 44 bytes, this build's ACP
    // version, OEM code page 437, ANSI code page 1252, the user's default
    // locale 0x0409, flags 0; with refCount references.
    static CAcpConnectRequest* Create(uint32_t hAcp, CAcpQueueSet* set, int32_t refCount);

    // Converts a received connect image in place for this server. An
    // immediate 0x1801 becomes a 44-byte request of client version 8 (the
    // server's locale; flags 3 on modem and serial links); it is accepted
    // only while the client version is unknown. A request of a client below
    // version 12 gets flags 3 on modem and serial links, stays as it is on
    // TCP/IP and local links, and is refused on any other link. Other ids
    // pass unchanged. False: not convertible, the request is not processed.
    static bool UpgradeOnLink(std::vector<uint8_t>& image, AcpLinkKind link, bool clientVersionKnown,
                              const AcpLocale& serverLocale);

    uint32_t GetClientVersion() const { return lparam; }
    uint32_t GetOemCodePage() const { return GetU32(24); }
    uint32_t GetAnsiCodePage() const { return GetU32(28); }
    uint32_t GetLcid() const { return GetU32(32); }
    uint32_t GetConnectionFlags() const { return GetU32(36); }
    bool ServerCompresses() const { return (GetConnectionFlags() & ACP_CONNECT_SERVER_COMPRESSES) != 0; }
};

// Results of the connect response.
enum : uint32_t {
    ACP_CONNECT_ACCEPTED = 1,
    ACP_CONNECT_REFUSED = 2,
};

class CAcpConnectResponse : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 44;
    // The archive versions this build writes.
    static constexpr uint16_t kSysCfgVersion = 5;
    static constexpr uint16_t kUserCfgVersion = 2;

    CAcpConnectResponse(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set,
                        int32_t refCount);

    // lparam = length of the message of the day; the server name follows it.
    static CAcpConnectResponse* Create(uint32_t hAcp, uint32_t result, std::string_view messageOfTheDay,
                                       std::string_view serverName, uint32_t productVersion,
                                       uint16_t sysCfgVersion = kSysCfgVersion,
                                       uint16_t userCfgVersion = kUserCfgVersion, CAcpQueueSet* set = nullptr);
    // Accepted from version 7 on, refused below.
    static uint32_t ResultFor(uint32_t clientVersion);
    // (a*10000 + b*100 + c)*1000 + d of a product version "a, b, c, d"
    // (missing numbers count 0).
    static uint32_t MakeProductVersion(std::string_view fourNumbers);

    uint32_t GetResult() const { return GetU32(24); }
    uint32_t GetServerVersion() const { return GetU32(28); }
    uint32_t GetProductVersion() const { return GetU32(32); }
    uint16_t GetSysCfgVersion() const { return GetU16(36); }
    uint16_t GetUserCfgVersion() const { return GetU16(38); }
    // False (logged) when the two texts do not fit in the message.
    bool IsComplete() const;
    std::string GetMessageOfTheDay() const;
    std::string GetServerName() const;
};
