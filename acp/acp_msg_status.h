#pragma once
// Catalogue messages with their parameter text (LOGNOTIFYEX to every user,
// LOGNOTIFYCLIENTEX to one client) and the server's status-panel values.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ACP_MESSAGE_LOGNOTIFYEX / ACP_MESSAGE_LOGNOTIFYCLIENTEX: 24 the message
// number, from 28 the parameter text and its terminating zero; lparam = text
// length + 1.
class CAcpLogMessageEx : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    using CAcpBuf::CAcpBuf;

    // msgid is ACP_MESSAGE_LOGNOTIFYEX or ACP_MESSAGE_LOGNOTIFYCLIENTEX; hAcp
    // as the message's origin gives it (ACP_HSESSION_NONE for none).
    static CAcpLogMessageEx* Create(uint32_t msgid, uint32_t hAcp, uint32_t number, std::string_view text,
                                    CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    uint32_t GetMessageNumber() const { return GetU32(24); }
    // The parameter text up to its zero; empty when lparam does not fit the
    // message.
    std::string GetParameterText() const;

    // Whether a catalogue message goes to a client of peerVersion: some
    // numbers mean nothing to old clients. msgid is the immediate
    // ACP_MESSAGE_LOGNOTIFYCLIENT (number in lparam) or
    // ACP_MESSAGE_LOGNOTIFYCLIENTEX.
    static bool IsSentToClient(uint32_t msgid, uint32_t number, uint32_t peerVersion);
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
};

// ACP_MESSAGE_SVRSTATUSUPDATE, 56 bytes: eight values, one per area of the
// server status panel in the panel's order. It has no factory row: sender and
// receiver both hold a plain CAcpBuf, built by Create and read by GetValues.
class CAcpSvrStatus : public CAcpBuf {
public:
    static constexpr uint32_t kLength = 56;
    static constexpr size_t kAreas = 8;
    using CAcpBuf::CAcpBuf;

    static CAcpBuf* Create(uint32_t hAcp, const std::array<uint32_t, kAreas>& values,
                                 CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    // False when msg is not a whole server status.
    static bool GetValues(const CAcpBuf& msg, std::array<uint32_t, kAreas>& values);
};
