#pragma once
// CTelnetInfo: one telnet operation request to a telnet or TN3270 session,
// from a client (origin 2), a script (origin 1) or the host manager (origin
// 3). The session keeps it in its pending list until it is answered; a
// script's request stays there after the answer until the script has read
// it and removes it itself.
#include <cstddef>
#include <cstdint>
#include <string>

class CEmul;

// Operation codes.
enum : int {
    TELNET_OP_CONNECT = 1,
    TELNET_OP_DISCONNECT = 5,
    TELNET_OP_STATUS = 7,
    TELNET_OP_SCREENSIZE = 8,
    TELNET_OP_PROTOCOL_QUERY = 11,
    TELNET_OP_PROTOCOL_SET = 12,
    TELNET_OP_ECHO_QUERY = 14,
    TELNET_OP_ECHO_SET = 15,
};

// Who asked.
enum : int {
    TELNET_ORIGIN_REXX = 1,
    TELNET_ORIGIN_CLIENT = 2,
    TELNET_ORIGIN_HOSTMGR = 3,
};

// Results besides 0 (done) and the device's last error.
enum : int {
    TELNET_RESULT_OK = 0,
    TELNET_RESULT_FAILED = 4,
    TELNET_RESULT_REFUSED = 5, // already connected or disconnected, protocol change while connected
};

// The notify word of requests made from a client message.
inline constexpr int kTelnetNotifyClient = 4;
inline constexpr int kTelnetDefaultPort = 23;
// The longest host name a request keeps.
inline constexpr size_t kTelnetHostNameMax = 128;

class CTelnetInfo {
public:
    virtual ~CTelnetInfo() = default;
    // Copies everything but the operation, origin and protocol value.
    virtual void Copy(const CTelnetInfo& other);

    int m_nOperation = 0;
    std::string m_strHostName;
    uint8_t m_bEcho = 0;
    int m_nPort = kTelnetDefaultPort;
    int m_nValue1 = 0;
    int m_nValue2 = 0;
    int m_nResult = TELNET_RESULT_OK;
    int m_nNotify = 0;
    CEmul* m_pSession = nullptr;
    // The script to answer (its id with the REXX manager), 0 for none.
    uint32_t m_nRequester = 0;
    // The user whose client asked (a client's request), 0 for none: its
    // refusals' lines are that user's.
    uint32_t m_hRequestingUser = 0;
    int m_nOrigin = 0;
    int m_nProtocol = 0; // 1 VT100, 2 VT220, 3 VT420
    std::string m_strReply;
    std::string m_strLUName;
};
