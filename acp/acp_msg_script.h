#pragma once
// Script messages: a script's message to operators (KVNMSG), a client's
// request to start a script and the status of running scripts.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ACP_MESSAGE_KVNMSG: lparam = length of the script name; the script name
// and the message text from 60, padded with zeros to a multiple of 4.
class CAcpKvnMessage : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 60;
    static constexpr size_t kTargetIdWidth = 24;
    // Target kinds.
    enum : uint32_t {
        TO_RESPONDERS = 0,  // every logged-on user with the authority to respond to client messages
        TO_USER = 1,        // the one user named by the target id
        TO_ALL = 2,         // every logged-on user
    };
    using CAcpBuf::CAcpBuf;

    static CAcpKvnMessage* Create(uint32_t targetKind, std::string_view text, uint32_t timeout,
                                  std::string_view scriptName, std::string_view targetUserId,
                                  uint16_t hSession = ACP_HSESSION_MAIN, uint32_t threadId = 0,
                                  CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    uint32_t GetTargetKind() const { return GetU32(24); }
    uint32_t GetTimeout() const { return GetU32(28); }
    uint32_t GetThreadId() const { return GetU32(32); }
    // At most 24 bytes, up to the first zero.
    std::string GetTargetUserID() const { return GetFixedText(36, kTargetIdWidth); }
    // Empty when the name does not fit the message.
    std::string GetScriptName() const;
    // Everything after the script name up to cbLength (the text and its
    // padding zeros), as the user manager logs it.
    std::string GetLogText() const;
    // The text up to its first zero byte.
    std::string GetMessageText() const;
};

// ACP_REQUEST_STARTSCRIPT: lparam = text length; the script's name (in double
// quotes when it holds blanks), a blank and its parameters.
class CAcpScriptRequest : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 24;
    using CAcpBuf::CAcpBuf;

    static CAcpScriptRequest* Create(uint32_t hAcp, std::string_view text, CAcpQueueSet* set = nullptr,
                                     int32_t refCount = 1);
    // The request's text; empty when it does not fit the message.
    std::string GetScriptName() const;
};

// ACP_MESSAGE_SCRSTATUSUPDATE: lparam = length of the script name; 36 the
// owner's length, 40 the parameters' length, 48 and 56 the start and stop
// times; name, owner and parameters from 64.
class CAcpScriptStatus : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 64;
    // Update code of the full status list sent on request.
    static constexpr uint32_t kFullList = 1;
    // Script states.
    enum : uint32_t { RUNNING = 2, HALTED = 6, DONE = 7, FAILED = 8 };
    using CAcpBuf::CAcpBuf;

    static CAcpScriptStatus* Create(uint32_t hAcp, uint32_t hSession, std::string_view name, std::string_view owner,
                                    std::string_view parms, uint32_t updateCode, uint32_t state, double startTime,
                                    double stopTime, CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    // The host session the script is bound to.
    uint32_t GetBoundSession() const { return GetU32(24); }
    uint32_t GetScriptState() const { return GetU32(28); }
    uint32_t GetUpdateCode() const { return GetU32(32); }
    // The three texts; empty when the lengths do not fit the message.
    std::string GetScriptName() const;
    std::string GetScriptOwner() const;
    std::string GetScriptParms() const;
    // Local date-and-time texts; empty when not set.
    std::string GetScriptStartTime() const;
    std::string GetScriptStopTime() const;

    // Version 9 and below: the reserved word and both times (44 to 63) are
    // removed.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);

private:
    bool TextsFit() const;
};
